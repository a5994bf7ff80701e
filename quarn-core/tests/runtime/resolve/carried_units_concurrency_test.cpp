// In-flight units that pool workers carry across the tasks they run (the worker protocol in
// runtime/resolve/worker_step.hpp): frames still complete exactly once, and the state is not
// released under a worker that still carries units.

#include "../frame_harness.hpp"
#include "../slot_fixture.hpp"

#include "runtime/resolve/successor_release.hpp"
#include "runtime/state/race_points.hpp"

#include <quarn_testing/watchdog.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace quarn_core::runtime::testing {
namespace {

static_assert(QUARN_RACE_HOOKS, "this test links the checked copy of the library (CMakeLists.txt)");

// Frames per case: fewer under ThreadSanitizer, which runs every step many times slower.
#if defined(__SANITIZE_THREAD__)
constexpr bool kSlowBuild = true;
#else
constexpr bool kSlowBuild = false;
#endif

using slots::res_of;
using slots::tick_node;

// a(1) -> b(n) each reading a[0] -> c(1) reading all of b: n tasks that release nothing but the
// sink's count, run by every worker, which carry their units.
std::string fan_graph(std::size_t n) {
  return fmt::format(R"({{"nodes": [{}, {}, {}]}})", tick_node(0, "a", 1), tick_node(1, "b", n, res_of("a", "0")),
                     tick_node(2, "c", 1, res_of("b", fmt::format("0-{}", n - 1))));
}

// Race points: a yield at every gathered step, at every give-back in the pool's idle step, and at
// one in kYieldEvery of each thread's stale checks and hand-ons (thieves then empty a worker's
// deque while it runs, so that its carried units go back in the idle step); or, once armed, a hold
// at the first such give-back, for the release test below: the worker waits there until the
// state's release waits for its carry (race point CarriersAwaited) or, where the release would not
// wait, until the release has ended.
// Stale checks and hand-ons come once or twice per task. A yield on a CPU shared with a thread
// that never yields gives that thread the rest of its time slice (about 4 ms here): a yield at
// every one of them, some 13,000 to 27,000 a case, held one case for up to 110 s when a worker
// shared its CPU with a busy loop, so the frames overran their time limit without anything lost.
constexpr std::uint32_t kYieldEvery = 16;
thread_local std::uint32_t t_race_points = 0;
std::atomic<bool> g_pause_armed{false};
std::atomic<bool> g_in_give_back{false};
std::atomic<bool> g_release_waits{false};
std::atomic<bool> g_released{false};
std::atomic<int> g_given_back_after_release{0};

std::atomic<std::uint64_t> g_gathered_steps{0};

void widen(RacePoint p) {
  if (p == RacePoint::BeforeGatheredStep) {
    g_gathered_steps.fetch_add(1);
    std::this_thread::yield();
    return;
  }
  if (p == RacePoint::CarriersAwaited) {
    g_release_waits.store(true);
    return;
  }
  if (p == RacePoint::BeforeIdleGiveBack && g_pause_armed.exchange(false)) {
    g_in_give_back.store(true);
    while (!g_release_waits.load() && !g_released.load()) std::this_thread::yield();
    if (g_released.load()) g_given_back_after_release.fetch_add(1);
    return;
  }
  if (p == RacePoint::BeforeIdleGiveBack) {
    std::this_thread::yield();
  } else if ((p == RacePoint::BeforeStaleCheck || p == RacePoint::UnitHandedOn) && ++t_race_points % kYieldEvery == 0) {
    std::this_thread::yield();
  }
}

struct HookGuard {
  HookGuard() { base::TestHook<RacePoint>::install(&widen); }
  ~HookGuard() { base::TestHook<RacePoint>::install(nullptr); }
};

// Every frame completes once and runs every instance once, however the units its tasks carried
// went back: at the end of a worker's own run of jobs, before a task of another slot, or in the
// idle step when thieves emptied its deque (without that step the frame would wait for ever).
TEST(CarriedUnits, EveryFrameCompletesOnceWhileWorkersCarryUnits) {
  quarn_testing::Watchdog watchdog;
  HookGuard hooks;
  struct Case {
    std::size_t workers, slots, n;
    SchedulerKind kind;
  };
  for (const Case& k : {Case{4, 1, 256, SchedulerKind::PoolStandard}, Case{3, 3, 200, SchedulerKind::PoolStandard},
                        Case{4, 1, 256, SchedulerKind::PoolFifo}, Case{2, 2, 64, SchedulerKind::PoolFifo}}) {
    SCOPED_TRACE(
        fmt::format("{} workers, {} slots, {} mids, kind {}", k.workers, k.slots, k.n, static_cast<int>(k.kind)));
    PROBE.reset();
    HarnessConfig cfg;
    cfg.kind = k.kind;
    cfg.workers = k.workers;
    cfg.slots = k.slots;
    FrameHarness h(fan_graph(k.n), cfg);
    const std::size_t frames = kSlowBuild ? 30 : 200;
    ASSERT_TRUE(h.run(frames));
    EXPECT_EQ(h.shared().telemetry->frames_completed.load(), frames);
    for (std::size_t i = 0; i < k.n; ++i) ASSERT_EQ(PROBE.runs_of(1, i), frames) << "instance " << i;
    ASSERT_EQ(PROBE.runs_of(2, 0), frames);
    // a = 1, b_i = (i + 1) + a, c = 1 + the sum of b.
    std::uint64_t c = 1;
    for (std::size_t i = 0; i < k.n; ++i) c += i + 2;
    EXPECT_EQ(PROBE.sums[2].load(), c * frames);
    EXPECT_EQ(h.shared().slot_data->carriers.load(), 0u);
    for (std::size_t s = 0; s < k.slots; ++s) EXPECT_EQ(h.shared().slot(s).in_flight.load(), 0u) << "slot " << s;
  }
}

// A node of one instance, "tick" with fixed arguments [tag, instance], ordered after `preds` only
// ("$dep"): no stored result, so its tasks take the workers' short path.
std::string dep_node(std::size_t tag, std::size_t instance, std::string_view name,
                     const std::vector<std::string>& preds) {
  std::string args =
      fmt::format(R"([{{"type": "usize", "value": "{}"}}, {{"type": "usize", "value": "{}"}})", tag, instance);
  for (const std::string& p : preds) {
    args += fmt::format(R"(, {{"type": "$dep", "predecessor": {{"name": "{}", "indexes": "0"}}}})", p);
  }
  return fmt::format(R"({{"name": "{}", "factor": 1, "function": "tick", "args": {}]}})", name, args);
}

// `joins` wide joins in a row: a -> m0_0..m0_{n-1} -> j0 -> m1_0.. -> j1 ..., every node one
// task; the mids of join i have tag 1 + 2i (instance: their number), join i has tag 2 + 2i.
std::string joins_graph(std::size_t joins, std::size_t n) {
  std::vector<std::string> nodes{dep_node(0, 0, "a", {})};
  std::string before = "a";
  for (std::size_t i = 0; i < joins; ++i) {
    std::vector<std::string> mids;
    for (std::size_t k = 0; k < n; ++k) {
      mids.push_back(fmt::format("m{}_{}", i, k));
      nodes.push_back(dep_node(1 + 2 * i, k, mids.back(), {before}));
    }
    before = fmt::format("j{}", i);
    nodes.push_back(dep_node(2 + 2 * i, 0, before, mids));
  }
  std::string out = R"({"nodes": [)";
  for (std::size_t i = 0; i < nodes.size(); ++i) out += (i == 0 ? "" : ", ") + nodes[i];
  return out + "]}";
}

// Tasks of a wide join's predecessors leave their decrements with the units their worker carries
// and the worker applies them as one step (worker protocol in worker_step.hpp): every frame still
// completes once, every node runs once per frame, and the join is released once per frame,
// whether the gathered step goes in a task, in the idle step after thieves emptied the deque, or
// before a task of another slot. A gathered step left out at the hand-back would leave a join's
// count short for good: the frame would never complete.
TEST(CarriedUnits, GatheredJoinDecrementsReleaseEveryJoinOncePerFrame) {
  quarn_testing::Watchdog watchdog;
  HookGuard hooks;
  constexpr std::size_t kMids = 64;
  g_gathered_steps.store(0);
  for (const std::size_t joins : {1u, 2u})
    for (std::size_t workers = 1; workers <= 4; ++workers)
      for (std::size_t slots = 1; slots <= 3; ++slots) {
        SCOPED_TRACE(fmt::format("{} join(s), {} workers, {} slots", joins, workers, slots));
        PROBE.reset();
        HarnessConfig cfg;
        cfg.workers = workers;
        cfg.slots = slots;
        cfg.exact_counts = true;
        FrameHarness h(joins_graph(joins, kMids), cfg);
        const std::size_t frames = kSlowBuild ? 20 : 100;
        ASSERT_TRUE(h.run(frames, std::chrono::seconds(30)));
        ASSERT_EQ(h.shared().node(1).plan.release, StepRelease::OneGathered) << "a mid gathers";
        EXPECT_EQ(h.shared().telemetry->frames_completed.load(), frames);
        ASSERT_EQ(PROBE.runs_of(0, 0), frames);
        for (std::size_t i = 0; i < joins; ++i) {
          for (std::size_t k = 0; k < kMids; ++k) ASSERT_EQ(PROBE.runs_of(1 + 2 * i, k), frames) << "mid " << k;
          ASSERT_EQ(PROBE.runs_of(2 + 2 * i, 0), frames) << "join " << i;
        }
        EXPECT_EQ(h.shared().slot_data->carriers.load(), 0u);
        for (std::size_t s = 0; s < slots; ++s) EXPECT_EQ(h.shared().slot(s).in_flight.load(), 0u) << "slot " << s;
      }
  EXPECT_GT(g_gathered_steps.load(), 0u) << "decrements were gathered";
}

// The state released in the middle of a frame while a worker, outside any task, is about to give
// back the units it carried (held there by the race point until the release waits for it): the
// release waits for the give-back, so that it touches a live state. Each round dispatches one
// frame and releases the state as soon as a worker is held there (or the frame completed without
// one). A release that did not wait would end while the worker is held: the worker sees it ended.
// Whether a round holds a worker depends on how the threads are scheduled (on loaded CPUs most
// frames complete without one), so rounds go on until a few have held one, within a bound of
// rounds (and of time, once one has); where none did, the test says so and is skipped.
TEST(CarriedUnits, ReleasingTheStateWaitsForAWorkerGivingBackCarriedUnits) {
  quarn_testing::Watchdog watchdog;
  HookGuard hooks;
  int held_rounds = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int round = 0; round < 400 && held_rounds < 20 && (held_rounds == 0 || std::chrono::steady_clock::now() < until);
       ++round) {
    HarnessConfig cfg;
    cfg.workers = 4;
    std::shared_ptr<Engine> state = build_state(fan_graph(512), cfg, 1);
    g_in_give_back.store(false);
    g_release_waits.store(false);
    g_released.store(false);
    g_pause_armed.store(true);
    ResolveCtx& s = *state;
    const auto a = assign_frame_to_available_slot(s, 0);
    ASSERT_TRUE(a.has_value());
    dispatch_nodes(s, initial_nodes(*s.graph, {a->slot}), ThreadCtx{0, 0, s.config.slots, nullptr});
    ASSERT_TRUE(
        quarn_testing::eventually([&] { return g_in_give_back.load() || s.telemetry->frames_completed.load() != 0; }));
    g_pause_armed.store(false);
    if (g_in_give_back.load()) ++held_rounds;
    state.reset();
    g_released.store(true);
  }
  EXPECT_EQ(g_given_back_after_release.load(), 0);
  // With more workers than CPUs a worker rarely goes idle with units in hand before its frame
  // completes: on two CPUs no round of 400 held one.
  if (held_rounds == 0) GTEST_SKIP() << "no round held a worker at its give-back on these CPUs";
}

