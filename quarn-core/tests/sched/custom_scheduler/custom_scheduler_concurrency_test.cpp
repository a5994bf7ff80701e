#include "sched/custom_scheduler/custom_scheduler.hpp"

#include "sched/async_recorder.hpp"
#include "base/log.hpp"
#include "test_support.hpp"
#include "sched/worker_hook.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quarn_core::custom_scheduler {
namespace {

using namespace testing_support;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Yields until the predicate holds (the watchdog bounds the wait).
template <class P>
void wait_until(P&& pred) {
  while (!pred()) std::this_thread::yield();
}

NodeTaskDesc node_task(std::size_t slot, std::size_t index, std::uint16_t node_id, bool record = false) {
  NodeTaskDesc d;
  d.info.slot = slot;
  d.info.index = index;
  d.info.count = 1;
  d.info.node_id = node_id;
  d.record = record;
  return d;
}

std::vector<base::Event> events_with(const base::LogCapture& cap, std::string_view message) {
  std::vector<base::Event> out;
  for (const auto& e : cap.events()) {
    if (e.message == message) out.push_back(e);
  }
  return out;
}

// Holds the only worker busy in a boxed task until released.
class Blocker {
 public:
  void occupy(const CustomScheduler& s) {
    s.spawn_with_meta_priority(0, std::nullopt, [this] {
      started_.open();
      release_.wait();
    });
    started_.wait();
  }
  void release() { release_.open(); }

 private:
  Gate started_;
  Gate release_;
};

class CustomSchedulerTest : public ::testing::Test {
  Watchdog watchdog_;
};

struct Spawned {
  std::size_t group;
  std::uint8_t priority;
  bool node;  // typed node task or boxed task
  std::string label;
};

struct PriorityCase {
  const char* name;
  std::optional<std::vector<WorkerRange>> ranges;  // the one worker's range group, if any
  std::vector<Spawned> spawned;
  std::vector<std::string> expected;
};

TEST_F(CustomSchedulerTest, PollOrderIsStrictWhileTheOnlyWorkerIsBusy) {
  const PriorityCase cases[] = {
      {"global queues only",
       std::nullopt,
       {{0, 2, false, "a2"},
        {0, 1, true, "b1"},
        {0, 0, false, "c0"},
        {0, 2, true, "d2"},
        {0, 1, false, "e1"},
        {0, 0, true, "f0"},
        {0, 7, false, "g-any-other-priority"}},
       {"c0", "f0", "b1", "e1", "a2", "d2", "g-any-other-priority"}},
      {"group queues before global ones, priority 2 last",
       std::vector<WorkerRange>{{0, 1}},
       {{0, 0, false, "g0"},
        {1, 2, true, "G2"},
        {0, 2, true, "g2"},
        {1, 1, false, "G1"},
        {0, 1, true, "g1"},
        {1, 0, true, "G0"}},
       {"G0", "G1", "g0", "g1", "G2", "g2"}},
  };
  // Spawned from another thread (the shared queues) or from the worker itself (its local queues).
  for (const auto& [c, from_worker] :
       {std::pair{cases[0], false}, std::pair{cases[1], false}, std::pair{cases[0], true}, std::pair{cases[1], true}}) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(from_worker ? "spawned by the worker" : "spawned by another thread");
    // Declared before the scheduler, which is released (its workers joined) first.
    std::mutex mutex;
    std::vector<std::string> order;
    Counter done;
    Blocker blocker;
    auto b = builder_on(some_cores(2));
    if (c.ranges) {
      b.with_affinity_groups(affinity_of(*c.ranges, 1), 1);
    } else {
      b.add_group(global_group(1));
    }
    auto sched = std::move(b).build();
    ASSERT_EQ(sched->num_workers(), 1u);

    std::vector<std::string> labels;
    for (const auto& s : c.spawned) labels.push_back(s.label);
    sched->set_node_executor([&](NodeTaskDesc d) {
      {
        std::lock_guard lock(mutex);
        order.push_back(labels[d.info.index]);
      }
      done.arrive();
    });

    auto spawn_all = [&] {
      for (std::size_t i = 0; i < c.spawned.size(); ++i) {
        const Spawned& s = c.spawned[i];
        if (s.node) {
          sched->spawn_node(s.group, s.priority, node_task(0, i, 1));
        } else {
          auto task = [&, label = s.label] {
            {
              std::lock_guard lock(mutex);
              order.push_back(label);
            }
            done.arrive();
          };
          if (s.group == 0) {
            sched->spawn_with_meta_priority(s.priority, std::nullopt, task);
          } else {
            sched->spawn_in_group_with_meta_priority(s.group, s.priority, std::nullopt, task);
          }
        }
      }
    };
    if (from_worker) {
      // The only worker spawns everything in one task, then looks for its next job.
      sched->spawn_with_meta_priority(0, std::nullopt, spawn_all);
    } else {
      blocker.occupy(*sched);
      spawn_all();
      EXPECT_EQ(sched->pending(), c.spawned.size() + 1);
      blocker.release();
    }
    done.wait_for(c.spawned.size());
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, c.expected);
  }
}

