#pragma once
// The work-stealing pool's shared queue for jobs spawned outside the pool.

#include "base/spin.hpp"
#include "sched/work_stealing/job.hpp"

#include <atomic>

namespace quarn_core::work_stealing {

// The shared queue for tasks spawned outside the pool: an intrusive multi-producer queue
// (D. Vyukov's) linking the jobs themselves, so a push allocates nothing and never waits (one
// atomic exchange). moodycamel's queue synchronises through stand-alone fences, which
// ThreadSanitizer cannot follow; this one does not. Consumers take turns through a try-lock
// that nobody waits on: a thread that finds it taken looks elsewhere for work.
class Injector {
 public:
  Injector() : head_(&stub_), tail_(&stub_) {}
  Injector(const Injector&) = delete;
  Injector& operator=(const Injector&) = delete;

  // Any thread.
  void push(PoolJob* job) noexcept {
    job->injector_next_.store(nullptr, std::memory_order_relaxed);
    PoolJob* prev = head_.exchange(job, std::memory_order_acq_rel);
    prev->injector_next_.store(job, std::memory_order_release);
  }

  // Any thread; nullptr when empty, when another thread is taking a job, or when a push is
  // half done (the caller retries later).
  PoolJob* try_pop() noexcept {
    if (consumer_busy_.exchange(true, std::memory_order_acquire)) return nullptr;
    PoolJob* job = pop_locked();
    consumer_busy_.store(false, std::memory_order_release);
    return job;
  }

 private:
  struct Stub final : PoolJob {
    void run() override {}
  };

  PoolJob* pop_locked() noexcept {
    PoolJob* tail = tail_;
    PoolJob* next = tail->injector_next_.load(std::memory_order_acquire);
    if (tail == &stub_) {
      if (next == nullptr) return nullptr;
      tail_ = next;
      tail = next;
      next = next->injector_next_.load(std::memory_order_acquire);
    }
    if (next != nullptr) {
      tail_ = next;
      return tail;
    }
    if (tail != head_.load(std::memory_order_acquire)) return nullptr;  // a push is half done
    push(&stub_);
    next = tail->injector_next_.load(std::memory_order_acquire);
    if (next != nullptr) {
      tail_ = next;
      return tail;
    }
    return nullptr;
  }

  Stub stub_;
  alignas(base::kCacheLine) std::atomic<PoolJob*> head_;  // producers
  alignas(base::kCacheLine) std::atomic<bool> consumer_busy_{false};
  PoolJob* tail_;  // guarded by consumer_busy_
};

}  // namespace quarn_core::work_stealing
