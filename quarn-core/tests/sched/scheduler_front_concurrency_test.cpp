/*
 * Tests the scheduler front that wraps a pool, custom or shared scheduler. It covers choosing a
 * kind from flags, building each kind, the core split queries, affinity group lookup, spawn
 * routing, record writing, forwarding to a shared TaskScheduler, and release of the last owner on
 * a worker. Each test builds a SchedulerConfig with config(), adjusts fields and passes it to
 * create_scheduler. Asynchronous results are polled with eventually against the front's spawned
 * and completed totals. FrontTest tests skip on fewer than 2 usable cores and run under a
 * watchdog.
 */
#include "sched/scheduler.hpp"

#include "sched/async_recorder.hpp"
#include "base/fatal.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "sched/custom_scheduler/custom_scheduler.hpp"
#include "sched/work_stealing/pool_scheduler.hpp"

#include <gtest/gtest.h>
#include <quarn_testing/temp_dir.hpp>
#include <quarn_testing/watchdog.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace quarn_core {
namespace {

using quarn_testing::eventually;

// One system thread and a start time of now; every other field keeps its default, so callers set
// receivers, affinity, recorder, hook or record before creating the scheduler.
SchedulerConfig config(SchedulerKind kind, std::size_t workers = 1) {
  SchedulerConfig c;
  c.kind = kind;
  c.workers = workers;
  c.system_threads = 1;
  c.start = std::chrono::steady_clock::now();
  return c;
}

// rfind with position 0 only matches at the start, so this is a starts-with filter: the prefix
// "quarn_core::" keeps the target "quarn_core::scheduler".
std::vector<base::Event> events_of(const base::LogCapture& capture, std::string_view target_prefix) {
  std::vector<base::Event> out;
  for (auto& e : capture.events()) {
    if (e.target.rfind(target_prefix, 0) == 0) out.push_back(e);
  }
  return out;
}

// The watchdog member is created anew for each test, and SetUp skips when the process affinity
// mask has fewer than 2 CPUs.
class FrontTest : public ::testing::Test {
 protected:
  quarn_testing::Watchdog watchdog_;
  void SetUp() override {
    if (base::process_affinity_cpus().size() < 2) GTEST_SKIP() << "needs 2 usable cores";
  }
};

// A true first flag gives PoolFifo whatever the second is; the second flag only matters when the
// first is false.
TEST(SchedulerKind, FifoWinsOverCustom) {
  EXPECT_EQ(scheduler_kind_from_flags(true, true), SchedulerKind::PoolFifo);
  EXPECT_EQ(scheduler_kind_from_flags(true, false), SchedulerKind::PoolFifo);
  EXPECT_EQ(scheduler_kind_from_flags(false, true), SchedulerKind::Custom);
  EXPECT_EQ(scheduler_kind_from_flags(false, false), SchedulerKind::PoolStandard);
}

// The test thread is not a worker, so both thread locals hold the all-bits-set size_t value.
TEST(WorkerThreadLocals, AreAllBitsSetOffWorkers) {
  EXPECT_EQ(WORKER_ID, std::numeric_limits<std::size_t>::max());
  EXPECT_EQ(WORKER_INDEX, std::numeric_limits<std::size_t>::max());
}

TEST_F(FrontTest, BuildsTheSchedulerOfTheKind) {
  struct Case {
    std::uint8_t kind;
    SchedulerImpl::Kind expected;
  };
  // Raw kind bytes: 0 builds the pool in FIFO spawn mode, 1 the pool in standard mode, and both 2
  // and 7 build the custom scheduler, which alone has typed spawn.
  for (const Case c : {Case{0, SchedulerImpl::Kind::Pool}, Case{1, SchedulerImpl::Kind::Pool},
                       Case{2, SchedulerImpl::Kind::Custom}, Case{7, SchedulerImpl::Kind::Custom}}) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    auto s = create_scheduler(config(static_cast<SchedulerKind>(c.kind)));
    EXPECT_EQ(s.kind(), c.expected);
    EXPECT_EQ(s.has_typed_spawn(), c.expected == SchedulerImpl::Kind::Custom);
    if (c.kind <= 1) {
      ASSERT_NE(s.pool(), nullptr);
      EXPECT_EQ(s.pool()->spawn_mode(), c.kind == 0 ? SchedulerKind::PoolFifo : SchedulerKind::PoolStandard);
    } else {
      EXPECT_NE(s.custom(), nullptr);
    }
  }
}

