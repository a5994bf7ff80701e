// Dispatch and execution step by step: a scheduler that keeps the tasks it is given lets each
// test run them one at a time, in the order that shows the behaviour.

#include "../frame_harness.hpp"
#include "../keeping_scheduler.hpp"

#include "base/fatal.hpp"
#include "base/log.hpp"
#include "runtime/exec/result_map.hpp"
#include "runtime/resolve/successor_release.hpp"
#include "runtime/resolve/worker_step.hpp"

#include <quarn_testing/thrown.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace quarn_core::runtime::testing {
namespace {

struct Fixture {
  std::shared_ptr<KeepingScheduler> keeper;
  std::shared_ptr<Engine> shared;

  Fixture(std::string_view json, HarnessConfig cfg, std::size_t completion_capacity = 65536) {
    keeper = std::make_shared<KeepingScheduler>(cfg.workers);
    shared = build_state(json, cfg, 100, std::make_shared<SchedulerImpl>(std::shared_ptr<TaskScheduler>(keeper)),
                         completion_capacity);
    PROBE.reset();
  }
  // Tasks still kept hold the state, which holds the scheduler that keeps them: release them.
  ~Fixture() { keeper->kept.clear(); }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;
  SlotCounters& slot(std::size_t s = 0) { return shared->slot(s); }
  // Starts a frame in `slot`: a new generation and the initial tasks dispatched.
  void start_frame(std::size_t s = 0) {
    slot(s).generation.fetch_add(1);
    std::vector<NodeInfo> tasks;
    for (NodeId id : shared->graph->initial_nodes) {
      for (std::size_t j = 0; j < shared->graph->nodes[id].factor; ++j) tasks.push_back(task(id, j, s));
    }
    dispatch_nodes(*shared, tasks, ThreadCtx{0, 0, 1, nullptr});
  }
  static NodeInfo task(NodeId node, std::size_t index, std::size_t s = 0, std::size_t count = 1) {
    NodeInfo t;
    t.slot = s;
    t.node_id = node;
    t.index = index;
    t.count = count;
    return t;
  }
};

std::string node_json(std::size_t tag, std::string_view name, std::size_t factor, std::string_view extra = "") {
  return fmt::format(
      R"({{"name": "{}", "factor": {}, "function": "tick", "args": [{{"type": "usize", "value": "{}"}}, )"
      R"({{"type": "$ref", "value": "$index"}}{}]}})",
      name, factor, tag, extra);
}
std::string res(std::string_view pred, std::string_view idx) {
  return fmt::format(R"(, {{"type": "$res", "predecessor": {{"name": "{}", "indexes": "{}"}}}})", pred, idx);
}
std::string barrier(std::string_view pred, std::string_view idx) {
  return fmt::format(R"(, {{"type": "$barrier", "predecessor": {{"name": "{}", "indexes": "{}"}}}})", pred, idx);
}
std::string graph(std::initializer_list<std::string> nodes, std::string_view post = "") {
  std::string out = R"({"nodes": [)";
  bool first = true;
  for (const auto& n : nodes) {
    out += (first ? "" : ", ") + n;
    first = false;
  }
  out += "]";
  if (!post.empty()) out += fmt::format(R"(, "post_nodes": [{}])", post);
  return out + "}";
}

// Runs every kept task (and what they dispatch) until none is left.
void drain(Fixture& f) {
  while (f.keeper->run_next()) {
  }
}

TEST(Dispatch, StampsTheSlotsCurrentGenerationAndCountsTheTaskInFlight) {
  Fixture f(graph({node_json(0, "a", 1)}), {});
  f.slot().generation.store(4);
  NodeInfo t = Fixture::task(0, 0);
  t.generation = 3;
  send_to_scheduler(*f.shared, std::span<const NodeInfo>(&t, 1));
  EXPECT_EQ(f.slot().in_flight.load(), 1u);
  ASSERT_EQ(f.keeper->kept.size(), 1u);
  f.keeper->run_next();  // runs: dispatched with generation 4, so not stale
  EXPECT_EQ(PROBE.runs_of(0, 0), 1u);
  EXPECT_EQ(f.slot().in_flight.load(), 0u);
}

TEST(Dispatch, RoutesByPriorityAndAffinityGroup) {
  Fixture f(graph({R"({"name": "a", "factor": 1, "function": "noop", "args": [], "priority": "low",
                      "use_workers": "1-2"})"}),
            {});
  f.start_frame();
  ASSERT_EQ(f.keeper->kept.size(), 1u);
  EXPECT_EQ(f.keeper->kept[0].priority, 2);
  EXPECT_EQ(f.keeper->kept[0].group, 11u);  // the pluggable scheduler's group for the range
}

TEST(Dispatch, PostNodeFunctionsComeFromTheGivenListOrNoopOrFail) {
  const std::string post =
      R"({"name": "p", "function": "noop", "args": []}, {"name": "q", "function": "flush", "args": []})";
  Fixture f(graph({node_json(0, "a", 1)}, post), {});
  NodeInfo p = Fixture::task(0, 0, 2);  // the post slot: slots + system threads
  p.is_post = true;
  p.generation = 9;
  std::vector<PreparedArgs> prepared(1);
  prepared[0].emplace();
  send_to_scheduler(*f.shared, std::span<const NodeInfo>(&p, 1), prepared);
  EXPECT_EQ(f.slot().in_flight.load(), 0u) << "post-node tasks are not counted in a frame slot";
  f.keeper->run_next();
  // The post task stored its result and sent its descriptor as it was.
  auto sent = f.shared->completion_rx.try_recv();
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->generation, 9u);
  EXPECT_TRUE(sent->is_post);