TEST_F(CustomSchedulerTest, GroupTasksRunOnlyOnTheirGroupsWorkers) {
  // 4 workers on CPUs 1-4 (CPU 0 is the system thread's); ranges 0-1 and 2-3 cover them all.
  auto b = builder_on(some_cores(5));
  b.with_affinity_groups(affinity_of({{0, 2}, {2, 4}}, 4), 4);
  auto sched = std::move(b).build();
  ASSERT_EQ(sched->num_workers(), 4u);
  ASSERT_EQ(sched->num_groups(), 3u);

  const auto r01 = WorkerRangeSpec::range({0, 2});
  const auto r23 = WorkerRangeSpec::range({2, 4});
  const auto count = WorkerRangeSpec::count(2);
  const auto unknown = WorkerRangeSpec::range({1, 3});
  EXPECT_EQ(sched->get_affinity_group(&r01), 1u);
  EXPECT_EQ(sched->get_affinity_group(&r23), 2u);
  EXPECT_EQ(sched->get_affinity_group(&count), 0u);
  EXPECT_EQ(sched->get_affinity_group(&unknown), 0u);
  EXPECT_EQ(sched->get_affinity_group(nullptr), 0u);

  struct Seen {
    std::size_t group_sent;
    WorkerState state;
    std::size_t worker_id, worker_index;
    std::string thread_name;
  };
  std::mutex mutex;
  std::vector<Seen> seen;
  Counter done;
  auto observe = [&](std::size_t group) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    {
      std::lock_guard lock(mutex);
      seen.push_back(Seen{group, WORKER_STATE, WORKER_ID, WORKER_INDEX, name});
    }
    done.arrive();
  };
  sched->set_node_executor([&](NodeTaskDesc d) { observe(d.info.slot); });

  constexpr std::size_t kPerGroup = 200;
  auto spawn_all = [&] {
    for (std::size_t i = 0; i < kPerGroup; ++i) {
      sched->spawn_node(1, static_cast<std::uint8_t>(i % 3), node_task(1, i, 1));
      sched->spawn_in_group_with_meta_priority(2, static_cast<std::uint8_t>(i % 3), std::nullopt, [&] { observe(2); });
      sched->spawn_node(0, 1, node_task(0, i, 1));
    }
  };
  // From another thread (the shared queues), then from a worker of each group: its own group's
  // tasks and the global ones go to its local queues, the other group's to that group's shared
  // queues.
  spawn_all();
  done.wait_for(3 * kPerGroup);
  sched->spawn_in_group_with_meta_priority(1, 1, std::nullopt, spawn_all);
  done.wait_for(6 * kPerGroup);
  sched->spawn_in_group_with_meta_priority(2, 1, std::nullopt, spawn_all);
  done.wait_for(9 * kPerGroup);

  std::lock_guard lock(mutex);
  for (const Seen& s : seen) {
    const std::size_t w = s.state.worker_id;
    ASSERT_LT(w, 4u);
    EXPECT_EQ(s.worker_index, w);
    EXPECT_EQ(s.state.core_id, w + 1);
    EXPECT_EQ(s.worker_id, w + 1) << "WORKER_ID is the core";
    EXPECT_EQ(s.thread_name, "worker-" + std::to_string(w));
    EXPECT_EQ(s.state.group_idx, w < 2 ? 1u : 2u);
    if (s.group_sent == 1) {
      EXPECT_LT(w, 2u);
    } else if (s.group_sent == 2) {
      EXPECT_GE(w, 2u);
    }
  }
}

