/*
 * Checks graph compilation: a GraphSpec, loaded from a fixture file or from text, goes through
 * compile_graph into a GraphCompiled. Its per-node cache entries, argument caches, flags,
 * successor edge arena, predecessor tables and per-frame totals are compared with hand-worked
 * values. The helpers wrap node lists in a graph with three fixed init objects, compile with all
 * nodes in affinity group 0 and find entries by node name; refusals come out as base::FatalError
 * and are compared by message. Later cases cover the limits of the edge fields, the per-frame
 * instance limit, values shared rather than copied, and running out of memory.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <quarn_testing/thrown.hpp>
#include "base/fatal.hpp"
#include "base/log.hpp"
#include "graph/build_error.hpp"
#include "graph/func_reg.hpp"
#include "graph/graph_gen.hpp"
#include "quarn_types/text_forms.hpp"
#include "runtime/state/graph_cache.hpp"
#include "sched/scheduler.hpp"

namespace quarn_core::runtime {
// gtest prints edges in failure messages through this.
void PrintTo(const SuccEdge& e, std::ostream* os) {
  *os << fmt::format(
      "{{modulus {}, lo {}, hi {}, group_div {}, offset {}, succ {}, cond {}, one_to_one {}, target {}}}", e.modulus,
      e.lo, e.hi, e.group_div, e.offset, e.succ, e.cond, e.one_to_one, e.target);
}
}  // namespace quarn_core::runtime

namespace quarn_core {
namespace {

using quarn_types::CmTypes;
using runtime::ArgCacheEntry;
using runtime::kNoWindow;
using runtime::NodeCacheEntry;
using runtime::ResPredCache;
using runtime::SuccEdge;

// An absolute path under QUARN_SOURCE_DIR, so loading does not depend on the working directory.
std::string fixture(std::string_view name) {
  return fmt::format("{}/quarn-core/tests/fixtures/{}", QUARN_SOURCE_DIR, name);
}

GraphSpec load_file(std::string_view name) {
  auto spec = from_json(fixture(name), 4);
  // A load error marks the test failed and an empty spec comes back, so the caller's own checks
  // still run and report.
  if (!spec) ADD_FAILURE() << name << ": " << spec.error().message();
  return spec ? std::move(*spec) : GraphSpec{};
}

GraphSpec load_text(const std::string& text) {
  auto spec = from_json_str(text, 4);
  if (!spec) ADD_FAILURE() << text << ": " << spec.error().message();
  return spec ? std::move(*spec) : GraphSpec{};
}

// Compiles with argument templates allowed and every node in group 0, whatever the environment.
GraphCompiled compile(GraphSpec spec, CompileOptions options = CompileOptions{false}) {
  // The default options are an explicit false; CompileOptions{} instead leaves the choice to
  // QUARN_DISABLE_ARG_TEMPLATES, as the environment case below shows.
  return compile_graph(
      std::move(spec), [](const WorkerRangeSpec*) -> std::size_t { return 0; }, options);
}

// A graph file of these nodes (a JSON array's elements) and optional extra top-level keys.
std::string graph(std::string_view nodes, std::string_view extra = "") {
  // Objects 0 and 1 hold Usize 0 and 1 and serve $index and $workers. "one" becomes object 2 with
  // a single String, and "three" becomes object 3 with three copies of i32 5, as the memory case
  // shows.
  return fmt::format(R"({{"initializations": [
      {{"name": "one", "args": [{{"type": "String", "value": "x"}}]}},
      {{"name": "three", "factor": 3, "args": [{{"type": "i32", "value": "5"}}]}},
      {{"name": "none", "factor": 0, "args": [{{"type": "i32", "value": "5"}}]}}],
    "nodes": [{}]{}}})",
                     nodes, extra);
}

// The FatalError's text, or "<nothing thrown>" when body returns normally; cases compare against
// that to show that a graph compiles.
std::string fatal_of(const std::function<void()>& body) {
  return quarn_testing::message_thrown<base::FatalError>(body);
}

// Linear search by name. A missing node fails the test and gets a static default entry, so later
// checks read defaults instead of a dangling reference.
const NodeCacheEntry& entry(const GraphCompiled& c, std::string_view name) {
  for (const NodeCacheEntry& e : c.node_cache) {
    if (e.name == name) return e;
  }
  ADD_FAILURE() << "no node " << name;
  static const NodeCacheEntry missing;
  return missing;
}

// Compared field by field so a failure names the part that differs.
void expect_arg_cache(const ArgCacheEntry& got, const ArgCacheEntry& want) {
  EXPECT_EQ(got.const_args, want.const_args);
  EXPECT_EQ(got.multi_ref_positions, want.multi_ref_positions);
  EXPECT_EQ(got.multi_ref_values, want.multi_ref_values);
  EXPECT_EQ(got.index_positions, want.index_positions);
  EXPECT_EQ(got.workers_positions, want.workers_positions);
  EXPECT_EQ(got.result_positions, want.result_positions);
  EXPECT_EQ(got.result_arg_indexes, want.result_arg_indexes);
  EXPECT_EQ(got.res_preds, want.res_preds);
}

// ---- argument caches ------------------------------------------------------------------------

Arg plain(CmTypes v) { return Arg{std::move(v), std::nullopt, std::nullopt}; }
Arg conditioned(Arg a) {
  a.condition = ArgCondition{ConditionOp::Gt, CmTypes::I32(0)};
  return a;
}
// An argument that names predecessor p at the given indexes and has no condition.
Arg with_pred(CmTypes v, NodeId p, std::vector<std::int64_t> idx) {
  return Arg{std::move(v), std::nullopt, Predecessor{p, std::move(idx), std::nullopt}};
}

TEST(BuildArgCache, Table) {
  // Objects 0 and 1 take the roles of $index and $workers, object 2 has one value and object 3
  // three. A Ref to a one-value object becomes a plain constant; a Ref to a several-value object
  // becomes a multi_ref entry holding all its values.
  const InitObjects objects = {{CmTypes::Usize(0)},
                               {CmTypes::Usize(1)},
                               {CmTypes::String("x")},
                               {CmTypes::I32(1), CmTypes::I32(2), CmTypes::I32(3)}};
  const CmTypes none = CmTypes::None();
  struct Case {
    std::string name;
    std::vector<Arg> args;
    // Whether conditioned arguments are left out; false stands for a node condition's own
    // arguments, where nothing is left out.
    bool skip_conditioned;
    ArgCacheEntry want;
    // Expected largest index count per predecessor id, as pred_index_count_list writes it.
    std::vector<std::uint64_t> pred_index_counts;
  };
  // Left-out arguments shift the later ones down, while const_args keeps the full length, padded
  // with None at the end: in the first row I32 3 moves to slot 0 and slots 1 and 2 are None.
  const std::vector<Case> cases = {
      {"conditioned arguments are left out and the later ones move up",
       {conditioned(plain(CmTypes::I32(1))), conditioned(plain(CmTypes::I32(2))), plain(CmTypes::I32(3))},
       true,
       {.const_args = {CmTypes::I32(3), none, none}},
       {0}},
      {"nothing is left out for a condition's arguments",
       {conditioned(plain(CmTypes::I32(1))), plain(CmTypes::I32(3))},
       false,
       {.const_args = {CmTypes::I32(1), CmTypes::I32(3)}},
       {0}},
      {"Ref 0, Ref 1, one-value and multi-value objects, Barrier and a constant",
       {plain(CmTypes::Ref(0)), plain(CmTypes::Ref(1)), plain(CmTypes::Ref(2)), plain(CmTypes::Ref(3)),
        with_pred(CmTypes::Barrier("0"), 0, {0}), plain(CmTypes::I32(7))},
       true,
       {.const_args = {none, none, CmTypes::String("x"), none, none, CmTypes::I32(7)},
        .multi_ref_positions = {3},
        .multi_ref_values = {{CmTypes::I32(1), CmTypes::I32(2), CmTypes::I32(3)}},
        .index_positions = {0},
        .workers_positions = {1}},
       {0}},
      {"result and dependency arguments with their predecessors' largest index counts",
       {conditioned(with_pred(CmTypes::Res(2), 2, {0, 1, 2, 3, 4})), plain(CmTypes::I32(9)),
        with_pred(CmTypes::Res(2), 2, {0, 1}), with_pred(CmTypes::Dep(0), 0, {}),
        with_pred(CmTypes::Res(2), 2, {0, 1, 2}), plain(CmTypes::Res(1))},
       true,
       {.const_args = {CmTypes::I32(9), none, none, none, none, none},
        .result_positions = {1, 2, 3, 4},
        .result_arg_indexes = {2, 3, 4, 5}},
       {0, 0, 3}},
  };
  // In the last row the conditioned first argument drops out, so I32 9 takes slot 0 and the result
  // and dependency arguments take slots 1 to 4, while result_arg_indexes keep their places in the
  // original list, 2 to 5. Counts {0, 0, 3} give node 2 its longest kept index list, three, not
  // the left-out five.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const runtime::ArgCacheBuild built = runtime::build_arg_cache(c.args, objects, c.skip_conditioned, "N");
    expect_arg_cache(built.entry, c.want);
    // pred_index_count_list writes the counts as a list indexed by predecessor id, with zeros
    // where nothing is counted.
    EXPECT_EQ(runtime::pred_index_count_list(built.pred_index_counts), c.pred_index_counts);
  }
}

TEST(BuildArgCache, ARefToNothingIsFatal) {
  // Object 2 exists but holds no values, and object 3 does not exist; both references are refused.
  const InitObjects objects = {{CmTypes::Usize(0)}, {CmTypes::Usize(1)}, {}};
  const std::vector<Arg> missing = {plain(CmTypes::Ref(3))};
  const std::vector<Arg> empty = {plain(CmTypes::Ref(2))};
  // "N" is the node name the messages quote.
  EXPECT_EQ(fatal_of([&] { runtime::build_arg_cache(missing, objects, true, "N"); }),
            "Node 'N' refers to init object 3, which does not exist");
  EXPECT_EQ(fatal_of([&] { runtime::build_arg_cache(empty, objects, true, "N"); }),
            "Node 'N' refers to init object 2, which holds no values");
}

TEST(Compile, ResultRecordsOfArgumentsAndCondition) {
  const GraphCompiled c = compile(load_text(graph(R"(
      {"name": "P", "factor": 6, "group_size": 2, "function": "noop", "args": []},
      {"name": "N", "factor": 3, "group_size": 3, "function": "noop",
       "args": [{"type": "$res", "predecessor": {"name": "P", "indexes": "0-2"}},
                {"type": "$dep", "predecessor": {"name": "P", "indexes": "1"}},
                {"type": "$res", "predecessor": {"name": "P", "indexes": "4"},
                 "condition": {"operation": "Eq", "value": "1", "value_type": "i32"}},
                {"type": "$ref", "value": "three"}],
       "condition": {"operation": "Neq", "value": "0", "value_type": "i32", "function": "noop",
                     "args": [{"type": "$ref", "value": "$index"},
                              {"type": "$res", "predecessor": {"name": "P", "indexes": "5"},
                               "condition": {"operation": "Eq", "value": "1", "value_type": "i32"}}]}})")));
  // N's result reads of P become one record listing indexes 0 to 2, and its dependency another.
  // The conditioned $res at index 4 is left out of both and of the index count, which stays 3 from
  // "0-2". Leaving it out also moves the $ref to "three" from position 3 to 2.
  const NodeCacheEntry& n = entry(c, "N");
  const ResPredCache res{2, 3, {0, 1, 2}, 6, 3, 1, 0, false, true};
  const ResPredCache dep{std::nullopt, std::nullopt, {}, 0, 3, 1, 0, true};
  EXPECT_EQ(n.args.res_preds, (std::vector<ResPredCache>{res, dep}));
  EXPECT_EQ(n.args.multi_ref_positions, (std::vector<std::size_t>{2}));
  EXPECT_EQ(n.pred_index_counts, (std::vector<std::uint64_t>{3}));
  // The node condition compiles its operation, expected value and function, and keeps its own
  // argument cache: $index at slot 0 and the result of P's index 5 at slot 1, with a record of its
  // own.
  ASSERT_TRUE(n.condition);
  EXPECT_EQ(n.condition->operation, ConditionOp::Neq);
  EXPECT_EQ(n.condition->expected, CmTypes::I32(0));
  // condition_fn is the registry's entry for "noop".
  EXPECT_EQ(n.condition->condition_fn, find_function("noop"));
  // Nothing is left out of a condition's arguments.
  expect_arg_cache(n.condition->args, ArgCacheEntry{.const_args = {CmTypes::None(), CmTypes::None()},
                                                    .index_positions = {0},
                                                    .result_positions = {1},
                                                    .result_arg_indexes = {1},
                                                    .res_preds = {ResPredCache{2, 3, {5}, 6, 3, 1, 0, false}}});
}

// ---- flags ----------------------------------------------------------------------------------

struct Flags {
  bool resolve_on_worker = false;
  bool store_result = false;
  bool one_to_one = false;
  bool use_arg_templates = false;
  bool operator==(const Flags&) const = default;
};

// Compared as text so a failure prints each flag by name.
std::string flags_text(const Flags& f) {
  return fmt::format("resolve_on_worker={} store_result={} one_to_one={} use_arg_templates={}", f.resolve_on_worker,
                     f.store_result, f.one_to_one, f.use_arg_templates);
}

TEST(Compile, FlagTable) {
  const std::string res_a = R"({"type": "$res", "predecessor": {"name": "A", "indexes": "0"}})";
  // A node condition calling noop with no arguments, pasted into a node's text.
  const std::string cond = R"("condition": {"operation": "Eq", "value": "true", "value_type": "bool",
                                            "function": "noop", "args": []})";
  struct Case {
    std::string name;
    std::string nodes;  // node A first; the flags checked are those of `node`
    std::string node;
    Flags want;
  };
  // Read across the table: a successor with any condition turns resolve_on_worker off for the node
  // it reads. store_result needs a result read by a successor, in an argument or in a node
  // condition, and a dependency-only read does not set it. one_to_one needs equal factors of at
  // least 2 and a single result argument, with no barrier, no condition and no conditioned
  // successor.
  const std::vector<Case> cases = {
      {"a successor with a node condition keeps a single task off the worker",
       fmt::format(
           R"({{"name": "A", "function": "noop", "args": []}}, {{"name": "B", "function": "noop", "args": [{}], {}}})",
           res_a, cond),
       "A",
       {.store_result = true, .use_arg_templates = true}},
      {"so does a successor with only a conditioned argument",
       R"({"name": "A", "function": "noop", "args": []}, {"name": "B", "function": "noop", "args": [
            {"type": "$res", "predecessor": {"name": "A", "indexes": "0"},
             "condition": {"operation": "Gt", "value": "0", "value_type": "i32"}}]})",
       "A",
       {.store_result = true, .use_arg_templates = true}},
      {"and one whose condition is on an argument that reads no predecessor",
       R"({"name": "A", "function": "noop", "args": []}, {"name": "B", "function": "noop", "args": [
            {"type": "$dep", "predecessor": {"name": "A", "indexes": "0"}},
            {"type": "$factor", "value": "$index", "condition": {"operation": "Eq", "value": "0", "value_type": "usize"}}]})",
       "A",
       {.use_arg_templates = true}},
      {"a node without successors resolves on the worker and stores nothing",
       R"({"name": "A", "function": "noop", "args": []})",
       "A",
       {.resolve_on_worker = true, .use_arg_templates = true}},
      {"a predecessor named only by a dependency argument stores nothing",
       R"({"name": "A", "function": "noop", "args": []}, {"name": "B", "function": "noop", "args": [
            {"type": "$dep", "predecessor": {"name": "A", "indexes": "0"}}]})",
       "A",
       {.resolve_on_worker = true, .use_arg_templates = true}},
      {"a result argument of a successor's node condition stores the result",
       R"({"name": "A", "function": "noop", "args": []}, {"name": "B", "function": "noop",
            "args": [{"type": "$dep", "predecessor": {"name": "A", "indexes": "0"}}],
            "condition": {"operation": "Eq", "value": "true", "value_type": "bool", "function": "noop",
                          "args": [{"type": "$res", "predecessor": {"name": "A", "indexes": "0"}}]}})",
       "A",
       {.store_result = true, .use_arg_templates = true}},
      {"equal factors of at least 2 make a one-to-one follower",
       fmt::format(R"({{"name": "A", "factor": 4, "function": "noop", "args": []}},
                      {{"name": "B", "factor": 4, "function": "noop", "args": [{}]}})",
                   res_a),
       "B",
       {.resolve_on_worker = true, .one_to_one = true, .use_arg_templates = true}},
      {"factor 1 is no one-to-one follower",
       fmt::format(
           R"({{"name": "A", "function": "noop", "args": []}}, {{"name": "B", "function": "noop", "args": [{}]}})",
           res_a),
       "B",
       {.resolve_on_worker = true, .use_arg_templates = true}},
      {"a barrier argument rules out one-to-one",
       fmt::format(
           R"({{"name": "A", "factor": 4, "function": "noop", "args": []}}, {{"name": "Z", "function": "noop", "args": []}},
                      {{"name": "B", "factor": 4, "function": "noop", "args": [{},
                        {{"type": "$barrier", "predecessor": {{"name": "Z", "indexes": "0"}}}}]}})",
           res_a),
       "B",
       {.resolve_on_worker = true, .use_arg_templates = true}},
      {"two result arguments rule out one-to-one",
       fmt::format(R"({{"name": "A", "factor": 4, "function": "noop", "args": []}},
                      {{"name": "B", "factor": 4, "function": "noop", "args": [{}, {}]}})",
                   res_a, res_a),
       "B",
       {.resolve_on_worker = true, .use_arg_templates = true}},
      {"a condition task is no one-to-one follower",
       fmt::format(R"({{"name": "A", "factor": 4, "function": "noop", "args": []}},
                      {{"name": "B", "factor": 4, "function": "noop", "args": [{}], {}}})",
                   res_a, cond),
       "B",
       {.resolve_on_worker = true, .use_arg_templates = true}},
      {"a node whose successor has a node condition is no one-to-one follower",
       fmt::format(R"({{"name": "A", "factor": 4, "function": "noop", "args": []}},
                      {{"name": "B", "factor": 4, "function": "noop", "args": [{}]}},
                      {{"name": "C", "function": "noop",
                        "args": [{{"type": "$dep", "predecessor": {{"name": "B", "indexes": "0"}}}}], {}}})",
                   res_a, cond),
       "B",
       {.use_arg_templates = true}},
      {"three indexes on factor 3 keep argument templates",
       R"({"name": "A", "factor": 4, "function": "noop", "args": []}, {"name": "B", "factor": 3, "function": "noop",
            "args": [{"type": "$res", "predecessor": {"name": "A", "indexes": "0,1,2"}}]})",
       "B",
       {.resolve_on_worker = true, .use_arg_templates = true}},
      {"three indexes on factor 4 do not",
       R"({"name": "A", "factor": 4, "function": "noop", "args": []}, {"name": "B", "factor": 4, "function": "noop",
            "args": [{"type": "$res", "predecessor": {"name": "A", "indexes": "0,1,2"}}]})",
       "B",
       {.resolve_on_worker = true, .one_to_one = true}},
      {"a dependency argument with several indexes keeps them",
       R"({"name": "A", "factor": 4, "function": "noop", "args": []}, {"name": "B", "factor": 4, "function": "noop",
            "args": [{"type": "$dep", "predecessor": {"name": "A", "indexes": "0,1,2"}}]})",
       "B",
       {.resolve_on_worker = true, .use_arg_templates = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GraphCompiled compiled = compile(load_text(graph(c.nodes)));
    const NodeCacheEntry& e = entry(compiled, c.node);
    // The last three rows show that a result argument's index count, weighed against the node's
    // factor, can turn use_arg_templates off, while a dependency's three indexes do not.
    EXPECT_EQ(flags_text({e.resolve_on_worker, e.store_result, e.one_to_one, e.use_arg_templates}), flags_text(c.want));
  }
}

// How node S's calls get their argument list: passed as compiled when it is the same for every
// instance and no value carries a shared block, the shared list of Nones when every value is None.
TEST(Compile, ArgFormTable) {
  using runtime::ArgForm;
  const std::string dep = R"({"type": "$dep", "predecessor": {"name": "A", "indexes": "0"}})";
  const std::string res = R"({"type": "$res", "predecessor": {"name": "A", "indexes": "0"}})";
  const std::string i32 = R"({"type": "i32", "value": "7"})";
  // Joins n copies of arg with commas, to build argument lists of a chosen length.
  auto list = [](const std::string& arg, std::size_t n) {
    std::string out;
    for (std::size_t k = 0; k < n; ++k) out += (k == 0 ? "" : ", ") + arg;
    return out;
  };
  struct Case {
    std::string name;
    std::string args;  // S's arguments; A is its one predecessor
    ArgForm want;
  };
  // kMaxNoneArgs is the boundary: that many dependency arguments still use the shared list of
  // Nones, and one more falls back to Fixed. A text constant, a result read, $index or $workers
  // gives Gathered.
  const std::vector<Case> cases = {
      {"no arguments", "", ArgForm::Nones},
      {"ordering-only arguments", list(dep, 3), ArgForm::Nones},
      {"as many as the shared list holds", list(dep, runtime::kMaxNoneArgs), ArgForm::Nones},
      {"more than it holds", list(dep, runtime::kMaxNoneArgs + 1), ArgForm::Fixed},
      {"a plain constant beside a dependency", dep + ", " + i32, ArgForm::Fixed},
      {"a text constant carries a shared block", R"({"type": "String", "value": "hi"})", ArgForm::Gathered},
      {"a result read", dep + ", " + res, ArgForm::Gathered},
      {"the instance index", R"({"type": "$ref", "value": "$index"})", ArgForm::Gathered},
      {"the worker count", R"({"type": "$ref", "value": "$workers"})", ArgForm::Gathered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GraphCompiled compiled = compile(load_text(graph(fmt::format(
        R"({{"name": "A", "function": "noop", "args": []}}, {{"name": "S", "function": "noop", "args": [{}]}})",
        c.args))));
    // Compared as integers so a failure prints a number rather than raw enum bytes.
    EXPECT_EQ(static_cast<int>(entry(compiled, "S").arg_form), static_cast<int>(c.want));
  }
}

// Which nodes may skip the look at their inputs when a complete count releases them: those whose
// one count is the sum of their predecessors' factors over edges that every predecessor instance
// takes. Node S's flag is checked.
TEST(Compile, InputsFollowCountTable) {
  const std::string src = R"({"name": "A", "factor": 4, "function": "noop", "args": []})";
  // Builds node S with the given arguments, extra keys and factor (1 by default), to follow A of
  // factor 4.
  auto reader = [](std::string_view args, std::string_view extra = "", int factor = 1) {
    return fmt::format(R"({{"name": "S", "factor": {}, "function": "noop", "args": [{}]{}}})", factor, args, extra);
  };
  auto res = [](std::string_view pred, std::string_view idx) {
    return fmt::format(R"({{"type": "$res", "predecessor": {{"name": "{}", "indexes": "{}"}}}})", pred, idx);
  };
  const std::string cond = R"("condition": {"operation": "Eq", "value": "true", "value_type": "bool",
                                            "function": "noop", "args": []})";
  struct Case {
    std::string name;
    std::string nodes;
    bool want;
  };
  // With S at factor 1, a read of A's instances 0-1 keeps the flag; the same read with S at factor
  // 2 becomes a window short of A's four instances and loses it. A group_size, a barrier or any
  // condition in the graph turns it off as well.
  const std::vector<Case> cases = {
      {"a fan-in over every instance", src + ", " + reader(res("A", "0-3")), true},
      {"a broadcast read of a one-instance node",
       R"({"name": "A", "function": "noop", "args": []}, )" + reader(res("A", "0"), "", 8), true},
      {"a fan-in over two predecessors",
       src + R"(, {"name": "B", "factor": 2, "function": "noop", "args": []}, )" +
           reader(res("A", "0-3") + ", " + res("B", "0-1")),
       true},
      {"a part of the predecessor's instances, all counted", src + ", " + reader(res("A", "0-1")), true},
      {"a window short of the predecessor's instances", src + ", " + reader(res("A", "0-1"), "", 2), false},
      {"a fixed offset (one index, equal factors)", src + ", " + reader(res("A", "0"), "", 4), false},
      {"a group_size splits the count", src + ", " + reader(res("A", "0-3"), R"(, "group_size": 2)", 4), false},
      {"a barrier node", src + ", " + reader(R"({"type": "$barrier", "predecessor": {"name": "A", "indexes": "0-3"}})"),
       false},
      {"a condition anywhere in the graph",
       src + ", " + reader(res("A", "0-3")) + R"(, {"name": "C", "function": "noop", "args": [], )" + cond + "}",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphCompiled compiled = compile(load_text(graph(c.nodes)));
    EXPECT_EQ(entry(compiled, "S").inputs_follow_count, c.want);
    // The runtime's tables carry S's flag on every edge into S, where the successor walk reads it.
    const std::size_t nodes = compiled.node_cache.size();
    // make_graph_cache builds the runtime tables from the compiled graph, with S's flag carried on
    // the edges.
    const runtime::GraphCache cache = runtime::make_graph_cache(compiled);
    std::size_t into_s = 0;
    for (std::size_t x = 0; x < nodes; ++x) {
      // Each node's outgoing edges, taken from its range in the arena.
      for (const SuccEdge& e : cache.successor_arena.edges_of(x)) {
        // Only edges whose successor is S are checked.
        if (cache.node_cache[e.succ].name != "S") continue;
        ++into_s;
        EXPECT_EQ(e.inputs_follow_count, c.want) << "edge from " << cache.node_cache[x].name;
      }
    }
    // At least one edge leads into S, so the loop above checked something.
    EXPECT_GE(into_s, 1u);
  }
}

// Sets or removes an environment variable for one scope. This test program starts no threads, so
// nothing reads the environment meanwhile.
class ScopedEnv {
 public:
  // Remembers the previous value, if any, so the destructor can restore it; a null value unsets
  // the variable for the scope.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied at once, since the string that getenv points at may not survive the setenv or
    // unsetenv that follows.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Puts the previous value back, or unsets the variable when it had none before.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Held as a pointer, so the name string must outlive the object; the string literals used here
  // do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Compile, ArgumentTemplatesFollowTheEnvironmentVariable) {
  const std::string nodes = R"({"name": "A", "function": "noop", "args": []}, {"name": "B", "function": "noop",
      "args": [{"type": "$res", "predecessor": {"name": "A", "indexes": "0"}}]})";
  // Compiles the two-node graph with the given options and reports use_arg_templates of A and B.
  auto templates = [&](CompileOptions options) {
    const GraphCompiled c = compile(load_text(graph(nodes)), options);
    return std::vector<bool>{c.node_cache[0].use_arg_templates, c.node_cache[1].use_arg_templates};
  };
  {
    // While the variable is set, arg_templates_disabled_by_env reports it and CompileOptions{}
    // compiles both nodes without templates.
    ScopedEnv env("QUARN_DISABLE_ARG_TEMPLATES", "");
    EXPECT_TRUE(arg_templates_disabled_by_env());
    EXPECT_EQ(templates(CompileOptions{}), (std::vector<bool>{false, false}));
  }
  {
    ScopedEnv env("QUARN_DISABLE_ARG_TEMPLATES", nullptr);
    EXPECT_FALSE(arg_templates_disabled_by_env());
    // With the variable unset, CompileOptions{} keeps templates, while CompileOptions{true} turns
    // them off whatever the environment says.
    EXPECT_EQ(templates(CompileOptions{}), (std::vector<bool>{true, true}));
    EXPECT_EQ(templates(CompileOptions{true}), (std::vector<bool>{false, false}));
  }
}

// ---- the successor arena --------------------------------------------------------------------

TEST(Compile, SuccessorRangesOfNodesWithoutSuccessors) {
  // A feeds C; B and C have no successors and lie beyond the successor lists (which end at A).
  const GraphCompiled c = compile(load_text(graph(R"(
      {"name": "A", "function": "noop", "args": []}, {"name": "B", "function": "noop", "args": []},
      {"name": "C", "function": "noop", "args": [{"type": "$res", "predecessor": {"name": "A", "indexes": "0"}}]})")));
  // Only A has successors, so the successor lists stop after A.
  ASSERT_EQ(c.graph.successors.size(), 1u);
  using Range = std::pair<std::uint32_t, std::uint32_t>;
  // Ranges are half-open [start, end) into edges, one per node: A owns [0, 1), and B and C get the
  // empty range [1, 1) at the end rather than no entry.
  EXPECT_EQ(c.successor_arena.ranges, (std::vector<Range>{{0, 1}, {1, 1}, {1, 1}}));
  EXPECT_EQ(c.successor_arena.edges.size(), 1u);
  EXPECT_EQ(c.successor_arena.edges_of(0).size(), 1u);
  EXPECT_TRUE(c.successor_arena.edges_of(1).empty());
  EXPECT_TRUE(c.successor_arena.edges_of(2).empty());
  // An id past the last range gives an empty list, not a failure.
  EXPECT_TRUE(c.successor_arena.edges_of(9).empty());
  // successor_count follows the range: 0 for B.
  EXPECT_EQ(entry(c, "B").successor_count, 0u);
}

TEST(Compile, ASuccessorRangeOutsideTheEdgesIsABrokenInvariant) {
  runtime::SuccessorArena arena;
  arena.edges.resize(2);
  // Node 0's range fits the 2 edges. Node 1's ends past them, and node 2's starts after its end;
  // both are refused with the range and the edge count named.
  arena.ranges = {{0, 2}, {1, 3}, {2, 1}};
  EXPECT_EQ(arena.edges_of(0).size(), 2u);
  EXPECT_EQ(fatal_of([&] { (void)arena.edges_of(1); }), "successor range 1..3 of node 1 lies outside the 2 edges");
  EXPECT_EQ(fatal_of([&] { (void)arena.edges_of(2); }), "successor range 2..1 of node 2 lies outside the 2 edges");
}

TEST(Compile, EdgesInSuccessorListOrderWithGroupsAndWindows) {
  const GraphCompiled c = compile(load_text(graph(R"(
      {"name": "A", "factor": 8, "function": "noop", "args": []},
      {"name": "B", "factor": 2, "function": "noop",
       "args": [{"type": "$barrier", "predecessor": {"name": "A", "indexes": "1-0", "group_by": 4}}]},
      {"name": "C", "factor": 2, "function": "noop",
       "args": [{"type": "$res", "predecessor": {"name": "A", "indexes": "2-5", "group_by": 2}}]})")));
  // group_by without indexes: a group entry and no window.
  EXPECT_EQ(c.pred_group_by[1][0], std::optional<std::uint64_t>{4});
  EXPECT_FALSE(c.pred_windows[1][0]);
  // The index range "2-5" becomes the half-open window 2 to 6.
  EXPECT_EQ(c.pred_windows[2][0], (std::optional<PredWindow>{PredWindow{2, 6}}));
  // Fields are in PrintTo's order (modulus, lo, hi, group_div, offset, succ, cond, one_to_one,
  // target); here modulus equals the successor's factor, 2. B's edge has no window (kNoWindow) and
  // group divisor 4; C's has lo 2, hi 6 and divisor 2.
  EXPECT_EQ(c.successor_arena.edges, (std::vector<SuccEdge>{{2, 0, kNoWindow, 4, 0, 1, false, false, false},
                                                            {2, 2, 6, 2, 0, 2, false, false, false}}));
  // C waits for the 4 instances of its window.
  EXPECT_EQ(c.dep_counts, (std::vector<std::uint64_t>{0, 0, 4}));
}

// ---- whole graphs ---------------------------------------------------------------------------

TEST(Compile, ChainFromItsFile) {
  std::vector<const WorkerRangeSpec*> asked;
  const GraphCompiled c = compile_graph(
      load_file("chain.json"),
      [&](const WorkerRangeSpec* spec) -> std::size_t {
        asked.push_back(spec);
        return 0;
      },
      CompileOptions{false});
  // The group callback receives each node's worker spec; chain.json names none, so it is asked
  // three times with nullptr.
  EXPECT_EQ(asked, (std::vector<const WorkerRangeSpec*>{nullptr, nullptr, nullptr}));

  const NodeFunction noop_fn = *find_function("noop");
  const CmTypes none = CmTypes::None();
  ASSERT_EQ(c.node_cache.size(), 3u);
  struct Want {
    std::vector<std::uint64_t> pred_index_counts;
    std::string name;
    ArgCacheEntry args;
    std::uint64_t factor, successor_count;
    bool initial, store_result, one_to_one;
  };
  // A of factor 8 feeds B of factor 4 through indexes 0-3, and C of factor 4 reads B at index 0.
  // Equal factors and one result argument make C a one-to-one follower, and only A is initial.
  const std::vector<Want> want = {
      {{0}, "A", {}, 8, 1, true, true, false},
      {{4},
       "B",
       {.const_args = {none},
        .result_positions = {0},
        .result_arg_indexes = {0},
        .res_preds = {ResPredCache{std::nullopt, std::nullopt, {0, 1, 2, 3}, 8, 4, 1, 0, false, true}}},
       4,
       1,
       false,
       true,
       false},
      {{0, 1},
       "C",
       {.const_args = {none},
        .result_positions = {0},
        .result_arg_indexes = {0},
        .res_preds = {ResPredCache{std::nullopt, std::nullopt, {0}, 4, 4, 2, 1, false}}},
       4,
       0,
       false,
       false,
       true},
  };
  // Beside the per-node values, all three nodes share noop with no condition, group 0, normal
  // priority, resolving on the worker, and argument templates.
  for (std::size_t k = 0; k < want.size(); ++k) {
    SCOPED_TRACE(want[k].name);
    const NodeCacheEntry& e = c.node_cache[k];
    EXPECT_EQ(e.pred_index_counts, want[k].pred_index_counts);
    EXPECT_EQ(e.name, want[k].name);
    expect_arg_cache(e.args, want[k].args);
    EXPECT_EQ(e.function_name, "noop");
    EXPECT_FALSE(e.condition);
    EXPECT_EQ(e.node_fn, noop_fn);
    EXPECT_EQ(e.factor, want[k].factor);
    EXPECT_EQ(e.cond_index, 0u);
    EXPECT_EQ(e.successor_count, want[k].successor_count);
    EXPECT_EQ(e.affinity_group, 0u);
    EXPECT_FALSE(e.range_fn);
    EXPECT_EQ(e.initial, want[k].initial);
    EXPECT_FALSE(e.condition_task);
    EXPECT_TRUE(e.resolve_on_worker);
    EXPECT_EQ(e.store_result, want[k].store_result);
    EXPECT_EQ(e.one_to_one, want[k].one_to_one);
    EXPECT_TRUE(e.use_arg_templates);
    EXPECT_FALSE(e.unchecked_wrapper);
    EXPECT_EQ(e.priority, kPriorityNormal);
  }

  // A's edge to B: B's window of A; B's edge to C: C's fixed offset into B.
  EXPECT_EQ(c.successor_arena.edges, (std::vector<SuccEdge>{{4, 0, 4, 0, 0, 1, false, false, false},
                                                            {4, 0, kNoWindow, 0, 0, 2, false, true, true}}));
  using Range = std::pair<std::uint32_t, std::uint32_t>;
  // A's edges are [0, 1), B's [1, 2), and C, the last node, gets the empty [2, 2).
  EXPECT_EQ(c.successor_arena.ranges, (std::vector<Range>{{0, 1}, {1, 2}, {2, 2}}));

  // Expected tables built by hand with only the pairs the chain names: B's window 0 to 4 of A and
  // C's offset 0 into B.
  PredTable<PredWindow> windows(3);
  windows.set(1, 0, PredWindow{0, 4});
  PredTable<std::int64_t> offsets(3);
  offsets.set(2, 1, 0);
  EXPECT_EQ(c.pred_windows, windows);
  // No group_by appears in the chain, so that table is empty.
  EXPECT_EQ(c.pred_group_by, PredTable<std::uint64_t>(3));
  EXPECT_EQ(c.pred_offsets, offsets);
  // Every cell of the square reads as before: only the named pairs are present.
  for (std::size_t n = 0; n < 3; ++n) {
    for (std::size_t p = 0; p < 3; ++p) {
      EXPECT_EQ(c.pred_windows[n][p].has_value(), n == 1 && p == 0);
      EXPECT_FALSE(c.pred_group_by[n][p]);
      EXPECT_EQ(c.pred_offsets[n][p].has_value(), n == 2 && p == 1);
    }
  }
  // C's offset into B is 0: index 0 read on equal factors.
  EXPECT_EQ(c.pred_offsets[2][1], std::optional<std::int64_t>{0});
  EXPECT_EQ(c.objects, (InitObjects{{CmTypes::Usize(0)}, {CmTypes::Usize(1)}}));
  EXPECT_EQ(c.dep_counts, (std::vector<std::uint64_t>{0, 4, 4}));
  EXPECT_EQ(c.total_tasks_per_frame, 8u);
  EXPECT_EQ(c.total_cond_tasks_per_frame, 0u);
  EXPECT_EQ(c.max_factor, 8u);
  EXPECT_EQ(c.node_count, 3u);
  ASSERT_EQ(c.graph.nodes.size(), 3u);
  // A, having no predecessors, is the one node that starts the frame.
  EXPECT_EQ(c.graph.initial_nodes, (std::vector<NodeId>{0}));
}

TEST(Compile, NetworkPseudoNodeConditionsGroupsAndTotals) {
  // "$network" (4 packets) -> decode (4, high, workers 0-1) -> filter (2, conditions, low, 2 workers,
  // grouped window of decode) -> sink (1, barrier on filter).
  std::vector<std::optional<WorkerRangeSpec>> asked;
  const GraphCompiled c = compile_graph(
      load_file("compile/network.json"),
      [&](const WorkerRangeSpec* spec) -> std::size_t {
        asked.push_back(spec ? std::optional<WorkerRangeSpec>(*spec) : std::nullopt);
        // Worker ranges go to group 1, and anything else, a missing spec included, to group 0;
        // decode lands in group 1 and the rest in 0.
        return spec && spec->is_range() ? 1 : 0;
      },
      CompileOptions{false});
  ASSERT_EQ(c.node_count, 4u);
  ASSERT_EQ(asked.size(), 4u);
  // The callback was asked once per node, in node order, with that node's own use_workers.
  for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(asked[k], c.graph.nodes[k].use_workers);

  const NodeCacheEntry& net = c.node_cache[0];
  // The pseudo-node keeps the name "$network", has 4 instances and takes no arguments or
  // predecessors.
  EXPECT_EQ(net.name, "$network");
  EXPECT_TRUE(net.pred_index_counts.empty());
  expect_arg_cache(net.args, ArgCacheEntry{});
  EXPECT_FALSE(net.condition);
  // It calls no registered function, so its node_fn is the default pointer.
  EXPECT_EQ(net.node_fn, CmTypes::default_pointer());
  EXPECT_EQ(net.factor, 4u);
  EXPECT_FALSE(net.initial);
  EXPECT_FALSE(net.condition_task);
  EXPECT_FALSE(net.use_arg_templates);
  EXPECT_TRUE(net.store_result);  // decode reads the packets

  const NodeCacheEntry& decode = c.node_cache[1];
  EXPECT_EQ(decode.priority, kPriorityHigh);
  EXPECT_EQ(decode.affinity_group, 1u);
  EXPECT_EQ(decode.pred_index_counts, (std::vector<std::uint64_t>{1}));
  // The reference to a three-value object sits at argument 1 of decode.
  EXPECT_EQ(decode.args.multi_ref_positions, (std::vector<std::size_t>{1}));
  EXPECT_EQ(decode.args.multi_ref_values,
            (std::vector<ObjectValues>{{CmTypes::F64(0.5), CmTypes::F64(0.5), CmTypes::F64(0.5)}}));
  EXPECT_FALSE(decode.resolve_on_worker);  // filter has a node condition
  EXPECT_FALSE(decode.one_to_one);
  EXPECT_TRUE(decode.store_result);

  const NodeCacheEntry& filter = c.node_cache[2];
  EXPECT_TRUE(filter.condition_task);
  EXPECT_EQ(filter.cond_index, 0u);
  EXPECT_EQ(filter.priority, kPriorityLow);
  EXPECT_EQ(filter.affinity_group, 0u);
  EXPECT_FALSE(filter.use_arg_templates);  // four indexes on factor 2
  ASSERT_TRUE(filter.condition);
  // The node condition's first argument is $workers.
  EXPECT_EQ(filter.condition->args.workers_positions, (std::vector<std::size_t>{0}));
  // The conditioned constant is left out; the result argument stays at position 0.
  EXPECT_EQ(filter.args.result_positions, (std::vector<std::size_t>{0}));
  EXPECT_EQ(filter.args.const_args, (std::vector<CmTypes>{CmTypes::None(), CmTypes::None()}));
  // filter's one condition list names argument 1, its original position, the constant left out of
  // filter's arguments.
  EXPECT_EQ(c.graph.get_condition_indexes(), (std::vector<std::vector<std::size_t>>{{1}}));
  EXPECT_FALSE(filter.store_result);  // sink only waits for it

  // Each edge's modulus equals its successor's factor: 4, 2, 1. The edge into filter carries the
  // window 0 to 4 grouped by 2 and the cond mark, filter being a condition task.
  EXPECT_EQ(c.successor_arena.edges, (std::vector<SuccEdge>{{4, 0, kNoWindow, 0, 0, 1, false, false, true},
                                                            {2, 0, 4, 2, 0, 2, true, false, false},
                                                            {1, 0, kNoWindow, 0, 0, 3, false, false, false}}));
  // "$network", decode and sink count as tasks; filter as a condition task.
  EXPECT_EQ(c.total_tasks_per_frame, 9u);
  EXPECT_EQ(c.total_cond_tasks_per_frame, 2u);
  EXPECT_EQ(c.dep_counts, (std::vector<std::uint64_t>{0, 4, 4, 2}));
  EXPECT_EQ(c.max_factor, 4u);
  EXPECT_EQ(c.objects.size(), 4u);
}

TEST(Compile, ConditionIndexesPickEachNodesOwnConditionList) {
  // Node k has its conditioned argument at position k; the last node has only a node condition.
  std::string nodes;
  for (int k = 0; k < 6; ++k) {
    std::string args;
    for (int i = 0; i < k; ++i) args += R"({"type": "i32", "value": "1"}, )";
    args += R"({"type": "i32", "value": "2", "condition": {"operation": "Lt", "value": "3", "value_type": "i32"}})";
    nodes += fmt::format(R"({}{{"name": "N{}", "function": "noop", "args": [{}]}})", k == 0 ? "" : ", ", k, args);
  }
  nodes += R"(, {"name": "C", "function": "noop", "args": [],
               "condition": {"operation": "Eq", "value": "1", "value_type": "i32", "function": "noop", "args": []}})";
  const GraphCompiled c = compile(load_text(graph(nodes)));
  const auto lists = c.graph.get_condition_indexes();
  ASSERT_EQ(lists.size(), 7u);
  std::vector<bool> taken(lists.size(), false);
  // Each of the seven nodes is a condition task with a list of its own, no two sharing one. Node
  // k's list holds k, the position of its conditioned argument, and C's list is empty.
  for (std::size_t k = 0; k < 7; ++k) {
    SCOPED_TRACE(k);
    const NodeCacheEntry& e = c.node_cache[k];
    ASSERT_TRUE(e.condition_task);
    ASSERT_LT(e.cond_index, lists.size());
    EXPECT_FALSE(taken[e.cond_index]);
    taken[e.cond_index] = true;
    EXPECT_EQ(lists[e.cond_index], k < 6 ? std::vector<std::size_t>{k} : std::vector<std::size_t>{});
  }
  EXPECT_EQ(c.total_cond_tasks_per_frame, 7u);
  // All nodes here are condition tasks, so none counts among the plain tasks.
  EXPECT_EQ(c.total_tasks_per_frame, 0u);
}

// A pluggable scheduler whose group is 10 + first worker * 10 + worker count (0 without a spec).
class ArithmeticGroups final : public TaskScheduler {
 public:
  void spawn(std::uint8_t, NodeTaskClosure) override {}
  void spawn_in_group(std::size_t, std::uint8_t, NodeTaskClosure) override {}
  // decode gets 12, which this formula gives only for first worker 0 and count 2; a node without a
  // spec gets 0.
  std::size_t get_affinity_group(std::optional<std::pair<std::size_t, std::size_t>> spec) const override {
    return spec ? 10 + spec->first * 10 + spec->second : 0;
  }
  std::size_t num_workers() const override { return 3; }
  std::size_t system_core_start() const override { return 0; }
  std::size_t system_threads() const override { return 1; }
  std::size_t receiver_core_start() const override { return 0; }
  std::size_t receiver_threads() const override { return 0; }
  void write_record(std::string_view) override {}
  std::optional<std::size_t> main_core() const override { return std::nullopt; }
};

TEST(Compile, AsksTheSchedulerFrontForGroups) {
  // SchedulerImpl wraps the pluggable scheduler, and GraphSpec::compile takes the groups from it
  // instead of from a callback.
  const SchedulerImpl scheduler(std::make_shared<ArithmeticGroups>());
  const GraphCompiled c = load_file("compile/network.json").compile(scheduler);
  std::vector<std::uint64_t> groups;
  for (const NodeCacheEntry& e : c.node_cache) groups.push_back(e.affinity_group);
  // $network and sink get 0; decode and filter get 12.
  EXPECT_EQ(groups, (std::vector<std::uint64_t>{0, 12, 12, 0}));
}

// Names must match a registry entry exactly: an empty name and a change of case are both missing,
// and the node condition's function is looked up too.
TEST(Compile, MissingFunctionsAreFatal) {
  EXPECT_EQ(fatal_of([&] { compile(load_text(graph(R"({"name": "A", "function": "", "args": []})"))); }),
            "Function '' not found in registry");
  EXPECT_EQ(fatal_of([&] { compile(load_text(graph(R"({"name": "A", "function": "Noop", "args": []})"))); }),
            "Function 'Noop' not found in registry");
  EXPECT_EQ(fatal_of([&] {
              compile(load_text(graph(R"({"name": "A", "function": "noop", "args": [],
                  "condition": {"operation": "Eq", "value": "1", "value_type": "i32", "function": "check",
                                "args": []}})")));
            }),
            "Function 'check' not found in registry");
}

// The loader refuses these references already; compilation must not read past the lists for a
// graph built any other way.
TEST(Compile, ReferencesToNothingAreFatal) {
  const Arg conditioned_ref9 = conditioned(plain(CmTypes::Ref(9)));
  struct Case {
    std::string name;
    Arg arg;
    bool in_condition;
    std::string message;
  };
  // A conditioned argument and a node condition's arguments are checked the same way, though the
  // conditioned value is read only at run time.
  const std::vector<Case> cases = {
      {"an init object beyond the list", plain(CmTypes::Ref(9)), false,
       "Node 'A' refers to init object 9, which does not exist"},
      {"an init object without values", plain(CmTypes::Ref(2)), false,
       "Node 'A' refers to init object 2, which holds no values"},
      {"a result of a node beyond the list", plain(CmTypes::Res(5)), false,
       "Node 'A' takes the result of node 5, which does not exist"},
      {"a dependency on a node beyond the list", plain(CmTypes::Dep(5)), false,
       "Node 'A' depends on node 5, which does not exist"},
      {"a conditioned argument, read at run time", conditioned_ref9, false,
       "Node 'A' refers to init object 9, which does not exist"},
      {"a node condition's argument", plain(CmTypes::Res(5)), true,
       "Node 'A' takes the result of node 5, which does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built in code rather than through the loader: objects 0 and 1, an empty object 2, and the
    // single node A.
    GraphSpec spec;
    spec.init_objects = {{CmTypes::Usize(0)}, {CmTypes::Usize(1)}, {}};
    Node a;
    a.name = "A";
    a.function = "noop";
    if (c.in_condition) {
      // Given in the order function, arguments, expected value, operation.
      a.condition = NodeCondition{"noop", {c.arg}, CmTypes::Bool(true), ConditionOp::Eq};
    } else {
      a.args.push_back(c.arg);
    }
    spec.graph.add_node(std::move(a));
    EXPECT_EQ(fatal_of([&] { compile(std::move(spec)); }), c.message);
  }
}

// ---- values that do not fit a successor edge --------------------------------------------------

TEST(Compile, ValuesBeyondTheEdgeFieldsAreRefused) {
  struct Case {
    std::string file;
    std::string message;
  };
  const std::vector<Case> cases = {
      // The frame's instance limit lies below the factors a successor edge holds.
      {"factor_beyond_32_bits.json",
       "Node 'B' (factor 4294967296) takes a frame past the limit of 1048576 instances: the nodes before it hold 2"},
      {"window_below_zero.json",
       "Node 'B' reads predecessor 'A' through a window starting at -1; a window must not start below 0"},
      {"window_beyond_32_bits.json",
       "Node 'B' reads predecessor 'A' through a window up to instance 4294967298, beyond the last instance a "
       "successor edge can hold (4294967293)"},
      {"group_by_beyond_32_bits.json",
       "Node 'B' groups predecessor 'A' by 4294967296, beyond the largest group a successor edge holds (4294967295)"},
      {"offset_beyond_32_bits.json",
       "Node 'B' reads predecessor 'A' at offset 2147483648, outside the offsets a successor edge holds "
       "(-2147483648 to 2147483647)"},
  };
  // The bounds named in the messages are those of the edge fields: offsets must fit a signed
  // 32-bit value and group divisors an unsigned one. The factor beyond 32 bits is caught by the
  // frame's instance limit instead.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(fatal_of([&] { compile(load_file("compile/" + c.file)); }), c.message);
  }
}

TEST(Compile, ValuesAtTheEdgeFieldLimitsFit) {
  // A window and a group up to the last values the fields hold, an offset at the largest one, and
  // a frame of exactly the instance limit.
  const GraphCompiled c = compile(load_text(graph(R"(
      {"name": "A", "factor": 1048564, "function": "noop", "args": []},
      {"name": "B", "factor": 4, "function": "noop",
       "args": [{"type": "$res",
                 "predecessor": {"name": "A", "indexes": "4294967290-4294967293", "group_by": 4294967295}}]},
      {"name": "C", "factor": 4, "function": "noop", "args": []},
      {"name": "D", "factor": 4, "function": "noop",
       "args": [{"type": "$res", "predecessor": {"name": "C", "indexes": "2147483647"}}]})")));
  // A's 1048564 instances plus 4 each for B, C and D make 1048576, exactly the limit. B's window
  // 4294967290-4294967293 becomes lo 4294967290 and hi 4294967294, and D's read of C at
  // 2147483647, the largest signed 32-bit value, becomes a fixed offset with the one-to-one and
  // target marks.
  EXPECT_EQ(c.successor_arena.edges,
            (std::vector<SuccEdge>{{4, 4294967290u, 4294967294u, 4294967295u, 0, 1, false, false, false},
                                   {4, 0, kNoWindow, 0, 2147483647, 3, false, true, true}}));
}

// Every frame slot keeps tables per instance: a frame beyond the instance limit is refused before
// anything is sized by it, naming the node that crosses the limit.
TEST(Compile, AFrameBeyondTheInstanceLimitIsRefused) {
  struct Case {
    std::string what;
    std::string nodes;
    std::string extra;
    std::string message;
  };
  // As the messages show, factors are summed in node order and the first node taking the sum past
  // 1048576 is named: 1048000 + 577 passes it by one, so B is named with 1048000 before it. The
  // largest 64-bit factor is refused with 0 before it, and a post node is checked on its own
  // factor.
  const std::vector<Case> cases = {
      {"one node", R"({"name": "A", "factor": 1048577, "function": "noop", "args": []})", "",
       "Node 'A' (factor 1048577) takes a frame past the limit of 1048576 instances: the nodes before it hold 0"},
      {"the largest factor", R"({"name": "A", "factor": 18446744073709551615, "function": "noop", "args": []})", "",
       "Node 'A' (factor 18446744073709551615) takes a frame past the limit of 1048576 instances: the nodes before "
       "it hold 0"},
      {"the sum of two nodes",
       R"({"name": "A", "factor": 1048000, "function": "noop", "args": []},
          {"name": "B", "factor": 577, "function": "noop", "args": []})",
       "", "Node 'B' (factor 577) takes a frame past the limit of 1048576 instances: the nodes before it hold 1048000"},
      {"a post node", R"({"name": "A", "factor": 4, "function": "noop", "args": []})",
       R"(, "post_nodes": [{"name": "P", "factor": 1048577, "function": "noop", "args": []}])",
       "Post node 'P' has factor 1048577, beyond the limit of 1048576 instances"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fatal_of([&] { compile(load_text(graph(c.nodes, c.extra))); }), c.message);
  }
}

// A node with instances that names a node without any waits for what never comes; a node of
// factor 0 waits for nothing and may follow or precede anything.
TEST(Compile, ANodeWithInstancesWaitingForANodeWithoutAnyIsRefused) {
  constexpr std::string_view kEmpty = R"({"name": "Z", "factor": 0, "function": "noop", "args": []},)";
  struct Case {
    std::string what;
    std::string node;
    std::string message;  // empty: compiles
  };
  const std::string refused = "Node 'N' waits for predecessor 'Z', which has no instances (factor 0)";
  // Any read of Z is refused for a node with instances, whether a result, a conditioned
  // dependency, a barrier or a node condition's argument; a node of factor 0 reading Z compiles.
  const std::vector<Case> cases = {
      {"a result", R"({"name": "N", "function": "noop",
          "args": [{"type": "$res", "predecessor": {"name": "Z", "indexes": "0"}}]})",
       refused},
      {"a conditioned dependency", R"({"name": "N", "function": "noop",
          "args": [{"type": "$dep", "predecessor": {"name": "Z", "indexes": "0"},
                    "condition": {"operation": "Eq", "value": "0", "value_type": "usize"}}]})",
       refused},
      {"a barrier", R"({"name": "N", "factor": 4, "function": "noop",
          "args": [{"type": "$barrier", "predecessor": {"name": "Z", "indexes": "0-3", "group_by": 2}}]})",
       refused},
      {"a node condition's argument", R"({"name": "N", "function": "noop", "args": [],
          "condition": {"operation": "Eq", "value": "0", "value_type": "usize", "function": "noop",
                        "args": [{"type": "$res", "predecessor": {"name": "Z", "indexes": "0"}}]}})",
       refused},
      {"a node of factor 0 after it", R"({"name": "N", "factor": 0, "function": "noop",
          "args": [{"type": "$res", "predecessor": {"name": "Z", "indexes": "0"}}]})",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = graph(std::string(kEmpty) + c.node);
    if (c.message.empty()) {
      // "<nothing thrown>" means compilation returned normally.
      EXPECT_EQ(fatal_of([&] { compile(load_text(text)); }), "<nothing thrown>");
    } else {
      EXPECT_EQ(fatal_of([&] { compile(load_text(text)); }), c.message);
    }
  }
  // A node of factor 0 may also wait for one with instances.
  EXPECT_EQ(fatal_of([&] {
              compile(load_text(graph(R"({"name": "A", "factor": 2, "function": "noop", "args": []},
                  {"name": "N", "factor": 0, "function": "noop",
                   "args": [{"type": "$res", "predecessor": {"name": "A", "indexes": "0"}}]})")));
            }),
            "<nothing thrown>");
}

// ---- each predecessor read through the argument that its count comes from ---------------------

TEST(Compile, PredecessorTablesFollowTheCountedArgument) {
  struct Case {
    std::string file;
    std::uint64_t count;
  };
  // Both nodes wait for all 8 instances of A: their edge must let all 8 through.
  const std::vector<Case> cases = {{"predecessor_read_twice.json", 8}, {"barrier_after_window.json", 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const GraphCompiled compiled = compile(load_file("compile/" + c.file));
    EXPECT_EQ(compiled.dep_counts[1], c.count);
    // No window is kept for A, and the one edge is open from 0 with no end, so all 8 instances
    // reach node 1.
    EXPECT_FALSE(compiled.pred_windows[1][0]);
    ASSERT_EQ(compiled.successor_arena.edges.size(), 1u);
    EXPECT_EQ(compiled.successor_arena.edges[0].lo, 0u);
    EXPECT_EQ(compiled.successor_arena.edges[0].hi, kNoWindow);
  }
}

TEST(Compile, AResultReadOnlyByANodeConditionIsStored) {
  // A's result is read only by B's node condition: it is stored although A's successor_count is 0.
  const GraphCompiled c = compile(load_file("compile/condition_reads_result.json"));
  EXPECT_TRUE(entry(c, "A").store_result);
  EXPECT_EQ(entry(c, "A").successor_count, 0u);
  EXPECT_FALSE(entry(c, "B").store_result);
  EXPECT_FALSE(entry(c, "B").resolve_on_worker);
}

// ---- BuildError -----------------------------------------------------------------------------

TEST(BuildError, DisplaysWithItsPrefix) {
  // message() is the bare text; to_string and fmt formatting add the "invalid config: " prefix.
  const BuildError e("slots must be between 1 and 64");
  EXPECT_EQ(e.message(), "slots must be between 1 and 64");
  EXPECT_EQ(e.to_string(), "invalid config: slots must be between 1 and 64");
  EXPECT_EQ(fmt::format("{}", e), "invalid config: slots must be between 1 and 64");
}

}  // namespace
}  // namespace quarn_core

namespace quarn_core {
namespace {

// Memory follows what the file describes: an init object's values are held once, whatever the
// number of arguments that refer to it, and the predecessor tables hold only the pairs named.
TEST(CompileMemory, ArgumentsReferringToOneObjectShareItsValues) {
  // Thirty-two arguments, each a $ref to "three".
  std::string refs;
  for (int i = 0; i < 32; ++i) refs += std::string(i ? "," : "") + R"({"type": "$ref", "value": "three"})";
  const GraphCompiled c = compile(load_text(graph(R"({"name": "A", "function": "noop", "args": [)" + refs + "]}")));
  const ArgCacheEntry& args = c.node_cache[0].args;
  // One multi-ref entry per argument, each holding the object's three values.
  ASSERT_EQ(args.multi_ref_values.size(), 32u);
  for (const ObjectValues& v : args.multi_ref_values) {
    EXPECT_EQ(v, (ObjectValues{CmTypes::I32(5), CmTypes::I32(5), CmTypes::I32(5)}));
    EXPECT_TRUE(v.shares(c.objects[3]));  // the object "three" itself, not a copy
  }
}

TEST(CompileMemory, PredecessorTablesHoldOnlyTheNamedPairs) {
  constexpr std::size_t kNodes = 3000;
  std::string nodes = R"({"name": "n0", "factor": 2, "function": "noop", "args": []})";
  for (std::size_t i = 1; i < kNodes; ++i) {
    // A chain of 3000 nodes of factor 2, each reading its predecessor's index 1; equal factors and
    // a single index give each node one fixed offset of 1.
    nodes += fmt::format(
        R"(,{{"name": "n{}", "factor": 2, "function": "noop",
              "args": [{{"type": "$res", "predecessor": {{"name": "n{}", "indexes": "1"}}}}]}})",
        i, i - 1);
  }
  const GraphCompiled c = compile(load_text(graph(nodes)));
  ASSERT_EQ(c.node_count, kNodes);
  // One offset per node except the first, and no windows or groups.
  EXPECT_EQ(c.pred_offsets.entry_count(), kNodes - 1);
  EXPECT_EQ(c.pred_windows.entry_count(), 0u);
  EXPECT_EQ(c.pred_group_by.entry_count(), 0u);
  const NodeCacheEntry& last = c.node_cache.back();
  EXPECT_EQ(last.pred_index_counts.size(), kNodes - 1);  // read as a list up to the predecessor's id
  // One entry is stored; the other ids read as 0.
  EXPECT_EQ(last.pred_index_counts.entries().size(), 1u);
  EXPECT_EQ(last.pred_index_counts[kNodes - 2], 1u);
  EXPECT_EQ(last.pred_index_counts[0], 0u);
  EXPECT_EQ(c.pred_offsets[kNodes - 1][kNodes - 2], std::optional<std::int64_t>{1});
  // A pair the graph does not name reads as absent, as does a node id past the end.
  EXPECT_FALSE(c.pred_offsets[kNodes - 1][kNodes - 3]);
  EXPECT_FALSE(c.pred_offsets[kNodes][0]);  // beyond the nodes: absent
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Memory running out while a graph loads or compiles ends in the fatal error (status 101 at the
// program's top), never in std::terminate.
TEST(CompileMemoryDeathTest, ExhaustionIsAFatalError) {
  // The threadsafe style runs the child by re-executing the test binary, so the address-space
  // limit below is set in a fresh process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string text = R"({"initializations": [{"name": "big", "factor": 16000000,
      "args": [{"type": "usize", "value": "1"}]}], "nodes": []})";
  // Runs in the child: it caps the address space and loads an init object of 16000000 values,
  // which must run out of memory under that cap.
  const auto load_in_256_mib = [&text] {
    rlimit limit{};
    // 256 << 20 bytes is 256 MiB, used for both the soft and the hard limit.
    limit.rlim_cur = limit.rlim_max = std::size_t{256} << 20;
    setrlimit(RLIMIT_AS, &limit);
    try {
      (void)from_json_str(text, 4);
    } catch (const base::FatalError& e) {
      // A FatalError becomes exit status 101 with its text on stderr; _Exit ends the child at
      // once, without destructors or atexit handlers.
      std::fprintf(stderr, "%s\n", e.what());
      std::_Exit(101);
    }
    // A load that succeeds exits with 0, which fails the expectation of 101.
    std::_Exit(0);
  };
  // The third argument is matched against the child's stderr.
  EXPECT_EXIT(load_in_256_mib(), testing::ExitedWithCode(101), "Out of memory while loading the graph");
}
#endif

}  // namespace
}  // namespace quarn_core

namespace quarn_core {
namespace {

// A barrier waits for its predecessor's window or group, never for one instance: a single index
// on equal factors gives a data argument a fixed offset, and a barrier none.
TEST(Compile, ABarrierArgumentNeverGetsAFixedOffset) {
  struct Case {
    const char* type;
    bool offset;
  };
  // With equal factors 4 and the single index 1, $res and $dep get offset 1 and the target mark,
  // while $barrier gets neither and its edge has offset 0.
  for (const Case c : {Case{"$res", true}, Case{"$dep", true}, Case{"$barrier", false}}) {
    SCOPED_TRACE(c.type);
    const GraphCompiled compiled = compile(load_text(graph(fmt::format(
        R"({{"name": "A", "factor": 4, "function": "noop", "args": []}},
           {{"name": "B", "factor": 4, "function": "noop",
             "args": [{{"type": "{}", "predecessor": {{"name": "A", "indexes": "1"}}}}]}})",
        c.type))));
    EXPECT_EQ(compiled.pred_offsets[1][0].has_value(), c.offset);
    ASSERT_EQ(compiled.successor_arena.edges.size(), 1u);
    EXPECT_EQ(compiled.successor_arena.edges[0].target, c.offset);
    EXPECT_EQ(compiled.successor_arena.edges[0].offset, c.offset ? 1 : 0);
  }
}

// Every result argument counts toward one_to_one, a conditioned one too: a node with two result
// arguments from its predecessor is no one-to-one follower. The loader always makes such a node a
// condition task (which rules one_to_one out first), so the graph here is given without that mark,
// as compilation may be handed it.
TEST(Compile, ConditionedResultArgumentsCountTowardOneToOne) {
  struct Case {
    const char* name;
    const char* args;
    bool one_to_one;
  };
  const std::vector<Case> cases = {
      {"one result argument", R"([{"type": "$res", "predecessor": {"name": "A", "indexes": "0"}}])", true},
      {"and a conditioned one",
       R"([{"type": "$res", "predecessor": {"name": "A", "indexes": "0"},
            "condition": {"operation": "Eq", "value": "1", "value_type": "i32"}},
           {"type": "$res", "predecessor": {"name": "A", "indexes": "0"}}])",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphSpec spec = load_text(graph(fmt::format(
        R"({{"name": "A", "factor": 4, "function": "noop", "args": []}},
           {{"name": "B", "factor": 4, "function": "noop", "args": {}}})",
        c.args)));
    // Clearing condition_nodes removes the condition-task mark the loader gives B, so the
    // one_to_one rule itself decides.
    spec.graph.condition_nodes.clear();
    const GraphCompiled compiled = compile(std::move(spec));
    // The node's flag and its incoming edge's flag agree in both rows.
    EXPECT_EQ(compiled.node_cache[1].one_to_one, c.one_to_one);
    ASSERT_EQ(compiled.successor_arena.edges.size(), 1u);
    EXPECT_EQ(compiled.successor_arena.edges[0].one_to_one, c.one_to_one);
  }
}

}  // namespace
}  // namespace quarn_core
