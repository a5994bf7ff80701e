/*
 * Turns the graph into the performance report's edge list and hands it to the timing front, or
 * only logs whether a recorder was on. `report_edges` walks the nodes in list order, resolving
 * successor ids to names, and `write_json_report` feeds its result to the timing front.
 */
#include "runtime/run/reporting.hpp"

#include "base/fatal.hpp"
#include "base/log.hpp"
#include "graph/graph.hpp"
#include "runtime/state/run_base.hpp"
#include "timing/time_buffer/time_buffer.hpp"

#include <string>
#include <utility>
#include <vector>

namespace quarn_core::runtime {

time_buffer::GraphEdges report_edges(const Graph& graph) {
  time_buffer::GraphEdges edges;
  edges.reserve(graph.nodes.size());
  for (const Node& node : graph.nodes) {
    std::vector<std::string> successors;
    // The lookup is by the node's own id, not its position in the list; a node whose id lies past
    // the successor table still gets an entry, with an empty list.
    if (node.id < graph.successors.size()) {
      const std::vector<NodeId>& ids = graph.successors[node.id];
      successors.reserve(ids.size());
      for (const NodeId id : ids) {
        // Checked before the name lookup so that a bad id ends the run instead of indexing past
        // the node list.
        if (id >= graph.nodes.size()) {
          base::fatal("successor id {} of node '{}' is outside the node list of {} nodes", id, node.name,
                      graph.nodes.size());
        }
        successors.push_back(graph.nodes[id].name);
      }
    }
    edges.emplace_back(node.name, std::move(successors));
  }
  return edges;
}

void write_json_report(const RunBase& shared, std::string_view path, std::size_t exclude_frames) {
  const auto& timing = shared.telemetry->timing;
  if (!timing) return;
  timing->write_json_report(report_edges(*shared.graph), path, exclude_frames);
}

void write_runtime_record(const RunBase& shared) {
  if (shared.telemetry->recorder) {
    QUARN_LOG(base::Level::Debug, kReportingTarget, "async_recorder records already written via scheduler");
  } else {
    QUARN_LOG(base::Level::Debug, kReportingTarget, "recorder not enabled");
  }
}

}  // namespace quarn_core::runtime
