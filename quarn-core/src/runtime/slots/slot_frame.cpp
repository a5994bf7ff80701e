#include "runtime/slots/slot_frame.hpp"

#include "base/debug.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

namespace quarn_core::runtime {

void reset_counters(SlotCounters& c, const GraphCache& cache) noexcept {
  c.packet_complete.exchange(false, std::memory_order_seq_cst);
  c.packet_count.exchange(0, std::memory_order_seq_cst);
  c.pending_tasks.exchange(cache.total_tasks_per_frame, std::memory_order_seq_cst);
  c.pending_cond_tasks.exchange(cache.total_cond_tasks_per_frame, std::memory_order_seq_cst);
  c.needs_check.exchange(false, std::memory_order_seq_cst);
}

ReleasedSlot release_locked(SlotsCtx& shared, std::size_t s) {
  SlotData& sd = *shared.slot_data;
  ReleasedSlot out{sd.slot_states.value[s], std::nullopt};
  sd.slot_states.value[s] = SlotState::Inactive;
  sd.active_bitmap.fetch_and(~(std::uint64_t{1} << s), std::memory_order_seq_cst);
  shared.slot(s).frame_id.store(kNoFrame, std::memory_order_seq_cst);
  auto& running = sd.running_frames.value;
  const auto it = std::find_if(running.begin(), running.end(), [&](const auto& p) { return p.second == s; });
  if (it != running.end()) {
    out.frame = it->first;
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
}

void reassign_locked(SlotsCtx& shared, std::size_t s, std::uint64_t frame) {
  auto& running = shared.slot_data->running_frames.value;
  const auto it = std::find_if(running.begin(), running.end(), [&](const auto& p) { return p.second == s; });
  if (it != running.end()) {
    print_debug("Released slot {} from frame {} (had state: {})", s, it->first, to_string(SlotState::Active));
    running.erase(it);
  }
  shared.slot(s).frame_id.store(frame, std::memory_order_seq_cst);
  running.emplace_back(frame, s);
}

void activate_buffering_locked(SlotsCtx& shared, std::size_t b) {
  SlotData& sd = *shared.slot_data;
  sd.slot_states.value[b] = SlotState::Active;
  sd.active_bitmap.fetch_or(std::uint64_t{1} << b, std::memory_order_seq_cst);
  shared.slot(b).needs_check.store(true, std::memory_order_seq_cst);
  sd.last_assigned.store(b, std::memory_order_seq_cst);
}

std::vector<Completion> take_buffered_packets(SlotData& sd, std::size_t b) {
  std::vector<Completion> packets;
  std::unique_lock buffered(sd.buffered_packets.mutex);
  packets = std::move(sd.buffered_packets.value[b]);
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
