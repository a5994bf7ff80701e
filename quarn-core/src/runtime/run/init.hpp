#pragma once
// Pieces of the runtime build that stand on their own: the unchecked-wrapper report and the
// layout of the result store.

#include "graph/graph.hpp"
#include "graph/node_cache.hpp"

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace quarn_core::runtime {

inline constexpr std::string_view kInitTarget = "quarn_core::runtime::init";

// Reports which nodes run through unchecked wrappers: INFO "unchecked wrappers disabled via
// QUARN_DISABLE_UNCHECKED_WRAPPERS" when that variable is present (any value), else INFO
// "unchecked wrapper selection complete" with `selected` (entries with the flag set) and `total`.
void select_unchecked_wrappers(std::span<const NodeCacheEntry> node_cache);

// The nodes the result store is laid out by: the graph's nodes, widened so that post node k,
// whose results go to the post slot under id k, finds all its instances there (node k's
// instance count is the larger of the graph node's and the post node's factor; ids beyond the
// graph's nodes get entries of their own).
std::vector<Node> result_store_layout(const Graph& graph);

}  // namespace quarn_core::runtime
