/*
 * Tests argument resolution for task instances. `collect_arg_result` resolves one argument, and
 * `gather_task_args`, `fill_task_args` and `gather_and_call` build a task's whole list from an
 * `ArgCacheEntry`. A fixture stores labelled results for every instance of two nodes in two slots,
 * so each resolved value shows which instance was read. The cases trace constants, init objects,
 * $index and $workers references, offset wrapping, group-mode strides from `group_size` or the
 * group_by table, and stale or shutdown exits. The last tests compile real JSON graphs and check
 * that the compiled caches and group_by table pass the right values to the node functions.
 */
#include "runtime/exec/arg_resolution.hpp"

#include <gtest/gtest.h>

#include <array>
#include <quarn_testing/thrown.hpp>
#include <string>
#include <vector>

#include "base/fatal.hpp"
#include "graph/graph_gen.hpp"
#include "../test_registry.hpp"

namespace quarn_core::runtime {
namespace {

using buffers::LockFreeResultMap;
using buffers::NodeInfo;
using quarn_types::CmTypes;

// Builds a result-map key for one instance, with a count of 1.
NodeInfo key(std::size_t slot, std::size_t node, std::size_t index) {
  NodeInfo k;
  k.slot = slot;
  k.node_id = static_cast<std::uint16_t>(node);
  k.index = index;
  k.count = 1;
  return k;
}

// Builds a node named "n<id>"; `group_size` is left unset unless given.
Node node(NodeId id, std::uint64_t factor, std::optional<std::uint64_t> group_size = {}) {
  Node n;
  n.id = id;
  n.name = "n" + std::to_string(id);
  n.factor = factor;
  n.group_size = group_size;
  return n;
}

// Makes a $res argument that reads `pred` at the given offsets; the third `Predecessor` field is
// left unset.
Arg res_arg(NodeId pred, std::vector<std::int64_t> offsets) {
  Arg a;
  a.value = CmTypes::Res(pred);
  a.predecessor = Predecessor{pred, std::move(offsets), std::nullopt};
  return a;
}

// Strings "v<node>.<index>" as the stored result of every instance, so that each value names the
// instance it came from.
std::string label(std::size_t node, std::size_t index) {
  return "v" + std::to_string(node) + "." + std::to_string(index);
}

// Turns a resolved list into strings: strings as-is and other values through `debug_string`. An
// absent list gives an empty vector, so the tests write "absent" as `{}`.
std::vector<std::string> labels(const std::optional<ArgList>& values) {
  std::vector<std::string> out;
  if (!values) return out;
  for (const CmTypes& v : *values) {
    if (auto s = v.as_str()) {
      out.emplace_back(*s);
    } else {
      out.push_back(quarn_types::debug_string(v));
    }
  }
  return out;
}

// Nodes: 0 factor 4; 1 factor 8 with group_size 2; 2 factor 12 with group_size 4 (the reader);
// 3 factor 0. Two slots; every instance of nodes 0 and 1 stored in slot 0 and 1.
class Resolution : public ::testing::Test {
 protected:
  // Stores "v<node>.<index>" for all 4 instances of node 0 and all 8 of node 1 in both slots;
  // nodes 2 and 3 never get a stored result.
  Resolution() {
    for (std::size_t s = 0; s < 2; ++s) {
      for (std::size_t n = 0; n < 2; ++n) {
        for (std::size_t i = 0; i < nodes[n].factor; ++i) store.set(key(s, n, i), CmTypes::String(label(n, i)));
      }
    }
    // Entries 0 and 1 mirror the two placeholders; entry 2 has three instances and entry 3 has
    // one.
    objects = {{CmTypes::Usize(0)},
               {CmTypes::Usize(1)},
               {CmTypes::String("a"), CmTypes::String("b"), CmTypes::String("c")},
               {CmTypes::U8(9)}};
    // One group_by row per node, all empty until a test sets one.
    group_by = GroupByTable(4);
    view.result_map = &store;
    view.nodes = nodes;
    view.group_by = &group_by;
    view.init_objects = &objects;
    view.workers = 6;
    view.shutdown = &shutdown;
    view.generations = GenerationWords(std::span<const std::atomic<std::uint64_t>>(generations));
  }

