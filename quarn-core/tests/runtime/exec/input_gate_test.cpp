// Instances released before every result they read is stored, one frame step by step: tasks
// run one at a time on the test thread in the order they were dispatched, completions that go
// to the resolution threads are resolved in batches between them. No such instance is
// dispatched: it is held until the resolution of its last missing result lets it through,
// whether or not that completion would release it by its dependency count, and then runs once.

#include "runtime/exec/input_gate.hpp"
#include "../slot_fixture.hpp"

#include <quarn_testing/watchdog.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quarn_core::runtime::testing::slots {
namespace {

// A leaf K with a node condition on P that always passes: P's completions then go to the
// resolution threads instead of being resolved on the worker.
std::string batch_leaf() {
  return tick_node(9, "K", 1, res_of("P", "0"),
                   R"(, "condition": {"operation": "Eq", "value": "0", "value_type": "usize",
                        "function": "first", "args": [{"type": "$ref", "value": "$index"}]})");
}

struct Case {
  std::string name;
  std::string p;  // the predecessor P (tag 0), initial
  std::string s;  // the reader S (tag 1)
  std::size_t s_factor;
  std::uint64_t s_sum;              // the sum of S's results in one frame
  std::size_t p_run_before_check;   // P tasks run before the look at what was dispatched
  std::size_t dispatched_at_check;  // tasks kept then (P's left, S's released)
};

std::vector<Case> cases() {
  std::vector<Case> out;
  {
    // S_i reads P_i and P_(i+1): P_i's completion releases S_i by its target; P_(i+1)'s names
    // S_(i+1). S_i is held until P_(i+1)'s result is stored.
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < 4; ++i) sum += (i + 1) + (i + 1) + ((i + 1) % 4 + 1);
    out.push_back({"a second read of the predecessor that its edge does not target", tick_node(0, "P", 4),
                   tick_node(1, "S", 4, res_of("P", "0") + res_of("P", "1")), 4, sum, 1, 3 + 0});
  }
  {
    // P in groups of 4, S in groups of 2 reading P's instance 1 of its group: S_0, S_1 read P_1,
    // S_2, S_3 read P_5. Every P completion counts for both S groups; after two, S_0 and S_2 are
    // released, and S_2 is held until P_5's completion releases it again.
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < 4; ++i) sum += (i + 1) + (4 * (i / 2) + 2);
    out.push_back({"predecessor groups of 4 read by successor groups of 2",
                   tick_node(0, "P", 8, "", R"(, "group_size": 4)"),
                   tick_node(1, "S", 4, res_of("P", "1"), R"(, "group_size": 2)"), 4, sum, 2, 6 + 1});
  }
  {
    // S (groups of 2) reads P by a plain offset 0 and by group_by 3 at offset 1; dependency
    // counting takes the plain argument, so the group_by stride comes from the second argument:
    // group q reads P_(3q) and P_(3q+1).
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < 4; ++i) sum += (i + 1) + (3 * (i / 2) + 1) + (3 * (i / 2) + 2);
    out.push_back({"a group_by stride from a later argument", tick_node(0, "P", 6),
                   tick_node(1, "S", 4,
                             res_of("P", "0") +
                                 R"(, {"type": "$res", "predecessor": {"name": "P", "indexes": "1", "group_by": 3}})",
                             R"(, "group_size": 2)"),
                   4, sum, 2, 4 + 1});
  }
  {
    // S (groups of 1) reads all of P, counted by groups of 4: P_0 .. P_3 release S_0, whose
    // missing results come with completions that count for S_1's group only: S_0 is held until
    // the last of them is stored.
    const std::uint64_t sum = (1 + 36) + (2 + 36);
    out.push_back(
        {"every predecessor instance read, counted by groups of 4", tick_node(0, "P", 8),
         tick_node(1, "S", 2, R"(, {"type": "$res", "predecessor": {"name": "P", "indexes": "0-7", "group_by": 4}})",
                   R"(, "group_size": 1)"),
         2, sum, 4, 4 + 0});
  }
  return out;
}

