#pragma once
// A bell that idle threads sleep on and busy threads ring after they publish work for them.
//
// Protocol (every access sequentially consistent):
//  - A sleeper counts itself in `sleepers`, reads the ring count, looks for work (`has_work`) and
//    only then waits on the futex while the count still reads what it read.
//  - A ringer publishes its work first, then reads `sleepers`: 0 means no sleeper had counted
//    itself yet, so any later sleeper's look comes after the work and sees it; otherwise it
//    advances the ring count and wakes every sleeper. A sleeper that read the count before the
//    advance either finds the futex word changed (the kernel refuses to sleep) or is woken; one
//    that read it after looks for work after the publication.
// A ring with no sleeper is one load of a line that only sleepers write, so busy threads may ring
// on every piece of work they publish. Sleepers always pass a deadline: a ring is an early
// wake-up, never the only way out.

#include "base/futex.hpp"
#include "base/spin.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

namespace quarn_core::base {

class Doorbell {
 public:
  Doorbell() = default;
  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;

  // After publishing work: wakes every sleeper, if there is one.
  void ring() noexcept {
    if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
    rings_.fetch_add(1, std::memory_order_seq_cst);
    futex_wake(rings_, std::numeric_limits<int>::max());
  }

  // Sleeps until a ring or `deadline`, unless `has_work()` reads true once the caller is counted.
  // Returns without telling why: the caller looks for work again either way.
  template <class HasWork>
  void wait(std::chrono::steady_clock::time_point deadline, HasWork&& has_work) noexcept {
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    const std::uint32_t seen = rings_.load(std::memory_order_seq_cst);
    if (!has_work()) futex_wait(rings_, seen, &deadline);
    sleepers_.fetch_sub(1, std::memory_order_seq_cst);
  }

  std::uint32_t sleepers() const noexcept { return sleepers_.load(std::memory_order_seq_cst); }

 private:
  alignas(kCacheLine) std::atomic<std::uint32_t> rings_{0};
  std::atomic<std::uint32_t> sleepers_{0};
};

}  // namespace quarn_core::base
