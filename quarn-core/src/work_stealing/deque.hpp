#pragma once
// The per-worker deque of the work-stealing pool.

#include "base/spin.hpp"
#include "work_stealing/job.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace quarn_core::work_stealing {

// Chase–Lev work-stealing deque (Lê, Pop, Cohen, Zappa Nardelli, PPoPP 2013), written with
// sequentially consistent operations on `top` and `bottom` instead of stand-alone fences, so
// that ThreadSanitizer follows it. The owner pushes and pops at the bottom; anyone steals at the
// top. Slots are atomics: a thief may read a slot the owner is rewriting, and then loses the CAS.
//
// A deque whose owner also takes from the top (the pool's FIFO deques) gives up to half of its
// jobs in one compare-exchange (steal_half). That is sound only there: every taker claims jobs by
// moving `top` forward past them, so a claimed range is never claimed twice; and the owner writes
// only slots whose index lies below `top` plus the capacity (growing the buffer otherwise), never
// over a slot still unclaimed, so the slots a thief read before its compare-exchange still hold
// the jobs it claims. (Where the
// owner pops at the bottom without a compare-exchange it could take a job inside a range a thief
// is about to claim; those deques give one job at a time.)
class JobDeque {
 public:
  static constexpr std::size_t kMaxBatch = 32;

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

  // Owner only: appends `count` jobs (oldest first) and publishes them with one store.
  void push_batch(PoolJob* const* jobs, std::size_t count) {
    if (count == 0) return;
    const std::int64_t b = bottom_.load(std::memory_order_relaxed);
    const auto n = static_cast<std::int64_t>(count);
    Buffer* buf = buffer_.load(std::memory_order_relaxed);
    if (b + n - top_cache_ > buf->capacity) {
      top_cache_ = top_.load(std::memory_order_acquire);
      while (b + n - top_cache_ > buf->capacity) buf = grow(buf, top_cache_, b);
    }
    for (std::int64_t i = 0; i < n; ++i) buf->put(b + i, jobs[i]);
    // Sequentially consistent, as in push().
    bottom_.store(b + n, std::memory_order_seq_cst);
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

  // Anyone, on a deque whose owner takes from the top only: the oldest job, with up to half of
  // the rest (at most kMaxBatch in all) moved into `into`, which the caller owns. nullptr when
  // empty or when another thread won the race.
  PoolJob* steal_half(JobDeque& into) {
    std::int64_t t = top_.load(std::memory_order_seq_cst);
    const std::int64_t b = bottom_.load(std::memory_order_seq_cst);
    if (t >= b) return nullptr;
    const std::int64_t k = std::min<std::int64_t>((b - t + 1) / 2, static_cast<std::int64_t>(kMaxBatch));
    Buffer* buf = buffer_.load(std::memory_order_acquire);
    PoolJob* jobs[kMaxBatch];
    for (std::int64_t i = 0; i < k; ++i) jobs[i] = buf->get(t + i);
    if (!top_.compare_exchange_strong(t, t + k, std::memory_order_seq_cst, std::memory_order_relaxed)) {
      return nullptr;
    }
    into.push_batch(jobs + 1, static_cast<std::size_t>(k - 1));
    return jobs[0];
  }

  bool looks_empty() const noexcept {
    return top_.load(std::memory_order_seq_cst) >= bottom_.load(std::memory_order_seq_cst);
  }

 private:
  static constexpr std::int64_t kInitialCapacity = 256;

  struct Buffer {
    explicit Buffer(std::int64_t cap)
        : capacity(cap), slots(new std::atomic<PoolJob*>[static_cast<std::size_t>(cap)]) {}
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
