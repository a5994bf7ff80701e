#pragma once
// Frames and slots: the initial tasks of a slot's frame, and the assignment of a frame to a free
// slot. Locks: `running_frames` before `slot_states`, both taken for writing by an assignment.

#include "graph/graph.hpp"
#include "runtime/slots/slots_ctx.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace quarn_core::runtime {

inline constexpr std::string_view kSlotManagementTarget = "quarn_core::runtime::slot_management";

// One task per instance of every initial node, for each slot in order (generation 0: dispatch
// stamps it). Empty for no slots or no initial nodes.
std::vector<NodeInfo> initial_nodes(const Graph& graph, std::vector<std::size_t> slots);

// Where a frame went and whether this call made the slot Active (its initial tasks are then the
// caller's to dispatch).
struct SlotAssignment {
  std::size_t slot = 0;
  bool newly_active = false;

  bool operator==(const SlotAssignment&) const = default;
};

// Gives `frame` a slot: the slot it already holds (not newly active), else the last-assigned
// slot when it is free, else the next free slot in turn after it; nothing when every slot is
// occupied. Without slot priority the slot a frame gets is Active at once; with slot priority
// only a free last-assigned slot is, any other becomes Buffering until a completion hands over
// to it. The frame counter from which restarted slots take their next frame is kept above every
// frame assigned here. With `unless_assigned_before`, a frame that holds no slot but lies below
// that counter (packet admission gave it a slot already, and it may have completed since) is left
// alone: not newly active, and no slot is taken for it.
std::optional<SlotAssignment> assign_frame_to_available_slot(SlotsCtx& shared, std::uint64_t frame,
                                                              bool unless_assigned_before = false);

}  // namespace quarn_core::runtime
