/*
 * Tests the JSON timing report built from a TimeBuffer that add_frame fills with frames of timed
 * node entries. The report is compared whole against a fixture, and file-writing failures and
 * empty selections are checked to be logged while leaving the file system untouched. The tests
 * then exercise the pieces the report is made of one by one: the critical path through the graph
 * edges, weighted by mean node time; the percentile index; the rule table of optimization
 * suggestions; and the summary figures, bottleneck hints and overhead interpretation bands at
 * their edge cases. Helpers build small stores, so every expected figure can be derived by hand
 * from the entries given.
 */
#include "timing/time_buffer/report.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>

#include <quarn_testing/files.hpp>
#include <quarn_testing/log_events.hpp>
#include <quarn_testing/temp_dir.hpp>

#include "base/json_writer.hpp"
#include "base/log.hpp"
#include "store_builder.hpp"

namespace quarn_core::time_buffer {
namespace {

using nlohmann::json;
using quarn_testing::LogEvent;
using quarn_testing::read_file;
using quarn_testing::TempDir;
using testing::add_frame;
using ::testing::ElementsAre;
using testing::Entry;
using testing::kRuntime;
using testing::us;

// Target name carried by every log event the report writer emits, as the expected LogEvents show.
constexpr const char* kTarget = "quarn_core::time_buffer::buffer";

// Two frame slots and a system slot. Slot 1's cold first frame finishes first and is the warm-up.
TimeBuffer worked_store(std::uint64_t warmup = 1) {
  // The warm-up count is passed to the constructor; callers pass the same count as the report's
  // exclusion argument.
  TimeBuffer buffer(3, 1, false, warmup);
  // The 50 ms frame with the "cold" node is the first one finished, so excluding one frame removes
  // it from every figure.
  add_frame(buffer, 1, us(50'000), {{"mid", 1, us(40'000)}, {"cold", 0, us(5'000)}});
  add_frame(buffer, 0, us(800),
            {{"src", 1, us(100)},
             {"mid", 1, us(300)},
             {"mid", 2, us(300)},
             {"sink", 2, us(200)},
             {"Preparation", kRuntime, us(10)}});
  add_frame(buffer, 1, us(900),
            {{"src", 1, us(100)},
             {"mid", 1, us(500)},
             {"mid", 2, us(300)},
             {"sink", 1, us(200)},
             {"Preparation", kRuntime, us(10)}});
  add_frame(buffer, 0, us(700), {{"src", 2, us(100)}, {"mid", 1, us(300)}, {"mid", 2, us(300)}, {"sink", 2, us(400)}});
  // Slot 2 is the system slot; its only entry is a runtime step.
  add_frame(buffer, 2, us(5'000), {{"Batch Resolution", kRuntime, us(4'000)}});
  return buffer;
}

// "ghost" names no node, and "idle" never runs, so it has no statistics.
const GraphEdges kWorkedEdges = {{"src", {"mid", "sink"}}, {"mid", {"sink", "ghost"}}, {"sink", {}}, {"idle", {}}};

TEST(JsonReport, WorkedFixtureComparedWhole) {
  const std::string fixture = read_file(quarn_testing::fixture("timing/report_worked.json"));
  ASSERT_FALSE(fixture.empty());
  const std::optional<json> doc = build_json_report(worked_store(), kWorkedEdges, 1);
  ASSERT_TRUE(doc.has_value());
  // A byte-for-byte comparison, so the formatting that json_text produces is part of the expected
  // output.
  EXPECT_EQ(base::json_text(*doc), fixture);

  const TempDir dir("quarn_report");
  const auto path = (dir / "report.json").string();
  base::LogCapture capture;
  // Writing to a file must give the same text and log exactly one Info event naming the path.
  worked_store().write_json_report(kWorkedEdges, path, 1);
  EXPECT_EQ(read_file(path), fixture);
  EXPECT_THAT(capture.events(), ElementsAre(LogEvent(base::Level::Info, kTarget, "report written", {{"path", path}})));
}

TEST(JsonReport, FileFailuresAndEmptySelectionsAreLoggedAndTouchNothing) {
  const TempDir dir("quarn_report_fail");
  base::LogCapture capture;

  const auto existing = dir / "existing.json";
  { std::ofstream(existing) << "keep"; }
  // With four frames excluded, no frame is left, so the writer only warns and does not open the
  // file.
  worked_store(4).write_json_report(kWorkedEdges, existing.string(), 4);  // every frame excluded
  // Both slots here are system slots, so even with nothing excluded there is no frame to report,
  // and the second warning follows.
  TimeBuffer system_only(2, 2, false);
  add_frame(system_only, 0, us(1), {{"Slot Check", kRuntime, 5}});
  system_only.write_json_report(kWorkedEdges, existing.string(), 0);
  EXPECT_EQ(read_file(existing), "keep");

  // The parent directory does not exist, so creating the file fails and the operating system's
  // message is logged.
  const std::string missing = (dir / "no" / "report.json").string();
  worked_store().write_json_report(kWorkedEdges, missing, 1);
  EXPECT_FALSE(std::filesystem::exists(missing));
  // A path with an embedded NUL is refused whole, so not even the part before the NUL is created.
  std::string with_nul = (dir / "nul").string();
  with_nul.push_back('\0');
  with_nul += "tail.json";
  worked_store().write_json_report(kWorkedEdges, with_nul, 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "nul")) << "the path is refused, not cut short";

