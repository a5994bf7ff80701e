#include "base/channel.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>

#include "base/fatal.hpp"

namespace quarn_core::base::detail {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "the futex word must be a plain 32-bit word");

// std::chrono::steady_clock is CLOCK_MONOTONIC in libstdc++ on Linux, the clock that
// FUTEX_WAIT_BITSET uses for its absolute timeout (without FUTEX_CLOCK_REALTIME).
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                const ChannelClock::time_point* deadline) noexcept {
  timespec ts{};
  timespec* timeout = nullptr;
  if (deadline != nullptr && *deadline != ChannelClock::time_point::max()) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
    if (ns < 0) ns = 0;
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    timeout = &ts;
  }
  // EAGAIN (the word changed), EINTR and ETIMEDOUT all mean: look again.
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_BITSET_PRIVATE, expected,
          timeout, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void futex_wake_address(std::uint32_t* word) noexcept {
  syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

std::uint32_t WaitContext::wait_until(const ChannelClock::time_point* deadline) noexcept {
  for (;;) {
    const std::uint32_t s = state_.load(std::memory_order_acquire);
    if (s != kWaiting) return s;
    if (deadline != nullptr && ChannelClock::now() >= *deadline) {
      if (try_select(kAborted)) return kAborted;
      return state_.load(std::memory_order_acquire);
    }
    futex_wait(state_, kWaiting, deadline);
  }
}

void Waker::register_waiter(WaitContext* cx, std::uint32_t operation) {
  std::lock_guard lock(mu_);
  entries_.push_back(Entry{cx, operation});
  empty_.store(false, std::memory_order_seq_cst);
}

void Waker::unregister(WaitContext* cx) noexcept {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [cx](const Entry& e) { return e.cx == cx; });
  empty_.store(entries_.empty(), std::memory_order_seq_cst);
}

void Waker::notify_slow() noexcept {
  std::uint32_t* word = nullptr;
  {
    std::lock_guard lock(mu_);
    // Entries whose context another channel selected already, or that aborted, stay until their
    // thread unregisters them; skip them and wake the first one still waiting.
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->cx->try_select(WaitContext::kFirstOperation + it->operation)) {
        word = it->cx->futex_word();
        entries_.erase(it);
        break;
      }
    }
    empty_.store(entries_.empty(), std::memory_order_seq_cst);
  }
  // Woken outside the lock, so that the woken thread does not block at once on this lock when
  // it unregisters. Its context may be gone by now: FUTEX_WAKE only uses the address as a key
  // and never touches the memory, and a stray wake-up of a later wait at the same address is
  // harmless (every futex wait re-checks its word).
  if (word != nullptr) futex_wake_address(word);
}

void Waker::disconnect() noexcept {
  std::lock_guard lock(mu_);
  for (const Entry& e : entries_) {
    if (e.cx->try_select(WaitContext::kFirstOperation + e.operation)) e.cx->unpark();
  }
}

std::size_t Waker::waiting() const noexcept {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void fatal_bad_capacity(std::size_t capacity) {
  fatal("bounded channel capacity must be between 1 and 2^62, not {}", capacity);
}

}  // namespace quarn_core::base::detail
