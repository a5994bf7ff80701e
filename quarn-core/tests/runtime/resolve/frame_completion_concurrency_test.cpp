// Slot completion under concurrent slot checks: one frame is completed by one thread once, also
// when every node of the graph is initial (no counted task keeps a frame open), and whole runs
// driven by several resolution threads complete every frame exactly once with every instance run
// exactly once per frame.

#include "../slot_fixture.hpp"

#include "base/log.hpp"

#include <quarn_testing/race_chaos.hpp>
#include <quarn_testing/watchdog.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace quarn_core::runtime::testing::slots {
namespace {

[[maybe_unused]] void yield_at_race_point(RacePoint) { std::this_thread::yield(); }

struct YieldAtRacePoints {
  YieldAtRacePoints() {
#if QUARN_RACE_HOOKS
    base::TestHook<RacePoint>::install(&yield_at_race_point);
#endif
  }
  ~YieldAtRacePoints() {
#if QUARN_RACE_HOOKS
    base::TestHook<RacePoint>::install(nullptr);
#endif
  }
};

// Several threads check one slot whose frame is done, while a stale resolution keeps setting its
// `needs_check`. The completing thread releases the slot and restarts it with the next frame;
// no other thread may complete the same frame in between, though every count of a graph whose
// nodes are all initial reads 0 until the next frame's task is queued.
// The rounds are independent (each sets the slot up afresh), so they are split into kClaimParts
// cases that ctest runs apart, each on its own state: together they make the rounds the single
// test made, and each case stays well inside its time limit on two busy CPUs.
constexpr std::size_t kClaimParts = 10;

class SlotClaimRace : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SlotClaimRace, OneFrameIsCompletedOnceWhateverTheNumberOfCheckers) {
  quarn_testing::Watchdog dog;
  base::LogCapture quiet("off");
  YieldAtRacePoints yields;
  constexpr std::size_t kRounds = (QUARN_RACE_HOOKS ? 150 : 400) / kClaimParts;
  constexpr std::size_t kCheckers = 3;
  Stepper st(graph_of({tick_node(0, "A", 1)}), {.slots = 1, .max_frames = kRounds + 1});
  st.assign_initial();
  SlotCounters& c = st.slot(0);
  for (std::size_t round = 0; round < kRounds; ++round) {
    // The frame's task ran and was resolved.
    st.keeper->clear();
    c.in_flight.store(0);
    const std::uint64_t gen = c.generation.load();
    c.needs_check.store(true);

    std::atomic<std::size_t> ready{0};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kCheckers; ++t) {
      threads.emplace_back([&, t] {
        SlotCache cache;
        ready.fetch_add(1);
        while (ready.load() < kCheckers + 1) std::this_thread::yield();
        for (int pass = 0; pass < 40; ++pass) check_slots(st.s(), ThreadCtx{t, t, 1 + t, &st.conditions}, cache);
      });
    }
    threads.emplace_back([&] {
      ready.fetch_add(1);
      while (ready.load() < kCheckers + 1) std::this_thread::yield();
      for (int k = 0; k < 60; ++k) {
        c.needs_check.store(true);
        std::this_thread::yield();
      }
    });
    for (auto& th : threads) th.join();

    ASSERT_EQ(st.s().telemetry->frames_completed.load(), round + 1) << "round " << round;
    ASSERT_EQ(c.generation.load(), gen + 1) << "round " << round;
    ASSERT_EQ(st.frame_of(0), round + 1);
    ASSERT_EQ(st.keeper->size(), 1u);  // the next frame's one task, dispatched once
  }
}

INSTANTIATE_TEST_SUITE_P(Parts, SlotClaimRace, ::testing::Range<std::size_t>(0, kClaimParts));

struct RunCase {
  const char* name;
  std::size_t slots;
  std::size_t threads;
  bool slot_priority;
  bool worker_completion = false;
  friend void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }
};

class AllInitialRun : public ::testing::TestWithParam<RunCase> {};

