#pragma once
// The loaded graph: nodes, the successor lists derived from their arguments, the initial nodes,
// the post nodes, the nodes that carry conditions and the network section. Built once on the
// main thread, read-only (and shared without locks) afterwards.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/fatal.hpp"
#include "graph/graph_struct.hpp"

namespace quarn_core {

struct Graph {
  // Node k is at position k.
  std::vector<Node> nodes;
  // Nodes without a predecessor in their `args`, in the order added; never "$network".
  std::vector<NodeId> initial_nodes;
  // List p: the nodes that name node p as predecessor in their `args`, in the order added. Only
  // as long as the highest predecessor id seen plus one.
  std::vector<std::vector<NodeId>> successors;
  // Numbered from 0 in their own sequence; absent when none was added.
  std::optional<std::vector<Node>> post_nodes;
  // Nodes with a conditioned argument or a node condition. `get_condition_indexes` and
  // compilation number these nodes by one walk of the set, so every walk of an equal set, a
  // copy's included, must give the same order. An ordered set does; a flat hash set does not (its
  // walk depends on where its table was allocated, so a copied graph would walk it differently).
  std::set<NodeId> condition_nodes;
  std::shared_ptr<const GraphNetworkConfig> network_config;

  // Appends a node; its id must equal the number of nodes (fatal error otherwise).
  void add_node(Node node);
  // Appends a post node; its id must equal the number of post nodes (fatal error otherwise).
  void add_post_node(Node node);
  // Stores a deep copy of the network section, releasing the one held before.
  void set_network_config(const GraphNetworkConfig& config);

  // One list per member of `condition_nodes`, in the set's walk order: the ascending positions of
  // the node's conditioned arguments (empty for a node with only a node condition).
  std::vector<std::vector<std::size_t>> get_condition_indexes() const;

  // Per node, in node order: the predecessor-instance completions its instances wait for in one
  // frame (defined in graph_dependency_counts.cpp).
  std::vector<std::uint64_t> dependency_count_vec() const;

  // The text that `print_graph` writes.
  std::string graph_text() const;
  // Writes the node list, post nodes, initial nodes and successor lists to standard output.
  void print_graph() const;
};

// The predecessor instance that `instance` reads through a single index `offset`:
// (instance + offset) modulo `factor`, in 0 .. factor - 1. A factor of 0 is a fatal error.
inline std::int64_t find_pred_index(std::int64_t instance, std::int64_t offset, std::uint64_t factor) {
  if (factor == 0) base::fatal("Predecessor factor is 0 - check your graph configuration");
  std::int64_t sum = 0;
  if (factor <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
      !__builtin_add_overflow(instance, offset, &sum)) {
    const auto f = static_cast<std::int64_t>(factor);
    if (sum >= 0 && sum < f) return sum;  // the common case needs no division
    std::int64_t r = sum % f;
    if (r < 0) r += f;
    return r;
  }
  // The sum leaves 64 bits or the factor exceeds them: take the remainder in 128 bits.
  const __int128 f = static_cast<__int128>(factor);
  __int128 r = (static_cast<__int128>(instance) + offset) % f;
  if (r < 0) r += f;
  return static_cast<std::int64_t>(r);
}

// ---- dependency counts ----------------------------------------------------------------------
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
