#include "sched/work_stealing/pool.hpp"

#include "base/spin.hpp"

#include <gtest/gtest.h>
#include <quarn_testing/watchdog.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quarn_core::work_stealing {
namespace {

using quarn_testing::eventually;

WorkStealingPool make_pool(std::size_t threads, WorkStealingPool::Handler start = {},
                           WorkStealingPool::Handler exit = {}) {
  WorkStealingPool::Options o;
  o.threads = threads;
  o.start_handler = std::move(start);
  o.exit_handler = std::move(exit);
  auto pool = WorkStealingPool::create(std::move(o));
  EXPECT_TRUE(pool.has_value());
  return std::move(*pool);
}

// Every test runs under a watchdog: a deadlock fails the run instead of hanging it.
class WorkStealingPoolTest : public ::testing::Test {
 protected:
  quarn_testing::Watchdog watchdog_;
};

// Three children spawned by one task on a single thread: FIFO runs them oldest first, the
// standard spawn newest first.
TEST_F(WorkStealingPoolTest, OwnQueueOrderFollowsTheSpawnKind) {
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "fifo" : "standard");
    auto pool = make_pool(1);
    std::mutex m;
    std::vector<int> order;
    std::atomic<int> done{0};
    pool.spawn([&] {
      for (int child = 1; child <= 3; ++child) {
        auto body = [&, child] {
          {
            std::lock_guard lock(m);
            order.push_back(child);
          }
          done.fetch_add(1);
        };
        if (fifo) {
          pool.spawn_fifo(body);
        } else {
          pool.spawn(body);
        }
      }
    });
    ASSERT_TRUE(eventually([&] { return done.load() == 3; }));
    std::lock_guard lock(m);
    EXPECT_EQ(order, fifo ? (std::vector<int>{1, 2, 3}) : (std::vector<int>{3, 2, 1}));
  }
}

// A pool thread's spawns behind a SpawnBehind go to the back of the shared queue: they run after
// the thread's own deque and after the shared queue's earlier jobs, in their order, whatever the
// spawn kind; older_work_waits() tells whether anything is queued ahead, spawn_overtakes(fifo)
// whether a spawn of that kind would be taken before it.
TEST_F(WorkStealingPoolTest, SpawnsBehindRunAfterEverythingQueuedBefore) {
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "fifo" : "standard");
    auto pool = make_pool(1);
    std::mutex m;
    std::vector<char> order;
    std::atomic<int> done{0};
    std::atomic<bool> gate{false};
    std::atomic<int> waits_before{-1}, waits_after{-1};  // older_work_waits() on the pool thread
    // spawn_overtakes(fifo) on the pool thread: with one job of its own queued, then with the
    // outside jobs queued as well.
    std::atomic<int> overtakes_own{-1}, overtakes_shared{-1};
    auto job = [&](char name) {
      return [&, name] {
        {
          std::lock_guard lock(m);
          order.push_back(name);
        }
        done.fetch_add(1);
      };
    };
    auto spawn = [&](auto body) {
      if (fifo) {
        pool.spawn_fifo(body);
      } else {
        pool.spawn(body);
      }
    };
    pool.spawn([&] {
      waits_before.store(older_work_waits() ? 1 : 0);  // nothing queued yet
      spawn(job('a'));
      overtakes_own.store(spawn_overtakes(fifo) ? 1 : 0);
      while (!gate.load()) base::cpu_relax();  // the outside jobs are in the shared queue now
      waits_after.store(older_work_waits() ? 1 : 0);
      overtakes_shared.store(spawn_overtakes(fifo) ? 1 : 0);
      {
        const SpawnBehind behind(true);
        spawn(job('b'));
        spawn(job('c'));
      }
      spawn(job('d'));
      const SpawnBehind off(false);
      spawn(job('e'));
    });
    ASSERT_TRUE(eventually([&] { return overtakes_own.load() != -1; }));
    pool.spawn(job('x'));
    pool.spawn(job('y'));
    EXPECT_FALSE(older_work_waits());  // off the pool: never (its spawns go behind anyway)
    gate.store(true);
    ASSERT_TRUE(eventually([&] { return done.load() == 7; }));
    std::lock_guard lock(m);
    EXPECT_EQ(waits_before.load(), 0);
    EXPECT_EQ(waits_after.load(), 1);
    // A FIFO spawn joins its own queue behind 'a': only the shared queue's jobs would be overtaken.
    EXPECT_EQ(overtakes_own.load(), fifo ? 0 : 1);
    EXPECT_EQ(overtakes_shared.load(), 1);
    EXPECT_FALSE(spawn_overtakes(fifo));  // off the pool
    // Own deque first (its own order), then the shared queue in arrival order.
    const std::vector<char> own = fifo ? std::vector<char>{'a', 'd', 'e'} : std::vector<char>{'e', 'd', 'a'};
    std::vector<char> expected = own;
    for (char c : {'x', 'y', 'b', 'c'}) expected.push_back(c);
    EXPECT_EQ(order, expected);
  }
}

