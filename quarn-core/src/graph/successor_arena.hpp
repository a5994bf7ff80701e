#pragma once
// The successor edges of every node in one flat list, with a (start, end) range per node, so that
// resolving a completion walks one contiguous run of small fixed-size records.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "graph/graph_struct.hpp"

namespace quarn_core::runtime {

// `hi` of an edge without a window: every predecessor instance counts.
inline constexpr std::uint32_t kNoWindow = 0xFFFFFFFFu;

// One edge from a predecessor X to a successor S, read when an instance i of X completes.
struct SuccEdge {
  std::uint32_t modulus = 0;     // S's factor
  std::uint32_t lo = 0;          // start of S's window on X's instances
  std::uint32_t hi = kNoWindow;  // end of the window, exclusive; kNoWindow: none (lo is then 0)
  std::uint32_t group_div = 0;   // S's group_by for X, 0 for none: i counts for group (i - lo) / group_div
  std::int32_t offset = 0;       // S's fixed offset into X, 0 for none
  NodeId succ = 0;               // S
  bool cond = false;             // S is a condition task
  bool one_to_one = false;       // S is a one-to-one follower
  bool target = false;           // a single instance i readies only S's instance (i - offset) mod modulus
  // S's `inputs_follow_count` (graph/node_cache.hpp), copied here when the runtime takes the
  // tables (runtime/state/graph_cache.cpp) so that the walk reads it from the edge it already holds
  // instead of from S's cache entry.
  bool inputs_follow_count = false;

  bool operator==(const SuccEdge&) const = default;
};

struct SuccessorArena {
  std::vector<SuccEdge> edges;
  // Per node id: its outgoing edges are edges[start .. end - 1], in the order of its successor list.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;

  // The edges of `node`; none for a node beyond `ranges`. A range outside `edges` is a broken
  // invariant (fatal error). Inline: every resolved task walks it.
  std::span<const SuccEdge> edges_of(std::size_t node) const {
    if (node >= ranges.size()) return {};
    const auto [start, end] = ranges[node];
    if (start > end || end > edges.size()) [[unlikely]]
      broken_range(node);
    return {edges.data() + start, end - start};
  }

 private:
  [[noreturn, gnu::cold, gnu::noinline]] void broken_range(std::size_t node) const;
};

}  // namespace quarn_core::runtime