// The queries report the split after scaling, not the requested counts.
TEST_F(FrontTest, QueriesReportTheCoreSplit) {
  const auto cores = base::process_affinity_cpus();
  for (const auto kind : {SchedulerKind::PoolStandard, SchedulerKind::Custom}) {
    // One worker fits the cores as requested; 1000 workers must be scaled down, which the check at
    // the end of the loop confirms.
    for (const std::size_t workers : {std::size_t{1}, std::size_t{1000}}) {
      SCOPED_TRACE(workers);
      auto c = config(kind, workers);
      c.receiver_threads = 1;
      // The expected split comes from the same allocation function over the same process CPUs and
      // worker count, so the test checks the scheduler reports that split rather than the config's
      // numbers.
      const auto expected = allocate_cores_from(cores, 0, 1, 1, workers);
      auto s = create_scheduler(std::move(c));
      EXPECT_EQ(s.main_core(), expected.main_core);
      EXPECT_EQ(s.num_workers(), expected.worker_threads);
      EXPECT_EQ(s.system_core_start(), expected.system_core_start);
      EXPECT_EQ(s.system_threads(), expected.system_threads);
      EXPECT_EQ(s.receiver_core_start(), expected.receiver_core_start);
      EXPECT_EQ(s.receiver_threads(), expected.receiver_threads);
      if (workers == 1000) {
        EXPECT_LT(s.num_workers(), workers);
      }
    }
  }
}

// The three blocks show group ids: the pool answers 0 for anything, the custom scheduler without
// an affinity config answers 0, and with one the listed range gets group 1 while count specs and
// null stay in group 0.
TEST_F(FrontTest, AffinityGroups) {
  const auto count = WorkerRangeSpec::count(1);
  const auto range = WorkerRangeSpec::range({0, 1});
  {
    // The pool ignores affinity configurations.
    auto c = config(SchedulerKind::PoolStandard);
    c.affinity = WorkerAffinityConfig::from_worker_specs({range}, 1);
    auto s = create_scheduler(std::move(c));
    EXPECT_EQ(s.get_affinity_group(&range), 0u);
    EXPECT_EQ(s.get_affinity_group(nullptr), 0u);
  }
  {
    auto s = create_scheduler(config(SchedulerKind::Custom));
    EXPECT_EQ(s.get_affinity_group(&count), 0u);
    EXPECT_EQ(s.get_affinity_group(&range), 0u);
  }
  {
    auto c = config(SchedulerKind::Custom);
    c.affinity = WorkerAffinityConfig::from_worker_specs({range, count}, 1);
    auto s = create_scheduler(std::move(c));
    EXPECT_EQ(s.get_affinity_group(&range), 1u);
    EXPECT_EQ(s.get_affinity_group(&count), 0u);
    EXPECT_EQ(s.get_affinity_group(nullptr), 0u);
  }
}

TEST_F(FrontTest, TypedSpawnOnThePoolIsFatal) {
  auto s = create_scheduler(config(SchedulerKind::PoolStandard));
  // A fatal error surfaces here as a base::FatalError exception, so the try block can check its
  // exact message.
  try {
    s.spawn_node(0, 1, custom_scheduler::NodeTaskDesc{});
    FAIL() << "expected a fatal error";
  } catch (const base::FatalError& e) {
    EXPECT_EQ(e.message(), "internal error: entered unreachable code: spawn_node requires has_typed_spawn() == true");
  }
}

// Every route runs its task: the pool whatever the group and priority; the custom scheduler on
// the global queues (group 0), a group's queues, a group that got no worker, and a group it
// lacks. With 2 workers and the nested ranges 0-1 (group 1) and 1-1 (group 2) both workers serve
// group 1 (the lowest id covering them), so group 2 and the global group have none.
TEST_F(FrontTest, SpawnRoutesEveryTaskToAWorker) {
  if (base::process_affinity_cpus().size() < 3) GTEST_SKIP() << "needs 3 usable cores";
  for (const auto kind : {SchedulerKind::PoolFifo, SchedulerKind::PoolStandard, SchedulerKind::Custom}) {
    SCOPED_TRACE(static_cast<int>(kind));
    auto c = config(kind, 2);
    c.affinity =
        WorkerAffinityConfig::from_worker_specs({WorkerRangeSpec::range({0, 2}), WorkerRangeSpec::range({1, 2})}, 2);
    auto s = create_scheduler(std::move(c));
    std::atomic<int> ran{0};
    std::atomic<bool> off_worker{false};
    constexpr int kPerRoute = 50;
    for (int k = 0; k < kPerRoute; ++k) {
      // Groups 0, 1, 2 and 99 with three priorities each: 4 × 3 = 12 routes per round.
      for (const std::size_t group : {0, 1, 2, 99}) {
        for (const std::uint8_t priority : {0, 1, 2}) {
          s.spawn(TaskMeta{0, 0, 1, false}, priority, group, [&] {
            // kNoWorker marks a task that ran on a thread that is not one of the scheduler's
            // workers.
            if (WORKER_INDEX == kNoWorker) off_worker = true;
            ran.fetch_add(1);
          });
        }
      }
    }
    // 50 rounds × 12 routes = 600 tasks.
    constexpr int kTotal = kPerRoute * 12;
    // Both counts must reach 600, and total_spawned must be exactly 600, so no task is lost or
    // counted twice.
    ASSERT_TRUE(eventually([&] { return ran.load() == kTotal && s.total_completed() == kTotal; }));
    EXPECT_EQ(s.total_spawned(), static_cast<std::uint64_t>(kTotal));
    EXPECT_FALSE(off_worker.load());
  }
}

