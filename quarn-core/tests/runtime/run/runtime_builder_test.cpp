// The runtime builder: its validation texts and their order, the slot clamp, the core split it
// takes over, the unchecked-wrapper report, the result store's post slot, the cycle-counter
// calibration, the refusal of an intake that takes nothing, and the refusal of graphs whose frames
// could never complete (a window past its predecessor's instances, a group or barrier without the
// completions it waits for, a grouped read of an instance that does not exist).

#include "../runtime_fixture.hpp"

#include "sched/async_recorder.hpp"
#include "base/fatal.hpp"
#include "base/log.hpp"
#include "runtime/exec/result_map.hpp"
#include "runtime/run/init.hpp"
#include "timing/time_buffer/time_buffer.hpp"
#include "timing/utils_rdtsc.hpp"

#include <quarn_testing/thrown.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace quarn_core::runtime::testing {
namespace {

constexpr std::string_view kTwoNodes =
    R"({"nodes": [{"name": "a", "function": "noop", "args": []},
                  {"name": "b", "function": "noop", "args": [{"type": "$res", "predecessor": {"name": "a", "indexes": "0"}}]}]})";

struct ValidationCase {
  std::size_t slots;
  std::size_t max_frames;
  std::size_t capacity;
  std::string error;  // empty: accepted
};

TEST(RuntimeBuilder, RefusesBadSlotCountsAndQueueCapacityWithItsTextsInOrder) {
  const std::string too_many =
      "Quarn supports at most 64 concurrent slots (got 65); this limit is enforced by the u64 completion bitmaps";
  const ValidationCase cases[] = {
      {0, 5, 10, "slots must be >= 1 (got 0)"},
      {65, 100, 10, too_many},
      {64, 100, 10, ""},
      {2, 5, 0, "batch_queue_capacity must be > 0 (got 0)"},
      {0, 5, 0, "slots must be >= 1 (got 0)"},  // the slot check comes first
      {70, 100, 0,                              // the upper bound comes before the capacity
       "Quarn supports at most 64 concurrent slots (got 70); this limit is enforced by the u64 completion bitmaps"},
      {8, 0, 10, "slots must be >= 1 (got 0)"},  // the clamp to max_frames gives 0
  };
  for (const ValidationCase& c : cases) {
    SCOPED_TRACE(fmt::format("slots {} max_frames {} capacity {}", c.slots, c.max_frames, c.capacity));
    QuarnRtBuilder b = test_builder(kTwoNodes, {});
    b.slots = c.slots;
    b.max_frames = c.max_frames;
    b.batch_queue_capacity = c.capacity;
    auto rt = std::move(b).build();
    if (c.error.empty()) {
      ASSERT_TRUE(rt.has_value());
      EXPECT_EQ(rt->shared->config.slots, c.slots);
    } else {
      ASSERT_FALSE(rt.has_value());
      EXPECT_EQ(rt.error().message(), c.error);
      EXPECT_EQ(fmt::format("{}", rt.error()), "invalid config: " + c.error);
    }
  }
}

TEST(RuntimeBuilder, ClampsSlotsToTheFrameCountAndTakesTheCoreSplit) {
  RtOptions o;
  o.workers = 2;
  o.system_threads = 2;
  QuarnRtBuilder b = test_builder(kTwoNodes, o);
  b.slots = 8;
  b.max_frames = 3;
  b.system_threads = 99;  // replaced by the scheduler's split
  b.workers = 99;
  b.core_offset = 42;
  auto rt = std::move(b).build();
  ASSERT_TRUE(rt.has_value());
  const RuntimeConfig& c = rt->shared->config;
  EXPECT_EQ(c.slots, 3u);
  EXPECT_FALSE(c.single_slot);
  EXPECT_EQ(c.system_threads, 2u);
  EXPECT_EQ(c.workers, 2u);
  EXPECT_EQ(c.core_offset, 0u);
  // Frame slots, one timing slot per resolution thread, the post slot.
  EXPECT_EQ(rt->shared->result_map->num_slots(), 3u + 2u + 1u);

  QuarnRtBuilder one = test_builder(kTwoNodes, {});
  one.slots = 4;
  one.max_frames = 1;
  one.single_slot = false;
  auto rt1 = std::move(one).build();
  ASSERT_TRUE(rt1.has_value());
  EXPECT_TRUE(rt1->shared->config.single_slot);
}

