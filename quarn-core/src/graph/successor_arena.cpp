#include "graph/successor_arena.hpp"

#include "base/fatal.hpp"

namespace quarn_core::runtime {

std::span<const SuccEdge> SuccessorArena::edges_of(std::size_t node) const {
  if (node >= ranges.size()) return {};
  const auto [start, end] = ranges[node];
  if (start > end || end > edges.size()) {
    base::fatal("successor range {}..{} of node {} lies outside the {} edges", start, end, node, edges.size());
  }
  return std::span<const SuccEdge>(edges).subspan(start, end - start);
}

}  // namespace quarn_core::runtime
