// Batch resolution step by step: completions are resolved on the test thread, the tasks they make
// ready are kept by the scheduler, and each test reads the ready list of the last completion, the
// slot's counters and the dependency counter.

#include "../slot_fixture.hpp"

#include "base/log.hpp"

#include <quarn_testing/watchdog.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace quarn_core::runtime::testing::slots {
namespace {

using Task = std::tuple<std::size_t, std::size_t, std::size_t>;  // (node, index, count)

std::vector<Task> tasks_of(const std::vector<NodeInfo>& list) {
  std::vector<Task> out;
  for (const NodeInfo& t : list) out.emplace_back(t.node_id, t.index, t.count);
  return out;
}

NodeInfo completion(NodeId node, std::size_t index, std::size_t slot = 0) {
  NodeInfo c;
  c.slot = slot;
  c.node_id = node;
  c.index = index;
  c.count = 1;
  return c;
}

// Resolves the completions in one call, each task's result stored first as the task stores it
// before it sends its completion; the ready tasks of the last one.
std::vector<Task> resolve(Stepper& st, std::vector<NodeInfo> completions) {
  std::vector<Completion> batch;
  for (const NodeInfo& c : completions) batch.emplace_back(c, std::nullopt);
  store_completed_results(st.s(), batch);
  BatchInnerBuffers bufs;
  process_batch_inner(st.s(), batch, ThreadCtx{0, 0, st.timing_slot(), &st.conditions}, bufs);
  EXPECT_TRUE(batch.empty());
  return tasks_of(bufs.ready_tasks);
}

// Stores the results of instances 0 .. n - 1 of `node` in slot 0, as if they had all run.
void store_all(Stepper& st, NodeId node, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) st.s().result_map->set(completion(node, i), CmTypes::U64(i));
}

// Drives the batch as a resolution thread does, the tasks' results stored first.
void drive(Stepper& st, std::vector<Completion>& batch) {
  store_completed_results(st.s(), batch);
  st.drive(batch);
}

std::string cond_node(std::string_view name, std::size_t factor, std::string_view op, std::string_view value,
                      std::string_view cond_args = R"({"type": "$ref", "value": "$index"})") {
  return tick_node(2, name, factor, res_of("A", "0"),
                   fmt::format(R"(, "condition": {{"operation": "{}", "value": "{}", "value_type": "usize",
                                  "function": "first", "args": [{}]}})",
                               op, value, cond_args));
}

// ---- edges ----------------------------------------------------------------------------------

TEST(BatchEdges, WindowTargetAndOffsetDecideWhatOneCompletionReleases) {
  struct Case {
    std::string name;
    std::uint32_t lo, hi;
    bool target;
    std::int32_t offset;
    std::uint32_t modulus;
    std::size_t index;
    std::vector<Task> want;
  };
  const std::vector<Case> cases = {
      {"inside the window", 2, 4, false, 0, 8, 3, {{1, 0, 1}}},
      {"below the window", 2, 4, false, 0, 8, 1, {}},
      {"at the window's end", 2, 4, false, 0, 8, 4, {}},
      {"no window: lo is not tested", 5, kNoWindow, false, 0, 8, 0, {{1, 0, 1}}},
      {"target (2 - 3) mod 8", 0, kNoWindow, true, 3, 8, 2, {{1, 7, 1}}},
      {"target (5 - 1) mod 8", 0, kNoWindow, true, 1, 8, 5, {{1, 4, 1}}},
      {"target with modulus 0 releases nothing", 0, kNoWindow, true, 1, 0, 5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stepper st(graph_of({tick_node(0, "A", 8), tick_node(1, "B", 8, res_of("A", "0"))}), {});
    SuccEdge& e = st.s().graph_cache->successor_arena.edges.at(0);
    e.lo = c.lo;
    e.hi = c.hi;
    e.target = c.target;
    e.offset = c.offset;
    e.modulus = c.modulus;
    e.one_to_one = false;
    st.slot(0).generation.store(1);
    // The edge no longer matches what B reads: every A result is there, so only the edge decides.
    store_all(st, 0, 8);
    EXPECT_EQ(resolve(st, {completion(0, c.index)}), c.want);
    // Whatever was released went to the scheduler, once.
    EXPECT_EQ(st.keeper->kept.size(), c.want.size());
  }
}

TEST(BatchEdges, AFilteredCompletionLogsAndDecrementsNothing) {
  Stepper st(graph_of({tick_node(0, "A", 8), tick_node(1, "B", 8, res_of("A", "0"))}), {});
  SuccEdge& e = st.s().graph_cache->successor_arena.edges.at(0);
  e.lo = 2;
  e.hi = 4;
  e.one_to_one = false;
  e.target = false;
  store_all(st, 0, 8);  // as above: only the edge decides
  base::LogCapture cap("quarn_core::debug=debug");
  EXPECT_TRUE(resolve(st, {completion(0, 7)}).empty());
  std::vector<std::string> lines;
  for (const auto& ev : cap.events()) lines.push_back(ev.message);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "SUCC_FILTER: pred=0 index=7 succ=1 FILTERED"), lines.end());
  for (const auto& l : lines) EXPECT_EQ(l.find("DECREMENT"), std::string::npos) << l;
  // The first completion inside the window is still the first decrement of the frame.
  EXPECT_EQ(resolve(st, {completion(0, 2)}), (std::vector<Task>{{1, 0, 1}}));
}

