#pragma once
// CPU-level helpers for short waits: the cache-line size that shared counters are padded to, the
// pause hint, and an exponential back-off. One home for them; every spinning loop uses these.

#include <algorithm>
#include <cstddef>
#include <thread>

namespace quarn_core::base {

// Counters written by different threads sit on lines of their own. 128 rather than 64: Intel
// cores prefetch cache lines in adjacent pairs, so two hot words 64 bytes apart still contend.
inline constexpr std::size_t kCacheLine = 128;

// The spin-wait hint: lets the sibling hyper-thread run and saves power while polling.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// Exponential back-off: spin() pauses 1, 2, 4 … 64 times; snooze() does the same and then yields
// the CPU; is_completed() says the caller has waited long enough to park.
class Backoff {
 public:
  void spin() noexcept {
    const unsigned n = 1u << std::min(step_, kSpinLimit);
    for (unsigned i = 0; i < n; ++i) cpu_relax();
    if (step_ <= kSpinLimit) ++step_;
  }
  void snooze() noexcept {
    if (step_ <= kSpinLimit) {
      const unsigned n = 1u << step_;
      for (unsigned i = 0; i < n; ++i) cpu_relax();
    } else {
      std::this_thread::yield();
    }
    if (step_ <= kYieldLimit) ++step_;
  }
  bool is_completed() const noexcept { return step_ > kYieldLimit; }
  void reset() noexcept { step_ = 0; }

 private:
  static constexpr unsigned kSpinLimit = 6;
  static constexpr unsigned kYieldLimit = 10;
  unsigned step_ = 0;
};

}  // namespace quarn_core::base