TEST(InputGate, NoInstanceIsDispatchedBeforeItsReadsAreStoredAndHeldOnesRunOnce) {
  quarn_testing::Watchdog watchdog(std::chrono::seconds(60));
  for (const Case& k : cases()) {
    for (const bool batch : {false, true}) {
      // A thread of its own for each graph: a thread keeps its argument templates by node id.
      std::thread([&] {
        SCOPED_TRACE(fmt::format("{}, resolved {}", k.name, batch ? "in batches" : "on the worker"));
        const std::string json = batch ? graph_of({k.p, k.s, batch_leaf()}) : graph_of({k.p, k.s});
        Stepper st(json, {.workers = 2});
        st.assign_initial();
        for (std::size_t n = 0; n < k.p_run_before_check; ++n) {
          ASSERT_TRUE(st.keeper->run_next());
          st.resolve_queued();
        }
        // K (tag 9) is released by P_0 in the batch graphs.
        EXPECT_EQ(st.keeper->size(), k.dispatched_at_check + (batch ? 1 : 0));
        st.drain();
        for (std::size_t i = 0; i < k.s_factor; ++i) EXPECT_EQ(PROBE.runs_of(1, i), 1u) << "S instance " << i;
        EXPECT_EQ(PROBE.sums[1].load(), k.s_sum);
        EXPECT_EQ(st.slot(0).pending_tasks.load(), 0u);
        EXPECT_EQ(st.slot(0).in_flight.load(), 0u);
      }).join();
    }
  }
}

// A bulk task (fan-out bulk, or a coalesced run) is resolved per run of its instances with the
// same edge outcome: a windowed edge out of it sees the instances inside its window, whichever
// instance the task starts at, and a one-to-one edge claims each instance's own target.
TEST(BulkResolution, EdgesOutOfABulkTaskSeeEachInstanceOfTheTask) {
  quarn_testing::Watchdog watchdog(std::chrono::seconds(60));
  struct Shape {
    std::string name;
    std::string json;
    SlotConfig cfg;
    std::size_t c_factor;
  };
  const std::vector<Shape> shapes = {
      {"a window out of a fan-out bulk node",
       graph_of(
           {tick_node(0, "A", 8), tick_node(1, "B", 8, res_of("A", "0")), tick_node(2, "C", 4, res_of("B", "2-5"))}),
       {.workers = 2},
       4},
      {"a one-to-one edge out of a fan-out bulk node",
       graph_of({tick_node(0, "A", 8), tick_node(1, "B", 8, res_of("A", "0")), tick_node(2, "C", 8, res_of("B", "0"))}),
       {.workers = 2},
       8},
      {"a one-instance window out of a coalesced run",
       graph_of(
           {tick_node(0, "A", 8), tick_node(1, "B", 4, res_of("A", "0-7")), tick_node(2, "C", 1, res_of("B", "3"))}),
       {.workers = 2, .coalesce_barriers = true},
       1},
      // B goes out as B_0..B_3 and B_4..B_7: the window starts and ends inside the first task,
      // whose first instance lies outside it.
      {"a window inside a fan-out bulk task, not at its start",
       graph_of(
           {tick_node(0, "A", 8), tick_node(1, "B", 8, res_of("A", "0")), tick_node(2, "C", 2, res_of("B", "1-2"))}),
       {.workers = 2},
       2},
      // The same from the second task: B_4 lies below the window.
      {"a window at the end of a fan-out bulk task",
       graph_of(
           {tick_node(0, "A", 8), tick_node(1, "B", 8, res_of("A", "0")), tick_node(2, "C", 2, res_of("B", "6-7"))}),
       {.workers = 2},
       2},
      // Three workers: B_0..B_2, B_3..B_5, B_6..B_7. C's two groups count B_0..B_3 and B_4..B_7:
      // the middle task counts for both.
      {"groups that a fan-out bulk task crosses",
       graph_of(
           {tick_node(0, "A", 8), tick_node(1, "B", 8, res_of("A", "0")),
            tick_node(2, "C", 2, R"(, {"type": "$res", "predecessor": {"name": "B", "indexes": "0-7", "group_by": 4}})",
                      R"(, "group_size": 1)")}),
       {.workers = 3},
       2},
  };
  for (const Shape& k : shapes) {
    std::thread([&] {
      SCOPED_TRACE(k.name);
      Stepper st(k.json, k.cfg);
      st.assign_initial();
      st.drain();
      for (std::size_t i = 0; i < k.c_factor; ++i) EXPECT_EQ(PROBE.runs_of(2, i), 1u) << "C instance " << i;
      EXPECT_EQ(st.slot(0).pending_tasks.load(), 0u);
      EXPECT_EQ(st.slot(0).in_flight.load(), 0u);
    }).join();
  }
}