  NodeInfo q = Fixture::task(1, 0, 2);
  q.is_post = true;
  EXPECT_EQ(quarn_testing::message_thrown<base::FatalError>(
                [&] { send_to_scheduler(*f.shared, std::span<const NodeInfo>(&q, 1), prepared); }),
            "Post-node function 'flush' not found in registry");
  const std::optional<quarn_types::NodeFunction> given[] = {&tick};
  send_to_scheduler(*f.shared, std::span<const NodeInfo>(&q, 1), prepared, given);
  EXPECT_EQ(f.keeper->kept.size(), 1u);

  Fixture none(graph({node_json(0, "a", 1)}), {});
  EXPECT_EQ(quarn_testing::message_thrown<base::FatalError>(
                [&] { send_to_scheduler(*none.shared, std::span<const NodeInfo>(&p, 1), prepared); }),
            "Post nodes not initialized");
}

TEST(Execution, StaleTaskIsDroppedWithoutTouchingTheSlot) {
  Fixture f(graph({node_json(0, "a", 2), node_json(1, "b", 1, res("a", "0"))}), {});
  f.start_frame();
  ASSERT_EQ(f.keeper->kept.size(), 2u);
  const std::uint64_t pending = f.slot().pending_tasks.load();
  f.slot().generation.fetch_add(1);  // the frame ended
  drain(f);
  EXPECT_EQ(PROBE.runs_of(0, 0) + PROBE.runs_of(0, 1), 0u);
  EXPECT_EQ(f.slot().pending_tasks.load(), pending);
  EXPECT_EQ(f.slot().processing_count.load(), 0u);
  EXPECT_EQ(f.slot().in_flight.load(), 0u);
  // The slot is only flagged to be looked at: the units given back may have been its last.
  EXPECT_TRUE(f.slot().needs_check.load());
}

