#pragma once
// State shared by all custom workers, and the worker thread body: poll the group's queues and
// the global ones by priority, spin briefly, then wait on the worker's own futex word (woken by a
// spawn on any queue it serves) for at most 500 µs.

#include "base/striped_counter.hpp"
#include "sched/custom_scheduler/channels.hpp"
#include "sched/scheduler_types.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace quarn_core {
class AsyncRecorder;
class WorkerHook;
}  // namespace quarn_core

namespace quarn_core::custom_scheduler {

// A cell that holds the node executor once set; workers read it without locking.
class NodeExecutorCell {
 public:
  NodeExecutorCell() = default;
  ~NodeExecutorCell() { delete cell_.load(std::memory_order_acquire); }
  NodeExecutorCell(const NodeExecutorCell&) = delete;
  NodeExecutorCell& operator=(const NodeExecutorCell&) = delete;

  // Installs the executor when the cell is empty; false (the executor released) when set before.
  bool try_set(NodeExecutor executor);
  // The installed executor, or nullptr.
  const NodeExecutor* get() const noexcept { return cell_.load(std::memory_order_acquire); }

 private:
  std::atomic<const NodeExecutor*> cell_{nullptr};
};

struct SharedWorkerState {
  // The global queues, served by the workers of every group.
  ChannelSet global;
  // One queue set per worker group, by group index (group 0 has its own, distinct from `global`).
  std::vector<std::shared_ptr<ChannelSet>> groups;
  std::chrono::steady_clock::time_point start;  // time base of records
  // The next job id; every spawn takes one. On a line of its own: spawners hit it once per job.
  alignas(base::kCacheLine) std::atomic<std::uint64_t> next_job_id{0};
  // Jobs finished (or dropped by a worker), counter 0: each worker counts on a line of its own,
  // other threads that finish a job (tests that call execute_* directly) on shared lines. A
  // finished job is counted after it ran, so the sum never exceeds the job ids handed out as long
  // as the ids are read after the sum (see pending()). The jobs queued and not yet finished are
  // not kept in a counter of their own: they are the ids handed out less the finished jobs, a job
  // lost in a failed send among them.
  alignas(base::kCacheLine) base::StripedCounters<1> completed;
  std::shared_ptr<AsyncRecorder> recorder;  // null unless recording
  std::size_t system_core_start = 0;
  NodeExecutorCell node_executor;
  std::shared_ptr<WorkerHook> hook;
  std::atomic<bool> shutdown{false};
  // Where a spawn for group g sends: groups[g] for a range group that has workers, `global` for
  // group 0 and for a group that received no worker (it would never be served).
  std::vector<ChannelSet*> routes;

  // The queue set for a spawn with this group id (an unknown id gives `global`).
  ChannelSet& route(std::size_t group) noexcept { return group < routes.size() ? *routes[group] : global; }

  // Jobs queued and not yet finished: the finished ones are read first, so that a job that
  // finishes meanwhile is counted at most as pending, never below zero.
  std::uint64_t pending() const noexcept {
    const std::uint64_t done = completed.sum(0);
    const std::uint64_t spawned = next_job_id.load(std::memory_order_acquire);
    return spawned > done ? spawned - done : 0;
  }
};

// Per-thread identity of a custom worker; all zero on other threads.
struct WorkerState {
  std::size_t worker_id = 0;  // the worker index
  std::size_t group_idx = 0;
  std::size_t core_id = 0;  // the CPU it is pinned to

  friend bool operator==(const WorkerState&, const WorkerState&) = default;
};

// Set when a custom worker starts.
inline thread_local WorkerState WORKER_STATE{};

// What one worker thread runs with.
struct WorkerParams {
  std::shared_ptr<SharedWorkerState> shared;
  std::shared_ptr<ChannelSet> group_set;
  std::size_t worker = 0;
  std::size_t group_idx = 0;
  std::size_t core = 0;
  std::size_t spin_iterations = 64;
  bool serve_global = true;
  std::size_t record_queue = 0;  // the worker's queue number in the recorder
};

// The calling thread's worker index when it is a worker of this state, else ChannelSet::kNoWorker.
std::size_t current_worker(const SharedWorkerState& shared) noexcept;

// The worker thread body; returns when the shutdown flag is seen.
void run_worker(WorkerParams params);

// Runs a boxed job (recording its span when it carries metadata and a recorder exists), then
// counts it as completed.
void execute_boxed(SharedWorkerState& shared, BoxedJob job, bool has_recorder);

// Runs a node job through the node executor (dropped while none is installed), recording its
// span when asked to and a recorder exists, then counts it as completed.
void execute_node(SharedWorkerState& shared, NodeTaskDesc desc, bool has_recorder);

}  // namespace quarn_core::custom_scheduler