// An instance whose condition fails does not run in its frame; what reads it is settled without
// running (and so on down), what only follows it is released as by a completion, and the frame
// completes. With a passing condition everything runs.
TEST(InputGate, ReadersOfAnInstanceThatDidNotRunAreSettledAndTheFrameCompletes) {
  quarn_testing::Watchdog watchdog(std::chrono::seconds(60));
  for (const bool passes : {false, true}) {
    {
      std::thread([&] {
        SCOPED_TRACE(passes ? "condition passes" : "condition fails");
        // C_i runs when i == value (first($index)): value 0 passes C_0 only, 9 passes nothing.
        const std::string cond = fmt::format(
            R"(, "condition": {{"operation": "Eq", "value": "{}", "value_type": "usize", "function": "first",
                 "args": [{{"type": "$ref", "value": "$index"}}]}})",
            passes ? 0 : 9);
        // C is evaluated in batch resolution; C's own completion resolves on the worker.
        Stepper st(
            graph_of({tick_node(0, "P", 1), tick_node(1, "C", 1, res_of("P", "0"), cond),
                      tick_node(2, "R", 2, res_of("C", "0-0")),  // reads C
                      tick_node(3, "T", 1, res_of("R", "0-1") + res_of("P", "0")),
                      tick_node(4, "F", 1, R"(, {"type": "$dep", "predecessor": {"name": "C", "indexes": "0"}})")}),
            {.workers = 2});
        st.assign_initial();
        st.drain();
        EXPECT_EQ(PROBE.runs_of(1, 0), passes ? 1u : 0u);
        EXPECT_EQ(PROBE.runs_of(2, 0), passes ? 1u : 0u);
        EXPECT_EQ(PROBE.runs_of(2, 1), passes ? 1u : 0u);
        EXPECT_EQ(PROBE.runs_of(3, 0), passes ? 1u : 0u);
        EXPECT_EQ(PROBE.runs_of(4, 0), 1u);  // follows C without reading it
        EXPECT_EQ(st.slot(0).pending_tasks.load(), 0u);
        EXPECT_EQ(st.slot(0).pending_cond_tasks.load(), 0u);
        EXPECT_EQ(st.slot(0).in_flight.load(), 0u);
        EXPECT_EQ(st.slot(0).held.load(), 0u);
      }).join();
    }
  }
}

// A bulk task whose instances read stored, skipped and missing results is split into runs of
// consecutive instances in the same state: the stored and skipped runs go out now (settled or
// not), the missing one is held until its result is stored, and then goes out on its own.
TEST(InputGate, ABulkTaskIsDecidedPerInstance) {
  std::thread([] {
    Stepper st(graph_of({tick_node(0, "P", 6), tick_node(1, "N", 6, res_of("P", "0"))}), {});
    st.slot(0).generation.store(3);
    auto at = [](NodeId node, std::size_t index, std::size_t count) {
      NodeInfo t;
      t.index = index;
      t.count = count;
      t.generation = 3;
      t.node_id = node;
      return t;
    };
    auto& store = *st.s().result_map;
    // P_0, P_1 stored; P_2 skipped; P_3 stored; P_4, P_5 missing.
    for (std::size_t i : {0u, 1u, 3u}) store.set(at(0, i, 1), CmTypes::U64(i));
    store.set_skipped(at(0, 2, 1));
    NodeInfo bulk = at(1, 0, 6);
    std::vector<NodeInfo> also;
    ASSERT_TRUE(admit_or_hold(st.s(), bulk, false, also));
    std::vector<NodeInfo> out{bulk};
    out.insert(out.end(), also.begin(), also.end());
    const auto text = [](const std::vector<NodeInfo>& v) {
      std::string s;
      for (const NodeInfo& t : v) s += fmt::format("[{}+{}{}]", t.index, t.count, t.skipped ? " skipped" : "");
      return s;
    };
    EXPECT_EQ(text(out), "[0+2][2+1 skipped][3+1]");
    EXPECT_EQ(st.slot(0).held.load(), 1u);
    // P_4 alone lets nothing out; P_5 then releases the run of both.
    std::vector<HeldTask> released;
    store.set(at(0, 4, 1), CmTypes::U64(4));
    take_released(st.s(), 0, 0, 4, 1, released);
    EXPECT_TRUE(released.empty());
    store.set(at(0, 5, 1), CmTypes::U64(5));
    take_released(st.s(), 0, 0, 5, 1, released);
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(text({released[0].task}), "[4+2]");
    EXPECT_EQ(st.slot(0).held.load(), 0u);
  }).join();
}

}  // namespace
}  // namespace quarn_core::runtime::testing::slots
