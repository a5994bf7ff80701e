#pragma once
// Linux futex calls on a 32-bit atomic word, and the process-wide barrier that lets the side of a
// sleep/wake handshake that runs all the time skip its fence. std::atomic::wait/notify would do
// the futex part, but libstdc++ keeps a waiter table of its own behind them, takes no deadline,
// and our callers already count their sleepers.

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

// An asymmetric barrier (Linux membarrier, private expedited). A thread that calls
// heavy_barrier() is ordered with every other thread of the process as if each of them had run a
// full fence at some point during the call: a store that another thread made before that point
// is visible to the caller's loads after the call, and a store the caller made before the call is
// visible to that thread's loads after that point. So a handshake "A: store x, load y / B: store
// y, load x" needs no fence on A's side (only a compiler barrier) when B calls heavy_barrier()
// between its store and its load. False when the kernel does not offer it (callers fall back to
// sequentially consistent operations on both sides); the registration happens on the first call.
bool heavy_barrier_available() noexcept;
// Only when heavy_barrier_available(). Costs a system call and an interrupt on every CPU that
// runs a thread of the process.
void heavy_barrier() noexcept;

}  // namespace quarn_core::base
