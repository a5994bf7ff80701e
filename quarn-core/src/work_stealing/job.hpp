#pragma once
// The unit of work of the work-stealing pool.

#include <atomic>

namespace quarn_core::work_stealing {

class Injector;

// A unit of work of the pool. `run` is called at most once, on a pool thread; the pool deletes
// the job afterwards. A job still queued when the pool goes away is deleted without running.
class PoolJob {
 public:
  PoolJob() = default;
  PoolJob(const PoolJob&) = delete;
  PoolJob& operator=(const PoolJob&) = delete;
  virtual ~PoolJob() = default;
  virtual void run() = 0;

 private:
  friend class Injector;
  std::atomic<PoolJob*> injector_next_{nullptr};  // link in the pool's shared queue
};

}  // namespace quarn_core::work_stealing
