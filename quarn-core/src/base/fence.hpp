#pragma once
// A full memory fence (seq_cst) for the store-then-load handshakes of the lock-free protocols:
// a write before the earlier of two such fences is seen by a read after the later one.
//
// GCC's ThreadSanitizer does not take std::atomic_thread_fence. There a seq_cst read-modify-write
// of a word of the calling thread's own stands in for it: on x86-64, where the sanitizer builds
// run, it is the same full barrier in hardware (a locked instruction), and the sanitizer checks
// nothing in it (the data such a handshake publishes goes by release and acquire, which it follows).

#include <atomic>

namespace quarn_core::base {

inline void seq_cst_fence() noexcept {
#if defined(__SANITIZE_THREAD__)
  static thread_local std::atomic<unsigned> word{0};
  word.fetch_add(0, std::memory_order_seq_cst);
#else
  std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

}  // namespace quarn_core::base