TEST(Execution, AnInitialTaskStillRunningKeepsItsFrameFromLookingDone) {
  // b needs only a[0]; a's other instances are initial tasks, counted in no pending total.
  Fixture f(graph({node_json(0, "a", 4), node_json(1, "b", 1, res("a", "0"))}), {});
  f.start_frame();
  f.keeper->run_next();  // a[0], which releases b
  ASSERT_EQ(PROBE.runs_of(0, 0), 1u);
  // Run b before the remaining a tasks: it is the last one kept.
  NodeTaskClosure b = std::move(f.keeper->kept.back().task);
  f.keeper->kept.pop_back();
  std::move(b)();
  ASSERT_EQ(PROBE.runs_of(1, 0), 1u);
  EXPECT_EQ(f.slot().pending_tasks.load(), 0u);
  EXPECT_EQ(f.slot().processing_count.load(), 0u);
  EXPECT_EQ(f.slot().in_flight.load(), 3u);
  EXPECT_FALSE(f.slot().idle()) << "three tasks of the frame are still queued";
  drain(f);
  EXPECT_TRUE(f.slot().idle());
}

TEST(Resolution, OneToOneFanOutWaitsForTheLastArrivalThenSplitsOverTheWorkers) {
  // a(10) -> b(10) one-to-one; b's tasks show up as the kept tasks after all of a ran.
  HarnessConfig cfg;
  cfg.workers = 4;
  Fixture f(graph({node_json(0, "a", 10), node_json(1, "b", 10, res("a", "0"))}), cfg);
  f.start_frame();
  for (int i = 0; i < 9; ++i) f.keeper->run_next();
  EXPECT_EQ(f.keeper->kept.size(), 1u) << "nothing of b before the tenth arrival";
  f.keeper->run_next();
  ASSERT_EQ(f.keeper->kept.size(), 4u);
  // Bulk tasks of 3, 3, 2 and 2 instances: run them one by one and watch which instances ran.
  const std::vector<std::vector<std::size_t>> expected = {{0, 1, 2}, {3, 4, 5}, {6, 7}, {8, 9}};
  for (const auto& instances : expected) {
    f.keeper->run_next();
    for (std::size_t i : instances) EXPECT_EQ(PROBE.runs_of(1, i), 1u) << i;
  }
  EXPECT_TRUE(f.slot().idle());
}

// A one-to-one fan-out of a node measured costly splits into parts of its measured work, not into
// a worker's share each: a worker held off its core holds up one part.
TEST(Resolution, OneToOneFanOutOfACostlyNodeSplitsIntoPartsOfItsMeasuredWork) {
  HarnessConfig cfg;
  cfg.workers = 2;
  Fixture f(graph({node_json(0, "a", 20), node_json(1, "b", 20, res("a", "0"))}), cfg);
  f.shared->node_costs->record(1, std::chrono::nanoseconds(1500), 1);  // 5 instances a part
  f.start_frame();
  for (int i = 0; i < 20; ++i) f.keeper->run_next();
  ASSERT_EQ(f.keeper->kept.size(), 4u);
  for (std::size_t part = 0; part < 4; ++part) {
    f.keeper->run_next();
    for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(PROBE.runs_of(1, i), i < 5 * (part + 1) ? 1u : 0u) << i;
  }
  EXPECT_TRUE(f.slot().idle());
}

TEST(Resolution, ConsecutiveBarrierReleaseIsCoalescedAndTheLastPartRunsInline) {
  HarnessConfig cfg;
  cfg.workers = 4;
  cfg.coalesce_barriers = true;
  cfg.inline_continuation = true;
  Fixture f(graph({node_json(0, "a", 2), node_json(1, "b", 10, barrier("a", "0-1"))}), cfg);
  f.start_frame();
  f.keeper->run_next();
  f.keeper->run_next();  // releases b(0..9): (0,3) (3,3) (6,2) kept, (8,2) runs inline at once
  EXPECT_EQ(PROBE.runs_of(1, 8), 1u);
  EXPECT_EQ(PROBE.runs_of(1, 9), 1u);
  ASSERT_EQ(f.keeper->kept.size(), 3u);
  f.keeper->run_next();
  EXPECT_EQ(PROBE.runs_of(1, 0) + PROBE.runs_of(1, 1) + PROBE.runs_of(1, 2), 3u);
  EXPECT_EQ(PROBE.runs_of(1, 3), 0u);
  drain(f);
  EXPECT_TRUE(f.slot().idle());
}