// The events of a test's runs, over base::LogCapture, which puts the hook and the filter found
// before it back when it ends.
class CapturedLog {
 public:
  CapturedLog() : capture_("info") {}
  std::vector<base::Event> of(std::string_view target) const {
    std::vector<base::Event> out;
    for (const auto& e : capture_.events()) {
      if (e.target == target) out.push_back(e);
    }
    return out;
  }

 private:
  base::LogCapture capture_;
};

TEST(RuntimeBuilder, ReportsTheUncheckedWrapperSelectionOrItsSwitchOff) {
  ::unsetenv("QUARN_DISABLE_UNCHECKED_WRAPPERS");
  {
    CapturedLog log;
    auto rt = test_builder(kTwoNodes, {}).build();
    ASSERT_TRUE(rt.has_value());
    const auto events = log.of(kInitTarget);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, base::Level::Info);
    EXPECT_EQ(events[0].message, "unchecked wrapper selection complete");
    EXPECT_EQ(base::field(events[0], "selected"), "0");
    EXPECT_EQ(base::field(events[0], "total"), "2");
  }
  ::setenv("QUARN_DISABLE_UNCHECKED_WRAPPERS", "", 1);
  {
    CapturedLog log;
    auto rt = test_builder(kTwoNodes, {}).build();
    ASSERT_TRUE(rt.has_value());
    const auto events = log.of(kInitTarget);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, base::Level::Info);
    EXPECT_EQ(events[0].message, "unchecked wrappers disabled via QUARN_DISABLE_UNCHECKED_WRAPPERS");
    EXPECT_TRUE(events[0].fields.empty());
  }
  ::unsetenv("QUARN_DISABLE_UNCHECKED_WRAPPERS");
}

TEST(RuntimeBuilder, GivesEveryPostNodeRoomForAllItsInstancesInThePostSlot) {
  // One graph node of factor 1; post node 0 has factor 3 (more than the graph node of id 0), post
  // nodes 1 and 2 have ids beyond the graph's nodes.
  constexpr std::string_view json =
      R"({"nodes": [{"name": "a", "function": "noop", "args": []}],
          "post_nodes": [{"name": "p", "function": "noop", "factor": 3, "args": []},
                         {"name": "q", "function": "noop", "factor": 2, "args": []},
                         {"name": "r", "function": "noop", "args": []}]})";
  auto rt = test_builder(json, {}).build();
  ASSERT_TRUE(rt.has_value());
  const buffers::LockFreeResultMap& store = *rt->shared->result_map;
  ASSERT_EQ(store.num_nodes(), 3u);
  EXPECT_EQ(store.node_count(0), 3u);
  EXPECT_EQ(store.node_count(1), 2u);
  EXPECT_EQ(store.node_count(2), 1u);
}

TEST(RuntimeBuilder, CalibratesTheCycleCounterBeforeTimingWithIt) {
  QuarnRtBuilder b = test_builder(kTwoNodes, {});
  b.timing = true;
  b.use_rdtsc = true;
  auto rt = std::move(b).build();
  ASSERT_TRUE(rt.has_value());
  EXPECT_GT(RDTSC_FREQ_GHZ.peek(), 0.0);
  EXPECT_TRUE(rt->shared->telemetry->timing->use_rdtsc());
}

