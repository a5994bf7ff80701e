#include "base/striped_counter.hpp"

#include <gtest/gtest.h>
#include <quarn_testing/watchdog.hpp>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace quarn_core::base {
namespace {

// Owner threads count on their own lines while more outside threads than there are shared lines
// count on the shared ones; a reader sums meanwhile and never sees a sum go back. Every count
// arrives, on its own counter.
TEST(StripedCounters, CountsOfOwnersAndOutsideThreadsAllArrive) {
  quarn_testing::Watchdog watchdog;
  constexpr std::size_t kOwners = 3, kOutside = StripedCounters<2>::kSharedLines + 3, kEach = 20'000;
  StripedCounters<2> counts;
  counts.reset(kOwners);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kOwners + kOutside; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = 0; i < kEach; ++i) {
        counts.add(0, t);  // t >= kOwners: an outside thread, on a shared line
        if (i % 2 == 0) counts.add(1, t);
      }
    });
  }
  std::uint64_t last = 0;
  for (std::uint64_t now = 0; (now = counts.sum(0)) < (kOwners + kOutside) * kEach;) {
    EXPECT_GE(now, last);
    last = now;
    std::this_thread::yield();
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counts.sum(0), (kOwners + kOutside) * kEach);
  EXPECT_EQ(counts.sum(1), (kOwners + kOutside) * (kEach / 2));
}

}  // namespace
}  // namespace quarn_core::base