TEST_F(CustomSchedulerTest, TasksOfAGroupWithoutWorkersAndOfUnknownGroupsRun) {
  base::LogCapture cap;
  // Ranges 0-1 and 4-5 of 6 workers, but 4 usable cores leave 3 workers: workers 0 and 1 go to
  // group 1, worker 2 to the global group, and group 2 (range 4-5) gets nobody.
  auto b = builder_on(some_cores(4));
  b.with_affinity_groups(affinity_of({{0, 2}, {4, 6}}, 6), 6);
  auto sched = std::move(b).build();
  ASSERT_EQ(sched->num_workers(), 3u);
  ASSERT_EQ(sched->num_groups(), 3u);
  EXPECT_TRUE(sched->groups()[2].handles.empty());

  const auto empty = events_with(cap, "worker group has no workers; its tasks go to the global queues");
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].level, base::Level::Warn);
  EXPECT_EQ(field(empty[0], "group_idx"), "2");
  const auto mismatch = events_with(cap, "worker count mismatch");
  ASSERT_EQ(mismatch.size(), 2u);
  EXPECT_EQ(field(mismatch[0], "group_idx"), "0");
  EXPECT_EQ(field(mismatch[0], "expected"), "2");
  EXPECT_EQ(field(mismatch[0], "actual"), "1");
  EXPECT_EQ(field(mismatch[1], "group_idx"), "2");
  EXPECT_EQ(field(mismatch[1], "actual"), "0");

  Counter done;
  sched->set_node_executor([&](NodeTaskDesc) { done.arrive(); });
  for (std::size_t group : {std::size_t{2}, std::size_t{3}, std::size_t{99}}) {
    for (std::uint8_t prio : {0, 1, 2}) {
      sched->spawn_node(group, prio, node_task(0, 0, 1));
      sched->spawn_in_group_with_meta_priority(group, prio, std::nullopt, [&] { done.arrive(); });
    }
  }
  done.wait_for(18);
  wait_until([&] { return sched->completed() == 18; });
  EXPECT_EQ(sched->pending(), 0u);
}

// A worker looks for each priority in every queue of the set, the other workers' local queues
// included, before it takes a lower one: worker A spawns jobs of priorities 2, 1 and 0 onto its
// local queues and stays busy; worker B, released, takes them from A's queues by priority.
TEST_F(CustomSchedulerTest, PrioritiesStayStrictAcrossAnotherWorkersLocalQueues) {
  std::mutex mutex;
  std::vector<std::pair<std::size_t, std::size_t>> ran;  // (index, worker)
  Counter done;
  Blocker blocker;
  Gate spawned, release_spawner;
  auto b = builder_on(some_cores(3));
  b.add_group(global_group(2));
  auto sched = std::move(b).build();
  ASSERT_EQ(sched->num_workers(), 2u);
  sched->set_node_executor([&](NodeTaskDesc d) {
    {
      std::lock_guard lock(mutex);
      ran.emplace_back(d.info.index, WORKER_STATE.worker_id);
    }
    done.arrive();
  });
  blocker.occupy(*sched);  // worker B
  std::atomic<std::size_t> spawner{99};
  sched->spawn_with_meta_priority(0, std::nullopt, [&] {  // worker A
    spawner = WORKER_STATE.worker_id;
    sched->spawn_node(0, 2, node_task(0, 2, 1));
    const std::vector<NodeTaskDesc> ones{node_task(0, 10, 1), node_task(0, 11, 1)};
    sched->spawn_nodes(0, 1, ones);
    sched->spawn_node(0, 0, node_task(0, 0, 1));
    spawned.open();
    release_spawner.wait();
  });
  spawned.wait();
  blocker.release();
  done.wait_for(4);
  release_spawner.open();
  std::lock_guard lock(mutex);
  ASSERT_EQ(ran.size(), 4u);
  const std::size_t other = 1 - spawner.load();
  EXPECT_EQ(ran, (std::vector<std::pair<std::size_t, std::size_t>>{{0, other}, {10, other}, {11, other}, {2, other}}));
}

