/*
 * Holds the out-of-line fatal report for a node whose successor range falls outside the flat edge
 * list.
 */
#include "graph/successor_arena.hpp"

#include "base/fatal.hpp"

namespace quarn_core::runtime {

void SuccessorArena::broken_range(std::size_t node) const {
  const auto [start, end] = ranges[node];
  base::fatal("successor range {}..{} of node {} lies outside the {} edges", start, end, node, edges.size());
}

}  // namespace quarn_core::runtime