  const auto nothing_to_report = LogEvent(base::Level::Warn, kTarget, "no frames to report after exclusion", {});
  EXPECT_THAT(capture.events(),
              ElementsAre(nothing_to_report, nothing_to_report,
                          LogEvent(base::Level::Error, kTarget, "failed to create report file",
                                   {{"path", missing}, {"error", "No such file or directory"}}),
                          LogEvent(base::Level::Error, kTarget, "failed to create report file",
                                   {{"path", with_nul}, {"error", "file name contained an unexpected NUL byte"}})));
}

// ---- critical path ------------------------------------------------------------------------------

NodeStatsMap means(std::initializer_list<std::pair<const char*, double>> values) {
  // Each listed node gets one invocation with mean and total equal to the given value; a node not
  // listed has no entry at all.
  NodeStatsMap out;
  for (const auto& [name, mean] : values) {
    NodeStats s;
    s.invocations = 1;
    s.mean_exec_us = mean;
    s.total_exec_us = mean;
    out.emplace(name, s);
  }
  return out;
}

TEST(CriticalPath, LongestPathByMeanTime) {
  struct Case {
    const char* name;
    GraphEdges edges;
    NodeStatsMap stats;
    std::vector<std::string> path;
    double latency;
  };
  // Each path weighs the sum of its nodes' means. In the diamond, a→b→d is 1+5+1 = 7, which beats
  // a→c→d at 5. In the idle case, 2+0+2 = 4. In the two cycle cases no node on a cycle is relaxed,
  // so single nodes compete on their own means: c with 3 wins over b with 3 as the later of
  // equals, and z with 1.5 beats x and y with 1.
  const std::vector<Case> cases = {
      {"diamond",
       {{"a", {"b", "c"}}, {"b", {"d"}}, {"c", {"d"}}, {"d", {}}},
       means({{"a", 1}, {"b", 5}, {"c", 3}, {"d", 1}}),
       {"a", "b", "d"},
       7},
      {"equal ends: the later node wins",
       {{"a", {"b", "c"}}, {"b", {}}, {"c", {}}},
       means({{"a", 1}, {"b", 5}, {"c", 5}}),
       {"a", "c"},
       6},
      {"equal candidates: the first relaxation stays",
       {{"a", {"c"}}, {"b", {"c"}}, {"c", {}}},
       means({{"a", 2}, {"b", 2}, {"c", 1}}),
       {"a", "c"},
       3},
      {"all on one cycle: the heaviest node alone, the later among equals",
       {{"a", {"b"}}, {"b", {"c"}}, {"c", {"a"}}},
       means({{"a", 1}, {"b", 3}, {"c", 3}}),
       {"c"},
       3},
      {"nodes behind a cycle never relax",
       {{"x", {"y"}}, {"y", {"x", "z"}}, {"z", {}}},
       means({{"x", 1}, {"y", 1}, {"z", 1.5}}),
       {"z"},
       1.5},
      {"a node without statistics weighs nothing and still lies on the path",
       {{"a", {"idle"}}, {"idle", {"b"}}, {"b", {}}},
       means({{"a", 2}, {"b", 2}}),
       {"a", "idle", "b"},
       4},
      {"unknown successors add no edge", {{"a", {"ghost"}}, {"b", {}}}, means({{"a", 1}, {"b", 1}}), {"b"}, 1},
      {"a repeated name: the last entry takes the edges into it",
       {{"s", {"t"}}, {"t", {}}, {"t", {}}},
       means({{"s", 1}, {"t", 1}}),
       {"s", "t"},
       2},
      {"no statistics at all: everything weighs zero, the last node ends",
       {{"a", {"b"}}, {"b", {}}, {"c", {}}},
       NodeStatsMap{},
       {"c"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = compute_critical_path(c.edges, c.stats);
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(path->nodes, c.path);
    EXPECT_EQ(path->node_count, c.path.size());
    EXPECT_DOUBLE_EQ(path->estimated_latency_us, c.latency);
  }
  // With no edges there are no nodes, so there is no path, even though statistics exist.
  EXPECT_FALSE(compute_critical_path({}, means({{"a", 1}})).has_value());
}

TEST(Percentile, IndexIsRoundedHalfAwayFromZeroAndCapped) {
  struct Case {
    std::size_t m;
    double q;
    std::size_t index;
  };
  // All cases fit round(q·(m−1)), half away from zero, capped at m−1. For example, m 4 and q 0.5
  // give 1.5 → 2; m 100 and q 0.99 give 98.01 → 98; m 5 and q 1.5 give 6, capped to 4.
  const Case cases[] = {
      {1, 0.99, 0},   {1, 0.5, 0},     {2, 0.5, 1},       {3, 0.5, 1}, {4, 0.5, 2}, {100, 0.99, 98},
      {100, 0.5, 50}, {101, 0.99, 99}, {1000, 0.99, 989}, {5, 1.5, 4}, {5, 0.0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percentile_index(c.m, c.q), c.index) << c.m << " " << c.q;
  }
}

// ---- suggestions --------------------------------------------------------------------------------

std::string rule_of(const json& s) {
  // Identifies a suggestion by its priority and knob. tile_size appears at both priority 1 and
  // priority 4, so the priority is what tells R1 from R6; any other pair gives "?".
  const int priority = s.at("priority").get<int>();
  const std::string knob = s.at("knob").get<std::string>();
  if (priority == 1 && knob == "tile_size") return "R1";
  if (priority == 1 && knob == "graph_structure") return "R2";
  if (priority == 2 && knob == "factor") return "R3";
  if (priority == 2 && knob == "coalesce_barriers") return "R4";
  if (priority == 3 && knob == "batching_size") return "R5";
  if (priority == 4 && knob == "tile_size") return "R6";
  return "?";
}

TEST(Suggestions, RulesFireAtTheirBoundariesInRuleOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double x;
    std::uint64_t c, e;
    std::optional<std::uint64_t> length;  // nullopt: no critical path
    std::vector<double> busy;
    std::vector<std::string> rules;
    std::optional<json> suggested;  // of the last rule
  };
  // Fields are passed in the call's order: c is the highest critical-path node factor, e the tasks
  // per frame, and x the overhead percentage. In the cases shown, R3 suggests the larger of 8 and
  // 2c (c 1, 4, 5, 7 → 8, 8, 10, 14); R6 suggests c/4 truncated (9, 40, 64 → 2, 10, 16); R5
  // suggests 64. A NaN busy figure does not block R6, an empty busy list does, and 50 is already
  // too busy for R6.
  const std::vector<Case> cases = {
      {61, 64, 1000, 20, {70}, {"R1", "R4"}, json(true)},
      {61, 63, 1000, 20, {70}, {"R4"}, {}},
      {61, 64, 1000, std::nullopt, {70}, {"R4"}, {}},
      {70, 10, 300, 60, {70}, {"R2", "R4"}, {}},
      {70, 15, 300, 60, {70}, {"R2", "R4"}, {}},
      {70, 16, 300, 60, {70}, {"R4"}, {}},
      {70, 10, 200, 60, {70}, {"R4"}, {}},
      {70, 10, 300, 50, {70}, {"R4"}, {}},
      {60, 64, 20000, 60, {10}, {"R4", "R5"}, {}},
      {40, 64, 20000, 60, {10}, {"R6"}, json(16)},
      {20, 4, 100, 5, {10}, {}, {}},
      {21, 4, 100, 5, {10}, {"R3"}, json(8)},
      {21, 5, 100, 5, {10}, {"R3"}, json(10)},
      {21, 1, 100, 5, {10}, {"R3"}, json(8)},
      {21, 7, 100, 5, {10}, {"R3"}, json(14)},
      {21, 0, 100, 5, {10}, {}, {}},
      {21, 8, 100, 5, {10}, {}, {}},
      {21, 4, 100, 3, {10}, {}, {}},
      {21, 4, 100, 4, {10}, {"R3"}, json(8)},
      {59.9, 4, 100, 5, {10}, {"R3"}, json(8)},
      {60, 4, 100, 5, {10}, {}, {}},
      {30, 2, 10001, 2, {10}, {}, {}},
      {41, 2, 10001, 2, {10}, {"R5"}, json(64)},
      {41, 2, 10000, 2, {10}, {}, {}},
      {30, 9, 10, 11, {10, 20}, {"R6"}, json(2)},
      {30, 40, 10, 11, {10, 20}, {"R6"}, json(10)},
      {30, 9, 10, 11, {0, 0, 0}, {"R6"}, json(2)},
      {30, 9, 10, 11, {}, {}, {}},
      {30, 9, 10, 11, {49.9}, {"R6"}, json(2)},
      {30, 9, 10, 11, {50}, {}, {}},
      {30, 9, 10, 11, {nan, 10}, {"R6"}, json(2)},
      {30, 9, 10, 10, {10}, {}, {}},
      {30, 8, 10, 11, {10}, {}, {}},
      {30, 9, 10, std::nullopt, {10}, {}, {}},
      {90, 128, 20000, 12, {10}, {"R1", "R4", "R5"}, json(64)},
      {10, 0, 0, std::nullopt, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "x=" << c.x << " c=" << c.c << " e=" << c.e
                                      << " L=" << (c.length ? std::to_string(*c.length) : "none"));
    ReportCriticalPath path;
    if (c.length) path.node_count = *c.length;
    // A null path pointer is how "no critical path" is passed; the node count is the only path
    // field set.
    const json out = generate_optimization_suggestions(c.c, c.e, c.length ? &path : nullptr, c.busy, c.x);
    ASSERT_TRUE(out.is_array());
    std::vector<std::string> rules;
    for (const json& s : out) rules.push_back(rule_of(s));
    EXPECT_EQ(rules, c.rules);
    // Only the last suggestion's value is checked, because the suggestions come out in rule order.
    if (c.suggested && !out.empty()) {
      EXPECT_EQ(out.back().at("suggested_value"), *c.suggested);
    }
  }
}

TEST(Suggestions, TextsAreFilledInWithTheFigures) {
  ReportCriticalPath path;
  path.node_count = 20;
  const std::vector<double> busy = {70};
  const json r1 = generate_optimization_suggestions(64, 1000, &path, busy, 61)[0];
  const json expected_r1 = {
      {"action",
       "In your graph builder, reduce the per-node factor from 64 to ~8 by increasing tile_size from 1 to 8."},
      {"category", "graph_topology"},
      {"confidence", "high"},
      {"description",
       "Critical path has 20 nodes; highest-factor critical-path node has factor 64 (1000 total tasks/frame). Graph "
       "coarsening will cut scheduling overhead by ~8x."},
      {"estimated_speedup", "4\u20138x"},
      {"knob", "tile_size"},
      {"priority", 1},
      {"suggested_value", 8},
  };
  EXPECT_EQ(r1, expected_r1);

  path.node_count = 60;
  // 70.4 is printed as 70 in the description.
  const json r2 = generate_optimization_suggestions(10, 300, &path, busy, 70.4)[0];
  EXPECT_THAT(r2.at("description").get<std::string>(),
              ::testing::StartsWith("Critical path has 60 nodes with max per-node factor 10 (70% overhead). "));
  EXPECT_THAT(
      r2.at("action").get<std::string>(),
      ::testing::HasSubstr("AGENT.md \u00a7 Graph Coarsening Recipe. Do NOT simply change tile_size \u2014 the"));
  EXPECT_TRUE(r2.at("suggested_value").is_null());
  EXPECT_EQ(r2.at("estimated_speedup"), "3\u201310x");

  path.node_count = 5;
  // 32.5 is printed as 32, so the percentage in this text is not rounded up.
  const json r3 = generate_optimization_suggestions(4, 100, &path, busy, 32.5)[0];
  EXPECT_EQ(r3.at("description"),
            "Overhead is 32% (mixed profile) with only 4 tasks per CP node. The graph may be over-coarsened: too few "
            "parallel tasks per node to keep all workers busy. Increasing factor to ~8 exposes more parallel work per "
            "node.");
  EXPECT_EQ(r3.at("action"),
            "Double the factor on critical-path nodes to ~8 (currently 4). If your graph builder uses a tile_size or "
            "group_size to compute factor, halve that parameter. If you set factor directly in graph.node(), increase "
            "it to ~8. Then re-benchmark.");

  path.node_count = 2;
  // Factor 9, 10001 tasks and 41 % overhead fire R4 and then R5, in rule order.
  const json r45 = generate_optimization_suggestions(9, 10001, &path, busy, 41);
  ASSERT_EQ(r45.size(), 2u);
  EXPECT_EQ(r45[0].at("description"),
            "Barrier fan-out overhead is likely significant with max critical-path factor 9. coalesce_barriers groups "
            "simultaneous completions into bulk tasks.");
  EXPECT_EQ(r45[0].at("action"), "Set coalesce_barriers=True in graph.run()");
  EXPECT_EQ(r45[1].at("description"),
            "10001 tasks/frame creates high scheduler-submission pressure. Larger batching_size amortizes per-batch "
            "overhead.");
  EXPECT_EQ(r45[1].at("action"), "Try batching_size=64 (or 16, 256) in graph.run()");
  EXPECT_EQ(r45[1].at("estimated_speedup"), "1.1\u20131.5x");

  path.node_count = 11;
  const std::vector<double> idle = {0.0, 12.5};
  // The peak busy figure is 12.5, printed as 12; the zero worker does not lower the peak.
  const json r6 = generate_optimization_suggestions(9, 10, &path, idle, 30)[0];
  EXPECT_THAT(r6.at("description").get<std::string>(),
              ::testing::StartsWith("Peak worker utilization is only 12% \u2014 workers are mostly idle"));
  EXPECT_EQ(r6.at("category"), "parallelism");
  EXPECT_EQ(r6.at("confidence"), "medium");
}

// ---- report edge cases --------------------------------------------------------------------------

json report_of(const TimeBuffer& buffer, const GraphEdges& edges, std::uint64_t exclude = 0) {
  // On failure the test is marked failed, and a null document is returned, so the caller's lookups
  // throw within that test instead of reading an empty optional.
  const auto doc = build_json_report(buffer, edges, exclude);
  EXPECT_TRUE(doc.has_value());
  return doc.value_or(json());
}

TEST(JsonReport, FramePercentilesAndSingleFrame) {
  // Two frame slots and no system slot; the shuffled latencies alternate between slots 0 and 1.
  TimeBuffer hundred(2, 0, false);
  std::vector<std::uint64_t> latencies;
  for (std::uint64_t i = 1; i <= 100; ++i) latencies.push_back(i);
  std::shuffle(latencies.begin(), latencies.end(), std::mt19937(7));
  for (std::size_t i = 0; i < latencies.size(); ++i) add_frame(hundred, i % 2, us(latencies[i]));
  const json summary = report_of(hundred, {}).at("summary");
  // The 51st and 99th smallest, read from the latency histogram: within 0.4 % of 51 and 99 µs.
  EXPECT_NEAR(summary.at("p50_latency_us").get<double>(), 51.0, 51.0 / 256);
  EXPECT_NEAR(summary.at("p99_latency_us").get<double>(), 99.0, 99.0 / 256);
  // The exact mean is kept: 5050 / 100 = 50.5.
  EXPECT_EQ(summary.at("avg_latency_us"), 50.5);
  EXPECT_EQ(summary.at("total_frames"), 100);

  TimeBuffer one(1, 0, false);
  // This add_frame takes raw nanoseconds: 12,345 ns is 12.345 µs, reported to two decimals as
  // 12.35.
  add_frame(one, 0, 12'345, {{"t", 0, 10'000}});
  const json single = report_of(one, {{"t", {}}});
  EXPECT_EQ(single.at("summary").at("p50_latency_us"), 12.35);
  EXPECT_EQ(single.at("summary").at("p99_latency_us"), 12.35);
  EXPECT_EQ(single.at("summary").at("total_frames"), 1);
  EXPECT_EQ(single.at("per_node")[0].at("p99_exec_us"), 10.0);
}

