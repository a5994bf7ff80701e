#include "sched/work_stealing/pool_scheduler.hpp"

#include "base/fatal.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "sched/async_recorder.hpp"
#include "sched/custom_scheduler/channels.hpp"

#include <gtest/gtest.h>
#include <quarn_testing/cpus.hpp>
#include <quarn_testing/temp_dir.hpp>
#include <quarn_testing/watchdog.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <fstream>
#include <mutex>
#include <numeric>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace quarn_core::work_stealing {
namespace {

using quarn_testing::eventually;

std::vector<std::size_t> iota_cores(std::size_t n) {
  std::vector<std::size_t> v(n);
  std::iota(v.begin(), v.end(), 0);
  return v;
}

// `n` cores for the split, the CPUs this process may use first: the pool threads stay on them
// (under `taskset -c 6,7` as on a machine of two CPUs).
std::vector<std::size_t> allowed_cores(std::size_t n) {
  return quarn_testing::cores_within(base::process_affinity_cpus(), n);
}

PoolScheduler::Options options(std::vector<std::size_t> cores, std::size_t system, std::size_t workers,
                               SchedulerKind mode = SchedulerKind::PoolStandard) {
  PoolScheduler::Options o;
  o.spawn_mode = mode;
  o.usable_cores = std::move(cores);
  o.system_threads = system;
  o.workers = workers;
  o.start = std::chrono::steady_clock::now();
  return o;
}

struct Row {
  std::uint64_t slot, job_id, worker, task_id, index;
  unsigned __int128 start_ns, end_ns;
};

std::string temp_path(const std::string& name) {
  static const quarn_testing::TempDir dir("pool-scheduler");
  return (dir / (name + ".csv")).string();
}

// Writes the recorder's file and reads its data rows back.
std::vector<Row> written_rows(const PoolScheduler& s, const std::string& name) {
  const std::string path = temp_path(name);
  std::remove(path.c_str());
  s.write_records_to_csv(path);
  std::vector<Row> rows;
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return rows;
  EXPECT_EQ(line, "slot,job_id,start_ns,end_ns,worker,task_id,index");
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string f;
    std::vector<std::string> parts;
    while (std::getline(fields, f, ',')) parts.push_back(f);
    EXPECT_EQ(parts.size(), 7u) << line;
    if (parts.size() != 7) continue;
    Row r{};
    r.slot = std::stoull(parts[0]);
    r.job_id = std::stoull(parts[1]);
    r.start_ns = std::stoull(parts[2]);
    r.end_ns = std::stoull(parts[3]);
    r.worker = std::stoull(parts[4]);
    r.task_id = std::stoull(parts[5]);
    r.index = std::stoull(parts[6]);
    rows.push_back(r);
  }
  std::remove(path.c_str());
  return rows;
}

TaskMeta recorded(std::size_t slot, std::size_t index, std::uint16_t task_id) {
  return TaskMeta{slot, index, task_id, true};
}

// Every test runs under a watchdog: a deadlock fails the run instead of hanging it.
class PoolSchedulerTest : public ::testing::Test {
 protected:
  quarn_testing::Watchdog watchdog_;
};

TEST_F(PoolSchedulerTest, JobIdsAreUniqueAndDenseAcrossSpawningThreads) {
  auto o = options(iota_cores(4), 1, 2);
  o.record = true;
  PoolScheduler s(std::move(o));
  constexpr int kThreads = 4, kPerThread = 500;
  std::vector<std::thread> spawners;
  for (int t = 0; t < kThreads; ++t) {
    spawners.emplace_back([&s, t] {
      for (int k = 0; k < kPerThread; ++k) s.spawn_task_with_meta(recorded(t, k, 7), [] {});
    });
  }
  for (auto& t : spawners) t.join();
  constexpr std::uint64_t kTotal = kThreads * kPerThread;
  ASSERT_TRUE(eventually([&] { return s.completed() == kTotal; }));
  EXPECT_EQ(s.next_job_id(), kTotal);
  EXPECT_EQ(s.pending(), 0u);

  const auto rows = written_rows(s, "dense");
  ASSERT_EQ(rows.size(), kTotal);
  std::vector<std::uint64_t> ids;
  for (const auto& r : rows) {
    ids.push_back(r.job_id);
    EXPECT_TRUE(r.worker == 2 || r.worker == 3) << r.worker;  // the worker cores of the split
    EXPECT_EQ(r.task_id, 7u);
    EXPECT_LE(r.start_ns, r.end_ns);
  }
  std::sort(ids.begin(), ids.end());
  for (std::uint64_t i = 0; i < kTotal; ++i) ASSERT_EQ(ids[i], i);
}

