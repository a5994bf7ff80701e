// The timing front under concurrent use: ordering of task times before a finish, the degraded
// state after a failed controller, a clean release, and the once-only calibration.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <quarn_testing/log_events.hpp>
#include <quarn_testing/temp_dir.hpp>
#include <quarn_testing/watchdog.hpp>
#include "base/log.hpp"
#include "timing/time_buffer/time_buffer.hpp"
#include "timing/utils_rdtsc.hpp"

namespace quarn_core::time_buffer {
namespace {

using quarn_testing::Watchdog;

// What the store holds of one task name: executions, summed nanoseconds, largest, per worker.
struct TaskSeen {
  std::uint64_t count = 0;
  u128 sum = 0;
  u128 max = 0;
  std::map<std::uint64_t, std::uint64_t> per_worker;
};

struct StoreSeen {
  std::uint64_t frames = 0;
  std::map<std::string, TaskSeen> tasks;
};

StoreSeen seen(const TimeBufferManager& front, std::size_t slot) {
  StoreSeen out;
  EXPECT_TRUE(front.read_store([&](const TimeBuffer& store) {
    out.frames = store.finished(slot);
    for (const auto& [name, task] : store.steady_tasks()) {
      TaskSeen& t = out.tasks[name];
      t.count = task.tally.count();
      t.sum = task.tally.sum();
      t.max = task.tally.max();
      for (const auto& [worker, share] : task.workers) t.per_worker[worker] = share.count;
    }
  }));
  return out;
}

// Closes slot 0 from a thread of its own once every recording thread has counted `recorded` down
// (the completions a resolution thread would see), then joins the recording threads.
tl::expected<void, std::string> finish_once_recorded(TimeBufferManager& front, std::latch& recorded,
                                                      std::vector<std::thread>& threads) {
  tl::expected<void, std::string> finished = tl::make_unexpected(std::string("not run"));
  std::thread finisher([&] {
    recorded.wait();
    finished = front.finish_slot_processing(0);
  });
  finisher.join();
  for (auto& th : threads) th.join();
  return finished;
}

TEST(TimingFront, TaskTimesSentBeforeTheFinishAreAllInTheFrame) {
  Watchdog watchdog;
  constexpr int kThreads = 8;
  constexpr int kEntries = 50;
  constexpr int kRounds = 20;
  auto front = std::make_shared<TimeBufferManager>(TimeBufferManager::new_async(3, 1, false));

  for (int round = 0; round < kRounds; ++round) {
    front->start_slot_processing(0);
    std::latch recorded(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const std::string name = "task-" + std::to_string(t);
        for (int k = 0; k < kEntries; ++k) {
          front->add_task_time(0, name, static_cast<std::uint64_t>(t),
                               Duration::from_nanos(static_cast<std::uint64_t>(k)));
        }
        recorded.count_down();  // the completion a resolution thread would see
      });
    }
    const auto finished = finish_once_recorded(*front, recorded, threads);
    ASSERT_TRUE(finished.has_value()) << finished.error();

    const StoreSeen store = seen(*front, 0);
    EXPECT_EQ(store.frames, static_cast<std::uint64_t>(round + 1));
    ASSERT_EQ(store.tasks.size(), static_cast<std::size_t>(kThreads));
    for (int t = 0; t < kThreads; ++t) {
      const TaskSeen& task = store.tasks.at("task-" + std::to_string(t));
      const auto frames = static_cast<std::uint64_t>(round + 1);
      EXPECT_EQ(task.count, frames * kEntries);
      EXPECT_EQ(task.sum, static_cast<u128>(frames * (kEntries * (kEntries - 1) / 2)));
      EXPECT_EQ(task.per_worker, (std::map<std::uint64_t, std::uint64_t>{{t, frames * kEntries}}));
    }
  }
}

// Node times filed in batches (a bulk task's instances), several threads at once, while the
// controller reads: each batch lands whole in the frame it was filed in, batches that run over
// the end of a log segment included, and with the counter method the reader turns each entry's
// cycles into nanoseconds exactly as a single task's conversion would.
TEST(TimingFront, BatchesOfNodeTimesLandWholeInTheirFrame) {
  Watchdog watchdog;
  constexpr int kThreads = 4;
  constexpr int kRounds = 12;
  constexpr std::size_t kBatches = 60;  // per thread and round, sizes 1 .. 32: ~1000 entries
  for (const bool rdtsc : {false, true}) {
    SCOPED_TRACE(rdtsc ? "counter" : "clock");
    auto front = std::make_shared<TimeBufferManager>(TimeBufferManager::new_async(3, 1, rdtsc));
    std::vector<std::uint64_t> count(kThreads, 0);
    std::vector<u128> sum(kThreads, 0);
    for (int round = 0; round < kRounds; ++round) {
      front->start_slot_processing(0);
      std::latch recorded(kThreads);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          const std::string name = "node-" + std::to_string(t);
          std::vector<std::uint64_t> raw(32);
          for (std::size_t b = 0; b < kBatches; ++b) {
            const std::size_t n = 1 + (b * 7 + static_cast<std::size_t>(t)) % 32;
            for (std::size_t i = 0; i < n; ++i) {
              raw[i] = 1000 + 37 * i + b;
              sum[t] += rdtsc ? cycles_to_nanos(raw[i]) : raw[i];
            }
            count[t] += n;
            front->add_node_raw(0, static_cast<std::uint16_t>(t), name, static_cast<std::uint64_t>(t), raw.data(), n);
          }
          recorded.count_down();
        });
      }
      const auto finished = finish_once_recorded(*front, recorded, threads);
      ASSERT_TRUE(finished.has_value()) << finished.error();

      const StoreSeen store = seen(*front, 0);
      ASSERT_EQ(store.tasks.size(), static_cast<std::size_t>(kThreads));
      for (int t = 0; t < kThreads; ++t) {
        const TaskSeen& task = store.tasks.at("node-" + std::to_string(t));
        EXPECT_EQ(task.count, count[t]);
        EXPECT_EQ(task.sum, sum[t]);
        EXPECT_EQ(task.per_worker, (std::map<std::uint64_t, std::uint64_t>{{t, count[t]}}));
      }
    }
  }
}