// The only worker runs a chain of node tasks, each spawning the next onto its own queue; a task
// sent from another thread at the same priority still gets its turn (it ends the chain). Were
// the worker's own queue always looked at first, the chain would run for ever.
TEST_F(CustomSchedulerTest, AWorkerFeedingItsOwnQueueStillServesTheSharedOne) {
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> chain{0};
  Gate stopped;
  auto b = builder_on(some_cores(2));
  b.add_group(global_group(1));
  auto sched = std::move(b).build();
  sched->set_node_executor([&](NodeTaskDesc d) {
    chain.fetch_add(1, std::memory_order_relaxed);
    if (!stop.load(std::memory_order_acquire)) sched->spawn_node(0, 1, d);
  });
  sched->spawn_node(0, 1, node_task(0, 0, 1));
  wait_until([&] { return chain.load(std::memory_order_relaxed) > 0; });  // the chain runs on the worker
  sched->spawn_with_meta_priority(1, std::nullopt, [&] {
    stop.store(true, std::memory_order_release);
    stopped.open();
  });
  stopped.wait();
  wait_until([&] { return sched->pending() == 0; });
  EXPECT_EQ(sched->completed(), chain.load() + 1);
}

// Node tasks that spawn their successors from the workers (a binary tree, two children per
// batch, priorities mixed) run once each across three workers, which steal from one another;
// job ids stay unique and the counters add up.
TEST_F(CustomSchedulerTest, TasksSpawnedByWorkersRunOnceWithUniqueIds) {
  constexpr std::size_t kTasks = 20000;
  auto b = builder_on(some_cores(4));
  b.add_group(global_group(3));
  auto sched = std::move(b).build();
  std::vector<std::atomic<int>> runs(kTasks);
  std::vector<std::atomic<std::uint64_t>> ids(kTasks);
  std::atomic<std::size_t> finished{0};
  sched->set_node_executor([&](NodeTaskDesc d) {
    const std::size_t i = d.info.index;
    runs[i].fetch_add(1, std::memory_order_relaxed);
    ids[i].store(d.job_id, std::memory_order_relaxed);
    std::vector<NodeTaskDesc> children;
    for (std::size_t c = 2 * i + 1; c <= 2 * i + 2 && c < kTasks; ++c) children.push_back(node_task(0, c, 1));
    if (i % 5 == 0 && !children.empty()) {
      for (const NodeTaskDesc& c : children) sched->spawn_node(0, static_cast<std::uint8_t>(i % 3), c);
    } else {
      sched->spawn_nodes(0, static_cast<std::uint8_t>(i % 3), children);
    }
    finished.fetch_add(1, std::memory_order_release);
  });
  sched->spawn_node(0, 1, node_task(0, 0, 1));
  wait_until([&] { return finished.load(std::memory_order_acquire) == kTasks; });
  wait_until([&] { return sched->completed() == kTasks; });
  EXPECT_EQ(sched->pending(), 0u);
  EXPECT_EQ(sched->next_job_id(), kTasks);
  std::set<std::uint64_t> unique;
  for (std::size_t i = 0; i < kTasks; ++i) {
    ASSERT_EQ(runs[i].load(), 1) << i;
    unique.insert(ids[i].load());
  }
  EXPECT_EQ(unique.size(), kTasks);
  EXPECT_EQ(*unique.rbegin(), kTasks - 1);
}

