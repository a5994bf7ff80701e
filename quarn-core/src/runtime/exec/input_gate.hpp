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
// resolution with its conditions, packet completions, the tasks a scan below releases) hands each
// task to `admit_or_hold` before it dispatches it, keeps it as a continuation, or evaluates its
// condition. A task whose reads are all stored passes; any other is held in its slot's held list.
// Every resolution of a completion that stored a result scans the slot's held list
// (`take_released`) and passes on the held tasks whose reads are now all stored. So a task is
// never dispatched early, and a held task is released by the resolution of the last result it
// was missing:
//
//  - A holder registers its task under the list's lock, raises `SlotCounters::held`, then does a
//    read-modify-write of the slot's `processing_count` and only then reads the result tags again.
//  - A producer's result is stored (tag with release) before its resolution's read-modify-write of
//    the same `processing_count` (a worker raises it after storing; a resolution thread raises it
//    for its batch after taking the completions, whose tasks stored first, and once more after
//    storing a result a completion carries), and the resolution reads `held` after that.
//  - Read-modify-writes of one word are totally ordered, and each synchronises with the one
//    before. If the holder's comes later, every result stored before the producer's comes is
//    visible to its second look; if the producer's comes later, the registration is visible to it
//    and it scans the list under the lock. Of the producers whose results the holder's second look
//    missed, the last to take the lock sees all the others' stores (each made before its own
//    lock), the results the holder saw (those happened before the holder's unlock) and its own:
//    it finds the task's reads complete and releases it.
//
// An instance that does not run in its frame (a condition that failed, with something that reads
// or follows it) is settled instead: its results are marked absent (`kSkipped` in the store) and
// its completion is resolved like any other; a task that reads such a result is settled the same
// way without running. So every instance of a frame either runs or is settled, and its frame
// completes. A held task keeps its slot's pending count above 0 (it has not completed), so its
// frame cannot complete while it waits. A task held with its condition unevaluated is evaluated by the thread
// that releases it. Tasks of an older generation (their frame ended by shutdown or abandonment)
// are dropped by the next scan. The hot path pays one load of `SlotCounters::held` per resolution
// of a stored result, and one tag load per read of each released instance.

#include "runtime/slots/slot_account.hpp"
#include "runtime/state/shared_data.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quarn_core::runtime {

// What the results that the task's instances read (with `condition`, also what the node's
// condition reads) are in the task's slot: all stored; some not stored yet; or one of them
// belongs to an instance that did not run in the frame (it never will be stored).
enum class Reads { Stored, Missing, Skipped };
Reads reads_state(const SharedData& shared, const NodeInfo& task, bool condition);

// Passes `task` (generation stamped, its slot held open by the caller's resolution) when every
// result it reads is stored, or marked `skipped` when one of them belongs to an instance that did
// not run (it is then settled without running, and its condition is not evaluated); otherwise
// holds it in the slot's list and returns false, unless a second look after the registration
// finds the reads settled and takes it back (true).
bool admit_or_hold(SharedData& shared, NodeInfo& task, bool condition);

// Called by a resolution after the results it resolves are stored and its read-modify-write of
// the slot's processing count: moves the held tasks of `slot` whose reads are now all stored (or
// settled: marked `skipped`) to `out` (appended) and drops the held tasks of older generations. One load when nothing is held.
void take_released(SharedData& shared, std::size_t slot, std::vector<HeldTask>& out);

}  // namespace quarn_core::runtime
