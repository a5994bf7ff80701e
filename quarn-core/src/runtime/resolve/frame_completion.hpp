#pragma once
// Completion of a slot's frame, hand-over to a Buffering slot (slot priority) and restart of the
// completing slot with the next frame (no network section).
//
// A slot is completed by the one thread that holds its completion claim, only when it holds a
// frame and its pending, pending-condition, processing and in-flight counts read 0 before and
// after the claim. The claim is held until the slot has been released and, where it restarts,
// until its next frame's initial tasks are dispatched, so no second thread can complete the same
// frame or a frame that has not started. A worker that completes a frame may keep one initial
// task of the next frame to run itself (no queue, no wake-up; the node as `worker_keeps` in
// exec/scheduling.hpp chooses it), but only while no older work waits for it: otherwise the new
// frame's initial tasks go to the back of the pool's shared queue, behind the frames given before
// it (work_stealing::older_work_waits, sched/work_stealing/pool.hpp). A kept task is counted in
// flight under the claim like the dispatched ones, so the new frame never reads idle before it has
// run.
//
// Who completes. Two kinds of thread run the same step (`complete_slot_frame`):
//  - a resolution thread, in its slot check, for any slot whose `needs_check` it consumes;
//  - without a network section and without slot priority, when `RuntimeConfig.worker_completion`
//    is on (the default; tests may turn it off), the worker whose in-flight decrement
//    took the slot's count to 0 at the end of a worker-side resolution (`complete_on_worker`).
//    Such a frame would otherwise wait for a resolution thread to notice it and come back to a
//    worker with the next frame's tasks: two hand-offs and a serial step per frame. With a network
//    section or slot priority the slot's next frame comes from packet admission or a hand-over
//    that the resolution threads' slot caches must follow, so those runs keep completing there.
// Why exactly one completes: every candidate goes through the same claim (`try_complete_slot`)
// and reads the four counts 0 before and after it; a worker is only one more claimant. A
// claimant that loses the claim puts `needs_check` back, so a frame that finished while the
// winner still held the claim (it restarts the slot under it) is looked at again by a slot check.
// The resolution threads keep checking every slot: a frame whose last step was a batch
// resolution, or whose worker found another resolver still busy, is completed there as before.
// Completers of different slots run side by side. Where the slot takes its next frame itself (no
// network section, no slot priority) and frames remain, a completion takes no lock: the next
// frame number comes from one compare-exchange of `SlotData.next_frame` (each number given once,
// never past `max_frames`), the number it reports from `SlotData.restart_completions`, and the
// slot keeps its state, bitmap bit and frame-list pair (its `frame_id` holds the new frame;
// `running_frames_now` in slots/slot_frame.hpp reads the frames from there). Such completions no
// longer wait for one another; their counts are each completion's own, and two completers'
// numbers may be reported in either order. A completion that finds the frames all given out
// releases the slot in one exclusive section of the frame-list lock (with the slot-state lock),
// from its count of the other occupied slots to the release, so that the completions that
// release report one after another and the last reports every frame completed and no other slot
// occupied. Otherwise (a network section or slot priority) each completer holds one exclusive
// section, `SlotData.completion_order`, from its count of the other occupied slots to the release
// of its own slot, so the counts and the frame numbers it reports are those of one completion
// after another, as with one checker. Log lines are written after these sections, so two
// completers' lines may come out in either order; each line's counts are those of its own
// completion.
// Shutdown: `frames_completed` is counted before the completer has ended its step (where the
// slot takes its next frame itself, after the slot has its next frame number or has been
// released; otherwise before the slot is released). A worker announces itself in
// `SlotData.worker_completers` before it reads the shutdown flag and leaves it when the step is
// over; the run loop sets the flag before it waits for that count to read 0
// (`wait_for_worker_completers`), so after the wait no worker is inside a completion and none
// starts one. The frames a completer restarted just before the flag are drained with the
// scheduler's tasks; their workers see the flag and complete nothing.
// The frame window (slots/frame_window.hpp, protocol there): without a network section a slot
// that restarts starts its next frame only when that frame is below the oldest frame not yet
// completed + the number of slots, so no frame is overtaken by more than slots - 1 frames given
// after it. A slot whose next frame the window does not admit parks, still claimed, with the
// frame number taken and its results cleared: no check completes it, and nothing of the new
// frame is queued. Every completion marks its frame in the window before it starts anything;
// the one that moves the window takes the parked slots it now admits and, in its own step,
// starts their frames (before its own slot's next frame, which is younger) and gives up their
// claims as a restart gives up its own. A kept task is always the completing worker's own
// slot's. A parked slot's frame is counted neither before nor after a shutdown; its previous
// frame was counted when it completed.
// The state dump reads the slot states and the frame list under their locks, as the completer
// changes them, and a restarting slot's frame from its `frame_id`, so it sees a completion by a
// worker either before or after, never halfway.

#include "runtime/resolve/resolve_context.hpp"
#include "runtime/slots/slot_account.hpp"
#include "runtime/slots/slot_cache.hpp"
#include "runtime/state/thread_ctx.hpp"

#include <cstddef>
#include <optional>
#include <vector>

namespace quarn_core::runtime {

// One pass over the thread's slots. `cache` is rebuilt from `running_frames` when it is marked
// dirty or empty; it is marked dirty again after each completion. The thread's worker id and
// timing slot go to `dispatch_nodes` and `drive_batch`, its index only into debug lines. Returns
// the number of frames this pass completed.
std::size_t check_slots(ResolveCtx& shared, const ThreadCtx& thread, SlotCache& cache);

// The completion step for one slot: consumes its `needs_check`, claims it, completes its frame and
// hands over or restarts it. Whether this call completed a frame. The step of the slot check and
// of the worker that finished a frame; tests that step frames by hand call it too.
bool complete_slot_frame(ResolveCtx& shared, std::size_t slot, const ThreadCtx& thread);

// On a worker whose resolution took `slot`'s in-flight count to 0: runs the completion step unless
// the run is shutting down. Files its dispatch of the next frame under the first resolution
// thread's timing slot and its debug lines under the worker's id. With `may_keep`, one initial
// task of the restarted frame that `worker_keeps` chooses is not queued but returned, counted in
// flight, for the worker to run next (the caller must run it).
std::optional<NodeInfo> complete_on_worker(ResolveCtx& shared, std::size_t slot, bool may_keep = false);

// Waits until no worker is inside `complete_on_worker`. Called by the run loop after it has set the
// shutdown flag, and after the resolution threads have ended.
void wait_for_worker_completers(const SlotsCtx& shared);

// With slot priority: activates the first Buffering slot in frame-assignment order, as a
// completion does, after slot `freed` gave up its Active frame (no completion hands over then);
// whether a slot was activated.
bool hand_over_after_release(ResolveCtx& shared, std::size_t freed, const ThreadCtx& thread);

}  // namespace quarn_core::runtime
