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
//    worker, `t_deferred_done`) and counted with the next one that leaves. Until then the slot's
//    in-flight count reads above 0, so no check can judge the frame by a pending count that
//    still holds work already done (it only reads high, never low); the check that follows the
//    last unit's return reads it complete. A chain's steps thus leave the counter line alone.
//  - Carried units. A pool worker whose own queues still hold jobs, or that runs a run of tasks
//    with another of them to follow on this thread (exec/scheduling.cpp: one pool job holding many
//    released tasks, split between the workers as they look for work), keeps the unit of a task
//    that released nothing instead of giving it back (where workers complete frames), and carries it
//    with the others it kept for the same slot; the pending counts deferred with them stay
//    deferred, covered by those units. The carry goes on the tasks the worker sends next for the
//    slot (they take carried units instead of a new count, stamped with the generation the sender
//    checked: the slot cannot complete while a unit is held, so it is still the frame's), and
//    what is left goes back with one read-modify-write (pending counts first, then the units) as
//    soon as one of these comes: the worker's own queues look empty at a give-back, a task of
//    another slot (or a post task) starts on it, or the pool's idle step, which the thread runs
//    as its own deques are found empty, before it steals, searches, sleeps or ends
//    (sched/work_stealing/pool.cpp). A run's task is followed by another only on the thread that
//    runs it, inside the same pool job, and the idle step comes after that job returns: the run's
//    last task here says nothing follows, and a run that stops early (the pool ending) still
//    returns to the loop that runs the step. So a carry never waits for anything but the worker's
//    own queued jobs and the rest of its own piece of a run, which run first, and a worker asleep
//    or searching carries nothing. Completion
//    exactly once is unchanged: units are only counted or handed on while held and given back
//    through the same decrement, whose caller alone can see the count reach 0 and then runs the
//    completion check; a carry only makes the count read high for longer, never low. A worker
//    counts itself in the slot data's `carriers` from the first unit it keeps to the end of the
//    give-back, and the state waits for 0 before it is released (~Engine), since the idle step's
//    give-back runs outside any task the release waits for.
//  - Gathered decrements. A task of a node marked kStepGather (one count-only edge to a
//    one-instance successor whose exact count takes many decrements a frame: a wide join) that
//    finishes on a pool worker carrying units of its slot does not step the successor's count:
//    it adds its amount to the one decrement the worker gathers (slot, successor, generation,
//    amount, kept with the carry) and its unit joins the carry as a task that released nothing.
//    The gathered decrement is applied as one step of its amount on the count (the same tagged
//    exchange, resolve/node_dep.hpp), and what that step releases is handled as a one-edge
//    release: kept or sent, taking one of the carried units. It is applied when a short step of
//    this worker goes to another successor, when any other resolution runs on it, before a
//    carried unit would be its last to leave (`take_carried` leaves one), and first thing in
//    every give-back of the carry: so never after the units that cover it. Why this is sound:
//    the units of the tasks whose decrements are gathered are carried until then, so the slot's
//    in-flight count reads above 0, the frame cannot complete, the generation cannot move, and
//    the step is applied under the generation its tasks were checked against (the step's tag
//    check would drop it otherwise); the successor cannot be released before the step, as its
//    count needs that amount, and the exchange that takes it to 0 is one per generation, gathered
//    or not, so it runs once per frame. A step applied outside any task (the idle step, the
//    state's release) once the run is shutting down drops what it releases and gives its unit
//    back with the others: such a give-back starts no task then (~Engine waits for tasks and
//    carries with that in mind). The pending counts deferred with the units stay deferred as
//    before: counted before the last unit leaves the thread.
//  - The needs-check flag is set by the thread that gives back a slot's last unit, not at every
//    give-back or hand-on: a slot is idle only once its in-flight count reads 0 (a hold, where
//    one is taken, sets the flag as it is lowered), and a flag set while units remain would only
//    send a resolution thread to read the workers' line for nothing.
//  - A task of a node whose short path was decided when the tables were taken (the step fields
//    of its entry, resolve/successor_release.hpp) takes these steps in this order as well: the
//    stale check, the walk, its count deferred, then the released tasks kept or sent, or the
//    unit given back. Only the tests that are fixed per node are left out.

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
void execute_task(ResolveCtx& shared, NodeInfo task, quarn_types::NodeFunction func, PreparedArgs prepared,
                  unsigned __int128 enqueue_ns);

// The per-task steps below take the task's node entry, looked up (checked) once by the caller,
// and the task itself, which they replace by the task this worker runs next when there is one
// (a continuation, or an initial task of the frame its completion restarted): true then.

// A task marked `skipped` (it reads a result of an instance that did not run in its frame): its
// results are marked absent and its completion is resolved as the task's would be, without
// calling its function, timing or recording it.
bool settle_skipped_task(ResolveCtx& shared, const NodeCacheEntry& entry, NodeInfo& task);

// Instances index .. index + count - 1 on one argument list; successors resolved once.
bool execute_bulk_task(ResolveCtx& shared, quarn_types::NodeFunction func, const NodeCacheEntry& entry, NodeInfo& task);

// Counts the task as done in its slot, releases its successors (a bulk task per run of its
// instances with the same edge outcome), lets every task it built through the input gate, lets
// through the held tasks its results complete, and dispatches them; the task it keeps for this
// worker (inline continuation), if any, replaces `task`.
bool worker_resolve_successors(ResolveCtx& shared, const NodeCacheEntry& entry, NodeInfo& task);

// Sends a finished task's descriptor to the resolution threads. While the queue is full it backs
// off (pause, yield, then short sleeps); once the run is shutting down it gives the descriptor up
// and counts it in `ResolveCtx.completion_drops` instead of waiting for resolution threads that are
// gone. A closed queue loses the descriptor.
void push_completion(ResolveCtx& shared, const NodeInfo& task);

// Sets the step fields of every node entry of the graph cache (the worker's short path,
// successor_release.hpp) and the dependency entries its walk reads, from the run's settings,
// telemetry, scheduler, node costs and dependency counter; once, when the state is built
// (Engine::create), before any task runs. The tables are read-only afterwards.
void prepare_worker_steps(ResolveCtx& shared);

// Gives back the in-flight units the calling pool worker carries for `shared` (nothing when it
// carries none, or carries for another state). For a worker about to release the state.
void settle_carried_units(ResolveCtx& shared);

// The custom scheduler's node executor for this state. It holds a plain pointer: the state
// stops the custom workers before it releases anything (see ~Engine).
NodeExecutor make_node_executor(ResolveCtx& shared);

// The pool's node runner for this state: one direct call into `execute_task` per queued task.
// Like the executor it holds a plain pointer (the state outlives every task it gave the pool).
NodeRunner make_node_runner(ResolveCtx& shared);

}  // namespace quarn_core::runtime
