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
#include <vector>

namespace quarn_core::runtime {

// Begins the slot's next generation: every task stamped with the one before goes stale.
inline void advance_generation(SlotCounters& c) noexcept { c.generation.fetch_add(1, std::memory_order_seq_cst); }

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

// Active slot s finished its frame and takes `frame` next: as release_locked and assign_locked
// one after the other, without clearing and setting its bitmap bit or writing its state. The
// caller holds the frame list's lock unique and has taken the frame number.
void reassign_locked(SlotsCtx& shared, std::size_t s, std::uint64_t frame);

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
