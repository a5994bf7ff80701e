// Execution on real schedulers: graphs driven for many frames by the frame harness; every
// instance runs exactly once per frame and the sink sees the expected sum.

#include "../frame_harness.hpp"
#include "dep_graph_cases.hpp"

#include <quarn_testing/watchdog.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quarn_core::runtime::testing {
namespace {

// A node of a test graph: tag = its position, function "tick".
std::string tick_node(std::size_t tag, std::string_view name, std::size_t factor, std::string_view inputs = "") {
  return fmt::format(
      R"({{"name": "{}", "factor": {}, "function": "tick", "args": [{{"type": "usize", "value": "{}"}}, )"
      R"({{"type": "$ref", "value": "$index"}}{}]}})",
      name, factor, tag, inputs);
}

std::string res_of(std::string_view pred, std::string_view indexes) {
  return fmt::format(R"(, {{"type": "$res", "predecessor": {{"name": "{}", "indexes": "{}"}}}})", pred, indexes);
}

std::string barrier_of(std::string_view pred, std::string_view indexes) {
  return fmt::format(R"(, {{"type": "$barrier", "predecessor": {{"name": "{}", "indexes": "{}"}}}})", pred, indexes);
}

std::vector<GraphCase> graph_cases() {
  std::vector<GraphCase> out;
  {
    // a -> b -> ... -> h, factor 1: node k returns k + 1.
    std::vector<std::string> nodes{tick_node(0, "n0", 1)};
    for (std::size_t k = 1; k < 8; ++k) {
      nodes.push_back(tick_node(k, fmt::format("n{}", k), 1, res_of(fmt::format("n{}", k - 1), "0")));
    }
    out.push_back({"chain", graph_of(nodes), std::vector<std::size_t>(8, 1), 8});
  }
  {
    // a(1) -> b(64) each reading a[0] -> c(1) reading all of b: b_i = i + 2, c = 1 + sum.
    std::uint64_t sum = 1;
    for (std::size_t i = 0; i < 64; ++i) sum += i + 2;
    out.push_back({"fan_out_fan_in",
                   graph_of({tick_node(0, "a", 1), tick_node(1, "b", 64, res_of("a", "0")),
                             tick_node(2, "c", 1, res_of("b", "0-63"))}),
                   {1, 64, 1},
                   sum});
  }
  {
    // a(64) -> b(64) one-to-one -> c(1): b_i = (i + 1) + (i + 1), c = 1 + sum.
    std::uint64_t sum = 1;
    for (std::size_t i = 0; i < 64; ++i) sum += 2 * (i + 1);
    out.push_back({"one_to_one",
                   graph_of({tick_node(0, "a", 64), tick_node(1, "b", 64, res_of("a", "0")),
                             tick_node(2, "c", 1, res_of("b", "0-63"))}),
                   {64, 64, 1},
                   sum});
  }
  {
    // a(8) -> barrier b(4) -> c(1) reading b: b_i = i + 1, c = 1 + 10.
    out.push_back({"barrier",
                   graph_of({tick_node(0, "a", 8), tick_node(1, "b", 4, barrier_of("a", "0-7")),
                             tick_node(2, "c", 1, res_of("b", "0-3"))}),
                   {8, 4, 1},
                   11});
  }
  {
    // a(4) -> b(4) reading a[-1, 0, +1] -> c(1): b_i = (i + 1) + sum of the three neighbours.
    std::uint64_t sum = 1;
    for (std::size_t i = 0; i < 4; ++i) sum += (i + 1) + ((i + 3) % 4 + 1) + (i + 1) + ((i + 1) % 4 + 1);
    out.push_back({"neighbours",
                   graph_of({tick_node(0, "a", 4), tick_node(1, "b", 4, res_of("a", "-1,0,1")),
                             tick_node(2, "c", 1, res_of("b", "0-3"))}),
                   {4, 4, 1},
                   sum});
  }
  return out;
}

struct RunCase {
  std::string name;
  HarnessConfig cfg;
};

// The run configurations on scheduler `kind` (named `kname`).
std::vector<RunCase> run_cases(const char* kname, SchedulerKind kind) {
  std::vector<RunCase> out;
  {
    for (std::size_t workers : {1u, 2u, 4u}) {
      HarnessConfig c;
      c.kind = kind;
      c.workers = workers;
      out.push_back({fmt::format("{}_{}w", kname, workers), c});
      c.inline_continuation = true;
      out.push_back({fmt::format("{}_{}w_inline", kname, workers), c});
      c.coalesce_barriers = true;
      out.push_back({fmt::format("{}_{}w_inline_coalesce", kname, workers), c});
      c.inline_continuation = false;
      out.push_back({fmt::format("{}_{}w_coalesce", kname, workers), c});
      c.slots = 3;
      c.inline_continuation = false;
      c.coalesce_barriers = false;
      out.push_back({fmt::format("{}_{}w_3slots", kname, workers), c});
      // Released instances go out one by one, also those released before their inputs.
      c.slots = 1;
      c.no_fanout_bulk = true;
      out.push_back({fmt::format("{}_{}w_no_fanout_bulk", kname, workers), c});
    }
  }
  return out;
}

struct Kind {
  const char* name;
  SchedulerKind kind;
  friend void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }
};

