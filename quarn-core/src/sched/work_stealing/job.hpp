#pragma once
// The unit of work of the work-stealing pool.

#include <atomic>
#include <cstdint>

namespace quarn_core::work_stealing {

class Injector;
class JobHeap;
class WorkStealingPool;
struct PoolState;

// A unit of work of the pool. `run` is called at most once, on a pool thread; the pool deletes
// the job afterwards. A job still queued when the pool goes away is deleted without running.
// Jobs the pool builds itself (WorkStealingPool::spawn_new) live in its job heaps; jobs handed
// over as std::unique_ptr are released with `delete`. A job type that declares
// `static constexpr bool kNoDestructorCall = true` (nothing in it to destroy) has its block freed
// without a call to its destructor when it lives in a job heap.
class PoolJob {
 public:
  PoolJob() = default;
  PoolJob(const PoolJob&) = delete;
  PoolJob& operator=(const PoolJob&) = delete;
  virtual ~PoolJob() = default;
  virtual void run() = 0;

 private:
  friend class Injector;
  friend class WorkStealingPool;
  friend struct PoolState;
  std::atomic<PoolJob*> injector_next_{nullptr};  // link in the pool's shared queue
  // The heap of its memory (null: from `new`), with kNoDestructor in its low bit.
  std::uintptr_t heap_ = 0;
  static constexpr std::uintptr_t kNoDestructor = 1;
  JobHeap* heap() const noexcept { return reinterpret_cast<JobHeap*>(heap_ & ~kNoDestructor); }
  bool needs_destructor() const noexcept { return (heap_ & kNoDestructor) == 0; }
};

}  // namespace quarn_core::work_stealing
