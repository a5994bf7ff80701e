#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <quarn_testing/watchdog.hpp>
#include <string>
#include <thread>
#include <vector>

#include "runtime/resolve/dependency_counter.hpp"

namespace quarn_core {
namespace {

using quarn_types::CmTypes;
using Ready = std::vector<std::size_t>;

constexpr int kThreads = 8;
constexpr int kRounds = 200;

Node node_of(std::uint64_t factor, bool barrier, bool condition) {
  Node n;
  n.name = "n";
  n.factor = factor;
  if (barrier) {
    Arg a;
    a.value = CmTypes::Barrier("b");
    n.args.push_back(a);
  }
  if (condition) n.condition = NodeCondition{"noop", {}, CmTypes::None(), ConditionOp::Eq};
  return n;
}

// Runs body(thread) on kThreads threads released together.
template <class Body>
void together(Body body) {
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      body(t);
    });
  }
  for (auto& th : threads) th.join();
}

TEST(CounterConcurrency, ExactlyOneClaimantCompletesASlot) {
  quarn_testing::Watchdog watchdog;
  const std::vector<Node> nodes = {node_of(1, false, false)};
  MultiThreadedCounter c(4, {0}, nodes);
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> winners{0};
    together([&](int) {
      if (c.try_complete_slot(3)) winners.fetch_add(1);
    });
    ASSERT_EQ(winners.load(), 1) << "round " << round;
    c.unmark_slot_completed(3);
  }
}

// Every instance is released exactly once per generation, however the completions interleave.
// With `exact` the count is marked exact (no sent marks); the one call that takes a single-group
// count to 0 says so.
void expect_each_released_once(const Node& node, std::uint64_t deps, std::uint32_t amount, bool exact = false,
                               std::uint32_t rounds = kRounds) {
  const std::vector<Node> nodes = {node};
  MultiThreadedCounter c(1, {deps}, nodes);
  if (exact) c.count_exactly(0);
  const bool single_group = !node.group_size;
  for (std::uint32_t gen = 1; gen <= rounds; ++gen) {
    std::vector<std::atomic<int>> released(node.factor);
    std::atomic<int> counted_out{0};
    const std::uint64_t calls = deps / amount;
    std::atomic<std::uint64_t> next{0};
    together([&](int) {
      Ready ready;
      while (next.fetch_add(1) < calls) {
        if (c.decrease_and_get_ready_into(0, 0, gen, {}, amount, {}, ready)) counted_out.fetch_add(1);
        for (std::size_t i : ready) released[i].fetch_add(1);
      }
    });
    for (std::size_t i = 0; i < node.factor; ++i) ASSERT_EQ(released[i].load(), 1) << "gen " << gen << " i " << i;
    if (!node.args.empty()) continue;  // barrier nodes do not report a complete count
    ASSERT_EQ(counted_out.load(), single_group ? 1 : 0) << "gen " << gen;
  }
}

TEST(CounterConcurrency, ProgressiveReleasesEveryInstanceOnce) {
  quarn_testing::Watchdog watchdog;
  expect_each_released_once(node_of(16, false, false), 64, 1);
}

TEST(CounterConcurrency, AnExactCountReleasesEveryInstanceOnceWithoutMarks) {
  quarn_testing::Watchdog watchdog;
  expect_each_released_once(node_of(16, false, false), 64, 1, /*exact=*/true, kRounds / 2);
  expect_each_released_once(node_of(16, false, false), 64, 4, /*exact=*/true, kRounds / 4);
  expect_each_released_once(node_of(64, false, false), 1, 1, /*exact=*/true, kRounds / 4);  // a broadcast release
}

TEST(CounterConcurrency, ProgressiveGroupsWithLargerAmountsReleaseEveryInstanceOnce) {
  quarn_testing::Watchdog watchdog;
  Node n = node_of(24, false, false);
  n.group_size = 6;  // 4 groups of 12 deps, 2 per instance
  expect_each_released_once(n, 48, 3);
}

TEST(CounterConcurrency, BarrierFiresOnce) {
  quarn_testing::Watchdog watchdog;
  expect_each_released_once(node_of(16, true, false), 64, 2);
}

TEST(CounterConcurrency, BarrierConditionClaimsEveryInstanceOnce) {
  quarn_testing::Watchdog watchdog;
  expect_each_released_once(node_of(16, true, true), 64, 1);
}