TEST(RuntimeBuilder, RecordsOnlyWhenAskedAndSizesItsOwnRecorderByTheSplit) {
  RtOptions o;
  o.workers = 3;
  o.system_threads = 2;
  QuarnRtBuilder b = test_builder(kTwoNodes, o);
  b.record = true;
  auto rt = std::move(b).build();
  ASSERT_TRUE(rt.has_value());
  ASSERT_NE(rt->shared->telemetry->recorder, nullptr);
  EXPECT_EQ(rt->shared->telemetry->recorder->queue_count(), 5u);

  QuarnRtBuilder off = test_builder(kTwoNodes, o);
  off.recorder = std::make_shared<AsyncRecorder>(1, 100);
  std::weak_ptr<AsyncRecorder> given = off.recorder;
  auto rt_off = std::move(off).build();
  ASSERT_TRUE(rt_off.has_value());
  EXPECT_EQ(rt_off->shared->telemetry->recorder, nullptr);
  EXPECT_TRUE(given.expired());
}

TEST(GraphWindows, AWindowPastThePredecessorsInstancesIsRefusedNamingTheNode) {
  // "6-9" of a factor-8 node: instances 8 and 9 never complete.
  constexpr std::string_view json =
      R"({"nodes": [{"name": "src", "function": "noop", "factor": 8, "args": []},
                    {"name": "win", "function": "noop", "factor": 4,
                     "args": [{"type": "$res", "predecessor": {"name": "src", "indexes": "6-9"}}]}]})";
  const std::string msg = quarn_testing::message_thrown<base::FatalError>([&] { (void)test_builder(json, {}); });
  EXPECT_EQ(msg, "Node 'win' reads predecessor 'src' through the window 6-9, beyond its 8 instances");

  // "4-7" stays inside and compiles.
  constexpr std::string_view inside =
      R"({"nodes": [{"name": "src", "function": "noop", "factor": 8, "args": []},
                    {"name": "win", "function": "noop", "factor": 4,
                     "args": [{"type": "$res", "predecessor": {"name": "src", "indexes": "4-7"}}]}]})";
  EXPECT_EQ(quarn_testing::message_thrown<base::FatalError>([&] { (void)test_builder(inside, {}); }),
            "<nothing thrown>");
}

// A node whose instances can never all be released would keep every frame open forever: the
// builder refuses it, naming the node and the instances. A read that counts for every group builds
// and runs.
TEST(GraphWindows, AGroupWithoutTheCompletionsItWaitsForIsRefusedNamingTheNode) {
  auto graph = [](std::string_view s_node) {
    return fmt::format(
        R"({{"nodes": [{{"name": "P", "function": "noop", "factor": 8, "args": []}}, {},
                       {{"name": "T", "function": "noop", "factor": 1,
                        "args": [{{"type": "$res", "predecessor": {{"name": "S", "indexes": "0-3"}}}}]}}]}})",
        s_node);
  };
  struct Case {
    const char* what;
    std::string s_node;
    std::string refusal;  // empty: builds and runs its frames
  };
  const Case cases[] = {
      {"one index grouped by 4 reaches only the first of two groups",
       R"({"name": "S", "function": "noop", "factor": 4, "group_size": 2,
           "args": [{"type": "$res", "predecessor": {"name": "P", "indexes": "1", "group_by": 4}}]})",
       "Node 'S' can never complete its instances 2-3: they need 1 predecessor completions per frame and the edges "
       "into the node deliver 0"},
      {"a window grouped beyond the node's single group loses half its completions",
       R"({"name": "S", "function": "noop", "factor": 4,
           "args": [{"type": "$res", "predecessor": {"name": "P", "indexes": "0-7", "group_by": 4}}]})",
       "Node 'S' can never complete its instances 0-3: they need 8 predecessor completions per frame and the edges "
       "into the node deliver 4"},
      {"an ungrouped read counts for every group",
       R"({"name": "S", "function": "noop", "factor": 4, "group_size": 2,
           "args": [{"type": "$res", "predecessor": {"name": "P", "indexes": "0-3"}}]})",
       ""},
  };
  for (const Case& c : cases) {
    const std::string json = graph(c.s_node);
    if (!c.refusal.empty()) {
      EXPECT_EQ(quarn_testing::message_thrown<base::FatalError>([&] { (void)test_builder(json, {}).build(); }),
                c.refusal)
          << c.what;
      continue;
    }
    RtOptions o;
    o.max_frames = 3;
    QuarnRt rt = test_runtime(json, o);
    ASSERT_TRUE(rt.run_impl(nullptr).has_value()) << c.what;
    EXPECT_EQ(rt.shared->telemetry->frames_completed.load(), 3u) << c.what;
  }
}