TEST_F(WorkStealingPoolTest, HandlersRunOncePerIndexOnTheirOwnThread) {
  constexpr std::size_t kThreads = 4;
  std::array<std::atomic<int>, kThreads> starts{}, exits{};
  std::array<std::atomic<std::thread::id>, kThreads> start_thread{};
  std::atomic<int> exits_total{0};
  std::atomic<bool> wrong_thread{false};
  {
    auto pool = make_pool(
        kThreads,
        [&](std::size_t i) {
          starts[i].fetch_add(1);
          start_thread[i].store(std::this_thread::get_id());
        },
        [&](std::size_t i) {
          if (start_thread[i].load() != std::this_thread::get_id()) wrong_thread = true;
          exits[i].fetch_add(1);
          exits_total.fetch_add(1);
        });
    EXPECT_EQ(pool.num_threads(), kThreads);
    ASSERT_TRUE(eventually([&] {
      int n = 0;
      for (auto& s : starts) n += s.load();
      return n == static_cast<int>(kThreads);
    }));
  }
  // Releasing the pool does not wait; the threads end on their own.
  ASSERT_TRUE(eventually([&] { return exits_total.load() == static_cast<int>(kThreads); }));
  for (std::size_t i = 0; i < kThreads; ++i) {
    EXPECT_EQ(starts[i].load(), 1) << i;
    EXPECT_EQ(exits[i].load(), 1) << i;
  }
  EXPECT_FALSE(wrong_thread.load());
}

// Many spawners from outside and a fan-out from inside the pool: every task runs exactly once.
TEST_F(WorkStealingPoolTest, EveryTaskRunsExactlyOnceUnderContention) {
  constexpr int kOutside = 4, kPerThread = 2000, kFanOut = 8;
  auto pool = make_pool(4);
  std::vector<std::atomic<int>> runs(kOutside * kPerThread * (kFanOut + 1));
  std::atomic<int> total{0};
  std::vector<std::thread> spawners;
  for (int t = 0; t < kOutside; ++t) {
    spawners.emplace_back([&, t] {
      for (int k = 0; k < kPerThread; ++k) {
        const int id = (t * kPerThread + k) * (kFanOut + 1);
        pool.spawn([&, id] {
          runs[id].fetch_add(1);
          total.fetch_add(1);
          for (int c = 1; c <= kFanOut; ++c) {
            auto child = [&, id, c] {
              runs[id + c].fetch_add(1);
              total.fetch_add(1);
            };
            if (c % 2 == 0) {
              pool.spawn(child);
            } else {
              pool.spawn_fifo(child);
            }
          }
        });
      }
    });
  }
  for (auto& t : spawners) t.join();
  ASSERT_TRUE(eventually([&] { return total.load() == static_cast<int>(runs.size()); }));
  for (std::size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << i;
}

TEST_F(WorkStealingPoolTest, SleepingThreadsWakeForNewWork) {
  constexpr std::size_t kThreads = 3;
  auto pool = make_pool(kThreads);
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(eventually([&] { return pool.sleeping_threads() == kThreads; }));
    std::atomic<int> done{0};
    for (std::size_t k = 0; k < kThreads; ++k) pool.spawn([&] { done.fetch_add(1); });
    ASSERT_TRUE(eventually([&] { return done.load() == static_cast<int>(kThreads); })) << "round " << round;
  }
}