  // Resolves one argument for instance `index` of `owner`, passing 1 and the given factor and
  // source, and sharing the fixture's `stale` flag.
  std::optional<ArgList> collect(const Arg& arg, NodeId owner, std::size_t index, std::uint64_t factor = 0,
                                 std::size_t source = 0) {
    return collect_arg_result(arg, owner, index, factor, 1, source, view, stale);
  }

  std::vector<Node> nodes = {node(0, 4), node(1, 8, 2), node(2, 12, 4), node(3, 0)};
  LockFreeResultMap store{nodes, nodes.size(), 2};
  InitObjects objects;
  GroupByTable group_by;
  std::atomic<bool> shutdown{false};
  std::array<std::atomic<std::uint64_t>, 2> generations{};
  ResolutionView view;
  bool stale = false;
};

TEST_F(Resolution, ArgumentKindsGiveTheirValues) {
  Arg worker{CmTypes::Ref(1), {}, {}};
  Arg index{CmTypes::Ref(0), {}, {}};
  Arg three{CmTypes::Ref(2), {}, {}};
  Arg one{CmTypes::Ref(3), {}, {}};
  Arg dep{CmTypes::Dep(0), {}, {}};
  Arg barrier{CmTypes::Barrier("b"), {}, {}};
  Arg constant{CmTypes::String("const"), {}, {}};
  struct Case {
    const char* name;
    const Arg& arg;
    std::optional<std::vector<std::string>> values;
  };
  // Each case resolves for node 2 at index 7: Ref(1) gives the 6 workers and Ref(0) the index 7.
  // Ref(2) picks instance 7 % 3 = 1 ("b"), and a one-instance object gives its only value whatever
  // the index. Dep gives None, while a barrier gives no list at all.
  const std::vector<Case> cases = {
      {"$worker", worker, std::vector<std::string>{"Usize(6)"}},
      {"$factor", index, std::vector<std::string>{"Usize(7)"}},
      {"init object of 3 at 7", three, std::vector<std::string>{"b"}},
      {"init object of 1", one, std::vector<std::string>{"U8(9)"}},
      {"Dep", dep, std::vector<std::string>{"None"}},
      {"Barrier", barrier, std::nullopt},
      {"constant", constant, std::vector<std::string>{"const"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<ArgList> got = collect(c.arg, 2, 7);
    ASSERT_EQ(got.has_value(), c.values.has_value());
    if (got) {
      EXPECT_EQ(labels(got), *c.values);
    }
  }
  EXPECT_FALSE(stale);
}

TEST_F(Resolution, PredecessorRuleSelectsTheInstances) {
  struct Case {
    const char* name;
    Arg arg;
    NodeId owner;
    std::size_t index;
    std::uint64_t factor;
    std::size_t source;
    std::vector<std::string> values;  // empty: absent
  };
  Arg no_pred{CmTypes::Res(0), {}, {}};
  // Plain offsets wrap modulo the predecessor's factor 4: at index 3, offsets 0,1,2 give 3, 0, 1;
  // -1 at 0 gives 3; offset 1 at 7 gives 0. In group mode, reader node 2 has group_size 4, so
  // index 9 is group 2 and stride 2 from node 1 gives 2 × 2 + 1 = 5. Index 2 is group 0, so offset
  // 1 gives instance 1.
  const std::vector<Case> cases = {
      {"offsets 0,1,2 at 3 of factor 4", res_arg(0, {0, 1, 2}), 3, 3, 0, 0, {"v0.3", "v0.0", "v0.1"}},
      {"offset count equal to the factor: the source", res_arg(0, {0, 1, 2}), 3, 3, 3, 6, {"v0.2"}},
      {"offset -1 at 0 wraps", res_arg(0, {-1}), 3, 0, 0, 0, {"v0.3"}},
      {"single offset reduces modulo", res_arg(0, {1}), 3, 7, 0, 0, {"v0.0"}},
      {"group mode with the predecessor's group_size", res_arg(1, {1}), 2, 9, 0, 0, {"v1.5"}},
      {"group mode without any: the factor", res_arg(0, {1}), 2, 2, 0, 0, {"v0.1"}},
      {"empty offsets", res_arg(0, {}), 3, 0, 0, 0, {}},
      {"no predecessor", no_pred, 3, 0, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stale = false;
    EXPECT_EQ(labels(collect(c.arg, c.owner, c.index, c.factor, c.source)), c.values);
    EXPECT_FALSE(stale);
  }
}

TEST_F(Resolution, GroupModeStrideComesFromTheGroupByTableWhenThePredecessorHasNoGroupSize) {
  // Index 9 over group_size 4 is group 2; with stride 1 and offset 1 it reads instance 2 + 1 = 3.
  group_by.set(2, 0, 1);  // node 2 reads node 0 with group_by 1: group q reads instance q + offset
  EXPECT_EQ(labels(collect(res_arg(0, {1}), 2, 9)), (std::vector<std::string>{"v0.3"}));
}

// Node 0's results are stored, so the missing list comes only from the flag being set on entry.
TEST_F(Resolution, AStaleFlagAlreadySetGivesNothing) {
  stale = true;
  EXPECT_FALSE(collect(res_arg(0, {0}), 3, 0).has_value());
}

// Node 3 has factor 0, which is fatal whatever the offset count. In group mode an offset of -1
// from group 0 is not wrapped, unlike plain mode, and reading instance -1 is fatal.
TEST_F(Resolution, FactorZeroAndOutOfRangeGroupInstancesAreFatal) {
  using quarn_testing::message_thrown;
  EXPECT_EQ(message_thrown<base::FatalError>([&] { collect(res_arg(3, {0}), 0, 0); }),
            "Predecessor factor is 0 - check your graph configuration");
  EXPECT_EQ(message_thrown<base::FatalError>([&] {
              collect(res_arg(3, {0, 1}), 0, 0);
            }),
            "Predecessor factor is 0 - check your graph configuration");
  EXPECT_EQ(message_thrown<base::FatalError>([&] { collect(res_arg(0, {-1}), 2, 0); }),
            "Node 2 instance 0 reads instance -1 of node 0, which has 4 instances");
}

// Node 3 is never stored, so with shutdown already raised the wait ends at once.
TEST_F(Resolution, WaitEndsAtShutdownWithTheTaskStale) {
  shutdown = true;
  CmTypes out;
  EXPECT_FALSE(spin_wait_for_result(view, key(1, 3, 0), std::nullopt, stale, out));
  EXPECT_TRUE(stale);
}

// The bound expects generation 4 but slot 1 holds 5, so the wait ends either way. Only with
// several slots is the task marked stale; with `single_slot` it just ends without a value.
TEST_F(Resolution, BoundWaitEndsWhenTheSlotMovesOnStaleOnlyWithSeveralSlots) {
  generations[1] = 5;
  CmTypes out;
  EXPECT_FALSE(spin_wait_for_result(view, key(1, 3, 0), WaitBinding{1, 4}, stale, out));
  EXPECT_TRUE(stale);
  stale = false;
  view.single_slot = true;
  EXPECT_FALSE(spin_wait_for_result(view, key(1, 3, 0), WaitBinding{1, 4}, stale, out));
  EXPECT_FALSE(stale);
}

// Task is node 2, index 4, slot 1, with 6 workers. Position 1 takes object 2 at 4 % 3 = 1 ("b"),
// positions 2 and 6 the index, and 3 the workers. Position 4 expands to the three reads (4+0, 4+1,
// 4+2) % 4 = v0.0, v0.1, v0.2, which shifts everything after it by two. Dep at 5 gives None. The
// prior contents of `list` are replaced.
TEST_F(Resolution, GatheringPlacesEveryKindAtItsPosition) {
  ArgCacheEntry cache;
  cache.const_args = {CmTypes::String("k"), CmTypes::None(), CmTypes::None(), CmTypes::None(),
                      CmTypes::None(),      CmTypes::None(), CmTypes::None()};
  cache.multi_ref_positions = {1};
  cache.multi_ref_values = {objects[2]};
  cache.index_positions = {2, 6};
  cache.workers_positions = {3};
  cache.result_positions = {4, 5};
  ResPredCache dep;
  dep.is_dep = true;
  ResPredCache three;  // node 2 (factor 12, no group mode here) reads node 0 at offsets 0, 1, 2
  three.pred = 0;
  three.pred_factor = 4;
  three.node = 2;
  three.factor = 12;
  three.indexes = {0, 1, 2};
  cache.res_preds = {three, dep};

  ArgList list{CmTypes::U8(1)};
  NodeInfo task = key(1, 2, 4);
  ASSERT_EQ(gather_task_args(view, task, cache, 6, list), Gathered::Ready);
  EXPECT_EQ(labels(list),
            (std::vector<std::string>{"k", "b", "Usize(4)", "Usize(6)", "v0.0", "v0.1", "v0.2", "None", "Usize(4)"}));
  // Only the run-time values change for the next instance of a template.
  ArgList templ(cache.const_args.begin(), cache.const_args.end());
  // With one offset, each result fills exactly its own position, so the 7-entry template keeps its
  // layout: index 5 reads (5+1) % 4 = 2, and object 2 gives 5 % 3 = 2 ("c").
  cache.res_preds[0].indexes = {1};
  task.index = 5;
  ASSERT_EQ(fill_task_args(view, task, cache, 6, templ), Gathered::Ready);
  EXPECT_EQ(labels(templ), (std::vector<std::string>{"k", "c", "Usize(5)", "Usize(6)", "v0.2", "None", "Usize(5)"}));
}

TEST_F(Resolution, GatheringOfATaskWhoseFrameIsGoneIsStale) {
  ArgCacheEntry cache;
  cache.const_args = {CmTypes::None()};
  cache.result_positions = {0};
  ResPredCache missing;  // node 3's results are never stored
  missing.pred = 1;
  missing.pred_factor = 8;
  missing.node = 2;
  missing.factor = 12;
  missing.indexes = {0};
  cache.res_preds = {missing};
  // Slot 1 is emptied and its generation (3) is past the task's (2), so the awaited result can
  // never arrive.
  store.reinit_slot(1);
  generations[1] = 3;
  NodeInfo task = key(1, 2, 0);
  task.generation = 2;
  ArgList list;
  // A stale gather leaves the list empty rather than partly filled.
  EXPECT_EQ(gather_task_args(view, task, cache, 6, list), Gathered::Stale);
  EXPECT_TRUE(list.empty());
  // With one slot the frame moving on keeps the placeholder instead.
  view.single_slot = true;
  EXPECT_EQ(gather_task_args(view, task, cache, 6, list), Gathered::Ready);
  EXPECT_EQ(labels(list), (std::vector<std::string>{"None"}));
}

TEST_F(Resolution, GatherAndCallCallsTheFunctionOnTheListAndLeavesArgBufEmpty) {
  ArgCacheEntry cache;
  cache.const_args = {CmTypes::U64(10), CmTypes::None()};
  cache.index_positions = {1};
  // 10 + index 5 = 15 from the test `sum` function; the shared argument buffer must be left empty
  // afterwards for the next call on this thread.
  const std::optional<CmTypes> r = gather_and_call(view, key(1, 2, 5), cache, 6, &testing::detail::sum);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->as_u64(), 15u);
  EXPECT_TRUE(borrow_arg_buf()->empty());

  cache.result_positions = {1};
  ResPredCache missing;
  missing.pred = 3;
  missing.pred_factor = 1;  // an instance no one stores
  missing.node = 2;
  missing.factor = 12;
  missing.indexes = {0};
  cache.index_positions.clear();
  cache.res_preds = {missing};
  // Node 3 is never stored and shutdown is raised, so gathering gives up and no call is made; the
  // buffer is still emptied.
  shutdown = true;
  EXPECT_FALSE(gather_and_call(view, key(1, 2, 5), cache, 6, &testing::detail::sum).has_value());
  EXPECT_TRUE(borrow_arg_buf()->empty());
}

// ---- through compilation --------------------------------------------------------------------

GraphCompiled compile_text(const std::string& text) {
  // Loads with the test registry and 4 workers; templates are disabled and every worker range maps
  // to 0, so each compiled node keeps its plain argument cache.
  auto spec = from_json_str(text, 4, testing::test_registry());
  if (!spec) ADD_FAILURE() << "graph did not load";
  CompileOptions options;
  options.registry = &testing::test_registry();
  options.arg_templates_disabled = true;
  return compile_graph(
      std::move(*spec), [](const WorkerRangeSpec*) { return std::size_t{0}; }, options);
}

TEST(ResolutionOfCompiledGraphs, GroupModeNodeReadingOnePredecessorThroughTwoArguments) {
  // G (group_size 2) reads P twice: once with group_by 3 at offset 1, once by a plain offset 0.
  // The group_by table holds only the argument that dependency counting takes (the first one
  // naming P); in either argument order every instance must read by groups of 3.
  const std::string grouped = R"({"type": "$res", "predecessor": {"name": "P", "indexes": "1", "group_by": 3}})";
  const std::string plain = R"({"type": "$res", "predecessor": {"name": "P", "indexes": "0"}})";
  struct Case {
    const char* name;
    std::string args;
    bool table_has_group_by;
    std::size_t grouped_position;
  };
  const std::vector<Case> cases = {{"group_by argument first", grouped + ", " + plain, true, 0},
                                   {"plain argument first", plain + ", " + grouped, false, 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const GraphCompiled c = compile_text(R"({
      "nodes": [
        {"name": "P", "factor": 6, "function": "identity", "args": [{"type": "$ref", "value": "$index"}]},
        {"name": "G", "factor": 4, "group_size": 2, "function": "sum", "args": [)" +
                                         k.args + "]}]}");
    ASSERT_EQ(c.graph.nodes.size(), 2u);
    // The table for G (node 1) reading P (node 0) has a stride only when the grouped argument
    // comes first, which is the argument dependency counting takes.
    EXPECT_EQ(c.pred_group_by[1][0].has_value(), k.table_has_group_by);

    LockFreeResultMap store(c.graph.nodes, c.graph.nodes.size(), 1);
    // P's instance i holds 100 + i, so each read value shows which instance was chosen.
    for (std::size_t i = 0; i < 6; ++i) store.set(key(0, 0, i), CmTypes::U64(100 + i));
    std::atomic<bool> shutdown{false};
    std::array<std::atomic<std::uint64_t>, 1> generations{};
    ResolutionView view;
    view.result_map = &store;
    view.nodes = c.graph.nodes;
    view.group_by = &c.pred_group_by;
    view.init_objects = &c.objects;
    view.workers = 4;
    view.shutdown = &shutdown;
    view.generations = GenerationWords(std::span<const std::atomic<std::uint64_t>>(generations));

    // Group q = i / 2 reads P at q × 3 + 1 (group_by argument) and q × 3 + 0 (plain argument).
    for (std::size_t i = 0; i < 4; ++i) {
      SCOPED_TRACE("instance " + std::to_string(i));
      // G's group_size is 2, so instances 0,1 form group 0 and 2,3 form group 1. For i = 3, for
      // example, the reads are P[4] = 104 and P[3] = 103, giving a sum of 207.
      const std::uint64_t q = i / 2;
      ArgList list;
      ASSERT_EQ(gather_task_args(view, key(0, 1, i), c.node_cache[1].args, 4, list), Gathered::Ready);
      ASSERT_EQ(list.size(), 2u);
      EXPECT_EQ(list[k.grouped_position].as_u64(), 100 + q * 3 + 1);
      EXPECT_EQ(list[1 - k.grouped_position].as_u64(), 100 + q * 3);
      const CmTypes result = c.node_cache[1].node_fn(list.data(), list.size());
      EXPECT_EQ(result.as_u64(), 200 + q * 6 + 1);

      // One argument at a time, as conditions and post nodes resolve them.
      bool stale = false;
      const Node& g = c.graph.nodes[1];
      // Single-argument resolution must use the same per-argument stride as whole-list gathering,
      // even when the table holds none for this node.
      const auto by_group = collect_arg_result(g.args[k.grouped_position], 1, i, 4, 0, 0, view, stale);
      const auto by_plain = collect_arg_result(g.args[1 - k.grouped_position], 1, i, 4, 0, 0, view, stale);
      ASSERT_TRUE(by_group && by_plain);
      EXPECT_EQ((*by_group)[0].as_u64(), 100 + q * 3 + 1);
      EXPECT_EQ((*by_plain)[0].as_u64(), 100 + q * 3);
    }
  }
}

TEST(ResolutionOfCompiledGraphs, ConstantsInitObjectsIndexAndWorkersReachTheFunction) {
  const GraphCompiled c = compile_text(R"({
    "initializations": [{"name": "w", "factor": 3, "function": "identity",
                          "args": [{"type": "usize", "value": "$index"}]}],
    "nodes": [
      {"name": "R", "factor": 4, "function": "record",
       "args": [{"type": "u16", "value": "0"}, {"type": "$ref", "value": "$index"},
                {"type": "$ref", "value": "$workers"}, {"type": "$ref", "value": "w"}]}
    ]})");
  // Only R is a graph node; "w" becomes an init object with instances 0, 1 and 2 from
  // identity($index).
  LockFreeResultMap store(c.graph.nodes, c.graph.nodes.size(), 1);
  std::atomic<bool> shutdown{false};
  ResolutionView view;
  view.result_map = &store;
  view.nodes = c.graph.nodes;
  view.init_objects = &c.objects;
  view.shutdown = &shutdown;
  // Drains any calls recorded earlier, so only this loop's four calls are counted.
  testing::take_recorded_calls();
  for (std::size_t i = 0; i < 4; ++i) {
    ArgList list;
    NodeInfo task = key(0, 0, i);
    task.generation = 9;
    ASSERT_EQ(gather_task_args(view, task, c.node_cache[0].args, 4, list), Gathered::Ready);
    ASSERT_EQ(list.size(), 4u);
    // The workers value comes from the 4 passed to `gather_task_args`; `view.workers` is never set
    // here.
    EXPECT_EQ(list[2].as_usize(), 4u);
    // Instance i reads instance i % 3 of "w", which holds that same number.
    EXPECT_EQ(list[3].as_usize(), i % 3);
    testing::TaskScope scope(task);
    c.node_cache[0].node_fn(list.data(), list.size());
  }
  const std::vector<testing::CallRecord> calls = testing::take_recorded_calls();
  ASSERT_EQ(calls.size(), 4u);
  // Each call is recorded in order, with the scoped task's generation 9 and index i.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(calls[i], (testing::CallRecord{0, 9, 0, i}));
}

}  // namespace
}  // namespace quarn_core::runtime
