/*
 * Turns the timing store's steady-frame aggregates into the JSON performance report and writes it
 * to a file. build_json_report drives the flow: excluded_frames_for settles how many frames count,
 * compute_node_stats derives per-task figures and per-worker busy time, and compute_critical_path
 * finds the heaviest chain of the graph. Those figures then feed
 * generate_optimization_suggestions, and the function assembles the document.
 * TimeBuffer::write_json_report serialises the document and files it, logging failures instead of
 * throwing. The store is only read, never changed.
 */
#include "timing/time_buffer/report.hpp"

#include <fmt/format.h>
#include <quarn_types/text_forms.hpp>

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>

#include "base/file.hpp"
#include "base/json_writer.hpp"
#include "base/log.hpp"

namespace quarn_core::time_buffer {

using nlohmann::json;

namespace {

// Log target under which every message of this file is filed.
constexpr std::string_view kBufferTarget = "quarn_core::time_buffer::buffer";

// Rounding for the JSON numbers: r2 keeps two decimals (1.236 gives 1.24), r1 keeps one.
double r2(double x) { return std::round(x * 100.0) / 100.0; }
double r1(double x) { return std::round(x * 10.0) / 10.0; }

// Fixed-decimal text for hint and suggestion messages: dec1 keeps one decimal, dec0 none.
std::string dec1(double x) { return quarn_types::fixed_decimals(x, 1); }
std::string dec0(double x) { return quarn_types::fixed_decimals(x, 0); }

// Store sums are in nanoseconds and the report speaks microseconds, so 1500 ns becomes 1.5.
double ns_to_us(u128 ns) { return static_cast<double>(ns) / 1000.0; }

// Largest value ignoring NaN, starting from negative infinity.
double peak_of(std::span<const double> values) {
  // Starting at negative infinity means an empty span, or one holding only NaN, yields negative
  // infinity.
  double peak = -std::numeric_limits<double>::infinity();
  for (const double v : values) {
    if (!std::isnan(v) && v > peak) peak = v;
  }
  return peak;
}

}  // namespace

// ---- statistics ---------------------------------------------------------------------------------

ComputedNodeStats compute_node_stats(const TaskAggregates& steady, double latency_sum_us) {
  ComputedNodeStats out;
  // Busy time per worker id, summed over every task's per-worker shares; the ordered map hands the
  // ids out ascending.
  std::map<std::uint64_t, u128> busy_ns;
  for (const auto& [name, task] : steady) {
    for (const auto& [id, share] : task.workers) {
      // The runtime's own steps are filed under RUNTIME_WORKER_ID and are not any worker's busy
      // time.
      if (id != RUNTIME_WORKER_ID) busy_ns[id] += share.sum;
    }
  }
  for (const auto& [id, ns] : busy_ns) out.worker_busy_us[id] = ns_to_us(ns);
  // The worker count is the highest id seen plus one, so idle ids below it still count. Ids 0 and
  // 3 give 4 workers. With no worker entries the count stays 1.
  double workers = 1.0;
  if (!out.worker_busy_us.empty()) {
    workers = std::max(1.0, static_cast<double>(out.worker_busy_us.rbegin()->first) + 1.0);
  }
  // Capacity in worker-microseconds: every worker over the summed steady latency. Example: 4
  // workers and 1000 µs of latency give 4000, so a task totalling 1000 µs gets pct_of_total 25.
  const double available = workers * latency_sum_us;
  for (const auto& [name, task] : steady) {
    const DurationTally& t = task.tally;
    // Tasks without a steady entry get no row, which also keeps the mean below free of a division
    // by zero.
    if (t.count() == 0) continue;
    NodeStats stats;
    stats.invocations = t.count();
    stats.total_exec_us = ns_to_us(t.sum());
    stats.mean_exec_us = stats.total_exec_us / static_cast<double>(t.count());
    // The 99th percentile comes from the task's histogram through percentile_ns, while total and
    // mean come from the exact tally.
    stats.p99_exec_us = ns_to_us(percentile_ns(task.histogram, t, 0.99));
    // Zero capacity (no latency) gives 0 rather than a division by zero.
    stats.pct_of_total = available > 0.0 ? stats.total_exec_us / available * 100.0 : 0.0;
    out.nodes.emplace(name, stats);
  }
  return out;
}

// Longest path by node weight over the edge list read as a DAG. It is nullopt only for an empty
// edge list; otherwise the path holds at least one node.
std::optional<ReportCriticalPath> compute_critical_path(const GraphEdges& edges, const NodeStatsMap& stats) {
  if (edges.empty()) return std::nullopt;
  const std::size_t count = edges.size();

  absl::flat_hash_map<std::string_view, std::size_t> index;           // views of the edge-list names
  // The views point into `edges`, so the map must not outlive it. A name repeated as a node is
  // reachable only through its last entry.
  for (std::size_t i = 0; i < count; ++i) index[edges[i].first] = i;  // the last occurrence wins

  std::vector<std::vector<std::size_t>> successors(count);
  std::vector<std::size_t> incoming(count, 0);
  for (std::size_t i = 0; i < count; ++i) {
    for (const std::string& name : edges[i].second) {
      const auto it = index.find(name);
      // Successor names that are not nodes of the list are dropped, adding neither an edge nor an
      // incoming count.
      if (it == index.end()) continue;
      successors[i].push_back(it->second);
      ++incoming[it->second];
    }
  }

  // Kahn's order; nodes on a cycle, and what they reach, never enter it.
  std::vector<std::size_t> order;
  std::deque<std::size_t> queue;
  for (std::size_t i = 0; i < count; ++i) {
    if (incoming[i] == 0) queue.push_back(i);
  }
  // Decremented copy of the in-degrees; a node is queued when its last counted predecessor has
  // been taken.
  std::vector<std::size_t> remaining = incoming;
  while (!queue.empty()) {
    const std::size_t u = queue.front();
    queue.pop_front();
    order.push_back(u);
    for (const std::size_t v : successors[u]) {
      if (--remaining[v] == 0) queue.push_back(v);
    }
  }

  // A node weighs its mean execution time in µs. Names without stats weigh 0, so they add nodes to
  // the path but no time.
  std::vector<double> weight(count, 0.0);
  for (std::size_t i = 0; i < count; ++i) {
    const auto it = stats.find(edges[i].first);
    if (it != stats.end()) weight[i] = it->second.mean_exec_us;
  }
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // distance[v] is the heaviest chain ending at v, its own weight included. Visiting in
  // topological order makes each value final before it is extended.
  std::vector<double> distance = weight;
  std::vector<std::size_t> predecessor(count, kNone);
  for (const std::size_t u : order) {
    for (const std::size_t v : successors[u]) {
      const double candidate = distance[u] + weight[v];
      // The strict comparison keeps the first predecessor that reached the best value among
      // equally heavy chains.
      if (distance[v] < candidate) {
        distance[v] = candidate;
        predecessor[v] = u;
      }
    }
  }

  // `>=` lets the highest index win among equal distances. Example: a(2)→b(3) and a→c(5) give
  // distances 2, 5 and 7, so c ends the path, which reads a, c with 7 µs.
  std::size_t end = 0;
  for (std::size_t i = 1; i < count; ++i) {
    if (distance[i] >= distance[end]) end = i;
  }
  ReportCriticalPath path;
  // Predecessors always come earlier in the topological order, so the walk ends.
  for (std::size_t at = end; at != kNone; at = predecessor[at]) path.nodes.push_back(edges[at].first);
  std::reverse(path.nodes.begin(), path.nodes.end());
  path.node_count = path.nodes.size();
  // The estimate sums mean execution times along the chain; it is not a measured latency.
  path.estimated_latency_us = distance[end];
  return path;
}

// ---- suggestions --------------------------------------------------------------------------------

namespace {

// One suggestion object with the same eight keys each time; suggested_value is null where no
// single value applies.
json suggestion(std::string action, std::string category, std::string confidence, std::string description,
                std::string speedup, std::string knob, int priority, json suggested_value) {
  json s = json::object();
  s["action"] = std::move(action);
  s["category"] = std::move(category);
  s["confidence"] = std::move(confidence);
  s["description"] = std::move(description);
  s["estimated_speedup"] = std::move(speedup);
  s["knob"] = std::move(knob);
  s["priority"] = priority;
  s["suggested_value"] = std::move(suggested_value);
  return s;
}

}  // namespace

// c is the largest per-frame factor among critical-path nodes, e the tasks per frame, and x the
// scheduling overhead percentage, as build_json_report passes them. The rules are independent, so
// several suggestions may be appended, in rule order, each with its own priority.
json generate_optimization_suggestions(std::uint64_t c, std::uint64_t e, const ReportCriticalPath* critical_path,
                                       std::span<const double> worker_busy_pct, double x) {
  json out = json::array();
  const bool has_path = critical_path != nullptr;
  const std::uint64_t length = has_path ? critical_path->node_count : 0;

  // Example: x 70 and c 128 suggest tile_size 16 and a 8–16x speedup. Integer division floors c/8
  // and c/16, so c 100 suggests 12.
  if (x > 60.0 && c >= 64 && has_path) {
    out.push_back(suggestion(
        fmt::format("In your graph builder, reduce the per-node factor from {} to ~{} by increasing tile_size "
                    "from 1 to {}.",
                    c, c / 8, c / 8),
        "graph_topology", "high",
        fmt::format("Critical path has {} nodes; highest-factor critical-path node has factor {} ({} total "
                    "tasks/frame). Graph coarsening will cut scheduling overhead by ~{}x.",
                    length, c, e, c / 8),
        fmt::format("{}\u2013{}x", c / 16, c / 8), "tile_size", 1, json(c / 8)));
  }
  // Long, narrow graphs: a critical path over 50 nodes with at most 15 tasks each, yet over 200
  // tasks per frame.
  if (x > 60.0 && has_path && c <= 15 && e > 200 && length > 50) {
    out.push_back(suggestion(
        "Rewrite your graph builder to create one node per parallel work unit with factor = "
        "number_of_parallel_items. For a wavefront sweep: loop over anti-diagonals (d in 0..2N-1), one node per "
        "diagonal with factor = min(d+1, N, 2N-1-d), then apply coarsening as shown in AGENT.md \u00a7 Graph "
        "Coarsening Recipe. Do NOT simply change tile_size \u2014 the graph loop structure itself needs to change.",
        "graph_topology", "high",
        fmt::format("Critical path has {} nodes with max per-node factor {} ({}% overhead). The graph is too "
                    "sequential: the critical path is long but each node does little parallel work. Restructure "
                    "so each node covers one parallel work unit with a large factor (e.g. one node per diagonal, "
                    "factor = cells_in_diagonal).",
                    length, c, dec0(x)),
        "3\u201310x", "graph_structure", 1, json(nullptr)));
  }
  if (has_path && x > 20.0 && x < 60.0 && c >= 1 && c <= 7 && length > 3) {
    // Doubles the factor but suggests at least 8: c 3 gives 8, c 6 gives 12.
    const std::uint64_t s = std::max<std::uint64_t>(2 * c, 8);
    out.push_back(suggestion(
        fmt::format("Double the factor on critical-path nodes to ~{} (currently {}). If your graph builder uses a "
                    "tile_size or group_size to compute factor, halve that parameter. If you set factor directly "
                    "in graph.node(), increase it to ~{}. Then re-benchmark.",
                    s, c, s),
        "graph_topology", "medium",
        fmt::format("Overhead is {}% (mixed profile) with only {} tasks per CP node. The graph may be "
                    "over-coarsened: too few parallel tasks per node to keep all workers busy. Increasing factor "
                    "to ~{} exposes more parallel work per node.",
                    dec0(x), c, s),
        "1.3\u20132x", "factor", 2, json(s)));
  }
  // Wide critical-path nodes with overhead above 40% point at barrier fan-out.
  if (x > 40.0 && c > 7) {
    out.push_back(suggestion("Set coalesce_barriers=True in graph.run()", "runtime_flags", "medium",
                             fmt::format("Barrier fan-out overhead is likely significant with max critical-path "
                                         "factor {}. coalesce_barriers groups simultaneous completions into bulk "
                                         "tasks.",
                                         c),
                             "1.2\u20132x", "coalesce_barriers", 2, json(true)));
  }
  // More than 10000 tasks per frame with overhead above 40% point at submission pressure.
  if (x > 40.0 && e > 10000) {
    out.push_back(suggestion("Try batching_size=64 (or 16, 256) in graph.run()", "runtime_flags", "medium",
                             fmt::format("{} tasks/frame creates high scheduler-submission pressure. Larger "
                                         "batching_size amortizes per-batch overhead.",
                                         e),
                             "1.1\u20131.5x", "batching_size", 3, json(64)));
  }
  if (!worker_busy_pct.empty() && c > 8 && x < 60.0 && has_path) {
    const double peak = peak_of(worker_busy_pct);
    // Peak utilisation below 50% on a path over 10 nodes. The suggested value is c/4, e.g. 9 for c
    // 36.
    if (peak < 50.0 && length > 10) {
      out.push_back(suggestion(
          "Reduce tile_size to create more parallel tasks per diagonal (e.g. tile_size = max_node_factor / 4). Do "
          "NOT add a worker pool or threads inside kernel functions.",
          "parallelism", "medium",
          fmt::format("Peak worker utilization is only {}% \u2014 workers are mostly idle because the critical "
                      "path serialises execution. Quarn workers are worker-pool threads that consume graph tasks; "
                      "intra-task thread parallelism (e.g. adding a worker pool inside a kernel function) is NOT "
                      "the fix and will not compile due to thread-safety constraints.",
                      dec0(peak)),
          "1.5\u20133x", "tile_size", 4, json(c / 4)));
    }
  }
  return out;
}

// ---- the document -------------------------------------------------------------------------------

std::optional<json> build_json_report(const TimeBuffer& buffer, const GraphEdges& edges, std::uint64_t exclude_frames) {
  // excluded_frames_for settles on the store's warm-up count, so n equals the steady frames behind
  // steady_frames and steady_tasks.
  const std::uint64_t excluded = excluded_frames_for(buffer, exclude_frames);
  const std::uint64_t n = buffer.all_frames().count() - excluded;
  // No steady frames means no document; write_json_report then logs a warning.
  if (n == 0) return std::nullopt;
  const double nd = static_cast<double>(n);

  // Frame latencies in µs: the sum and mean exact, the percentiles from the histogram.
  const DurationTally& frames = buffer.steady_frames();
  const double latency_sum = ns_to_us(frames.sum());
  // The mean is taken over n.
  const double mean_latency = latency_sum / nd;
  const double p50 = ns_to_us(percentile_ns(buffer.steady_latencies(), frames, 0.5));
  const double p99 = ns_to_us(percentile_ns(buffer.steady_latencies(), frames, 0.99));

  // pct_of_total is relative to worker capacity over this latency sum.
  const ComputedNodeStats computed = compute_node_stats(buffer.steady_tasks(), latency_sum);
  const NodeStatsMap& node_stats = computed.nodes;
  std::vector<std::string> names;
  names.reserve(node_stats.size());
  for (const auto& [name, stats] : node_stats) names.push_back(name);
  std::sort(names.begin(), names.end());  // a fixed order where the map's would be random

  const std::optional<ReportCriticalPath> path = compute_critical_path(edges, node_stats);
  absl::flat_hash_set<std::string> on_path;
  if (path) on_path.insert(path->nodes.begin(), path->nodes.end());

  // Busy percentages by worker id 0..max (a single 0.0 without any worker entry).
  const std::uint64_t max_id = computed.worker_busy_us.empty() ? 0 : computed.worker_busy_us.rbegin()->first;
  // mean × n is the summed latency again, so a worker's busy percentage is its busy time over it:
  // 500 µs busy over 1000 µs gives 50.
  const double busy_denominator = mean_latency * nd;
  // Indexed by id, so ids that ran nothing also appear, and are passed to the suggestions, as 0.0.
  std::vector<double> busy_pct(static_cast<std::size_t>(max_id) + 1, 0.0);
  for (const auto& [id, us] : computed.worker_busy_us) {
    busy_pct[static_cast<std::size_t>(id)] = busy_denominator > 0.0 ? us / busy_denominator * 100.0 : 0.0;
  }

  // Bottleneck hints.
  json hints = json::array();
  if (path) {
    for (const std::string& name : names) {
      const NodeStats& stats = node_stats.at(name);
      // Hints follow the sorted names, so their order is the same from run to run.
      if (on_path.contains(name) && stats.pct_of_total > 20.0) {
        hints.push_back(fmt::format("node '{}' is on the critical path and accounts for {}% of total compute time",
                                    name, dec1(stats.pct_of_total)));
      }
    }
  }
  {
    // Only workers that ran tasks: the main, resolution and receiver cores never run any and
    // would otherwise always look idle.
    std::vector<double> active;
    for (const auto& [id, us] : computed.worker_busy_us) active.push_back(busy_pct[static_cast<std::size_t>(id)]);
    if (!active.empty()) {
      const double peak = peak_of(active);
      double sum = 0.0;
      for (const double v : active) sum += v;
      const double average = sum / static_cast<double>(active.size());
      // A worker is flagged when it trails the peak by more than 10 points, while the message
      // gives its gap to the average. Example: 90 and 70 give peak 90 and average 80, so the
      // worker at 70 is reported 10.0 below.
      for (const auto& [id, us] : computed.worker_busy_us) {
        const double value = busy_pct[static_cast<std::size_t>(id)];
        if (peak - value > 10.0) {
          hints.push_back(fmt::format("worker {} utilization ({}%) is {}% below average \u2014 possible load imbalance",
                                      id, dec1(value), dec1(average - value)));
        }
      }
    }
  }
  if (mean_latency > 0.0 && path) {
    // A ratio above 0.8 means the chain of mean execution times alone fills most of the average
    // frame.
    const double ratio = path->estimated_latency_us / mean_latency;
    if (ratio > 0.8) {
      hints.push_back(
          fmt::format("critical path accounts for {}% of average frame latency \u2014 limited parallelism gains from "
                      "adding workers",
                      dec1(ratio * 100.0)));
    }
  }

  // Summary numbers.
  std::uint64_t total_tasks = 0;
  // A node's factor is its invocations per frame, floored per node: 250 invocations over 100
  // frames count as 2.
  for (const auto& [name, stats] : node_stats) total_tasks += stats.invocations / n;
  std::uint64_t max_factor = 0;
  if (path) {
    for (const std::string& name : path->nodes) {
      const auto it = node_stats.find(name);
      if (it != node_stats.end()) max_factor = std::max<std::uint64_t>(max_factor, it->second.invocations / n);
    }
  }
  const double cp_time = path ? path->estimated_latency_us : 0.0;
  // Time not explained by the critical path, clamped at zero when the estimate exceeds the mean.
  // Example: mean 100 µs and path 30 µs give 70 µs, or 70%, which picks the 50–80 band below.
  const double overhead = std::max(mean_latency - cp_time, 0.0);
  const double overhead_pct = mean_latency > 0.0 ? overhead / mean_latency * 100.0 : 0.0;
  std::string interpretation;
  // Bands: at least 80 is overhead-dominated, at least 50 is high, under 20 is compute-bound, and
  // 20 up to 50 is mixed.
  if (!path) {
    interpretation = "critical path unavailable \u2014 pass graph edges to enable diagnostics";
  } else if (overhead_pct >= 80.0) {
    interpretation = fmt::format(
        "{}% of latency is scheduling overhead \u2014 reducing task count via graph coarsening will have high "
        "impact; try larger tile_size or group_size in your graph builder, or enable coalesce_barriers=True",
        dec0(overhead_pct));
  } else if (overhead_pct >= 50.0) {
    interpretation = fmt::format(
        "{}% of latency is scheduling overhead \u2014 consider coalesce_barriers=True, batching_size tuning, or "
        "inline_continuation=True",
        dec0(overhead_pct));
  } else if (overhead_pct < 20.0) {
    interpretation = fmt::format(
        "{}% of latency is scheduling overhead \u2014 compute-bound; focus on kernel optimization rather than graph "
        "structure",
        dec0(overhead_pct));
  } else {
    interpretation = fmt::format(
        "{}% of latency is scheduling overhead \u2014 mixed profile; try both kernel optimization and scheduling "
        "knobs",
        dec0(overhead_pct));
  }

  // busy_pct goes in unrounded. Without a path, the null pointer turns off every rule that needs
  // one.
  json suggestions =
      generate_optimization_suggestions(max_factor, total_tasks, path ? &*path : nullptr, busy_pct, overhead_pct);

  // Per-node list, largest rounded total first; equal totals keep name order.
  std::vector<json> per_node;
  per_node.reserve(names.size());
  for (const std::string& name : names) {
    const NodeStats& stats = node_stats.at(name);
    json entry = json::object();
    entry["factor"] = stats.invocations / n;
    entry["invocations"] = stats.invocations;
    entry["mean_exec_us"] = r2(stats.mean_exec_us);
    entry["name"] = name;
    entry["on_critical_path"] = path.has_value() && on_path.contains(name);
    entry["p99_exec_us"] = r2(stats.p99_exec_us);
    entry["pct_of_total"] = r1(stats.pct_of_total);
    entry["total_exec_us"] = r2(stats.total_exec_us);
    per_node.push_back(std::move(entry));
  }
  // Compares the rounded totals, so totals equal to two decimals count as ties.
  std::stable_sort(per_node.begin(), per_node.end(), [](const json& a, const json& b) {
    return a.at("total_exec_us").get<double>() > b.at("total_exec_us").get<double>();
  });

  json busy_rounded = json::array();
  for (const double v : busy_pct) busy_rounded.push_back(r1(v));

  json critical = nullptr;
  if (path) {
    json sample = json::array();
    // Shows at most 5 names, then a marker for the rest: a 7-node path lists 5 names and "... (2
    // more)".
    const std::size_t shown = std::min<std::size_t>(path->nodes.size(), 5);
    for (std::size_t i = 0; i < shown; ++i) sample.push_back(path->nodes[i]);
    if (path->nodes.size() > 5) sample.push_back(fmt::format("... ({} more)", path->nodes.size() - 5));
    critical = json::object();
    critical["estimated_latency_us"] = r2(path->estimated_latency_us);
    critical["length_nodes"] = path->node_count;
    critical["max_node_factor"] = max_factor;
    critical["nodes_sample"] = std::move(sample);
  }

  json diagnostic = json::object();
  diagnostic["critical_path_exec_us"] = r2(cp_time);
  diagnostic["interpretation"] = std::move(interpretation);
  diagnostic["overhead_pct"] = r1(overhead_pct);
  diagnostic["overhead_us"] = r2(overhead);

  json summary = json::object();
  summary["avg_latency_us"] = r2(mean_latency);
  summary["p50_latency_us"] = r2(p50);
  summary["p99_latency_us"] = r2(p99);
  summary["scheduling_overhead_diagnostic"] = std::move(diagnostic);
  // Throughput is measured over summed latency, not wall-clock time: 1000 frames summing 2,000,000
  // µs give 500 frames per second.
  summary["throughput_frames_per_sec"] = latency_sum > 0.0 ? r1(nd / (latency_sum / 1'000'000.0)) : 0.0;
  summary["total_frames"] = n;
  summary["total_tasks_per_frame"] = total_tasks;

  json doc = json::object();
  doc["bottleneck_hints"] = std::move(hints);
  doc["critical_path"] = std::move(critical);
  doc["optimization_suggestions"] = std::move(suggestions);
  doc["per_node"] = json(std::move(per_node));
  json utilisation = json::object();
  utilisation["worker_busy_pct"] = std::move(busy_rounded);
  doc["resource_utilization"] = std::move(utilisation);
  doc["summary"] = std::move(summary);
  return doc;
}

void TimeBuffer::write_json_report(const GraphEdges& edges, std::string_view path, std::uint64_t exclude_frames) const {
  const std::optional<json> doc = build_json_report(*this, edges, exclude_frames);
  // Nothing to report: a warning, and no file is touched.
  if (!doc) {
    QUARN_LOG(base::Level::Warn, kBufferTarget, "no frames to report after exclusion");
    return;
  }
  const std::string text = base::json_text(*doc);
  // Written whole or not at all: a failed write leaves the previous report in place.
  if (const auto written = base::write_output_file(path, text); !written) {
    const base::FileError& failure = written.error();
    // The error's stage picks the message: failing to open the file versus failing while writing
    // it.
    if (failure.stage == base::FileError::Stage::Open) {
      QUARN_LOG(base::Level::Error, kBufferTarget, "failed to create report file",
                {{"path", std::string(path)}, {"error", failure.message}});
    } else {
      QUARN_LOG(base::Level::Error, kBufferTarget, "failed to write JSON report",
                {{"error", failure.message}, {"path", std::string(path)}});
    }
    return;
  }
  QUARN_LOG(base::Level::Info, kBufferTarget, "report written", {{"path", std::string(path)}});
}

}  // namespace quarn_core::time_buffer
