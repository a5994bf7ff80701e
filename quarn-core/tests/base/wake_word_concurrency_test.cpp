#include "base/wake_word.hpp"

#include <gtest/gtest.h>
#include <quarn_testing/watchdog.hpp>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace quarn_core::base {
namespace {

// Where the sleeping side of the handshake below yields, to widen one window of the sleep
// decision against a producer that publishes meanwhile.
enum class YieldAt { Nowhere, AfterPrepare, BeforeWait };

// A producer publishes items one at a time, each once the consumer has taken the one before, and
// claims the consumer's word after each; so every item lands while the consumer heads for sleep.
// The consumer takes what is published, and with nothing left stores kAsleep, looks once more
// and waits without a deadline. A lost wake-up leaves it asleep with an item published: the
// watchdog ends the run. Every item is taken, and the consumer is woken at most once per item.
TEST(WakeWord, NoWakeUpIsLostAtTheSleepDecision) {
  quarn_testing::Watchdog watchdog;
  constexpr std::uint64_t kItems = 4'000;
  for (const YieldAt at : {YieldAt::Nowhere, YieldAt::AfterPrepare, YieldAt::BeforeWait}) {
    SCOPED_TRACE(static_cast<int>(at));
    WakeWord word;
    std::atomic<std::uint64_t> published{0}, taken{0};
    std::uint64_t claims = 0, woken = 0;
    std::thread consumer([&] {
      for (std::uint64_t mine = 0; mine < kItems;) {
        if (published.load(std::memory_order_seq_cst) > mine) {
          taken.store(++mine, std::memory_order_release);
          continue;
        }
        word.prepare_sleep();
        if (at == YieldAt::AfterPrepare) std::this_thread::yield();
        if (published.load(std::memory_order_seq_cst) > mine && word.cancel_sleep()) continue;
        if (at == YieldAt::BeforeWait) std::this_thread::yield();
        EXPECT_EQ(word.wait(), WakeWord::kClaimed);
        ++woken;
        word.set_awake();
      }
    });
    for (std::uint64_t i = 0; i < kItems; ++i) {
      while (taken.load(std::memory_order_acquire) < i) std::this_thread::yield();
      published.fetch_add(1, std::memory_order_seq_cst);
      if (word.try_claim()) {
        ++claims;
        word.wake();
      }
    }
    consumer.join();
    EXPECT_EQ(taken.load(), kItems);
    EXPECT_EQ(woken, claims);
    EXPECT_LE(woken, kItems);
    EXPECT_EQ(word.load(), WakeWord::kAwake);
  }
}

// Two wakers claim a one-shot word (starting kAsleep) with tags 0 and 1 while its owner cancels:
// exactly one of the three wins, and the word ends as that one wrote it.
TEST(WakeWord, OneOfClaimsAndCancelWins) {
  quarn_testing::Watchdog watchdog;
  constexpr int kRounds = 3'000;
  struct Round {
    WakeWord word{WakeWord::kAsleep};
    std::atomic<bool> claimed[2]{false, false};
    bool cancelled = false;
  };
  std::vector<Round> rounds(kRounds);
  std::barrier sync(3);
  auto waker = [&](std::uint32_t tag) {
    for (Round& r : rounds) {
      sync.arrive_and_wait();
      if (r.word.try_claim(tag)) r.claimed[tag].store(true, std::memory_order_relaxed);
    }
  };
  std::thread w0(waker, 0), w1(waker, 1);
  for (Round& r : rounds) {
    sync.arrive_and_wait();
    r.cancelled = r.word.cancel_sleep();
  }
  w0.join();
  w1.join();
  for (Round& r : rounds) {
    const bool c0 = r.claimed[0].load(), c1 = r.claimed[1].load();
    ASSERT_EQ(int{r.cancelled} + int{c0} + int{c1}, 1);
    const std::uint32_t expected = r.cancelled ? WakeWord::kAwake : WakeWord::kClaimed + (c1 ? 1 : 0);
    ASSERT_EQ(r.word.load(), expected);
    ASSERT_EQ(r.word.wait(), expected);  // not asleep: returns at once with the claim
  }
}

// How a wait ends without a waker or with one that came first.
TEST(WakeWord, WaitEnds) {
  quarn_testing::Watchdog watchdog;
  const auto past = WakeWord::Clock::now();
  const auto soon = WakeWord::Clock::now() + std::chrono::milliseconds(2);
  struct Case {
    const char* name;
    bool claim_first;
    const WakeWord::Clock::time_point* deadline;
    bool give_up;
    std::uint32_t result;
  };
  const Case cases[] = {
      {"deadline passed", false, &past, false, WakeWord::kAwake},
      {"deadline ahead", false, &soon, false, WakeWord::kAwake},
      {"given up", false, nullptr, true, WakeWord::kAwake},
      {"claimed before the wait", true, nullptr, false, WakeWord::kClaimed + 5},
      {"claimed, deadline passed", true, &past, true, WakeWord::kClaimed + 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WakeWord word;
    EXPECT_FALSE(word.try_claim()) << "an awake word is not claimed";
    word.prepare_sleep();
    if (c.claim_first) {
      ASSERT_TRUE(word.try_claim(5));
      EXPECT_FALSE(word.try_claim(6)) << "a claim is won once";
    }
    EXPECT_EQ(word.wait(c.deadline, [&] { return c.give_up; }), c.result);
    EXPECT_EQ(word.load(), c.result);
    EXPECT_FALSE(word.cancel_sleep());
    word.set_awake();
  }
}

}  // namespace
}  // namespace quarn_core::base
