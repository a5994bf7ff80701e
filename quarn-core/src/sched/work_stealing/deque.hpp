#pragma once
// The per-worker deque of the work-stealing pool.

#include "base/spin.hpp"
#include "sched/work_stealing/job.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace quarn_core::work_stealing {

// Chase–Lev work-stealing deque (Lê, Pop, Cohen, Zappa Nardelli, PPoPP 2013), written with
// sequentially consistent operations on `top` and `bottom` instead of stand-alone fences, so
// that ThreadSanitizer follows it. The owner pushes at the bottom and takes either the newest job
// (pop) or the oldest (steal); anyone steals at the top. Slots are atomics: a thief may read a
// slot the owner is rewriting, and then loses the compare-exchange.
//
// Indices count modulo 2^32 (a deque never holds 2^31 jobs). The top word holds the top index in
// its low half and a tag in its high half that only the owner's pop changes.
//
// Thieves take up to half of the jobs, at most kMaxBatch, in one compare-exchange of the top word
// (steal_half). Every taker claims jobs by moving the top index past them, so a claimed range is
// never claimed twice; the owner writes only slots whose index lies below top plus the capacity
// (growing the buffer otherwise), so the slots a thief read before its compare-exchange still hold
// the jobs it claims. What remains is the owner's pop at the bottom, which claims a job by moving
// `bottom` below it. It stores the lowered bottom b, then reads top t (both sequentially
// consistent), and:
//  - b - t >= kMaxBatch: takes slot b without a compare-exchange. A thief whose claim succeeds
//    read top, then bottom. If it read bottom before the owner's store, it read top before the
//    owner did: its t' <= t, and its range ends below t' + kMaxBatch <= b. If it read bottom after
//    the store, its range ends below the bottom it read, which is b, or higher only after the
//    owner pushed again into slot b (and then the thief reads the new job there).
//  - otherwise: claims slot b by a compare-exchange of the top word that raises its tag (and
//    moves top past b when b is the last job). A thief that read the top word before it fails;
//    one that read it after reads bottom after the owner's store, as above (a stale word could
//    only match again after 2^32 such pops while the thief stood between its look and its
//    claim). When the owner's compare-exchange fails, thieves moved top: it decides again with
//    the new top.
// So the owner needs no read-modify-write while it holds many jobs, and thieves take halves of a
// LIFO deque as well as of a FIFO one.
class JobDeque {
 public:
  static constexpr std::size_t kMaxBatch = 16;

  // How a push publishes its jobs: with a release store (enough for thieves), or with a
  // sequentially consistent one for callers that look at other shared state right after the
  // push and need that look ordered after it (the pool's sleep/wake handshake where no
  // process-wide barrier is available).
  enum class Publish { kRelease, kSeqCst };

  JobDeque() : buffer_(new Buffer(kInitialCapacity)) {}
  ~JobDeque() {
    delete buffer_.load(std::memory_order_relaxed);
    for (Buffer* b : retired_) delete b;
  }
  JobDeque(const JobDeque&) = delete;
  JobDeque& operator=(const JobDeque&) = delete;

  // Owner only.
  void push(PoolJob* job, Publish publish = Publish::kSeqCst) {
    const std::uint32_t b = bottom_.load(std::memory_order_relaxed);
    Buffer* buf = buffer_.load(std::memory_order_relaxed);
    // `top` only grows: an old copy overstates the size, so it is re-read only when the buffer
    // looks full. This keeps the owner off the cache line that thieves write.
    if (distance(top_cache_, b) >= buf->capacity) {
      top_cache_ = index_of(top_.load(std::memory_order_acquire));
      if (distance(top_cache_, b) >= buf->capacity) buf = grow(buf, top_cache_, b);
    }
    buf->put(b, job);
    publish_bottom(b + 1, publish);
  }

  // Owner only: appends `count` jobs (oldest first) and publishes them with one store.
  void push_batch(PoolJob* const* jobs, std::size_t count, Publish publish = Publish::kSeqCst) {
    if (count == 0) return;
    const std::uint32_t b = bottom_.load(std::memory_order_relaxed);
    const auto n = static_cast<std::int64_t>(count);
    Buffer* buf = buffer_.load(std::memory_order_relaxed);
    if (distance(top_cache_, b) + n > buf->capacity) {
      top_cache_ = index_of(top_.load(std::memory_order_acquire));
      while (distance(top_cache_, b) + n > buf->capacity) buf = grow(buf, top_cache_, b);
    }
    for (std::uint32_t i = 0; i < count; ++i) buf->put(b + i, jobs[i]);
    publish_bottom(b + static_cast<std::uint32_t>(count), publish);
  }

  // Owner only: the newest job, or nullptr.
  PoolJob* pop() {
    // An empty deque stays empty for its owner: skip the full barrier below.
    const std::uint32_t old_bottom = bottom_.load(std::memory_order_relaxed);
    if (distance(index_of(top_.load(std::memory_order_relaxed)), old_bottom) <= 0) return nullptr;
    const std::uint32_t b = old_bottom - 1;
    Buffer* buf = buffer_.load(std::memory_order_relaxed);
    bottom_.store(b, std::memory_order_seq_cst);
    std::uint64_t word = top_.load(std::memory_order_seq_cst);
    for (;;) {
      const std::int64_t below = distance(index_of(word), b);
      if (below < 0) {  // thieves took everything
        bottom_.store(old_bottom, std::memory_order_relaxed);
        return nullptr;
      }
      if (below >= static_cast<std::int64_t>(kMaxBatch)) return buf->get(b);
      const bool last = below == 0;
      const std::uint64_t claimed = make_word(index_of(word) + (last ? 1 : 0), tag_of(word) + 1);
      if (top_.compare_exchange_strong(word, claimed, std::memory_order_seq_cst, std::memory_order_seq_cst)) {
        if (last) bottom_.store(old_bottom, std::memory_order_relaxed);
        return buf->get(b);
      }
    }
  }