// Tasks queued while a worker searches wake nobody when pushed; the searcher that finds one must
// draw a sleeper in, and that one the next, until the burst is spread over every worker. Here the
// tasks only finish once all of them run at the same time, as tasks that wait for each other's
// results do: one left in the queue while a worker sleeps holds the others forever.
TEST_F(WorkStealingPoolTest, BurstSpawnedWhileAWorkerSearchesReachesEveryWorker) {
  constexpr int kThreads = 4;
  auto pool = make_pool(kThreads);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(eventually([&] { return pool.sleeping_threads() == kThreads; }));
    // One worker wakes for this task, then searches for more.
    std::atomic<bool> first_done{false};
    pool.spawn([&] { first_done = true; });
    ASSERT_TRUE(eventually([&] { return first_done.load(); }));

    std::atomic<int> arrived{0}, finished{0};
    std::atomic<bool> give_up{false};
    for (int k = 0; k < kThreads; ++k) {
      pool.spawn([&] {
        arrived.fetch_add(1);
        while (arrived.load() < kThreads && !give_up.load()) std::this_thread::yield();
        finished.fetch_add(1);
      });
    }
    const bool all_ran_together = eventually([&] { return arrived.load() == kThreads; }, std::chrono::seconds(20));
    give_up = true;  // let a stranded round drain before its locals go
    ASSERT_TRUE(eventually([&] { return finished.load() == kThreads; }));
    ASSERT_TRUE(all_ran_together) << "a task stayed queued while a worker slept";
  }
}

// A busy worker spawns jobs one at a time while the worker its first spawn woke is still
// searching: the later spawns see that searcher and wake nobody, so the searcher, once it takes a
// job and stops searching, must see the rest still queued and wake the last sleeper for them.
// The spawns are the pool thread's cheap ones (no full barrier of their own unless a worker
// sleeps), and the gap between them moves from round to round across the searcher's stop. The
// jobs only finish once all of them run at the same time, beside the busy spawner.
TEST_F(WorkStealingPoolTest, JobsSpawnedAsTheLastSearcherStopsReachTheSleeper) {
  constexpr int kThreads = 3;
  constexpr int kJobs = kThreads - 1;
  auto pool = make_pool(kThreads);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(eventually([&] { return pool.sleeping_threads() == kThreads; }));
    std::atomic<int> arrived{0}, finished{0};  // finished: the last look at this round's locals
    std::atomic<bool> give_up{false};
    auto job = [&] {
      arrived.fetch_add(1);
      while (arrived.load() < kJobs && !give_up.load()) std::this_thread::yield();
      finished.fetch_add(1);
    };
    const int gap = (round % 10) * 40;  // pauses between two spawns
    pool.spawn([&] {
      for (int k = 0; k < kJobs; ++k) {
        if (k != 0) {
          for (int p = 0; p < gap; ++p) base::cpu_relax();
        }
        pool.spawn(job);
      }
      // Busy until the jobs ran together on the other workers.
      while (arrived.load() < kJobs && !give_up.load()) std::this_thread::yield();
      finished.fetch_add(1);
    });
    const bool all_ran_together = eventually([&] { return arrived.load() == kJobs; }, std::chrono::seconds(20));
    give_up = true;
    ASSERT_TRUE(eventually([&] { return finished.load() == kJobs + 1; }));  // the jobs and their spawner
    ASSERT_TRUE(all_ran_together) << "a job stayed queued while a worker slept";
  }
}

