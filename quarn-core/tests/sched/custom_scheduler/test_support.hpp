#pragma once
// Helpers of the custom scheduler tests: a watchdog, a one-shot gate, a completion counter and a
// small builder front.

#include "sched/custom_scheduler/custom_scheduler.hpp"

#include <absl/container/flat_hash_set.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <quarn_testing/watchdog.hpp>
#include <thread>
#include <vector>

namespace quarn_core::custom_scheduler::testing_support {

using quarn_testing::Watchdog;

// A flag that one thread opens and others wait for.
class Gate {
 public:
  // Notifies under the lock: a waiter may destroy the gate as soon as it sees it open.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return open_; });
  }
  bool is_open() const {
    std::lock_guard lock(mutex_);
    return open_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Counts arrivals; wait_for(n) blocks until n have arrived.
class Counter {
 public:
  // Notifies under the lock: a waiter may destroy the counter as soon as it has seen the count.
  void arrive() {
    std::lock_guard lock(mutex_);
    ++count_;
    cv_.notify_all();
  }
  void wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return count_ >= n; });
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t count_ = 0;
};

// A builder over an explicit list of usable cores: 1 system thread, no receivers, offset 0.
inline CustomSchedulerBuilder builder_on(std::vector<std::size_t> cores, bool record = false,
                                         std::shared_ptr<WorkerHook> hook = nullptr) {
  CustomSchedulerBuilder b(std::chrono::steady_clock::now(), 0, 1, 0, std::move(hook), record);
  b.with_usable_cores(std::move(cores));
  return b;
}

inline WorkerGroupConfig global_group(std::size_t workers) {
  return WorkerGroupConfig{.num_workers = workers, .group_id = 0};
}

inline WorkerAffinityConfig affinity_of(std::vector<WorkerRange> ranges, std::size_t total) {
  absl::flat_hash_set<WorkerRange> set(ranges.begin(), ranges.end());
  return WorkerAffinityConfig::from_worker_ranges(std::move(set), total);
}

// CPUs 0 .. n-1 as the usable cores (a worker that cannot be pinned to its CPU runs unpinned).
inline std::vector<std::size_t> some_cores(std::size_t n) {
  std::vector<std::size_t> cores;
  for (std::size_t i = 0; i < n; ++i) cores.push_back(i);
  return cores;
}

}  // namespace quarn_core::custom_scheduler::testing_support