TEST_F(PoolSchedulerTest, OnlyTasksWithARecordFlagAreRecordedButAllAreCounted) {
  auto o = options(iota_cores(2), 1, 1);
  o.record = true;
  PoolScheduler s(std::move(o));
  s.spawn_task_with_meta(std::nullopt, [] {});
  s.spawn_task_with_meta(TaskMeta{1, 2, 3, false}, [] {});
  s.spawn_task_with_meta(TaskMeta{4, 5, 6, true}, [] {});
  ASSERT_TRUE(eventually([&] { return s.completed() == 3; }));
  const auto rows = written_rows(s, "flags");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].slot, 4u);
  EXPECT_EQ(rows[0].index, 5u);
  EXPECT_EQ(rows[0].task_id, 6u);
  EXPECT_EQ(rows[0].job_id, 2u);
  EXPECT_EQ(rows[0].worker, 1u);
}

TEST_F(PoolSchedulerTest, RecordOffKeepsNoRecorderAndNoMetrics) {
  auto o = options(iota_cores(2), 1, 1);
  o.record = false;
  o.recorder = std::make_shared<AsyncRecorder>(2, 100);
  PoolScheduler s(std::move(o));
  EXPECT_EQ(s.recorder(), nullptr);
  EXPECT_EQ(s.metrics(), nullptr);
  s.spawn_task_with_meta(TaskMeta{0, 0, 1, true}, [] {});
  ASSERT_TRUE(eventually([&] { return s.completed() == 1; }));
  base::LogCapture capture;
  s.write_records_to_csv(temp_path("off"));
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::Level::Debug);
  EXPECT_EQ(events[0].target, "quarn_core::scheduler");
  EXPECT_EQ(events[0].message, "recorder not enabled");
}

// One worker, three children spawned by one task: FIFO spawn runs 1, 2, 3; standard 3, 2, 1.
TEST_F(PoolSchedulerTest, ChildrenOrderFollowsTheSpawnMode) {
  for (const auto mode : {SchedulerKind::PoolFifo, SchedulerKind::PoolStandard}) {
    SCOPED_TRACE(static_cast<int>(mode));
    PoolScheduler s(options(iota_cores(2), 1, 1, mode));
    std::mutex m;
    std::vector<int> order;
    s.spawn_task_with_meta(std::nullopt, [&] {
      for (int child = 1; child <= 3; ++child) {
        s.spawn_task_with_meta(std::nullopt, [&, child] {
          std::lock_guard lock(m);
          order.push_back(child);
        });
      }
    });
    ASSERT_TRUE(eventually([&] { return s.completed() == 4; }));
    std::lock_guard lock(m);
    EXPECT_EQ(order, mode == SchedulerKind::PoolFifo ? (std::vector<int>{1, 2, 3}) : (std::vector<int>{3, 2, 1}));
  }
}

class CountingHook final : public WorkerHook {
 public:
  static constexpr std::size_t kMax = 8;
  void on_worker_start(std::size_t i) override {
    if (i < kMax) starts[i].fetch_add(1);
    if (WORKER_INDEX != i) wrong_index = true;  // the worker's slots are set before the hook
  }
  void on_worker_exit(std::size_t i) override {
    if (i < kMax) exits[i].fetch_add(1);
    exits_total.fetch_add(1);
  }
  std::array<std::atomic<int>, kMax> starts{}, exits{};
  std::atomic<int> exits_total{0};
  std::atomic<bool> wrong_index{false};
};