TEST(JsonReport, WithoutEdgesThereIsNoPathAndAllLatencyIsOverhead) {
  // With the warm-up frame excluded, the latencies are 800, 900 and 700 µs, with a mean of 800.
  // With no path to subtract, all 800 µs count as overhead.
  const json doc = report_of(worked_store(), {}, 1);
  EXPECT_TRUE(doc.at("critical_path").is_null());
  const json& diag = doc.at("summary").at("scheduling_overhead_diagnostic");
  EXPECT_EQ(diag.at("critical_path_exec_us"), 0.0);
  EXPECT_EQ(diag.at("overhead_pct"), 100.0);
  EXPECT_EQ(diag.at("overhead_us"), 800.0);
  EXPECT_EQ(diag.at("interpretation"), "critical path unavailable \u2014 pass graph edges to enable diagnostics");
  EXPECT_EQ(doc.at("bottleneck_hints"), json::array());
  for (const json& node : doc.at("per_node")) EXPECT_EQ(node.at("on_critical_path"), false);
}

TEST(JsonReport, LoadImbalanceHintsOnlyConsiderWorkersThatRanTasks) {
  // Workers 2 and 5 only: cores 0, 1, 3 and 4 ran nothing and are not reported as idle workers.
  TimeBuffer buffer(1, 0, false);
  // Busy percentages are task time over frame latency: 80/100 and 20/100. The runtime step does
  // not enter the worker list, whose length runs up to the highest worker id, 5. The average of
  // the two workers that ran tasks is 50, so 20 lies 30 below it.
  add_frame(buffer, 0, us(100), {{"a", 2, us(80)}, {"b", 5, us(20)}, {"Slot Assignment", kRuntime, us(90)}});
  const json doc = report_of(buffer, {});
  EXPECT_EQ(doc.at("resource_utilization").at("worker_busy_pct"), json::parse("[0.0,0.0,80.0,0.0,0.0,20.0]"));
  EXPECT_EQ(doc.at("bottleneck_hints"),
            json::array({"worker 5 utilization (20.0%) is 30.0% below average \u2014 possible load imbalance"}));
  EXPECT_EQ(doc.at("summary").at("total_tasks_per_frame"), 3) << "runtime steps count as tasks";

  TimeBuffer balanced(1, 0, false);
  // 50 % and 45 % are only 5 points apart, so there is no imbalance hint.
  add_frame(balanced, 0, us(100), {{"a", 2, us(50)}, {"b", 5, us(45)}});
  EXPECT_EQ(report_of(balanced, {}).at("bottleneck_hints"), json::array());

  TimeBuffer runtime_only(1, 0, false);
  add_frame(runtime_only, 0, us(100), {{"Preparation", kRuntime, us(30)}});
  const json r = report_of(runtime_only, {});
  EXPECT_EQ(r.at("resource_utilization").at("worker_busy_pct"), json::parse("[0.0]"));
  // Preparation takes 30 µs of one worker's 100 µs frame.
  EXPECT_EQ(r.at("per_node")[0].at("pct_of_total"), 30.0) << "one worker's time is the base";
}