// Refused graphs name the node and the instances; accepted ones run their frames.
struct RefusalCase {
  const char* what;
  std::string json;
  std::string refusal;  // empty: builds (and runs its frames when `run`)
  bool run = true;
};

void expect_refused_or_runs(const RefusalCase& c) {
  const std::string thrown =
      quarn_testing::message_thrown<base::FatalError>([&] { (void)test_builder(c.json, {}).build(); });
  if (!c.refusal.empty()) {
    EXPECT_EQ(thrown, c.refusal) << c.what;
    return;
  }
  EXPECT_EQ(thrown, "<nothing thrown>") << c.what;
  if (!c.run) return;
  RtOptions o;
  o.max_frames = 3;
  QuarnRt rt = test_runtime(c.json, o);
  ASSERT_TRUE(rt.run_impl(nullptr).has_value()) << c.what;
  EXPECT_EQ(rt.shared->telemetry->frames_completed.load(), 3u) << c.what;
}

// A barrier fires once a completion takes its group's count from above 0 to 0: a group that
// starts at 0, or that its edges cannot bring down to 0, never fires and keeps the frame open.
TEST(GraphWindows, ABarrierThatCanNeverFireIsRefusedNamingTheNode) {
  // N (factor n) waits at a barrier on `indexes` of the factor-8 node P, grouped by `group_by`.
  auto graph = [](int n, std::string_view indexes, std::string_view group_by) {
    return fmt::format(
        R"({{"nodes": [{{"name": "P", "function": "noop", "factor": 8, "args": []}},
                       {{"name": "N", "function": "noop", "factor": {},
                        "args": [{{"type": "$barrier", "predecessor": {{"name": "P", "indexes": "{}"{}}}}}]}}]}})",
        n, indexes, group_by.empty() ? "" : fmt::format(R"(, "group_by": {})", group_by));
  };
  const std::string never_fires = "its barrier awaits no predecessor completion per frame, so it never fires";
  const RefusalCase cases[] = {
      {"grouped by 1, every completion but the first goes to a group the node does not have", graph(1, "0-7", "1"),
       "Node 'N' can never complete its instances 0-0: they need 8 predecessor completions per frame and the edges "
       "into the node deliver 1"},
      {"a group larger than the indexes counts nothing", graph(1, "0-7", "9"),
       "Node 'N' can never complete its instances 0-0: " + never_fires},
      {"a group far larger than the indexes counts nothing", graph(4, "0-7", "1000"),
       "Node 'N' can never complete its instances 0-3: " + never_fires},
      {"a group of 0 counts nothing", graph(2, "0-7", "0"),
       "Node 'N' can never complete its instances 0-1: " + never_fires},
      {"a window past the predecessor's instances starves the last group", graph(5, "0-9", "2"),
       "Node 'N' can never complete its instances 4-4: they need 2 predecessor completions per frame and the edges "
       "into the node deliver 0"},
      {"grouped by 1 with one instance per predecessor instance", graph(8, "0-7", "1"), ""},
      {"grouped by 2 with one instance per pair", graph(4, "0-7", "2"), ""},
      {"an ungrouped barrier over the whole predecessor", graph(1, "0-7", ""), ""},
  };
  for (const RefusalCase& c : cases) expect_refused_or_runs(c);
}

