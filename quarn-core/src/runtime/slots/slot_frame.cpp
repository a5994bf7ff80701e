/*
 * Carries out a slot's frame changes in the shared tables. Release and assignment mirror each
 * other over the state table, active bitmap, frame id and running-frames list, and the caller
 * holds the locks. A restart changes only the frame id and takes its number by compare-exchange,
 * so the frame-list snapshot checks each listed pair against the slot's current frame id. The
 * per-slot packet lists have their own mutex.
 */
#include "runtime/slots/slot_frame.hpp"

#include "base/debug.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace quarn_core::runtime {

void reset_counters(SlotCounters& c, const GraphCache& cache) noexcept {
  // Each field is reset by a seq_cst exchange whose old value is dropped. The needs-check flag is
  // cleared last, after the pending totals are restored.
  c.packet_complete.exchange(false, std::memory_order_seq_cst);
  c.packet_count.exchange(0, std::memory_order_seq_cst);
  c.pending_tasks.exchange(cache.total_tasks_per_frame, std::memory_order_seq_cst);
  c.pending_cond_tasks.exchange(cache.total_cond_tasks_per_frame, std::memory_order_seq_cst);
  c.needs_check.exchange(false, std::memory_order_seq_cst);
}

ReleasedSlot release_locked(SlotsCtx& shared, std::size_t s) {
  SlotData& sd = *shared.slot_data;
  // The frame stays empty unless the slot is found on the running list.
  ReleasedSlot out{sd.slot_states.value[s], std::nullopt};
  sd.slot_states.value[s] = SlotState::Inactive;
  sd.active_bitmap.fetch_and(~(std::uint64_t{1} << s), std::memory_order_seq_cst);
  // The frame id is read as it is cleared, so a frame taken by a restart is the one reported.
  const std::uint64_t held = shared.slot(s).frame_id.exchange(kNoFrame, std::memory_order_seq_cst);
  auto& running = sd.running_frames.value;
  const auto it = std::find_if(running.begin(), running.end(), [&](const auto& p) { return p.second == s; });
  if (it != running.end()) {
    // The slot's own number: where slots restart themselves the pair keeps the frame first given.
    out.frame = held;
    running.erase(it);
  }
  return out;
}

void assign_locked(SlotsCtx& shared, std::size_t s, std::uint64_t frame) {
  SlotData& sd = *shared.slot_data;
  sd.slot_states.value[s] = SlotState::Active;
  sd.active_bitmap.fetch_or(std::uint64_t{1} << s, std::memory_order_seq_cst);
  shared.slot(s).frame_id.store(frame, std::memory_order_seq_cst);
  sd.running_frames.value.emplace_back(frame, s);
  note_frame_given(shared, s, frame);
}

std::optional<std::uint64_t> take_next_frame(SlotsCtx& shared) noexcept {
  std::atomic<std::uint64_t>& next = shared.slot_data->next_frame;
  const std::uint64_t max = shared.config.max_frames;
  std::uint64_t frame = next.load(std::memory_order_seq_cst);
  // A failed exchange reloads frame, so the loop ends at max: with max 10 and next 9, one caller
  // gets 9 and moves next to 10, and every other caller returns none.
  while (frame < max) {
    if (next.compare_exchange_weak(frame, frame + 1, std::memory_order_seq_cst)) return frame;
  }
  return std::nullopt;
}

void restart_slot(SlotsCtx& shared, std::size_t s, std::uint64_t frame) {
  // The old frame is read only for the debug line.
  const std::uint64_t old = shared.slot(s).frame_id.exchange(frame, std::memory_order_seq_cst);
  note_frame_given(shared, s, frame);
  print_debug("Released slot {} from frame {} (had state: {})", s, old, to_string(SlotState::Active));
}

bool slots_restart_themselves(const SlotsCtx& shared) noexcept {
  return !shared.graph->network_config && !shared.config.slot_priority;
}

std::vector<std::pair<std::uint64_t, std::size_t>> running_frames_now(const SlotsCtx& shared) {
  const SlotData& sd = *shared.slot_data;
  std::vector<std::pair<std::uint64_t, std::size_t>> running;
  std::vector<std::pair<std::uint64_t, std::size_t>> restarted;
  {
    std::shared_lock lock(sd.running_frames.mutex);
    running = sd.running_frames.value;
    if (!slots_restart_themselves(shared)) return running;
    // Releases hold the lock unique: every listed slot still holds a frame. A slot that restarted
    // since it was listed took its frame after every frame still on the list as it was given.
    std::erase_if(running, [&](const std::pair<std::uint64_t, std::size_t>& p) {
      const std::uint64_t now = sd[p.second].frame_id.load(std::memory_order_seq_cst);
      if (now == p.first) return false;
      restarted.emplace_back(now, p.second);
      return true;
    });
  }
  // Each restart took the next number, so sorting by frame puts the restarted pairs in the order
  // their frames were given, after every pair still listed.
  std::sort(restarted.begin(), restarted.end());
  running.insert(running.end(), restarted.begin(), restarted.end());
  return running;
}

void activate_buffering_locked(SlotsCtx& shared, std::size_t b) {
  SlotData& sd = *shared.slot_data;
  sd.slot_states.value[b] = SlotState::Active;
  sd.active_bitmap.fetch_or(std::uint64_t{1} << b, std::memory_order_seq_cst);
  // Unlike a fresh assignment, the flag is set here, so the next slot check looks at the activated
  // slot.
  shared.slot(b).needs_check.store(true, std::memory_order_seq_cst);
  sd.last_assigned.store(b, std::memory_order_seq_cst);
}

std::vector<Completion> take_buffered_packets(SlotData& sd, std::size_t b) {
  std::vector<Completion> packets;
  std::unique_lock buffered(sd.buffered_packets.mutex);
  packets = std::move(sd.buffered_packets.value[b]);
  // The list is reset explicitly because a moved-from vector is valid but not guaranteed to be
  // empty.
  sd.buffered_packets.value[b] = {};
  return packets;
}

void buffer_packet(SlotData& sd, std::size_t s, Completion packet) {
  std::unique_lock buffered(sd.buffered_packets.mutex);
  sd.buffered_packets.value[s].push_back(std::move(packet));
}

void clear_buffered_packets(SlotData& sd, std::size_t s) {
  std::unique_lock buffered(sd.buffered_packets.mutex);
  sd.buffered_packets.value[s].clear();
}

}  // namespace quarn_core::runtime
