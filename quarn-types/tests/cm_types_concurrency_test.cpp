// Sharing values between threads: reference counts and the one-word lock.
#include "quarn_types/cm_types.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <quarn_testing/watchdog.hpp>

namespace quarn_types {
namespace {

using quarn_testing::Watchdog;

// Counts its destructions; reads of `payload` by other threads must happen before it goes.
struct Tracked {
  // Relaxed increments are enough because the tests read this counter only after joining every
  // thread.
  std::atomic<int>* destroyed;
  int payload = 42;
  explicit Tracked(std::atomic<int>* d) : destroyed(d) {}
  ~Tracked() {
    // Overwriting the payload on destruction means a read that came after the object died would
    // tend to change the checked sums.
    payload = -1;
    destroyed->fetch_add(1, std::memory_order_relaxed);
  }
};

constexpr int kThreads = 8;

// Adds the string length to the boxed payload: 11 + 42 = 53 for "shared text", 4 + 42 = 46 for
// "text".
int read_payload(const CmTypes& list) {
  const std::span<const CmTypes> items = *list.as_list();
  int sum = static_cast<int>(items[0].as_str()->size());
  items[1].with_object([&](const BoxedObject& b) { sum += downcast<Tracked>(b)->payload; });
  return sum;
}

TEST(CmTypesConcurrency, EightThreadsCopyAndReleaseOneSharedValue) {
  Watchdog watchdog(std::chrono::seconds(120));
  std::atomic<int> destroyed{0};
  const CmTypes shared =
      CmTypes::VecCmt({CmTypes::String("shared text"), CmTypes::CustomType(AnyBox::make<Tracked>(&destroyed))});
  // The latch releases all eight threads together, so their copies and releases overlap as much as
  // possible.
  std::latch start(kThreads);
  std::atomic<long> checksum{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      long local = 0;
      std::vector<CmTypes> held;
      for (int i = 0; i < 20000; ++i) {
        CmTypes copy = shared;
        local += read_payload(copy);
        held.push_back(std::move(copy));
        // Clearing every 16 items drops copies in batches, so the count rises and falls throughout
        // the loop, not only at the end.
        if (held.size() == 16) held.clear();
      }
      checksum.fetch_add(local, std::memory_order_relaxed);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(checksum.load(), long{kThreads} * 20000 * (11 + 42));
  // Once every thread's copies are gone, only the original holds the list and only the list holds
  // the boxed object, and nothing was destroyed.
  EXPECT_EQ(shared.strong_count(), 1u);
  EXPECT_EQ((*shared.as_list())[1].strong_count(), 1u);
  EXPECT_EQ(destroyed.load(), 0);
}

TEST(CmTypesConcurrency, LastReleaseOnAnyThreadDestroysOnceAfterEveryRead) {
  Watchdog watchdog(std::chrono::seconds(120));
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> destroyed{0};
    std::vector<CmTypes> copies;
    {
      CmTypes value =
          CmTypes::VecCmt({CmTypes::String("text"), CmTypes::CustomType(AnyBox::make<Tracked>(&destroyed))});
      // The eight copies exist before `value` leaves scope, so the threads hold the only
      // references.
      copies.assign(kThreads, value);
    }
    std::latch start(kThreads);
    std::atomic<long> sum{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // The move happens before the latch, so each thread owns its copy when the reads begin.
        CmTypes mine = std::move(copies[static_cast<std::size_t>(t)]);
        start.arrive_and_wait();
        sum.fetch_add(read_payload(mine), std::memory_order_relaxed);
        mine = CmTypes::None();  // one of the threads frees the payload
      });
    }
    for (auto& th : threads) th.join();
    // Whichever thread drops the last copy destroys the object, and it does so exactly once per
    // round.
    ASSERT_EQ(destroyed.load(), 1) << "round " << round;
    ASSERT_EQ(sum.load(), long{kThreads} * (4 + 42));
  }
}

TEST(CmTypesConcurrency, LockWordKeepsWritersExclusive) {
  Watchdog watchdog(std::chrono::seconds(120));
  RwLockWord lock;
  // Even-numbered threads write and odd-numbered threads read; a reader seeing a != b would mean a
  // writer ran during a shared section.
  long a = 0, b = 0;  // guarded by the lock; readers check that they are always equal
  std::atomic<bool> torn{false};
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < 5000; ++i) {
        if (t % 2 == 0) {
          lock.lock();
          ++a;
          ++b;
          lock.unlock();
        } else {
          lock.lock_shared();
          if (a != b) torn.store(true);
          lock.unlock_shared();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(torn.load());
  EXPECT_EQ(a, long{kThreads / 2} * 5000);
  // A zero state means every exclusive and shared lock was released.
  EXPECT_EQ(lock.state, 0u);
}

}  // namespace
}  // namespace quarn_types
