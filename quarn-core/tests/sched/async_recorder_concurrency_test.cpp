#include "sched/async_recorder.hpp"

#include "base/log.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <quarn_testing/temp_dir.hpp>
#include <quarn_testing/watchdog.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quarn_core {
namespace {

namespace fs = std::filesystem;

using quarn_testing::Watchdog;

using quarn_testing::TempDir;

struct Line {
  std::uint64_t slot, job, worker, index;
};

// Parses the data lines of a record file (worker = producing thread, job = its sequence number).
std::vector<Line> read_lines(const fs::path& p) {
  std::vector<Line> out;
  std::FILE* f = std::fopen(p.c_str(), "r");
  if (f == nullptr) return out;
  char header[128];
  if (std::fgets(header, sizeof header, f) == nullptr) {
    std::fclose(f);
    return out;
  }
  unsigned long long slot, job, start, end, worker, task, index;
  while (std::fscanf(f, "%llu,%llu,%llu,%llu,%llu,%llu,%llu\n", &slot, &job, &start, &end, &worker, &task, &index) ==
         7) {
    out.push_back(Line{slot, job, worker, index});
  }
  std::fclose(f);
  return out;
}

// Threads that start sending on the same queues at once (two a queue, neither handed its queue),
// while the collector drains them, each get a lane of their own and lose nothing.
TEST(AsyncRecorderConcurrency, ThreadsThatShareAQueueEachKeepTheirSendOrderAndLoseNothing) {
  Watchdog watchdog;
  TempDir dir;
  constexpr std::uint64_t kThreads = 8;
  constexpr std::uint64_t kPerThread = 10'000;
  for (int round = 0; round < 20; ++round) {
    AsyncRecorder rec(kThreads, 100);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (std::uint64_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const RecordSender sender = rec.senders()[t / 2];  // two threads a queue, neither installed
        ready.fetch_add(1);
        while (ready.load() < static_cast<int>(kThreads)) std::this_thread::yield();
        for (std::uint64_t i = 0; i < kPerThread; ++i) {
          ASSERT_TRUE(sender.send(Record{.slot = t % 3, .job_id = i, .worker = t}));
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(rec.queues_in_use(), kThreads / 2);
    const auto path = dir / "r.csv";
    ASSERT_TRUE(rec.write_to_csv(path.string()));
    std::vector<std::uint64_t> next(kThreads, 0);
    const auto lines = read_lines(path);
    ASSERT_EQ(lines.size(), kThreads * kPerThread) << "round " << round;
    for (const Line& l : lines) {
      ASSERT_LT(l.worker, kThreads);
      ASSERT_EQ(l.job, next[l.worker]++) << "each thread's records in its send order";
    }
  }
}

TEST(AsyncRecorderConcurrency, OneMillionRecordsFromFourThreadsAreAllWritten) {
  Watchdog watchdog;
  constexpr std::size_t kThreads = 4;
  constexpr std::uint64_t kPerThread = 250'000;
  TempDir dir;
  base::LogCapture cap;
  auto rec = std::make_shared<AsyncRecorder>(kThreads, 100);

  std::vector<std::thread> producers;
  for (std::size_t t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      set_worker_recorder(rec->sender_for(t));
      for (std::uint64_t i = 0; i < kPerThread; ++i) {
        submit_record(Record{.start_ns = i, .end_ns = i + 1, .slot = i % 64, .job_id = i, .worker = t, .index = i});
      }
      set_worker_recorder(std::nullopt);
    });
  }
  for (auto& p : producers) p.join();

  const auto path = dir / "million.csv";
  ASSERT_TRUE(rec->write_to_csv(path.string()));
  const auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), kThreads * kPerThread);

  // Every (thread, sequence) pair exactly once, and per slot each thread's rows in send order.
  std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kPerThread, false));
  std::vector<std::vector<std::int64_t>> last(64, std::vector<std::int64_t>(kThreads, -1));
  for (const Line& l : lines) {
    ASSERT_LT(l.worker, kThreads);
    ASSERT_LT(l.job, kPerThread);
    ASSERT_FALSE(seen[l.worker][l.job]);
    seen[l.worker][l.job] = true;
    ASSERT_EQ(l.slot, l.job % 64);
    ASSERT_GT(static_cast<std::int64_t>(l.job), last[l.slot][l.worker]);
    last[l.slot][l.worker] = static_cast<std::int64_t>(l.job);
  }

  bool reported = false;
  for (const auto& e : cap.events()) {
    if (e.message == "records written") {
      reported = true;
      for (const auto& f : e.fields) {
        if (f.key == "total_written") {
          EXPECT_EQ(f.value, "1000000");
        }
      }
    }
  }
  EXPECT_TRUE(reported);
}

