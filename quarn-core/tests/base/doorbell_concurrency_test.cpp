#include "base/doorbell.hpp"

#include <gtest/gtest.h>
#include <quarn_testing/watchdog.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace quarn_core::base {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Where the sleeper yields inside its wait, to widen one window of the sleep decision against a
// ringer that publishes meanwhile.
enum class YieldAt { Nowhere, BeforeLook, AfterLook };

// A ringer publishes items one at a time, each once the sleeper has taken the one before, and
// rings after each; so every item lands while the sleeper heads for sleep. The sleeper waits with
// a deadline far beyond the test's length: a lost ring would hold it there until the watchdog
// ends the run, and a wait that lasted near the deadline is counted as one.
TEST(Doorbell, NoRingIsLostAtTheSleepDecision) {
  quarn_testing::Watchdog watchdog;
  constexpr std::uint64_t kItems = 4'000;
  for (const YieldAt at : {YieldAt::Nowhere, YieldAt::BeforeLook, YieldAt::AfterLook}) {
    SCOPED_TRACE(static_cast<int>(at));
    Doorbell bell;
    std::atomic<std::uint64_t> published{0}, taken{0};
    std::uint64_t long_waits = 0;
    std::thread sleeper([&] {
      for (std::uint64_t mine = 0; mine < kItems;) {
        if (published.load(std::memory_order_seq_cst) > mine) {
          taken.store(++mine, std::memory_order_release);
          continue;
        }
        const auto start = Clock::now();
        bell.wait(start + 60s, [&] {
          if (at == YieldAt::BeforeLook) std::this_thread::yield();
          const bool work = published.load(std::memory_order_seq_cst) > mine;
          if (at == YieldAt::AfterLook) std::this_thread::yield();
          return work;
        });
        if (Clock::now() - start > 10s) ++long_waits;
      }
    });
    for (std::uint64_t i = 0; i < kItems; ++i) {
      while (taken.load(std::memory_order_acquire) < i) std::this_thread::yield();
      published.fetch_add(1, std::memory_order_seq_cst);
      bell.ring();
    }
    sleeper.join();
    EXPECT_EQ(taken.load(), kItems);
    EXPECT_EQ(long_waits, 0u);
    EXPECT_EQ(bell.sleepers(), 0u);
  }
}

TEST(Doorbell, AWaitEndsAtOnceWithWorkAtItsDeadlineWithoutARing) {
  Doorbell bell;
  bell.ring();  // no sleeper: nothing to wake, nothing kept for later
  const auto start = Clock::now();
  bell.wait(start + 60s, [] { return true; });
  EXPECT_LT(Clock::now() - start, 10s) << "work was there: no sleep";

  const auto again = Clock::now();
  bell.wait(again + 20ms, [] { return false; });
  EXPECT_GE(Clock::now() - again, 20ms) << "an earlier ring must not end a later wait";
  EXPECT_EQ(bell.sleepers(), 0u);
}

}  // namespace
}  // namespace quarn_core::base