TEST(BatchEdges, ANodeWithoutEdgesOnlyCountsDownItsSlot) {
  Stepper st(graph_of({tick_node(0, "A", 1), tick_node(1, "B", 2, res_of("A", "0"))}), {.slots = 2});
  const std::uint64_t pending = st.slot(1).pending_tasks.load();
  EXPECT_TRUE(resolve(st, {completion(1, 0, 1)}).empty());
  EXPECT_EQ(st.slot(0).pending_tasks.load(), pending);
  EXPECT_TRUE(st.keeper->kept.empty());
}

// ---- instances released before their inputs are stored --------------------------------------

TEST(BatchInputs, AnInstanceGoesOutOnlyOnceEveryResultItReadsIsStored) {
  // S reads P and Q one to one: P's completion of instance i releases S's instance i at once
  // (target readiness), while Q's result for i is not stored yet. A task sent then would wait for
  // Q on its worker; it goes out with Q's completion instead, once.
  Stepper st(
      graph_of({tick_node(0, "P", 2), tick_node(1, "Q", 2), tick_node(2, "S", 2, res_of("P", "0") + res_of("Q", "0"))}),
      {.workers = 2});
  st.slot(0).generation.store(1);
  EXPECT_TRUE(resolve(st, {completion(0, 0)}).empty());
  EXPECT_TRUE(resolve(st, {completion(0, 1)}).empty());
  EXPECT_EQ(st.keeper->size(), 0u);
  EXPECT_EQ(resolve(st, {completion(1, 0)}), (std::vector<Task>{{2, 0, 1}}));
  EXPECT_EQ(resolve(st, {completion(1, 1)}), (std::vector<Task>{{2, 1, 1}}));
  EXPECT_EQ(st.keeper->size(), 2u);
}

