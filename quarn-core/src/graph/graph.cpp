/*
 * Builds the loaded graph one node at a time and derives what the runtime needs from each node's
 * arguments. add_node keeps node k at position k and records its successor edges, whether it is
 * initial and whether it carries a condition; add_post_node keeps a separate sequence numbered
 * from 0. counted_predecessors picks one argument per distinct predecessor, with barriers first.
 * dependency_count sums a contribution per counted predecessor and treats overflow as fatal;
 * dependency_count_vec applies it to every node in order.
 */
#include "graph/graph.hpp"

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "base/fatal.hpp"
#include "base/debug.hpp"
#include "quarn_types/text_forms.hpp"

namespace quarn_core {

void Graph::add_node(Node node) {
  // Ids must arrive dense and in order, because other code indexes nodes by id; a skipped or
  // repeated id stops the program.
  if (node.id != nodes.size()) base::fatal("assertion failed: node.id as usize == self.nodes.len()");

  // Distinct predecessors of the call arguments only (loop and condition arguments do not count).
  std::vector<NodeId> preds;
  for (const Arg& arg : node.args) {
    if (!arg.predecessor) continue;
    const NodeId p = arg.predecessor->node;
    // Linear duplicate scan: arguments from 3, 3 and 5 give preds {3, 5}, so node 3 lists this
    // node as a successor once.
    bool seen = false;
    for (NodeId q : preds) seen = seen || q == p;
    if (!seen) preds.push_back(p);
  }
  for (NodeId p : preds) {
    // The successor lists grow only as far as the highest predecessor id seen, so readers must
    // check the size before indexing.
    if (successors.size() <= p) successors.resize(std::size_t{p} + 1);
    successors[p].push_back(node.id);
  }

  // "$network" has no predecessors but is still kept out of the initial nodes.
  if (preds.empty() && node.name != kNetworkNodeName) {
    print_debug("Adding initial node: {} with id {} and factor {}", node.name, node.id, node.factor);
    initial_nodes.push_back(node.id);
  }

  bool conditioned = node.condition.has_value();
  // A node condition or any conditioned call argument makes the node a condition node; loop
  // arguments are not looked at.
  for (const Arg& arg : node.args) conditioned = conditioned || arg.condition.has_value();
  if (conditioned) condition_nodes.insert(node.id);

  // Moved last, since the steps above read the node's fields.
  nodes.push_back(std::move(node));
}

void Graph::add_post_node(Node node) {
  // The list may already exist (even empty), so only the id check against its length applies here.
  if (post_nodes) {
    if (node.id != post_nodes->size()) base::fatal("assertion failed: node.id as usize == post_nodes.len()");
    post_nodes->push_back(std::move(node));
    return;
  }
  if (node.id != 0) base::fatal("assertion failed: node.id == 0");
  post_nodes.emplace();
  post_nodes->push_back(std::move(node));
}

void Graph::set_network_config(const GraphNetworkConfig& config) {
  // Copying the record copies the address and every index-function argument; argument values
  // are copied by sharing their payloads.
  network_config = std::make_shared<const GraphNetworkConfig>(config);
}

std::vector<std::vector<std::size_t>> Graph::get_condition_indexes() const {
  std::vector<std::vector<std::size_t>> out;
  out.reserve(condition_nodes.size());
  for (NodeId id : condition_nodes) {
    std::vector<std::size_t> positions;
    // An id outside the node list yields an empty list rather than an out-of-range read, keeping
    // one list per set member.
    if (id < nodes.size()) {
      const std::vector<Arg>& args = nodes[id].args;
      for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i].condition) positions.push_back(i);
      }
    }
    out.push_back(std::move(positions));
  }
  return out;
}

namespace {

void append_node_line(std::string& out, const Node& n) {
  out += fmt::format("  {}: {} ({})\n", n.id, quarn_types::debug_string(n.name), n.factor);
}

}  // namespace