// Counts releases of a task's captured state.
struct ReleaseProbe {
  std::atomic<int>* released;
  explicit ReleaseProbe(std::atomic<int>* r) : released(r) {}
  ReleaseProbe(ReleaseProbe&& o) noexcept : released(std::exchange(o.released, nullptr)) {}
  ~ReleaseProbe() {
    if (released != nullptr) released->fetch_add(1);
  }
};

TEST_F(CustomSchedulerTest, ShutdownReleasesQueuedOneShotTasksWithoutRunningThem) {
  auto b = builder_on(some_cores(2));
  b.add_group(global_group(1));
  auto sched = std::move(b).build();

  Gate started;
  auto shared = sched->shared();
  sched->spawn_with_meta_priority(0, std::nullopt, [&started, shared] {
    started.open();
    // Busy until the shutdown flag is up, so that the queued tasks below are never polled.
    wait_until([&] { return shared->shutdown.load(); });
  });
  started.wait();

  std::atomic<int> ran{0};
  std::atomic<int> released{0};
  constexpr int kQueued = 50;
  for (int i = 0; i < kQueued; ++i) {
    sched->spawn_with_meta_priority(static_cast<std::uint8_t>(i % 3), std::nullopt,
                                    [&ran, probe = ReleaseProbe(&released)] { ran.fetch_add(1); });
  }
  EXPECT_EQ(released.load(), 0);
  shared.reset();
  sched.reset();  // sets the flag, joins the worker, releases the queues
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(released.load(), kQueued);
}

TEST_F(CustomSchedulerTest, SecondNodeExecutorIsRefusedAndTheFirstStays) {
  auto b = builder_on(some_cores(2));
  b.add_group(global_group(1));
  auto sched = std::move(b).build();

  std::atomic<int> first{0};
  std::atomic<int> second{0};
  auto second_state = std::make_shared<int>(0);
  std::weak_ptr<int> second_alive = second_state;
  Counter done;

  base::LogCapture cap;
  sched->set_node_executor([&](NodeTaskDesc) {
    first.fetch_add(1);
    done.arrive();
  });
  sched->set_node_executor([&, s = std::move(second_state)](NodeTaskDesc) {
    second.fetch_add(1);
    done.arrive();
  });
  EXPECT_TRUE(second_alive.expired()) << "the refused executor is released";

  const auto warns = events_with(cap, "node executor already installed; ignoring");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].level, base::Level::Warn);
  EXPECT_EQ(warns[0].target, "quarn_core::custom_scheduler");
  EXPECT_TRUE(warns[0].fields.empty());

  for (int i = 0; i < 10; ++i) sched->spawn_node(0, 1, node_task(0, 0, 1));
  done.wait_for(10);
  EXPECT_EQ(first.load(), 10);
  EXPECT_EQ(second.load(), 0);
}

TEST_F(CustomSchedulerTest, NodeJobsWithoutAnExecutorAreDroppedButCounted) {
  auto b = builder_on(some_cores(2));
  b.add_group(global_group(1));
  auto sched = std::move(b).build();
  for (int i = 0; i < 5; ++i) sched->spawn_node(0, 0, node_task(0, 0, 1));
  wait_until([&] { return sched->completed() == 5; });
  EXPECT_EQ(sched->pending(), 0u);
  EXPECT_EQ(sched->next_job_id(), 5u);
}