// The next frame of a slot starts and logs its tasks as soon as the slot is closed, before the
// controller may have applied the close: its entries must wait for their own frame.
TEST(TimingFront, EntriesOfTheSlotsNextFrameStayOutOfTheClosedOne) {
  Watchdog watchdog;
  constexpr int kThreads = 4;
  constexpr int kEntries = 200;
  constexpr std::uint64_t kRounds = 30;
  auto front = std::make_shared<TimeBufferManager>(TimeBufferManager::new_async(2, 1, false));
  // Frame r's tasks last r ns.
  auto log_frame = [&](std::uint64_t r) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t, r] {
        for (int k = 0; k < kEntries; ++k) {
          front->add_task_time(0, "n", static_cast<std::uint64_t>(t), Duration::from_nanos(r));
        }
      });
    }
    for (auto& th : threads) th.join();
  };
  front->start_slot_processing(0);
  log_frame(1);
  for (std::uint64_t r = 1; r <= kRounds; ++r) {
    ASSERT_TRUE(front->finish_slot_processing(0).has_value());
    front->start_slot_processing(0);
    log_frame(r + 1);
    const StoreSeen store = seen(*front, 0);
    ASSERT_EQ(store.frames, r);
    const TaskSeen& task = store.tasks.at("n");
    EXPECT_EQ(task.count, r * kThreads * kEntries) << "frame " << r;
    EXPECT_EQ(task.max, r) << "frame " << r;
  }
  ASSERT_TRUE(front->finish_slot_processing(0).has_value());
  EXPECT_EQ(seen(*front, 0).tasks.at("n").count, (kRounds + 1) * kThreads * kEntries);
}

// A reader meets a frame's close in one log after it has read another log in which the frame's
// last task time lands only afterwards (written before the close, read too early): the close must
// wait for a read of every log that begins after it was seen.
struct LateEntry {
  AsyncTimeBuffer* front = nullptr;
  std::thread::id reader;
  std::atomic<bool> armed{false};
  std::atomic<int> step{0};  // 1: the closer may close; 2: it has
};

void write_between_reads(void* arg, std::size_t index) {
  auto& late = *static_cast<LateEntry*>(arg);
  if (std::this_thread::get_id() != late.reader || index != 0 || !late.armed.exchange(false)) return;
  // Log 0 (this thread's) has just been read: its next entry comes after that read, and the
  // close after it, in log 1, which this pass reads next.
  late.front->add_task_time_async(0, "n", 0, Duration::from_nanos(2));
  late.step.store(1);
  while (late.step.load() != 2) std::this_thread::yield();
}

TEST(TimingFront, ACloseWaitsForTheLogsReadBeforeItToBeReadAgain) {
  Watchdog watchdog;
  for (int round = 0; round < 5; ++round) {
    AsyncTimeBuffer front(2, 1, false);
    LateEntry late;
    late.front = &front;
    late.reader = std::this_thread::get_id();
    front.shared().set_after_log_read(&write_between_reads, &late);

    ASSERT_TRUE(front.start_slot_processing_async(0, TimeStamp::now(false)));
    ASSERT_TRUE(front.add_task_time_async(0, "n", 0, Duration::from_nanos(1)));  // this thread: log 0
    std::atomic<bool> registered{false};
    std::thread closer([&] {
      front.add_task_time_async(1, "Slot Check", RUNTIME_WORKER_ID, Duration{});  // log 1
      registered.store(true);
      while (late.step.load() != 1) std::this_thread::yield();
      EXPECT_TRUE(front.finish_slot_processing_async(0, TimeStamp::now(false)).has_value());
      late.step.store(2);
    });
    while (!registered.load()) std::this_thread::yield();
    {
      auto store = front.buffer()->lock();
      late.armed.store(true);
      front.shared().drain(*store, false);
      EXPECT_EQ(store->finished(0), 1u);
      const auto& tasks = store->steady_tasks();
      ASSERT_EQ(tasks.count("n"), 1u);
      EXPECT_EQ(tasks.at("n").tally.count(), 2u) << "the entry written before the close is in its frame";
    }
    closer.join();
  }
}