std::string Graph::graph_text() const {
  std::string out = "Graph:\n";
  for (const Node& n : nodes) append_node_line(out, n);
  if (post_nodes) {
    out += "Post Nodes:\n";
    for (const Node& n : *post_nodes) append_node_line(out, n);
  } else {
    out += "No post nodes.\n";
  }
  out += fmt::format("Initial Nodes: {}\n", quarn_types::debug_string(initial_nodes));
  out += fmt::format("Successors: {}\n", quarn_types::debug_string(successors));
  return out;
}

void Graph::print_graph() const {
  const std::string text = graph_text();
  std::fwrite(text.data(), 1, text.size(), stdout);
}

// ---- dependency counts ----------------------------------------------------------------------

// Dependency counts of the graph's nodes: how many predecessor-instance completions the instances
// of each node wait for in one frame, summed over its instances.
std::vector<CountedPredecessor> counted_predecessors(const Node& node) {
  std::vector<CountedPredecessor> out;
  absl::flat_hash_set<NodeId> counted;  // only asked whether an id was counted before
  // The barrier pass runs first, so a predecessor named by both a plain and a barrier argument is
  // counted through the barrier one: arguments (P plain, P barrier) give a single entry for P,
  // with barrier true, pointing at the second argument.
  for (const bool barrier_pass : {true, false}) {
    for (const Arg& arg : node.args) {
      if (!arg.predecessor) continue;
      const bool barrier = arg.value.is(quarn_types::CmTag::Barrier);
      if (barrier != barrier_pass) continue;
      // insert reports false when the id was already counted, which skips later arguments naming
      // it.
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
  // The 128-bit span cannot overflow even for extreme signed bounds. For example, indexes {2, 3,
  // 4} with node factor 3 and predecessor factor 8 give span 3, which equals 3, is below 8 and
  // matches the size of 3, so the result is true.
  const __int128 span = static_cast<__int128>(*hi) - *lo + 1;
  return span == static_cast<__int128>(node_factor) && span < static_cast<__int128>(pred_factor) &&
         span == static_cast<__int128>(indexes.size());
}

namespace {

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
  // Factor 8 with group_size 2 gives 4 groups; an absent group_size, 0, or one at or above the
  // factor gives 1.
  const std::uint64_t num_groups = group_size && *group_size > 0 && *group_size < f ? f / *group_size : 1;

  std::uint64_t total = 0;
  for (const CountedPredecessor& cp : counted_predecessors(node)) {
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
        // The count is rounded down to whole groups: len 10 with group_by 4 gives 2 groups and
        // adds 8; group_by 0 adds 0.
        const std::uint64_t barrier_groups = g == 0 ? 1 : len / g;
        adding = g * barrier_groups;  // at most len: cannot overflow
        print_debug(
            "DEPCOUNT: node={}, factor={}, group_size={}, num_barrier_groups={}, group_by={}, indexes.len()={}, "
            "dep_count_before={}, adding={}",
            node.name, f, dbg(group_size), barrier_groups, g, len, total, adding);
      } else {
        // A contiguous window waits only for its own instances, and any other index list waits for
        // every predecessor instance; with two or more groups, each group waits separately, so the
        // count is multiplied.
        const std::uint64_t contributing = is_contiguous_window(indexes, f, pred.factor) ? len : pred.factor;
        if (num_groups >= 2) {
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
      // An empty index list waits for every instance of the predecessor.
      adding = pred.factor;
    } else if (group_by) {
      adding = len;
    } else {
      adding = is_contiguous_window(indexes, f, pred.factor) ? len : pred.factor;
    }
    total = checked_add(total, adding, node);
  }

  // Only feeds the debug line; the factor-0 check avoids dividing by zero.
  const std::uint64_t threshold = f == 0 ? 0 : total / f;
  print_debug("DEPCOUNT FINAL: node={}, factor={}, total_dep_count={}, threshold={}", node.name, f, total, threshold);
  return total;
}

}  // namespace

std::vector<std::uint64_t> Graph::dependency_count_vec() const {
  std::vector<std::uint64_t> counts;
  counts.reserve(nodes.size());
  // Entry k belongs to node k, matching the node order.
  for (const Node& node : nodes) counts.push_back(dependency_count(*this, node));
  return counts;
}

}  // namespace quarn_core
