#include "runtime/slots/slot_state.hpp"

namespace quarn_core::runtime {

std::string_view to_string(SlotState s) noexcept {
  switch (s) {
    case SlotState::Active: return "Active";
    case SlotState::Buffering: return "Buffering";
    case SlotState::Inactive: break;
  }
  return "Inactive";
}

std::string_view to_lower_string(SlotState s) noexcept {
  switch (s) {
    case SlotState::Active: return "active";
    case SlotState::Buffering: return "buffering";
    case SlotState::Inactive: break;
  }
  return "inactive";
}

SlotData::SlotData(std::size_t slots, const GraphCache& cache)
    : counters(slots),
      remaining_spawns(slots, cache.node_cache.size()),
      fanout_counts(slots, cache.node_cache.size()),
      held(slots) {
  for (SlotCounters& c : counters) {
    c.pending_tasks.store(cache.total_tasks_per_frame, std::memory_order_relaxed);
    c.pending_cond_tasks.store(cache.total_cond_tasks_per_frame, std::memory_order_relaxed);
  }
  for (std::size_t s = 0; s < slots; ++s) {
    for (std::size_t n = 0; n < cache.node_cache.size(); ++n) {
      const NodeCacheEntry& e = cache.node_cache[n];
      const auto count = e.condition_task ? static_cast<std::uint32_t>(e.factor) : 0u;
      remaining_spawns.at(s, n).store(tagged_word(0, count), std::memory_order_relaxed);
    }
  }
  slot_states.value.assign(slots, SlotState::Inactive);
  buffered_packets.value.resize(slots);
}

}  // namespace quarn_core::runtime
