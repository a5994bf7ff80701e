#pragma once
// The input gate: a task goes to a worker only when every result it will read is stored.
//
// Why. Dependency counting decides when an instance is released, and it does not follow the
// instances an instance reads: a one-to-one edge releases its target on the first completion that
// names it, progressive readiness counts completions rather than the instances read, a fan-out
// bulk task is built when its node's last arrival comes in, a target claim releases on the first
// call of a frame. A task that ran before its inputs were stored would park its worker on the
// missing result; when the producers of those results sit in the queues behind parked workers,
// every worker parks and the frame never completes. A resolution thread that evaluated a
// condition before the results the condition reads were stored would wait the same way, while
// the completion that brings them may sit in its own queue.
//
// The guarantee, by construction. Every path that turns released instances into tasks
// (worker-side resolution with its fan-out bulk, coalescing and inline continuation, batch
// resolution with its conditions, packet completions, the tasks a release below lets through)
// hands each task to `admit_or_hold` before it dispatches it, keeps it as a continuation, or
// evaluates its condition. The gate decides per instance: a bulk task whose instances differ is
// split into runs of consecutive instances in the same state, and each run passes, is settled or
// waits on its own, so which instances run never depends on how they were grouped. A run whose
// reads are all stored passes; a run that reads a skipped result passes settled; a run with a
// missing read is held in its slot's held list, filed under the first result it misses. Every
// resolution of a completion that stored results looks up the held runs filed under exactly
// those results (`take_released`): a run goes on from where its look stopped and either passes
// (split again by what its instances read) or is filed under the next result it misses. So a
// stored result costs what it releases, not a scan of everything held. A task is never
// dispatched early, and a held run is released by the resolution of the last result it was
// missing:
//
//  - A holder files its runs under the list's lock, raises `SlotCounters::held`, then does a
//    read-modify-write of the slot's `processing_count` and a seq_cst fence, and only then looks at
//    the result tags again, under the list's lock.
//  - A producer's result is stored (tag with release) before one of two order points, and the
//    resolution reads `held` after it and looks its results up under the lock. A resolution
//    thread's point is a read-modify-write of the same `processing_count` (it raises it for its
//    batch after taking the completions, whose tasks stored first, and once more after storing a
//    result a completion carries). A worker resolving its own task holds no count
//    (resolve/worker_step.hpp): its point is a seq_cst fence after its stores.
//  - Read-modify-writes of one word are totally ordered, and each synchronises with the one
//    before; seq_cst fences are totally ordered, and a write before the earlier of two is seen by
//    a read after the later. So for either point: if the holder's comes later, every result stored
//    before the producer's point is visible to its second look; if the producer's comes later,
//    the filing is visible to it and it looks its result up under the lock.
//  - Whoever moves a run to the result it misses next does so under the lock, after looking at
//    that result's tag under the lock: a producer of that result that took the lock before stored
//    it before (it is seen), one that takes it later finds the run filed under it.
//
// An instance that does not run in its frame (a condition that failed, with something that reads
// or follows it) is settled instead: its results are marked absent (`kSkipped` in the store) and
// its completion is resolved like any other; a task that reads such a result is settled the same
// way without running. So every instance of a frame either runs or is settled, and its frame
// completes. A held task keeps its slot's pending count above 0 (it has not completed), so its
// frame cannot complete while it waits. A task held with its condition unevaluated is evaluated by
// the thread that releases it, but for a task of an initial node, which is evaluated by the worker
// that runs it (resolve/worker_step.cpp). Tasks of an older generation (their frame ended by shutdown or abandonment)
// are dropped when the result they were filed under is looked up. The hot path pays one load of
// `SlotCounters::held` per resolution of a stored result, and one tag load per read of each
// released instance.

#include "runtime/slots/slot_account.hpp"
#include "runtime/exec/exec_context.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quarn_core::runtime {

// Passes `task` (generation stamped, its slot held open by the caller's resolution) when every
// result its instances read (with `condition`, also what the node's condition reads) is stored,
// or marked `skipped` when each of its instances reads a result of an instance that did not run
// (it is then settled without running, and its condition is not evaluated). A bulk task whose
// instances differ is split into runs of consecutive instances: `task` becomes the first run that
// goes out now, and the other runs that go out now are appended to `also`. Runs with a missing
// read are held in the slot's list (unless a second look after the filing finds them settled and
// takes them back); false when no run goes out now.
bool admit_or_hold(ExecCtx& shared, NodeInfo& task, bool condition, std::vector<NodeInfo>& also);

// Called by a resolution after the results of instances `first` .. `first` + `count` - 1 of
// `node` are stored (or marked skipped) in `slot` and after its read-modify-write of the slot's
// processing count: appends to `out` the held runs that were waiting for one of these results and
// now read only stored (or skipped) results, each run split by what its instances read, and drops
// the held tasks of older generations filed there. One load when nothing is held.
void take_released(ExecCtx& shared, std::size_t slot, NodeId node, std::size_t first, std::size_t count,
                   std::vector<HeldTask>& out);

}  // namespace quarn_core::runtime
