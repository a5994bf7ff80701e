/*
 * Checks Graph::dependency_count_vec, which returns one dependency count per node, and the
 * DEPCOUNT debug lines it logs while it computes them. Each test builds a small graph with
 * make_node, captures log events with base::LogCapture, and compares the returned vector and the
 * filtered log lines with expected values. The table test pairs a predecessor P (id 0, no
 * arguments) with a node N (id 1) whose factor, grouping and arguments vary. The later tests cover
 * several predecessors, logging at info level, the fatal errors for an unknown predecessor and for
 * 64-bit overflow, and the order that counted_predecessors reports.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <quarn_testing/graphs.hpp>
#include <quarn_testing/log_events.hpp>
#include "base/fatal.hpp"
#include "base/log.hpp"
#include "graph/graph.hpp"

namespace quarn_core {
namespace {

using quarn_types::CmTypes;

using quarn_testing::barrier;
using quarn_testing::dep;
using quarn_testing::index_range;
using quarn_testing::make_node;
using quarn_testing::res;

// Returns a copy of the argument with an equality condition against I32(1) attached, so the table
// can show that a condition leaves the count unchanged.
Arg conditioned(Arg a) {
  a.condition = ArgCondition{ConditionOp::Eq, CmTypes::I32(1)};
  return a;
}

// The DEPCOUNT messages of one node, in order.
std::vector<std::string> depcount_lines(const std::vector<base::Event>& events, const std::string& node) {
  // Keeps debug-level events from the quarn_core::debug target whose message starts with DEPCOUNT
  // (rfind at position 0 is a prefix test) and contains "node=<name>,". The trailing comma stops
  // node "N" from also matching a node whose name only starts with N.
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.target != "quarn_core::debug" || e.level != base::Level::Debug) continue;
    if (e.message.rfind("DEPCOUNT", 0) != 0) continue;
    if (e.message.find("node=" + node + ",") == std::string::npos) continue;
    out.push_back(e.message);
  }
  return out;
}

// One table row: the two factors, N's optional group size and its arguments, N's expected count
// and N's expected DEPCOUNT lines. An empty group_size is logged as None and a set one as Some(n).
struct Case {
  std::string name;
  std::uint64_t pred_factor;  // node P, id 0, no arguments
  std::uint64_t factor;       // node N, id 1
  std::optional<std::uint64_t> group_size;
  std::vector<Arg> args;
  // Expected second entry of the returned vector. P's entry is expected to be 0 in every row
  // because P has no arguments.
  std::uint64_t count;
  std::vector<std::string> lines;  // N's DEPCOUNT lines
};

// Every FINAL line in the table fits threshold = total_dep_count / factor rounded down, with 0
// when the factor is 0. For example 5 / 2 gives 2, 6 / 4 gives 1, and 32 / 8 gives 4. A result
// window whose length equals N's factor adds that length, and any other index set adds P's whole
// factor: {0,1,2,4} has a gap and adds 8.
TEST(DependencyCountVec, WorkedExamplesAndTheirDebugLines) {
  // Barrier rows multiply: group_size 2 on factor 8 gives num_groups 4, and 4 × P's 8 = 32. The
  // barrier window 4-7 gives 2 groups × 4 = 8. With group_by, adding is num_barrier_groups ×
  // group_by: six indexes by 2 give 3 × 2 = 6, by 4 give 1 × 4 = 4, and by 0 give 1 × 0 = 0.
  const std::vector<Case> cases = {
      {"contiguous window of the node's factor adds its length",
       8,
       4,
       {},
       {res(0, index_range(0, 3))},
       4,
       {"DEPCOUNT FINAL: node=N, factor=4, total_dep_count=4, threshold=1"}},
      {"a window as long as the predecessor adds the predecessor's factor",
       8,
       4,
       {},
       {res(0, index_range(0, 7))},
       8,
       {"DEPCOUNT FINAL: node=N, factor=4, total_dep_count=8, threshold=2"}},
      {"a single index on a node of factor 1 is a window of 1",
       8,
       1,
       {},
       {res(0, {2})},
       1,
       {"DEPCOUNT FINAL: node=N, factor=1, total_dep_count=1, threshold=1"}},
      {"barrier without indexes on a grouped node counts per group",
       8,
       8,
       2,
       {barrier(0)},
       32,
       {"DEPCOUNT: node=N, factor=8, group_size=Some(2), num_groups=4, group_by=None, contributing=8, "
        "dep_count_before=0, adding=32",
        "DEPCOUNT FINAL: node=N, factor=8, total_dep_count=32, threshold=4"}},
      {"barrier grouped by 2 over six indexes",
       8,
       4,
       {},
       {barrier(0, index_range(0, 5), 2)},
       6,
       {"DEPCOUNT: node=N, factor=4, group_size=None, num_barrier_groups=3, group_by=2, indexes.len()=6, "
        "dep_count_before=0, adding=6",
        "DEPCOUNT FINAL: node=N, factor=4, total_dep_count=6, threshold=1"}},
      {"barrier grouped by 4 over six indexes",
       8,
       4,
       {},
       {barrier(0, index_range(0, 5), 4)},
       4,
       {"DEPCOUNT: node=N, factor=4, group_size=None, num_barrier_groups=1, group_by=4, indexes.len()=6, "
        "dep_count_before=0, adding=4",
        "DEPCOUNT FINAL: node=N, factor=4, total_dep_count=4, threshold=1"}},
      {"data argument with group_by adds its index count",
       8,
       2,
       {},
       {res(0, index_range(0, 4), 3)},
       5,
       {"DEPCOUNT FINAL: node=N, factor=2, total_dep_count=5, threshold=2"}},
      {"a later barrier wins over an earlier result argument",
       8,
       4,
       {},
       {res(0, index_range(0, 3)), barrier(0)},
       8,
       {"DEPCOUNT: node=N, factor=4, group_size=None, num_groups=1 (<=1), contributing=8, dep_count_before=0, "
        "adding=8",
        "DEPCOUNT FINAL: node=N, factor=4, total_dep_count=8, threshold=2"}},
      {"the first of two result arguments from one predecessor counts",
       8,
       4,
       {},
       {res(0, index_range(0, 3)), res(0, index_range(0, 7))},
       4,
       {"DEPCOUNT FINAL: node=N, factor=4, total_dep_count=4, threshold=1"}},
      // Edge cases.
      {"a node of factor 0 reports threshold 0",
       8,
       0,
       {},
       {res(0)},
       8,
       {"DEPCOUNT FINAL: node=N, factor=0, total_dep_count=8, threshold=0"}},
      {"group size equal to the factor is one group",
       8,
       4,
       4,
       {barrier(0)},
       8,
       {"DEPCOUNT: node=N, factor=4, group_size=Some(4), num_groups=1 (<=1), contributing=8, dep_count_before=0, "
        "adding=8",
        "DEPCOUNT FINAL: node=N, factor=4, total_dep_count=8, threshold=2"}},
      {"group size 0 is one group",
       8,
       4,
       0,
       {barrier(0)},
       8,
       {"DEPCOUNT: node=N, factor=4, group_size=Some(0), num_groups=1 (<=1), contributing=8, dep_count_before=0, "
        "adding=8",
        "DEPCOUNT FINAL: node=N, factor=4, total_dep_count=8, threshold=2"}},
      {"barrier grouped by 0 adds nothing",
       8,
       4,
       {},
       {barrier(0, index_range(0, 5), 0)},
       0,
       {"DEPCOUNT: node=N, factor=4, group_size=None, num_barrier_groups=1, group_by=0, indexes.len()=6, "
        "dep_count_before=0, adding=0",
        "DEPCOUNT FINAL: node=N, factor=4, total_dep_count=0, threshold=0"}},
      {"a barrier window of the node's factor adds its length",
       8,
       4,
       2,
       {barrier(0, index_range(4, 7))},
       8,
       {"DEPCOUNT: node=N, factor=4, group_size=Some(2), num_groups=2, group_by=None, contributing=4, "
        "dep_count_before=0, adding=8",
        "DEPCOUNT FINAL: node=N, factor=4, total_dep_count=8, threshold=2"}},
      {"negative indexes take part by signed comparison",
       8,
       4,
       {},
       {res(0, {-1, 0, 1, 2})},
       4,
       {"DEPCOUNT FINAL: node=N, factor=4, total_dep_count=4, threshold=1"}},
      {"indexes with a gap are no window",
       8,
       4,
       {},
       {res(0, {0, 1, 2, 4})},
       8,
       {"DEPCOUNT FINAL: node=N, factor=4, total_dep_count=8, threshold=2"}},
      {"a conditioned argument counts like any other",
       8,
       4,
       {},
       {conditioned(res(0, index_range(0, 3)))},
       4,
       {"DEPCOUNT FINAL: node=N, factor=4, total_dep_count=4, threshold=1"}},
      {"a dependency argument counts with the data arguments",
       8,
       4,
       {},
       {dep(0)},
       8,
       {"DEPCOUNT FINAL: node=N, factor=4, total_dep_count=8, threshold=2"}},
  };
  // Each row gets a fresh graph and a fresh capture, so no events carry over from one row to the
  // next. SCOPED_TRACE names the row in any failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Graph g;
    g.add_node(make_node(0, "P", c.pred_factor));
    g.add_node(make_node(1, "N", c.factor, c.args, c.group_size));
    // The capture starts after both nodes are added, so the compared lines are the ones logged
    // while dependency_count_vec runs.
    base::LogCapture capture;
    EXPECT_EQ(g.dependency_count_vec(), (std::vector<std::uint64_t>{0, c.count}));
    const auto events = capture.events();
    EXPECT_EQ(depcount_lines(events, "N"), c.lines);
    // P has no arguments, so its only line is FINAL with total 0 and threshold 0, whatever its
    // factor.
    EXPECT_EQ(depcount_lines(events, "P"),
              (std::vector<std::string>{
                  fmt::format("DEPCOUNT FINAL: node=P, factor={}, total_dep_count=0, threshold=0", c.pred_factor)}));
  }
}

// A (factor 8) and B (factor 3) feed N. The barrier on B contributes B's factor 3, and the window
// 0-3 on A matches N's factor 4, so N gets 3 + 4 = 7 and a threshold of 7 / 4 = 1. The later
// arguments on B and A repeat a predecessor and add nothing.
TEST(DependencyCountVec, SumsDistinctPredecessorsAndIgnoresLoopAndConditionArguments) {
  Graph g;
  g.add_node(make_node(0, "A", 8));
  g.add_node(make_node(1, "B", 3));
  Node n = make_node(2, "N", 4, {barrier(1), res(0, index_range(0, 3)), res(1, {0}), dep(0)});
  // Loop arguments and the node condition's arguments both name predecessors, yet neither changes
  // N's total.
  n.loop_args = std::vector<Arg>{res(0)};
  n.condition = NodeCondition{"noop", {res(1)}, CmTypes::Bool(true), ConditionOp::Eq};
  g.add_node(std::move(n));
  // L's only reference to A is through loop arguments, so its expected count is 0.
  Node only_loop = make_node(3, "L", 2);
  only_loop.loop_args = std::vector<Arg>{res(0)};
  g.add_node(std::move(only_loop));

  base::LogCapture capture;
  // N: barrier on B adds 3 first; then A through its window adds 4; B again and A again add nothing.
  EXPECT_EQ(g.dependency_count_vec(), (std::vector<std::uint64_t>{0, 0, 7, 0}));
  EXPECT_EQ(depcount_lines(capture.events(), "N"),
            (std::vector<std::string>{
                "DEPCOUNT: node=N, factor=4, group_size=None, num_groups=1 (<=1), contributing=3, dep_count_before=0, "
                "adding=3",
                "DEPCOUNT FINAL: node=N, factor=4, total_dep_count=7, threshold=1"}));
}

// A capture at info level receives no DEPCOUNT lines and, as the check shows, no events at all.
// The count is still 4 groups × 8 = 32.
TEST(DependencyCountVec, EmitsNothingWhenDebugIsOff) {
  Graph g;
  g.add_node(make_node(0, "P", 8));
  g.add_node(make_node(1, "N", 8, {barrier(0)}, 2));
  base::LogCapture capture("info");
  EXPECT_EQ(g.dependency_count_vec(), (std::vector<std::uint64_t>{0, 32}));
  EXPECT_TRUE(capture.events().empty());
}

TEST(DependencyCountVec, APredecessorBeyondTheNodeListIsFatal) {
  Graph g;
  g.add_node(make_node(0, "P", 8));
  // Built by hand: the loader only names nodes it has seen.
  Node n = make_node(1, "N", 4);
  n.args.push_back(res(7));
  g.nodes.push_back(std::move(n));
  // If the call returns instead of throwing, FAIL ends the test. The catch then checks the exact
  // fatal message, which names the node and the missing id 7.
  try {
    g.dependency_count_vec();
    FAIL() << "no fatal error";
  } catch (const base::FatalError& e) {
    EXPECT_EQ(e.message(), "Node 'N' names predecessor 7, which does not exist");
  }
}

// With no indexes, each result argument contributes its predecessor's whole factor, so the total
// is 2^63 + 2^63 = 2^64. That is one past 18446744073709551615, the largest uint64_t, and the sum
// is reported as fatal instead of wrapping to 0.
TEST(DependencyCountVec, ATotalBeyond64BitsIsFatal) {
  Graph g;
  g.add_node(make_node(0, "P", std::uint64_t{1} << 63));
  g.add_node(make_node(1, "Q", std::uint64_t{1} << 63));
  g.add_node(make_node(2, "N", 1, {res(0), res(1)}));
  try {
    g.dependency_count_vec();
    FAIL() << "no fatal error";
  } catch (const base::FatalError& e) {
    EXPECT_EQ(e.message(), "Dependency count of node 'N' exceeds 18446744073709551615");
  }
}

// Arguments res(0), res(1), barrier(1), res(0), dep(2) yield three entries. The barrier on 1 comes
// first. Predecessor 0 follows through args[0], because the second res(0) is dropped. Predecessor
// 2 comes last through the dependency argument. res(1) is dropped because 1 is already counted
// through its barrier.
TEST(CountedPredecessors, BarriersFirstThenTheFirstDataArgumentPerPredecessor) {
  const Node n = make_node(3, "N", 4, {res(0, {1}), res(1, {0}), barrier(1, {2}), res(0, {2}), dep(2)});
  const auto counted = counted_predecessors(n);
  ASSERT_EQ(counted.size(), 3u);
  EXPECT_EQ(counted[0].pred, 1);
  // Entries hold addresses inside n.args, so n must outlive counted and its argument vector must
  // not be resized while counted is in use.
  EXPECT_EQ(counted[0].arg, &n.args[2]);
  EXPECT_TRUE(counted[0].barrier);
  EXPECT_EQ(counted[1].pred, 0);
  EXPECT_EQ(counted[1].arg, &n.args[0]);
  EXPECT_FALSE(counted[1].barrier);
  EXPECT_EQ(counted[2].pred, 2);
  EXPECT_EQ(counted[2].arg, &n.args[4]);
}

}  // namespace
}  // namespace quarn_core