// One case per scheduler, so that ctest runs them apart, each within its own time limit on two
// busy CPUs (the instrumented builds run many times slower).
class TaskExecution : public ::testing::TestWithParam<Kind> {};

TEST_P(TaskExecution, EveryInstanceRunsOncePerFrameAndTheSinkSeesItsInputs) {
  quarn_testing::Watchdog watchdog;
  for (const RunCase& rc : run_cases(GetParam().name, GetParam().kind)) {
    for (const GraphCase& gc : graph_cases()) {
      SCOPED_TRACE(rc.name + " " + gc.name);
      PROBE.reset();
      FrameHarness h(gc.json, rc.cfg);
      // Fewer frames in the instrumented builds (sanitizers), which run many times slower.
      const std::size_t frames = QUARN_RACE_HOOKS ? 20 : 50;
      // With several slots frames overlap, so the check is over all frames at the end.
      ASSERT_TRUE(h.run(frames));
      const std::size_t sink = gc.factors.size() - 1;
      for (std::size_t tag = 0; tag < gc.factors.size(); ++tag) {
        for (std::size_t i = 0; i < gc.factors[tag]; ++i) {
          ASSERT_EQ(PROBE.runs_of(tag, i), frames) << "tag " << tag << " instance " << i;
        }
      }
      EXPECT_EQ(PROBE.sums[sink].load(), gc.sink_sum * frames);
      EXPECT_EQ(h.shared().completion_drops.load(), 0u);
    }
  }
}

