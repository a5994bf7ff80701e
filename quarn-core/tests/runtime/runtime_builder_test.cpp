// The runtime builder: its validation texts and their order, the slot clamp, the core split it
// takes over, the unchecked-wrapper report, the result store's post slot, the cycle-counter
// calibration, and the compile-time refusal of a window past its predecessor's instances.

#include "runtime_fixture.hpp"

#include "async_recorder.hpp"
#include "base/fatal.hpp"
#include "base/log.hpp"
#include "buffers/result_map.hpp"
#include "runtime/init.hpp"
#include "time_buffer/time_buffer.hpp"
#include "utils_rdtsc.hpp"

#include <quarn_testing/thrown.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace quarn_core::runtime::testing {
namespace {

// Two noop nodes where b reads instance 0 of a, so b depends on a; the wrapper report below gives
// total 2 for this graph.
constexpr std::string_view kTwoNodes =
    R"({"nodes": [{"name": "a", "function": "noop", "args": []},
                  {"name": "b", "function": "noop", "args": [{"type": "$res", "predecessor": {"name": "a", "indexes": "0"}}]}]})";

// One builder input set and the text its build must fail with; an empty text means the build must
// succeed and keep `slots` as given.
struct ValidationCase {
  std::size_t slots;
  std::size_t max_frames;
  std::size_t capacity;
  std::string error;  // empty: accepted
};

// The mixed rows fix the order of the checks: the lower slot bound, then the upper slot bound,
// then the queue capacity. The last row shows the clamp runs before the checks: slots 8 with
// max_frames 0 becomes min(8, 0) = 0, which fails the lower bound.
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
    // A fresh builder for each row, because `build` is called on an rvalue and consumes the
    // builder.
    QuarnRtBuilder b = test_builder(kTwoNodes, {});
    b.slots = c.slots;
    b.max_frames = c.max_frames;
    b.batch_queue_capacity = c.capacity;
    auto rt = std::move(b).build();
    if (c.error.empty()) {
      ASSERT_TRUE(rt.has_value());
      // Only the 64-slot row gets here; max_frames 100 leaves 64 unclamped, so the value comes
      // back unchanged.
      EXPECT_EQ(rt->shared->config.slots, c.slots);
    } else {
      ASSERT_FALSE(rt.has_value());
      EXPECT_EQ(rt.error().message(), c.error);
      // `message()` is the bare text, while formatting the error adds the "invalid config: "
      // prefix.
      EXPECT_EQ(fmt::format("{}", rt.error()), "invalid config: " + c.error);
    }
  }
}

// The builder's own thread counts and core offset are not kept: the config takes the split the
// scheduler was built with (2 and 2 from RtOptions). Slots are clamped to the frame count.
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
  // min(8, 3) = 3.
  EXPECT_EQ(c.slots, 3u);
  // Three slots remain, so the single-slot mode stays off.
  EXPECT_FALSE(c.single_slot);
  EXPECT_EQ(c.system_threads, 2u);
  EXPECT_EQ(c.workers, 2u);
  // The 42 set on the builder is dropped.
  EXPECT_EQ(c.core_offset, 0u);
  // Frame slots, one timing slot per resolution thread, the post slot.
  EXPECT_EQ(rt->shared->exec_ctx->result_map->num_slots(), 3u + 2u + 1u);

  // max_frames 1 clamps 4 slots to 1, which turns single_slot on even though it is set false here.
  QuarnRtBuilder one = test_builder(kTwoNodes, {});
  one.slots = 4;
  one.max_frames = 1;
  one.single_slot = false;
  auto rt1 = std::move(one).build();
  ASSERT_TRUE(rt1.has_value());
  EXPECT_TRUE(rt1->shared->config.single_slot);
}

