#pragma once
// The worker's step: stale-task drop, single and bulk tasks, worker-side successor resolution
// with one-to-one fan-out, barrier coalescing and inline continuation, the completion queue and
// the completion of a frame whose last unit a worker gave back. Running a task itself (arguments,
// call, stored result) is exec/task_run.hpp's.
//
// A task holds one unit of its slot's in-flight count from its dispatch (or from the resolution
// that kept it as a continuation) until its completion has been resolved: here on the worker,
// or later in a batch when its completion goes over the completion queue. A task dropped as stale
// gives its unit back at once and touches nothing else of the slot.

#include "runtime/exec/scheduling.hpp"
#include "runtime/exec/exec_context.hpp"
#include "sched/scheduler.hpp"

#include <quarn_types/cm_types.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace quarn_core::runtime {

// Runs the task and every continuation it hands back, each tested for staleness first. The
// state's `ExecCtx.task_entry`.
void execute_task(SharedData& shared, NodeInfo task, quarn_types::NodeFunction func, PreparedArgs prepared,
                  unsigned __int128 enqueue_ns);

// One instance: queue-wait record, timer, arguments, call, task time, result, completion.
std::optional<NodeInfo> execute_single_task(SharedData& shared, quarn_types::NodeFunction func, const NodeInfo& task,
                                            PreparedArgs prepared, unsigned __int128 enqueue_ns);

// A task marked `skipped` (it reads a result of an instance that did not run in its frame): its
// results are marked absent and its completion is resolved as the task's would be, without
// calling its function, timing or recording it.
std::optional<NodeInfo> settle_skipped_task(SharedData& shared, const NodeInfo& t);

// Instances index .. index + count - 1 on one argument list; successors resolved once.
std::optional<NodeInfo> execute_bulk_task(SharedData& shared, quarn_types::NodeFunction func, const NodeInfo& task);

// Counts the task as done in its slot, releases its successors (a bulk task per run of its
// instances with the same edge outcome), lets every task it built through the input gate, lets
// through the held tasks its results complete, and dispatches them; the task it keeps for this
// worker (inline continuation), if any.
std::optional<NodeInfo> worker_resolve_successors(SharedData& shared, const NodeInfo& task);

// Sends a finished task's descriptor to the resolution threads. While the queue is full it backs
// off (pause, yield, then short sleeps); once the run is shutting down it gives the descriptor up
// and counts it in `ExecCtx.completion_drops` instead of waiting for resolution threads that are
// gone. A closed queue loses the descriptor.
void push_completion(SharedData& shared, const NodeInfo& task);

// The custom scheduler's node executor for this state. It holds a plain pointer: the state
// stops the custom workers before it releases anything (see ~Engine).
NodeExecutor make_node_executor(SharedData& shared);

}  // namespace quarn_core::runtime