TEST_F(PoolSchedulerTest, WorkersKnowTheirIndexAndCoreAndHooksRunOncePerIndex) {
  auto hook = std::make_shared<CountingHook>();
  constexpr std::size_t kWorkers = 3;
  {
    // 4 cores, 1 system thread and 3 workers fill the cores exactly: workers on CPUs 1 to 3.
    auto o = options(iota_cores(4), 1, kWorkers);
    o.hook = hook;
    PoolScheduler s(std::move(o));
    EXPECT_EQ(s.num_workers(), kWorkers);
    EXPECT_EQ(s.main_core(), std::nullopt);
    std::mutex m;
    std::set<std::pair<std::size_t, std::size_t>> seen;  // (index, id)
    constexpr int kTasks = 300;
    for (int k = 0; k < kTasks; ++k) {
      s.spawn_task_with_meta(std::nullopt, [&] {
        std::lock_guard lock(m);
        seen.emplace(WORKER_INDEX, WORKER_ID);
      });
    }
    ASSERT_TRUE(eventually([&] { return s.completed() == kTasks; }));
    std::lock_guard lock(m);
    for (const auto& [index, id] : seen) {
      EXPECT_LT(index, kWorkers);
      EXPECT_EQ(id, index + 1);
    }
  }
  EXPECT_EQ(WORKER_ID, kNoWorker);
  EXPECT_EQ(WORKER_INDEX, kNoWorker);
  ASSERT_TRUE(eventually([&] { return hook->exits_total.load() == static_cast<int>(kWorkers); }));
  for (std::size_t i = 0; i < kWorkers; ++i) {
    EXPECT_EQ(hook->starts[i].load(), 1) << i;
    EXPECT_EQ(hook->exits[i].load(), 1) << i;
  }
  EXPECT_FALSE(hook->wrong_index.load());
}

TEST_F(PoolSchedulerTest, IdleTimeGrowsFromTheSecondTask) {
  auto o = options(iota_cores(2), 1, 1);
  o.record = true;
  PoolScheduler s(std::move(o));
  ASSERT_NE(s.metrics(), nullptr);
  ASSERT_EQ(s.metrics()->size(), 1u);
  s.spawn_task_with_meta(std::nullopt, [] {});
  ASSERT_TRUE(eventually([&] { return s.completed() == 1; }));
  EXPECT_EQ(s.metrics()->tasks_completed(0), 1u);
  EXPECT_EQ(s.metrics()->idle_ns(0), 0u);
  s.spawn_task_with_meta(std::nullopt, [] {});
  ASSERT_TRUE(eventually([&] { return s.completed() == 2; }));
  EXPECT_EQ(s.metrics()->tasks_completed(0), 2u);
  EXPECT_GT(s.metrics()->idle_ns(0), 0u);
}

// A fan-out tree spawned from inside the pool, together with spawns from outside.
TEST_F(PoolSchedulerTest, CountersSettleAfterNestedSpawns) {
  for (const auto mode : {SchedulerKind::PoolFifo, SchedulerKind::PoolStandard}) {
    PoolScheduler s(options(iota_cores(5), 1, 4, mode));
    std::atomic<int> ran{0};
    // Each node spawns `fan` children down to depth 0: 1 + 4 + 16 + 64 + 256 tasks per tree.
    std::function<void(int)> node = [&](int depth) {
      ran.fetch_add(1);
      if (depth == 0) return;
      for (int c = 0; c < 4; ++c) s.spawn_task_with_meta(std::nullopt, [&node, depth] { node(depth - 1); });
    };
    constexpr int kTrees = 8, kPerTree = 1 + 4 + 16 + 64 + 256;
    std::vector<std::thread> spawners;
    for (int t = 0; t < 2; ++t) {
      spawners.emplace_back([&] {
        for (int k = 0; k < kTrees / 2; ++k) s.spawn_task_with_meta(std::nullopt, [&node] { node(4); });
      });
    }
    for (auto& t : spawners) t.join();
    ASSERT_TRUE(eventually([&] { return s.completed() == kTrees * kPerTree; }));
    EXPECT_EQ(ran.load(), kTrees * kPerTree);
    EXPECT_EQ(s.pending(), 0u);
    EXPECT_EQ(s.next_job_id(), static_cast<std::uint64_t>(kTrees * kPerTree));
  }
}

// Recording on, cores 0 to 7, offset 0, 1 system thread, 4 workers: workers on cores 2 to 5 use
// queues 1 to 4 of a 5-queue recorder, so every task is recorded.
TEST_F(PoolSchedulerTest, WorkersRecordThroughTheirQueueNumber) {
  {
    auto o = options(iota_cores(8), 1, 4);
    o.record = true;
    o.recorder = std::make_shared<AsyncRecorder>(5, 1000);
    PoolScheduler s(std::move(o));
    EXPECT_EQ(s.main_core(), std::optional<std::size_t>(0));
    constexpr int kTasks = 400;
    for (int k = 0; k < kTasks; ++k) s.spawn_task_with_meta(recorded(0, k, 1), [] {});
    ASSERT_TRUE(eventually([&] { return s.completed() == kTasks; }));
    const auto rows = written_rows(s, "queues5");
    EXPECT_EQ(rows.size(), static_cast<std::size_t>(kTasks));
    for (const auto& r : rows) EXPECT_TRUE(r.worker >= 2 && r.worker <= 5) << r.worker;
  }
  {
    // A 2-queue recorder: only worker 0 (queue 1, core 2) has a queue.
    auto o = options(iota_cores(8), 1, 4);
    o.record = true;
    o.recorder = std::make_shared<AsyncRecorder>(2, 1000);
    PoolScheduler s(std::move(o));
    constexpr int kTasks = 400;
    for (int k = 0; k < kTasks; ++k) s.spawn_task_with_meta(recorded(0, k, 1), [] {});
    ASSERT_TRUE(eventually([&] { return s.completed() == kTasks; }));
    for (const auto& r : written_rows(s, "queues2")) EXPECT_EQ(r.worker, 2u);
  }
}

