/*
 * Exercises `spin_wait_for_result` with a real second thread that stores, shuts down or advances a
 * generation while the waiter blocks. The `view.wait` thresholds set how many rounds pause, then
 * yield, and then park; the `stats` counters let the tests check each phase. A wait returns true
 * with the value once the key is stored. It returns false with `stale` set on shutdown, or when
 * its bound slot's generation moves on. A stress test checks that a reader polling fresh entries
 * sees either nothing or the complete stored value.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <quarn_testing/watchdog.hpp>
#include <thread>
#include <vector>

#include "runtime/exec/arg_resolution.hpp"

namespace quarn_core::runtime {
namespace {

using buffers::LockFreeResultMap;
using buffers::NodeInfo;
using quarn_testing::eventually;
using quarn_types::CmTypes;

// Builds a result-map key for one instance: slot, node id (narrowed to 16 bits), instance index,
// and a count of 1.
NodeInfo key(std::size_t slot, std::size_t node, std::size_t index) {
  NodeInfo k;
  k.slot = slot;
  k.node_id = static_cast<std::uint16_t>(node);
  k.index = index;
  k.count = 1;
  return k;
}

// Fixture with one node of factor 4 and a result map over it; the third map argument is 2,
// matching the two generation words. `nodes` is declared before `store` because members are built
// in declaration order, and the map is built from the node list.
class LateResult : public ::testing::Test {
 protected:
  // The view only points at the fixture's members, so it must not outlive the fixture.
  LateResult() {
    view.result_map = &store;
    view.nodes = nodes;
    view.shutdown = &shutdown;
    view.generations = GenerationWords(std::span<const std::atomic<std::uint64_t>>(generations));
    view.stats = &stats;
  }
  static Node four() {
    Node p;
    p.factor = 4;
    return p;
  }
  std::vector<Node> nodes = {four()};
  LockFreeResultMap store{nodes, 1, 2};
  std::atomic<bool> shutdown{false};
  std::array<std::atomic<std::uint64_t>, 2> generations{};
  WaitStats stats;
  ResolutionView view;
};

TEST_F(LateResult, WaitPassesThroughSpinYieldAndParkUntilTheProducerStores) {
  quarn_testing::Watchdog watchdog;
  // Thresholds {8, 20, 1000}: rounds 1..7 pause and 8..19 yield, then the waiter parks, which is
  // what the expected counts below encode.
  view.wait = {8, 20, 1000};
  std::thread producer([&] {
    // Store only once the waiter has parked a few times.
    ASSERT_TRUE(eventually([&] { return stats.parks.load() >= 3; }));
    store.set(key(1, 0, 2), CmTypes::String("late"));
  });
  bool stale = false;
  CmTypes out;
  // Bound to slot 1 at generation 0; that word never changes here, so only the store ends the
  // wait.
  ASSERT_TRUE(spin_wait_for_result(view, key(1, 0, 2), WaitBinding{1, 0}, stale, out));
  producer.join();
  EXPECT_EQ(out.as_str(), "late");
  EXPECT_FALSE(stale);
  EXPECT_EQ(stats.pauses.load(), 7u);   // n = 1 .. 7
  EXPECT_EQ(stats.yields.load(), 12u);  // n = 8 .. 19
  EXPECT_GE(stats.parks.load(), 3u);
}

// With the yield threshold (10) below the spin threshold (64), all 63 spinning rounds pause and
// the waiter goes straight to parking, with no yield round in between.
TEST_F(LateResult, AYieldThresholdBelowTheSpinThresholdMeansNoYields) {
  quarn_testing::Watchdog watchdog;
  view.wait = {64, 10, 1000};
  std::thread stopper([&] {
    ASSERT_TRUE(eventually([&] { return stats.parks.load() >= 2; }));
    shutdown = true;
  });
  bool stale = false;
  CmTypes out;
  // Nothing is ever stored at this key, so only the shutdown raised by the other thread ends the
  // unbound wait, with a false return and `stale` set.
  EXPECT_FALSE(spin_wait_for_result(view, key(0, 0, 0), std::nullopt, stale, out));
  stopper.join();
  EXPECT_TRUE(stale);
  EXPECT_EQ(stats.pauses.load(), 63u);
  EXPECT_EQ(stats.yields.load(), 0u);
}

// The wait is bound to slot 0 at generation 0; storing 1 there ends the wait before any value is
// stored.
TEST_F(LateResult, GenerationMovingOnEndsABoundWait) {
  quarn_testing::Watchdog watchdog;
  view.wait = {4, 8, 1000};
  std::thread mover([&] {
    ASSERT_TRUE(eventually([&] { return stats.parks.load() >= 1; }));
    generations[0].store(1);
  });
  bool stale = false;
  CmTypes out;
  EXPECT_FALSE(spin_wait_for_result(view, key(0, 0, 1), WaitBinding{0, 0}, stale, out));
  mover.join();
  EXPECT_TRUE(stale);
}

TEST_F(LateResult, ReadersSeeEitherNothingOrTheWholeValue) {
  // Writers publish boxed and inline values into fresh entries while readers poll them: a
  // reader that sees a tag sees the complete value behind it.
  quarn_testing::Watchdog watchdog;
  // Repeating 300 rounds gives the writer and readers many chances to interleave; `reinit_slot(0)`
  // empties the entries at the start of each round.
  for (int round = 0; round < 300; ++round) {
    store.reinit_slot(0);
    std::atomic<int> seen{0};
    std::thread writer([&] {
      store.set(key(0, 0, 0), CmTypes::String("payload"));
      store.set(key(0, 0, 1), CmTypes::U64(0xDEADBEEFCAFEF00Dull));
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
      readers.emplace_back([&] {
        bool stale = false;
        CmTypes a;
        CmTypes b;
        // Each reader waits without a binding and shutdown stays false, so each wait can only end
        // after the writer's store. That makes 3 readers × 2 keys = 6 matches per round.
        ResolutionView v = view;
        v.stats = nullptr;
        if (spin_wait_for_result(v, key(0, 0, 0), std::nullopt, stale, a) && a.as_str() == "payload") seen++;
        if (spin_wait_for_result(v, key(0, 0, 1), std::nullopt, stale, b) && b.as_u64() == 0xDEADBEEFCAFEF00Dull) {
          seen++;
        }
      });
    }
    writer.join();
    for (auto& t : readers) t.join();
    ASSERT_EQ(seen.load(), 6) << "round " << round;
  }
}

}  // namespace
}  // namespace quarn_core::runtime
