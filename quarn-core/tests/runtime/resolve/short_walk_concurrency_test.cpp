// The workers' planned release over several successor edges (StepRelease::Many, runtime/resolve/
// worker_step.cpp) where one successor waits for this node only and another also for a task on
// another branch: the walk must release the second only when the other branch has finished too.
// Graphs driven for many frames by the frame harness with exact counts; every task of the order
// probe (frame_harness.hpp) checks that the tasks it waits for have finished in its own frame
// before it starts, and each instance runs once per frame.

#include "../frame_harness.hpp"
#include "runtime/resolve/successor_release.hpp"

#include <quarn_testing/watchdog.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_core::runtime::testing {
namespace {

std::string res(std::string_view pred, std::string_view indexes = "0") {
  return fmt::format(R"(, {{"type": "$res", "predecessor": {{"name": "{}", "indexes": "{}"}}}})", pred, indexes);
}
std::string dep(std::string_view pred, std::string_view indexes = "0") {
  return fmt::format(R"(, {{"type": "$dep", "predecessor": {{"name": "{}", "indexes": "{}"}}}})", pred, indexes);
}

// The frame's first task: draws the frame's token.
std::string origin_node(std::size_t tag, std::string_view name) {
  return fmt::format(
      R"({{"name": "{}", "factor": 1, "function": "origin", "args": [{{"type": "usize", "value": "{}"}}]}})", name,
      tag);
}

// A task that checks that every instance of the tags in `waits` finished in its frame before it
// started; `inputs` must read a result carrying the token (a "$res" of an origin or ordered node).
std::string ordered_node(std::size_t tag, std::string_view name, std::size_t factor,
                         std::initializer_list<std::size_t> waits, const std::string& inputs) {
  std::uint64_t mask = 0;
  for (std::size_t w : waits) mask |= std::uint64_t{1} << w;
  return fmt::format(
      R"({{"name": "{}", "factor": {}, "function": "ordered", "args": [{{"type": "usize", "value": "{}"}}, )"
      R"({{"type": "$ref", "value": "$index"}}, {{"type": "usize", "value": "{}"}}{}]}})",
      name, factor, tag, mask, inputs);
}

// A one-instance task that passes fixed arguments and reads its predecessors for ordering only:
// the workers run it with the plain call of their short path. It has no token to check or record.
std::string plain_node(std::size_t tag, std::string_view name, const std::string& deps) {
  return fmt::format(R"({{"name": "{}", "factor": 1, "function": "tick", "args": [{{"type": "usize", "value": "{}"}}, )"
                     R"({{"type": "usize", "value": "0"}}{}]}})",
                     name, tag, deps);
}

std::string graph_of(const std::vector<std::string>& nodes) {
  std::string out = R"({"nodes": [)";
  for (std::size_t i = 0; i < nodes.size(); ++i) out += (i ? ", " : "") + nodes[i];
  return out + "]}";
}

struct OrderCase {
  std::string name;
  std::string json;
  std::vector<std::size_t> factors;  // per tag
  // The nodes (by position) whose successor edges the short walk takes, several of them each.
  std::vector<NodeId> walkers;
};

// Short-walk nodes whose successors wait on different branches. In every case a walker has a
// successor released by the walker alone (one decrement a frame) beside one that also waits for
// another branch: a walk that took the first for the rule of all releases the second early.
std::vector<OrderCase> order_cases() {
  std::vector<OrderCase> out;
  // The uneven diamond: a -> b -> {c, d}; a -> e -> f -> d. d waits for b and for f, two steps
  // further on the other branch. (d reads a's result only for the frame's token.)
  out.push_back({"uneven_diamond",
                 graph_of({origin_node(0, "a"), ordered_node(1, "b", 1, {0}, res("a")), plain_node(2, "c", dep("b")),
                           ordered_node(3, "e", 1, {0}, res("a")), ordered_node(4, "f", 1, {3}, res("e")),
                           ordered_node(5, "d", 1, {0, 1, 4}, res("a") + dep("b") + dep("f"))}),
                 {1, 1, 1, 1, 1, 1},
                 {1}});
  // The same with b a plain task (fixed arguments, dependencies only) and the branches declared
  // the other way round: a's resolution keeps the last task it releases, here b (above, e).
  out.push_back(
      {"uneven_diamond_plain_walker",
       graph_of({origin_node(0, "a"), ordered_node(3, "e", 1, {0}, res("a")), ordered_node(4, "f", 1, {3}, res("e")),
                 plain_node(1, "b", dep("a")), plain_node(2, "c", dep("b")),
                 ordered_node(5, "d", 1, {0, 4}, res("a") + dep("b") + dep("f"))}),
       {1, 1, 1, 1, 1, 1},
       {3}});
  // The walker at the end of the longer branch: a -> b1 -> b2 -> b -> {c, d}; a -> f -> d.
  out.push_back({"walker_on_the_longer_branch",
                 graph_of({origin_node(0, "a"), ordered_node(1, "b1", 1, {0}, res("a")),
                           ordered_node(2, "b2", 1, {1}, res("b1")), ordered_node(3, "b", 1, {2}, res("b2")),
                           plain_node(4, "c", dep("b")), ordered_node(5, "f", 1, {0}, res("a")),
                           ordered_node(6, "d", 1, {0, 3, 5}, res("a") + dep("b") + dep("f"))}),
                 {1, 1, 1, 1, 1, 1, 1},
                 {3}});
  // Three successors on three branches, with factors above one: a -> b -> {c, d, x};
  // a -> e (4 instances) -> f -> d; a -> g (3 instances) -> x; d -> h (4 instances).
  out.push_back({"three_branches_wide",
                 graph_of({origin_node(0, "a"), ordered_node(1, "b", 1, {0}, res("a")), plain_node(2, "c", dep("b")),
                           ordered_node(3, "e", 4, {0}, res("a")), ordered_node(4, "f", 1, {3}, res("e", "0-3")),
                           ordered_node(5, "g", 3, {0}, res("a")),
                           ordered_node(6, "d", 1, {1, 4}, res("a") + dep("b") + dep("f")),
                           ordered_node(7, "x", 1, {0, 1, 5}, res("a") + dep("b") + dep("g", "0-2")),
                           ordered_node(8, "h", 4, {6}, res("d"))}),
                 {1, 1, 1, 4, 1, 3, 1, 1, 4},
                 {1}});
  // Two walkers into one join: a -> b1 -> {c1, d}; a -> b2 -> {c2, d}. Taken each for the other's
  // rule, both would release d: early, and twice a frame.
  out.push_back(
      {"two_walkers_one_join",
       graph_of({origin_node(0, "a"), ordered_node(1, "b1", 1, {0}, res("a")), ordered_node(2, "b2", 1, {0}, res("a")),
                 plain_node(3, "c1", dep("b1")), plain_node(4, "c2", dep("b2")),
                 ordered_node(5, "d", 1, {1, 2}, res("a") + dep("b1") + dep("b2"))}),
       {1, 1, 1, 1, 1, 1},
       {1, 2}});
  // d reads f's result rather than depending on it. Its read of f waits for the result, so an early
  // release shows here not in d's check but as a task that holds its worker until the other
  // branch stores (a run on one worker may stall for good): kept after the cases above, which see
  // it at once.
  out.push_back({"uneven_diamond_reading_the_other_branch",
                 graph_of({origin_node(0, "a"), ordered_node(1, "b", 1, {0}, res("a")), plain_node(2, "c", dep("b")),
                           ordered_node(3, "e", 1, {0}, res("a")), ordered_node(4, "f", 1, {3}, res("e")),
                           ordered_node(5, "d", 1, {1, 4}, res("f") + dep("b"))}),
                 {1, 1, 1, 1, 1, 1},
                 {1}});
  return out;
}

struct Kind {
  const char* name;
  SchedulerKind kind;
  friend void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }
};