// CPUs 2, 3, 6, 7 and 8, 1 system thread, 2 workers: the main thread takes CPU 2, the system
// thread CPU 3 and the workers CPUs 6 and 7.
TEST_F(PoolSchedulerTest, GappedCpuListPutsWorkersOnTheRightCpus) {
  PoolScheduler s(options({2, 3, 6, 7, 8}, 1, 2));
  EXPECT_EQ(s.main_core(), std::optional<std::size_t>(2));
  EXPECT_EQ(s.system_core_start(), 1u);
  EXPECT_EQ(s.core_split().worker_core(0), 6u);
  EXPECT_EQ(s.core_split().worker_core(1), 7u);
  std::mutex m;
  std::set<std::size_t> ids;
  for (int k = 0; k < 100; ++k) {
    s.spawn_task_with_meta(std::nullopt, [&] {
      std::lock_guard lock(m);
      ids.insert(WORKER_ID);
    });
  }
  ASSERT_TRUE(eventually([&] { return s.completed() == 100; }));
  std::lock_guard lock(m);
  for (auto id : ids) EXPECT_TRUE(id == 6 || id == 7) << id;
}

TEST_F(PoolSchedulerTest, ReleasedOnOneOfItsOwnWorkers) {
  auto hook = std::make_shared<CountingHook>();
  auto o = options(iota_cores(3), 1, 2);
  o.hook = hook;
  auto s = std::make_shared<PoolScheduler>(std::move(o));
  std::atomic<bool> main_released{false};
  auto keep = s;
  keep->spawn_task_with_meta(std::nullopt, [owner = std::move(s), &main_released]() mutable {
    while (!main_released.load()) std::this_thread::yield();
    owner.reset();  // the last owner goes on a worker of the scheduler itself
  });
  keep.reset();
  main_released = true;
  ASSERT_TRUE(eventually([&] { return hook->exits_total.load() == 2; }));
}

TEST_F(PoolSchedulerTest, NoWorkerThreadIsAFatalError) {
  try {
    PoolScheduler s(options(iota_cores(8), 1, 0));
    FAIL() << "expected a fatal error";
  } catch (const base::FatalError& e) {
    EXPECT_EQ(e.message(),
              "Invalid core allocation: need at least 1 system thread and 1 worker thread, got 1 system and 0 "
              "worker threads");
  }
}

TEST_F(PoolSchedulerTest, LogsTheSplitAndEachWorkersCore) {
  base::LogCapture capture;
  PoolScheduler s(options({4, 5, 6, 7}, 1, 2));
  std::vector<base::Event> info, debug;
  for (const auto& e : capture.events()) {
    if (e.target != "quarn_core::scheduler") continue;
    (e.level == base::Level::Info ? info : debug).push_back(e);
  }
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].message, "core allocation");
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& f : info[0].fields) fields.emplace_back(f.key, f.value);
  EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{{"available_cores", "4"},
                                                                      {"system_threads", "1"},
                                                                      {"system_core_start", "1"},
                                                                      {"receiver_threads", "0"},
                                                                      {"receiver_core_start", "2"},
                                                                      {"worker_threads", "2"},
                                                                      {"worker_core_start", "2"},
                                                                      {"main_core", "Some(4)"}}));
  ASSERT_EQ(debug.size(), 2u);
  EXPECT_EQ(debug[1].message, "worker core assignment");
  EXPECT_EQ(debug[1].fields[0].value, "1");
  EXPECT_EQ(debug[1].fields[1].value, "7");
}

