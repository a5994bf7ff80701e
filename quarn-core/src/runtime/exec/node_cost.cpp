#include "runtime/exec/node_cost.hpp"

#include <algorithm>
#include <limits>

namespace quarn_core::runtime {

NodeCosts::NodeCosts(std::vector<bool> any_worker)
    : nodes_(any_worker.size()),
      means_(std::make_unique<std::atomic<std::uint32_t>[]>(nodes_)),
      any_worker_(std::move(any_worker)) {
  for (std::size_t k = 0; k < nodes_; ++k) means_[k].store(kUnknown, std::memory_order_relaxed);
}

void NodeCosts::record(std::size_t node, std::chrono::nanoseconds elapsed, std::size_t instances) noexcept {
  if (node >= nodes_ || instances == 0) return;
  const auto total = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
  // Capped below kUnknown, so that a measured node never reads as unmeasured.
  const std::uint64_t sample = std::min<std::uint64_t>(total / instances, kUnknown - 1);
  std::atomic<std::uint32_t>& word = means_[node];
  const std::uint32_t old = word.load(std::memory_order_relaxed);
  // Weight 1/8 for the new sample: a node that changes its cost is followed within tens of samples.
  const std::uint64_t next = old == kUnknown ? sample : (std::uint64_t{old} * 7 + sample) / 8;
  if (next != old) word.store(static_cast<std::uint32_t>(next), std::memory_order_relaxed);
}

std::size_t NodeCosts::bulk_parts(std::size_t node, std::size_t instances, std::size_t workers) const noexcept {
  const std::uint32_t mean = mean_ns(node);
  if (mean == kUnknown) return std::max<std::size_t>(workers, 1);
  const std::uint64_t work = std::uint64_t{mean} * instances;
  return std::clamp<std::size_t>(static_cast<std::size_t>(work / kChunkNs), 1, std::max<std::size_t>(workers, 1));
}

std::size_t NodeCosts::costly_parts(std::size_t node, std::size_t instances, std::size_t workers) const noexcept {
  const std::uint32_t mean = mean_ns(node);
  if (mean == kUnknown || mean < kCheapInstanceNs || workers == 0 || instances <= workers) return 0;
  if (std::uint64_t{mean} * 2 >= kCostlyPartNs) return 0;  // a part would hold one instance
  const std::uint64_t per_part = kCostlyPartNs / mean;      // instances a part carries, 2 or more
  const std::uint64_t parts = (instances + per_part - 1) / per_part;
  return static_cast<std::size_t>(std::max<std::uint64_t>(parts, workers));
}

}  // namespace quarn_core::runtime
