#pragma once
// The JSON performance report: frame latency summary, per-task statistics, a critical path
// through the graph weighted by mean task time, worker busy percentages, a scheduling-overhead
// diagnostic, bottleneck hints and tuning suggestions.
//
// Everything here is a pure function of the store and the graph edges; TimeBuffer::write_json_report
// is the thin file writer on top (base/json_writer gives the text).

#include <absl/container/flat_hash_map.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "timing/time_buffer/buffer.hpp"

namespace quarn_core::time_buffer {

struct NodeStats {
  std::uint64_t invocations = 0;
  double mean_exec_us = 0.0;
  double p99_exec_us = 0.0;
  double total_exec_us = 0.0;
  double pct_of_total = 0.0;  // share of the available worker time, percent
};

using NodeStatsMap = absl::flat_hash_map<std::string, NodeStats>;

struct ReportCriticalPath {
  std::vector<std::string> nodes;  // source first
  std::uint64_t node_count = 0;
  double estimated_latency_us = 0.0;  // summed mean execution times along the path
};

struct ComputedNodeStats {
  NodeStatsMap nodes;
  std::map<std::uint64_t, double> worker_busy_us;  // worker id -> µs; runtime steps excluded
};

// Per-name statistics of the steady frames and the busy time of each worker. Totals and means are
// exact (integer nanoseconds, converted once); p99 is read from the task's histogram.
// `latency_sum_us` is the steady frames' latency total (the available-time base).
ComputedNodeStats compute_node_stats(const TaskAggregates& steady, double latency_sum_us);

// The longest path by mean execution time over the graph's acyclic part (nullopt for an empty
// edge list). Nodes on a cycle weigh in alone; ties end at the later node of the list.
std::optional<ReportCriticalPath> compute_critical_path(const GraphEdges& edges, const NodeStatsMap& stats);

// Tuning suggestions in rule order; an empty array when no rule holds.
nlohmann::json generate_optimization_suggestions(std::uint64_t max_node_factor, std::uint64_t total_tasks_per_frame,
                                                 const ReportCriticalPath* critical_path,
                                                 std::span<const double> worker_busy_pct, double overhead_pct);

// The whole report document; nullopt when no steady frame is left after the warm-up exclusion
// (the store's, see excluded_frames_for).
std::optional<nlohmann::json> build_json_report(const TimeBuffer& buffer, const GraphEdges& edges,
                                                std::uint64_t exclude_frames);

}  // namespace quarn_core::time_buffer
