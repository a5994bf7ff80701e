#pragma once
// Which argument decides each predecessor's share of a node's dependency count. Dependency
// counting and the predecessor tables of compilation both read a predecessor through this one
// argument, so that the count a node waits for and the window its edges deliver agree.

#include <cstdint>
#include <span>
#include <vector>

#include "graph_struct.hpp"

namespace quarn_core {

struct CountedPredecessor {
  NodeId pred = 0;
  const Arg* arg = nullptr;  // points into the node's `args`
  bool barrier = false;      // the argument's value is a Barrier
};

// One entry per distinct predecessor named in `node.args`: the first barrier argument naming it,
// else the first other argument naming it. Barrier predecessors come first, each group in argument
// order. Loop and condition arguments take no part.
std::vector<CountedPredecessor> counted_predecessors(const Node& node);

// The indexes form a gap-free run exactly as long as the node's factor and shorter than the
// predecessor's factor (by signed comparison; the empty list is no window).
bool is_contiguous_window(std::span<const std::int64_t> indexes, std::uint64_t node_factor,
                          std::uint64_t pred_factor) noexcept;

}  // namespace quarn_core