TEST(JsonReport, ZeroDurationsGiveZeroFiguresNotNaN) {
  TimeBuffer buffer(1, 0, false);
  // Both frames last zero time, so every division by latency or duration must give 0 rather than
  // NaN.
  add_frame(buffer, 0, 0, {{"a", 0, 0}});
  add_frame(buffer, 0, 0, {{"a", 0, 0}});
  const json doc = report_of(buffer, {{"a", {}}});
  const json& summary = doc.at("summary");
  EXPECT_EQ(summary.at("throughput_frames_per_sec"), 0.0);
  EXPECT_EQ(summary.at("avg_latency_us"), 0.0);
  EXPECT_EQ(summary.at("scheduling_overhead_diagnostic").at("overhead_pct"), 0.0);
  EXPECT_EQ(summary.at("scheduling_overhead_diagnostic").at("overhead_us"), 0.0);
  EXPECT_EQ(summary.at("scheduling_overhead_diagnostic").at("interpretation"),
            "0% of latency is scheduling overhead \u2014 compute-bound; focus on kernel optimization rather than "
            "graph structure");
  EXPECT_EQ(doc.at("resource_utilization").at("worker_busy_pct"), json::parse("[0.0]"));
  EXPECT_EQ(doc.at("per_node")[0].at("pct_of_total"), 0.0);
}

