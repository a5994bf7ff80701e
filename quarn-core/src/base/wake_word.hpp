#pragma once
// The word one thread sleeps on and other threads wake it through. Its states:
//
//   kAwake  --(owner: prepare_sleep)-->  kAsleep  --(a waker: try_claim)-->  kClaimed + tag
//     ^                                     |                                      |
//     +-----(owner: cancel_sleep, at its    +                                      |
//     |      deadline or on its own look)                                          |
//     +-----------------------------(owner: set_awake, once back)------------------+
//
// Who writes what: only the owner stores kAsleep and kAwake; a waker only moves kAsleep to a
// claim, by compare-exchange, so of a waker's claim and the owner's cancel_sleep exactly one
// succeeds. The claim carries a tag (kClaimed + i), which a thread waiting on several sources
// reads to learn which one woke it. A claim is handed to one waker only, and the waker that wins
// it owes the futex wake (wake(), or wake_address() when the word may be gone by then).
//
// Ordering: every access is sequentially consistent. The users pair the word with counts and
// queues in a store-load handshake ("owner: store kAsleep, then look for work; waker: publish
// work, then look at the word"), which needs the owner's store and the waker's look in one total
// order; the claim also hands over (release/acquire) what the waker published before it. The
// word changes only when a thread turns idle or is woken, never on a busy path, so the full
// order costs nothing that counts.
//
// Why no wake-up is lost: the owner stores kAsleep before its last look for work and then waits
// only while the word still reads kAsleep. A waker that published before that look is seen by
// it; one that publishes later sees kAsleep and claims the word; a claim that lands before the
// futex call makes the kernel refuse to sleep (the word no longer holds kAsleep), one that lands
// after it is followed by the waker's futex wake.

#include "base/futex.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>

namespace quarn_core::base {

class WakeWord {
 public:
  static constexpr std::uint32_t kAwake = 0;
  static constexpr std::uint32_t kAsleep = 1;
  static constexpr std::uint32_t kClaimed = 2;  // a claim with tag i holds kClaimed + i

  using Clock = std::chrono::steady_clock;

  // kAwake for a thread that sleeps again and again; a one-shot wait may start kAsleep.
  explicit WakeWord(std::uint32_t initial = kAwake) noexcept : word_(initial) {}
  WakeWord(const WakeWord&) = delete;
  WakeWord& operator=(const WakeWord&) = delete;

  // ---- owner ----
  // About to sleep: from here on a waker may claim the word. The owner's last look for work
  // comes after this.
  void prepare_sleep() noexcept { word_.store(kAsleep, std::memory_order_seq_cst); }
  // Takes the word back from kAsleep (work found, or the wait gave up). False when a waker
  // claimed it first: the claim stays in the word and its wake-up is on its way.
  bool cancel_sleep() noexcept {
    std::uint32_t expected = kAsleep;
    return word_.compare_exchange_strong(expected, kAwake, std::memory_order_seq_cst, std::memory_order_seq_cst);
  }
  // Sleeps while the word reads kAsleep. At `deadline` (null: none), or once `give_up()` is true
  // (asked before each futex wait, so also after a spurious wake-up), it cancels the sleep. Returns the
  // word as it ends: kAwake when cancelled, else the claim.
  template <class GiveUp>
  std::uint32_t wait(const Clock::time_point* deadline, GiveUp&& give_up) noexcept {
    for (;;) {
      const std::uint32_t s = word_.load(std::memory_order_seq_cst);
      if (s != kAsleep) return s;
      if ((deadline != nullptr && Clock::now() >= *deadline) || give_up()) {
        if (cancel_sleep()) return kAwake;
        return word_.load(std::memory_order_seq_cst);
      }
      futex_wait(word_, kAsleep, deadline);
    }
  }
  std::uint32_t wait(const Clock::time_point* deadline = nullptr) noexcept {
    return wait(deadline, [] { return false; });
  }
  // Back to kAwake after a claim (or a cancel); only the owner calls it, with no waker able to
  // claim the word (it is not kAsleep).
  void set_awake() noexcept { word_.store(kAwake, std::memory_order_seq_cst); }

  // ---- wakers ----
  // Claims a sleeping owner's word with `tag`; true for the one waker (or none) that wins it,
  // which then calls wake(). Reads before it writes: the words of busy owners are not pulled
  // over in exclusive state.
  bool try_claim(std::uint32_t tag = 0) noexcept {
    std::uint32_t expected = kAsleep;
    return word_.load(std::memory_order_seq_cst) == kAsleep &&
           word_.compare_exchange_strong(expected, kClaimed + tag, std::memory_order_seq_cst,
                                         std::memory_order_seq_cst);
  }
  void wake() noexcept { futex_wake(word_, 1); }
  // The word's address for wake_address(), taken while the owner cannot be gone (the owner may
  // return and release the word as soon as the claim lands).
  std::uint32_t* address() noexcept { return reinterpret_cast<std::uint32_t*>(&word_); }
  static void wake_address(std::uint32_t* address) noexcept { futex_wake_address(address, 1); }

  std::uint32_t load() const noexcept { return word_.load(std::memory_order_seq_cst); }

 private:
  std::atomic<std::uint32_t> word_;
};

}  // namespace quarn_core::base
