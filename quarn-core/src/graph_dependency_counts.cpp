// Dependency counts of the graph's nodes: how many predecessor-instance completions the instances
// of each node wait for in one frame, summed over its instances.

#include "graph_dependency_counts.hpp"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <limits>

#include "base/fatal.hpp"
#include "debug.hpp"
#include "graph.hpp"
#include "quarn_types/text_forms.hpp"

namespace quarn_core {

std::vector<CountedPredecessor> counted_predecessors(const Node& node) {
  std::vector<CountedPredecessor> out;
  absl::flat_hash_set<NodeId> counted;  // only asked whether an id was counted before
  // The barrier pass runs first and the set carries over into the second pass, so a predecessor
  // named by both a barrier argument and another argument is counted once, through the barrier
  // argument.
  for (const bool barrier_pass : {true, false}) {
    for (const Arg& arg : node.args) {
      // Arguments that name no predecessor add nothing to the list.
      if (!arg.predecessor) continue;
      const bool barrier = arg.value.is(quarn_types::CmTag::Barrier);
      if (barrier != barrier_pass) continue;
      if (!counted.insert(arg.predecessor->node).second) continue;
      out.push_back(CountedPredecessor{arg.predecessor->node, &arg, barrier});
    }
  }
  return out;
}

bool is_contiguous_window(std::span<const std::int64_t> indexes, std::uint64_t node_factor,
                          std::uint64_t pred_factor) noexcept {
  if (indexes.empty()) return false;
  const auto [lo, hi] = std::minmax_element(indexes.begin(), indexes.end());
  // The span is computed in 128 bits so that hi - lo + 1 cannot overflow for extreme 64-bit
  // indexes. Example: indexes {5, 3, 4}, node factor 3, predecessor factor 8 give span 3, which
  // equals the factor and the length and is below 8, so this is a window.
  const __int128 span = static_cast<__int128>(*hi) - *lo + 1;
  return span == static_cast<__int128>(node_factor) && span < static_cast<__int128>(pred_factor) &&
         span == static_cast<__int128>(indexes.size());
}

namespace {

// Dies instead of wrapping, so that an oversized count never reaches the runtime as a small
// number.
std::uint64_t checked_add(std::uint64_t a, std::uint64_t b, const Node& node) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    base::fatal("Dependency count of node '{}' exceeds {}", node.name, std::numeric_limits<std::uint64_t>::max());
  }
  return sum;
}

std::uint64_t checked_mul(std::uint64_t a, std::uint64_t b, const Node& node) {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) {
    base::fatal("Dependency count of node '{}' exceeds {}", node.name, std::numeric_limits<std::uint64_t>::max());
  }
  return product;
}

std::uint64_t dependency_count(const Graph& graph, const Node& node) {
  using quarn_types::dbg;
  const std::uint64_t f = node.factor;
  const std::optional<std::uint64_t>& group_size = node.group_size;
  // Example: factor 8 with group_size 2 gives 4 groups. No group_size, a group_size of 0, or one
  // not below the factor gives a single group.
  const std::uint64_t num_groups = group_size && *group_size > 0 && *group_size < f ? f / *group_size : 1;

  std::uint64_t total = 0;
  for (const CountedPredecessor& cp : counted_predecessors(node)) {
    // The predecessor id is checked before it indexes graph.nodes.
    if (cp.pred >= graph.nodes.size()) {
      base::fatal("Node '{}' names predecessor {}, which does not exist", node.name, cp.pred);
    }
    const Node& pred = graph.nodes[cp.pred];
    const std::vector<std::int64_t>& indexes = cp.arg->predecessor->indexes;
    const std::uint64_t len = indexes.size();
    const std::optional<std::uint64_t>& group_by = cp.arg->predecessor->group_by;

    std::uint64_t adding = 0;
    if (cp.barrier) {
      if (group_by) {
        const std::uint64_t g = *group_by;
        // Only whole groups count, because len / g truncates: len 7 with g 3 gives 2 groups and
        // adds 6. With g 0 there is one group, but g * 1 adds 0.
        const std::uint64_t barrier_groups = g == 0 ? 1 : len / g;
        adding = g * barrier_groups;  // at most len: cannot overflow
        print_debug(
            "DEPCOUNT: node={}, factor={}, group_size={}, num_barrier_groups={}, group_by={}, indexes.len()={}, "
            "dep_count_before={}, adding={}",
            node.name, f, dbg(group_size), barrier_groups, g, len, total, adding);
      } else {
        // A window contributes just its indexes; otherwise every instance of the predecessor
        // counts.
        const std::uint64_t contributing = is_contiguous_window(indexes, f, pred.factor) ? len : pred.factor;
        if (num_groups >= 2) {
          // Each group waits for the full contribution: predecessor factor 4 with no window and 4
          // groups adds 16.
          adding = checked_mul(contributing, num_groups, node);
          print_debug(
              "DEPCOUNT: node={}, factor={}, group_size={}, num_groups={}, group_by=None, contributing={}, "
              "dep_count_before={}, adding={}",
              node.name, f, dbg(group_size), num_groups, contributing, total, adding);
        } else {
          adding = contributing;
          print_debug(
              "DEPCOUNT: node={}, factor={}, group_size={}, num_groups={} (<=1), contributing={}, "
              "dep_count_before={}, adding={}",
              node.name, f, dbg(group_size), num_groups, contributing, total, adding);
        }
      }
    } else if (len == 0) {
      // With no index list, every instance of the predecessor counts.
      adding = pred.factor;
    } else if (group_by) {
      // A grouped read without a barrier counts each listed index once.
      adding = len;
    } else {
      adding = is_contiguous_window(indexes, f, pred.factor) ? len : pred.factor;
    }
    total = checked_add(total, adding, node);
  }

  // The threshold is only printed; the f == 0 test avoids dividing by zero.
  const std::uint64_t threshold = f == 0 ? 0 : total / f;
  print_debug("DEPCOUNT FINAL: node={}, factor={}, total_dep_count={}, threshold={}", node.name, f, total,
              threshold);
  // The sum over all instances is returned, not the per-instance threshold.
  return total;
}

}  // namespace

std::vector<std::uint64_t> Graph::dependency_count_vec() const {
  std::vector<std::uint64_t> counts;
  counts.reserve(nodes.size());
  // Counts are pushed in node order, so entry k belongs to node k.
  for (const Node& node : nodes) counts.push_back(dependency_count(*this, node));
  return counts;
}

}  // namespace quarn_core