// A release of many consecutive instances goes out by what its node was measured to cost: one
// task per instance while unmeasured or where an instance costs half a part or more, one bulk task
// per part of measured work for a costly node (at least one per worker), one per chunk of work for
// a cheap one. Every instance runs once in one of them, and the join sees them all.
TEST(Resolution, AReleaseIsGroupedByTheMeasuredCostOfItsNode) {
  struct Case {
    const char* what;
    std::int64_t mean_ns;  // 0: not measured
    std::vector<std::size_t> parts;  // instances per task, in instance order
  };
  const std::vector<std::size_t> singles(20, 1);
  const Case cases[] = {
      {"not measured", 0, singles},
      {"cheap: one chunk", 200, {20}},
      {"1.5 us: 5 a part", 1500, {5, 5, 5, 5}},
      {"2.5 us: 3 a part", 2500, {3, 3, 3, 3, 3, 3, 2}},
      {"3.9 us: 2 a part", 3900, std::vector<std::size_t>(10, 2)},
      {"4 us: half a part", 4000, singles},
      {"10 us", 10000, singles},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HarnessConfig cfg;
    cfg.workers = 2;
    Fixture f(graph({node_json(0, "a", 1), node_json(1, "b", 20, res("a", "0")), node_json(2, "z", 1, res("b", "0-19"))}),
              cfg);
    if (c.mean_ns != 0) f.shared->node_costs->record(1, std::chrono::nanoseconds(c.mean_ns), 1);
    f.start_frame();
    // Each task of b that runs shows up as the instances that ran with it.
    std::vector<std::vector<std::size_t>> tasks;
    std::vector<bool> seen(20, false);
    auto note_new = [&] {
      std::vector<std::size_t> ran;
      for (std::size_t i = 0; i < 20; ++i) {
        if (!seen[i] && PROBE.runs_of(1, i) != 0) {
          seen[i] = true;
          ran.push_back(i);
        }
      }
      if (!ran.empty()) tasks.push_back(ran);
    };
    while (f.keeper->run_next()) note_new();
    std::sort(tasks.begin(), tasks.end());
    std::vector<std::size_t> sizes;
    std::size_t next = 0;
    for (const auto& t : tasks) {
      sizes.push_back(t.size());
      for (std::size_t i : t) EXPECT_EQ(i, next++) << "a task covers consecutive instances";
    }
    EXPECT_EQ(sizes, c.parts);
    for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(PROBE.runs_of(1, i), 1u) << "b instance " << i;
    EXPECT_EQ(PROBE.runs_of(2, 0), 1u);
    // z = 0 + 1 + the sum of b[i] = i + 1 + a[0], with a[0] = 1.
    EXPECT_EQ(PROBE.sums[2].load(), 1u + 19u * 20u / 2u + 2u * 20u);
    EXPECT_TRUE(f.slot().idle());
  }
}

// A thread keeps the argument lists of single tasks per node id: a runtime built after another on
// the same thread (here the test's, which runs every task) must not take the lists the other made
// for the node of the same id.
TEST(Execution, ArgumentTemplatesOfAnEarlierRuntimeAreNotTaken) {
  {
    Fixture f(graph({node_json(0, "a", 1), node_json(1, "b", 1, res("a", "0"))}), {});
    f.start_frame();
    drain(f);
    EXPECT_EQ(PROBE.sums[1].load(), 1u + 1u) << "b[0] = 1 + a[0]";
  }
  Fixture f(graph({node_json(0, "a", 1), node_json(1, "b", 1)}), {});
  f.start_frame();
  drain(f);
  EXPECT_EQ(PROBE.runs_of(1, 0), 1u);
  EXPECT_EQ(PROBE.sums[1].load(), 1u) << "b[0] reads nothing now";
}