TEST(AsyncRecorderConcurrency, WriteHasEveryRecordSentBeforeItWhileProducersGoOn) {
  Watchdog watchdog;
  constexpr std::size_t kThreads = 3;
  constexpr std::uint64_t kBefore = 20'000;
  TempDir dir;
  auto rec = std::make_shared<AsyncRecorder>(kThreads, 100);
  std::atomic<std::size_t> ready{0};
  std::atomic<bool> written{false};

  std::vector<std::thread> producers;
  for (std::size_t t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      set_worker_recorder(rec->sender_for(t));
      std::uint64_t i = 0;
      for (; i < kBefore; ++i) submit_record(Record{.slot = 1, .job_id = i, .worker = t});
      ready.fetch_add(1, std::memory_order_release);
      // Keep sending while the record is being written; these may or may not make it.
      for (std::uint64_t k = 0; k < 200'000 && !written.load(std::memory_order_acquire); ++k, ++i) {
        submit_record(Record{.slot = 1, .job_id = i, .worker = t});
      }
      set_worker_recorder(std::nullopt);
    });
  }
  while (ready.load(std::memory_order_acquire) < kThreads) std::this_thread::yield();

  const auto path = dir / "racing.csv";
  ASSERT_TRUE(rec->write_to_csv(path.string()));
  written.store(true, std::memory_order_release);
  for (auto& p : producers) p.join();

  std::vector<std::uint64_t> count(kThreads, 0);
  for (const Line& l : read_lines(path)) {
    if (l.job < kBefore) ++count[l.worker];
  }
  for (std::size_t t = 0; t < kThreads; ++t) EXPECT_EQ(count[t], kBefore) << "thread " << t;
}

// The thread ids of this process.
std::set<pid_t> task_ids() {
  std::set<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) out.insert(std::stoi(e.path().filename().string()));
  return out;
}

// A stalled collector: a signal handler that holds its thread until released.
std::atomic<bool> collector_held{false};
std::atomic<bool> collector_release{false};
void hold_thread(int) {
  collector_held.store(true);
  while (!collector_release.load()) sched_yield();
}

// The write waits for the collector's last pass however long it takes, never for a fixed pause
// after which it would find nothing published and write no file. The collector is held by a
// signal for well over any such pause while the write runs; the write must not return before the
// collector is released, and then writes every record.
TEST(AsyncRecorderConcurrency, WriteWaitsForTheCollectorHoweverSlowItsLastPass) {
  Watchdog watchdog;
  struct sigaction action {};
  action.sa_handler = hold_thread;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR2, &action, &previous), 0);

  const std::set<pid_t> before = task_ids();
  auto rec = std::make_shared<AsyncRecorder>(1, 100);
  std::vector<pid_t> started;
  for (pid_t t : task_ids()) {
    if (!before.contains(t)) started.push_back(t);
  }
  ASSERT_EQ(started.size(), 1u) << "the collector is the one thread the recorder starts";

  constexpr std::uint64_t kRecords = 1000;
  set_worker_recorder(rec->sender_for(0));
  for (std::uint64_t i = 0; i < kRecords; ++i) submit_record(Record{.slot = 2, .job_id = i});
  set_worker_recorder(std::nullopt);

  // Sent again until the handler runs: ThreadSanitizer's runtime defers signals to points of
  // its own choosing and, under load, has been seen to lose the one signal sent to a thread it
  // had just started (the collector went on collecting and this wait never ended). A signal
  // that arrives once the collector is held or released only finds the flags set.
  while (!collector_held.load()) {
    ASSERT_EQ(syscall(SYS_tgkill, getpid(), started.front(), SIGUSR2), 0);
    for (int i = 0; i < 10'000 && !collector_held.load(); ++i) std::this_thread::yield();
  }

  TempDir dir;
  const auto path = dir / "held.csv";
  std::mutex mutex;
  std::condition_variable cv;
  bool returned = false;
  std::thread writer([&] {
    EXPECT_TRUE(rec->write_to_csv(path.string()));
    std::lock_guard lock(mutex);
    returned = true;
    cv.notify_all();
  });
  bool returned_while_held = false;
  {
    // Ten times the longest pause a writer could reasonably wait instead.
    std::unique_lock lock(mutex);
    returned_while_held = cv.wait_for(lock, std::chrono::seconds(1), [&] { return returned; });
  }
  collector_release.store(true);
  writer.join();
  sigaction(SIGUSR2, &previous, nullptr);

  EXPECT_FALSE(returned_while_held) << "the write returned while the collector had not published";
  EXPECT_EQ(read_lines(path).size(), kRecords);
}

