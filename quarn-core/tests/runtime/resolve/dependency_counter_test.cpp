#include "runtime/resolve/dependency_counter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quarn_core {
namespace {

using buffers::make_word;
using buffers::NodeDependencyEntry;
using buffers::NodeInfo;
using quarn_types::CmTypes;
using Ready = std::vector<std::size_t>;

struct NodeShape {
  std::uint64_t factor = 1;
  std::optional<std::uint64_t> group_size{};
  bool barrier = false;
  bool condition = false;
  std::optional<std::uint64_t> barrier_group_by{};  // a barrier argument with this group_by
  std::size_t barrier_indexes = 0;                  // and this many predecessor indexes
};

Node make_node(const NodeShape& s, NodeId id = 0) {
  Node n;
  n.id = id;
  n.name = "node" + std::to_string(id);
  n.function = "noop";
  n.factor = s.factor;
  n.group_size = s.group_size;
  if (s.barrier || s.barrier_group_by) {
    Arg a;
    a.value = CmTypes::Barrier("wait");
    if (s.barrier_group_by) {
      Predecessor p;
      p.indexes.assign(s.barrier_indexes, 0);
      p.group_by = s.barrier_group_by;
      a.predecessor = p;
    }
    n.args.push_back(a);
  }
  if (s.condition) n.condition = NodeCondition{"noop", {}, CmTypes::None(), ConditionOp::Eq};
  return n;
}

NodeInfo instance(std::size_t slot, std::uint16_t node, std::size_t index) {
  NodeInfo k;
  k.slot = slot;
  k.node_id = node;
  k.index = index;
  k.count = 1;
  return k;
}

TEST(DependencyEntry, GroupingFromGroupSizeBarrierGroupByOrNone) {
  struct Case {
    const char* name;
    NodeShape shape;
    std::uint64_t total;
    std::size_t groups, group_size;
    std::uint32_t per_group;
    std::size_t per_instance;
  };
  const std::vector<Case> cases = {
      {"group_size 4 of 8", {.factor = 8, .group_size = 4}, 16, 2, 4, 8, 2},
      {"no group_size", {.factor = 8}, 16, 1, 8, 16, 2},
      {"group_size 0", {.factor = 8, .group_size = 0}, 16, 1, 8, 16, 2},
      {"group_size >= factor", {.factor = 8, .group_size = 8}, 16, 1, 8, 16, 2},
      {"factor 0", {.factor = 0}, 5, 1, 0, 5, 0},
      {"one instance", {.factor = 1}, 3, 1, 1, 3, 3},
      {"barrier group_by 2 of 4 indexes", {.factor = 8, .barrier_group_by = 2, .barrier_indexes = 4}, 4, 2, 4, 2, 0},
      {"barrier group_by 0", {.factor = 8, .barrier_group_by = 0, .barrier_indexes = 4}, 4, 1, 8, 4, 0},
      {"barrier group_by above the indexes", {.factor = 8, .barrier_group_by = 5, .barrier_indexes = 4}, 4, 1, 8, 4, 0},
      {"count above 32 bits keeps its low half",
       {.factor = 1},
       (std::uint64_t{1} << 32) + 3,
       1,
       1,
       3,
       (std::size_t{1} << 32) + 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NodeDependencyEntry e(make_node(c.shape), c.total);
    EXPECT_EQ(e.num_groups(), c.groups);
    EXPECT_EQ(e.group_size(), c.group_size);
    EXPECT_EQ(e.deps_per_group(), c.per_group);
    EXPECT_EQ(e.deps_per_instance(), c.per_instance);
  }
}

// One step of a worked example: a decrement and the instances it releases.
struct Step {
  std::uint32_t generation;
  std::optional<std::size_t> group;
  std::uint32_t amount;
  std::optional<std::size_t> target;
  Ready ready;
};

void run_steps(NodeDependencyEntry& e, const std::vector<Step>& steps) {
  Ready ready{99};
  for (std::size_t k = 0; k < steps.size(); ++k) {
    SCOPED_TRACE("step " + std::to_string(k));
    const Step& s = steps[k];
    e.decrease_and_get_ready_into(s.generation, s.group, s.amount, s.target, ready);
    EXPECT_EQ(ready, s.ready);
  }
}

TEST(DependencyEntry, ProgressiveReadinessReleasesInstancesAsTheGroupCountFalls) {
  // factor 8, groups of 4, 16 deps: each group starts at 8, 2 per instance.
  NodeDependencyEntry e(make_node({.factor = 8, .group_size = 4}), 16);
  run_steps(e, {{1, 0, 1, {}, {}},
                {1, 0, 1, {}, {0}},
                {1, 0, 1, {}, {}},
                {1, 0, 1, {}, {1}},
                {1, 0, 2, {}, {2}},
                {1, 0, 5, {}, {3}},  // saturates at 0
                {1, 0, 1, {}, {}},   // everything sent
                {1, 1, 8, {}, {4, 5, 6, 7}},
                {1, 2, 1, {}, {}}});  // no group 2
  EXPECT_EQ(e.remaining(0, 1), 0u);
  EXPECT_EQ(e.remaining_word(1), make_word(1, 0));
}

TEST(DependencyEntry, ProgressiveWithoutGroupDecrementsEveryGroup) {
  NodeDependencyEntry e(make_node({.factor = 4, .group_size = 2}), 8);  // two groups of 4 deps
  run_steps(e, {{0, {}, 2, {}, {0, 2}}, {0, {}, 2, {}, {1, 3}}});
}

TEST(DependencyEntry, ProgressiveWithNoDepsPerInstanceReleasesAtZeroAndWithNoDepsAtOnce) {
  NodeDependencyEntry slow(make_node({.factor = 4}), 3);  // 3 deps over 4 instances: 0 per instance
  run_steps(slow, {{0, {}, 1, {}, {}}, {0, {}, 1, {}, {}}, {0, {}, 1, {}, {0, 1, 2, 3}}});
  NodeDependencyEntry none(make_node({.factor = 3}), 0);
  run_steps(none, {{0, {}, 1, {}, {0, 1, 2}}, {0, {}, 1, {}, {}}});
}

TEST(DependencyEntry, ProgressiveTailPastTheLastWholeGroupGoesWithTheLastGroup) {
  NodeDependencyEntry e(make_node({.factor = 5, .group_size = 2}), 4);  // 2 groups of 2 deps, 1 each
  run_steps(e, {{0, 1, 1, {}, {2}}, {0, 1, 1, {}, {3, 4}}});
}

TEST(DependencyEntry, ProgressiveAfterTargetDecrementsReleasesEveryInstanceTheCountHasPassed) {
  // Target decrements lower the count without releasing by it; the next progressive decrement
  // releases every instance whose threshold the count has passed, not only those of its own step.
  NodeDependencyEntry e(make_node({.factor = 4}), 8);  // 2 per instance
  run_steps(e, {{1, {}, 4, 3, {3}}, {1, {}, 1, {}, {0, 1}}, {1, {}, 1, {}, {2}}, {1, {}, 2, {}, {}}});
}

TEST(DependencyEntry, ProgressiveConditionNodeReArmedIsReleasedAgain) {
  NodeDependencyEntry e(make_node({.factor = 2, .condition = true}), 2);
  run_steps(e, {{3, {}, 1, {}, {0}}, {3, {}, 1, {}, {1}}});
  e.reset_sent(0, 3);
  EXPECT_EQ(e.increment_dependency(0, 3), 1u);
  run_steps(e, {{3, {}, 1, {}, {0}}});
}

TEST(DependencyEntry, BarrierReadinessFiresOnceOnTheCrossingToZero) {
  NodeDependencyEntry e(make_node({.factor = 3, .barrier = true}), 3);
  run_steps(e, {{0, {}, 5, {}, {0, 1, 2}}, {0, {}, 1, {}, {}}});
  EXPECT_EQ(e.remaining(0, 0), 0u);
  // Without conditions no mark is read or written.
  EXPECT_EQ(e.sent_word(0), 0u);

  NodeDependencyEntry grouped(make_node({.factor = 8, .barrier_group_by = 2, .barrier_indexes = 4}), 4);
  run_steps(grouped, {{0, 1, 1, {}, {}}, {0, 1, 1, {}, {4, 5, 6, 7}}, {0, 0, 2, {}, {0, 1, 2, 3}}});

  NodeDependencyEntry never(make_node({.factor = 2, .barrier = true}), 0);
  run_steps(never, {{0, {}, 1, {}, {}}, {0, {}, 1, {}, {}}});
}

TEST(DependencyEntry, BarrierConditionNodeReArmedFiresAgainForTheReArmedInstanceOnly) {
  NodeDependencyEntry e(make_node({.factor = 3, .barrier = true, .condition = true}), 2);
  run_steps(e, {{4, {}, 2, {}, {0, 1, 2}}});
  // Instance 1's condition failed: re-arm it.
  e.reset_sent(1, 4);
  EXPECT_EQ(e.increment_dependency(1, 4), 1u);
  run_steps(e, {{4, {}, 1, {}, {1}}, {4, {}, 1, {}, {}}});
}

TEST(DependencyEntry, TargetReadinessReleasesTheTargetOnceOnTheFirstCall) {
  NodeDependencyEntry e(make_node({.factor = 4}), 8);
  run_steps(e, {{2, {}, 1, 3, {3}},
                {2, {}, 1, 3, {}},
                {2, {}, 1, 1, {1}},
                {2, {}, 1, 9, {}}});  // beyond the factor: only decrements
  EXPECT_EQ(e.remaining(0, 2), 4u);
}

TEST(DependencyEntry, BarrierIgnoresATarget) {
  NodeDependencyEntry e(make_node({.factor = 2, .barrier = true}), 1);
  run_steps(e, {{0, {}, 1, 1, {0, 1}}});
}

TEST(DependencyEntry, FirstDecrementOfANewGenerationStartsFromTheGroupCount) {
  NodeDependencyEntry e(make_node({.factor = 2}), 4);  // 2 per instance
  run_steps(e, {{7, {}, 4, {}, {0, 1}}});
  EXPECT_EQ(e.remaining_word(0), make_word(7, 0));
  run_steps(e, {{8, {}, 1, {}, {}}, {8, {}, 1, {}, {0}}, {8, {}, 2, {}, {1}}});
  EXPECT_TRUE(e.is_sent(0, 8));
  EXPECT_FALSE(e.is_sent(0, 9));
}

TEST(DependencyEntry, AStaleGenerationChangesNothing) {
  NodeDependencyEntry prog(make_node({.factor = 2}), 4);
  run_steps(prog, {{8, {}, 1, {}, {}}});
  const std::uint64_t word = prog.remaining_word(0);
  run_steps(prog, {{7, {}, 4, {}, {}}});
  EXPECT_EQ(prog.remaining_word(0), word);
  EXPECT_EQ(prog.increment_dependency(0, 7), 3u);
  EXPECT_EQ(prog.remaining_word(0), word);

  NodeDependencyEntry target(make_node({.factor = 2}), 4);
  run_steps(target, {{8, {}, 1, 0, {0}}, {7, {}, 1, 1, {}}});
  target.reset_sent(0, 7);
  EXPECT_TRUE(target.is_sent(0, 8));

  NodeDependencyEntry barrier(make_node({.factor = 2, .barrier = true}), 2);
  run_steps(barrier, {{8, {}, 1, {}, {}}, {7, {}, 2, {}, {}}, {8, {}, 1, {}, {0, 1}}});
}

// A node of one instance keeps its count word and its mark in the entry itself: every mode of
// release, re-arming and a new generation work on those words as on the arrays of wider nodes.
TEST(DependencyEntry, OneInstanceNodeReleasesOncePerGenerationInEveryMode) {
  NodeDependencyEntry prog(make_node({.factor = 1}), 3);
  run_steps(prog, {{5, {}, 1, {}, {}}, {5, {}, 2, {}, {0}}, {5, {}, 1, {}, {}}, {6, {}, 3, {}, {0}}});
  EXPECT_EQ(prog.remaining_word(0), make_word(6, 0));

  NodeDependencyEntry target(make_node({.factor = 1}), 2);
  run_steps(target, {{5, {}, 1, 0, {0}}, {5, {}, 1, 0, {}}, {6, {}, 1, 0, {0}}});
  EXPECT_TRUE(target.is_sent(0, 6));
  EXPECT_EQ(target.sent_word(0), make_word(6, 1));

  NodeDependencyEntry cond(make_node({.factor = 1, .condition = true}), 2);
  run_steps(cond, {{5, {}, 2, {}, {0}}});
  cond.reset_sent(0, 5);
  EXPECT_EQ(cond.increment_dependency(0, 5), 1u);
  run_steps(cond, {{5, {}, 1, {}, {0}}, {5, {}, 1, {}, {}}});

  NodeDependencyEntry barrier(make_node({.factor = 1, .barrier = true, .condition = true}), 2);
  run_steps(barrier, {{5, {}, 2, {}, {0}}});
  barrier.reset_sent(0, 5);
  EXPECT_EQ(barrier.increment_dependency(0, 5), 1u);
  run_steps(barrier, {{5, {}, 1, {}, {0}}, {5, {}, 1, {}, {}}});
}

// The workers' short walk steps a one-instance exact count by the decrements of one task or of
// several gathered at once: one exchange per step, from the fresh count in a new generation, the
// release on the step that leaves it at 0, and nothing changed for a caller of an older
// generation than the word's.
TEST(DependencyEntry, AStepOfSeveralDecrementsAtOnceOnAnExactCount) {
  NodeDependencyEntry e(make_node({.factor = 1}), 64);
  e.count_exactly();
  ASSERT_TRUE(e.single() && e.exact());
  struct Case {
    std::uint32_t generation, amount;
    std::uint32_t current, next;  // as the step sees them
    bool stale;
    std::uint64_t word;  // after it
  };
  const Case cases[] = {
      {7, 5, 64, 59, false, make_word(7, 59)},  // a new generation starts from the whole count
      {7, 1, 59, 58, false, make_word(7, 58)},  // one task's decrement
      {6, 40, 0, 0, true, make_word(7, 58)},    // an older generation changes nothing
      {7, 57, 58, 1, false, make_word(7, 1)},   // gathered, not reaching 0: no release
      {7, 1, 1, 0, false, make_word(7, 0)},     // the release
      {8, 64, 64, 0, false, make_word(8, 0)},   // a whole frame's decrements in one step
      {7, 64, 0, 0, true, make_word(8, 0)},     // stale again after the frame moved on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "generation " << c.generation << ", amount " << c.amount);
    const NodeDependencyEntry::SingleStep step = e.step_single(c.generation, c.amount);
    EXPECT_EQ(step.stale, c.stale);
    if (!c.stale) {
      EXPECT_EQ(step.current, c.current);
      EXPECT_EQ(step.next, c.next);
    }
    EXPECT_EQ(e.remaining_word(0), c.word);
  }
}

// A slot holds an entry per node: two entries share a 64-byte line, and none straddles two.
static_assert(sizeof(NodeDependencyEntry) == 32 && alignof(NodeDependencyEntry) == 32);

// The table is built by moving entries into place: a moved entry keeps its words, its arrays and
// its full-scan state, whether its words live in the entry or in arrays.
TEST(DependencyEntry, AMovedEntryKeepsItsWords) {
  std::vector<NodeDependencyEntry> entries;
  entries.emplace_back(make_node({.factor = 1}), 2);
  entries.emplace_back(make_node({.factor = 4, .group_size = 2}), 8);
  entries.emplace_back(make_node({.factor = 4}), 8);
  Ready ready;
  entries[0].decrease_and_get_ready_into(3, {}, 1, {}, ready);
  entries[1].decrease_and_get_ready_into(3, 1, 4, {}, ready);
  EXPECT_EQ(ready, (Ready{2, 3}));
  entries[2].decrease_and_get_ready_into(3, {}, 4, 3, ready);  // a target decrement: full scans from now on
  EXPECT_EQ(ready, Ready{3});
  std::vector<NodeDependencyEntry> moved;
  moved.reserve(1);
  for (auto& e : entries) moved.push_back(std::move(e));  // grows past its capacity: moves again
  run_steps(moved[0], {{3, {}, 1, {}, {0}}});
  run_steps(moved[1], {{3, 0, 4, {}, {0, 1}}, {3, 1, 1, {}, {}}});
  run_steps(moved[2], {{3, {}, 1, {}, {0, 1}}});
}

TEST(Counter, OutOfRangeSlotNodeOrGroupOnlyEmptiesTheList) {
  const std::vector<Node> nodes = {make_node({.factor = 4, .group_size = 2}, 0)};
  MultiThreadedCounter c(2, {4}, nodes);
  const std::string before = c.debug_info();
  Ready ready{1, 2};
  c.decrease_and_get_ready_into(2, 0, 0, {}, 1, {}, ready);
  EXPECT_TRUE(ready.empty());
  ready = {1};
  c.decrease_and_get_ready_into(0, 1, 0, {}, 1, {}, ready);
  EXPECT_TRUE(ready.empty());
  ready = {1};
  c.decrease_and_get_ready_into(0, 0, 0, 2, 1, {}, ready);
  EXPECT_TRUE(ready.empty());
  EXPECT_FALSE(c.increment_dependency(instance(2, 0, 0), 0).has_value());
  EXPECT_FALSE(c.increment_dependency(instance(0, 1, 0), 0).has_value());
  c.reset_sent(0, 0, 4, 0);
  EXPECT_EQ(c.debug_info(), before);
}

TEST(Counter, SlotsKeepTheirOwnCounts) {
  const std::vector<Node> nodes = {make_node({.factor = 1}, 0), make_node({.factor = 2}, 1)};
  MultiThreadedCounter c(2, {0, 2}, nodes);
  Ready ready;
  c.decrease_and_get_ready_into(1, 1, 0, {}, 2, {}, ready);
  EXPECT_EQ(ready, (Ready{0, 1}));
  c.decrease_and_get_ready_into(0, 1, 0, {}, 1, {}, ready);
  EXPECT_EQ(ready, (Ready{0}));
}

// The successor walk reaches the entry of a one-instance node through `entries()` and decrements
// it inline (`decrease_single`): only a node of one instance under one count without barrier takes
// that path, and it works on the counter's own words, slot by slot.
TEST(Counter, TheWalksShortPathServesOneInstanceNodesOnTheCountersOwnEntries) {
  const std::vector<Node> nodes = {make_node({.factor = 1}, 0), make_node({.factor = 1, .barrier = true}, 1),
                                   make_node({.factor = 3}, 2), make_node({.factor = 1, .condition = true}, 3)};
  MultiThreadedCounter c(2, {2, 2, 3, 1}, nodes);
  buffers::NodeDepMap* entries = c.entries();
  ASSERT_NE(entries, nullptr);
  EXPECT_TRUE(entries->find(1, 0)->single());
  EXPECT_FALSE(entries->find(1, 1)->single());
  EXPECT_FALSE(entries->find(1, 2)->single());
  EXPECT_TRUE(entries->find(1, 3)->single());

  Ready ready{7};
  EXPECT_FALSE(entries->find(1, 0)->decrease_single(4, 1, ready));
  EXPECT_TRUE(ready.empty());
  EXPECT_TRUE(entries->find(1, 0)->decrease_single(4, 1, ready));  // from exactly 1 to 0
  EXPECT_EQ(ready, Ready{0});
  EXPECT_EQ(c.node_dep_map().slot(1)[0].remaining_word(0), make_word(4, 0));
  EXPECT_EQ(c.node_dep_map().slot(0)[0].remaining_word(0), make_word(0, 2));  // the other slot's stays
  // The count at 0 already: not a count-out, and the mark lets the instance go once only.
  EXPECT_FALSE(entries->find(1, 0)->decrease_single(4, 1, ready));
  EXPECT_TRUE(ready.empty());
  // A stale generation changes nothing; the general call agrees with the short path.
  EXPECT_FALSE(entries->find(1, 0)->decrease_single(3, 2, ready));
  EXPECT_EQ(c.node_dep_map().slot(1)[0].remaining_word(0), make_word(4, 0));
  EXPECT_TRUE(c.decrease_and_get_ready_into(1, 0, 5, {}, 2, {}, ready));
  EXPECT_EQ(ready, Ready{0});
}

TEST(Counter, IncrementCountsATailInstanceInTheLastGroupAndSaturates) {
  const std::vector<Node> nodes = {make_node({.factor = 5, .group_size = 2}, 0)};
  MultiThreadedCounter c(1, {4}, nodes);
  EXPECT_EQ(c.increment_dependency(instance(0, 0, 4), 3), 3u);
  EXPECT_EQ(c.node_dep_map().slot(0)[0].remaining(1, 3), 3u);
  EXPECT_EQ(c.node_dep_map().slot(0)[0].remaining(0, 3), 2u);

  NodeDependencyEntry full(make_node({.factor = 1}), 0xFFFFFFFFu);
  EXPECT_EQ(full.increment_dependency(0, 0), 0xFFFFFFFFu);
}

TEST(Counter, CompletionClaimIsTakenOnceUntilGivenBack) {
  const std::vector<Node> nodes = {make_node({.factor = 1}, 0)};
  MultiThreadedCounter c(2, {0}, nodes);
  EXPECT_TRUE(c.try_complete_slot(1));
  EXPECT_FALSE(c.try_complete_slot(1));
  EXPECT_TRUE(c.try_complete_slot(0));
  EXPECT_FALSE(c.try_complete_slot(65));  // slot 65 shares bit 1
  c.unmark_slot_completed(1);
  EXPECT_TRUE(c.try_complete_slot(1));
  EXPECT_EQ(c.completed_slots(), 0b11u);
}

TEST(Counter, ReArmingClearsTheMarkBeforeTheCountSoACompletionInBetweenIsNotLost) {
  // A barrier condition node that fired; instance 1's condition failed and is re-armed while
  // another completion of the same frame arrives.
  const std::vector<Node> nodes = {make_node({.factor = 2, .barrier = true, .condition = true}, 0)};
  MultiThreadedCounter c(1, {1}, nodes);
  Ready ready;
  c.decrease_and_get_ready_into(0, 0, 5, {}, 1, {}, ready);
  ASSERT_EQ(ready, (Ready{0, 1}));

  Ready in_between{42};
  rearm_instance(c, instance(0, 0, 1), 5, [&] { c.decrease_and_get_ready_into(0, 0, 5, {}, 1, {}, in_between); });
  EXPECT_TRUE(in_between.empty());
  // Re-armed: the next completion fires the group again and releases instance 1, not 0.
  c.decrease_and_get_ready_into(0, 0, 5, {}, 1, {}, ready);
  EXPECT_EQ(ready, (Ready{1}));
}

TEST(Counter, DebugTextListsEntriesAndCompletedSlots) {
  const std::vector<Node> nodes = {make_node({.factor = 2, .barrier = true}, 0)};
  MultiThreadedCounter c(1, {2}, nodes);
  c.try_complete_slot(0);
  Ready ready;
  c.decrease_and_get_ready_into(0, 0, 1, {}, 1, {}, ready);
  EXPECT_EQ(c.debug_info(),
            "MultiThreadedCounter { \nnode_dep_map: NodeDepMap { slots: [[NodeDependencyEntry { remaining_deps: "
            "[4294967297], instances_sent: [0, 0], factor: 2, group_size: 2, num_groups: 1, deps_per_group: 2, "
            "deps_per_instance: 1, has_barrier: true, is_condition: false }]] }, \ncompleted_slots: [0] }");
}

}  // namespace
}  // namespace quarn_core