// A condition of either kind, a loop, or a second argument on the same predecessor (which makes
// the node a one-to-one follower) changes nothing in how many completions the edges into a node
// deliver: each shape is refused with them as it is without them, before any frame could hang.
TEST(GraphWindows, AConditionALoopOrASecondReadDoesNotHideACountThatCanNeverBeReached) {
  // N reads the factor-8 node P through `read`; `extra` adds keys to N, `extra_arg` one argument.
  auto graph = [](int n, std::string_view read, std::string_view extra, std::string_view extra_arg) {
    return fmt::format(
        R"({{"nodes": [{{"name": "P", "function": "noop", "factor": 8, "args": []}},
                       {{"name": "N", "function": "noop", "factor": {}{}, "args": [{}{}]}}]}})",
        n, extra, read, extra_arg);
  };
  const std::string node_condition =
      R"(, "condition": {"operation": "Neq", "value": "7", "value_type": "usize", "function": "noop", "args": []})";
  const std::string loop = R"(, "loop": {"name": "l", "factor": 2}, "loop_args": [{"type": "u64", "value": "1"}])";
  const std::string arg_condition =
      R"(, {"type": "$factor", "value": "$index", "condition": {"operation": "Eq", "value": "0", "value_type": "usize"}})";
  struct Shape {
    const char* what;
    int n;
    std::string read;
    std::string refusal;
  };
  const std::string never_fires = "its barrier awaits no predecessor completion per frame, so it never fires";
  const Shape shapes[] = {
      {"one instance read twice, grouped by 1", 1,
       R"({"type": "$dep", "predecessor": {"name": "P", "indexes": "0,0", "group_by": 1}})",
       "Node 'N' can never complete its instances 0-0: they need 2 predecessor completions per frame and the edges "
       "into the node deliver 1"},
      {"a barrier grouped by 0", 2,
       R"({"type": "$barrier", "predecessor": {"name": "P", "indexes": "0-7", "group_by": 0}})",
       "Node 'N' can never complete its instances 0-1: " + never_fires},
      {"a barrier grouped by 2 on a single instance", 1,
       R"({"type": "$barrier", "predecessor": {"name": "P", "indexes": "0-7", "group_by": 2}})",
       "Node 'N' can never complete its instances 0-0: they need 8 predecessor completions per frame and the edges "
       "into the node deliver 2"},
      {"a barrier grouped by 9", 1,
       R"({"type": "$barrier", "predecessor": {"name": "P", "indexes": "0-7", "group_by": 9}})",
       "Node 'N' can never complete its instances 0-0: " + never_fires},
      {"a grouped barrier window beyond the predecessor", 5,
       R"({"type": "$barrier", "predecessor": {"name": "P", "indexes": "0-9", "group_by": 2}})",
       "Node 'N' can never complete its instances 4-4: they need 2 predecessor completions per frame and the edges "
       "into the node deliver 0"},
  };
  std::vector<RefusalCase> cases;
  for (const Shape& shape : shapes) {
    cases.push_back({shape.what, graph(shape.n, shape.read, node_condition, ""), shape.refusal});
    cases.push_back({shape.what, graph(shape.n, shape.read, loop, ""), shape.refusal});
    cases.push_back({shape.what, graph(shape.n, shape.read, "", arg_condition), shape.refusal});
  }
  // A second argument on the same predecessor reads; the first one counts. Its single result read
  // of an equal factor makes N a one-to-one follower, released by the instances its count frees.
  cases.push_back({"a window grouped by 1 on an equal factor",
                   R"({"nodes": [{"name": "A", "function": "noop", "factor": 3, "args": []},
                                 {"name": "B", "function": "noop", "factor": 3,
                                  "args": [{"type": "$res", "predecessor": {"name": "A", "indexes": "0-2", "group_by": 1}}]}]})",
                   "Node 'B' can never complete its instances 0-2: they need 3 predecessor completions per frame and "
                   "the edges into the node deliver 1"});
  cases.push_back({"a grouped dependency, then a result read of the same predecessor",
                   graph(8, R"({"type": "$dep", "predecessor": {"name": "P", "indexes": "2,6,7", "group_by": 2}})", "",
                         R"(, {"type": "$res", "predecessor": {"name": "P", "indexes": "5"}})"),
                   "Node 'N' can never complete its instances 0-7: they need 3 predecessor completions per frame and "
                   "the edges into the node deliver 2"});
  // The same keys on shapes whose counts are reached build and run.
  cases.push_back({"a condition on a barrier grouped by 2 with one instance per pair",
                   graph(4, R"({"type": "$barrier", "predecessor": {"name": "P", "indexes": "0-7", "group_by": 2}})",
                         node_condition, ""),
                   ""});
  cases.push_back({"a loop on a one-to-one follower",
                   graph(8, R"({"type": "$res", "predecessor": {"name": "P", "indexes": "0"}})", loop, ""), ""});
  cases.push_back({"an argument condition on a fan-in",
                   graph(2, R"({"type": "$res", "predecessor": {"name": "P", "indexes": "0-7"}})", "", arg_condition),
                   ""});
  for (const RefusalCase& c : cases) expect_refused_or_runs(c);
}