TEST_F(CustomSchedulerTest, RecordsTheSpansOfJobsMarkedForRecording) {
  // 2 queues: queue 0 for the system thread, queue 1 for worker 0 (1 + 0 receivers + 0).
  auto recorder = std::make_shared<AsyncRecorder>(2, 100);
  auto b = builder_on(some_cores(2), /*record=*/true);
  b.add_group(global_group(1)).with_recorder(recorder);
  auto sched = std::move(b).build();
  ASSERT_EQ(sched->shared()->recorder, recorder);

  sched->set_node_executor([](NodeTaskDesc) {});
  sched->spawn_node(0, 1, node_task(3, 5, 7, /*record=*/true));                                               // job 0
  sched->spawn_node(0, 1, node_task(3, 6, 7, /*record=*/false));                                              // job 1
  sched->spawn_with_meta_priority(2, TaskMeta{.slot = 4, .index = 6, .task_id = 8, .record = true}, [] {});   // job 2
  sched->spawn_with_meta_priority(2, TaskMeta{.slot = 4, .index = 7, .task_id = 8, .record = false}, [] {});  // job 3
  sched->spawn_with_meta_priority(0, std::nullopt, [] {});                                                    // job 4
  wait_until([&] { return sched->completed() == 5; });

  const auto dir = std::filesystem::temp_directory_path() / ("quarn-custom-rec-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "rec.csv";
  sched->write_record(path.string());

  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "slot,job_id,start_ns,end_ns,worker,task_id,index");
  std::map<std::uint64_t, std::vector<std::uint64_t>> rows;  // job -> slot, worker, task, index
  while (std::getline(in, line)) {
    unsigned long long slot, job, start, end, worker, task, index;
    ASSERT_EQ(std::sscanf(line.c_str(), "%llu,%llu,%llu,%llu,%llu,%llu,%llu", &slot, &job, &start, &end, &worker, &task,
                          &index),
              7)
        << line;
    EXPECT_LE(start, end);
    rows[job] = {slot, worker, task, index};
  }
  std::filesystem::remove_all(dir);
  ASSERT_EQ(rows.size(), 2u);
  // The worker field is the worker's core: CPU 1 (CPU 0 is the system thread's).
  EXPECT_THAT(rows[0], ElementsAre(3, 1, 7, 5));
  EXPECT_THAT(rows[2], ElementsAre(4, 1, 8, 6));
}

TEST_F(CustomSchedulerTest, WriteRecordWithoutARecorderDoesNothing) {
  auto b = builder_on(some_cores(2), /*record=*/false);
  b.add_group(global_group(1)).with_recorder(std::make_shared<AsyncRecorder>(2, 100));
  auto sched = std::move(b).build();
  EXPECT_EQ(sched->shared()->recorder, nullptr) << "a recorder handed over without recording is released";
  base::LogCapture cap;
  const auto path = std::filesystem::temp_directory_path() / "quarn-custom-none.csv";
  sched->write_record(path.string());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(cap.events().empty());
}

class RecordingHook final : public WorkerHook {
 public:
  void on_worker_start(std::size_t w) override {
    std::lock_guard lock(mutex_);
    starts_.push_back(w);
  }
  void on_worker_exit(std::size_t w) override {
    {
      std::lock_guard lock(mutex_);
      exits_.push_back(w);
    }
    exited_.arrive();
  }
  std::vector<std::size_t> starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
  }
  std::vector<std::size_t> exits() const {
    std::lock_guard lock(mutex_);
    return exits_;
  }
  Counter& exited() { return exited_; }

 private:
  mutable std::mutex mutex_;
  std::vector<std::size_t> starts_, exits_;
  Counter exited_;
};

TEST_F(CustomSchedulerTest, HookSeesEveryWorkerStartAndEndOnce) {
  auto hook = std::make_shared<RecordingHook>();
  {
    auto b = builder_on(some_cores(4), false, hook);
    b.add_group(global_group(3));
    auto sched = std::move(b).build();
    ASSERT_EQ(sched->num_workers(), 3u);
  }
  EXPECT_THAT(hook->starts(), UnorderedElementsAre(0, 1, 2));
  EXPECT_THAT(hook->exits(), UnorderedElementsAre(0, 1, 2));
}

