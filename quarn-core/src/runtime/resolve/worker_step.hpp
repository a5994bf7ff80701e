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
//
// Worker protocol (`worker_resolve_successors`). Per task it changes the slot's shared counter
// line as little as the unit rule lets it: the in-flight count only by what the task's end changes
// in it, and the pending count once per chain of continuations.
//  - No hold (`processing_count`). The unit is held from before the stale check to the end of the
//    resolution, and a slot whose in-flight count is above 0 never reads idle: no completion, no
//    abandonment, nothing that judges the frame done can act while the walk runs, whatever order
//    its reads of the four words take. The hold, nested inside the unit, added nothing to that.
//    Its other use, ordering a stored result before the walk's look at the held tasks (the input
//    gate), is a seq_cst fence after the store where the node stores results; the holder fences
//    as well (exec/input_gate.hpp).
//  - The stale check compares with the generation while the unit is held: where workers complete
//    frames the generation cannot move before the unit is given back, so the counts, the walk and
//    the stamp of what it releases all belong to the checked frame.
//  - The unit goes on, never through 0. A continuation (one released task the worker runs next,
//    `worker_keeps`) takes it as it is; the others are counted before they are queued. Without a
//    continuation, the first task sent takes it and the others are counted with one
//    read-modify-write before the first is queued (`send_counted`): a chain step changes nothing
//    of the in-flight count. Only a task that releases nothing gives its unit back, after its
//    walk, and may then find the frame done and complete it here. After the last task is queued
//    the resolution touches nothing of the slot: those tasks may finish the frame at once.
//  - The pending-task count of the task's instances is counted off while the unit is held, before
//    it leaves this thread: given back, handed on to a task sent, or sent with the completion to
//    the resolution threads. Kept with a continuation, it is deferred with the unit (a count per
//    worker, `WorkerCarry::defer_pending_done`) and counted with the next one that leaves. Until then the slot's
//    in-flight count reads above 0, so no check can judge the frame by a pending count that
//    still holds work already done (it only reads high, never low); the check that follows the
//    last unit's return reads it complete. A chain's steps thus leave the counter line alone.
//  - Carried units and gathered decrements (resolve/worker_carry.hpp, `WorkerCarry`): a pool
//    worker with more of its own work to follow keeps the unit of a task that released nothing,
//    hands carried units on to the tasks it sends next for the slot, and gives the rest back with
//    one read-modify-write as soon as its own queues look empty, a task of another slot starts
//    here, or the pool's idle step runs. A carry never waits for anything but the worker's own
//    queued jobs and the rest of its own piece of a run, which run first. Completion exactly once
//    is unchanged: units are only counted or handed on while held and given back through the
//    same decrement, whose caller alone can see the count reach 0; a carry only makes the count
//    read high for longer, never low. Under a carry, the decrements of a wide join's
//    predecessors are gathered and applied as one step, before any other step here could
//    overtake them and before the units that cover them leave.
//  - The needs-check flag is set by the thread that gives back a slot's last unit, not at every
//    give-back or hand-on: a slot is idle only once its in-flight count reads 0 (a hold, where
//    one is taken, sets the flag as it is lowered), and a flag set while units remain would only
//    send a resolution thread to read the workers' line for nothing.
//  - A task of a node whose release was planned when the tables were taken (WorkerPlan,
//    graph/node_cache.hpp) takes these steps in this order as well: the stale check, its count
//    counted (initial and condition nodes) or deferred, the release, then the released tasks
//    kept or sent, or the unit given back. Only the tests that are fixed per node are left out,
//    and short_path_differential_test holds it to the general walk task by task.

#include "runtime/exec/scheduling.hpp"
#include "runtime/resolve/resolve_context.hpp"
#include "sched/scheduler.hpp"

#include <quarn_types/cm_types.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace quarn_core::runtime {

// Runs the task and every continuation it hands back, each tested for staleness first. The
// state's `ExecCtx.task_entry` calls it.
void execute_task(ResolveCtx& ctx, NodeInfo task, quarn_types::NodeFunction func, PreparedArgs prepared,
                  unsigned __int128 enqueue_ns);

// The per-task steps below take the task's node entry, looked up (checked) once by the caller,
// and the task itself, which they replace by the task this worker runs next when there is one
// (a continuation, or an initial task of the frame its completion restarted): true then.

// A task marked `skipped` (it reads a result of an instance that did not run in its frame): its
// results are marked absent and its completion is resolved as the task's would be, without
// calling its function, timing or recording it.
bool settle_skipped_task(ResolveCtx& ctx, const NodeCacheEntry& entry, NodeInfo& task);

// Instances index .. index + count - 1 on one argument list; successors resolved once.
bool execute_bulk_task(ResolveCtx& ctx, quarn_types::NodeFunction func, const NodeCacheEntry& entry, NodeInfo& task,
                       unsigned __int128 enqueue_ns = 0);

// Counts the task as done in its slot, releases its successors (a bulk task per run of its
// instances with the same edge outcome), lets every task it built through the input gate, lets
// through the held tasks its results complete, and dispatches them; the task it keeps for this
// worker (inline continuation), if any, replaces `task`.
bool worker_resolve_successors(ResolveCtx& ctx, const NodeCacheEntry& entry, NodeInfo& task);

// Sends a finished task's descriptor to the resolution threads. While the queue is full it backs
// off (pause, yield, then short sleeps); once the run is shutting down it gives the descriptor up
// and counts it in `ResolveCtx.completion_drops` instead of waiting for resolution threads that are
// gone. A closed queue loses the descriptor.
void push_completion(ResolveCtx& ctx, const NodeInfo& task);

// Sets the worker's plan of every node entry of the graph cache (WorkerPlan, graph/node_cache.hpp)
// and the dependency entries its planned releases read, from the run's settings,
// telemetry, scheduler, node costs and dependency counter; once, when the state is built
// (Engine::create), before any task runs. The tables are read-only afterwards.
void prepare_worker_steps(ResolveCtx& ctx);

// Gives back the in-flight units the calling pool worker carries for `ctx` (nothing when it
// carries none, or carries for another state). For a worker about to release the state.
void settle_carried_units(ResolveCtx& ctx);

// The custom scheduler's node executor for this state. It holds a plain pointer: the state
// stops the custom workers before it releases anything (see ~Engine).
NodeExecutor make_node_executor(ResolveCtx& ctx);

// The pool's node runner for this state: one direct call into `execute_task` per queued task.
// Like the executor it holds a plain pointer (the state outlives every task it gave the pool).
NodeRunner make_node_runner(ResolveCtx& ctx);

}  // namespace quarn_core::runtime