TEST(TimingFront, ReportsReadTheStoreWhileThreadsKeepRecording) {
  Watchdog watchdog;
  const quarn_testing::TempDir dir("quarn_timing_conc");
  base::LogCapture capture("warn");
  {
    TimeBufferManager front = TimeBufferManager::new_async(2, 1, false);
    front.start_slot_processing(0);
    front.add_task_time(0, "n", 0, Duration::from_nanos(10));
    ASSERT_TRUE(front.finish_slot_processing(0).has_value());
    // Every thread records at least once, and the reads begin only after each has: a thread that a
    // busy machine starts late must neither leave slot 0 unstarted for the closing finish nor leave
    // the reads with nothing running beside them.
    constexpr int kThreads = 4;
    std::atomic<bool> stop{false};
    std::latch recording(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int k = 0; k < 2000; ++k) {
          front.start_slot_processing(0);
          front.add_task_time(0, "n", static_cast<std::uint64_t>(t), Duration::from_nanos(10));
          front.add_task_time(1, "Preparation", RUNTIME_WORKER_ID, Duration::from_nanos(3));
          if (k == 0) recording.count_down();
          if (stop.load(std::memory_order_relaxed)) break;
        }
      });
    }
    recording.wait();
    for (int i = 0; i < 20; ++i) {
      front.print_stats("s", (dir / "stats.txt").string(), 0);
      front.write_json_report({{"n", {}}}, (dir / "report.json").string(), 0);
    }
    stop.store(true);
    for (auto& th : threads) th.join();
    EXPECT_TRUE(front.finish_slot_processing(0).has_value());
  }
  EXPECT_THAT(capture.events(), ::testing::IsEmpty()) << "nothing is degraded";
}

TEST(TimingFront, AFailedControllerDegradesEveryLaterCallWithoutHanging) {
  Watchdog watchdog;
  base::LogCapture capture("warn");
  ::testing::internal::CaptureStderr();
  {
    TimeBufferManager front = TimeBufferManager::new_async(3, 1, false);
    const auto failed = front.finish_slot_processing(1);  // never started: the controller ends
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "Failed to receive response from controller");

    front.add_task_time(0, "n", 1, Duration{});
    front.start_slot_processing(0);
    const auto later = front.finish_slot_processing(0);
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error(), "Failed to send request - controller may have shut down");
    front.print_stats("s", std::nullopt, 0);
    front.write_json_report({}, "/nonexistent/report.json", 0);
  }
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(stderr_text, ::testing::HasSubstr("Slot 1 processing was never started or was already finished\n"));

  using base::Level;
  using quarn_testing::LogEvent;
  constexpr const char* kBuffer = "quarn_core::time_buffer::buffer";
  constexpr const char* kFront = "quarn_core::time_buffer";
  const auto send_failed =
      LogEvent(Level::Warn, kBuffer, "failed to send timing request - controller may have shut down", {});
  EXPECT_THAT(capture.events(),
              ::testing::ElementsAre(send_failed, send_failed,
                                     LogEvent(Level::Warn, kFront, "failed to print stats",
                                              {{"error", "Failed to acquire lock on time buffer"}}),
                                     LogEvent(Level::Warn, kFront, "failed to write JSON report",
                                              {{"error", "Failed to acquire lock on time buffer"}}),
                                     LogEvent(Level::Warn, kBuffer, "failed to send shutdown request", {}),
                                     LogEvent(Level::Warn, kBuffer, "controller thread panicked during shutdown", {})));
}

TEST(TimingFront, ACleanReleaseLogsNothing) {
  Watchdog watchdog;
  base::LogCapture capture;
  {
    auto front = std::make_shared<TimeBufferManager>(TimeBufferManager::new_async(2, 1, false));
    front->start_slot_processing(1);
    front->start_slot_processing(0);
    front->add_task_time(0, "n", 0, Duration::from_nanos(1));
    EXPECT_TRUE(front->finish_slot_processing(0).has_value());
    std::thread other([front] { front->add_task_time(1, "Slot Check", RUNTIME_WORKER_ID, Duration{}); });
    other.join();
  }
  EXPECT_THAT(capture.events(), ::testing::IsEmpty());
}

std::atomic<int> g_measurements{0};
double slow_measure() {
  g_measurements.fetch_add(1);
  // Long enough that the other readers arrive while it runs.
  volatile std::uint64_t x = calibration_busy_loop(5, 200'000);
  (void)x;
  return 2.5;
}

TEST(RdtscFrequencyCell, ConcurrentFirstReadersWaitForOneMeasurement) {
  Watchdog watchdog;
  for (int round = 0; round < 10; ++round) {
    g_measurements = 0;
    RdtscFrequency cell(slow_measure);
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    std::vector<double> seen(kThreads, 0.0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        seen[t] = cell.get();
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(g_measurements.load(), 1);
    for (const double v : seen) EXPECT_EQ(v, 2.5);
  }
}

}  // namespace
}  // namespace quarn_core::time_buffer
