#include "base/futex.hpp"

#include <linux/futex.h>
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

namespace quarn_core::base {

// std::chrono::steady_clock is CLOCK_MONOTONIC in libstdc++ on Linux, the clock that
// FUTEX_WAIT_BITSET uses for its absolute timeout (without FUTEX_CLOCK_REALTIME).
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                const std::chrono::steady_clock::time_point* deadline) noexcept {
  timespec ts{};
  timespec* timeout = nullptr;
  if (deadline != nullptr && *deadline != std::chrono::steady_clock::time_point::max()) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
    if (ns < 0) ns = 0;
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    timeout = &ts;
  }
  // EAGAIN (the word changed), EINTR and ETIMEDOUT all mean: look again.
  (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_BITSET_PRIVATE, expected, timeout,
                  nullptr, FUTEX_BITSET_MATCH_ANY);
}

void futex_wake_address(std::uint32_t* word, int count) noexcept {
  (void)::syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

bool heavy_barrier_available() noexcept {
  static const bool available = [] {
    const long commands = ::syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    if (commands < 0 || (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return false;
    return ::syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
  }();
  return available;
}

void heavy_barrier() noexcept {
  // Fails only when not registered, which heavy_barrier_available() rules out.
  (void)::syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
}

}  // namespace quarn_core::base
