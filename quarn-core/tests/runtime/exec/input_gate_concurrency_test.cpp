// The input gate's hand-over between a task that is being held and the resolution of the result
// it misses, with that resolution injected at the two race points of the holding side: before the
// task is registered (its second look must see the result and keep the task) and after it (the
// scan takes the task; the holder must not keep it as well).

#include "runtime/exec/input_gate.hpp"
#include "../slot_fixture.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quarn_core::runtime::testing::slots {
namespace {

#if QUARN_RACE_HOOKS
NodeInfo instance_of(NodeId node, std::size_t index, std::uint32_t generation) {
  NodeInfo t;
  t.slot = 0;
  t.index = index;
  t.count = 1;
  t.generation = generation;
  t.node_id = node;
  return t;
}

// The producer that the hook plays: Q's result is stored and its resolution scans the held list.
struct Producer {
  ResolveCtx* shared = nullptr;
  RacePoint at = RacePoint::ReadsMissing;
  bool done = false;
  std::vector<HeldTask> released;
};
Producer PRODUCER;

void produce_at(RacePoint p) {
  if (PRODUCER.done || p != PRODUCER.at) return;
  PRODUCER.done = true;
  ResolveCtx& s = *PRODUCER.shared;
  s.result_map->set(instance_of(1, 0, 5), CmTypes::U64(7));
  s.slot(0).processing_count.fetch_add(0, std::memory_order_seq_cst);
  take_released(s, 0, 1, 0, 1, PRODUCER.released);
}
#endif

class InputGateHandOver : public ::testing::TestWithParam<RacePoint> {};

TEST_P(InputGateHandOver, TheTaskGoesOutExactlyOnce) {
#if !QUARN_RACE_HOOKS
  GTEST_SKIP() << "race points are compiled out of this build";
#else
  // S_0 reads P_0 (stored) and Q_0 (stored by the injected producer).
  Stepper st(
      graph_of({tick_node(0, "P", 1), tick_node(1, "Q", 1), tick_node(2, "S", 1, res_of("P", "0") + res_of("Q", "0"))}),
      {});
  st.slot(0).generation.store(5);
  st.s().result_map->set(instance_of(0, 0, 5), CmTypes::U64(3));
  NodeInfo s0 = instance_of(2, 0, 5);
  PRODUCER = Producer{&st.s(), GetParam(), false, {}};
  base::TestHook<RacePoint>::install(&produce_at);
  std::vector<NodeInfo> also;
  const bool admitted = admit_or_hold(st.s(), s0, false, also);
  EXPECT_TRUE(also.empty());
  base::TestHook<RacePoint>::install(nullptr);
  ASSERT_TRUE(PRODUCER.done);
  // Whoever took it, exactly one of the two sends it, and nothing is left held.
  EXPECT_EQ((admitted ? 1u : 0u) + PRODUCER.released.size(), 1u);
  EXPECT_EQ(st.slot(0).held.load(), 0u);
  if (GetParam() == RacePoint::ReadsMissing) {
    EXPECT_TRUE(admitted) << "the scan ran before the task was held";
  } else {
    EXPECT_EQ(PRODUCER.released.size(), 1u) << "the scan found the task held";
  }
#endif
}

INSTANTIATE_TEST_SUITE_P(RacePoints, InputGateHandOver, ::testing::Values(RacePoint::ReadsMissing, RacePoint::TaskHeld),
                         [](const auto& info) {
                           return std::string(info.param == RacePoint::ReadsMissing ? "BeforeTheTaskIsHeld"
                                                                                    : "AfterTheTaskIsHeld");
                         });

// A task missing two results is filed under the first; the producer of that result, injected at
// the same two race points, moves it under the second. Whatever the order, the producer of the
// second result finds it there and it goes out exactly once, after both.
#if QUARN_RACE_HOOKS
void produce_first_at(RacePoint p) {
  if (PRODUCER.done || p != PRODUCER.at) return;
  PRODUCER.done = true;
  ResolveCtx& s = *PRODUCER.shared;
  s.result_map->set(instance_of(0, 0, 5), CmTypes::U64(3));
  s.slot(0).processing_count.fetch_add(0, std::memory_order_seq_cst);
  take_released(s, 0, 0, 0, 1, PRODUCER.released);
}
#endif

class InputGateRefiling : public ::testing::TestWithParam<RacePoint> {};

TEST_P(InputGateRefiling, ARunMissingTwoResultsGoesOutOnceAfterTheSecond) {
#if !QUARN_RACE_HOOKS
  GTEST_SKIP() << "race points are compiled out of this build";
#else
  Stepper st(
      graph_of({tick_node(0, "P", 1), tick_node(1, "Q", 1), tick_node(2, "S", 1, res_of("P", "0") + res_of("Q", "0"))}),
      {});
  st.slot(0).generation.store(5);
  NodeInfo s0 = instance_of(2, 0, 5);
  PRODUCER = Producer{&st.s(), GetParam(), false, {}};
  base::TestHook<RacePoint>::install(&produce_first_at);
  std::vector<NodeInfo> also;
  const bool admitted = admit_or_hold(st.s(), s0, false, also);
  base::TestHook<RacePoint>::install(nullptr);
  ASSERT_TRUE(PRODUCER.done);
  EXPECT_FALSE(admitted) << "Q's result is still missing";
  EXPECT_TRUE(PRODUCER.released.empty());
  EXPECT_EQ(st.slot(0).held.load(), 1u);
  // P's result again: nothing waits for it any more.
  std::vector<HeldTask> released;
  take_released(st.s(), 0, 0, 0, 1, released);
  EXPECT_TRUE(released.empty());
  st.s().result_map->set(instance_of(1, 0, 5), CmTypes::U64(7));
  st.slot(0).processing_count.fetch_add(0, std::memory_order_seq_cst);
  take_released(st.s(), 0, 1, 0, 1, released);
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0].task.node_id, 2u);
  EXPECT_FALSE(released[0].task.skipped);
  EXPECT_EQ(st.slot(0).held.load(), 0u);
#endif
}

INSTANTIATE_TEST_SUITE_P(RacePoints, InputGateRefiling, ::testing::Values(RacePoint::ReadsMissing, RacePoint::TaskHeld),
                         [](const auto& info) {
                           return std::string(info.param == RacePoint::ReadsMissing ? "BeforeTheTaskIsHeld"
                                                                                    : "AfterTheTaskIsHeld");
                         });

}  // namespace
}  // namespace quarn_core::runtime::testing::slots
