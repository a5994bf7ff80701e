/*
 * Tests the run's reporting functions. report_edges turns a graph's node list and successor table
 * into edges keyed by node name. write_json_report writes a timing report only when the state has
 * a timing store and frames remain after warm-up. write_runtime_record logs a single debug message
 * whose text depends on whether a recorder is set. The states are hand-built with make_state, and
 * log output is checked through base::LogCapture filters.
 */
#include "runtime/run/reporting.hpp"

#include "../hand_built_state.hpp"
#include "base/fatal.hpp"
#include "base/log.hpp"
#include "sched/async_recorder.hpp"
#include "timing/time_buffer/time_buffer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <quarn_testing/temp_dir.hpp>
#include <quarn_testing/thrown.hpp>
#include <quarn_testing/watchdog.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quarn_core::runtime {
namespace {

using testing::chain_ab;
using testing::make_state;
using testing::node;
using testing::StateSpec;
using time_buffer::GraphEdges;

using Names = std::vector<std::string>;

TEST(RuntimeReportEdges, TwoNodesWithOneEdge) {
  EXPECT_EQ(report_edges(chain_ab()), (GraphEdges{{"a", {"b"}}, {"b", {}}}));
}

TEST(RuntimeReportEdges, NamesFollowNodeOrderAndSuccessorTableOrder) {
  // src feeds right before left (table order, not node order); left and right feed sink.
  Graph g;
  g.add_node(node(0, "src"));
  g.add_node(node(1, "right", {0}));
  g.add_node(node(2, "left", {0}));
  g.add_node(node(3, "sink", {2, 1}));
  // The overwritten table lists left before right, and the edge list for src follows this table
  // order.
  g.successors[0] = {2, 1};
  EXPECT_EQ(report_edges(g),
            (GraphEdges{{"src", {"left", "right"}}, {"right", {"sink"}}, {"left", {"sink"}}, {"sink", {}}}));
}

TEST(RuntimeReportEdges, ASuccessorListedTwiceIsNamedTwice) {
  Graph g = chain_ab();
  // The duplicate and the self-edge to a are both kept: successors are named exactly as listed.
  g.successors[0] = {1, 0, 1};
  EXPECT_EQ(report_edges(g), (GraphEdges{{"a", {"b", "a", "b"}}, {"b", {}}}));
}

TEST(RuntimeReportEdges, NodesPastTheEndOfTheSuccessorTableHaveNoSuccessors) {
  Graph g = chain_ab();
  g.add_node(node(2, "c"));
  // Adding c does not grow the successor table, which still has one entry, so b and c both get
  // empty lists.
  ASSERT_EQ(g.successors.size(), 1u);
  EXPECT_EQ(report_edges(g), (GraphEdges{{"a", {"b"}}, {"b", {}}, {"c", {}}}));
  EXPECT_EQ(report_edges(Graph{}), GraphEdges{});
}

TEST(RuntimeReportEdges, ASuccessorOutsideTheNodeListIsFatal) {
  Graph g = chain_ab();
  // With only ids 0 and 1, id 2 is out of range and raises FatalError naming the node and the node
  // count.
  g.successors[0] = {1, 2};
  EXPECT_EQ(quarn_testing::message_thrown<base::FatalError>([&] { report_edges(g); }),
            "successor id 2 of node 'a' is outside the node list of 2 nodes");
}

std::string read_file(const std::filesystem::path& path) {
  // Binary mode keeps the file's bytes unchanged, so the parsed JSON sees exactly what was
  // written.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(RuntimeJsonReport, WithTimingOffNothingIsWrittenOrLogged) {
  const quarn_testing::TempDir dir("runtime-report");
  const auto s = make_state({});
  base::LogCapture capture("trace");
  write_json_report(*s, (dir / "report.json").string(), 0);
  // Even a path in a missing directory causes no error or log when timing is off.
  write_json_report(*s, "/nonexistent/dir/report.json", 3);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  EXPECT_THAT(capture.events(), ::testing::IsEmpty());
}

// The timing front receives the edges by name: its critical path runs a -> b -> c.
TEST(RuntimeJsonReport, TimingFrontWritesTheReportOverTheGraphsEdges) {
  quarn_testing::Watchdog watchdog(std::chrono::seconds(60));
  const quarn_testing::TempDir dir("runtime-report");
  // Three timed frames; the timing store leaves out the first `warmup` as they finish.
  const auto timed_state = [](std::uint64_t warmup) {
    Graph g = chain_ab();
    g.add_node(node(2, "c", {1}));
    g.add_node(node(3, "lone"));
    StateSpec spec;
    spec.graph = std::move(g);
    spec.timing = std::make_shared<time_buffer::TimeBufferManager>(
        time_buffer::TimeBufferManager::new_async(2, 1, false, warmup));
    auto s = make_state(std::move(spec));
    time_buffer::TimeBufferManager& timing = *s->telemetry->timing;
    for (int frame = 0; frame < 3; ++frame) {
      timing.start_slot_processing(0);
      timing.add_task_time(0, "a", 0, time_buffer::Duration::from_nanos(10'000));
      timing.add_task_time(0, "b", 0, time_buffer::Duration::from_nanos(20'000));
      timing.add_task_time(0, "c", 0, time_buffer::Duration::from_nanos(5'000));
      timing.add_task_time(0, "lone", 0, time_buffer::Duration::from_nanos(30'000));
      EXPECT_TRUE(timing.finish_slot_processing(0).has_value());
    }
    return s;
  };

  const auto path = dir / "report.json";
  // Warm-up 1 of 3 frames leaves 2. The chain a, b, c totals 10 + 20 + 5 = 35 µs, which is longer
  // than lone's 30 µs, so it forms the critical path.
  write_json_report(*timed_state(1), path.string(), 1);
  const nlohmann::json report = nlohmann::json::parse(read_file(path));
  EXPECT_EQ(report["critical_path"]["nodes_sample"], nlohmann::json(Names{"a", "b", "c"}));
  EXPECT_EQ(report["summary"]["total_frames"], 2u) << "one warm-up frame left out";

  // Leaving every frame out: the timing front writes nothing.
  const auto none = dir / "none.json";
  // Warm-up 3 leaves no frame at all, so no file is created.
  write_json_report(*timed_state(3), none.string(), 3);
  EXPECT_FALSE(std::filesystem::exists(none));
}

TEST(RuntimeReportRecord, SaysWhetherTheSchedulerWroteTheRecord) {
  struct Case {
    bool recording;
    const char* message;
  };
  for (const Case c :
       {Case{false, "recorder not enabled"}, Case{true, "async_recorder records already written via scheduler"}}) {
    StateSpec spec;
    if (c.recording) spec.recorder = std::make_shared<AsyncRecorder>(1, 100);
    const auto s = make_state(std::move(spec));
    // Debug is enabled for the reporting target, so its single message is captured.
    base::LogCapture capture("quarn_core::runtime::reporting=debug");
    write_runtime_record(*s);
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u) << c.message;
    EXPECT_EQ(events[0].level, base::Level::Debug);
    EXPECT_EQ(events[0].target, "quarn_core::runtime::reporting");
    EXPECT_EQ(events[0].message, c.message);
    EXPECT_TRUE(events[0].fields.empty());
  }
}

TEST(RuntimeReportRecord, SilentWhenDebugIsOffForItsTarget) {
  StateSpec spec;
  spec.recorder = std::make_shared<AsyncRecorder>(1, 100);
  const auto s = make_state(std::move(spec));
  // The per-target info setting overrides the general debug level, so the debug message is
  // filtered out.
  base::LogCapture capture("debug,quarn_core::runtime::reporting=info");
  write_runtime_record(*s);
  EXPECT_THAT(capture.events(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace quarn_core::runtime
