#pragma once
// What the execution side sees of the run, `ExecCtx`: the slots' context below it, the scheduler,
// the result store, the node costs, the entries a worker runs a task through and the view
// argument resolution reads. Resolution's engines sit one part above (`ResolveCtx`,
// resolve/resolve_context.hpp).

#include "runtime/exec/arg_resolution.hpp"
#include "runtime/exec/node_cost.hpp"
#include "runtime/slots/slots_ctx.hpp"
#include "runtime/state/types.hpp"
#include "sched/scheduler_types.hpp"

#include <quarn_types/cm_types.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace quarn_core {
class SchedulerImpl;
namespace buffers {
class LockFreeResultMap;
}
namespace work_stealing {
class PoolScheduler;
}
}  // namespace quarn_core

namespace quarn_core::runtime {

struct ExecCtx;

// Arguments prepared by the dispatcher, one list per task, or none (the task gathers its own).
using PreparedArgs = std::optional<std::vector<CmTypes>>;

// The worker's entry for one task: the task, its function, its prepared arguments and the
// instant it was queued (nanoseconds since the run's start).
using TaskEntry = void (*)(ExecCtx& ctx, NodeInfo task, quarn_types::NodeFunction func, PreparedArgs prepared,
                           unsigned __int128 enqueue_ns);

// The context of the execution side (dispatch, the input gate, running a task and storing its
// result). Resolution's context (`ResolveCtx`, resolve/resolve_context.hpp) derives from it; the
// root `Engine` (run/engine.hpp) converts to it. The root releases these fields in its own
// destructor, in one order with resolution's (see ~Engine).
struct ExecCtx : SlotsCtx {
  std::shared_ptr<SchedulerImpl> scheduler;
  std::shared_ptr<buffers::LockFreeResultMap> result_map;
  // What each node's instances cost, for the choice of bulk tasks; one entry per graph node.
  std::unique_ptr<NodeCosts> node_costs;
  // A worker runs the task it spawned last before any other it queued: the pool with its standard
  // spawn (own deque, newest first). Set once, where the scheduler is installed.
  bool own_spawns_newest_first = false;
  // The scheduler's pool when it is the pool scheduler (else null), set with the flag above: the
  // send path of a single released task spawns on it without asking the scheduler for its kind.
  work_stealing::PoolScheduler* pool = nullptr;
  // Runs one typed node task on this state: the custom scheduler's installed executor.
  NodeExecutor node_executor;
  // The same for the pool's node tasks, which carry it: a plain function and this state.
  NodeRunner node_runner;
  // Runs one boxed task of the closure path on this state (resolve/worker_step.hpp's
  // `execute_task`), installed with the state as `node_executor` is: the execution side runs a
  // task's function and stores its result, what follows is resolution's.
  TaskEntry task_entry = nullptr;
  // What argument resolution reads of the above, built once with the state.
  ResolutionView view;

 protected:
  using SlotsCtx::SlotsCtx;
  ~ExecCtx() = default;
};

}  // namespace quarn_core::runtime
