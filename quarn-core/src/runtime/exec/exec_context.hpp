#pragma once
// The execution side's engines: the scheduler, the completion queue to the resolution threads,
// the dependency counter, the result store and the resolution strategy; and `SharedData`, what
// the execution side and resolution see of the run: the slots' context below it, these engines
// and the view argument resolution reads.

#include "base/channel.hpp"
#include "runtime/exec/arg_resolution.hpp"
#include "runtime/exec/node_cost.hpp"
#include "runtime/slots/slots_ctx.hpp"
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

// The context of the execution side and of resolution (dispatch, the worker's step, the walk,
// batches, frame completion): everything of the run but the network side (`NetCtx`,
// net/network_state.hpp). The root `Engine` (run/engine.hpp) derives from it and converts to it.
class SharedData : public SlotsCtx {
 public:
  std::optional<ExecCtx> exec_ctx;
  // What argument resolution reads of the above, built once with the state.
  ResolutionView view;

 protected:
  using SlotsCtx::SlotsCtx;
  ~SharedData() = default;
};

}  // namespace quarn_core::runtime