// The store-buffering race of the wake protocol (pool.cpp, "the spawner's fence"): a busy worker
// pushes a job into its own deque and reads `searching` while the last searcher leaves
// `searching` with the job it found and looks at the queues once more. Each round sets it up on
// the real pool: the spawner (one job that lasts the whole test, so that what it pushes stays in
// its deque) waits until the other two workers sleep, wakes one with a job, which then searches,
// pushes the job the searcher finds and, after a gap that moves from round to round across the
// searcher's stop, the next job. Once the searcher runs the job it found, its look is behind it,
// and so is the spawner's: the next job must be taken or the sleeper claimed (a claim takes it out
// of `sleepers`). A missed wake-up stays missed here (the spawner never returns to its deque
// within the round), so it is told from a sleeper still on its way to its own last look by
// waiting for a second. Without the fence about one round in a hundred misses on an x86 machine
// (store-to-load reordering); bounded by rounds and by time, it passes however few of them race.
TEST_F(WorkStealingPoolTest, AJobPushedAsTheLastSearcherStopsIsSeenByItOrWakesTheSleeper) {
  constexpr std::size_t kThreads = 3;
  constexpr int kMaxRounds = 4000;
  constexpr int kGaps = 64;     // pauses between the found job and the next: 0 .. kGaps - 1
  constexpr int kSettle = 200;  // pauses for the woken worker to be back searching after its job
  auto pool = make_pool(kThreads);
  struct Round {
    std::atomic<bool> woken_ran{false}, found_started{false}, verdict{false}, found_done{false}, next_ran{false};
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::atomic<int> rounds{0}, missed_at{-1};
  std::atomic<bool> set_up{true}, finished{false};
  pool.spawn([&] {
    for (int round = 0; round < kMaxRounds && std::chrono::steady_clock::now() < until; ++round) {
      if (!eventually([&] { return pool.sleeping_threads() == kThreads - 1; }, std::chrono::seconds(10))) {
        set_up = false;
        break;
      }
      auto r = std::make_shared<Round>();
      pool.spawn([r] { r->woken_ran = true; });
      while (!r->woken_ran.load()) base::cpu_relax();
      for (int p = 0; p < kSettle; ++p) base::cpu_relax();
      pool.spawn([r] {
        r->found_started = true;
        while (!r->verdict.load()) base::cpu_relax();
        r->found_done = true;
      });
      for (int p = 0; p < round % kGaps; ++p) base::cpu_relax();
      pool.spawn([r] { r->next_ran = true; });
      while (!r->found_started.load()) base::cpu_relax();
      if (pool.sleeping_threads() != 0 && !r->next_ran.load() &&
          !eventually([&] { return r->next_ran.load() || pool.sleeping_threads() == 0; }, std::chrono::seconds(1))) {
        missed_at = round;
      }
      r->verdict = true;
      if (!eventually([&] { return r->found_done.load() && r->next_ran.load(); }, std::chrono::seconds(10))) {
        set_up = false;
        break;
      }
      rounds = round + 1;
      if (missed_at.load() >= 0) break;
    }
    finished = true;
    finished.notify_all();
  });
  finished.wait(false);
  ASSERT_TRUE(set_up.load()) << "after round " << rounds.load();
  EXPECT_EQ(missed_at.load(), -1) << "round " << missed_at.load() << " (a gap of " << missed_at.load() % kGaps
                                  << " pauses): a job waited behind its busy spawner while a worker slept";
}

// A job that calls `f` once, for the batch spawn (which builds its jobs in place).
struct CallJob final : PoolJob {
  explicit CallJob(std::function<void()> fn) : f(std::move(fn)) {}
  void run() override { f(); }
  std::function<void()> f;
};

// Spawns `n` CallJobs, job i calling `body(i)`, with one batch spawn.
template <class Body>
void spawn_batch(WorkStealingPool& pool, bool fifo, std::size_t n, Body body) {
  pool.spawn_new_batch<CallJob>(
      fifo, n, [&](std::size_t i, void* place) -> PoolJob* { return new (place) CallJob([body, i] { body(i); }); });
}

// A batch spawned by a pool thread is published a run at a time with one look for sleepers per
// run: every worker asleep must still be drawn in. The tasks only finish once all of them run at
// the same time, so one left queued while a worker sleeps holds the others forever. Batches of
// one run and of several runs, both spawn kinds, and a batch from outside the pool (injector).
TEST_F(WorkStealingPoolTest, BatchSpawnReachesEverySleepingWorkerAndRunsEachJobOnce) {
  constexpr std::size_t kThreads = 4;
  auto pool = make_pool(kThreads);
  const std::size_t sizes[] = {kThreads, WorkStealingPool::kSpawnRun + 3, 3 * WorkStealingPool::kSpawnRun};
  for (int round = 0; round < 12; ++round) {
    for (const std::size_t n : sizes) {
      for (const bool fifo : {false, true}) {
        for (const bool from_worker : {true, false}) {
          SCOPED_TRACE(::testing::Message()
                       << "round " << round << " n " << n << " fifo " << fifo << " worker " << from_worker);
          ASSERT_TRUE(eventually([&] { return pool.sleeping_threads() == kThreads; }));
          // The first kThreads - 1 jobs wait for each other and for the spawner (or, from
          // outside, for one more of them): all workers must run at once.
          const std::size_t together = from_worker ? kThreads - 1 : kThreads;
          std::vector<std::atomic<int>> runs(n);
          std::atomic<std::size_t> arrived{0};
          std::atomic<bool> spawned{false}, give_up{false};
          // Jobs (and the spawning job) not yet past their last look at this round's locals.
          std::atomic<std::size_t> running{n + (from_worker ? 1 : 0)};
          auto body = [&](std::size_t i) {
            runs[i].fetch_add(1);
            if (i < together) {
              arrived.fetch_add(1);
              while (arrived.load() < together && !give_up.load()) std::this_thread::yield();
            }
            running.fetch_sub(1);
          };
          if (from_worker) {
            pool.spawn([&] {
              spawn_batch(pool, fifo, n, body);
              spawned = true;
              // Busy until the waiting jobs ran together on the other workers.
              while (arrived.load() < together && !give_up.load()) std::this_thread::yield();
              running.fetch_sub(1);
            });
          } else {
            spawn_batch(pool, fifo, n, body);
            spawned = true;
          }
          ASSERT_TRUE(eventually([&] { return spawned.load(); }));
          const bool all_ran_together =
              eventually([&] { return arrived.load() >= together; }, std::chrono::seconds(20));
          give_up = true;
          ASSERT_TRUE(eventually([&] { return running.load() == 0; }));
          ASSERT_TRUE(all_ran_together) << "a batch job stayed queued while a worker slept";
          for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(runs[i].load(), 1) << "job " << i;
        }
      }
    }
  }
}

// A job that counts its runs and its destruction.
struct CountedJob final : PoolJob {
  CountedJob(std::atomic<int>* r, std::atomic<int>* d) : runs(r), destroyed(d) {}
  ~CountedJob() override { destroyed->fetch_add(1); }
  void run() override { runs->fetch_add(1); }
  std::atomic<int>* runs;
  std::atomic<int>* destroyed;
};

void spawn_counted_batch(WorkStealingPool& pool, bool fifo, std::size_t n, std::atomic<int>& runs,
                         std::atomic<int>& destroyed) {
  pool.spawn_new_batch<CountedJob>(
      fifo, n, [&](std::size_t, void* place) -> PoolJob* { return new (place) CountedJob(&runs, &destroyed); });
}

// Batch-spawned jobs run once and are destroyed once each, whichever memory they were built in: a
// pool thread's own heap (freed where they ran, or on a thief), the heap for outside spawns (held
// by one outside spawner at a time for its whole batch) or `new` (outside spawners that found that
// heap held); and jobs still queued when the pool goes away are destroyed unrun.
TEST_F(WorkStealingPoolTest, BatchJobsAreDestroyedOnceWhateverMemoryTheyWereBuiltIn) {
  constexpr std::size_t kThreads = 3, kSpawners = 4, kRounds = 20, kJobs = 2 * WorkStealingPool::kSpawnRun + 7;
  std::atomic<int> runs{0}, destroyed{0};
  {
    auto pool = make_pool(kThreads);
    std::vector<std::thread> spawners;
    for (std::size_t t = 0; t < kSpawners; ++t) {
      spawners.emplace_back([&, t] {
        for (std::size_t r = 0; r < kRounds; ++r) {
          const bool fifo = (r + t) % 2 == 0;
          if (t == 0) {  // from inside the pool
            pool.spawn([&pool, fifo, &runs, &destroyed] { spawn_counted_batch(pool, fifo, kJobs, runs, destroyed); });
          } else {
            spawn_counted_batch(pool, fifo, kJobs, runs, destroyed);
          }
        }
      });
    }
    for (auto& t : spawners) t.join();
    constexpr int kTotal = static_cast<int>(kSpawners * kRounds * kJobs);
    ASSERT_TRUE(eventually([&] { return runs.load() == kTotal && destroyed.load() == kTotal; }));
  }
  runs = 0;
  destroyed = 0;
  // Queued behind a busy only thread, in its own deque and in the injector, then dropped.
  std::atomic<bool> release_blocker{false}, spawned_inside{false};
  {
    auto pool = make_pool(1);
    pool.spawn([&] {
      spawn_counted_batch(pool, false, kJobs, runs, destroyed);
      spawned_inside = true;
      while (!release_blocker.load()) std::this_thread::yield();
    });
    ASSERT_TRUE(eventually([&] { return spawned_inside.load(); }));
    spawn_counted_batch(pool, true, kJobs, runs, destroyed);
  }
  release_blocker = true;
  ASSERT_TRUE(eventually([&] { return destroyed.load() == static_cast<int>(2 * kJobs); }));
  EXPECT_EQ(runs.load(), 0);
}

struct CountsDestruction {
  std::atomic<int>* destroyed;
  std::atomic<int>* ran;
  bool live = true;
  CountsDestruction(std::atomic<int>* d, std::atomic<int>* r) : destroyed(d), ran(r) {}
  CountsDestruction(CountsDestruction&& o) noexcept : destroyed(o.destroyed), ran(o.ran) { o.live = false; }
  ~CountsDestruction() {
    if (live) destroyed->fetch_add(1);
  }
  void operator()() { ran->fetch_add(1); }
};

// Releasing the pool while its only thread is busy returns at once; the queued tasks are released
// without running once that thread has ended.
TEST_F(WorkStealingPoolTest, ReleaseDoesNotWaitAndDropsQueuedTasks) {
  std::atomic<bool> release_blocker{false};
  std::atomic<bool> blocker_started{false};
  std::atomic<int> destroyed{0}, ran{0}, exited{0};
  {
    auto pool = make_pool(1, {}, [&](std::size_t) { exited.fetch_add(1); });
    pool.spawn([&] {
      blocker_started = true;
      while (!release_blocker.load()) std::this_thread::yield();
    });
    ASSERT_TRUE(eventually([&] { return blocker_started.load(); }));
    for (int i = 0; i < 100; ++i) pool.spawn(CountsDestruction(&destroyed, &ran));
  }
  release_blocker = true;
  ASSERT_TRUE(eventually([&] { return destroyed.load() == 100; }));
  EXPECT_EQ(ran.load(), 0);
  ASSERT_TRUE(eventually([&] { return exited.load() == 1; }));
}

// The last owner of the pool released by one of its own tasks: nothing joins itself.
TEST_F(WorkStealingPoolTest, ReleasedOnItsOwnThread) {
  std::atomic<int> exited{0};
  auto pool = std::make_shared<WorkStealingPool>(make_pool(2, {}, [&](std::size_t) { exited.fetch_add(1); }));
  std::atomic<bool> main_released{false};
  auto keep = pool;
  keep->spawn([owner = std::move(pool), &main_released]() mutable {
    while (!main_released.load()) std::this_thread::yield();
    owner.reset();  // the last owner goes on a pool thread
  });
  keep.reset();
  main_released = true;
  ASSERT_TRUE(eventually([&] { return exited.load() == 2; }));
}

// Holds the first pool thread that is about to count itself asleep until released, through the
// pool's test seam (a plain function pointer, hence the globals).
std::atomic<bool> g_hold_armed{false};
std::atomic<bool> g_holding{false};
std::atomic<bool> g_release{false};

void hold_first_sleeper(std::size_t) {
  if (!g_hold_armed.exchange(false)) return;
  g_holding = true;
  while (!g_release.load()) std::this_thread::yield();
}

class SleepRaceTest : public WorkStealingPoolTest {
 protected:
  SleepRaceTest() {
    g_holding = false;
    g_release = false;
    g_hold_armed = true;
    detail::before_sleep_hook.store(&hold_first_sleeper);
  }
  ~SleepRaceTest() override {
    g_release = true;
    detail::before_sleep_hook.store(nullptr);
  }
};

// A worker has found nothing and is about to sleep; a task spawned from outside at that moment
// sees no sleeper and wakes nobody. The worker's last look at the queues, after it counts itself
// asleep, must find the task.
TEST_F(SleepRaceTest, OutsideSpawnWhileTheOnlyWorkerGoesToSleepIsNotLost) {
  auto pool = make_pool(1);
  ASSERT_TRUE(eventually([] { return g_holding.load(); }));
  std::atomic<bool> ran{false};
  pool.spawn([&] { ran = true; });
  g_release = true;
  ASSERT_TRUE(eventually([&] { return ran.load(); }, std::chrono::seconds(10))) << "the task waits for a sleeper";
}

// The same race with a task spawned by the other pool thread into its own deque while it stays
// busy until the task has run elsewhere: the sleeper's last look must find it there.
TEST_F(SleepRaceTest, WorkerSpawnWhileTheOtherWorkerGoesToSleepIsNotLost) {
  auto pool = make_pool(2);
  std::atomic<bool> spawned{false}, ran{false}, give_up{false}, spawner_done{false};
  pool.spawn([&] {
    while (!g_holding.load() && !give_up.load()) std::this_thread::yield();
    pool.spawn([&] { ran = true; });
    spawned = true;
    while (!ran.load() && !give_up.load()) std::this_thread::yield();
    spawner_done = true;  // its last look at the test's locals
  });
  ASSERT_TRUE(eventually([&] { return spawned.load(); }));
  g_release = true;
  const bool stolen = eventually([&] { return ran.load(); }, std::chrono::seconds(10));
  give_up = true;
  ASSERT_TRUE(eventually([&] { return spawner_done.load(); }));
  ASSERT_TRUE(stolen) << "the task waits for a sleeper";
}

// The same race with a batch spawned by the other pool thread: its runs are published with one
// store each, and the sleeper's last look must find them.
TEST_F(SleepRaceTest, WorkerBatchWhileTheOtherWorkerGoesToSleepIsNotLost) {
  auto pool = make_pool(2);
  constexpr std::size_t kJobs = WorkStealingPool::kSpawnRun + 1;
  std::atomic<bool> spawned{false}, give_up{false}, spawner_done{false};
  std::atomic<std::size_t> ran{0};
  pool.spawn([&] {
    while (!g_holding.load() && !give_up.load()) std::this_thread::yield();
    spawn_batch(pool, false, kJobs, [&](std::size_t) { ran.fetch_add(1); });
    spawned = true;
    // Busy until a job ran elsewhere: only the sleeper can run one.
    while (ran.load() == 0 && !give_up.load()) std::this_thread::yield();
    spawner_done = true;  // its last look at the test's locals
  });
  ASSERT_TRUE(eventually([&] { return spawned.load(); }));
  g_release = true;
  const bool stolen = eventually([&] { return ran.load() != 0; }, std::chrono::seconds(10));
  give_up = true;
  ASSERT_TRUE(eventually([&] { return spawner_done.load(); }));
  ASSERT_TRUE(stolen) << "the batch waits for a sleeper";
  ASSERT_TRUE(eventually([&] { return ran.load() == kJobs; }));
}

// With spreading off a pool thread runs what it spawns itself: jobs queued behind a busy thread
// stay there, the other threads go to sleep (their last look ignores other threads' deques, or
// they would spin for good beside the queued jobs), and jobs spawned from outside still reach
// them. Turning spreading on wakes a sleeper for the queued jobs: nothing else would, as the busy
// thread spawns no more, and it waits for them to run elsewhere.
TEST_F(WorkStealingPoolTest, WithoutSpreadingAThreadKeepsWhatItSpawnsUntilSpreadingWakesASleeper) {
  constexpr std::size_t kThreads = 3;
  constexpr int kQueued = 8;
  auto pool = make_pool(kThreads);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(eventually([&] { return pool.sleeping_threads() == kThreads; }));
    pool.set_spreading(false);
    EXPECT_FALSE(pool.spreading());
    std::atomic<int> spawned{0}, ran{0}, ran_elsewhere{0}, finished{0};
    std::atomic<bool> give_up{false};
    pool.spawn([&] {
      const std::size_t self = detail::tl_pool_thread.index;
      for (int k = 0; k < kQueued; ++k) {
        pool.spawn([&, self] {
          if (detail::tl_pool_thread.index != self) ran_elsewhere.fetch_add(1);
          ran.fetch_add(1);
        });
        spawned.fetch_add(1);
      }
      // Busy until every job it queued ran elsewhere.
      while (ran.load() < kQueued && !give_up.load()) std::this_thread::yield();
      finished.fetch_add(1);
    });
    ASSERT_TRUE(eventually([&] { return spawned.load() == kQueued; }));
    // An outside job still wakes a sleeper and runs beside the busy thread; that thread then goes
    // back to sleep, the queued jobs in sight.
    std::atomic<bool> outside_ran{false};
    pool.spawn([&] { outside_ran = true; });
    EXPECT_TRUE(eventually([&] { return outside_ran.load(); })) << "an outside job waits";
    // Asleep for good: a thread whose last look counted the queued jobs would take its count back
    // and search again, over and over.
    bool others_slept = eventually([&] { return pool.sleeping_threads() == kThreads - 1; }, std::chrono::seconds(10));
    for (int k = 0; k < 5 && others_slept; ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      others_slept = pool.sleeping_threads() == kThreads - 1;
    }
    EXPECT_EQ(ran.load(), 0) << "a job was taken from the busy thread's deque";

    pool.set_spreading(true);
    const bool drawn_in = eventually([&] { return ran.load() == kQueued; }, std::chrono::seconds(10));
    give_up = true;
    ASSERT_TRUE(eventually([&] { return finished.load() == 1 && ran.load() == kQueued; }));
    ASSERT_TRUE(others_slept) << "idle threads kept spinning beside the queued jobs";
    ASSERT_TRUE(drawn_in) << "the queued jobs wait for a sleeper";
    EXPECT_EQ(ran_elsewhere.load(), kQueued);
  }
}