TEST(BatchInputs, AHeldInstanceIsEvaluatedWhenItsLastInputIsStored) {
  // C (a condition node, index == 1 passes) reads A and B; A's completion releases C's instance 1
  // before B's result is there. The condition is evaluated, and C sent, with B's completion.
  Stepper st(graph_of({tick_node(0, "A", 2), tick_node(1, "B", 2),
                       tick_node(2, "C", 2, res_of("A", "0") + res_of("B", "0"),
                                 R"(, "condition": {"operation": "Eq", "value": "1", "value_type": "usize",
                                      "function": "first", "args": [{"type": "$ref", "value": "$index"}]})")}),
             {.workers = 2});
  st.slot(0).generation.store(1);
  const std::uint64_t cond = st.slot(0).pending_cond_tasks.load();
  EXPECT_TRUE(resolve(st, {completion(0, 1)}).empty());
  EXPECT_EQ(st.slot(0).pending_cond_tasks.load(), cond);  // held back, not failed
  EXPECT_EQ(resolve(st, {completion(1, 1)}), (std::vector<Task>{{2, 1, 1}}));
  EXPECT_EQ(st.keeper->size(), 1u);
}

TEST(BatchInputs, AConditionIsEvaluatedOnlyOnceWhatItReadsIsStored) {
  // C reads A and is released by A's completion; its condition reads B, whose result is not
  // stored yet: through a conditioned argument (which C's function does not see), or through
  // its condition function while C orders itself after B. The resolution thread would wait for
  // B; C is held instead and evaluated with B's completion, once.
  quarn_testing::Watchdog watchdog(std::chrono::seconds(60));
  const std::string b_is_2 = R"(, "condition": {"operation": "Eq", "value": "2", "value_type": "u64"})";
  struct Case {
    std::string name, c;
  };
  const std::vector<Case> cases = {
      {"a conditioned argument", tick_node(2, "C", 2, res_of("A", "0") + res_of("B", "0", b_is_2))},
      {"a condition function",
       tick_node(2, "C", 2, res_of("A", "0") + R"(, {"type": "$dep", "predecessor": {"name": "B", "indexes": "0"}})",
                 R"(, "condition": {"operation": "Eq", "value": "2", "value_type": "u64", "function": "first",
                      "args": [{"type": "$res", "predecessor": {"name": "B", "indexes": "0"}}]})")},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Stepper st(graph_of({tick_node(0, "A", 2), tick_node(1, "B", 2), k.c}), {.workers = 2});
    st.slot(0).generation.store(1);
    const std::uint64_t cond = st.slot(0).pending_cond_tasks.load();
    // Without the hold, this resolution would wait for B's results for good.
    EXPECT_TRUE(resolve(st, {completion(0, 0), completion(0, 1)}).empty());
    EXPECT_EQ(st.slot(0).pending_cond_tasks.load(), cond);  // held, not failed
    // B_0's result is U64(0): C_0's condition fails, once. B_1's is U64(2): C_1 passes and goes out.
    EXPECT_TRUE(resolve(st, {completion(1, 0)}).empty());
    EXPECT_EQ(st.slot(0).pending_cond_tasks.load(), cond - 1);
    st.s().result_map->set(completion(1, 1), CmTypes::U64(2));
    EXPECT_EQ(resolve(st, {completion(1, 1)}), (std::vector<Task>{{2, 1, 1}}));
    EXPECT_EQ(st.slot(0).pending_cond_tasks.load(), cond - 1);
    EXPECT_EQ(st.keeper->size(), 1u);
  }
}

// ---- one-to-one fan-out ---------------------------------------------------------------------

TEST(BatchFanOut, TheLastArrivalReleasesEveryInstanceSplitOverTheWorkers) {
  struct Case {
    std::string name;
    std::size_t n, workers;
    bool no_fanout_bulk, inline_continuation;
    std::vector<Task> last;  // the ready list of the last completion
    std::size_t dispatched;
  };
  const std::vector<Case> cases = {
      {"10 over 4 workers", 10, 4, false, false, {{1, 0, 3}, {1, 3, 3}, {1, 6, 2}, {1, 8, 2}}, 4},
      {"4 over 8 workers", 4, 8, false, false, {{1, 0, 1}, {1, 1, 1}, {1, 2, 1}, {1, 3, 1}}, 4},
      {"off: one task per instance", 10, 4, true, false, {{1, 9, 1}}, 10},
      {"inline continuation with 2 workers: one task per instance", 4, 2, false, true, {{1, 3, 1}}, 4},
      {"inline continuation with 1 worker still fans out", 4, 1, false, true, {{1, 0, 4}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stepper st(
        graph_of({tick_node(0, "A", c.n), tick_node(1, "B", c.n, res_of("A", "0"))}),
        {.workers = c.workers, .no_fanout_bulk = c.no_fanout_bulk, .inline_continuation = c.inline_continuation});
    ASSERT_TRUE(st.s().graph_cache->successor_arena.edges.at(0).one_to_one);
    std::vector<NodeInfo> all;
    for (std::size_t i = 0; i < c.n; ++i) all.push_back(completion(0, i));
    EXPECT_EQ(resolve(st, all), c.last);
    EXPECT_EQ(st.keeper->kept.size(), c.dispatched);
  }
}

TEST(BatchFanOut, TheScheduledListIsLoggedPerCompletion) {
  Stepper st(graph_of({tick_node(0, "A", 10), tick_node(1, "B", 10, res_of("A", "0"))}), {.workers = 4});
  std::vector<NodeInfo> all;
  for (std::size_t i = 0; i < 10; ++i) all.push_back(completion(0, i));
  base::LogCapture cap("quarn_core::debug=debug");
  resolve(st, all);
  std::vector<std::string> processed;
  for (const auto& ev : cap.events()) {
    const std::string m = ev.message;
    if (m.starts_with("Thread 0 -- Processed node")) processed.push_back(m);
  }
  ASSERT_EQ(processed.size(), 10u);
  EXPECT_EQ(processed[0], "Thread 0 -- Processed node 0 in slot 0, scheduled: []");
  EXPECT_EQ(processed[9], "Thread 0 -- Processed node 0 in slot 0, scheduled: [(1, 0), (1, 3), (1, 6), (1, 8)]");
}

// ---- conditions -----------------------------------------------------------------------------

TEST(BatchConditions, ANodeConditionRunsPassingInstancesAndSettlesFailingOnesForTheFrame) {
  // C's condition: first($index) == 0. Instance 0 passes, instance 1 fails.
  Stepper st(graph_of({tick_node(0, "A", 1), cond_node("C", 2, "Eq", "0")}), {});
  SlotCounters& c = st.slot(0);
  c.generation.store(3);
  const std::uint64_t cond_total = c.pending_cond_tasks.load();
  ASSERT_EQ(cond_total, 2u);
  EXPECT_EQ(resolve(st, {completion(0, 0)}), (std::vector<Task>{{1, 0, 1}}));
  // The failed instance will not run for this completion.
  EXPECT_EQ(c.pending_cond_tasks.load(), cond_total - 1);
  // One spawn taken off C's remaining count, in this generation.
  const std::uint64_t word = st.s().slot_data->remaining_spawns.at(0, 1).load();
  EXPECT_EQ(word, tagged_word(3, 1));
  // Its condition read only stored results: a later completion of the frame neither releases
  // nor evaluates instance 1 again.
  std::vector<std::size_t> ready;
  st.s().dep_counter->decrease_and_get_ready_into(0, 1, 3, std::nullopt, 1, std::nullopt, ready);
  EXPECT_TRUE(ready.empty());
  EXPECT_EQ(c.pending_cond_tasks.load(), cond_total - 1);
}

TEST(BatchConditions, ArgumentConditionsCompareTheFirstValue) {
  // A's instance 0 result is U64(1); C's conditioned argument reads it.
  struct Case {
    std::string op, value;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"Eq", "1", true},   {"Eq", "2", false}, {"Neq", "2", true},
      {"Neq", "1", false}, {"Gt", "0", false}, {"Lt", "5", false},  // no order between values
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.op + " " + k.value);
    const std::string cond =
        fmt::format(R"(, "condition": {{"operation": "{}", "value": "{}", "value_type": "u64"}})", k.op, k.value);
    Stepper st(graph_of({tick_node(0, "A", 1), tick_node(2, "C", 1, res_of("A", "0", cond))}), {});
    st.slot(0).generation.store(1);
    st.s().result_map->set(completion(0, 0), CmTypes::U64(1));
    const std::uint64_t before = st.slot(0).pending_cond_tasks.load();
    const auto ready = resolve(st, {completion(0, 0)});
    if (k.passes) {
      EXPECT_EQ(ready, (std::vector<Task>{{1, 0, 1}}));
      EXPECT_EQ(st.slot(0).pending_cond_tasks.load(), before);
    } else {
      EXPECT_TRUE(ready.empty());
      EXPECT_EQ(st.slot(0).pending_cond_tasks.load(), before - 1);
    }
  }
}

TEST(BatchConditions, AConditionedArgumentWithoutAValueFails) {
  const std::string cond = R"(, "condition": {"operation": "Eq", "value": "1", "value_type": "u64"})";
  Stepper st(
      graph_of({tick_node(0, "A", 1),
                tick_node(2, "C", 1,
                          fmt::format(R"(, {{"type": "$barrier", "predecessor": {{"name": "A", "indexes": "0"}}{}}})",
                                      cond))}),
      {});
  st.slot(0).generation.store(1);
  EXPECT_TRUE(resolve(st, {completion(0, 0)}).empty());
  EXPECT_EQ(st.slot(0).pending_cond_tasks.load(), 0u);
}

TEST(BatchConditions, AConditionWhoseReadIsMissingIsHeldUnevaluatedUntilTheResultIsStored) {
  // C's condition reads X's result. A's completion releases C_0 before X has run: the resolution
  // thread must neither wait for X nor evaluate the condition without it.
  Stepper st(
      graph_of({tick_node(0, "A", 1), tick_node(1, "X", 1),
                cond_node("C", 1, "Eq", "1", R"({"type": "$res", "predecessor": {"name": "X", "indexes": "0"}})")}),
      {});
  SlotCounters& c = st.slot(0);
  c.generation.store(1);
  base::LogCapture cap("quarn_core::debug=debug");
  EXPECT_TRUE(resolve(st, {completion(0, 0)}).empty());
  EXPECT_EQ(c.pending_cond_tasks.load(), 1u);
  EXPECT_EQ(c.held.load(), 1u);
  for (const auto& ev : cap.events()) EXPECT_FALSE(ev.message.starts_with("EVAL_COND")) << ev.message;

  // X's completion stores the result; its resolution evaluates the condition once and releases C_0.
  st.s().result_map->set(completion(1, 0), CmTypes::Usize(1));
  EXPECT_EQ(resolve(st, {completion(1, 0)}), (std::vector<Task>{{2, 0, 1}}));
  EXPECT_EQ(c.held.load(), 0u);
  std::size_t evaluations = 0;
  for (const auto& ev : cap.events()) evaluations += ev.message.starts_with("EVAL_COND") ? 1 : 0;
  EXPECT_EQ(evaluations, 1u);
  EXPECT_EQ(st.s().slot_data->remaining_spawns.at(0, 2).load(), tagged_word(1, 0));
}

TEST(BatchConditions, RemainingSpawnsGateTheEdgeWithinOneGeneration) {
  Stepper st(graph_of({tick_node(0, "A", 1), cond_node("C", 2, "Neq", "9")}), {});
  auto& word = st.s().slot_data->remaining_spawns.at(0, 1);
  st.slot(0).generation.store(5);

  // Spent in this generation: the edge is skipped without touching C's counter.
  word.store(tagged_word(5, 0));
  {
    base::LogCapture cap("quarn_core::debug=debug");
    EXPECT_TRUE(resolve(st, {completion(0, 0)}).empty());
    for (const auto& ev : cap.events()) EXPECT_EQ(ev.message.find("DECREMENT"), std::string::npos);
  }
  EXPECT_EQ(word.load(), tagged_word(5, 0));

  // One left: both released instances are evaluated and pass; the count stops at 0.
  word.store(tagged_word(5, 1));
  EXPECT_EQ(resolve(st, {completion(0, 0)}), (std::vector<Task>{{1, 0, 1}, {1, 1, 1}}));
  EXPECT_EQ(word.load(), tagged_word(5, 0));

  // A new generation reads C's factor again.
  st.slot(0).generation.store(6);
  EXPECT_EQ(resolve(st, {completion(0, 0)}), (std::vector<Task>{{1, 0, 1}, {1, 1, 1}}));
  EXPECT_EQ(word.load(), tagged_word(6, 0));
}

TEST(BatchConditions, ConditionCompletionsHoldThePendingCountAtZero) {
  Stepper st(graph_of({tick_node(0, "A", 1), cond_node("C", 1, "Eq", "0")}), {});
  st.slot(0).pending_cond_tasks.store(1);
  base::LogCapture cap("warn");
  resolve(st, {completion(1, 0), completion(1, 0)});
  EXPECT_EQ(st.slot(0).pending_cond_tasks.load(), 0u);
  EXPECT_EQ(cap.events().size(), 1u);
}

// ---- the batch around the body --------------------------------------------------------------

TEST(DriveBatch, AnEmptyBatchTouchesNothing) {
  Stepper st(graph_of({tick_node(0, "A", 1)}), {.slots = 2});
  std::vector<Completion> batch;
  drive(st, batch);
  for (std::size_t s = 0; s < 2; ++s) {
    EXPECT_FALSE(st.slot(s).needs_check.load());
    EXPECT_EQ(st.slot(s).processing_count.load(), 0u);
  }
}

TEST(DriveBatch, HoldsEachSlotOfTheBatchAndGivesBackEachCompletionsInFlightUnit) {
  Stepper st(graph_of({tick_node(0, "A", 3), tick_node(1, "B", 1, res_of("A", "0"))}), {.slots = 6});
  st.slot(2).in_flight.store(2);
  st.slot(5).in_flight.store(1);
  std::vector<Completion> batch = {
      {completion(0, 0, 2), std::nullopt}, {completion(0, 0, 5), std::nullopt}, {completion(0, 1, 2), std::nullopt}};
  drive(st, batch);
  EXPECT_TRUE(batch.empty());
  for (std::size_t s = 0; s < 6; ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(st.slot(s).processing_count.load(), 0u);
    EXPECT_EQ(st.slot(s).needs_check.load(), s == 2 || s == 5);
  }
  // B was released in each slot and counted in flight at dispatch; the completions' units are gone.
  EXPECT_EQ(st.keeper->kept.size(), 2u);
  EXPECT_EQ(st.slot(2).in_flight.load(), 1u);
  EXPECT_EQ(st.slot(5).in_flight.load(), 1u);
}

TEST(DriveBatch, TheSlotStaysHeldWhileConditionsAreEvaluated) {
  Stepper st(graph_of({tick_node(0, "A", 1), cond_node("C", 1, "Eq", "0")}), {});
  // C's condition function is `watch`, which notes slot 0's counts while it runs.
  st.s().graph_cache->node_cache[1].condition->condition_fn = &watch;
  st.s().graph_cache->node_cache[1].condition->args = {};
  st.s().graph->nodes[1].condition->value = CmTypes::Bool(true);
  WATCHED.state.store(&st.s());
  WATCHED.slot.store(0);
  WATCHED.calls.store(0);
  st.slot(0).in_flight.store(1);  // the unit of A's dispatched task
  std::vector<Completion> batch = {{completion(0, 0), std::nullopt}};
  drive(st, batch);
  WATCHED.state.store(nullptr);
  EXPECT_EQ(WATCHED.calls.load(), 1u);
  EXPECT_EQ(WATCHED.processing.load(), 1u);
  EXPECT_EQ(WATCHED.in_flight.load(), 1u);
  // C is dispatched (its own unit), A's unit given back.
  EXPECT_EQ(st.keeper->kept.size(), 1u);
  EXPECT_EQ(st.slot(0).in_flight.load(), 1u);
  EXPECT_EQ(st.slot(0).processing_count.load(), 0u);
}

TEST(DriveBatch, ReadyTasksAreDispatchedOnceTheFlushThresholdIsReached) {
  // A0 releases B; X0 then releases C, whose condition notes how many tasks of the slot are in
  // flight: B is among them only when it was flushed before X0 was resolved.
  struct Case {
    std::size_t threshold;
    std::uint64_t in_flight_seen;
  };
  for (const Case& k : {Case{0, 3}, Case{1, 3}, Case{2, 2}, Case{32, 2}}) {
    SCOPED_TRACE(k.threshold);
    Stepper st(graph_of({tick_node(0, "A", 1), tick_node(1, "B", 1, res_of("A", "0")), tick_node(2, "X", 1),
                         tick_node(3, "C", 1, res_of("X", "0"),
                                   R"(, "condition": {"operation": "Eq", "value": "0", "value_type": "usize",
                                        "function": "watch", "args": []})")}),
               {.flush_threshold = k.threshold});
    st.s().graph->nodes[3].condition->value = CmTypes::Bool(true);
    WATCHED.state.store(&st.s());
    WATCHED.slot.store(0);
    st.slot(0).in_flight.store(2);  // the units of A's and X's tasks
    std::vector<Completion> batch = {{completion(0, 0), std::nullopt}, {completion(2, 0), std::nullopt}};
    drive(st, batch);
    WATCHED.state.store(nullptr);
    EXPECT_EQ(WATCHED.in_flight.load(), k.in_flight_seen);
    EXPECT_EQ(st.keeper->size(), 2u);
    EXPECT_EQ(st.slot(0).in_flight.load(), 2u);
  }
}

TEST(DriveBatch, PostAndPacketCompletionsHoldNoInFlightUnit) {
  Stepper st(graph_of({tick_node(0, "A", 2), tick_node(1, "B", 1, res_of("A", "0"))}), {.slots = 2});
  // Node 0 stands for the received packets once the graph has a network section.
  st.s().graph->network_config = std::make_shared<GraphNetworkConfig>();
  NodeInfo post = completion(0, 0, 2 + 1);  // the post slot: slots + system threads
  post.is_post = true;
  std::vector<Completion> batch = {{post, CmTypes::U64(7)}, {completion(0, 0, 1), CmTypes::U64(9)}};
  drive(st, batch);
  const auto& store = *st.s().result_map;
  EXPECT_EQ(store.get(post), std::optional<CmTypes>(CmTypes::U64(7)));
  EXPECT_EQ(store.get(completion(0, 0, 1)), std::optional<CmTypes>(CmTypes::U64(9)));
  EXPECT_EQ(st.slot(1).in_flight.load(), 1u);  // only the released B
  EXPECT_EQ(st.slot(0).in_flight.load(), 0u);
  EXPECT_FALSE(st.slot(0).needs_check.load());
  EXPECT_TRUE(st.slot(1).needs_check.load());
}

TEST(DriveBatch, StrategyNameAndFlushThreshold) {
  MultiSlotBatchStrategy s;
  EXPECT_EQ(s.name(), "multi-slot-batch");
  EXPECT_EQ(s.flush_threshold(), 8u);
}

}  // namespace
}  // namespace quarn_core::runtime::testing::slots