// Collects every log event for as long as the object lives, so it must outlive the build it
// observes. The mutex guards the list because the hook may be called from threads other than the
// test's.
class CapturedLog {
 public:
  CapturedLog() {
    // The "info" filter lets the Info-level reports of the builder reach the hook.
    base::set_log_filter("info", false);
    base::set_capture_hook([this](const base::Event& e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e);
    });
  }
  // Clears the hook so the lambda, which captures `this`, is never called after destruction.
  ~CapturedLog() { base::set_capture_hook({}); }
  std::vector<base::Event> of(std::string_view target) {
    std::lock_guard lock(mutex_);
    std::vector<base::Event> out;
    for (const auto& e : events_) {
      if (e.target == target) out.push_back(e);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<base::Event> events_;
};

// With the variable unset, the build reports a completed selection with counts. With it set, even
// to an empty value, the build reports only the switch-off, with no fields. The variable is unset
// again at the end so later tests start clean.
TEST(RuntimeBuilder, ReportsTheUncheckedWrapperSelectionOrItsSwitchOff) {
  ::unsetenv("QUARN_DISABLE_UNCHECKED_WRAPPERS");
  {
    // Scoped to the block so each build's events are counted alone.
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

// The store is sized for node ids up to the highest post node, and each id gets the larger of the
// graph and post instance counts.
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
  const buffers::LockFreeResultMap& store = *rt->shared->exec_ctx->result_map;
  // 3 ids, though the graph has only node a: the three post nodes decide the count.
  ASSERT_EQ(store.num_nodes(), 3u);
  // 3 comes from p's factor, not a's factor of 1.
  EXPECT_EQ(store.node_count(0), 3u);
  EXPECT_EQ(store.node_count(1), 2u);
  // r has no factor and gets a single instance.
  EXPECT_EQ(store.node_count(2), 1u);
}

// Building with timing and rdtsc on must leave a positive calibrated frequency in the global and a
// timing buffer that uses the counter.
TEST(RuntimeBuilder, CalibratesTheCycleCounterBeforeTimingWithIt) {
  QuarnRtBuilder b = test_builder(kTwoNodes, {});
  b.timing = true;
  b.use_rdtsc = true;
  auto rt = std::move(b).build();
  ASSERT_TRUE(rt.has_value());
  EXPECT_GT(RDTSC_FREQ_GHZ.peek(), 0.0);
  EXPECT_TRUE(rt->shared->telemetry->timing->use_rdtsc());
}

// With record on, the builder creates its own recorder with one queue per thread: 3 workers + 2
// system threads = 5.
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
  // The weak pointer is taken before the builder is moved, so it can show the given recorder's
  // last owner let go.
  std::weak_ptr<AsyncRecorder> given = off.recorder;
  auto rt_off = std::move(off).build();
  ASSERT_TRUE(rt_off.has_value());
  EXPECT_EQ(rt_off->shared->telemetry->recorder, nullptr);
  // Expired: with record off, the build kept no reference to the recorder it was handed.
  EXPECT_TRUE(given.expired());
}

TEST(GraphWindows, AWindowPastThePredecessorsInstancesIsRefusedNamingTheNode) {
  // "6-9" of a factor-8 node: instances 8 and 9 never complete.
  constexpr std::string_view json =
      R"({"nodes": [{"name": "src", "function": "noop", "factor": 8, "args": []},
                    {"name": "win", "function": "noop", "factor": 4,
                     "args": [{"type": "$res", "predecessor": {"name": "src", "indexes": "6-9"}}]}]})";
  // The refusal is thrown while test_builder loads and compiles the graph, before `build` is
  // reached.
  const std::string msg = quarn_testing::message_thrown<base::FatalError>([&] { (void)test_builder(json, {}); });
  EXPECT_EQ(msg, "Node 'win' reads predecessor 'src' through the window 6-9, beyond its 8 instances");

  // "4-7" stays inside and compiles.
  constexpr std::string_view inside =
      R"({"nodes": [{"name": "src", "function": "noop", "factor": 8, "args": []},
                    {"name": "win", "function": "noop", "factor": 4,
                     "args": [{"type": "$res", "predecessor": {"name": "src", "indexes": "4-7"}}]}]})";
  // `message_thrown` returns this marker text when the call throws nothing.
  EXPECT_EQ(quarn_testing::message_thrown<base::FatalError>([&] { (void)test_builder(inside, {}); }),
            "<nothing thrown>");
}

// A node whose instances can never all be released would keep every frame open forever: the
// builder refuses it, naming the node and the instances. A read that counts for every group builds
// and runs.
TEST(GraphWindows, AGroupWithoutTheCompletionsItWaitsForIsRefusedNamingTheNode) {
  // P (factor 8) feeds the S node under test, and T (factor 1) reads S's instances 0-3. Braces are
  // doubled for fmt.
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
  // Row 1: S's group_size 2 forms groups 0-1 and 2-3, and index 1 grouped by 4 reaches only the
  // first, so 2-3 get 0 of 1. Row 2: S is a single group, and the window 0-7 grouped by 4 delivers
  // 4 of the 8 completions it needs.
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
      // Unlike the window check above, these refusals are thrown by `build`, not by test_builder.
      EXPECT_EQ(quarn_testing::message_thrown<base::FatalError>([&] { (void)test_builder(json, {}).build(); }),
                c.refusal)
          << c.what;
      continue;
    }
    RtOptions o;
    // Three frames, so the run ends by count; reaching 3 completed frames shows every group of S
    // was released in each frame.
    o.max_frames = 3;
    QuarnRt rt = test_runtime(json, o);
    ASSERT_TRUE(rt.run_impl(nullptr).has_value()) << c.what;
    EXPECT_EQ(rt.shared->telemetry->frames_completed.load(), 3u) << c.what;
  }
}

}  // namespace
}  // namespace quarn_core::runtime::testing
