#pragma once
// Dependency counting: when enough predecessor instances of a frame have completed, which
// instances of a node become ready; and the completed-slot mask through which a frame's
// completion is claimed exactly once. Lock-free; any worker or resolution thread may call any
// operation at any time.
//
// Protocol of the mask: `completed_slots` is changed only by seq_cst fetch-or (claim) and
// fetch-and (give back); the bit's old value tells the one claimant. The per-node words follow the
// protocol in runtime/resolve/node_dep.hpp.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/spin.hpp"
#include "graph/graph_struct.hpp"
#include "runtime/resolve/node_dep.hpp"
#include "sched/node_info.hpp"

namespace quarn_core {

class DependencyCounter {
 public:
  virtual ~DependencyCounter() = default;

  // Marks instance `index` of (slot, node) as not sent in `generation`; out of range: nothing.
  virtual void reset_sent(std::size_t slot, std::size_t node, std::size_t index, std::uint32_t generation) = 0;
  // Gives back the completion claim of `slot`.
  virtual void unmark_slot_completed(std::size_t slot) = 0;
  // Claims the completion of `slot`: true for the one call that set the bit.
  virtual bool try_complete_slot(std::size_t slot) = 0;
  // Adds one dependency back to the group of the instance (slot, node_id, index of `instance`);
  // the new count, or nullopt when out of range.
  virtual std::optional<std::uint32_t> increment_dependency(const buffers::NodeInfo& instance,
                                                            std::uint32_t generation) = 0;
  // Counts `amount` completions against (slot, node) in `generation` and overwrites `ready` with
  // the instances they released. Out of range: `ready` is only emptied. Whether the node's one
  // count went from exactly `amount` to 0 (NodeDependencyEntry::decrease_and_get_ready_into).
  virtual bool decrease_and_get_ready_into(std::size_t slot, std::size_t node, std::uint32_t generation,
                                           std::optional<std::size_t> group, std::uint32_t amount,
                                           std::optional<std::size_t> target, std::vector<std::size_t>& ready) = 0;
  virtual std::string debug_info() const = 0;

  // The per-node entries, where the counter keeps them in a NodeDepMap (null otherwise): the
  // successor walk reads a one-instance entry through it without a virtual call.
  buffers::NodeDepMap* entries() const noexcept { return entries_; }

 protected:
  buffers::NodeDepMap* entries_ = nullptr;
};

class MultiThreadedCounter final : public DependencyCounter {
 public:
  // Entries for `slots` frame slots of every node of `nodes`, which needs `dep_counts[id]`
  // decrements per frame. Fewer counts than nodes is a fatal error.
  MultiThreadedCounter(std::size_t slots, std::vector<std::uint64_t> dep_counts, std::span<const Node> nodes);
  ~MultiThreadedCounter() override;

  void reset_sent(std::size_t slot, std::size_t node, std::size_t index, std::uint32_t generation) override;
  void unmark_slot_completed(std::size_t slot) override;
  bool try_complete_slot(std::size_t slot) override;
  std::optional<std::uint32_t> increment_dependency(const buffers::NodeInfo& instance,
                                                    std::uint32_t generation) override;
  bool decrease_and_get_ready_into(std::size_t slot, std::size_t node, std::uint32_t generation,
                                   std::optional<std::size_t> group, std::uint32_t amount,
                                   std::optional<std::size_t> target, std::vector<std::size_t>& ready) override;
  std::string debug_info() const override;

  // Marks `node`'s count exact in every slot (NodeDependencyEntry::count_exactly); before the run.
  void count_exactly(std::size_t node) noexcept {
    for (std::size_t s = 0; s < node_dep_map_->num_slots; ++s) {
      if (buffers::NodeDependencyEntry* e = node_dep_map_->find(s, node)) e->count_exactly();
    }
  }

  const buffers::NodeDepMap& node_dep_map() const noexcept { return *node_dep_map_; }
  std::uint64_t completed_slots() const noexcept { return completed_slots_.load(std::memory_order_acquire); }

 private:
  std::shared_ptr<buffers::NodeDepMap> node_dep_map_;
  alignas(base::kCacheLine) std::atomic<std::uint64_t> completed_slots_{0};
};

struct NoRearmHook {
  void operator()() const noexcept {}
};

// Re-arms one instance of a node whose condition failed, so that a later completion in the same
// frame can release it again: first clears its sent mark, then adds its dependency back. The
// order matters: with the count re-armed first, a completion that lands in between takes the
// count back to zero, finds the old mark still set, and the instance is never released. `between`
// runs between the two steps (tests put a competing completion there). The new count, or nullopt
// when the instance is out of range.
template <class Between = NoRearmHook>
std::optional<std::uint32_t> rearm_instance(DependencyCounter& counter, const buffers::NodeInfo& instance,
                                            std::uint32_t generation, Between&& between = {}) {
  counter.reset_sent(instance.slot, instance.node_id, instance.index, generation);
  between();
  return counter.increment_dependency(instance, generation);
}

}  // namespace quarn_core