// The same for graphs of dependency-only nodes with exact counts: most of their tasks take the
// workers' short path, whose walk must release what the general walk releases, frame after frame
// and slot beside slot.
TEST_P(TaskExecution, ShortPathRunsEveryNodeOncePerFrame) {
  quarn_testing::Watchdog watchdog;
  for (RunCase rc : run_cases(GetParam().name, GetParam().kind)) {
    rc.cfg.exact_counts = true;
    for (const GraphCase& gc : dep_graph_cases()) {
      SCOPED_TRACE(rc.name + " " + gc.name);
      PROBE.reset();
      FrameHarness h(gc.json, rc.cfg);
      const std::size_t frames = QUARN_RACE_HOOKS ? 20 : 50;
      ASSERT_TRUE(h.run(frames));
      for (std::size_t tag = 0; tag < gc.factors.size(); ++tag) {
        ASSERT_EQ(PROBE.runs_of(tag, 0), gc.factors[tag] * frames) << "tag " << tag;
      }
      EXPECT_EQ(PROBE.sums[gc.factors.size() - 1].load(), gc.sink_sum * frames);
      EXPECT_EQ(h.shared().completion_drops.load(), 0u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Schedulers, TaskExecution,
                         ::testing::Values(Kind{"pool", SchedulerKind::PoolStandard},
                                           Kind{"fifo", SchedulerKind::PoolFifo},
                                           Kind{"custom", SchedulerKind::Custom}),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

// On the pool with its standard spawn a worker runs the one task its resolution releases next,
// without a queue: of a chain's tasks only the first of a frame is ever queued, and only where a
// slot check rather than the worker that finished the frame before started it.
// The same of a chain of dependency-only nodes on the workers' short path.
TEST(TaskExecutionChain, AChainOnThePoolQueuesAtMostItsFirstTaskPerFrame) {
  quarn_testing::Watchdog watchdog;
  std::vector<std::string> nodes{tick_node(0, "n0", 1)};
  std::vector<std::string> dep_nodes{dep_node(0, "n0", {})};
  for (std::size_t k = 1; k < kProbeTags; ++k) {
    nodes.push_back(tick_node(k, fmt::format("n{}", k), 1, res_of(fmt::format("n{}", k - 1), "0")));
    dep_nodes.push_back(dep_node(k, fmt::format("n{}", k), {fmt::format("n{}", k - 1)}));
  }
  for (const bool short_path : {false, true})
    for (const std::size_t workers : {1u, 3u}) {
      SCOPED_TRACE(fmt::format("{} workers{}", workers, short_path ? ", short path" : ""));
      PROBE.reset();
      HarnessConfig cfg;
      cfg.kind = SchedulerKind::PoolStandard;
      cfg.workers = workers;
      cfg.slots = 2;
      cfg.exact_counts = short_path;
      FrameHarness h(graph_of(short_path ? dep_nodes : nodes), cfg);
      const std::size_t frames = QUARN_RACE_HOOKS ? 20 : 100;
      ASSERT_TRUE(h.run(frames));
      for (std::size_t tag = 0; tag < kProbeTags; ++tag) ASSERT_EQ(PROBE.runs_of(tag, 0), frames) << "tag " << tag;
      EXPECT_LE(h.shared().scheduler->total_spawned(), frames);
    }
}

// The binary tree grouped a level per node: level L has 2^L instances in groups of two, group q
// (instances 2q and 2q + 1) released by instance q of level L - 1. Each release is of two
// instances. On a pool of three workers that keeps its work on the thread that made it (a spread
// governor that keeps from the run's second frame on and never tries spreading again), a worker
// sends such a release of cheap instances as one worker would: in bulk, one task a level that the
// worker runs next itself, so that hardly a task a frame is queued. While the pool
// spreads, a release of two instances for three workers goes out a task per instance, half of
// them queued for the others. Every instance runs once per frame either way.
TEST(TaskExecutionRelease, AGroupedTreeOnAPoolThatKeepsItsWorkGoesOutAsOnOneWorker) {
  quarn_testing::Watchdog watchdog;
  constexpr std::size_t kLevels = 8;
  std::vector<std::string> nodes{tick_node(0, "l0", 1)};
  for (std::size_t l = 1; l < kLevels; ++l) {
    const std::size_t before = std::size_t{1} << (l - 1);
    nodes.push_back(fmt::format(
        R"({{"name": "l{}", "factor": {}, "group_size": 2, "function": "tick", "args": [{{"type": "usize", )"
        R"("value": "{}"}}, {{"type": "$ref", "value": "$index"}}, {{"type": "$dep", "predecessor": )"
        R"({{"name": "l{}", "indexes": "0-{}", "group_by": 1}}}}]}})",
        l, 2 * before, l, l - 1, before - 1));
  }
  work_stealing::SpreadGovernor::Params keeping;
  keeping.window_ns = 0;
  keeping.window_frames = 1;
  keeping.settle_frames = 1;
  keeping.hold_min = keeping.hold_max = std::uint32_t{1} << 30;
  keeping.margin = 1e9;
  keeping.trial_below_ns = 1e12;
  const std::size_t frames = QUARN_RACE_HOOKS ? 100 : 400;
  for (const bool keeps : {true, false}) {
    SCOPED_TRACE(keeps ? "keeping" : "spreading");
    PROBE.reset();
    HarnessConfig cfg;
    cfg.kind = SchedulerKind::PoolStandard;
    cfg.workers = 3;
    cfg.spread_governor = keeps ? std::optional(keeping) : std::nullopt;
    FrameHarness h(graph_of(nodes), cfg);
    // Every level measured cheap from the start and at every frame start the driver sees, whatever
    // the run's own samples say (a slow build's instances may take a microsecond, and a sample
    // that one task in 32 a worker takes may never land on a level whose tasks a frame are a
    // multiple of 32): this test is about where a cheap release goes, not about what is cheap.
    ResolveCtx& state = h.built_for(frames);
    const auto measured_cheap = [&] {
      for (std::size_t l = 0; l < kLevels; ++l) state.node_costs->record(l, std::chrono::nanoseconds(0), 1);
    };
    measured_cheap();
    ASSERT_TRUE(h.run(frames, std::chrono::seconds(60), [&](std::size_t, std::size_t) { measured_cheap(); }));
    for (std::size_t l = 0; l < kLevels; ++l) {
      for (std::size_t i = 0; i < (std::size_t{1} << l); ++i) {
        ASSERT_EQ(PROBE.runs_of(l, i), frames) << "level " << l << " instance " << i;
      }
    }
    ASSERT_NE(h.shared().pool, nullptr);
    EXPECT_EQ(h.shared().pool->spreading(), !keeps);
    // 127 releases of two a frame: queued a task each while spreading, hardly any while keeping
    // (a level whose measured cost one slow sample pushed up goes out a task an instance until
    // the next frame start).
    const std::uint64_t per_frame = h.shared().scheduler->total_spawned() / frames;
    if (keeps) {
      EXPECT_LE(per_frame, 32u);
    } else {
      EXPECT_GE(per_frame, 64u);
    }
  }
}

TEST(TaskExecutionRelease, ReleasingTheStateEndsAWorkersWaitForAResultNoOneStores) {
  quarn_testing::Watchdog watchdog;
  HarnessConfig cfg;
  cfg.kind = SchedulerKind::Custom;
  std::shared_ptr<Engine> state = build_state(graph_of({tick_node(0, "a", 1)}), cfg, 1);
  std::atomic<bool> waiting{false};
  std::atomic<bool> gave_up{false};
  const ResolutionView* view = &state->view;
  state->scheduler->spawn(std::nullopt, 0, 0, [view, &waiting, &gave_up] {
    NodeInfo key;
    key.node_id = 0;
    key.count = 1;
    bool stale = false;
    CmTypes out;
    waiting.store(true);
    gave_up.store(!spin_wait_for_result(*view, key, std::nullopt, stale, out));
  });
  ASSERT_TRUE(quarn_testing::eventually([&] { return waiting.load(); }));
  // The release stops the workers; the waiting one must give up rather than keep the join waiting.
  state.reset();
  EXPECT_TRUE(gave_up.load());
}

}  // namespace
}  // namespace quarn_core::runtime::testing
