#pragma once
// The unit of work of the work-stealing pool.

#include <atomic>

namespace quarn_core::work_stealing {

class Injector;
class JobHeap;
class WorkStealingPool;
struct PoolState;

// A unit of work of the pool. `run` is called at most once, on a pool thread; the pool deletes
// the job afterwards. A job still queued when the pool goes away is deleted without running.
// Jobs the pool builds itself (WorkStealingPool::spawn_new) live in its job heaps; jobs handed
// over as std::unique_ptr are released with `delete`.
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
  JobHeap* heap_ = nullptr;                       // the heap of its memory; null: from `new`
};

}  // namespace quarn_core::work_stealing
