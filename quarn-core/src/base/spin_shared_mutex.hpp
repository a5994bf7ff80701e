#pragma once
// A reader-writer lock for sections of a few hundred nanoseconds that several threads take at a
// high rate (the slot tables, taken once per frame completion by whichever worker completes it).
// `std::shared_mutex` parks a waiter in the kernel and its unlock then pays a futex wake: at
// hundreds of thousands of holds a second that system call costs more than the sections it
// guards. Here a waiter looks again after every pause hint, for as long as a few hundred sections
// take, and only then yields between looks; it never sleeps. (An exponential back-off overshoots
// sections this short: a waiter that has backed off to tens of pauses finds the lock free long
// before it looks.) Writers take precedence over new readers so that a steady stream of readers
// cannot keep a writer out. Meets the SharedMutex requirements, so `std::unique_lock` and
// `std::shared_lock` take it.

#include "base/spin.hpp"

#include <atomic>
#include <cstdint>
#include <thread>

namespace quarn_core::base {

class SpinSharedMutex {
 public:
  void lock() noexcept {
    Waiter wait;
    // Announce the writer first (new readers stay out), then wait for the readers to leave.
    for (;;) {
      std::uint32_t s = state_.load(std::memory_order_relaxed);
      if ((s & kWriter) == 0 && state_.compare_exchange_weak(s, s | kWriter, std::memory_order_acquire)) break;
      wait();
    }
    while ((state_.load(std::memory_order_acquire) & kReaders) != 0) wait();
  }
  bool try_lock() noexcept {
    std::uint32_t s = 0;
    return state_.compare_exchange_strong(s, kWriter, std::memory_order_acquire);
  }
  void unlock() noexcept { state_.fetch_and(~kWriter, std::memory_order_release); }

  void lock_shared() noexcept {
    Waiter wait;
    while (!try_lock_shared()) wait();
  }
  bool try_lock_shared() noexcept {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    while ((s & kWriter) == 0) {
      if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire)) return true;
    }
    return false;
  }
  void unlock_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }

 private:
  // One pause per look for the first kSpins looks, then a yield per look.
  struct Waiter {
    static constexpr unsigned kSpins = 1024;
    unsigned looks = 0;
    void operator()() noexcept {
      if (looks < kSpins) {
        ++looks;
        cpu_relax();
      } else {
        std::this_thread::yield();
      }
    }
  };
  static constexpr std::uint32_t kWriter = 1u << 31;
  static constexpr std::uint32_t kReaders = kWriter - 1;
  std::atomic<std::uint32_t> state_{0};
};

}  // namespace quarn_core::base