// A bulk task's instances all read b[0] (one fetch serves them all) beside a two-value read of a,
// which grows the argument list so that every instance starts again from the constants: each
// instance must still see b[0]'s value, not the constant's placeholder.
TEST(Execution, BulkInstancesSeeEveryValueWhenAMultiValueReadGrowsTheirList) {
  HarnessConfig cfg;
  cfg.workers = 1;
  cfg.coalesce_barriers = true;
  for (const bool multi_first : {true, false}) {
    SCOPED_TRACE(multi_first);
    const std::string reads = multi_first ? res("a", "0-1") + res("b", "0") : res("b", "0") + res("a", "0-1");
    Fixture f(graph({node_json(0, "a", 2), node_json(1, "b", 1), node_json(2, "c", 8, reads)}), cfg);
    f.start_frame();
    drain(f);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(PROBE.runs_of(2, i), 1u) << i;
    // c[i] = (i + 1) + a[0] + a[1] + b[0] = (i + 1) + 1 + 2 + 1.
    EXPECT_EQ(PROBE.sums[2].load(), 36u + 8u * 4u);
    EXPECT_TRUE(f.slot().idle());
  }
}

// Instances that read nothing by their index (here only b[0]) share the list the first one
// gathered: every one of them still sees b[0]'s value (1) where tick takes its instance.
TEST(Execution, BulkInstancesWithTheSameArgumentsAllSeeThem) {
  HarnessConfig cfg;
  cfg.workers = 1;
  cfg.coalesce_barriers = true;
  const std::string c = R"({"name": "c", "factor": 8, "function": "tick", "args": [{"type": "usize", "value": "2"}, )"
                        R"({"type": "$res", "predecessor": {"name": "b", "indexes": "0"}}]})";
  Fixture f(graph({node_json(1, "b", 1), c}), cfg);
  f.start_frame();
  drain(f);
  EXPECT_EQ(PROBE.runs_of(2, 1), 8u);
  EXPECT_EQ(PROBE.runs_of(2, 0), 0u);
  EXPECT_EQ(PROBE.sums[2].load(), 8u * 2u);
  EXPECT_TRUE(f.slot().idle());
}

TEST(Resolution, InlineContinuationOnlyWhenItsInputsAreStored) {
  // b[i] reads a[i-1], a[i], a[i+1]; a[0] alone releases b[0], whose inputs are not there yet.
  HarnessConfig cfg;
  cfg.workers = 2;
  cfg.inline_continuation = true;
  Fixture f(graph({node_json(0, "a", 4), node_json(1, "b", 4, res("a", "-1,0,1"))}), cfg);
  f.start_frame();
  f.keeper->run_next();  // a[0]
  EXPECT_EQ(PROBE.runs_of(1, 0), 0u) << "b[0] would wait for a[3] queued behind it";
  EXPECT_EQ(f.keeper->kept.size(), 3u);  // a[1..3]: b[0] is held back until a[1] and a[3] are stored
  f.keeper->run_next();
  f.keeper->run_next();
  f.keeper->run_next();  // a[3]: what it releases has every input stored and runs inline
  EXPECT_GE(PROBE.runs_of(1, 3) + PROBE.runs_of(1, 2), 1u);
  drain(f);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(PROBE.runs_of(1, i), 1u) << i;
  EXPECT_TRUE(f.slot().idle());
}

TEST(Resolution, PendingConditionCountHoldsAtZeroAndWarnsOnce) {
  Fixture f(graph({node_json(0, "a", 1)}), {});
  base::LogCapture cap("warn");
  f.slot().pending_cond_tasks.store(1);
  count_down_pending_cond(*f.shared, 0, 3);
  EXPECT_EQ(f.slot().pending_cond_tasks.load(), 0u);
  count_down_pending_cond(*f.shared, 0, 1);
  EXPECT_EQ(f.slot().pending_cond_tasks.load(), 0u);
  const auto events = cap.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::Level::Warn);
  EXPECT_EQ(base::field(events[0], "slot"), "0");
}