// A targeted decrement (a successor that waits on one instance) releases its target once among
// callers that all name it at the same time: on a node of several instances, whose sent marks
// live in the node's table, and on a one-instance node, whose count word and mark live in the
// entry itself.
TEST(CounterConcurrency, TargetIsReleasedOnceAmongConcurrentCallers) {
  quarn_testing::Watchdog watchdog;
  struct Case {
    std::uint64_t factor;
    std::size_t target;
    std::uint32_t rounds;
  };
  for (const Case& k : {Case{4, 2, kRounds}, Case{1, 0, kRounds / 2}}) {
    SCOPED_TRACE(::testing::Message() << "factor " << k.factor << " target " << k.target);
    const std::vector<Node> nodes = {node_of(k.factor, false, false)};
    MultiThreadedCounter c(1, {64}, nodes);
    for (std::uint32_t gen = 1; gen <= k.rounds; ++gen) {
      std::atomic<int> released{0};
      together([&](int) {
        Ready ready;
        c.decrease_and_get_ready_into(0, 0, gen, {}, 1, k.target, ready);
        released.fetch_add(static_cast<int>(ready.size()));
      });
      EXPECT_EQ(released.load(), 1) << "gen " << gen;
      if (released.load() != 1) break;  // on to the next case
    }
  }
}

// Most nodes have one instance: their count word and mark live in the entry itself, and every
// kind of release from them still gives the instance out once per generation (the targeted one
// above).
TEST(CounterConcurrency, OneInstanceNodesReleaseOnceInEveryMode) {
  quarn_testing::Watchdog watchdog;
  expect_each_released_once(node_of(1, false, false), 64, 1, /*exact=*/false, kRounds / 2);
  expect_each_released_once(node_of(1, true, true), 64, 1, /*exact=*/false, kRounds / 2);
}

TEST(CounterConcurrency, StaleCompletionsRacingANewFrameLeaveItsCountIntact) {
  // Half the threads still complete for generation g while the others count the frame of g + 1;
  // the new frame must still release each instance once, after exactly its own completions.
  quarn_testing::Watchdog watchdog;
  const std::vector<Node> nodes = {node_of(8, true, false)};
  MultiThreadedCounter c(1, {32}, nodes);
  for (std::uint32_t gen = 2; gen <= kRounds; ++gen) {
    Ready first;
    c.decrease_and_get_ready_into(0, 0, gen, {}, 1, {}, first);  // the new frame has begun
    std::atomic<int> released{0};
    std::atomic<int> fresh_calls{1};
    together([&](int t) {
      Ready ready;
      for (int k = 0; k < 8; ++k) {
        if (t % 2 == 0) {
          c.decrease_and_get_ready_into(0, 0, gen - 1, {}, 1, {}, ready);
          EXPECT_TRUE(ready.empty());
        } else if (fresh_calls.fetch_add(1) < 32) {
          c.decrease_and_get_ready_into(0, 0, gen, {}, 1, {}, ready);
          released.fetch_add(static_cast<int>(ready.size()));
        }
      }
    });
    ASSERT_EQ(released.load(), 8) << "gen " << gen;
  }
}

TEST(CounterConcurrency, ReArmRacingACompletionNeverLosesTheInstance) {
  // A condition barrier node fired; one thread re-arms instance 1 while another delivers the
  // completion that should release it again. Whatever the interleaving, after the re-arm and one
  // more completion the instance has been released exactly once more.
  quarn_testing::Watchdog watchdog;
  const std::vector<Node> nodes = {node_of(2, true, true)};
  MultiThreadedCounter c(1, {1}, nodes);
  buffers::NodeInfo inst;
  inst.index = 1;
  for (std::uint32_t gen = 1; gen <= 2000; ++gen) {
    Ready ready;
    c.decrease_and_get_ready_into(0, 0, gen, {}, 1, {}, ready);
    ASSERT_EQ(ready.size(), 2u);
    std::atomic<int> again{0};
    std::barrier start(2);
    std::thread rearmer([&] {
      start.arrive_and_wait();
      rearm_instance(c, inst, gen);
    });
    std::thread completer([&] {
      Ready r;
      start.arrive_and_wait();
      c.decrease_and_get_ready_into(0, 0, gen, {}, 1, {}, r);
      again.fetch_add(static_cast<int>(r.size()));
    });
    rearmer.join();
    completer.join();
    if (again.load() == 0) {
      // The completion came before the count was re-armed; the next one releases it.
      c.decrease_and_get_ready_into(0, 0, gen, {}, 1, {}, ready);
      again.fetch_add(static_cast<int>(ready.size()));
    }
    ASSERT_EQ(again.load(), 1) << "gen " << gen;
  }
}

}  // namespace
}  // namespace quarn_core
