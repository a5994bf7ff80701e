#pragma once
// Linux futex calls on a 32-bit atomic word. std::atomic::wait/notify would do the same, but
// libstdc++ keeps a waiter table of its own behind them, takes no deadline, and our callers
// already count their sleepers.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace quarn_core::base {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "a futex word must be a plain 32-bit word");

// Sleeps while `word` holds `expected`, at most until `deadline` (steady clock; null or
// time_point::max() waits without limit). The wait may end early (a signal, a spurious wake, the
// word changed before the call): callers re-check their condition.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                const std::chrono::steady_clock::time_point* deadline = nullptr) noexcept;

// Wakes up to `count` threads sleeping on the word at `word` (the word itself is not touched, so
// the address may belong to an object that is being released).
void futex_wake_address(std::uint32_t* word, int count = 1) noexcept;

inline void futex_wake(std::atomic<std::uint32_t>& word, int count = 1) noexcept {
  futex_wake_address(reinterpret_cast<std::uint32_t*>(&word), count);
}

}  // namespace quarn_core::base
