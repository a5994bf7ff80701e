// Frames in slots step by step: assignment, completion, restart with the next frame, hand-over
// to a Buffering slot. Tasks are kept by the scheduler and run when the test drains them, and a
// test chooses which slot a check pass may complete by the slot's `needs_check`.

#include "../slot_fixture.hpp"

#include "runtime/run/resolution_loop.hpp"

#include "base/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarn_core::runtime::testing::slots {
namespace {

// A (initial, 2 instances) feeds B (counted): a frame is done once B ran.
std::string two_step() { return graph_of({tick_node(0, "A", 2), tick_node(1, "B", 1, res_of("A", "0-1"))}); }

NodeInfo key(std::size_t slot, NodeId node, std::size_t index) {
  NodeInfo k;
  k.slot = slot;
  k.node_id = node;
  k.index = index;
  return k;
}

// Runs all work, then lets a check pass look at slot `s` only.
void complete_only(Stepper& st, std::size_t s) {
  st.drain();
  for (std::size_t i = 0; i < st.s().config.slots; ++i) st.slot(i).needs_check.store(false);
  st.slot(s).needs_check.store(true);
  st.check();
}

std::vector<std::string> slot_infos(const base::LogCapture& cap) {
  std::vector<std::string> out;
  for (const auto& ev : cap.events()) {
    if (ev.target == kSlotManagementTarget && ev.level == base::Level::Info) {
      out.push_back(fmt::format("{} slot={} completed={} active={}", ev.message, base::field(ev, "slot"),
                                base::field(ev, "completed"), base::field(ev, "active")));
    }
  }
  return out;
}

using Running = std::vector<std::pair<std::uint64_t, std::size_t>>;

// ---- initial tasks and assignment -----------------------------------------------------------

TEST(InitialNodes, OneTaskPerInstanceOfEachInitialNodeForEachSlotInOrder) {
  Stepper st(graph_of({tick_node(0, "A", 2), tick_node(1, "B", 1, res_of("A", "0")), tick_node(2, "C", 1)}), {});
  std::vector<std::tuple<std::size_t, std::size_t, std::size_t>> got;
  for (const NodeInfo& t : initial_nodes(*st.s().graph, {3, 1})) {
    EXPECT_EQ(t.count, 1u);
    EXPECT_EQ(t.generation, 0u);
    EXPECT_FALSE(t.is_post);
    got.emplace_back(t.slot, t.node_id, t.index);
  }
  EXPECT_EQ(got, (std::vector<std::tuple<std::size_t, std::size_t, std::size_t>>{
                     {3, 0, 0}, {3, 0, 1}, {3, 2, 0}, {1, 0, 0}, {1, 0, 1}, {1, 2, 0}}));
  EXPECT_TRUE(initial_nodes(*st.s().graph, {}).empty());
}

TEST(AssignFrame, TheLastAssignedSlotFirstThenTheNextFreeOneInTurn) {
  for (const bool priority : {false, true}) {
    SCOPED_TRACE(priority ? "slot priority" : "no slot priority");
    Stepper st(two_step(), {.slots = 4, .slot_priority = priority});
    SlotData& sd = *st.s().slot_data;
    // Slot 1 last assigned and Active, slots 2 and 3 occupied, slot 0 free.
    sd.last_assigned.store(1);
    EXPECT_EQ(assign_frame_to_available_slot(st.s(), 10), (SlotAssignment{1, true}));
    sd.last_assigned.store(2);
    ASSERT_TRUE(assign_frame_to_available_slot(st.s(), 11));
    sd.last_assigned.store(3);
    ASSERT_TRUE(assign_frame_to_available_slot(st.s(), 12));
    sd.last_assigned.store(1);
    const std::uint64_t gen0 = st.slot(0).generation.load();

    // Looked at in the order 2, 3, 0.
    const auto got = assign_frame_to_available_slot(st.s(), 13);
    EXPECT_EQ(got, (SlotAssignment{0, !priority}));
    EXPECT_EQ(sd.last_assigned.load(), 0u);
    EXPECT_EQ(st.frame_of(0), 13u);
    EXPECT_EQ(st.state(0), priority ? SlotState::Buffering : SlotState::Active);
    EXPECT_EQ((sd.active_bitmap.load() & 1) != 0, !priority);
    EXPECT_EQ(st.slot(0).generation.load(), priority ? gen0 : gen0 + 1);
    EXPECT_EQ(st.running().back(), (std::pair<std::uint64_t, std::size_t>{13, 0}));

    // A frame that holds a slot keeps it; nothing changes.
    const Running before = st.running();
    EXPECT_EQ(assign_frame_to_available_slot(st.s(), 11), (SlotAssignment{2, false}));
    EXPECT_EQ(st.running(), before);
    // Every slot occupied.
    EXPECT_EQ(assign_frame_to_available_slot(st.s(), 14), std::nullopt);
  }
}

TEST(AssignFrame, ASingleOccupiedSlotHasNoRoom) {
  Stepper st(two_step(), {.slots = 1});
  EXPECT_EQ(assign_frame_to_available_slot(st.s(), 0), (SlotAssignment{0, true}));
  EXPECT_EQ(assign_frame_to_available_slot(st.s(), 1), std::nullopt);
}

TEST(AssignFrame, AFrameIsNotCompletedBeforeItsInitialTasksAreQueued) {
  // Every node is initial: between the assignment and the dispatch of the initial tasks every
  // count of the slot reads 0.
  Stepper st(graph_of({tick_node(0, "A", 1)}), {.slots = 2, .max_frames = 4});
  ASSERT_EQ(assign_frame_to_available_slot(st.s(), 0), (SlotAssignment{0, true}));
  st.check();
  EXPECT_EQ(st.s().telemetry->frames_completed.load(), 0u);
  dispatch_nodes(st.s(), initial_nodes(*st.s().graph, {0}), ThreadCtx{0, 0, st.timing_slot(), nullptr});
  st.drain();
  st.check();
  EXPECT_EQ(st.s().telemetry->frames_completed.load(), 1u);
  EXPECT_EQ(PROBE.runs_of(0, 0), 1u);
}

TEST(AssignFrame, TheInitialPreparationQueuesNothingForAFrameAnotherThreadActivated) {
  // A packet pass gave frame 0 its slot and queued its initial tasks before thread 0's initial
  // preparation ran: only frame 1's tasks may be added.
  Stepper st(two_step(), {.slots = 2, .max_frames = 4});
  ASSERT_EQ(assign_frame_to_available_slot(st.s(), 0), (SlotAssignment{0, true}));
  dispatch_nodes(st.s(), initial_nodes(*st.s().graph, {0}), ThreadCtx{0, 0, st.timing_slot(), nullptr});
  ASSERT_EQ(st.keeper->size(), 2u);
  EXPECT_TRUE(initial_preparation(st.s(), ThreadCtx{0, 0, st.timing_slot(), nullptr}));
  EXPECT_EQ(st.keeper->size(), 4u);
  EXPECT_EQ(st.running(), (Running{{0, 0}, {1, 1}}));
  st.drain();
  // Each instance of A and B once per frame.
  EXPECT_EQ(PROBE.runs_of(0, 0), 2u);
  EXPECT_EQ(PROBE.runs_of(0, 1), 2u);
  EXPECT_EQ(PROBE.runs_of(1, 0), 2u);
}

TEST(AssignFrame, TheInitialPreparationGivesNoSlotToAFrameAnotherThreadRanToItsEnd) {
  // Thread 0 started late: another thread gave frame 0 its slot, ran it and completed it (the slot
  // took frame 1) before the initial preparation. Frame 0 is not assigned again, and nothing of it
  // is queued a second time.
  Stepper st(two_step(), {.slots = 2, .max_frames = 4});
  ASSERT_EQ(assign_frame_to_available_slot(st.s(), 0), (SlotAssignment{0, true}));
  dispatch_nodes(st.s(), initial_nodes(*st.s().graph, {0}), ThreadCtx{0, 0, st.timing_slot(), nullptr});
  complete_only(st, 0);
  ASSERT_EQ(st.s().telemetry->frames_completed.load(), 1u);
  ASSERT_EQ(st.running(), (Running{{1, 0}}));
  const std::size_t queued = st.keeper->size();
  EXPECT_TRUE(initial_preparation(st.s(), ThreadCtx{0, 0, st.timing_slot(), nullptr}));
  EXPECT_EQ(st.keeper->size(), queued);
  EXPECT_EQ(st.running(), (Running{{1, 0}}));
  st.drain();
  EXPECT_EQ(PROBE.runs_of(0, 0), 2u);  // frames 0 and 1
  EXPECT_EQ(PROBE.runs_of(0, 1), 2u);
}

// ---- completion and restart -----------------------------------------------------------------

TEST(SlotLife, ThreeSlotsFiveFramesRestartWithCompletedPlusOccupied) {
  Stepper st(two_step(), {.slots = 3, .max_frames = 5});
  base::LogCapture cap("info");
  EXPECT_EQ(st.assign_initial(), (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(st.running(), (Running{{0, 0}, {1, 1}, {2, 2}}));

  complete_only(st, 1);
  EXPECT_EQ(st.frame_of(1), 3u);
  EXPECT_EQ(st.state(1), SlotState::Active);
  // The slot's results were cleared before its next frame's tasks run.
  EXPECT_FALSE(st.s().result_map->get(key(1, 0, 0)));
  EXPECT_TRUE(st.s().result_map->get(key(0, 0, 0)));

  complete_only(st, 0);
  EXPECT_EQ(st.frame_of(0), 4u);
  EXPECT_EQ(st.running(), (Running{{2, 2}, {3, 1}, {4, 0}}));

  for (std::size_t s : {2, 1, 0}) complete_only(st, s);
  for (std::size_t s = 0; s < 3; ++s) {
    EXPECT_EQ(st.state(s), SlotState::Inactive);
    EXPECT_EQ(st.frame_of(s), kNoFrame);
    // The last frames keep their results.
    EXPECT_TRUE(st.s().result_map->get(key(s, 0, 1)));
  }
  EXPECT_TRUE(st.running().empty());
  EXPECT_EQ(st.s().slot_data->active_bitmap.load(), 0u);
  EXPECT_EQ(st.s().telemetry->frames_completed.load(), 5u);
  EXPECT_EQ(PROBE.runs_of(1, 0), 5u);
  EXPECT_EQ(slot_infos(cap), (std::vector<std::string>{
                                 "slot completed frame, starting new slot=1 completed=1 active=2",
                                 "slot completed frame, starting new slot=0 completed=2 active=2",
                                 "slot completed, max frames reached slot=2 completed=3 active=2",
                                 "slot completed, max frames reached slot=1 completed=4 active=1",
                                 "slot completed, max frames reached slot=0 completed=5 active=0",
                             }));
}

TEST(SlotLife, OneSlotRestartsUntilMaxFramesThenStaysInactive) {
  Stepper st(two_step(), {.slots = 1, .max_frames = 4});
  base::LogCapture cap("info");
  st.assign_initial();
  std::vector<std::uint64_t> frames;
  for (int pass = 0; pass < 10 && st.state(0) != SlotState::Inactive; ++pass) {
    frames.push_back(st.frame_of(0));
    complete_only(st, 0);
  }
  EXPECT_EQ(frames, (std::vector<std::uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(st.state(0), SlotState::Inactive);
  EXPECT_EQ(st.s().telemetry->frames_completed.load(), 4u);
  EXPECT_EQ(PROBE.runs_of(0, 0), 4u);
  EXPECT_EQ(PROBE.runs_of(0, 1), 4u);
  const auto infos = slot_infos(cap);
  ASSERT_EQ(infos.size(), 4u);
  EXPECT_EQ(infos.back(), "slot completed, max frames reached slot=0 completed=4 active=0");
  // Further passes find nothing to do.
  st.slot(0).needs_check.store(true);
  st.check();
  EXPECT_EQ(st.s().telemetry->frames_completed.load(), 4u);
}

TEST(SlotLife, WithMaxFramesEqualToSlotsNoSlotRestartsOrClearsItsResults) {
  Stepper st(two_step(), {.slots = 2, .max_frames = 2});
  base::LogCapture cap("info");
  st.assign_initial();
  complete_only(st, 1);
  complete_only(st, 0);
  EXPECT_EQ(slot_infos(cap), (std::vector<std::string>{
                                 "slot completed, max frames reached slot=1 completed=1 active=1",
                                 "slot completed, max frames reached slot=0 completed=2 active=0",
                             }));
  for (std::size_t s = 0; s < 2; ++s) {
    EXPECT_EQ(st.state(s), SlotState::Inactive);
    EXPECT_TRUE(st.s().result_map->get(key(s, 0, 1)));
  }
  EXPECT_EQ(st.keeper->size(), 0u);
}

TEST(SlotLife, AnyOpenCountLeavesTheSlotAloneUntilTheNextCheck) {
  struct Case {
    std::string name;
    std::atomic<std::uint64_t> SlotCounters::*counter;
  };
  const std::vector<Case> cases = {
      {"a resolution in progress", &SlotCounters::processing_count},
      {"a task still queued, running or resolving", &SlotCounters::in_flight},
      {"a pending task", &SlotCounters::pending_tasks},
      {"a pending condition task", &SlotCounters::pending_cond_tasks},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stepper st(two_step(), {.slots = 1, .max_frames = 1});
    st.assign_initial();
    st.drain();
    SlotCounters& sc = st.slot(0);
    (sc.*c.counter).store(1);
    sc.needs_check.store(true);
    st.check();
    EXPECT_FALSE(sc.needs_check.load());  // consumed
    EXPECT_EQ(st.s().telemetry->frames_completed.load(), 0u);
    EXPECT_EQ(st.state(0), SlotState::Active);
    // The claim was not kept.
    EXPECT_TRUE(st.s().dep_counter->try_complete_slot(0));
    st.s().dep_counter->unmark_slot_completed(0);

    (sc.*c.counter).store(0);
    sc.needs_check.store(true);
    st.check();
    EXPECT_EQ(st.s().telemetry->frames_completed.load(), 1u);
  }
}

TEST(SlotLife, ASlotWithoutAFrameIsNeverCompleted) {
  // Every node is initial: an idle slot's counters all read 0.
  Stepper st(graph_of({tick_node(0, "A", 1)}), {.slots = 2, .max_frames = 10});
  st.assign_initial();
  st.drain();
  complete_only(st, 0);
  ASSERT_EQ(st.s().telemetry->frames_completed.load(), 1u);
  // Slot 1 is released by hand (as if its last frame had been counted), then looked at again.
  {
    std::unique_lock frames(st.s().slot_data->running_frames.mutex);
    std::unique_lock states(st.s().slot_data->slot_states.mutex);
    st.s().slot_data->slot_states.value[1] = SlotState::Inactive;
    auto& r = st.s().slot_data->running_frames.value;
    r.erase(std::remove_if(r.begin(), r.end(), [](const auto& p) { return p.second == 1; }), r.end());
  }
  const std::uint64_t gen = st.slot(1).generation.load();
  st.slot(1).needs_check.store(true);
  SlotCache cache{{1}, false};
  check_slots(st.s(), ThreadCtx{0, 0, st.timing_slot(), &st.conditions}, cache);
  EXPECT_EQ(st.s().telemetry->frames_completed.load(), 1u);
  EXPECT_EQ(st.slot(1).generation.load(), gen);
  EXPECT_TRUE(st.s().dep_counter->try_complete_slot(1));
}

TEST(SlotLife, ARestartedFrameIsLookedAtAgainAfterTheClaimIsReleased) {
  Stepper st(graph_of({tick_node(0, "A", 1)}), {.slots = 1, .max_frames = 3});
  st.assign_initial();
  st.drain();
  complete_only(st, 0);
  EXPECT_EQ(st.frame_of(0), 1u);
  // Frame 1's task may have finished while the claim was still held; the check is due anyway.
  EXPECT_TRUE(st.slot(0).needs_check.load());
}

// ---- slot priority --------------------------------------------------------------------------

TEST(SlotPriority, WithoutANetworkSectionTheCompletingSlotTakesTheNextFrame) {
  Stepper st(two_step(), {.slots = 2, .max_frames = 3, .slot_priority = true});
  EXPECT_EQ(st.assign_initial(), (std::vector<std::size_t>{0}));
  std::vector<std::uint64_t> frames;
  for (int pass = 0; pass < 10 && st.state(0) != SlotState::Inactive; ++pass) {
    frames.push_back(st.frame_of(0));
    st.drain();
    st.check();
  }
  EXPECT_EQ(frames, (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(st.s().telemetry->frames_completed.load(), 3u);
  EXPECT_EQ(st.state(1), SlotState::Inactive);
}

TEST(SlotPriority, CompletionHandsOverToTheFirstBufferingSlotAndResolvesItsPackets) {
  Stepper st(two_step(), {.slots = 3, .max_frames = 10, .slot_priority = true});
  // Node A stands for the received packets, as with a network section.
  st.s().graph->network_config = std::make_shared<GraphNetworkConfig>();
  EXPECT_EQ(assign_frame_to_available_slot(st.s(), 7), (SlotAssignment{0, true}));
  EXPECT_EQ(assign_frame_to_available_slot(st.s(), 8), (SlotAssignment{1, false}));
  EXPECT_EQ(assign_frame_to_available_slot(st.s(), 9), (SlotAssignment{2, false}));
  dispatch_nodes(st.s(), initial_nodes(*st.s().graph, {0}), ThreadCtx{0, 0, st.timing_slot(), nullptr});
  {
    std::unique_lock lock(st.s().slot_data->buffered_packets.mutex);
    st.s().slot_data->buffered_packets.value[1].emplace_back(key(1, 0, 0), CmTypes::U64(42));
  }
  const std::uint64_t gen1 = st.slot(1).generation.load();
  base::LogCapture cap("quarn_core::debug=debug");
  complete_only(st, 0);

  EXPECT_EQ(st.state(0), SlotState::Inactive);  // no restart with a network section
  EXPECT_EQ(st.state(1), SlotState::Active);
  EXPECT_EQ(st.state(2), SlotState::Buffering);
  EXPECT_EQ(st.s().slot_data->active_bitmap.load(), 0b010u);
  EXPECT_EQ(st.s().slot_data->last_assigned.load(), 1u);
  EXPECT_EQ(st.slot(1).generation.load(), gen1 + 1);
  EXPECT_TRUE(st.s().slot_data->buffered_packets.value[1].empty());
  EXPECT_EQ(st.s().result_map->get(key(1, 0, 0)), std::optional<CmTypes>(CmTypes::U64(42)));
  std::vector<std::string> lines;
  for (const auto& ev : cap.events()) lines.push_back(ev.message);
  auto has = [&](const std::string& m) { return std::find(lines.begin(), lines.end(), m) != lines.end(); };
  EXPECT_TRUE(has("Round-Robin: Activated slot 1 for frame 8 after completing slot 0"));
  EXPECT_TRUE(has("Spawning 2 initial nodes for activated slot 1"));
  EXPECT_TRUE(has("Processing 1 buffered network packets for activated slot 1"));

  // Slot 1's initial tasks and the task its packet released are queued; once they ran, slot 1
  // completes and hands over to slot 2.
  complete_only(st, 1);
  EXPECT_EQ(st.state(1), SlotState::Inactive);
  EXPECT_EQ(st.state(2), SlotState::Active);
  EXPECT_EQ(st.s().telemetry->frames_completed.load(), 2u);
}

}  // namespace
}  // namespace quarn_core::runtime::testing::slots