// A graph without counted tasks: a frame is done once its initial tasks ran, and nothing but the
// in-flight count and the completion claim stops a second thread from completing it again or a
// thread from completing a frame whose tasks are not queued yet.
TEST_P(AllInitialRun, EveryFrameIsCompletedOnceAndRunsEachInstanceOnce) {
  const RunCase& rc = GetParam();
  quarn_testing::Watchdog dog;
  base::LogCapture infos("quarn_core::runtime::slot_management=info");
  YieldAtRacePoints yields;
  const std::size_t frames = QUARN_RACE_HOOKS ? 120 : 600;
  auto shared = build_slot_state(graph_of({tick_node(0, "A", 3)}),
                                 {.slots = rc.slots,
                                  .max_frames = frames,
                                  .workers = 2,
                                  .system_threads = rc.threads,
                                  .slot_priority = rc.slot_priority,
                                  .worker_completion = rc.worker_completion},
                                 harness_scheduler(HarnessConfig{.workers = 2}));
  PROBE.reset();
  ASSERT_TRUE(run_resolution_threads(*shared, rc.threads, std::chrono::seconds(180)));
  EXPECT_EQ(shared->telemetry->frames_completed.load(), frames);
  EXPECT_EQ(infos.events().size(), frames);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(PROBE.runs_of(0, i), frames) << "instance " << i;
  for (std::size_t s = 0; s < rc.slots; ++s) EXPECT_EQ(shared->slot(s).in_flight.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Threads, AllInitialRun,
                         ::testing::Values(RunCase{"two_threads_two_slots", 2, 2, false},
                                           RunCase{"three_threads_four_slots", 4, 3, false},
                                           RunCase{"three_threads_one_slot", 1, 3, false},
                                           RunCase{"slot_priority_three_threads", 3, 3, true},
                                           RunCase{"workers_complete_two_threads_two_slots", 2, 2, false, true},
                                           RunCase{"workers_complete_three_threads_one_slot", 1, 3, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Conditions are evaluated in batches on the resolution threads while workers resolve the other
// completions of the same slots.
TEST(ConditionedRun, EveryInstanceRunsOncePerFrameAcrossSlotsAndThreads) {
  quarn_testing::Watchdog dog;
  base::LogCapture quiet("off");
  YieldAtRacePoints yields;
  const std::size_t frames = QUARN_RACE_HOOKS ? 80 : 400;
  const std::string cond = R"(, "condition": {"operation": "Neq", "value": "99", "value_type": "usize",
                                "function": "first", "args": [{"type": "$ref", "value": "$index"}]})";
  const std::string json = graph_of(
      {tick_node(0, "A", 4), tick_node(1, "C", 4, res_of("A", "0-3"), cond), tick_node(2, "D", 1, res_of("C", "0-3"))});
  auto shared = build_slot_state(
      json, {.slots = 4, .max_frames = frames, .workers = 2, .system_threads = 3, .worker_completion = true},
      harness_scheduler(HarnessConfig{.workers = 2}));
  PROBE.reset();
  ASSERT_TRUE(run_resolution_threads(*shared, 3, std::chrono::seconds(180)));
  EXPECT_EQ(shared->telemetry->frames_completed.load(), frames);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(PROBE.runs_of(0, i), frames) << "A " << i;
    EXPECT_EQ(PROBE.runs_of(1, i), frames) << "C " << i;
  }
  EXPECT_EQ(PROBE.runs_of(2, 0), frames);
}

// The bench's shape: a source, a fan-out of mids that each read it, a sink that reads them all.
std::string fan_graph(std::size_t mids) {
  return graph_of({tick_node(0, "S", 1), tick_node(1, "M", mids, res_of("S", "0")),
                   tick_node(2, "K", 1, res_of("M", fmt::format("0-{}", mids - 1)))});
}

// Workers complete the frames they finish while resolution threads check the same slots: the
// claim lets one of them complete each frame, every instance runs once per frame, and once the
// run has waited for the workers' completers every slot is released and nothing is left in
// flight. Yields at the hand-over points widen the windows: a worker announced but not yet
// claiming, a frame counted but its slot not yet released, a slot released but not restarted.
TEST(WorkerCompletion, EveryFrameIsCompletedOnceWhileSlotChecksRace) {
  quarn_testing::Watchdog dog;
  base::LogCapture infos("quarn_core::runtime::slot_management=info");
  YieldAtRacePoints yields;
  const std::size_t frames = QUARN_RACE_HOOKS ? 150 : 1500;
  constexpr std::size_t kMids = 8;
  constexpr std::size_t kSlots = 4;
  auto shared = build_slot_state(
      fan_graph(kMids),
      {.slots = kSlots, .max_frames = frames, .workers = 3, .system_threads = 2, .worker_completion = true},
      harness_scheduler(HarnessConfig{.workers = 3}));
  PROBE.reset();
  ASSERT_TRUE(run_resolution_threads(*shared, 2, std::chrono::seconds(180)));
  EXPECT_EQ(shared->telemetry->frames_completed.load(), frames);
  EXPECT_EQ(infos.events().size(), frames);
  EXPECT_EQ(PROBE.runs_of(0, 0), frames);
  for (std::size_t i = 0; i < kMids; ++i) EXPECT_EQ(PROBE.runs_of(1, i), frames) << "mid " << i;
  EXPECT_EQ(PROBE.runs_of(2, 0), frames);
  // Counted frames are released frames once the completers are waited for.
  EXPECT_EQ(shared->slot_data->active_bitmap.load(), 0u);
  {
    std::shared_lock lock(shared->slot_data->running_frames.mutex);
    EXPECT_TRUE(shared->slot_data->running_frames.value.empty());
  }
  for (std::size_t s = 0; s < kSlots; ++s) {
    EXPECT_EQ(shared->slot(s).in_flight.load(), 0u) << "slot " << s;
    EXPECT_EQ(shared->slot(s).frame_id.load(), kNoFrame) << "slot " << s;
  }
}

// Slots that restart themselves take their next frames without a lock while workers and slot
// checks complete side by side: every frame number is given to one slot once (no two slots ever
// hold the same frame), the frames read while the run goes on are distinct, ascending and below
// the limit, every completion reports a number of its own, and the releases at the end report
// one after another, the last with every frame completed and no other slot occupied.
TEST(WorkerCompletion, RestartsGiveEveryFrameOnceWithoutTheFrameListLock) {
  quarn_testing::Watchdog dog;
  base::LogCapture infos("quarn_core::runtime::slot_management=info");
  const std::size_t frames = QUARN_RACE_HOOKS ? 200 : 3000;
  constexpr std::size_t kSlots = 5;
  auto shared = build_slot_state(
      fan_graph(2),
      {.slots = kSlots, .max_frames = frames, .workers = 3, .system_threads = 1, .worker_completion = true},
      harness_scheduler(HarnessConfig{.workers = 3}));
  static std::atomic<const SlotData*> watched{nullptr};
  static std::atomic<std::size_t> shared_frames{0};
  watched.store(&*shared->slot_data);
  shared_frames.store(0);
#if QUARN_RACE_HOOKS
  // Where the frame number is taken and where the frame is counted, the slots hold distinct frames.
  base::TestHook<RacePoint>::install(+[](RacePoint p) {
    if (p != RacePoint::FrameGiven && p != RacePoint::FrameCounted) return;
    std::this_thread::yield();
    const SlotData& sd = *watched.load();
    std::vector<std::uint64_t> held;
    for (std::size_t s = 0; s < sd.slot_count(); ++s) {
      const std::uint64_t f = sd[s].frame_id.load();
      if (f != kNoFrame) held.push_back(f);
    }
    std::sort(held.begin(), held.end());
    if (std::adjacent_find(held.begin(), held.end()) != held.end()) shared_frames.fetch_add(1);
  });
#endif
  std::atomic<bool> done{false};
  std::string bad;
  std::thread reader([&] {
    while (!done.load() && bad.empty()) {
      const auto running = running_frames_now(*shared);
      std::vector<bool> seen(kSlots, false);
      for (std::size_t k = 0; k < running.size() && bad.empty(); ++k) {
        const auto [f, s] = running[k];
        if (f >= frames || s >= kSlots || seen[s] || (k > 0 && running[k - 1].first >= f))
          bad = fmt::format("frame list read {} at position {}", fmt::join(running, ", "), k);
        if (s < kSlots) seen[s] = true;
      }
      std::this_thread::yield();
    }
  });
  const bool finished = run_resolution_threads(*shared, 1, std::chrono::seconds(180));
  done.store(true);
  reader.join();
#if QUARN_RACE_HOOKS
  base::TestHook<RacePoint>::install(nullptr);
#endif
  ASSERT_TRUE(finished);
  EXPECT_EQ(bad, "");
  EXPECT_EQ(shared_frames.load(), 0u) << "two slots held one frame";
  EXPECT_EQ(shared->telemetry->frames_completed.load(), frames);
  EXPECT_EQ(shared->slot_data->next_frame.load(), frames);
  std::vector<std::size_t> numbers;
  std::vector<std::string> releases;
  for (const auto& ev : infos.events()) {
    numbers.push_back(std::stoul(std::string(base::field(ev, "completed"))));
    if (ev.message == "slot completed, max frames reached")
      releases.push_back(
          fmt::format("completed={} active={}", base::field(ev, "completed"), base::field(ev, "active")));
  }
  std::sort(numbers.begin(), numbers.end());
  ASSERT_EQ(numbers.size(), frames);
  for (std::size_t k = 0; k < frames; ++k) ASSERT_EQ(numbers[k], k + 1);
  EXPECT_EQ(releases.size(), kSlots);
  EXPECT_NE(std::find(releases.begin(), releases.end(), fmt::format("completed={} active=0", frames)), releases.end())
      << fmt::format("{}", fmt::join(releases, "; "));
}

// The run's frame count never runs ahead of the frame list, whichever thread completes: a reader
// that holds the list's lock and reads the count sees no frame counted that the list still shows
// running, so the frames counted and the frames listed never exceed the frames given out (read
// after the count: a restart takes its frame number without the lock, before it counts). The
// reader keeps the lock for a while each time, so that a completer that released its slot
// without counting in the list's section would be caught waiting for that lock.
TEST(FrameCount, ACountedFrameHasLeftTheFrameList) {
  quarn_testing::Watchdog dog;
  base::LogCapture quiet("off");
  const std::size_t frames = QUARN_RACE_HOOKS ? 300 : 3000;
  for (const bool workers_complete : {false, true}) {
    SCOPED_TRACE(workers_complete ? "workers complete frames" : "resolution threads complete frames");
    auto shared = build_slot_state(
        fan_graph(4),
        {.slots = 3, .max_frames = frames, .workers = 2, .system_threads = 1, .worker_completion = workers_complete},
        harness_scheduler(HarnessConfig{.workers = 2}));
    SlotData& sd = *shared->slot_data;
    std::atomic<bool> done{false};
    std::size_t looks = 0;
    std::string ahead;
    std::thread reader([&] {
      while (!done.load() && ahead.empty()) {
        {
          std::shared_lock lock(sd.running_frames.mutex);
          const std::size_t listed = sd.running_frames.value.size();
          for (int k = 0; k < 2000 && ahead.empty(); ++k) {
            const std::size_t counted = shared->telemetry->frames_completed.load();
            const std::uint64_t given = sd.next_frame.load();
            if (counted + listed > given)
              ahead = fmt::format("{} counted, {} listed, {} given out", counted, listed, given);
          }
        }
        ++looks;
        std::this_thread::yield();
      }
    });
    const bool finished = run_resolution_threads(*shared, 1, std::chrono::seconds(180));
    done.store(true);
    reader.join();
    ASSERT_TRUE(finished);
    EXPECT_EQ(ahead, "") << "after " << looks << " looks";
    EXPECT_EQ(shared->telemetry->frames_completed.load(), frames);
  }
}

// Ends a run that workers alone carry: sets the shutdown flag, waits for the completers, then for
// the tasks and, as the state's release does, the workers' carried units, which a pool thread may
// give back in its idle step after its last task (announced as a completer there, it sees the
// flag and completes nothing). The frames counted once the completers were waited for.
std::size_t stop_worker_run(Engine& shared, SchedulerImpl& sched) {
  shared.shutdown->store(true);
  wait_for_worker_completers(shared);
  const std::size_t counted = shared.telemetry->frames_completed.load();
  while (sched.total_completed() < sched.total_spawned() || shared.slot_data->carriers.load() != 0)
    std::this_thread::yield();
  return counted;
}

// Workers alone carry the frames, and no restarting worker keeps a task of its new frame: the
// other workers may run the whole frame while the restarter still holds the slot's completion
// claim, and the worker that finishes it cannot claim the slot. The restarter, once it gives the
// claim up, completes that frame itself; nothing else would look at the slot again. The wait at
// the point between the restart and the claim's end makes every frame finish inside it.
TEST(WorkerCompletion, AFrameDoneBeforeItsRestartGivesUpTheClaimIsCompletedByTheRestarter) {
#if !QUARN_RACE_HOOKS
  GTEST_SKIP() << "needs the race points of a test build";
#else
  quarn_testing::Watchdog dog;
  base::LogCapture quiet("off");
  base::TestHook<RacePoint>::install([](RacePoint p) {
    if (p == RacePoint::FrameStarted) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  constexpr std::size_t kFrames = 40;
  for (const std::size_t slots : {1, 3}) {
    SCOPED_TRACE(fmt::format("{} slots", slots));
    auto scheduler = harness_scheduler(HarnessConfig{.workers = 2});
    SchedulerImpl& sched = *scheduler;
    auto shared = build_slot_state(fan_graph(4),
                                   {.slots = slots,
                                    .max_frames = kFrames,
                                    .workers = 2,
                                    .worker_completion = true,
                                    .coalesce_cheap_nodes = false},
                                   std::move(scheduler));
    std::vector<std::size_t> assigned;
    for (std::size_t f = 0; f < slots; ++f) assigned.push_back(assign_frame_to_available_slot(*shared, f)->slot);
    dispatch_nodes(*shared, initial_nodes(*shared->graph, assigned), ThreadCtx{0, 0, slots, nullptr});
    const bool finished = quarn_testing::eventually(
        [&] { return shared->telemetry->frames_completed.load() == kFrames; }, std::chrono::seconds(30));
    const std::size_t counted = stop_worker_run(*shared, sched);
    EXPECT_TRUE(finished) << counted << " of " << kFrames << " frames completed";
  }
  base::TestHook<RacePoint>::install(nullptr);
#endif
}

// No resolution thread at all: the workers alone carry the frames from one to the next. Once the
// shutdown flag is set and the completers are waited for, no worker completes another frame,
// though the tasks of frames restarted just before drain afterwards.
TEST(WorkerCompletion, NoFrameIsCompletedAfterTheShutdownWait) {
  quarn_testing::Watchdog dog;
  base::LogCapture quiet("off");
  YieldAtRacePoints yields;
  constexpr std::size_t kSlots = 3;
  constexpr std::size_t kBeforeStop = 60;
  for (int round = 0; round < (QUARN_RACE_HOOKS ? 3 : 10); ++round) {
    auto scheduler = harness_scheduler(HarnessConfig{.workers = 3});
    SchedulerImpl& sched = *scheduler;
    auto shared = build_slot_state(fan_graph(4),
                                   {.slots = kSlots, .max_frames = 1u << 30, .workers = 3, .worker_completion = true},
                                   std::move(scheduler));
    std::vector<std::size_t> assigned;
    for (std::size_t f = 0; f < kSlots; ++f) assigned.push_back(assign_frame_to_available_slot(*shared, f)->slot);
    dispatch_nodes(*shared, initial_nodes(*shared->graph, assigned), ThreadCtx{0, 0, kSlots, nullptr});
    while (shared->telemetry->frames_completed.load() < kBeforeStop) std::this_thread::yield();

    const std::size_t counted = stop_worker_run(*shared, sched);
    EXPECT_EQ(shared->telemetry->frames_completed.load(), counted) << "round " << round;
    EXPECT_EQ(shared->slot_data->worker_completers.load(), 0u);
  }
}

}  // namespace
}  // namespace quarn_core::runtime::testing::slots
