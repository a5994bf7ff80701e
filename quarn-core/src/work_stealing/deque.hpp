#pragma once
// The per-worker deque of the work-stealing pool.

#include "base/spin.hpp"
#include "work_stealing/job.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace quarn_core::work_stealing {

// Chase–Lev work-stealing deque (Lê, Pop, Cohen, Zappa Nardelli, PPoPP 2013), written with
// sequentially consistent operations on `top` and `bottom` instead of stand-alone fences, so
// that ThreadSanitizer follows it. The owner pushes and pops at the bottom; anyone steals at the
// top. Slots are atomics: a thief may read a slot the owner is rewriting, and then loses the CAS.
class JobDeque {
 public:
  JobDeque() : buffer_(new Buffer(kInitialCapacity)) {}
  ~JobDeque() {
    delete buffer_.load(std::memory_order_relaxed);
    for (Buffer* b : retired_) delete b;
  }
  JobDeque(const JobDeque&) = delete;
  JobDeque& operator=(const JobDeque&) = delete;

  // Owner only.
  void push(PoolJob* job) {
    const std::int64_t b = bottom_.load(std::memory_order_relaxed);
    Buffer* buf = buffer_.load(std::memory_order_relaxed);
    // `top` only grows: an old copy overstates the size, so it is re-read only when the buffer
    // looks full. This keeps the owner off the cache line that thieves write.
    if (b - top_cache_ >= buf->capacity) {
      top_cache_ = top_.load(std::memory_order_acquire);
      if (b - top_cache_ >= buf->capacity) buf = grow(buf, top_cache_, b);
    }
    buf->put(b, job);
    // Sequentially consistent: pairs with the sleeper's look at the queues (PoolState::sleep).
    bottom_.store(b + 1, std::memory_order_seq_cst);
  }

  // Owner only: the newest job, or nullptr.
  PoolJob* pop() {
    // An empty deque stays empty for its owner: skip the full barrier below.
    if (bottom_.load(std::memory_order_relaxed) <= top_.load(std::memory_order_relaxed)) return nullptr;
    const std::int64_t b = bottom_.load(std::memory_order_relaxed) - 1;
    Buffer* buf = buffer_.load(std::memory_order_relaxed);
    bottom_.store(b, std::memory_order_seq_cst);
    std::int64_t t = top_.load(std::memory_order_seq_cst);
    if (t > b) {
      bottom_.store(b + 1, std::memory_order_relaxed);
      return nullptr;
    }
    PoolJob* job = buf->get(b);
    if (t == b) {
      // The last job: race the thieves for it.
      if (!top_.compare_exchange_strong(t, t + 1, std::memory_order_seq_cst, std::memory_order_relaxed)) {
        job = nullptr;
      }
      bottom_.store(b + 1, std::memory_order_relaxed);
    }
    return job;
  }

  // Anyone: the oldest job, or nullptr when empty or when another thread won it.
  PoolJob* steal() {
    std::int64_t t = top_.load(std::memory_order_seq_cst);
    const std::int64_t b = bottom_.load(std::memory_order_seq_cst);
    if (t >= b) return nullptr;
    Buffer* buf = buffer_.load(std::memory_order_acquire);
    PoolJob* job = buf->get(t);
    if (!top_.compare_exchange_strong(t, t + 1, std::memory_order_seq_cst, std::memory_order_relaxed)) {
      return nullptr;
    }
    return job;
  }

  bool looks_empty() const noexcept {
    return top_.load(std::memory_order_seq_cst) >= bottom_.load(std::memory_order_seq_cst);
  }

 private:
  static constexpr std::int64_t kInitialCapacity = 256;

  struct Buffer {
    explicit Buffer(std::int64_t cap) : capacity(cap), slots(new std::atomic<PoolJob*>[static_cast<std::size_t>(cap)]) {}
    PoolJob* get(std::int64_t i) const noexcept { return slots[i & (capacity - 1)].load(std::memory_order_relaxed); }
    void put(std::int64_t i, PoolJob* job) noexcept { slots[i & (capacity - 1)].store(job, std::memory_order_relaxed); }
    const std::int64_t capacity;  // a power of two
    std::unique_ptr<std::atomic<PoolJob*>[]> slots;
  };

  // Owner only. The old buffer stays readable for thieves until the deque goes away.
  Buffer* grow(Buffer* old, std::int64_t t, std::int64_t b) {
    auto* bigger = new Buffer(old->capacity * 2);
    for (std::int64_t i = t; i < b; ++i) bigger->put(i, old->get(i));
    retired_.push_back(old);
    buffer_.store(bigger, std::memory_order_release);
    return bigger;
  }

  alignas(base::kCacheLine) std::atomic<std::int64_t> top_{0};
  alignas(base::kCacheLine) std::atomic<std::int64_t> bottom_{0};
  std::atomic<Buffer*> buffer_;
  std::int64_t top_cache_ = 0;    // owner only
  std::vector<Buffer*> retired_;  // owner only
};

}  // namespace quarn_core::work_stealing