// With record off, only the pool logs: one Debug event "recorder not enabled"; the custom
// scheduler logs nothing and writes no file.
TEST_F(FrontTest, WriteRecordWithoutRecorder) {
  const quarn_testing::TempDir dir("scheduler-front");
  {
    auto s = create_scheduler(config(SchedulerKind::PoolStandard));
    base::LogCapture capture;
    s.write_record((dir / "never.csv").string());
    const auto events = events_of(capture, "quarn_core::");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, base::Level::Debug);
    EXPECT_EQ(events[0].target, "quarn_core::scheduler");
    EXPECT_EQ(events[0].message, "recorder not enabled");
  }
  {
    auto s = create_scheduler(config(SchedulerKind::Custom));
    base::LogCapture capture;
    s.write_record((dir / "never.csv").string());
    EXPECT_TRUE(events_of(capture, "quarn_core::").empty());
  }
}

TEST_F(FrontTest, WriteRecordWritesThePoolsRecordsAndLogsAFailure) {
  const quarn_testing::TempDir dir("scheduler-front");
  const std::string path = (dir / "front.csv").string();
  {
    auto c = config(SchedulerKind::PoolStandard);
    c.record = true;
    c.recorder = std::make_shared<AsyncRecorder>(2, 1000);
    auto s = create_scheduler(std::move(c));
    for (int k = 0; k < 10; ++k) s.spawn(TaskMeta{3, static_cast<std::size_t>(k), 9, true}, 1, 0, [] {});
    // Writing only after all 10 tasks completed ensures every row is present: one header plus ten
    // rows.
    ASSERT_TRUE(eventually([&] { return s.total_completed() == 10; }));
    s.write_record(path);
    std::ifstream in(path);
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) ++lines;
    EXPECT_EQ(lines, 11);  // header and ten rows
    std::remove(path.c_str());
  }
  {
    // Record is on but no recorder is given; the path's directories do not exist, so writing fails
    // and one Warn with a single non-empty "error" field is logged.
    auto c = config(SchedulerKind::PoolStandard);
    c.record = true;
    auto s = create_scheduler(std::move(c));
    s.spawn(TaskMeta{0, 0, 1, true}, 1, 0, [] {});
    ASSERT_TRUE(eventually([&] { return s.total_completed() == 1; }));
    base::LogCapture capture;
    s.write_record((dir / "no" / "such" / "rec.csv").string());
    std::vector<base::Event> warns;
    for (auto& e : events_of(capture, "quarn_core::scheduler")) {
      if (e.level == base::Level::Warn) warns.push_back(e);
    }
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].message, "failed to write records");
    ASSERT_EQ(warns[0].fields.size(), 1u);
    EXPECT_EQ(warns[0].fields[0].key, "error");
    EXPECT_FALSE(warns[0].fields[0].value.empty());
  }
}

// Runs every task inline under its mutex and logs each call as a string, so spawns complete before
// they return and call order can be compared exactly. The query values 3 to 9 are all distinct, so
// a query forwarded to the wrong method shows up.
class FakeScheduler final : public TaskScheduler {
 public:
  void spawn(std::uint8_t priority, NodeTaskClosure task) override {
    std::lock_guard lock(m);
    calls.push_back(fmt::format("spawn {}", priority));
    std::move(task)();
  }
  void spawn_in_group(std::size_t group, std::uint8_t priority, NodeTaskClosure task) override {
    std::lock_guard lock(m);
    calls.push_back(fmt::format("spawn_in_group {} {}", group, priority));
    std::move(task)();
  }
  std::size_t get_affinity_group(std::optional<std::pair<std::size_t, std::size_t>> spec) const override {
    std::lock_guard lock(m);
    calls.push_back(spec ? fmt::format("group {} {}", spec->first, spec->second) : "group none");
    return 42;
  }
  std::size_t num_workers() const override { return 3; }
  std::size_t system_core_start() const override { return 4; }
  std::size_t system_threads() const override { return 5; }
  std::size_t receiver_core_start() const override { return 6; }
  std::size_t receiver_threads() const override { return 7; }
  void write_record(std::string_view path) override {
    std::lock_guard lock(m);
    calls.push_back(fmt::format("write {}", path));
  }
  std::optional<std::size_t> main_core() const override { return 9; }

