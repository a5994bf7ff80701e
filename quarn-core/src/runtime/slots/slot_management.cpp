/*
 * Builds the initial tasks of started slots and finds a slot for a frame. Assignment holds the
 * running-frames lock through the lookup, then the slot-state lock while it scans from the
 * last-assigned slot. An Active result advances the slot's generation and releases both locks. A
 * Buffering result leaves the frame waiting.
 */
#include "runtime/slots/slot_management.hpp"

#include "runtime/slots/slot_frame.hpp"
#include "base/fatal.hpp"
#include "base/debug.hpp"
#include "timing/time_buffer/time_buffer.hpp"

#include <algorithm>
#include <mutex>

namespace quarn_core::runtime {

// Tasks come slot by slot, then by initial node, one per instance: two slots and one initial node
// of factor 3 give six tasks, with indexes 0 to 2 in each slot.
std::vector<NodeInfo> initial_nodes(const Graph& graph, std::vector<std::size_t> slots) {
  std::vector<NodeInfo> out;
  for (std::size_t slot : slots) {
    for (NodeId id : graph.initial_nodes) {
      base::check_index(id, graph.nodes.size());
      const std::uint64_t factor = graph.nodes[id].factor;
      for (std::uint64_t j = 0; j < factor; ++j) {
        NodeInfo t;
        t.slot = slot;
        t.index = j;
        t.count = 1;
        t.source_index = 0;
        t.generation = 0;
        t.node_id = id;
        t.is_post = false;
        out.push_back(t);
      }
    }
  }
  return out;
}

std::optional<SlotAssignment> assign_frame_to_available_slot(SlotsCtx& shared, std::uint64_t frame,
                                                              bool unless_assigned_before) {
  SlotData& sd = *shared.slot_data;
  std::unique_lock frames(sd.running_frames.mutex);
  auto& running = sd.running_frames.value;
  for (const auto& [f, s] : running) {
    // A frame already running keeps its slot and is not activated again.
    if (f == frame) return SlotAssignment{s, false};
  }
  // A frame below next_frame that is not running gets no slot: the result is slot 0 with the
  // not-activated flag.
  if (unless_assigned_before && frame < sd.next_frame.load(std::memory_order_relaxed)) return SlotAssignment{0, false};

  const std::size_t l = sd.last_assigned.load(std::memory_order_seq_cst);
  std::unique_lock states_lock(sd.slot_states.mutex);
  std::vector<SlotState>& states = sd.slot_states.value;
  base::check_index(l, states.size());

  auto occupy = [&](std::size_t s, SlotState state) {
    states[s] = state;
    running.emplace_back(frame, s);
    shared.slot(s).frame_id.store(frame, std::memory_order_seq_cst);
    note_frame_given(shared, s, frame);
    // next_frame is raised and never lowered: with next_frame 5, frame 3 leaves it at 5 and frame
    // 7 makes it 8.
    sd.next_frame.store(std::max(sd.next_frame.load(std::memory_order_relaxed), frame + 1), std::memory_order_relaxed);
  };
  // The frame's generation begins here. No `needs_check` is set: the first resolution of the frame
  // sets it, and a check before the caller has queued the initial tasks could find a frame without
  // counted tasks complete before it started.
  auto activate = [&](std::size_t s) {
    sd.active_bitmap.fetch_or(std::uint64_t{1} << s, std::memory_order_seq_cst);
    frames.unlock();
    advance_generation(shared.slot(s));
    if (const auto& timing = shared.telemetry->timing) timing->start_slot_processing(s);
    states_lock.unlock();
    return SlotAssignment{s, true};
  };

  // The last-assigned slot is tried first. When it is free it becomes Active even with slot
  // priority, and last_assigned is left as it is.
  if (states[l] == SlotState::Inactive) {
    occupy(l, SlotState::Active);
    print_debug("Assigned frame {} to slot {} (Inactive) -> Active (last assigned)", frame, l);
    return activate(l);
  }
  const std::size_t n = states.size();
  for (std::size_t k = 1; k < n; ++k) {
    // The other n - 1 slots are scanned in ring order after l: with n 4 and l 2, the order is
    // slots 3, 0, 1.
    const std::size_t c = (l + k) % n;
    if (states[c] != SlotState::Inactive) continue;
    sd.last_assigned.store(c, std::memory_order_seq_cst);
    if (!shared.config.slot_priority) {
      // Slots are not served one after another: every frame that gets a slot is worked on at once.
      occupy(c, SlotState::Active);
      print_debug("Assigned frame {} to slot {} (Inactive) -> Active", frame, c);
      return activate(c);
    }
    // A Buffering slot gets no active bit and no new generation, and the slot-state lock is
    // released on return.
    occupy(c, SlotState::Buffering);
    print_debug("Assigned frame {} to slot {} (Inactive) -> Buffering", frame, c);
    frames.unlock();
    if (const auto& timing = shared.telemetry->timing) timing->start_slot_processing(c);
    return SlotAssignment{c, false};
  }
  // When no slot is free, both locks are released by their destructors.
  return std::nullopt;
}

}  // namespace quarn_core::runtime