// The descriptors a node runner was given, in the order it ran them.
struct SeenDescs {
  std::mutex m;
  std::vector<custom_scheduler::NodeTaskDesc> descs;
  NodeRunner runner() {
    return NodeRunner{.run =
                          [](void* state, const custom_scheduler::NodeTaskDesc& d) {
                            auto& self = *static_cast<SeenDescs*>(state);
                            std::lock_guard lock(self.m);
                            self.descs.push_back(d);
                          },
                      .state = this};
  }
};

}  // namespace
// A typed node task reaches the runner it was spawned with, whole (the enqueue time too), with
// the next job id; it counts like any task and is recorded only when its flag asks.
TEST_F(PoolSchedulerTest, NodeTasksRunThroughTheirRunnerWithTheirDescriptorAndRecordFlag) {
  auto o = options(iota_cores(2), 1, 1);
  o.record = true;
  PoolScheduler s(std::move(o));
  SeenDescs seen_descs;
  std::mutex& m = seen_descs.m;
  std::vector<custom_scheduler::NodeTaskDesc>& seen = seen_descs.descs;
  const NodeRunner runner = seen_descs.runner();
  s.spawn_task_with_meta(std::nullopt, [] {});  // job 0
  custom_scheduler::NodeTaskDesc d;
  d.enqueue_ns = 123456789012345ULL;
  d.info.slot = 3;
  d.info.index = 7;
  d.info.count = 1;
  d.info.source_index = 2;
  d.info.generation = 9;
  d.info.node_id = 5;
  d.record = false;
  s.spawn_node(d, runner);  // job 1
  d.info.index = 8;
  d.record = true;
  s.spawn_node(d, runner);  // job 2
  ASSERT_TRUE(eventually([&] { return s.completed() == 3; }));
  std::lock_guard lock(m);
  ASSERT_EQ(seen.size(), 2u);
  std::sort(seen.begin(), seen.end(), [](const auto& a, const auto& b) { return a.job_id < b.job_id; });
  EXPECT_EQ(seen[0].job_id, 1u);
  EXPECT_EQ(seen[1].job_id, 2u);
  EXPECT_EQ(seen[0].info.index, 7u);
  EXPECT_TRUE(seen[0].info == (buffers::NodeInfo{3, 7, 1, 2, 9, 5, false}));
  EXPECT_TRUE(seen[0].enqueue_ns == 123456789012345ULL);
  EXPECT_FALSE(seen[0].record);
  EXPECT_TRUE(seen[1].record);
  const auto rows = written_rows(s, "node-tasks");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].job_id, 2u);
  EXPECT_EQ(rows[0].slot, 3u);
  EXPECT_EQ(rows[0].index, 8u);
  EXPECT_EQ(rows[0].task_id, 5u);
}

// Node tasks spawned together run once each with the job ids they would take one by one, and in
// the spawn mode's order: from a worker (published to its deque a run at a time, across several
// runs) and from outside the pool (the injector), recorded or not.
TEST_F(PoolSchedulerTest, NodeTasksSpawnedTogetherRunOnceEachInTheSpawnModesOrder) {
  constexpr std::size_t kTasks = 2 * WorkStealingPool::kSpawnRun + 5;
  for (const auto mode : {SchedulerKind::PoolFifo, SchedulerKind::PoolStandard}) {
    for (const bool from_worker : {true, false}) {
      for (const bool record : {false, true}) {
        SCOPED_TRACE(::testing::Message()
                     << static_cast<int>(mode) << " worker " << from_worker << " record " << record);
        auto o = options(iota_cores(2), 1, 1, mode);
        o.record = record;
        PoolScheduler s(std::move(o));
        SeenDescs seen_descs;
        std::mutex& m = seen_descs.m;
        std::vector<custom_scheduler::NodeTaskDesc>& seen = seen_descs.descs;
        const NodeRunner runner = seen_descs.runner();
        std::vector<custom_scheduler::NodeTaskDesc> descs(kTasks);
        for (std::size_t i = 0; i < kTasks; ++i) {
          descs[i].info.index = i;
          descs[i].info.count = 1;
          descs[i].record = true;
        }
        if (from_worker) {
          s.spawn_task_with_meta(std::nullopt, [&] { s.spawn_nodes(descs, runner); });  // job 0
        } else {
          s.spawn_task_with_meta(std::nullopt, [] {});  // job 0
          s.spawn_nodes(descs, runner);
        }
        ASSERT_TRUE(eventually([&] { return s.completed() == kTasks + 1; }));
        EXPECT_EQ(s.next_job_id(), kTasks + 1);
        std::lock_guard lock(m);
        ASSERT_EQ(seen.size(), kTasks);
        std::vector<std::size_t> order;
        for (std::size_t k = 0; k < kTasks; ++k) {
          order.push_back(seen[k].info.index);
          if (record) {
            EXPECT_EQ(seen[k].job_id, seen[k].info.index + 1);
          }
        }
        std::vector<std::size_t> expected(kTasks);
        std::iota(expected.begin(), expected.end(), 0);
        // One worker: a worker's own standard spawns run newest first; outside spawns and FIFO
        // spawns in order.
        if (from_worker && mode == SchedulerKind::PoolStandard) std::reverse(expected.begin(), expected.end());
        EXPECT_EQ(order, expected);
        if (record) {
          EXPECT_EQ(written_rows(s, "node-batch").size(), kTasks);
        }
      }
    }
  }
}

}  // namespace quarn_core::work_stealing