TEST(Execution, AFullCompletionQueueGivesUpOnceTheRunShutsDown) {
  // A post task always sends its descriptor; the queue of capacity 1 is already full.
  Fixture f(graph({node_json(0, "a", 1)}, R"({"name": "p", "function": "noop", "args": []})"), {}, 1);
  NodeInfo filler = Fixture::task(0, 0);
  ASSERT_TRUE(f.shared->completion_tx.try_send(filler).has_value());
  f.shared->shutdown->store(true);
  NodeInfo p = Fixture::task(0, 0, 2);  // the post slot: slots + system threads
  p.is_post = true;
  std::vector<PreparedArgs> prepared(1);
  prepared[0].emplace();
  send_to_scheduler(*f.shared, std::span<const NodeInfo>(&p, 1), prepared);
  f.keeper->run_next();  // returns instead of waiting for room
  EXPECT_EQ(f.shared->completion_drops.load(), 1u);
}

// ---- the workers' short path (runtime/resolve/successor_release.hpp) ----------------------------

// A node of `factor` instances that passes fixed arguments (its tag and instance 0) and reads
// `preds` only for ordering ("$dep").
std::string dep_node(std::size_t tag, std::string_view name, std::initializer_list<std::string_view> preds,
                     std::size_t factor = 1) {
  std::string args = fmt::format(R"([{{"type": "usize", "value": "{}"}}, {{"type": "usize", "value": "0"}})", tag);
  for (std::string_view p : preds) {
    args += fmt::format(R"(, {{"type": "$dep", "predecessor": {{"name": "{}", "indexes": "0"}}}})", p);
  }
  return fmt::format(R"({{"name": "{}", "factor": {}, "function": "tick", "args": {}]}})", name, factor, args);
}

std::string dep(std::string_view pred) {
  return fmt::format(R"(, {{"type": "$dep", "predecessor": {{"name": "{}", "indexes": "0"}}}})", pred);
}

TEST(ShortPath, TakenWhereTheCallIsFixedAndEverySuccessorIsOneInstanceUnderAnExactCount) {
  // a -> b -> c -> {d, e}; e reads d's result (d stores results); e -> f of two instances.
  const std::string json =
      graph({dep_node(0, "a", {}), dep_node(1, "b", {"a"}), dep_node(2, "c", {"b"}), dep_node(3, "d", {"c"}),
             node_json(4, "e", 1, dep("c") + res("d", "0")), node_json(5, "f", 2, dep("e"))});
  struct Expected {
    bool call;                 // where the release is planned
    StepRelease release;       // with exact counts
    bool planned_any = false;  // also without: a node with no successor decrements no count
  };
  // a: an initial node (counted at once, not deferred); d: stores results; e: gathers its
  // arguments and releases two instances; f: gathers its arguments, releases nothing.
  using enum StepRelease;
  const Expected expected[] = {{true, One},      {true, One},      {true, Many},
                               {false, General}, {false, General}, {false, None, true}};
  for (const bool exact : {true, false}) {
    SCOPED_TRACE(exact ? "exact counts" : "counts not marked exact");
    HarnessConfig cfg;
    cfg.exact_counts = exact;
    Fixture f(json, cfg);
    for (NodeId k = 0; k < 6; ++k) {
      const NodeCacheEntry& e = f.shared->node(k);
      const bool planned = exact ? expected[k].release != General : expected[k].planned_any;
      EXPECT_EQ(e.plan.release != General, planned) << "node " << k;
      if (exact) {
        EXPECT_EQ(e.plan.release, expected[k].release) << "node " << k;
      }
      EXPECT_EQ(e.plan.fixed_call, planned && expected[k].call) << "node " << k;
      EXPECT_FALSE(e.plan.keep_released || e.plan.next_kept) << "node " << k << ": nothing forces a keep here";
      EXPECT_EQ(e.plan.counts_at_once, k == 0) << "node " << k << ": only a is initial";
    }
    if (!exact) continue;
    EXPECT_EQ(f.shared->node(1).plan.at, 2u) << "b's one successor, c, by id";
    EXPECT_EQ(f.shared->node(2).plan.succs, 2u);
    const auto& edges = f.shared->graph_cache->successor_arena.edges;
    ASSERT_LT(f.shared->node(2).plan.at + 1, edges.size());
    EXPECT_EQ(edges[f.shared->node(2).plan.at].succ, 3u) << "c's first edge";
    EXPECT_EQ(edges[f.shared->node(2).plan.at + 1].succ, 4u);
  }
  HarnessConfig forced;
  forced.exact_counts = true;
  forced.inline_continuation = true;
  Fixture f(json, forced);
  for (NodeId k = 0; k < 6; ++k) EXPECT_TRUE(f.shared->node(k).plan.keep_released) << "node " << k;
  EXPECT_TRUE(f.shared->node(1).plan.next_kept) << "b keeps c";
  EXPECT_FALSE(f.shared->node(2).plan.next_kept) << "c has two successors";
}

