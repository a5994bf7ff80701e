/*
 * Builds a graph one node at a time. Each added node must carry the next free id. Adding it
 * records which earlier nodes feed its call arguments (the successor lists), whether it starts the
 * graph, and whether any condition applies to it. Post nodes go into a separate list, created with
 * the first of them. The text dump and the condition positions are read back from these tables.
 */
#include "graph.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "debug.hpp"
#include "quarn_types/text_forms.hpp"

namespace quarn_core {

void Graph::add_node(Node node) {
  // Ids must equal positions so that nodes[id] finds the node.
  if (node.id != nodes.size()) base::fatal("assertion failed: node.id as usize == self.nodes.len()");

  // Distinct predecessors of the call arguments only (loop and condition arguments do not count).
  std::vector<NodeId> preds;
  for (const Arg& arg : node.args) {
    if (!arg.predecessor) continue;
    const NodeId p = arg.predecessor->node;
    bool seen = false;
    // Linear scan to drop repeats: arguments from nodes 3, 3 and 5 give {3, 5}, so node 3 lists
    // this node only once.
    for (NodeId q : preds) seen = seen || q == p;
    if (!seen) preds.push_back(p);
  }
  for (NodeId p : preds) {
    // Grown on demand, so a node that feeds nothing may have no entry, and successors can be
    // shorter than nodes.
    if (successors.size() <= p) successors.resize(std::size_t{p} + 1);
    successors[p].push_back(node.id);
  }

  // A node with no call-argument predecessor becomes initial, except the one named
  // kNetworkNodeName.
  if (preds.empty() && node.name != kNetworkNodeName) {
    print_debug("Adding initial node: {} with id {} and factor {}", node.name, node.id, node.factor);
    initial_nodes.push_back(node.id);
  }

  // A node counts as conditioned by its own condition or by any argument's condition.
  bool conditioned = node.condition.has_value();
  for (const Arg& arg : node.args) conditioned = conditioned || arg.condition.has_value();
  if (conditioned) condition_nodes.insert(node.id);

  nodes.push_back(std::move(node));
}

void Graph::add_post_node(Node node) {
  if (post_nodes) {
    if (node.id != post_nodes->size()) base::fatal("assertion failed: node.id as usize == post_nodes.len()");
    post_nodes->push_back(std::move(node));
    return;
  }
  // The first post node must have id 0, so post node ids also match their positions.
  if (node.id != 0) base::fatal("assertion failed: node.id == 0");
  post_nodes.emplace();
  post_nodes->push_back(std::move(node));
}

void Graph::set_network_config(const GraphNetworkConfig& config) {
  // Copying the record copies the address and every index-function argument; argument values
  // are copied by sharing their payloads.
  network_config = std::make_shared<const GraphNetworkConfig>(config);
}

// Returns one list per conditioned node, in the iteration order of condition_nodes. Each list
// holds the argument positions that carry a condition: conditions on arguments 1 and 3 give {1,
// 3}. A node with only a node-level condition gets an empty list.
std::vector<std::vector<std::size_t>> Graph::get_condition_indexes() const {
  std::vector<std::vector<std::size_t>> out;
  out.reserve(condition_nodes.size());
  for (NodeId id : condition_nodes) {
    std::vector<std::size_t> positions;
    // An id past the end gives an empty list instead of an out-of-range read.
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
  // One line per node: its id, the debug form of its name, and its factor in parentheses.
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
  // Writes the whole text to stdout in one call; nothing is added after it.
  std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace quarn_core