  // Anyone: the oldest job, or nullptr when empty or when another thread won it.
  PoolJob* steal() {
    std::uint64_t word = top_.load(std::memory_order_seq_cst);
    const std::uint32_t b = bottom_.load(std::memory_order_seq_cst);
    const std::uint32_t t = index_of(word);
    if (distance(t, b) <= 0) return nullptr;
    Buffer* buf = buffer_.load(std::memory_order_acquire);
    PoolJob* job = buf->get(t);
    if (!top_.compare_exchange_strong(word, make_word(t + 1, tag_of(word)), std::memory_order_seq_cst,
                                      std::memory_order_relaxed)) {
      return nullptr;
    }
    return job;
  }

  // Anyone but the owner: the oldest job, with up to half of the rest (at most kMaxBatch in all)
  // moved into `into`, which the caller owns. nullptr when empty or when another thread won the
  // race. `before_claim` runs between the look at the deque and the claim (tests widen the race
  // there).
  struct NoPause {
    void operator()() const noexcept {}
  };
  template <class Pause = NoPause>
  PoolJob* steal_half(JobDeque& into, Publish publish = Publish::kSeqCst, Pause&& before_claim = Pause{}) {
    std::uint64_t word = top_.load(std::memory_order_seq_cst);
    const std::uint32_t b = bottom_.load(std::memory_order_seq_cst);
    const std::uint32_t t = index_of(word);
    const std::int64_t size = distance(t, b);
    if (size <= 0) return nullptr;
    const std::int64_t k = std::min<std::int64_t>((size + 1) / 2, static_cast<std::int64_t>(kMaxBatch));
    Buffer* buf = buffer_.load(std::memory_order_acquire);
    PoolJob* jobs[kMaxBatch];
    for (std::int64_t i = 0; i < k; ++i) jobs[i] = buf->get(t + static_cast<std::uint32_t>(i));
    before_claim();
    if (!top_.compare_exchange_strong(word, make_word(t + static_cast<std::uint32_t>(k), tag_of(word)),
                                      std::memory_order_seq_cst, std::memory_order_relaxed)) {
      return nullptr;
    }
    into.push_batch(jobs + 1, static_cast<std::size_t>(k - 1), publish);
    return jobs[0];
  }

  bool looks_empty() const noexcept {
    return distance(index_of(top_.load(std::memory_order_seq_cst)), bottom_.load(std::memory_order_seq_cst)) <= 0;
  }

 private:
  static constexpr std::int64_t kInitialCapacity = 256;

  void publish_bottom(std::uint32_t b, Publish publish) noexcept {
    if (publish == Publish::kRelease) {
      bottom_.store(b, std::memory_order_release);
    } else {
      bottom_.store(b, std::memory_order_seq_cst);
    }
  }

  static std::uint32_t index_of(std::uint64_t word) noexcept { return static_cast<std::uint32_t>(word); }
  static std::uint32_t tag_of(std::uint64_t word) noexcept { return static_cast<std::uint32_t>(word >> 32); }
  static std::uint64_t make_word(std::uint32_t index, std::uint32_t tag) noexcept {
    return (static_cast<std::uint64_t>(tag) << 32) | index;
  }
  // b - t as a signed count, valid while the two are less than 2^31 apart.
  static std::int64_t distance(std::uint32_t t, std::uint32_t b) noexcept { return static_cast<std::int32_t>(b - t); }

  struct Buffer {
    explicit Buffer(std::int64_t cap)
        : capacity(cap),
          mask(static_cast<std::uint32_t>(cap - 1)),
          slots(new std::atomic<PoolJob*>[static_cast<std::size_t>(cap)]) {}
    PoolJob* get(std::uint32_t i) const noexcept { return slots[i & mask].load(std::memory_order_relaxed); }
    void put(std::uint32_t i, PoolJob* job) noexcept { slots[i & mask].store(job, std::memory_order_relaxed); }
    const std::int64_t capacity;  // a power of two, at most 2^30
    const std::uint32_t mask;
    std::unique_ptr<std::atomic<PoolJob*>[]> slots;
  };

  // Owner only. The old buffer stays readable for thieves until the deque goes away.
  Buffer* grow(Buffer* old, std::uint32_t t, std::uint32_t b) {
    auto* bigger = new Buffer(old->capacity * 2);
    for (std::uint32_t i = t; i != b; ++i) bigger->put(i, old->get(i));
    retired_.push_back(old);
    buffer_.store(bigger, std::memory_order_release);
    return bigger;
  }

  alignas(base::kCacheLine) std::atomic<std::uint64_t> top_{0};  // tag << 32 | top index
  alignas(base::kCacheLine) std::atomic<std::uint32_t> bottom_{0};
  std::atomic<Buffer*> buffer_;
  std::uint32_t top_cache_ = 0;   // owner only
  std::vector<Buffer*> retired_;  // owner only
};

}  // namespace quarn_core::work_stealing