TEST(JsonReport, PathSampleFactorsAndOverheadBands) {
  // A chain of six nodes; "n0" runs 29 times over 10 frames (factor 2).
  TimeBuffer buffer(1, 0, false);
  for (int f = 0; f < 10; ++f) {
    std::vector<Entry> entries;
    // Over 10 frames, n0 runs 2 + 9×3 = 29 times, and n1–n5 run 50 times in all. That is 79 tasks,
    // reported below as 7 per frame.
    for (int i = 0; i < (f == 0 ? 2 : 3); ++i) entries.push_back({"n0", 0, us(1)});
    for (int n = 1; n < 6; ++n) entries.push_back({"n" + std::to_string(n), 0, us(1)});
    add_frame(buffer, 0, us(20), entries);
  }
  GraphEdges chain;
  for (int n = 0; n < 6; ++n) {
    chain.push_back({"n" + std::to_string(n),
                     n < 5 ? std::vector<std::string>{"n" + std::to_string(n + 1)} : std::vector<std::string>{}});
  }
  const json doc = report_of(buffer, chain);
  // The sample shows at most five nodes, and any remainder is counted in a final entry.
  EXPECT_EQ(doc.at("critical_path").at("nodes_sample"), json::array({"n0", "n1", "n2", "n3", "n4", "... (1 more)"}));
  EXPECT_EQ(doc.at("critical_path").at("length_nodes"), 6);
  EXPECT_EQ(doc.at("critical_path").at("max_node_factor"), 2);
  EXPECT_EQ(doc.at("summary").at("total_tasks_per_frame"), 7);
  chain.pop_back();
  // Dropping n5 and clearing n4's successor leaves a five-node chain, so the sample needs no
  // remainder entry.
  chain.back().second.clear();
  EXPECT_EQ(report_of(buffer, chain).at("critical_path").at("nodes_sample"),
            json::array({"n0", "n1", "n2", "n3", "n4"}));

  // Overhead bands are chosen on the unrounded percentage: 49.96 is "mixed" but prints as 50.
  struct Band {
    std::uint64_t task_ns;
    std::string interpretation;
  };
  // Overhead is the 100 µs frame minus the path node's time. 20,400 ns gives 79.6 %, printed as 80
  // but still in the band below 80, while 20,000 ns gives exactly 80 % and falls in the top band.
  // 80,000 ns gives 20 %, the lowest mixed figure, while 80,001 ns gives 19.999 %, printed as 20
  // but compute-bound.
  const std::vector<Band> bands = {
      {50'040,
       "50% of latency is scheduling overhead \u2014 mixed profile; try both kernel optimization and "
       "scheduling knobs"},
      {20'400,
       "80% of latency is scheduling overhead \u2014 consider coalesce_barriers=True, batching_size tuning, "
       "or inline_continuation=True"},
      {20'000,
       "80% of latency is scheduling overhead \u2014 reducing task count via graph coarsening will have "
       "high impact; try larger tile_size or group_size in your graph builder, or enable "
       "coalesce_barriers=True"},
      {80'000,
       "20% of latency is scheduling overhead \u2014 mixed profile; try both kernel optimization and "
       "scheduling knobs"},
      {80'001,
       "20% of latency is scheduling overhead \u2014 compute-bound; focus on kernel optimization rather "
       "than graph structure"},
  };
  for (const Band& band : bands) {
    TimeBuffer one(1, 0, false);
    add_frame(one, 0, us(100), {{"k", 0, band.task_ns}});
    EXPECT_EQ(report_of(one, {{"k", {}}}).at("summary").at("scheduling_overhead_diagnostic").at("interpretation"),
              band.interpretation)
        << band.task_ns;
  }
}