TEST_F(WorkStealingPoolTest, RefusesZeroThreads) {
  WorkStealingPool::Options o;
  o.threads = 0;
  EXPECT_FALSE(WorkStealingPool::create(std::move(o)).has_value());
}

}  // namespace
}  // namespace quarn_core::work_stealing

namespace quarn_core::work_stealing {
namespace {

// What the idle steps of the tests below saw: runs, runs at a thread's end, and whether any ran
// while its thread's own deque still held a job (the step comes only once that deque is empty).
struct IdleSeen {
  std::atomic<int> runs{0};
  std::atomic<int> ending{0};
  std::atomic<int> early{0};
  std::atomic<int> queued{0};  // jobs the setter spawned and that have not run yet
};

void note_idle(void* arg, bool ending) {
  auto* seen = static_cast<IdleSeen*>(arg);
  if (seen->queued.load() != 0 && !own_queues_look_empty()) seen->early.fetch_add(1);
  seen->runs.fetch_add(1);
  if (ending) seen->ending.fetch_add(1);
}

// A step set by a task runs once on its thread, after that thread's own queued jobs and before
// it sleeps; nothing is set off the pool's threads. With several threads the others may steal
// the jobs first: the step still runs, once.
TEST_F(WorkStealingPoolTest, AnIdleStepRunsOnceAfterTheThreadsOwnJobsAndBeforeItSleeps) {
  EXPECT_FALSE(set_idle_step({&note_idle, nullptr}));
  EXPECT_TRUE(own_queues_look_empty());
  for (const std::size_t threads : {1u, 3u}) {
    for (int round = 0; round < 50; ++round) {
      SCOPED_TRACE(::testing::Message() << threads << " threads, round " << round);
      auto pool = make_pool(threads);
      ASSERT_TRUE(eventually([&] { return pool.sleeping_threads() == threads; }));
      IdleSeen seen;
      std::atomic<bool> set{false};
      std::atomic<int> ran{0};
      pool.spawn([&] {
        seen.queued.store(8);
        for (int i = 0; i < 8; ++i) {
          pool.spawn([&] {
            seen.queued.fetch_sub(1);
            ran.fetch_add(1);
          });
        }
        set.store(set_idle_step({&note_idle, &seen}));
      });
      ASSERT_TRUE(eventually([&] { return pool.sleeping_threads() == threads && ran.load() == 8; }));
      EXPECT_TRUE(set.load());
      EXPECT_EQ(seen.runs.load(), 1);
      EXPECT_EQ(seen.ending.load(), 0);
      if (threads == 1) {
        EXPECT_EQ(seen.early.load(), 0);
      }
    }
  }
}

// A step still set when the pool ends runs as its thread ends, with `ending`.
TEST_F(WorkStealingPoolTest, AnIdleStepLeftAtTheEndRunsAsTheThreadEnds) {
  IdleSeen seen;
  std::atomic<int> exited{0};
  std::atomic<bool> set{false};
  std::atomic<bool> go{false};
  {
    auto pool = make_pool(1, {}, [&](std::size_t) { exited.fetch_add(1); });
    pool.spawn([&] {
      set.store(set_idle_step({&note_idle, &seen}));
      while (!go.load()) std::this_thread::yield();
    });
    ASSERT_TRUE(eventually([&] { return set.load(); }));
  }  // released while the task runs: the thread ends after it
  go.store(true);
  ASSERT_TRUE(eventually([&] { return exited.load() == 1; }));
  EXPECT_EQ(seen.runs.load(), 1);
  EXPECT_EQ(seen.ending.load(), 1);
}

}  // namespace
}  // namespace quarn_core::work_stealing
