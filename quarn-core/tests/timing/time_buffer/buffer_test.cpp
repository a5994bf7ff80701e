#include "timing/time_buffer/buffer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store_builder.hpp"

namespace quarn_core::time_buffer {
namespace {

using testing::add_frame;
using testing::at_ns;
using ::testing::ElementsAre;
using testing::fatal_text;
using testing::kRuntime;

std::vector<TaskEntry> entries(const SlotStats& stats, const std::string& name) {
  const auto it = stats.node_times.find(name);
  return it == stats.node_times.end() ? std::vector<TaskEntry>{} : it->second;
}

TEST(TimeBufferStore, SlotLifecycleFilesFramesInOrder) {
  TimeBuffer buffer(3, 1, false);
  const Duration d1 = Duration::from_nanos(100);
  const Duration d2 = Duration::from_nanos(250);

  // Entries recorded before the start belong to the frame that the start opens.
  buffer.add_task_time(0, "early", 4, d1);
  buffer.start_slot_processing_with_time(0, at_ns(5'000));
  buffer.add_task_time(0, "task", 4, d1);
  buffer.add_task_time(0, std::string("task"), kRuntime, d2);
  const SlotStats first = buffer.finish_slot_processing_with_time(0, at_ns(1'000'005'000));

  EXPECT_EQ(first.slot, 0u);
  EXPECT_EQ(first.frame_index, 0u);
  EXPECT_EQ(first.duration, (Duration{1, 0}));
  EXPECT_EQ(first.node_times.size(), 2u);
  EXPECT_THAT(entries(first, "task"), ElementsAre(TaskEntry{4, d1}, TaskEntry{kRuntime, d2}));
  EXPECT_THAT(entries(first, "early"), ElementsAre(TaskEntry{4, d1}));

  // A frame without entries; a restarted start measures from the second stamp.
  buffer.start_slot_processing_with_time(0, at_ns(10'000));
  buffer.start_slot_processing_with_time(0, at_ns(20'000));
  const SlotStats second = buffer.finish_slot_processing_with_time(0, at_ns(20'700));
  EXPECT_EQ(second.frame_index, 1u);
  EXPECT_TRUE(second.node_times.empty()) << "the open map was emptied by the first finish";
  EXPECT_EQ(second.duration, Duration::from_nanos(700));

  // Histories count per slot; an end before the start gives zero.
  buffer.start_slot_processing_with_time(2, at_ns(9'000));
  const SlotStats other = buffer.finish_slot_processing_with_time(2, at_ns(1'000));
  EXPECT_EQ(other.frame_index, 0u);
  EXPECT_EQ(other.duration, Duration{});

  ASSERT_EQ(buffer.history().size(), 3u);
  ASSERT_EQ(buffer.history()[0].size(), 2u);
  EXPECT_EQ(buffer.history()[0][0].node_times, first.node_times) << "the history keeps a copy";
  EXPECT_TRUE(buffer.history()[1].empty());
  EXPECT_THAT(buffer.finish_order(), ElementsAre(0u, 0u, 2u));
}

TEST(TimeBufferStore, MisuseIsFatalWithItsMessage) {
  struct Case {
    const char* name;
    std::function<void(TimeBuffer&)> act;
    std::string message;
  };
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
         b.start_slot_processing_with_time(0, TimeStamp::rdtsc(5));
         b.finish_slot_processing_with_time(0, at_ns(6));
       },
       "Cannot mix Instant and Rdtsc timing methods"},
  };
  for (const Case& c : cases) {
    TimeBuffer buffer(4, 1, false);
    EXPECT_EQ(fatal_text([&] { c.act(buffer); }), c.message) << c.name;
  }
}

std::vector<std::pair<std::size_t, std::size_t>> slots_and_indexes(const std::vector<const SlotStats*>& frames) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (const SlotStats* f : frames) out.emplace_back(f->slot, f->frame_index);
  return out;
}

TEST(FrameSelection, WarmUpFramesAreTheFirstToFinishAcrossSlots) {
  using P = std::pair<std::size_t, std::size_t>;
  // Two frame slots and one system slot; slot 1 finishes its first two frames before slot 0's first.
  TimeBuffer buffer(3, 1, false);
  add_frame(buffer, 1, 10);
  add_frame(buffer, 2, 10);  // the system slot never counts
  add_frame(buffer, 1, 10);
  add_frame(buffer, 0, 10);
  add_frame(buffer, 0, 10);
  add_frame(buffer, 1, 10);

  struct Case {
    std::uint64_t exclude;
    std::vector<P> steady;
  };
  const std::vector<Case> cases = {
      {0, {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {1, 2}}},
      {1, {{0, 0}, {0, 1}, {1, 1}, {1, 2}}},
      {3, {{0, 1}, {1, 2}}},
      {5, {}},
      {1000, {}},
  };
  for (const Case& c : cases) {
    const FrameSelection selection = select_frames(buffer, c.exclude);
    EXPECT_EQ(selection.all.size(), 5u);
    EXPECT_EQ(selection.excluded, std::min<std::uint64_t>(c.exclude, 5));
    EXPECT_EQ(slots_and_indexes(selection.steady), c.steady) << "exclude " << c.exclude;
  }
}

TEST(FrameSelection, RoundRobinFinishesExcludeEvenlyAndSystemOnlyStoresHaveNoFrames) {
  TimeBuffer buffer(4, 1, false);  // three frame slots
  for (int round = 0; round < 10; ++round) {
    for (std::size_t slot = 0; slot < 3; ++slot) add_frame(buffer, slot, 10);
  }
  const FrameSelection selection = select_frames(buffer, 12);
  ASSERT_EQ(selection.steady.size(), 18u);
  for (const SlotStats* frame : selection.steady) EXPECT_GE(frame->frame_index, 4u);

  TimeBuffer system_only(2, 2, false);
  add_frame(system_only, 0, 10);
  EXPECT_TRUE(select_frames(system_only, 0).all.empty());
  TimeBuffer more_system_than_slots(2, 5, false);
  add_frame(more_system_than_slots, 1, 10);
  EXPECT_TRUE(select_frames(more_system_than_slots, 0).all.empty());
}

}  // namespace
}  // namespace quarn_core::time_buffer
