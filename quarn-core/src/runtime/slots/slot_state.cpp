/*
 * Gives slot states their names and builds a run's per-slot tables. `SlotNodeWords` packs the
 * words of only the nodes that need them into one row per slot. `SlotData` sets each slot's
 * pending counters to the per-frame totals and gives each condition node's remaining-spawn word
 * generation 0 and that node's factor. In checked builds it registers its counter array, so that a
 * failed counter check, given only an address, can say "slot 2 frame 17"; the destructor removes
 * that entry again.
 */
#include "runtime/slots/slot_state.hpp"

#include "runtime/state/counter_checks.hpp"

#include <fmt/format.h>

namespace quarn_core::runtime {

// Inactive breaks out of the switch to the shared return, so any value that matches no case also
// reads "Inactive".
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

SlotNodeWords::SlotNodeWords(std::size_t slots, const std::vector<bool>& used) : column_(used.size(), kNoColumn) {
  for (std::size_t n = 0; n < used.size(); ++n) {
    // Columns go to the used nodes in node order: used {false, true, false, true} gives column_
    // {kNoColumn, 0, kNoColumn, 1} and columns_ 2, so 3 slots take 6 words.
    if (used[n]) column_[n] = static_cast<std::uint32_t>(columns_++);
  }
  // Sized only after the loop, because columns_ is known only once every node has been seen.
  words_ = std::vector<std::atomic<std::uint64_t>>(slots * columns_);
}

namespace {

// The nodes whose entries satisfy `pred`.
template <class Pred>
std::vector<bool> nodes_where(const GraphCache& cache, Pred pred) {
  std::vector<bool> out(cache.node_cache.size());
  for (std::size_t n = 0; n < out.size(); ++n) out[n] = pred(cache.node_cache[n]);
  return out;
}

// "slot 2 frame 17" (or "slot 2 without a frame") for the counter at `at` in `table`'s counters.
std::string describe_slot_counter(const void* table, const void* at) {
  const auto& data = *static_cast<const SlotData*>(table);
  // The slot index is the counter's distance from the start of `counters`, the same storage that
  // was registered as the table's range.
  const auto s = static_cast<std::size_t>(static_cast<const SlotCounters*>(at) - data.counters.data());
  const std::uint64_t frame = data.counters[s].frame_id.load(std::memory_order_relaxed);
  return frame == kNoFrame ? fmt::format("slot {} without a frame", s) : fmt::format("slot {} frame {}", s, frame);
}

}  // namespace

SlotData::SlotData(std::size_t slots, const GraphCache& cache)
    : counters(slots),
      // Condition nodes count their remaining spawns; one-to-one followers their fan-out arrivals.
      remaining_spawns(slots, nodes_where(cache, [](const NodeCacheEntry& e) { return e.condition_task; })),
      fanout_counts(slots, nodes_where(cache, [](const NodeCacheEntry& e) { return e.one_to_one; })),
      held(slots),
      window(slots, slots) {
  for (SlotCounters& c : counters) {
    c.pending_tasks.store(cache.total_tasks_per_frame, std::memory_order_relaxed);
    c.pending_cond_tasks.store(cache.total_cond_tasks_per_frame, std::memory_order_relaxed);
  }
  for (std::size_t s = 0; s < slots; ++s) {
    for (std::size_t n = 0; n < cache.node_cache.size(); ++n) {
      const NodeCacheEntry& e = cache.node_cache[n];
      if (!e.condition_task) continue;
      // A slot's generation starts at 0, so this word already counts for the slot's first frame
      // without a reset: a factor of 3 stores tagged_word(0, 3), which is 3.
      remaining_spawns.at(s, n).store(tagged_word(0, static_cast<std::uint32_t>(e.factor)), std::memory_order_relaxed);
    }
  }
  slot_states.value.assign(slots, SlotState::Inactive);
  buffered_packets.value.resize(slots);
  if constexpr (kCounterChecks) {
    // Registered last, once `counters` has its final size, so that [begin, end) covers every slot.
    name_counter_table(counters.data(), counters.data() + counters.size(), &describe_slot_counter, this);
  }
}

SlotData::~SlotData() {
  if constexpr (kCounterChecks) forget_counter_table(counters.data());
}

}  // namespace quarn_core::runtime