  mutable std::mutex m;
  // Mutable so the const get_affinity_group can append to it.
  mutable std::vector<std::string> calls;
};

// Every test runs under a watchdog: a deadlock fails the run instead of hanging it.
class SchedulerImplSharedTest : public ::testing::Test {
 protected:
  quarn_testing::Watchdog watchdog_;
};

TEST_F(SchedulerImplSharedTest, ForwardsEveryOperation) {
  auto fake = std::make_shared<FakeScheduler>();
  SchedulerImpl s{std::shared_ptr<TaskScheduler>(fake)};
  EXPECT_EQ(s.kind(), SchedulerImpl::Kind::Shared);
  EXPECT_FALSE(s.has_typed_spawn());
  EXPECT_EQ(s.num_workers(), 3u);
  EXPECT_EQ(s.system_core_start(), 4u);
  EXPECT_EQ(s.system_threads(), 5u);
  EXPECT_EQ(s.receiver_core_start(), 6u);
  EXPECT_EQ(s.receiver_threads(), 7u);
  EXPECT_EQ(s.main_core(), std::optional<std::size_t>(9));
  int ran = 0;
  // Group 0 forwards to spawn, and a non-zero group forwards to spawn_in_group with the group and
  // priority, whether or not a TaskMeta is given.
  s.spawn(TaskMeta{}, 2, 0, [&] { ++ran; });
  s.spawn(std::nullopt, 1, 3, [&] { ++ran; });
  // 2 right away, because the fake runs tasks inline.
  EXPECT_EQ(ran, 2);
  const auto count = WorkerRangeSpec::count(4);
  const auto range = WorkerRangeSpec::range({2, 6});
  // Specs are forwarded as pairs: count(4) becomes (0, 4), range {2, 6} becomes (2, 4), and null
  // becomes no value.
  EXPECT_EQ(s.get_affinity_group(&count), 42u);
  EXPECT_EQ(s.get_affinity_group(&range), 42u);
  EXPECT_EQ(s.get_affinity_group(nullptr), 42u);
  s.write_record("x.csv");
  // The front keeps no spawn or completion totals for a shared scheduler.
  EXPECT_EQ(s.total_spawned(), 0u);
  EXPECT_EQ(s.total_completed(), 0u);
  EXPECT_EQ(fake->calls, (std::vector<std::string>{"spawn 2", "spawn_in_group 3 1", "group 0 4", "group 2 4",
                                                   "group none", "write x.csv"}));
}

// Counts worker exits atomically, since each worker calls on_worker_exit from its own thread.
class ExitCounter final : public WorkerHook {
 public:
  void on_worker_start(std::size_t) override {}
  void on_worker_exit(std::size_t) override { exits.fetch_add(1); }
  std::atomic<int> exits{0};
};

// The last owner released by a task on one of the scheduler's own workers: that worker is not
// joined (it would wait for itself), every worker still ends.
TEST_F(FrontTest, ReleasedOnOneOfItsOwnWorkers) {
  for (const auto kind : {SchedulerKind::PoolStandard, SchedulerKind::Custom}) {
    SCOPED_TRACE(static_cast<int>(kind));
    auto hook = std::make_shared<ExitCounter>();
    auto c = config(kind, 1);
    c.hook = hook;
    auto s = std::make_shared<SchedulerImpl>(create_scheduler(std::move(c)));
    // Read before s is moved into the task.
    const int workers = static_cast<int>(s->num_workers());
    std::atomic<bool> main_released{false};
    auto keep = s;
    // The task owns one reference and spins until the main thread has dropped its own, so its
    // reset drops the last one on a worker thread.
    keep->spawn(std::nullopt, 1, 0, [owner = std::move(s), &main_released]() mutable {
      while (!main_released.load()) std::this_thread::yield();
      owner.reset();
    });
    // Dropped before main_released is set, so the task's reset is the final release.
    keep.reset();
    main_released = true;
    // Success means every worker reported its exit through the hook, including the one that
    // released the scheduler.
    ASSERT_TRUE(eventually([&] { return hook->exits.load() == workers; }));
  }
}

}  // namespace
}  // namespace quarn_core