namespace quarn_core::work_stealing {
namespace {

quarn_types::CmTypes run_func(const quarn_types::CmTypes*, std::size_t) { return quarn_types::CmTypes::None(); }

// What the tasks of node runs did: per task id (the task's instance index) how often it ran, and
// per pool thread the tasks it ran in order, each with whether the thread had been told that more
// of its run follows there. Each thread writes only its own list.
struct RunProbe {
  static constexpr std::size_t kThreads = 8;
  struct Seen {
    std::size_t index;
    bool follows;
  };
  explicit RunProbe(std::size_t tasks) : runs(tasks) {}
  std::vector<std::atomic<int>> runs;
  std::array<std::vector<Seen>, kThreads> by_thread;
  std::atomic<int> bad_desc{0};
  std::atomic<int> ran{0};
  std::atomic<std::uint64_t> threads_seen{0};  // bit per pool thread that ran a task
  // When not 0, a task returns only once its run can spread, until this many threads have run a
  // task of it: it waits until the thread could split its piece for an idle thread at the next
  // task boundary (another pool thread searches or sleeps, and this thread's deques are empty).
  // After a split the upper half sits in this thread's deque, and the thread's next task waits
  // until a thief has taken it, so the thread cannot take it back itself first. No wait reads a
  // clock: each ends through the pool's own progress, however slowly its threads are scheduled.
  std::size_t spread_to = 0;
  // With spread_to: once that many threads have run a task, each task waits while this is set,
  // counted in `held`, so that every thread is inside a task of its piece when the pool ends.
  std::atomic<bool> hold{false};
  std::atomic<int> held{0};

  bool spread() const { return static_cast<std::size_t>(std::popcount(threads_seen.load())) >= spread_to; }