// a(1) -> m0 .. m{n-1} (single-task nodes, each reading a[0]) -> z (reading every m): a release
// of n single tasks, which goes to the pool as one run. Node m{k} ticks tag k % 15, instance
// 16 + k / 15; a and z tick tag 15, instances 0 and 1.
std::string wide_fan_graph(std::size_t n) {
  std::vector<std::string> nodes{tick_node(15, "a", 1)};
  std::string sink_reads;
  for (std::size_t k = 0; k < n; ++k) {
    nodes.push_back(fmt::format(R"({{"name": "m{}", "factor": 1, "function": "tick", "args": [)"
                                R"({{"type": "usize", "value": "{}"}}, {{"type": "usize", "value": "{}"}}{}]}})",
                                k, k % 15, 16 + k / 15, res_of("a", "0")));
    sink_reads += res_of(fmt::format("m{}", k), "0");
  }
  nodes.push_back(fmt::format(R"({{"name": "z", "factor": 1, "function": "tick", "args": [)"
                              R"({{"type": "usize", "value": "15"}}, {{"type": "usize", "value": "1"}}{}]}})",
                              sink_reads));
  std::string out = R"({"nodes": [)";
  for (std::size_t i = 0; i < nodes.size(); ++i) out += (i == 0 ? "" : ", ") + nodes[i];
  return out + "]}";
}

