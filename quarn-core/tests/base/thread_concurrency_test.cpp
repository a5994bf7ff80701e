/*
 * Runs the Thread wrapper, PoisonMutex and logging across real threads. Thread::spawn takes
 * ThreadOptions (name, stack size, CPU pin, what a fatal error does) and returns an expected: a
 * handle, or error text that each test prints on failure. join returns an expected too; under
 * OnFatal::Report its error carries the fatal message. The tests cover joining from outside, from
 * the thread itself, from ~Thread and from move-assignment, then poisoning of a PoisonMutex whose
 * guard is released by a failure, and in-order delivery of log events while another thread swaps
 * the filter.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <quarn_testing/watchdog.hpp>
#include "base/fatal.hpp"
#include "base/log.hpp"
#include "base/poison_mutex.hpp"
#include "base/thread.hpp"

namespace quarn_core::base {
namespace {

using quarn_testing::Watchdog;

// Each TEST_F here builds a fresh fixture, so each one runs under its own Watchdog and a hang
// fails instead of stalling; the death test uses plain TEST and has none.
class ThreadTest : public testing::Test {
  Watchdog watchdog_;
};

// OnFatal::Report makes a fatal error in the body come back as join's error instead of ending the
// process. Stack size and pin are left unset.
ThreadOptions reporting(std::string name) {
  return ThreadOptions{.name = std::move(name), .stack_size = {}, .pin_cpu = {}, .on_fatal = OnFatal::Report};
}

// The buffer is zeroed, and larger than the 16 bytes Linux keeps for a thread name, so the result
// is terminated even when the call fails.
std::string current_thread_name() {
  char name[64] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// ---- the thread wrapper -----------------------------------------------------------------------

TEST_F(ThreadTest, JoinWaitsForTheBodyAndReleasesWhatItCaptured) {
  bool ran = false;
  auto captured = std::make_shared<int>(7);
  // `captured` is copied into the body, so its use count drops back to 1 only once the body's copy
  // has been destroyed.
  auto thread = Thread::spawn(reporting("body"), [&ran, captured] { ran = *captured == 7; });
  ASSERT_TRUE(thread.has_value()) << thread.error();
  EXPECT_TRUE(thread->joinable());
  EXPECT_FALSE(thread->is_current());
  EXPECT_TRUE(thread->join().has_value());
  EXPECT_TRUE(ran);
  EXPECT_EQ(captured.use_count(), 1);  // the body was destroyed on its thread before join returned
  EXPECT_FALSE(thread->joinable());
  // A second join fails with text; it does not wait or crash.
  EXPECT_EQ(thread->join().error(), "thread is not joinable");
}

// Under Report the fatal text goes both to join's error and to stderr, with a newline only on
// stderr. The body is still destroyed, so the capture's count drops back to 1.
TEST_F(ThreadTest, AFatalErrorIsReportedByTheJoinAndOnStandardError) {
  auto captured = std::make_shared<int>(1);
  // Capture starts before the spawn so the thread's write is caught. It is read back only after
  // join, when that write is sure to be done.
  testing::internal::CaptureStderr();
  auto thread = Thread::spawn(reporting("collector"), [captured] { fatal("collector failed: {}", *captured); });
  ASSERT_TRUE(thread.has_value()) << thread.error();
  const auto joined = thread->join();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error(), "collector failed: 1");
  EXPECT_EQ(err, "collector failed: 1\n");
  EXPECT_EQ(captured.use_count(), 1);
}

// Without on_fatal, the default ends the whole process with status 101. The trailing _Exit(0) runs
// only if it did not, and status 0 then fails the check. The "threadsafe" style runs the statement
// in a newly started copy of the test binary, because the statement spawns a thread.
TEST(ThreadDeathTest, AFatalErrorEndsTheProcessWith101ByDefault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto thread = Thread::spawn(ThreadOptions{.name = "worker-0"}, [] { fatal("Failed on {}", "worker-0"); });
        (void)thread->join();
        std::_Exit(0);
      },
      testing::ExitedWithCode(101), "Failed on worker-0");
}

// A Linux thread name holds 15 bytes. "resolution-thread-12" keeps bytes 1 to 15,
// "resolution-thre". In the third case the 14 letters fill bytes 1 to 14 and the character takes
// bytes 15 and 16, so keeping 15 bytes would split it; it is dropped whole, leaving 14 bytes.
TEST_F(ThreadTest, TheNameIsCutTo15BytesAtACharacterBoundary) {
  struct Case {
    std::string given;
    std::string expected;
  };
  const Case cases[] = {
      {"worker-3", "worker-3"},
      {"resolution-thread-12", "resolution-thre"},
      {"abcdefghijklmn\xC3\xA9", "abcdefghijklmn"},  // a two-byte character across byte 15
  };
  for (const auto& c : cases) {
    std::string seen;
    auto thread = Thread::spawn(reporting(c.given), [&seen] { seen = current_thread_name(); });
    ASSERT_TRUE(thread.has_value()) << thread.error();
    ASSERT_TRUE(thread->join().has_value());
    EXPECT_EQ(seen, c.expected);
  }
}

TEST_F(ThreadTest, TheStackHasAtLeastTheRequestedSize) {
  // The requests are 1 byte, 2 MiB and 3 MiB plus 5 bytes. The system may round a request up, so
  // only "at least" is checked. If pthread_getattr_np fails, size stays 0 and the check fails for
  // every request.
  for (const std::size_t requested : {std::size_t{1}, std::size_t{2} << 20, (std::size_t{3} << 20) + 5}) {
    std::size_t size = 0;
    ThreadOptions options = reporting("stack");
    options.stack_size = requested;
    auto thread = Thread::spawn(std::move(options), [&size] {
      pthread_attr_t attr;
      if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
      }
    });
    ASSERT_TRUE(thread.has_value()) << thread.error();
    ASSERT_TRUE(thread->join().has_value());
    EXPECT_GE(size, requested);
  }
}

TEST_F(ThreadTest, PinsToAnAllowedCpu) {
  // The allowed set must come back sorted and strictly rising; the loop checks each neighbouring
  // pair.
  const auto cpus = process_affinity_cpus();
  ASSERT_FALSE(cpus.empty());
  for (std::size_t i = 1; i < cpus.size(); ++i) EXPECT_LT(cpus[i - 1], cpus[i]);

  // Pinned at spawn to the first and the last allowed CPU, the body sees its allowed set shrunk to
  // that one CPU and is running on it.
  for (const std::size_t cpu : {cpus.front(), cpus.back()}) {
    std::vector<std::size_t> allowed;
    int running_on = -1;
    ThreadOptions options = reporting("pinned");
    options.pin_cpu = cpu;
    auto thread = Thread::spawn(std::move(options), [&] {
      allowed = process_affinity_cpus();
      running_on = sched_getcpu();
    });
    ASSERT_TRUE(thread.has_value()) << thread.error();
    ASSERT_TRUE(thread->join().has_value());
    EXPECT_THAT(allowed, testing::ElementsAre(cpu));
    EXPECT_EQ(running_on, static_cast<int>(cpu));
  }

  // The same result must follow when a running thread pins itself with pin_current_thread.
  bool pinned = false;
  std::vector<std::size_t> allowed;
  auto thread = Thread::spawn(reporting("pin-self"), [&] {
    pinned = pin_current_thread(cpus.back());
    allowed = process_affinity_cpus();
  });
  ASSERT_TRUE(thread.has_value()) << thread.error();
  ASSERT_TRUE(thread->join().has_value());
  EXPECT_TRUE(pinned);
  EXPECT_THAT(allowed, testing::ElementsAre(cpus.back()));
}

// The affinity set has 1024 places, CPUs 0 to 1023, so CPU 1024 is refused both by
// pin_current_thread and by spawn, and spawn fails before the body runs.
TEST_F(ThreadTest, ACpuBeyondTheSetIsRefused) {
  EXPECT_FALSE(pin_current_thread(1024));
  ThreadOptions options = reporting("pinned");
  options.pin_cpu = 1024;
  bool ran = false;
  auto thread = Thread::spawn(std::move(options), [&ran] { ran = true; });
  ASSERT_FALSE(thread.has_value());
  EXPECT_EQ(thread.error(), "CPU 1024 is outside the 1024-CPU affinity set");
  EXPECT_FALSE(ran);
}

// The handle exists only after spawn returns and is moved into `thread`, so its address is sent
// through a promise the body waits on. A thread cannot wait for itself, so join from inside
// detaches it and still reports success. Both sides then see the handle as not joinable.
TEST_F(ThreadTest, AJoinFromTheThreadItselfDetachesIt) {
  std::promise<Thread*> handle;
  std::promise<bool> outcome;
  auto spawned = Thread::spawn(reporting("self-join"), [handle_future = handle.get_future(), &outcome]() mutable {
    Thread* self = handle_future.get();
    const bool current = self->is_current();
    const bool joined = self->join().has_value();
    outcome.set_value(current && joined && !self->joinable());
  });
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  Thread thread = std::move(*spawned);
  handle.set_value(&thread);
  EXPECT_TRUE(outcome.get_future().get());
  EXPECT_FALSE(thread.joinable());
}

// The main thread drops its owner before releasing the body, so the body's copy is the last one
// (use count 1). Resetting it runs ~Thread on the thread itself, which must detach rather than
// join itself.
TEST_F(ThreadTest, TheLastOwnerReleasedOnTheThreadDetachesIt) {
  std::promise<std::shared_ptr<Thread>> handle;
  std::promise<void> main_released;
  std::promise<bool> outcome;
  auto spawned = Thread::spawn(reporting("owner"), [handle_future = handle.get_future(),
                                                    released = main_released.get_future(), &outcome]() mutable {
    std::shared_ptr<Thread> self = handle_future.get();
    released.get();
    const bool last_and_current = self.use_count() == 1 && self->is_current();
    self.reset();  // ~Thread on its own thread
    outcome.set_value(last_and_current);
  });
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  auto holder = std::make_shared<Thread>(std::move(*spawned));
  handle.set_value(holder);
  holder.reset();
  main_released.set_value();
  EXPECT_TRUE(outcome.get_future().get());
}

// No round calls join: the Thread leaves scope at the block's end and its destructor joins. That
// is why the plain read of `value` afterwards is ordered after the body's write. Fifty rounds
// repeat the check.
TEST_F(ThreadTest, TheDestructorJoins) {
  std::atomic<int> finished{0};
  for (int round = 0; round < 50; ++round) {
    int value = 0;
    {
      auto thread = Thread::spawn(reporting("scoped"), [&value, &finished] {
        value = 1;
        finished.fetch_add(1, std::memory_order_relaxed);
      });
      ASSERT_TRUE(thread.has_value()) << thread.error();
    }
    EXPECT_EQ(value, 1);  // a plain read: the sanitizer sees the join
  }
  EXPECT_EQ(finished.load(), 50);
}

TEST_F(ThreadTest, MoveAssignmentJoinsTheThreadItReplaces) {
  int first = 0;
  auto a = Thread::spawn(reporting("a"), [&first] { first = 1; });
  auto b = Thread::spawn(reporting("b"), [] {});
  ASSERT_TRUE(a.has_value() && b.has_value());
  Thread thread = std::move(*a);
  // Assigning over a joinable Thread joins the one it replaces first, so `first` is already 1 on
  // the next line. The moved-from `a` is left not joinable.
  thread = std::move(*b);
  EXPECT_EQ(first, 1);
  EXPECT_FALSE(a->joinable());
  EXPECT_TRUE(thread.join().has_value());
}

// ---- PoisonMutex ------------------------------------------------------------------------------

TEST_F(ThreadTest, AFatalErrorWhileHoldingTheLockPoisonsIt) {
  PoisonMutex<std::vector<int>> records;
  testing::internal::CaptureStderr();
  // The failure is raised while the guard is held. The guard is released as the failure leaves the
  // body, and that marks the mutex poisoned.
  auto thread = Thread::spawn(reporting("recorder"), [&records] {
    auto guard = records.lock();
    guard->push_back(1);
    fatal("recorder failed");
  });
  ASSERT_TRUE(thread.has_value()) << thread.error();
  const auto joined = thread->join();
  // Stderr is captured only to keep the report out of the test output; the text is dropped.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(joined.error(), "recorder failed");

  // A poisoned mutex still locks. The guard reports the poison, and the data written before the
  // failure, the single 1, is still there.
  EXPECT_TRUE(records.is_poisoned());
  auto guard = records.lock();
  EXPECT_TRUE(guard.poisoned());
  EXPECT_THAT(*guard, testing::ElementsAre(1));
}

// Poison depends on whether releasing the guard is part of the unwinding that left its scope.
// Normal scope exit does not poison, and a throw while the guard is held does. In the third case
// the guard is both taken and released inside a destructor that the unwinding runs, so a check of
// "is any exception in flight" would poison it too; the expectations below rule that out.
TEST_F(ThreadTest, OnlyAGuardDestroyedByUnwindingPoisons) {
  PoisonMutex<int> normal(0);
  { *normal.lock() = 1; }
  EXPECT_FALSE(normal.is_poisoned());
  EXPECT_FALSE(normal.lock().poisoned());

  PoisonMutex<int> unwound(0);
  try {
    auto guard = unwound.lock();
    throw std::runtime_error("half way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(unwound.is_poisoned());
  // try_lock on a free but poisoned mutex still succeeds, and its guard reports the poison.
  EXPECT_TRUE(unwound.try_lock()->poisoned());

  // A guard taken and released inside a destructor that runs during unwinding was not part of
  // the failure.
  PoisonMutex<int> during(0);
  struct LocksInDestructor {
    PoisonMutex<int>* mutex;
    ~LocksInDestructor() { *mutex->lock() += 1; }
  };
  try {
    LocksInDestructor locker{&during};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(during.is_poisoned());
  EXPECT_EQ(*during.lock(), 1);
}

// Four threads each add 20000 times, alternating lock and a spinning try_lock, so the total of
// 80000 shows that both paths exclude each other.
TEST_F(ThreadTest, PoisonMutexExcludesAndTryLockSeesItHeld) {
  PoisonMutex<long> counter(0);
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::vector<Thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    auto thread = Thread::spawn(reporting("add-" + std::to_string(t)), [&counter] {
      for (int i = 0; i < kRounds; ++i) {
        if (i % 2 == 0) {
          ++*counter.lock();
        } else {
          auto guard = counter.try_lock();
          while (!guard) guard = counter.try_lock();
          // The first * opens the result of try_lock, the second reaches the long.
          ++**guard;
        }
      }
    });
    ASSERT_TRUE(thread.has_value()) << thread.error();
    threads.push_back(std::move(*thread));
  }
  for (auto& thread : threads) EXPECT_TRUE(thread.join().has_value());
  EXPECT_EQ(*counter.lock(), long{kThreads} * kRounds);
  EXPECT_FALSE(counter.is_poisoned());

  // `held` makes the main thread wait until the holder owns the lock. `checked` keeps the holder
  // from releasing it until the main thread's try_lock has failed, so that failure is certain
  // rather than timing-dependent.
  std::latch held(1);
  std::latch checked(1);
  auto holder = Thread::spawn(reporting("holder"), [&] {
    auto guard = counter.lock();
    held.count_down();
    checked.wait();
  });
  ASSERT_TRUE(holder.has_value()) << holder.error();
  held.wait();
  EXPECT_FALSE(counter.try_lock().has_value());
  checked.count_down();
  EXPECT_TRUE(holder->join().has_value());
  EXPECT_TRUE(counter.try_lock().has_value());
}

// ---- logging from many threads ----------------------------------------------------------------

TEST_F(ThreadTest, EventsFromManyThreadsAllArriveWhileTheFilterChanges) {
  // Every filter installed here enables quarn_core::x::y at TRACE and nothing for "other".
  LogCapture capture("quarn_core::x=trace");
  constexpr int kThreads = 4;
  constexpr int kEvents = 2000;
  std::vector<Thread> threads;
  // The switcher alternates 500 times between two filters. Both let "quarn_core::x::y" pass at
  // TRACE and keep "other" out, so each swap must change neither which events arrive nor their
  // order.
  auto switcher = Thread::spawn(reporting("filters"), [] {
    for (int i = 0; i < 500; ++i) set_log_filter(i % 2 == 0 ? "quarn_core=trace" : "warn,quarn_core::x=trace", false);
  });
  ASSERT_TRUE(switcher.has_value()) << switcher.error();
  for (int t = 0; t < kThreads; ++t) {
    auto thread = Thread::spawn(reporting("log-" + std::to_string(t)), [t] {
      for (int i = 0; i < kEvents; ++i) {
        QUARN_LOG(Level::Trace, "quarn_core::x::y", "event", {{"thread", std::to_string(t)}, {"i", std::to_string(i)}});
        QUARN_LOG(Level::Trace, "other", "never");
      }
    });
    ASSERT_TRUE(thread.has_value()) << thread.error();
    threads.push_back(std::move(*thread));
  }
  for (auto& thread : threads) EXPECT_TRUE(thread.join().has_value());
  EXPECT_TRUE(switcher->join().has_value());

  // Each thread's events must come back with i equal to 0, 1, 2 and so on in order, with none lost
  // or repeated, even though the threads interleave. A "never" event would fail the target check.
  std::vector<int> next(kThreads, 0);
  for (const auto& event : capture.events()) {
    ASSERT_EQ(event.target, "quarn_core::x::y");
    ASSERT_EQ(event.fields.size(), 2u);
    // The fields keep the order they were passed in: the thread number first, then i.
    const int t = std::stoi(event.fields[0].value);
    ASSERT_EQ(std::stoi(event.fields[1].value), next[t]) << "thread " << t;
    ++next[t];
  }
  EXPECT_THAT(next, testing::Each(kEvents));
}

}  // namespace
}  // namespace quarn_core::base