// A one-edge step gathers its decrements (OneGathered) only towards a successor whose exact count
// takes at least kGatherMinCount decrements a frame: a join of as many one-task predecessors, or
// of one predecessor of as many instances; a narrower join and a multi-edge walk do not.
TEST(ShortPath, GathersOnlyTowardsASuccessorOfManyDecrementsAFrame) {
  const std::size_t wide = kGatherMinCount;
  std::string nodes = dep_node(0, "a", {});
  std::string narrow_join =
      R"(, {"name": "jn", "factor": 1, "function": "tick", "args": [{"type": "usize", "value": "1"})";
  std::string wide_join =
      R"(, {"name": "jw", "factor": 1, "function": "tick", "args": [{"type": "usize", "value": "2"})";
  for (std::size_t k = 0; k < wide; ++k) {
    if (k + 1 < wide) {
      nodes += ", " + dep_node(3, fmt::format("n{}", k), {"a"});
      narrow_join += dep(fmt::format("n{}", k));
    }
    nodes += ", " + dep_node(4, fmt::format("w{}", k), {"a"});
    wide_join += dep(fmt::format("w{}", k));
  }
  // b: kGatherMinCount instances after a, into c, which waits for all of them.
  nodes += ", " + node_json(5, "b", wide, dep("a"));
  nodes +=
      fmt::format(R"(, {{"name": "c", "factor": 1, "function": "tick", "args": [{{"type": "usize", "value": "6"}}, )"
                  R"({{"type": "$dep", "predecessor": {{"name": "b", "indexes": "0-{}"}}}}]}})",
                  wide - 1);
  const std::string json = R"({"nodes": [)" + nodes + narrow_join + "]}" + wide_join + "]}]}";
  HarnessConfig cfg;
  cfg.exact_counts = true;
  Fixture f(json, cfg);
  const auto plan = [&](std::string_view name) -> WorkerPlan {
    const auto& graph_nodes = f.shared->graph->nodes;
    const auto it = std::find_if(graph_nodes.begin(), graph_nodes.end(), [&](const Node& n) { return n.name == name; });
    EXPECT_NE(it, graph_nodes.end()) << name;
    if (it == graph_nodes.end()) return WorkerPlan();
    return f.shared->node(static_cast<NodeId>(it - graph_nodes.begin())).plan;
  };
  struct Case {
    std::string_view node, why;
    StepRelease expected;
  };
  for (const Case& c : {Case{"n0", "a join of kGatherMinCount - 1", StepRelease::One},
                        Case{"w0", "a join of kGatherMinCount", StepRelease::OneGathered},
                        Case{"b", "one predecessor of kGatherMinCount instances", StepRelease::OneGathered},
                        Case{"a", "one of its successors has several instances", StepRelease::General}}) {
    EXPECT_EQ(plan(c.node).release, c.expected) << c.node << ": " << c.why;
    EXPECT_FALSE(plan(c.node).counted_once) << c.node;
  }
}