// In group mode an instance reads the predecessor instance its group gives; one beyond the
// predecessor's instances would never be stored, so the graph is refused before the run.
TEST(GraphWindows, AGroupedReadBeyondThePredecessorsInstancesIsRefusedNamingBothNodes) {
  const RefusalCase cases[] = {
      {"group size 1 reading index 0 of two instances strides by the predecessor's factor",
       R"({"nodes": [{"name": "A", "function": "noop", "factor": 2, "args": []},
                     {"name": "B", "function": "noop", "factor": 2, "group_size": 1,
                      "args": [{"type": "$res", "predecessor": {"name": "A", "indexes": "0"}}]}]})",
       "Node 'B' instance 1 reads an instance of predecessor 'A' outside its 2 instances (group_size 1, index 0)"},
      {"a node condition's read is checked too",
       R"({"nodes": [{"name": "A", "function": "noop", "factor": 2, "args": []},
                     {"name": "B", "function": "noop", "factor": 2, "group_size": 2,
                      "condition": {"operation": "Eq", "value": "0", "value_type": "usize", "function": "noop",
                                    "args": [{"type": "$res", "predecessor": {"name": "A", "indexes": "2"}}]},
                      "args": [{"type": "$dep", "predecessor": {"name": "A", "indexes": "0-1"}}]}]})",
       "Node 'B' instance 0 reads an instance of predecessor 'A' outside its 2 instances (group_size 2, index 2)"},
      {"the predecessor's own groups give the stride: instances 1 and 3",
       R"({"nodes": [{"name": "A", "function": "noop", "factor": 4, "group_size": 2, "args": []},
                     {"name": "B", "function": "noop", "factor": 2, "group_size": 1,
                      "args": [{"type": "$res", "predecessor": {"name": "A", "indexes": "1"}}]}]})",
       "", false},
  };
  for (const RefusalCase& c : cases) expect_refused_or_runs(c);
}

TEST(RuntimeBuilder, RefusesAnIntakeThatCanNeverTakeACompletion) {
  struct Case {
    std::size_t batching;
    std::uint32_t spins;
    bool refused;
  };
  for (const Case& c : {Case{0, 0, true}, Case{0, 1, false}, Case{1, 0, false}}) {
    QuarnRtBuilder b = test_builder(kTwoNodes, {});
    b.batching_size = c.batching;
    b.spin_iterations = c.spins;
    auto rt = std::move(b).build();
    ASSERT_EQ(rt.has_value(), !c.refused) << c.batching << " " << c.spins;
    if (c.refused) {
      EXPECT_EQ(fmt::to_string(rt.error()),
                "invalid config: batching_size and spin_iterations are both 0: no completion would ever be taken "
                "from the queue");
    }
  }
}

}  // namespace
}  // namespace quarn_core::runtime::testing