TEST_F(CustomSchedulerTest, ReleasingTheLastOwnerOnAWorkerDetachesThatWorker) {
  auto hook = std::make_shared<RecordingHook>();
  auto b = builder_on(some_cores(3), false, hook);
  b.add_group(global_group(2));
  std::shared_ptr<CustomScheduler> owner = std::move(b).build();
  CustomScheduler* raw = owner.get();

  Gate main_released;
  Gate done;
  raw->spawn_with_meta_priority(0, std::nullopt, [&main_released, &done, holder = owner]() mutable {
    main_released.wait();
    holder.reset();  // the last owner: shuts down from this worker, which must not join itself
    done.open();
  });
  owner.reset();
  main_released.open();
  done.wait();
  hook->exited().wait_for(2);
  EXPECT_THAT(hook->exits(), UnorderedElementsAre(0, 1));
}

TEST_F(CustomSchedulerTest, JobIdsAreUniqueAcrossSpawningThreads) {
  auto b = builder_on(some_cores(3));
  b.add_group(global_group(2));
  auto sched = std::move(b).build();
  std::mutex mutex;
  std::vector<std::uint64_t> ids;
  sched->set_node_executor([&](NodeTaskDesc d) {
    std::lock_guard lock(mutex);
    ids.push_back(d.job_id);
  });
  constexpr std::size_t kThreads = 4, kEach = 500;
  std::vector<std::thread> spawners;
  for (std::size_t t = 0; t < kThreads; ++t) {
    spawners.emplace_back([&] {
      for (std::size_t i = 0; i < kEach; ++i) {
        if (i % 2 == 0) {
          sched->spawn_node(0, static_cast<std::uint8_t>(i % 3), node_task(0, i, 1));
        } else {
          sched->spawn_with_meta_priority(1, std::nullopt, [] {});
        }
      }
    });
  }
  for (auto& s : spawners) s.join();
  wait_until([&] { return sched->completed() == kThreads * kEach; });
  EXPECT_EQ(sched->pending(), 0u);
  EXPECT_EQ(sched->next_job_id(), kThreads * kEach);
  std::lock_guard lock(mutex);
  std::set<std::uint64_t> unique(ids.begin(), ids.end());
  EXPECT_EQ(unique.size(), ids.size());
  EXPECT_EQ(ids.size(), kThreads * kEach / 2);
}

}  // namespace
}  // namespace quarn_core::custom_scheduler

