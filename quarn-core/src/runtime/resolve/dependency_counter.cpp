/*
 * Implements the lock-free MultiThreadedCounter over a flat, slot-major vector of
 * NodeDependencyEntry objects held in a shared NodeDepMap, with one entry per (slot, node). Each
 * per-instance operation looks up its entry with find and hands the work to that entry, treating a
 * missing entry as out of range. Completion claims live in a single 64-bit atomic mask, changed
 * only by fetch_or and fetch_and. When counter checks are compiled in, the constructor registers
 * the entry range with a describer, and the destructor unregisters it.
 */
#include "runtime/resolve/dependency_counter.hpp"

#include "base/fatal.hpp"
#include "runtime/state/counter_checks.hpp"

#include <fmt/format.h>

namespace quarn_core {

namespace {

// "slot 1 node 4" for the entry at `at` of the map `table`, for a counter check's message.
std::string describe_entry(const void* table, const void* at) {
  const auto& map = *static_cast<const buffers::NodeDepMap*>(table);
  // The entry's position in the slot-major vector gives its slot and node: with 5 nodes, entry 9
  // is slot 9 / 5 = 1, node 9 % 5 = 4.
  const auto k = static_cast<std::size_t>(static_cast<const buffers::NodeDependencyEntry*>(at) - map.entries.data());
  return fmt::format("slot {} node {}", k / map.num_nodes, k % map.num_nodes);
}

}  // namespace

MultiThreadedCounter::MultiThreadedCounter(std::size_t slots, std::vector<std::uint64_t> dep_counts,
                                           std::span<const Node> nodes)
    : node_dep_map_(std::make_shared<buffers::NodeDepMap>()) {
  // Extra counts beyond nodes.size() are accepted but never read.
  if (dep_counts.size() < nodes.size()) {
    base::fatal("Dependency counts for {} nodes in a graph of {} nodes", dep_counts.size(), nodes.size());
  }
  // The base class's raw pointer stays valid only while node_dep_map_ owns the map.
  entries_ = node_dep_map_.get();
  buffers::NodeDepMap& map = *node_dep_map_;
  map.num_slots = slots;
  map.num_nodes = nodes.size();
  // Reserving every entry up front stops emplace_back from reallocating, so the data pointer named
  // for counter checks is the one the destructor forgets.
  map.entries.reserve(slots * nodes.size());
  for (std::size_t s = 0; s < slots; ++s) {
    for (std::size_t k = 0; k < nodes.size(); ++k) map.entries.emplace_back(nodes[k], dep_counts[k]);
  }
  if constexpr (runtime::kCounterChecks) {
    runtime::name_counter_table(map.entries.data(), map.entries.data() + map.entries.size(), &describe_entry, &map);
  }
}

MultiThreadedCounter::~MultiThreadedCounter() {
  if constexpr (runtime::kCounterChecks) runtime::forget_counter_table(node_dep_map_->entries.data());
}

void MultiThreadedCounter::reset_sent(std::size_t slot, std::size_t node, std::size_t index, std::uint32_t generation) {
  if (buffers::NodeDependencyEntry* e = node_dep_map_->find(slot, node)) e->reset_sent(index, generation);
}

void MultiThreadedCounter::unmark_slot_completed(std::size_t slot) {
  // Slots 64 apart share a bit: slot 65 clears bit 1.
  completed_slots_.fetch_and(~(std::uint64_t{1} << (slot % 64)), std::memory_order_seq_cst);
}

bool MultiThreadedCounter::try_complete_slot(std::size_t slot) {
  const std::uint64_t bit = std::uint64_t{1} << (slot % 64);
  // Only the call that found the bit clear returns true; later callers see it set until
  // unmark_slot_completed.
  return (completed_slots_.fetch_or(bit, std::memory_order_seq_cst) & bit) == 0;
}

std::optional<std::uint32_t> MultiThreadedCounter::increment_dependency(const buffers::NodeInfo& instance,
                                                                        std::uint32_t generation) {
  buffers::NodeDependencyEntry* e = node_dep_map_->find(instance.slot, instance.node_id);
  // An entry with factor 0 is treated like a missing one: no increment and nullopt.
  if (e == nullptr || e->factor() == 0) return std::nullopt;
  return e->increment_dependency(instance.index, generation);
}

bool MultiThreadedCounter::decrease_and_get_ready_into(std::size_t slot, std::size_t node, std::uint32_t generation,
                                                       std::optional<std::size_t> group, std::uint32_t amount,
                                                       std::optional<std::size_t> target,
                                                       std::vector<std::size_t>& ready) {
  buffers::NodeDependencyEntry* e = node_dep_map_->find(slot, node);
  if (e == nullptr) {
    // Callers reuse `ready` across calls, so stale instances must not survive a miss.
    ready.clear();
    return false;
  }
  return e->decrease_and_get_ready_into(generation, group, amount, target, ready);
}

std::string MultiThreadedCounter::debug_info() const {
  std::string out = "MultiThreadedCounter { \nnode_dep_map: ";
  node_dep_map_->write_debug(out);
  out.append(", \ncompleted_slots: [");
  // A single acquire load, so the list is one snapshot: mask 0b101 prints "[0, 2]".
  const std::uint64_t mask = completed_slots();
  bool first = true;
  for (unsigned b = 0; b < 64; ++b) {
    if ((mask >> b & 1u) == 0) continue;
    if (!first) out.append(", ");
    first = false;
    out.append(std::to_string(b));
  }
  out.append("] }");
  return out;
}

}  // namespace quarn_core