// Each threshold at its boundary and just past it, in one frame of 100 µs: a node hint needs more
// than 20 % of the compute time, a load-imbalance hint more than 10 points below the busiest
// worker, the critical-path hint a path of more than 0.8 of the frame latency, and the 50 %
// interpretation band starts at 50 % exactly.
TEST(JsonReport, ThresholdsAtTheirBoundaries) {
  enum class Kind { NodeHint, Imbalance, CriticalPath, CoalesceBand };
  struct Case {
    const char* what;
    Kind kind;
    std::vector<Entry> entries;
    bool with_path;
    bool fires;
  };
  // The frame is 100 µs on each case's workers. 20 µs of a's 100 µs compute time is exactly 20 %,
  // 40 % against 50 % is exactly 10 points, and an 80 µs path is exactly 0.8 of the frame. The 10
  // ns additions or removals push each figure just past its threshold.
  const std::vector<Case> cases = {
      // Node "a" on the path: 20 % of the compute time, then a little more. "b" (off the path) carries the rest.
      {"node at 20%", Kind::NodeHint, {{"a", 0, us(20)}, {"b", 0, us(80)}}, true, false},
      {"node above 20%", Kind::NodeHint, {{"a", 0, us(20) + 10}, {"b", 0, us(80) - 10}}, true, true},
      // Worker 1 is 10 points below worker 0, then a little more.
      {"imbalance at 10", Kind::Imbalance, {{"a", 0, us(50)}, {"b", 1, us(40)}}, false, false},
      {"imbalance above 10", Kind::Imbalance, {{"a", 0, us(50)}, {"b", 1, us(40) - 10}}, false, true},
      // The path ("a" alone) takes 0.8 of the frame latency, then a little more.
      {"path at 0.8", Kind::CriticalPath, {{"a", 0, us(80)}}, true, false},
      {"path above 0.8", Kind::CriticalPath, {{"a", 0, us(80) + 10}}, true, true},
      // Overhead is the latency the path does not cover: 50 % exactly, then a little less.
      {"overhead at 50%", Kind::CoalesceBand, {{"a", 0, us(50)}}, true, true},
      {"overhead below 50%", Kind::CoalesceBand, {{"a", 0, us(50) + 10}}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TimeBuffer buffer(1, 0, false);
    add_frame(buffer, 0, us(100), c.entries);
    const GraphEdges edges = c.with_path ? GraphEdges{{"a", {}}} : GraphEdges{};
    const json doc = report_of(buffer, edges);
    const auto hinted = [&](std::string_view prefix) {
      for (const json& h : doc.at("bottleneck_hints")) {
        // Matches hints by prefix only, since their tails carry the figures.
        if (h.get<std::string>().rfind(prefix, 0) == 0) return true;
      }
      return false;
    };
    switch (c.kind) {
      case Kind::NodeHint: EXPECT_EQ(hinted("node 'a' is on the critical path"), c.fires); break;
      case Kind::Imbalance:
        EXPECT_EQ(hinted("worker 1 utilization"), c.fires);
        // Worker 0 is the busiest worker, so it never gets an imbalance hint.
        EXPECT_FALSE(hinted("worker 0 utilization"));
        break;
      case Kind::CriticalPath: EXPECT_EQ(hinted("critical path accounts for"), c.fires); break;
      case Kind::CoalesceBand: {
        const std::string text =
            doc.at("summary").at("scheduling_overhead_diagnostic").at("interpretation").get<std::string>();
        EXPECT_EQ(text.find("consider coalesce_barriers=True") != std::string::npos, c.fires) << text;
        EXPECT_EQ(text.find("mixed profile") != std::string::npos, !c.fires) << text;
        break;
      }
    }
  }
}

}  // namespace
}  // namespace quarn_core::time_buffer