TEST(ShortPath, AFanOutKeepsItsLastReleaseSendsTheOthersInEdgeOrderAndTheJoinWaitsForAll) {
  HarnessConfig cfg;
  cfg.exact_counts = true;
  cfg.inline_continuation = true;
  Fixture f(graph({dep_node(0, "a", {}), dep_node(1, "b", {"a"}), dep_node(2, "c", {"a"}), dep_node(3, "d", {"a"}),
                   dep_node(4, "e", {"b", "c", "d"})}),
            cfg);
  for (NodeId k = 0; k < 5; ++k) {
    ASSERT_TRUE(f.shared->node(k).plan.fixed_call) << "node " << k;
    ASSERT_NE(f.shared->node(k).plan.release, StepRelease::General) << "node " << k;
  }
  f.start_frame();
  f.keeper->run_next();  // a releases b, c, d: d runs at once, b and c are sent in this order
  EXPECT_EQ(PROBE.runs_of(3, 0), 1u);
  EXPECT_EQ(PROBE.runs_of(1, 0) + PROBE.runs_of(2, 0), 0u);
  ASSERT_EQ(f.keeper->kept.size(), 2u);
  EXPECT_EQ(f.slot().in_flight.load(), 2u) << "d's unit went back; b and c hold one each";
  f.keeper->run_next();
  EXPECT_EQ(PROBE.runs_of(1, 0), 1u) << "b was sent first";
  EXPECT_EQ(PROBE.runs_of(2, 0), 0u);
  EXPECT_EQ(PROBE.runs_of(4, 0), 0u) << "e waits for c";
  f.keeper->run_next();  // c completes e's count: e runs next on the same call
  EXPECT_EQ(PROBE.runs_of(2, 0), 1u);
  EXPECT_EQ(PROBE.runs_of(4, 0), 1u);
  EXPECT_TRUE(f.keeper->kept.empty());
  EXPECT_EQ(f.slot().pending_tasks.load(), 0u);
  EXPECT_TRUE(f.slot().idle());
}

TEST(ShortPath, ATaskWhoseFrameEndedBeforeItsResolutionReleasesAndCountsNothing) {
  HarnessConfig cfg;
  cfg.exact_counts = true;
  Fixture f(graph({dep_node(0, "a", {}), dep_node(1, "b", {"a"}), dep_node(2, "c", {"b"})}), cfg);
  const NodeCacheEntry& b = f.shared->node(1);
  ASSERT_EQ(b.plan.release, StepRelease::One);
  ASSERT_TRUE(b.plan.counted_once) << "c's count takes b's one decrement a frame";
  const buffers::NodeDependencyEntry& c_count = *f.shared->dep_counter->entries()->find(0, 2);
  const std::uint64_t pending = f.slot().pending_tasks.load();
  for (const bool frame_ends : {true, false}) {
    SCOPED_TRACE(frame_ends ? "the frame ended" : "the frame goes on");
    f.slot().generation.fetch_add(1);
    // b[0] of this frame, counted in flight as a dispatch counts it, has run.
    NodeInfo t = Fixture::task(1, 0);
    t.generation = count_in_flight(*f.shared, 0, 1);
    const std::uint64_t word = c_count.remaining_word(0);
    if (frame_ends) f.slot().generation.fetch_add(1);
    EXPECT_FALSE(worker_resolve_successors(*f.shared, b, t)) << "nothing is kept without inline continuation";
    EXPECT_EQ(f.keeper->kept.size(), frame_ends ? 0u : 1u) << "c is released only in b's own frame";
    EXPECT_EQ(c_count.remaining_word(0), word) << "a sole decrement leaves c's word alone";
    EXPECT_EQ(f.slot().pending_tasks.load(), frame_ends ? pending : pending - 1);
    EXPECT_EQ(f.slot().in_flight.load(), frame_ends ? 0u : 1u) << "b's unit given back, or handed on to c";
  }
}

}  // namespace
}  // namespace quarn_core::runtime::testing