class ShortWalkOrder : public ::testing::TestWithParam<Kind> {};

TEST_P(ShortWalkOrder, NoSuccessorStartsBeforeEveryTaskItWaitsForHasFinished) {
  quarn_testing::Watchdog watchdog;
  // The instrumented builds (sanitizers) run many times slower: fewer frames, and only several
  // slots on several workers.
  const bool instrumented = QUARN_RACE_HOOKS;
  const std::size_t frames = instrumented ? 20 : 300;
  const std::vector<std::size_t> slot_counts =
      instrumented ? std::vector<std::size_t>{3} : std::vector<std::size_t>{1, 3};
  const std::vector<std::size_t> worker_counts =
      instrumented ? std::vector<std::size_t>{3} : std::vector<std::size_t>{1, 3};
  for (const OrderCase& oc : order_cases()) {
    for (const std::size_t slots : slot_counts) {
      for (const std::size_t workers : worker_counts) {
        // Released tasks kept as the run chooses, always (forced inline), or never (no adaptive
        // choices).
        for (const char* mode : {"adaptive", "inline", "queued"}) {
          SCOPED_TRACE(fmt::format("{} {} slot(s) {} worker(s) {}", oc.name, slots, workers, mode));
          PROBE.reset();
          ORDER.reset(oc.factors);
          HarnessConfig cfg;
          cfg.kind = GetParam().kind;
          cfg.workers = workers;
          cfg.slots = slots;
          cfg.exact_counts = true;
          cfg.inline_continuation = std::string_view(mode) == "inline";
          cfg.coalesce_cheap_nodes = std::string_view(mode) != "queued";
          FrameHarness h(oc.json, cfg);
          ASSERT_TRUE(h.run(frames));
          for (const NodeId w : oc.walkers) {
            const NodeCacheEntry& e = h.shared().node(w);
            ASSERT_TRUE(e.plan.release == StepRelease::Many)
                << "node " << w << " does not take the short walk over several edges";
          }
          ASSERT_EQ(ORDER.violations.load(), 0u) << ORDER.first_violation();
          for (std::size_t tag = 0; tag < oc.factors.size(); ++tag) {
            for (std::size_t i = 0; i < oc.factors[tag]; ++i) {
              ASSERT_EQ(PROBE.runs_of(tag, i), frames) << "tag " << tag << " instance " << i;
            }
          }
          EXPECT_EQ(h.shared().completion_drops.load(), 0u);
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Schedulers, ShortWalkOrder,
                         ::testing::Values(Kind{"pool", SchedulerKind::PoolStandard},
                                           Kind{"fifo", SchedulerKind::PoolFifo},
                                           Kind{"custom", SchedulerKind::Custom}),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarn_core::runtime::testing
