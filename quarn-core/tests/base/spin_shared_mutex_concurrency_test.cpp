#include "base/spin_shared_mutex.hpp"

#include <gtest/gtest.h>
#include <quarn_testing/watchdog.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace quarn_core::base {
namespace {

// Writers keep two plain words equal under the lock; readers under the shared lock must never see
// them differ, and no increment may be lost. Readers that take the lock back to back must not keep
// the writers out: the run ends (the watchdog fails it otherwise).
TEST(SpinSharedMutex, WritersExcludeEveryoneAndReadersSeeWholeUpdates) {
  quarn_testing::Watchdog watchdog;
  constexpr int kWriters = 3;
  constexpr int kReaders = 3;
  constexpr std::uint64_t kWrites = 5'000;
  SpinSharedMutex m;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::atomic<bool> writers_done{false};
  std::atomic<std::uint64_t> torn{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      while (!writers_done.load(std::memory_order_acquire)) {
        std::shared_lock lock(m);
        if (a != b) torn.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&] {
      for (std::uint64_t i = 0; i < kWrites; ++i) {
        std::unique_lock lock(m);
        ++a;
        std::this_thread::yield();  // widen the window a reader could slip into
        ++b;
      }
    });
  }
  for (auto& t : writers) t.join();
  writers_done.store(true, std::memory_order_release);
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_EQ(a, kWriters * kWrites);
  EXPECT_EQ(b, kWriters * kWrites);
}

TEST(SpinSharedMutex, TryLockRespectsHolders) {
  SpinSharedMutex m;
  ASSERT_TRUE(m.try_lock_shared());
  ASSERT_TRUE(m.try_lock_shared());
  EXPECT_FALSE(m.try_lock());
  m.unlock_shared();
  m.unlock_shared();
  ASSERT_TRUE(m.try_lock());
  EXPECT_FALSE(m.try_lock_shared());
  EXPECT_FALSE(m.try_lock());
  m.unlock();
  EXPECT_TRUE(m.try_lock_shared());
  m.unlock_shared();
}

}  // namespace
}  // namespace quarn_core::base
