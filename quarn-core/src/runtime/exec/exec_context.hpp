#pragma once
// The execution side's engines: the scheduler, the completion queue to the resolution threads,
// the dependency counter, the result store and the resolution strategy.

#include "base/channel.hpp"
#include "base/doorbell.hpp"
#include "runtime/exec/node_cost.hpp"
#include "runtime/state/types.hpp"
#include "sched/scheduler_types.hpp"

#include <quarn_types/cm_types.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace quarn_core {
class SchedulerImpl;
class DependencyCounter;
namespace buffers {
class LockFreeResultMap;
}
}  // namespace quarn_core

namespace quarn_core::runtime {

class ResolutionStrategy;
class SharedData;

// Arguments prepared by the dispatcher, one list per task, or none (the task gathers its own).
using PreparedArgs = std::optional<std::vector<CmTypes>>;

// The worker's entry for one task: the task, its function, its prepared arguments and the
// instant it was queued (nanoseconds since the run's start).
using TaskEntry = void (*)(SharedData& shared, NodeInfo task, quarn_types::NodeFunction func, PreparedArgs prepared,
                           unsigned __int128 enqueue_ns);

struct ExecCtx {
  // A completion queue of `completion_capacity` (at least 1) and empty handles.
  explicit ExecCtx(std::size_t completion_capacity);
  ExecCtx(std::pair<base::Sender<NodeInfo>, base::Receiver<NodeInfo>> queue);
  // The release order: the scheduler, the completion queue, the dependency counter, the result
  // store, the flag, the strategy.
  ~ExecCtx();

  std::shared_ptr<SchedulerImpl> scheduler;
  base::Sender<NodeInfo> completion_tx;
  base::Receiver<NodeInfo> completion_rx;
  std::shared_ptr<DependencyCounter> dep_counter;
  std::shared_ptr<buffers::LockFreeResultMap> result_map;
  std::atomic<std::uint64_t> init_claimed{0};
  std::shared_ptr<ResolutionStrategy> strategy;
  // Completions a worker gave up on because the run was shutting down and the queue stayed full.
  std::atomic<std::uint64_t> completion_drops{0};
  // Idle resolution threads sleep on it; whoever publishes work for them rings it: a worker that
  // queues a completion or marks a slot for a check (where no worker completes frames), a
  // completer that gives a check back, and the receivers after queueing packets. Shared with the
  // receivers, which may run until they are joined.
  std::shared_ptr<base::Doorbell> resolution_bell = std::make_shared<base::Doorbell>();
  // What each node's instances cost, for the choice of bulk tasks; one entry per graph node.
  std::unique_ptr<NodeCosts> node_costs;
  // A worker runs the task it spawned last before any other it queued: the pool with its standard
  // spawn (own deque, newest first). Set once, where the scheduler is installed.
  bool own_spawns_newest_first = false;
  // Runs one typed node task on this state; the pool's node tasks point at it.
  NodeExecutor node_executor;
  // Runs one boxed task of the closure path on this state (resolve/worker_step.hpp's
  // `execute_task`), installed with the state as `node_executor` is: the execution side runs a
  // task's function and stores its result, what follows is resolution's.
  TaskEntry task_entry = nullptr;
};

}  // namespace quarn_core::runtime
