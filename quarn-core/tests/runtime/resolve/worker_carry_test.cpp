// A worker's carry on its own, without a pool: the test thread plays a pool worker whose queues
// hold more work (`more_here`) and checks what the carry holds and what reaches the slot's counts.

#include "../frame_harness.hpp"
#include "../keeping_scheduler.hpp"

#include "runtime/resolve/successor_release.hpp"
#include "runtime/resolve/worker_carry.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quarn_core::runtime::testing {
namespace {

// a -> b (8 instances) -> j, which waits for all of b: j's exact count takes 8 decrements a
// frame, so b's tasks gather theirs. Two frame slots. Node ids: a 0, b 1, j 2.
constexpr NodeId kB = 1;
constexpr NodeId kJoin = 2;

struct CarryFixture : ::testing::Test {
  std::shared_ptr<KeepingScheduler> keeper = std::make_shared<KeepingScheduler>(2);
  std::shared_ptr<Engine> state;
  WorkerCarry& carry = WorkerCarry::mine();
  std::uint32_t g = 0;

  void SetUp() override {
    HarnessConfig cfg;
    cfg.exact_counts = true;
    cfg.slots = 2;
    cfg.workers = 2;
    const std::string json = R"({"nodes": [{"name": "a", "factor": 1, "function": "noop", "args": []},)"
                             R"( {"name": "b", "factor": 8, "function": "noop", "args": [)"
                             R"({"type": "$dep", "predecessor": {"name": "a", "indexes": "0"}}]},)"
                             R"( {"name": "j", "factor": 1, "function": "noop", "args": [)"
                             R"({"type": "$dep", "predecessor": {"name": "b", "indexes": "0-7"}}]}]})";
    state = build_state(json, cfg, 100, std::make_shared<SchedulerImpl>(std::shared_ptr<TaskScheduler>(keeper)));
    ASSERT_EQ(state->node(kB).plan.release, StepRelease::OneGathered) << "b's tasks gather towards j";
    // Eight of b's tasks and one more of the frame dispatched: nine units out.
    slot(0).generation.fetch_add(1);
    g = count_in_flight(*state, 0, 9);
  }
  void TearDown() override {
    (void)carry.give_back_all(false, true);
    keeper->kept.clear();
  }
  SlotCounters& slot(std::size_t s) { return state->slot(s); }
  std::uint32_t join_count() const { return state->dep_counter->entries()->find(0, kJoin)->remaining(0, g); }
  // The frame's other task finished here, more work to follow: its unit starts the carry (a
  // worker that carries nothing yet steps the count itself).
  void start_carry() {
    ASSERT_FALSE(carry.end_task(*state, 0, false, true));
    ASSERT_EQ(carry.units(), 1u);
  }
  // Task b[i] of slot 0 finished here with more work to follow: its decrement gathered, its unit
  // carried.
  void finish_b(std::size_t i) {
    carry.begin(0, kJoin);
    ASSERT_TRUE(carry.gather(slot(0), kJoin, g, 1, i));
    ASSERT_FALSE(carry.end_task(*state, 0, false, true));
  }
};

TEST_F(CarryFixture, AGatheredDecrementIsAppliedBeforeAStepOfAnyOtherKind) {
  start_carry();
  finish_b(0);
  finish_b(1);
  EXPECT_EQ(carry.units(), 3u);
  EXPECT_EQ(carry.gathered(), 2u);
  EXPECT_EQ(slot(0).in_flight.load(), 9u) << "carried units stay out";
  EXPECT_EQ(state->slot_data->carriers.load(), 1u);
  // Steps that do not overtake it: a task starting, and another step towards j.
  carry.begin(0, WorkerCarry::kTaskStart);
  carry.begin(0, kJoin);
  EXPECT_EQ(carry.gathered(), 2u);
  EXPECT_EQ(join_count(), 8u);
  // The last carried unit covers the gathered decrement: it is not handed on.
  EXPECT_FALSE(carry.take_units(slot(0), 3));
  EXPECT_TRUE(carry.take_units(slot(0), 2));
  EXPECT_EQ(carry.units(), 1u);
  // A step towards another successor, or towards several, applies it first.
  for (const std::uint32_t succ : {std::uint32_t{0}, WorkerCarry::kAnySucc}) {
    finish_b(2);
    carry.begin(0, succ);
    EXPECT_EQ(carry.gathered(), 0u) << "succ " << succ;
  }
  EXPECT_EQ(join_count(), 8u - 4u);
  EXPECT_EQ(carry.units(), 3u);
  EXPECT_TRUE(keeper->kept.empty()) << "j's count is not complete";
}

TEST_F(CarryFixture, ATaskOfAnotherSlotOrAPostTaskGivesTheCarryBack) {
  for (const std::size_t other : {std::size_t{1}, state->config.slots}) {
    SCOPED_TRACE(other == 1 ? "another frame slot" : "a post task");
    const std::uint64_t before = slot(0).in_flight.load();
    start_carry();
    finish_b(0);
    finish_b(1);
    carry.begin(other, WorkerCarry::kTaskStart);
    EXPECT_EQ(carry.units(), 0u);
    EXPECT_EQ(carry.state(), nullptr);
    EXPECT_EQ(slot(0).in_flight.load(), before - 3);
    EXPECT_EQ(state->slot_data->carriers.load(), 0u);
    EXPECT_EQ(join_count(), 8u - 2u * (other == 1 ? 1u : 2u)) << "the gathered decrement went first";
  }
}

TEST_F(CarryFixture, TheDecrementThatCompletesTheCountReleasesTheJoinWithACarriedUnit) {
  start_carry();
  for (std::size_t i = 0; i < 8; ++i) finish_b(i);
  EXPECT_EQ(join_count(), 8u) << "nothing stepped while gathering";
  EXPECT_FALSE(carry.give_back_all(false, true));
  EXPECT_EQ(join_count(), 0u);
  ASSERT_EQ(keeper->kept.size(), 1u) << "j sent";
  EXPECT_EQ(slot(0).in_flight.load(), 1u) << "j took one of the nine units; eight went back";
  EXPECT_EQ(state->slot_data->carriers.load(), 0u);
}

TEST_F(CarryFixture, DeferredCountsWaitForTheLastUnitToLeave) {
  const std::uint64_t pending = slot(0).pending_tasks.load();
  carry.defer_pending_done(slot(0), 3);
  // Without more work here the unit goes back at once, after the deferred counts.
  EXPECT_FALSE(carry.end_task(*state, 0, false, false));
  EXPECT_EQ(slot(0).pending_tasks.load(), pending - 3);
  EXPECT_EQ(slot(0).in_flight.load(), 8u);
  // Carried, the unit covers them: they stay deferred until the carry goes back.
  carry.defer_pending_done(slot(0), 2);
  EXPECT_FALSE(carry.end_task(*state, 0, false, true));
  EXPECT_EQ(carry.deferred_pending(), 2u);
  EXPECT_EQ(slot(0).pending_tasks.load(), pending - 3);
  EXPECT_FALSE(carry.give_back_all(false, true));
  EXPECT_EQ(carry.deferred_pending(), 0u);
  EXPECT_EQ(slot(0).pending_tasks.load(), pending - 5);
  EXPECT_EQ(slot(0).in_flight.load(), 7u);
}

}  // namespace
}  // namespace quarn_core::runtime::testing
