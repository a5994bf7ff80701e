#pragma once
// The writes that change which frame a slot holds (their protocol is in slot_state.hpp): the
// generation advance, the reset of the frame's counters, and the release, assignment and hand-over
// of the slot in the slot tables. The callers take the locks these name, in the order of
// run/engine.hpp.

#include "runtime/slots/slots_ctx.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace quarn_core::runtime {

// Begins the slot's next generation: every task stamped with the one before goes stale.
inline void advance_generation(SlotCounters& c) noexcept { c.generation.fetch_add(1, std::memory_order_seq_cst); }

// Tell the run's frame observer (state/telemetry.hpp), when one is set, that slot s was given
// `frame`, and that slot s completes the frame it holds (called before the slot lets it go): one
// relaxed load each when none is set.
inline void note_frame_given(SlotsCtx& shared, std::size_t s, std::uint64_t frame) noexcept {
  if (FrameObserver* o = shared.telemetry->frame_observer.load(std::memory_order_relaxed)) o->given(s, frame);
}
inline void note_frame_completed(SlotsCtx& shared, std::size_t s) noexcept {
  if (FrameObserver* o = shared.telemetry->frame_observer.load(std::memory_order_relaxed)) {
    o->completed(s, shared.slot(s).frame_id.load(std::memory_order_relaxed));
  }
}

// Resets the counters of a frame that is over, in this order: packet-complete flag, packet count,
// pending tasks and pending condition tasks (to the per-frame totals), needs-check flag.
void reset_counters(SlotCounters& c, const GraphCache& cache) noexcept;

// What a release found: the slot's state before it and the frame it held on the frame list.
struct ReleasedSlot {
  SlotState old;
  std::optional<std::uint64_t> frame;
};

// Marks slot s free and takes its frame off the list: state Inactive, bitmap bit cleared, frame id
// cleared, list entry removed. The caller holds the frame-list and slot-state locks unique.
ReleasedSlot release_locked(SlotsCtx& shared, std::size_t s);

// Gives slot s frame `frame`; the caller holds both locks unique and has taken the frame number.
void assign_locked(SlotsCtx& shared, std::size_t s, std::uint64_t frame);

// The next frame number for a slot that restarts itself, taken without a lock by one
// compare-exchange of `next_frame`, which never passes `max_frames`; none when all are given out.
std::optional<std::uint64_t> take_next_frame(SlotsCtx& shared) noexcept;

// Active slot s, which restarts itself, holds `frame` from now: its frame id alone changes (its
// state, bitmap bit and frame-list pair stay as they are). The caller holds the slot's claim.
void restart_slot(SlotsCtx& shared, std::size_t s, std::uint64_t frame);

// Whether the slots take their next frames themselves when they complete: no network section
// brings frames, no slot priority hands them over.
bool slots_restart_themselves(const SlotsCtx& shared) noexcept;

// The (frame, slot) pairs of the slots that hold a frame, in the order they were given one, read
// under the frame list's lock. Where the slots restart themselves a restart leaves its pair on the
// list as it was: a slot whose `frame_id` has moved on since holds the frame there, given after
// every frame still listed as it was, and restarted frames come in their own order (each restart
// takes the next number).
std::vector<std::pair<std::uint64_t, std::size_t>> running_frames_now(const SlotsCtx& shared);

// Makes Buffering slot b Active for the hand-over: state, bitmap bit, needs-check flag and
// last-assigned slot. The caller holds the slot-state lock unique (the frame list's shared).
void activate_buffering_locked(SlotsCtx& shared, std::size_t b);

// Takes the packets buffered for slot b, leaving its list empty (under the buffered-packet lock).
std::vector<Completion> take_buffered_packets(SlotData& sd, std::size_t b);

// Appends a packet completion to Buffering slot s's list (under the buffered-packet lock).
void buffer_packet(SlotData& sd, std::size_t s, Completion packet);

// Drops the packets buffered for slot s (under the buffered-packet lock).
void clear_buffered_packets(SlotData& sd, std::size_t s);

}  // namespace quarn_core::runtime