namespace quarn_core::custom_scheduler {
namespace {

// A batch queues like single spawns in its order: behind higher priorities, before lower ones,
// with consecutive job ids taken where the batch was spawned; one worker, held busy meanwhile.
TEST_F(CustomSchedulerTest, BatchOfNodeTasksQueuesLikeSingleSpawnsInItsOrder) {
  constexpr std::size_t kBatch = 45;  // more than one block of queue cells
  std::mutex mutex;
  std::vector<std::pair<std::size_t, std::uint64_t>> ran;  // (index, job id)
  Counter done;
  Blocker blocker;
  auto b = builder_on(some_cores(2));
  b.add_group(global_group(1));
  auto sched = std::move(b).build();
  sched->set_node_executor([&](NodeTaskDesc d) {
    {
      std::lock_guard lock(mutex);
      ran.emplace_back(d.info.index, d.job_id);
    }
    done.arrive();
  });
  blocker.occupy(*sched);                          // job id 0
  sched->spawn_node(0, 2, node_task(0, 1000, 1));  // id 1
  std::vector<NodeTaskDesc> batch;
  for (std::size_t i = 0; i < kBatch; ++i) batch.push_back(node_task(0, i, 1));
  sched->spawn_nodes(7, 1, batch);                 // an unknown group: the global queues; ids 2 .. 46
  sched->spawn_nodes(0, 1, {});                    // nothing
  sched->spawn_node(0, 0, node_task(0, 2000, 1));  // id 47
  EXPECT_EQ(sched->next_job_id(), kBatch + 3);
  EXPECT_EQ(sched->pending(), kBatch + 3);
  blocker.release();
  done.wait_for(kBatch + 2);
  wait_until([&] { return sched->completed() == kBatch + 3; });
  EXPECT_EQ(sched->pending(), 0u);

  std::lock_guard lock(mutex);
  ASSERT_EQ(ran.size(), kBatch + 2);
  EXPECT_EQ(ran.front(), (std::pair<std::size_t, std::uint64_t>{2000, kBatch + 2}));
  for (std::size_t i = 0; i < kBatch; ++i) {
    EXPECT_EQ(ran[1 + i], (std::pair<std::size_t, std::uint64_t>{i, 2 + i})) << i;
  }
  EXPECT_EQ(ran.back(), (std::pair<std::size_t, std::uint64_t>{1000, 1}));
}

// Batches for a range group run on that group's workers only.
TEST_F(CustomSchedulerTest, BatchForAGroupRunsOnlyOnItsWorkers) {
  // 4 workers on CPUs 1-4; range 2-3 is group 1, workers 0 and 1 stay in group 0.
  std::mutex mutex;
  std::set<std::size_t> workers;
  Counter done;
  auto b = builder_on(some_cores(5));
  b.with_affinity_groups(affinity_of({{2, 4}}, 4), 4);
  auto sched = std::move(b).build();
  ASSERT_EQ(sched->num_workers(), 4u);
  sched->set_node_executor([&](NodeTaskDesc) {
    {
      std::lock_guard lock(mutex);
      workers.insert(WORKER_STATE.worker_id);
    }
    done.arrive();
  });
  std::vector<NodeTaskDesc> batch(200, node_task(0, 0, 1));
  for (int round = 0; round < 5; ++round) sched->spawn_nodes(1, static_cast<std::uint8_t>(round % 3), batch);
  done.wait_for(1000);
  std::lock_guard lock(mutex);
  for (std::size_t w : workers) EXPECT_TRUE(w == 2 || w == 3) << w;
}

// Spawning threads mix batches with single spawns while two workers run them: every job runs
// once, each batch's ids are consecutive, and the counters add up.
TEST_F(CustomSchedulerTest, BatchesFromManyThreadsRunOnceWithConsecutiveIds) {
  constexpr std::size_t kThreads = 3, kBatches = 150;
  auto b = builder_on(some_cores(3));
  b.add_group(global_group(2));
  auto sched = std::move(b).build();
  std::mutex mutex;
  std::map<std::uint64_t, std::size_t> id_to_key;  // job id -> (thread, batch, position) key
  sched->set_node_executor([&](NodeTaskDesc d) {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(id_to_key.emplace(d.job_id, d.info.index).second) << d.job_id;
  });
  std::atomic<std::size_t> total{0};
  std::vector<std::thread> spawners;
  for (std::size_t t = 0; t < kThreads; ++t) {
    spawners.emplace_back([&, t] {
      std::vector<NodeTaskDesc> batch;
      for (std::size_t k = 0; k < kBatches; ++k) {
        const std::size_t size = 1 + (k * 7 + t) % 40;
        batch.clear();
        // index = thread * 1'000'000 + batch * 1'000 + position
        for (std::size_t i = 0; i < size; ++i) batch.push_back(node_task(0, t * 1'000'000 + k * 1'000 + i, 1));
        sched->spawn_nodes(0, static_cast<std::uint8_t>(k % 3), batch);
        sched->spawn_node(0, 1, node_task(0, t * 1'000'000 + k * 1'000 + 999, 1));
        total.fetch_add(size + 1);
      }
    });
  }
  for (auto& s : spawners) s.join();
  wait_until([&] { return sched->completed() == total.load(); });
  EXPECT_EQ(sched->next_job_id(), total.load());
  EXPECT_EQ(sched->pending(), 0u);
  std::lock_guard lock(mutex);
  ASSERT_EQ(id_to_key.size(), total.load());
  // Within a batch, position i + 1 has the id after position i's.
  std::map<std::size_t, std::uint64_t> key_to_id;
  for (auto [id, key] : id_to_key) key_to_id[key] = id;
  for (auto [key, id] : key_to_id) {
    if (key % 1'000 == 999 || key % 1'000 == 0) continue;
    EXPECT_EQ(key_to_id.at(key - 1) + 1, id) << key;
  }
}

}  // namespace
}  // namespace quarn_core::custom_scheduler
