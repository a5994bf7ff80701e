// Many frames in several slots at once, with yields injected at the race points of dispatch,
// execution and resolution (in builds that compile race points in) and stale copies of tasks
// injected into every frame: no task is lost, none runs twice, no frame hangs.

#include "frame_harness.hpp"

#include <quarn_testing/watchdog.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

namespace quarn_core::runtime::testing {
namespace {

std::atomic<std::uint64_t> g_race_calls{0};

[[maybe_unused]] void yield_at_race_point(RacePoint) {
  // Every other call: enough to reorder the threads often without slowing the run to a crawl.
  if (g_race_calls.fetch_add(1, std::memory_order_relaxed) % 2 == 0) std::this_thread::yield();
}

class RaceHookInstalled {
 public:
  RaceHookInstalled() {
#if QUARN_RACE_HOOKS
    base::TestHook<RacePoint>::install(&yield_at_race_point);
#endif
  }
  ~RaceHookInstalled() {
#if QUARN_RACE_HOOKS
    base::TestHook<RacePoint>::install(nullptr);
#endif
  }
};

// `extra`: further arguments; `fields`: further node fields.
std::string tick(std::size_t tag, std::string_view name, std::size_t factor, std::string_view extra = "",
                 std::string_view fields = "") {
  return fmt::format(
      R"({{"name": "{}", "factor": {}, "function": "tick", "args": [{{"type": "usize", "value": "{}"}}, )"
      R"({{"type": "$ref", "value": "$index"}}{}]{}}})",
      name, factor, tag, extra, fields);
}
std::string res(std::string_view pred, std::string_view idx) {
  return fmt::format(R"(, {{"type": "$res", "predecessor": {{"name": "{}", "indexes": "{}"}}}})", pred, idx);
}

struct StressGraph {
  std::string name;
  std::string json;
  std::vector<std::size_t> factors;
};

std::vector<StressGraph> stress_graphs() {
  return {
      // Initial tasks that nothing waits for: b needs a[0] only, so a[1..7] are stragglers that
      // no pending total counts.
      {"stragglers",
       R"({"nodes": [)" + tick(0, "a", 8) + ", " + tick(1, "b", 1, res("a", "0")) + ", " +
           tick(2, "c", 2, res("b", "0")) + "]}",
       {8, 1, 2}},
      // One-to-one fan-out into a fan-in.
      {"one_to_one",
       R"({"nodes": [)" + tick(0, "a", 16) + ", " + tick(1, "b", 16, res("a", "0")) + ", " +
           tick(2, "c", 1, res("b", "0-15")) + "]}",
       {16, 16, 1}},
      // Single tasks that release two, one and none: a worker keeps one and sends or counts the
      // other, hands its unit on to what it sends, or gives it back and may complete the frame.
      // d runs at low priority, so no worker keeps it: the worker that releases it hands on its
      // unit, with the pending count it deferred along its chain of continuations.
      {"diamond",
       R"({"nodes": [)" + tick(0, "a", 1) + ", " + tick(1, "b", 1, res("a", "0")) + ", " +
           tick(2, "c", 1, res("a", "0")) + ", " +
           tick(3, "d", 1, res("b", "0") + res("c", "0"), R"(, "priority": "low")") + ", " +
           tick(4, "e", 2, res("d", "0")) + "]}",
       {1, 1, 1, 1, 2}},
  };
}

// A copy of instance 0 of the first initial node, stamped with the previous generation and
// counted in flight like a dispatched task: it must be dropped.
void inject_stale(ResolveCtx& s, std::size_t slot) {
  NodeInfo t;
  t.slot = slot;
  t.count = 1;
  t.node_id = s.graph->initial_nodes.front();
  t.generation = s.slot(slot).current_generation() - 1;
  s.slot(slot).in_flight.fetch_add(1);
  SchedulerImpl& sched = *s.scheduler;
  const quarn_types::NodeFunction f = s.node(t.node_id).node_fn;
  if (sched.has_typed_spawn()) {
    custom_scheduler::NodeTaskDesc d;
    d.func = f;
    d.info = t;
    sched.spawn_node(0, 1, d);
  } else {
    ResolveCtx* state = &s;
    sched.spawn(std::nullopt, 1, 0, NodeTaskClosure([state, t, f] { execute_task(*state, t, f, std::nullopt, 0); }));
  }
}

TEST(FrameStress, NoTaskIsLostOrRunTwiceUnderInjectedYieldsAndStaleCopies) {
  quarn_testing::Watchdog watchdog;
  RaceHookInstalled hook;
  const std::size_t frames = QUARN_RACE_HOOKS ? 600 : 3000;
  const std::pair<const char*, SchedulerKind> kinds[] = {
      {"pool", SchedulerKind::PoolStandard}, {"pool-fifo", SchedulerKind::PoolFifo}, {"custom", SchedulerKind::Custom}};
  for (const auto& [kname, kind] : kinds) {
    for (const StressGraph& g : stress_graphs()) {
      // Released tasks kept as the run chooses, always (forced inline), or never (no adaptive
      // choices: every release queued, every unit handed on or given back).
      for (const char* mode : {"adaptive", "inline", "queued"}) {
        SCOPED_TRACE(fmt::format("{} {} {}", kname, g.name, mode));
        PROBE.reset();
        HarnessConfig cfg;
        cfg.kind = kind;
        cfg.workers = 3;
        cfg.slots = 4;
        cfg.inline_continuation = std::string_view(mode) == "inline";
        cfg.coalesce_cheap_nodes = std::string_view(mode) != "queued";
        FrameHarness h(g.json, cfg);
        ASSERT_TRUE(h.run(frames, std::chrono::seconds(120),
                          [&](std::size_t, std::size_t slot) { inject_stale(h.shared(), slot); }));
        for (std::size_t tag = 0; tag < g.factors.size(); ++tag) {
          for (std::size_t i = 0; i < g.factors[tag]; ++i) {
            ASSERT_EQ(PROBE.runs_of(tag, i), frames) << "tag " << tag << " instance " << i;
          }
        }
        // A copy injected just as its slot's last frame completed is still queued when the run
        // returns: it counted itself into a released slot. Such copies drain; none may stay.
        const auto drained_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        auto in_flight_left = [&] {
          std::uint64_t left = 0;
          for (std::size_t slot = 0; slot < cfg.slots; ++slot) left += h.shared().slot(slot).in_flight.load();
          return left;
        };
        while (in_flight_left() != 0 && std::chrono::steady_clock::now() < drained_by) std::this_thread::yield();
        for (std::size_t slot = 0; slot < cfg.slots; ++slot) EXPECT_EQ(h.shared().slot(slot).in_flight.load(), 0u);
      }
    }
  }
}

// The pool turns spreading off and on every few frames (a governor whose every look ends a
// window, whose trials never win and whose holds last one window) while frames run in one and in
// several slots: jobs queued behind a busy thread while nobody steals, and sleepers left asleep
// then, must all still run, once each.
TEST(FrameStress, NoTaskIsLostOrRunTwiceWhileThePoolTurnsSpreadingOnAndOff) {
  quarn_testing::Watchdog watchdog;
  RaceHookInstalled hook;
  const std::size_t frames = QUARN_RACE_HOOKS ? 600 : 3000;
  work_stealing::SpreadGovernor::Params flipping;
  flipping.window_ns = 0;
  flipping.hold_min = 1;
  flipping.hold_max = 1;
  flipping.margin = 1e9;
  flipping.trial_below_ns = 1e12;
  for (const SchedulerKind kind : {SchedulerKind::PoolStandard, SchedulerKind::PoolFifo}) {
    for (const StressGraph& g : stress_graphs()) {
      for (const std::size_t slots : {1u, 4u}) {
        SCOPED_TRACE(
            fmt::format("{} {} {} slot(s)", kind == SchedulerKind::PoolFifo ? "pool-fifo" : "pool", g.name, slots));
        PROBE.reset();
        HarnessConfig cfg;
        cfg.kind = kind;
        cfg.workers = 3;
        cfg.slots = slots;
        cfg.spread_governor = flipping;
        FrameHarness h(g.json, cfg);
        ASSERT_TRUE(h.run(frames, std::chrono::seconds(120)));
        // Both ways taken during the run, counted where the pool turns (the governor decides by
        // frames completed, not by time, so every run turns many times whatever the machine).
        const work_stealing::PoolScheduler& pool = *h.shared().pool;
        EXPECT_GT(pool.spreading_turns(false), 0u);
        EXPECT_GT(pool.spreading_turns(true), 0u);
        for (std::size_t tag = 0; tag < g.factors.size(); ++tag) {
          for (std::size_t i = 0; i < g.factors[tag]; ++i) {
            ASSERT_EQ(PROBE.runs_of(tag, i), frames) << "tag " << tag << " instance " << i;
          }
        }
        for (std::size_t slot = 0; slot < cfg.slots; ++slot) EXPECT_EQ(h.shared().slot(slot).in_flight.load(), 0u);
      }
    }
  }
}

}  // namespace
}  // namespace quarn_core::runtime::testing