  NodeRunner runner() {
    return NodeRunner{.run =
                          [](void* state, const custom_scheduler::NodeTaskDesc& d) {
                            auto& self = *static_cast<RunProbe*>(state);
                            if (d.func != &run_func || d.info.generation != 7 || d.info.slot != 2 ||
                                d.info.node_id != static_cast<std::uint16_t>(d.info.index % 1000) || d.record ||
                                d.job_id != 0 || d.info.index >= self.runs.size()) {
                              self.bad_desc.fetch_add(1);
                              return;
                            }
                            const std::size_t w = WORKER_INDEX;
                            self.runs[d.info.index].fetch_add(1);
                            if (w < kThreads) {
                              self.by_thread[w].push_back({d.info.index, work_follows_here()});
                              self.threads_seen.fetch_or(std::uint64_t{1} << w);
                            }
                            self.ran.fetch_add(1);
                            if (self.spread_to == 0 || w >= kThreads) return;
                            for (;;) {
                              const PoolOutlook look = pool_outlook();
                              if (self.spread() || look.ending || (look.hungry && own_queues_look_empty())) break;
                              std::this_thread::yield();
                            }
                            if (self.spread() && self.hold.load()) {
                              self.held.fetch_add(1);
                              while (self.hold.load()) std::this_thread::yield();
                            }
                          },
                      .state = this};
  }
};

// Spawns tasks first .. first + n - 1 of `probe` as one run.
void spawn_run(PoolScheduler& s, RunProbe& probe, std::size_t first, std::size_t n) {
  ASSERT_TRUE(s.takes_run(n));
  s.spawn_node_run(n, probe.runner(), [first](std::size_t i) {
    detail::RunTask t{.func = &run_func, .info = {}};
    t.info.slot = 2;
    t.info.index = first + i;
    t.info.count = 1;
    t.info.generation = 7;
    t.info.node_id = static_cast<std::uint16_t>((first + i) % 1000);
    return t;
  });
}

// Only long runs of the standard spawn without a recorder go out as one job.
TEST_F(PoolSchedulerTest, OnlyLongRunsOfTheStandardSpawnWithoutARecordGoOutAsOneJob) {
  struct Case {
    SchedulerKind mode;
    bool record;
    std::size_t n;
    bool run;
  };
  for (const Case& c :
       {Case{SchedulerKind::PoolStandard, false, PoolScheduler::kMinRun, true},
        Case{SchedulerKind::PoolStandard, false, PoolScheduler::kMinRun - 1, false},
        Case{SchedulerKind::PoolStandard, true, 1000, false}, Case{SchedulerKind::PoolFifo, false, 1000, false}}) {
    auto o = options(iota_cores(2), 1, 1, c.mode);
    o.record = c.record;
    PoolScheduler s(std::move(o));
    EXPECT_EQ(s.takes_run(c.n), c.run) << static_cast<int>(c.mode) << " " << c.record << " " << c.n;
  }
}

// Runs spawned at once from outside the pool and from its tasks, on 1 to 4 pool threads: every
// task runs exactly once with its descriptor whole, counts as spawned and completed like a node
// task, and every run's block is freed once its last piece is done. A thread told that more of
// its run follows runs the run's next task next; its last task of a piece says nothing follows.
TEST_F(PoolSchedulerTest, NodeRunsRunEveryTaskOnceOnAnyNumberOfThreadsWithConcurrentSpawners) {
  constexpr std::size_t kSpawners = 3, kRunsEach = 6, kInside = 4;
  const std::array<std::size_t, 3> lengths{PoolScheduler::kMinRun, 100, 1000};
  std::size_t per_spawner = 0;
  for (std::size_t r = 0; r < kRunsEach; ++r) per_spawner += lengths[r % lengths.size()];
  const std::size_t inside_len = 300;
  const std::size_t total = kSpawners * per_spawner + kInside * inside_len;
  const int rounds = 4;
  for (std::size_t threads = 1; threads <= 4; ++threads) {
    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE(::testing::Message() << threads << " threads, round " << round);
      RunProbe probe(total);
      {
        PoolScheduler s(options(iota_cores(threads + 1), 1, threads));
        // Runs spawned by pool tasks go to their thread's deque; the others to the injector.
        for (std::size_t k = 0; k < kInside; ++k) {
          s.spawn_task_with_meta(std::nullopt, [&s, &probe, k, first = kSpawners * per_spawner] {
            spawn_run(s, probe, first + k * inside_len, inside_len);
          });
        }
        std::vector<std::thread> spawners;
        for (std::size_t t = 0; t < kSpawners; ++t) {
          spawners.emplace_back([&, t] {
            std::size_t first = t * per_spawner;
            for (std::size_t r = 0; r < kRunsEach; ++r) {
              const std::size_t n = lengths[r % lengths.size()];
              spawn_run(s, probe, first, n);
              first += n;
            }
          });
        }
        for (auto& t : spawners) t.join();
        ASSERT_TRUE(eventually([&] { return s.completed() == total + kInside; }));
        // Every thread's list is complete once the last count is seen (counted after the list).
        ASSERT_TRUE(eventually([&] { return probe.ran.load() == static_cast<int>(total); }));
        EXPECT_EQ(s.next_job_id(), total + kInside);
        EXPECT_EQ(s.pending(), 0u);
      }
      ASSERT_TRUE(eventually([] { return detail::NodeRun::alive() == 0; }));
      EXPECT_EQ(probe.bad_desc.load(), 0);
      for (std::size_t i = 0; i < total; ++i) ASSERT_EQ(probe.runs[i].load(), 1) << "task " << i;
      for (std::size_t w = 0; w < threads; ++w) {
        const auto& seen = probe.by_thread[w];
        for (std::size_t k = 0; k < seen.size(); ++k) {
          if (!seen[k].follows) continue;
          ASSERT_LT(k + 1, seen.size()) << "thread " << w << " was told more follows after its last task";
          ASSERT_EQ(seen[k + 1].index, seen[k].index + 1) << "thread " << w << " at its task " << k;
        }
        if (!seen.empty()) {
          EXPECT_FALSE(seen.back().follows) << "thread " << w;
        }
      }
      // A lone thread never splits (nobody is hungry): each run is one piece, and only its last
      // task has nothing following.
      if (threads == 1) {
        const auto& seen = probe.by_thread[0];
        const auto last_of_piece = std::count_if(seen.begin(), seen.end(), [](const auto& x) { return !x.follows; });
        EXPECT_EQ(static_cast<std::size_t>(last_of_piece), kSpawners * kRunsEach + kInside);
      }
    }
  }
}

// A run on a pool whose other threads are idle does not stay on the thread that took it: it is
// split for them, and another thread runs some of it. Each task waits until the split can happen
// (RunProbe::spread_to), so the check holds on a machine of any speed; a pool that never splits
// runs the whole run on one thread, its tasks finding the others idle every time.
TEST_F(PoolSchedulerTest, ANodeRunIsSplitForIdleThreads) {
  constexpr std::size_t kTasks = 2000;
  for (std::size_t threads : {2, 4}) {
    SCOPED_TRACE(threads);
    RunProbe probe(kTasks);
    probe.spread_to = 2;
    {
      PoolScheduler s(options(allowed_cores(threads + 1), 1, threads));
      spawn_run(s, probe, 0, kTasks);
      ASSERT_TRUE(eventually([&] { return s.completed() == kTasks; }));
      ASSERT_TRUE(eventually([&] { return probe.ran.load() == static_cast<int>(kTasks); }));
    }
    ASSERT_TRUE(eventually([] { return detail::NodeRun::alive() == 0; }));
    for (std::size_t i = 0; i < kTasks; ++i) ASSERT_EQ(probe.runs[i].load(), 1) << "task " << i;
    EXPECT_GT(std::popcount(probe.threads_seen.load()), 1);
  }
}

// The pool ends with runs queued (in a thread's deque and in the injector) and pieces of a run
// under way: the queued ones are destroyed unrun, the running ones run nothing after the task
// they are in, and every run's block is freed exactly once (its count of live blocks returns to
// 0; a second free would fail the sanitizer builds).
TEST_F(PoolSchedulerTest, NodeRunsLeftWhenThePoolEndsAreFreedOnceAndRunNoMore) {
  // Queued: one thread, held in a plain task that first spawns a run to its own deque.
  {
    RunProbe probe(200);
    std::atomic<bool> release{false};
    std::atomic<bool> in_task{false};
    {
      PoolScheduler s(options(iota_cores(2), 1, 1));
      s.spawn_task_with_meta(std::nullopt, [&] {
        spawn_run(s, probe, 0, 100);
        in_task.store(true);
        while (!release.load()) std::this_thread::yield();
      });
      ASSERT_TRUE(eventually([&] { return in_task.load(); }));
      spawn_run(s, probe, 100, 100);
      EXPECT_EQ(detail::NodeRun::alive(), 2);
    }
    release.store(true);
    ASSERT_TRUE(eventually([] { return detail::NodeRun::alive() == 0; }));
    EXPECT_EQ(probe.ran.load(), 0);
  }
  // Under way: the run spread over all three threads (RunProbe::spread_to), each of them held
  // inside a task of its own piece when the pool is told to end, with more of its piece to come
  // (pieces split off and not taken wait in deques). Released, each finishes the task it is in
  // and runs no other.
  constexpr std::size_t kThreads = 3;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    RunProbe probe(300);
    probe.spread_to = kThreads;
    probe.hold.store(true);
    bool all_held = false;
    int ran_at_end = 0;
    {
      PoolScheduler s(options(allowed_cores(kThreads + 1), 1, kThreads));
      spawn_run(s, probe, 0, 300);
      // A run that ends without spreading (nothing split) holds no thread.
      const bool settled = eventually([&] {
        return probe.held.load() == static_cast<int>(kThreads) || probe.ran.load() == static_cast<int>(probe.runs.size());
      });
      all_held = settled && probe.held.load() == static_cast<int>(kThreads);
      ran_at_end = probe.ran.load();
      if (all_held) {
        int more_to_come = 0;
        for (const auto& seen : probe.by_thread) more_to_come += !seen.empty() && seen.back().follows;
        EXPECT_GE(more_to_come, 1) << "no held piece had a task after the one it is in";
      }
    }
    probe.hold.store(false);
    ASSERT_TRUE(eventually([] { return detail::NodeRun::alive() == 0; }));
    ASSERT_TRUE(all_held) << probe.held.load() << " of " << kThreads << " threads held";
    EXPECT_EQ(std::popcount(probe.threads_seen.load()), static_cast<int>(kThreads));
    EXPECT_EQ(probe.ran.load(), ran_at_end);
    for (std::size_t i = 0; i < probe.runs.size(); ++i) ASSERT_LE(probe.runs[i].load(), 1) << "task " << i;
  }
}

}  // namespace
}  // namespace quarn_core::work_stealing
