/*
 * Drives TimeBuffer through slot frames. A start stamps a slot, task times are filed under the
 * open frame, and a finish closes it, returns its SlotStats and folds it into store-wide
 * aggregates. The constructor takes the slot total, then how many of the highest-numbered slots
 * are system slots, then a flag and an optional warm-up count. System slots sum their steps into
 * per-step tallies and never count as frames. Frame slots feed all_frames, and once the warm-up
 * count of the earliest finishes across slots is used up, they also feed the steady aggregates.
 * Misuse is fatal, and its message is read through fatal_text.
 */
#include "timing/time_buffer/buffer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "store_builder.hpp"

namespace quarn_core::time_buffer {
namespace {

using testing::add_frame;
using testing::at_ns;
using ::testing::ElementsAre;
using testing::fatal_text;
using testing::kRuntime;

// Returns a copy of the entries filed under name, or an empty list if there are none.
std::vector<TaskEntry> entries(const SlotStats& stats, const std::string& name) {
  const auto it = stats.node_times.find(name);
  return it == stats.node_times.end() ? std::vector<TaskEntry>{} : it->second;
}

TEST(TimeBufferStore, SlotLifecycleFilesFramesInOrder) {
  // Three slots, the last of them a system slot. There is no warm-up, so every frame counts as
  // steady.
  TimeBuffer buffer(3, 1, false);
  const Duration d1 = Duration::from_nanos(100);
  const Duration d2 = Duration::from_nanos(250);

  // Entries recorded before the start belong to the frame that the start opens.
  buffer.add_task_time(0, "early", 4, d1);
  buffer.start_slot_processing_with_time(0, at_ns(5'000));
  buffer.add_task_time(0, "task", 4, d1);
  buffer.add_task_time(0, std::string("task"), kRuntime, d2);
  // 1'000'005'000 - 5'000 ns is exactly 1 s, hence Duration{1, 0}.
  const SlotStats first = buffer.finish_slot_processing_with_time(0, at_ns(1'000'005'000));

  EXPECT_EQ(first.slot, 0u);
  EXPECT_EQ(first.frame_index, 0u);
  EXPECT_EQ(first.duration, (Duration{1, 0}));
  EXPECT_EQ(first.node_times.size(), 2u);
  // Entries keep their order of arrival and the worker each came from.
  EXPECT_THAT(entries(first, "task"), ElementsAre(TaskEntry{4, d1}, TaskEntry{kRuntime, d2}));
  EXPECT_THAT(entries(first, "early"), ElementsAre(TaskEntry{4, d1}));

  // A frame without entries; a restarted start measures from the second stamp.
  buffer.start_slot_processing_with_time(0, at_ns(10'000));
  buffer.start_slot_processing_with_time(0, at_ns(20'000));
  // 20'700 - 20'000 = 700 ns; the 10'000 stamp is replaced, not kept.
  const SlotStats second = buffer.finish_slot_processing_with_time(0, at_ns(20'700));
  EXPECT_EQ(second.frame_index, 1u);
  EXPECT_TRUE(second.node_times.empty()) << "the open map was emptied by the first finish";
  EXPECT_EQ(second.duration, Duration::from_nanos(700));

  // Histories count per slot; an end before the start gives zero.
  buffer.start_slot_processing_with_time(2, at_ns(9'000));
  // The system slot ends 8'000 ns before it starts, and the duration is zero rather than wrapped.
  // Its frame_index counts from 0 for this slot alone.
  const SlotStats other = buffer.finish_slot_processing_with_time(2, at_ns(1'000));
  EXPECT_EQ(other.frame_index, 0u);
  EXPECT_EQ(other.duration, Duration{});

  EXPECT_EQ(buffer.finished(0), 2u);
  EXPECT_EQ(buffer.finished(1), 0u);
  EXPECT_EQ(buffer.finished(2), 1u);

  // Both frames of slot 0 are folded into the aggregates; the system slot's measurement is no frame.
  EXPECT_EQ(buffer.all_frames().count(), 2u);
  // One second plus 700 ns, from slot 0's two frames.
  EXPECT_EQ(buffer.all_frames().sum(), 1'000'000'700u);
  const TaskAggregates& tasks = buffer.steady_tasks();
  // "early" counts as a task too, hence two.
  ASSERT_EQ(tasks.size(), 2u);
  const TaskAggregate& task = tasks.at("task");
  EXPECT_EQ(task.tally.count(), 2u);
  // The sum is 100 + 250 from the two "task" entries. The per-worker split files worker 4 and
  // kRuntime separately.
  EXPECT_EQ(task.tally.sum(), 350u);
  EXPECT_EQ(task.histogram.count(), 2u);
  ASSERT_EQ(task.workers.size(), 2u);
  EXPECT_EQ(task.workers.at(4).count, 1u);
  EXPECT_EQ(task.workers.at(4).sum, 100u);
  EXPECT_EQ(task.workers.at(kRuntime).sum, 250u);
}

TEST(TimeBufferStore, SystemSlotsSumTheirStepsAndCloseThemAtEachFinish) {
  TimeBuffer buffer(2, 1, false);  // slot 1 is a resolution thread's
  buffer.start_slot_processing_with_time(1, at_ns(0));
  buffer.add_task_time(1, "Slot Check", kRuntime, Duration::from_nanos(5));
  buffer.add_task_time(1, "Slot Check", kRuntime, Duration::from_nanos(7));
  EXPECT_TRUE(buffer.system_steps(1).empty()) << "open steps are not reported";
  const SlotStats closed = buffer.finish_slot_processing_with_time(1, at_ns(100));
  EXPECT_EQ(closed.duration, Duration::from_nanos(100));
  EXPECT_TRUE(closed.node_times.empty()) << "a system slot's steps are summed, not listed";
  // A step recorded after the finish joins the next open tally, and it shows only after the next
  // finish closes it.
  buffer.add_task_time(1, "Slot Check", kRuntime, Duration::from_nanos(9));
  ASSERT_EQ(buffer.system_steps(1).size(), 1u);
  // These are the two steps of the first frame: 5 + 7 = 12.
  EXPECT_EQ(buffer.system_steps(1).at("Slot Check").count(), 2u);
  EXPECT_EQ(buffer.system_steps(1).at("Slot Check").sum(), 12u);

  buffer.start_slot_processing_with_time(1, at_ns(0));
  // A system slot still numbers its own finishes.
  EXPECT_EQ(buffer.finish_slot_processing_with_time(1, at_ns(1)).frame_index, 1u);
  // The 9 ns step is closed by this finish, giving three steps with a max of 9.
  EXPECT_EQ(buffer.system_steps(1).at("Slot Check").count(), 3u);
  EXPECT_EQ(buffer.system_steps(1).at("Slot Check").max(), 9u);
  EXPECT_EQ(buffer.all_frames().count(), 0u);
}

TEST(TimeBufferStore, MisuseIsFatalWithItsMessage) {
  struct Case {
    const char* name;
    std::function<void(TimeBuffer&)> act;
    std::string message;
  };
  // Slot ids run from 0 to 3 in the four-slot buffer, so the messages report max 3. A second
  // finish on a slot fails just like a finish on one never started.
  const std::vector<Case> cases = {
      {"finish never started", [](TimeBuffer& b) { b.finish_slot_processing_with_time(2, at_ns(1)); },
       "Slot 2 processing was never started or was already finished"},
      {"finish twice",
       [](TimeBuffer& b) {
         b.start_slot_processing_with_time(1, at_ns(1));
         b.finish_slot_processing_with_time(1, at_ns(2));
         b.finish_slot_processing_with_time(1, at_ns(3));
       },
       "Slot 1 processing was never started or was already finished"},
      {"start out of bounds", [](TimeBuffer& b) { b.start_slot_processing_with_time(4, at_ns(1)); },
       "Slot ID 4 out of bounds (max: 3)"},
      {"add out of bounds", [](TimeBuffer& b) { b.add_task_time(4, "t", 0, Duration{}); },
       "Slot ID 4 out of bounds (max: 3)"},
      {"finish out of bounds", [](TimeBuffer& b) { b.finish_slot_processing_with_time(99, at_ns(1)); },
       "Slot ID 99 out of bounds (max: 3)"},
      {"mixed stamp kinds",
       [](TimeBuffer& b) {
         // An Rdtsc start cannot be closed by an Instant end.
         b.start_slot_processing_with_time(0, TimeStamp::rdtsc(5));
         b.finish_slot_processing_with_time(0, at_ns(6));
       },
       "Cannot mix Instant and Rdtsc timing methods"},
  };
  for (const Case& c : cases) {
    // A fresh buffer per case keeps one case's state out of the next.
    TimeBuffer buffer(4, 1, false);
    EXPECT_EQ(fatal_text([&] { c.act(buffer); }), c.message) << c.name;
  }
}

TEST(WarmUp, TheFirstFramesToFinishAcrossSlotsAreLeftOut) {
  // Two frame slots and one system slot; slot 1 finishes its first two frames before slot 0's
  // first. Each frame's duration tells it apart: 1 to 5 ns in finishing order.
  struct Case {
    std::uint64_t warmup;
    std::uint64_t steady_count, steady_sum, steady_min;
  };
  // Five frames of 1 to 5 ns finish in that order. With warm-up 3, frames 1, 2 and 3 are left out,
  // which leaves count 2, sum 4 + 5 = 9 and min 4. A warm-up of 5 or more leaves nothing, and the
  // empty min then reads 0.
  const std::vector<Case> cases = {
      {0, 5, 15, 1}, {1, 4, 14, 2}, {3, 2, 9, 4}, {5, 0, 0, 0}, {1000, 0, 0, 0},
  };
  for (const Case& c : cases) {
    TimeBuffer buffer(3, 1, false, c.warmup);
    add_frame(buffer, 1, 1, {{"t", 0, 1}});
    add_frame(buffer, 2, 10, {{"Slot Check", kRuntime, 1}});  // the system slot never counts
    add_frame(buffer, 1, 2, {{"t", 0, 2}});
    add_frame(buffer, 0, 3, {{"t", 0, 3}});
    add_frame(buffer, 0, 4, {{"t", 0, 4}});
    add_frame(buffer, 1, 5, {{"t", 0, 5}});
    EXPECT_EQ(buffer.all_frames().count(), 5u);
    EXPECT_EQ(buffer.all_frames().sum(), 15u);
    // The left-out count stops at the 5 frames finished, even with a warm-up of 1000.
    EXPECT_EQ(buffer.excluded_frames(), std::min<std::uint64_t>(c.warmup, 5)) << c.warmup;
    EXPECT_EQ(buffer.steady_frames().count(), c.steady_count) << c.warmup;
    EXPECT_EQ(buffer.steady_frames().sum(), c.steady_sum) << c.warmup;
    EXPECT_EQ(buffer.steady_frames().min(), c.steady_min) << c.warmup;
    EXPECT_EQ(buffer.steady_latencies().count(), c.steady_count) << c.warmup;
    // The entries of a left-out frame are left out with it.
    const auto it = buffer.steady_tasks().find("t");
    const std::uint64_t task_sum =
        it == buffer.steady_tasks().end() ? 0 : static_cast<std::uint64_t>(it->second.tally.sum());
    // Each frame files one "t" entry equal to its duration, so the steady task sum must equal the
    // steady frame sum. A missing task counts as 0.
    EXPECT_EQ(task_sum, c.steady_sum) << c.warmup;
  }
}

TEST(WarmUp, RoundRobinFinishesExcludeEvenlyAndSystemOnlyStoresHaveNoFrames) {
  TimeBuffer buffer(4, 1, false, 12);  // three frame slots
  // Each round finishes one frame per frame slot, lasting 10 + round ns. The 12 warm-up frames are
  // therefore four whole rounds, and 18 of the 30 frames remain.
  for (std::uint64_t round = 0; round < 10; ++round) {
    for (std::size_t slot = 0; slot < 3; ++slot) add_frame(buffer, slot, 10 + round);
  }
  EXPECT_EQ(buffer.steady_frames().count(), 18u);
  EXPECT_EQ(buffer.steady_frames().min(), 14u) << "rounds 0 to 3 are the warm-up";

  // Both slots are system slots, so nothing counts as a frame.
  TimeBuffer system_only(2, 2, false);
  add_frame(system_only, 0, 10);
  EXPECT_EQ(system_only.all_frames().count(), 0u);
  // A system count above the slot total still makes every slot a system slot.
  TimeBuffer more_system_than_slots(2, 5, false);
  add_frame(more_system_than_slots, 1, 10);
  EXPECT_EQ(more_system_than_slots.all_frames().count(), 0u);
}

TEST(WarmUp, AReaderAskingForAnotherCountIsToldAndGetsTheStoresCount) {
  // One frame slot, no system slot, and a warm-up of 1.
  TimeBuffer buffer(1, 0, false, 1);
  add_frame(buffer, 0, 10);
  add_frame(buffer, 0, 20);
  base::LogCapture capture;
  // excluded_frames_for answers with the store's count whatever the reader asks. Asking for 1
  // matches and logs nothing, while 0 and 3 each log one warning, hence two events.
  EXPECT_EQ(excluded_frames_for(buffer, 1), 1u);
  EXPECT_EQ(excluded_frames_for(buffer, 0), 1u);
  EXPECT_EQ(excluded_frames_for(buffer, 3), 1u);
  ASSERT_EQ(capture.events().size(), 2u);
  EXPECT_EQ(capture.events()[0].level, base::Level::Warn);
  EXPECT_THAT(capture.events()[0].message, ::testing::HasSubstr("left out the first 1 frames as warm-up"));

  // Any count at or beyond the frames finished means the same when the store's does too.
  TimeBuffer all_out(1, 0, false, 5);
  add_frame(all_out, 0, 10);
  base::LogCapture quiet;
  // The warm-up of 5 and the request for 9 both cover the single finished frame, so the answer 1
  // comes with no warning.
  EXPECT_EQ(excluded_frames_for(all_out, 9), 1u);
  EXPECT_TRUE(quiet.events().empty());
}

}  // namespace
}  // namespace quarn_core::time_buffer