// While the collector is held, a sender fills its lane's room and then goes on in extra blocks
// rather than wait for the collector; once the collector runs again, every record is written in
// send order.
std::atomic<bool> full_collector_held{false};
std::atomic<bool> full_collector_release{false};
void hold_thread_at_full(int) {
  full_collector_held.store(true);
  while (!full_collector_release.load()) sched_yield();
}

TEST(AsyncRecorderConcurrency, AFullQueueOverflowsWithoutWaitingAndKeepsSendOrder) {
  Watchdog watchdog;
  struct sigaction action {};
  action.sa_handler = hold_thread_at_full;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  const std::set<pid_t> before = task_ids();
  auto rec = std::make_shared<AsyncRecorder>(1, 100);
  std::vector<pid_t> started;
  for (pid_t t : task_ids()) {
    if (!before.contains(t)) started.push_back(t);
  }
  ASSERT_EQ(started.size(), 1u) << "the collector is the one thread the recorder starts";
  while (!full_collector_held.load()) {  // sent again until handled (see the test above)
    ASSERT_EQ(syscall(SYS_tgkill, getpid(), started.front(), SIGUSR1), 0);
    for (int i = 0; i < 10'000 && !full_collector_held.load(); ++i) std::this_thread::yield();
  }

  const std::size_t capacity = rec->queue_capacity();
  const std::uint64_t records = 2 * capacity + 7;
  std::atomic<std::uint64_t> sent{0};
  std::thread producer([&] {
    set_worker_recorder(rec->sender_for(0));
    for (std::uint64_t i = 0; i < records; ++i) {
      submit_record(Record{.slot = 5, .job_id = i});
      sent.store(i + 1, std::memory_order_release);
    }
    set_worker_recorder(std::nullopt);
  });
  // The collector is held: every record beyond the lane's room overflows, and the sender goes
  // on without waiting for it (a sender that waited would never finish here).
  producer.join();
  EXPECT_EQ(sent.load(std::memory_order_acquire), records);
  EXPECT_EQ(rec->records_overflowed(), records - capacity);

  full_collector_release.store(true);
  sigaction(SIGUSR1, &previous, nullptr);
  TempDir dir;
  const auto path = dir / "full.csv";
  ASSERT_TRUE(rec->write_to_csv(path.string()));
  const std::vector<Line> lines = read_lines(path);
  ASSERT_EQ(lines.size(), records);
  for (std::uint64_t i = 0; i < records; ++i) EXPECT_EQ(lines[i].job, i) << "in send order";
}

// The last handle of a recorder may go on a thread that nobody waits for (a pool thread ending
// after its pool was released), so its collector can publish while the process exits. Here it
// publishes from inside the exit sequence, ahead of the static destructors, and the two sides
// share only relaxed flags: if the published records were destroyed at exit, ThreadSanitizer
// would see that destruction race with the publication.
namespace exit_race {
std::atomic<bool> release_now{false};
std::atomic<bool> released{false};

void release_and_wait() {
  release_now.store(true, std::memory_order_relaxed);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!released.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
}
}  // namespace exit_race

TEST(AsyncRecorderConcurrency, RecorderReleasedWhileTheProcessExits) {
  auto rec = std::make_shared<AsyncRecorder>(1, 100);
  set_worker_recorder(rec->sender_for(0));
  submit_record(Record{.slot = 3, .job_id = 1});
  set_worker_recorder(std::nullopt);
  std::thread([rec = std::move(rec)]() mutable {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!exit_race::release_now.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    rec.reset();  // stops and joins the collector, which publishes
    exit_race::released.store(true, std::memory_order_relaxed);
  }).detach();
  ASSERT_EQ(std::atexit(exit_race::release_and_wait), 0);
}

// A written recorder has joined its collector: an owner that is never released before the
// process exits (a detached pool worker still winding down) leaves no ended thread unjoined, which
// ThreadSanitizer reports as a leak when this test's process exits.
TEST(AsyncRecorderConcurrency, WritingJoinsTheCollector) {
  const TempDir dir;
  auto rec = std::make_shared<AsyncRecorder>(1, 100);
  ASSERT_TRUE(rec->sender_for(0)->send(Record{.slot = 1, .job_id = 7}));
  ASSERT_TRUE(rec->write_to_csv((dir / "records.csv").string()).has_value());
  EXPECT_EQ(read_lines(dir / "records.csv").size(), 1u);
  static auto* const kNeverReleased = new std::shared_ptr<AsyncRecorder>(std::move(rec));
  (void)kNeverReleased;
}

}  // namespace
}  // namespace quarn_core