// What the stale checks of pool worker 0 saw of slot 0: the in-flight count against the one
// seen before under the same generation. A task of a run that is followed by another of the run
// on its thread keeps its unit (carries it), so with one worker the count never drops within a
// frame: every unit of the frame's run goes back together, after its last task.
std::atomic<SlotCounters*> g_watched{nullptr};
std::atomic<std::uint64_t> g_drops{0}, g_looks{0};
thread_local std::uint64_t t_last_gen = ~std::uint64_t{0}, t_last_in_flight = 0;

void watch_in_flight(RacePoint p) {
  SlotCounters* c = g_watched.load();
  if (p != RacePoint::BeforeStaleCheck || c == nullptr || WORKER_INDEX != 0) return;
  const std::uint64_t gen = c->current_generation();
  const std::uint64_t now = c->in_flight.load();
  if (gen == t_last_gen && now < t_last_in_flight) g_drops.fetch_add(1);
  g_looks.fetch_add(1);
  t_last_gen = gen;
  t_last_in_flight = now;
}

// A wide fan of single-task nodes (its mids released as one run that pool threads split between
// them): every frame completes once and runs every node once, on one worker and on four, with
// the dependency counts exact (the workers' short walk) or not. With one worker, its stale checks
// also show that it carried the run's units to its end.
TEST(CarriedUnits, AWideFanOfSingleTaskNodesGoesOutAsOneRunAndCompletesEveryFrameOnce) {
  quarn_testing::Watchdog watchdog;
  constexpr std::size_t kMids = 200;
  const std::string json = wide_fan_graph(kMids);
  struct Case {
    std::size_t workers;
    bool exact;
  };
  for (const Case& k : {Case{1, true}, Case{1, false}, Case{4, true}, Case{4, false}}) {
    SCOPED_TRACE(fmt::format("{} workers, exact counts {}", k.workers, k.exact));
    PROBE.reset();
    HarnessConfig cfg;
    cfg.workers = k.workers;
    cfg.exact_counts = k.exact;
    FrameHarness h(json, cfg);
    g_drops.store(0);
    g_looks.store(0);
    if (k.workers == 1) base::TestHook<RacePoint>::install(&watch_in_flight);
    const std::size_t frames = kSlowBuild ? 40 : 300;
    const bool ran = h.run(frames, std::chrono::seconds(60), [&](std::size_t, std::size_t slot) {
      if (k.workers == 1 && slot == 0) g_watched.store(&h.shared().slot(0));
    });
    base::TestHook<RacePoint>::install(nullptr);
    g_watched.store(nullptr);
    ASSERT_TRUE(ran);
    EXPECT_EQ(h.shared().telemetry->frames_completed.load(), frames);
    ASSERT_EQ(PROBE.runs_of(15, 0), frames);
    ASSERT_EQ(PROBE.runs_of(15, 1), frames);
    for (std::size_t m = 0; m < kMids; ++m) ASSERT_EQ(PROBE.runs_of(m % 15, 16 + m / 15), frames) << "m" << m;
    // a = 1, m_k = (16 + k / 15 + 1) + a, z = 2 + the sum of the m.
    std::uint64_t mids = 0;
    for (std::size_t m = 0; m < kMids; ++m) mids += 16 + m / 15 + 2;
    std::uint64_t total = 0;
    for (std::size_t tag = 0; tag < kProbeTags; ++tag) total += PROBE.sums[tag].load();
    EXPECT_EQ(total, frames * (1 + mids + 2 + mids));
    EXPECT_EQ(h.shared().slot_data->carriers.load(), 0u);
    EXPECT_EQ(h.shared().slot(0).in_flight.load(), 0u);
    if (k.workers == 1) {
      // The watch starts when the driver first sees slot 0's frame, which on loaded CPUs may be
      // several frames in: at least one frame's tasks were watched.
      EXPECT_GE(g_looks.load(), kMids);
      EXPECT_EQ(g_drops.load(), 0u);
    }
  }
}

}  // namespace
}  // namespace quarn_core::runtime::testing
