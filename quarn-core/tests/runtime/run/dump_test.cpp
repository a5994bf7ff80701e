/*
 * Tests StateDumper, which renders a runtime state as JSON, both as a parsed value (dump_value)
 * and as pretty-printed text (dump). Each test builds a state with make_state, then writes
 * directly into its slots, slot data, telemetry, network infrastructure or completion queue. It
 * compares the dump whole or one section at a time. Beyond the layout, the tests pin down that
 * dumping changes nothing and that the text and the value agree. They also fix the formatting
 * rules for the bitmap, frame ids, slot states, parked frames and scheduler counters.
 */
#include "runtime/run/dump.hpp"

#include "../hand_built_state.hpp"
#include "runtime/run/engine.hpp"
#include "sched/scheduler.hpp"
#include "sched/work_stealing/pool_scheduler.hpp"

#include <gtest/gtest.h>
#include <quarn_testing/watchdog.hpp>

#include <atomic>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

namespace quarn_core::runtime {
namespace {

using nlohmann::json;
using testing::make_state;
using testing::StateSpec;

// Writes both the slot's entry in the state vector and its frame and generation counters, so the
// dump sees the slot as one consistent whole.
void set_slot(ResolveCtx& s, std::size_t slot, SlotState state, std::uint64_t frame, std::uint64_t generation) {
  s.slot_data->slot_states.value[slot] = state;
  SlotCounters& c = s.slot(slot);
  c.frame_id.store(frame);
  c.generation.store(generation);
}

// Three slots: 0 and 2 work on frames 4 and 5, 1 is free; two completions wait in the queue.
std::shared_ptr<Engine> mid_run_state() {
  StateSpec spec;
  spec.config.slots = 3;
  spec.config.max_frames = 10;
  spec.config.system_threads = 2;
  spec.config.workers = 4;
  // These per-frame totals become each slot's starting pending counts: untouched slot 1 dumps
  // pending_tasks 3 and pending_cond_tasks 1, and slot 0 keeps pending_cond_tasks 1 because only
  // its pending_tasks is overwritten.
  spec.total_tasks_per_frame = 3;
  spec.total_cond_tasks_per_frame = 1;
  auto s = make_state(std::move(spec));

  set_slot(*s, 0, SlotState::Active, 4, 2);
  s->slot(0).pending_tasks.store(1);
  s->slot(0).processing_count.store(1);
  s->slot(0).needs_check.store(true);
  set_slot(*s, 1, SlotState::Inactive, kNoFrame, 1);
  set_slot(*s, 2, SlotState::Active, 5, 3);
  s->slot(2).pending_tasks.store(2);
  s->slot(2).pending_cond_tasks.store(0);
  s->slot(2).packet_count.store(2);
  s->slot(2).packet_complete.store(true);
  // Bits 0 and 2 mark slots 0 and 2 active; the dump writes this as "0x5".
  s->slot_data->active_bitmap.store(0b101);
  s->slot_data->last_assigned.store(2);
  s->slot_data->running_frames.value = {{5, 2}, {4, 0}};  // list order, not frame order
  s->telemetry->frames_completed.store(4);
  s->telemetry->jobs_recorded.store(17);
  for (std::uint16_t node = 0; node < 2; ++node) {
    // send reports success as a bool; both completions must be queued for the dump's
    // batch_queue_len of 2.
    EXPECT_TRUE(s->completion_tx.send(NodeInfo{.slot = 0, .count = 1, .generation = 2, .node_id = node}));
  }
  return s;
}

// Expected text for mid_run_state: slot 1 dumps frame_id null because set_slot stored kNoFrame,
// network values stay at their initial zeros, and running_frames keeps list order.
constexpr const char* kMidRunDump = R"({
  "config": {
    "max_frames": 10,
    "slots": 3,
    "system_threads": 2,
    "workers": 4
  },
  "graph": {
    "nodes": 2,
    "total_cond_tasks_per_frame": 1,
    "total_tasks_per_frame": 3
  },
  "network": {
    "dropped_frames": 0,
    "frames_received": 0,
    "parked_frames": [],
    "parked_packets": 0,
    "receive_finished": false
  },
  "progress": {
    "frames_completed": 4,
    "jobs_recorded": 17,
    "shutdown": false
  },
  "scheduler": {
    "batch_queue_len": 2,
    "total_completed": 0,
    "total_spawned": 0
  },
  "slot_data": {
    "active_bitmap": "0x5",
    "last_assigned": 2,
    "running_frames": [
      [
        5,
        2
      ],
      [
        4,
        0
      ]
    ],
    "slots": [
      {
        "frame_id": 4,
        "generation": 2,
        "needs_check": true,
        "packet_complete": false,
        "packet_count": 0,
        "pending_cond_tasks": 1,
        "pending_tasks": 1,
        "processing_count": 1,
        "slot": 0,
        "state": "active"
      },
      {
        "frame_id": null,
        "generation": 1,
        "needs_check": false,
        "packet_complete": false,
        "packet_count": 0,
        "pending_cond_tasks": 1,
        "pending_tasks": 3,
        "processing_count": 0,
        "slot": 1,
        "state": "inactive"
      },
      {
        "frame_id": 5,
        "generation": 3,
        "needs_check": false,
        "packet_complete": true,
        "packet_count": 2,
        "pending_cond_tasks": 0,
        "pending_tasks": 2,
        "processing_count": 0,
        "slot": 2,
        "state": "active"
      }
    ]
  }
})";

// The whole text: sections and members in ascending key order, two blanks per level, no final
// line break; a graph without a network section still has its "network" section. A pluggable
// scheduler object has no job counters.
TEST(StateDump, MidRunStateComparedWhole) {
  const auto s = mid_run_state();
  // Compared as a string, so any change in key order, indentation or trailing newline fails here.
  EXPECT_EQ(StateDumper::dump(*s), kMidRunDump);
}

TEST(StateDump, TakingASnapshotChangesNothing) {
  const auto s = mid_run_state();
  const std::string first = StateDumper::dump(*s);
  // A second dump must match the first; dumping must not consume or reset anything it reads.
  EXPECT_EQ(StateDumper::dump(*s), first);
  EXPECT_EQ(s->completion_rx.len(), 2u) << "the queue length is read, nothing is received";
  // The slot state and counters set by mid_run_state are still intact after two dumps.
  EXPECT_EQ(s->slot_data->slot_states.value[0], SlotState::Active);
  EXPECT_EQ(s->slot(0).pending_tasks.load(), 1u);
}

TEST(StateDump, ValueAndTextAgree) {
  const auto s = mid_run_state();
  // Parsing the text and comparing it as JSON ignores formatting, so only the structure and the
  // values must match.
  EXPECT_EQ(json::parse(StateDumper::dump(*s)), StateDumper::dump_value(*s));
}

TEST(StateDump, ParkedPacketsListTheirFramesAscending) {
  StateSpec spec;
  spec.config.slots = 2;
  spec.config.max_frames = 12;
  auto s = make_state(std::move(spec));
  NetworkInfra& net = *s->network_infra;
  {
    // The packets are added while holding the map's own mutex.
    std::lock_guard lock(net.pending_packets.mutex);
    // Frames are inserted out of order (9, 7, 8) so that the ascending output is shown to come
    // from the dump, not from insertion order.
    for (const std::uint64_t frame : {9, 7, 8}) {
      net.pending_packets.value[frame].push_back(PendingPacket{quarn_types::CmTypes::Usize(frame), {}, 0});
      net.parked_packets.fetch_add(1);
    }
    // A second packet on frame 9: parked_packets counts 4 packets, while parked_frames still lists
    // frame 9 once.
    net.pending_packets.value[9].push_back(PendingPacket{quarn_types::CmTypes::None(), {}, 1});
    net.parked_packets.fetch_add(1);
  }
  net.frames_received.store(6);
  net.dropped_frames.store(1);
  net.receive_finished->store(true);

  EXPECT_EQ(StateDumper::dump_value(*s)["network"], json::parse(R"({
    "dropped_frames": 1,
    "frames_received": 6,
    "parked_frames": [7, 8, 9],
    "parked_packets": 4,
    "receive_finished": true
  })"));
  // The map still holds its three frames after the dump.
  EXPECT_EQ(net.pending_packets.value.size(), 3u) << "the parked packets stay where they are";
}

TEST(StateDump, ActiveBitmapIsLowerCaseHexWithoutLeadingZeros) {
  struct Case {
    std::uint64_t bitmap;
    const char* text;
  };
  const Case cases[] = {
      {0, "0x0"},
      {0b101, "0x5"},
      {0xAB, "0xab"},
      {std::uint64_t{1} << 63, "0x8000000000000000"},
      {std::numeric_limits<std::uint64_t>::max(), "0xffffffffffffffff"},
  };
  StateSpec spec;
  // With 64 slots, every bit position of the 64-bit bitmap belongs to a slot.
  spec.config.slots = 64;
  const auto s = make_state(std::move(spec));
  for (const Case& c : cases) {
    s->slot_data->active_bitmap.store(c.bitmap);
    // The bitmap value is streamed on failure to show which case broke.
    EXPECT_EQ(StateDumper::dump_value(*s)["slot_data"]["active_bitmap"], c.text) << c.bitmap;
  }
}

TEST(StateDump, FrameIsNullOnlyWhenAllBitsAreSet) {
  StateSpec spec;
  spec.config.slots = 3;
  const auto s = make_state(std::move(spec));
  s->slot(0).frame_id.store(0);
  // One below kNoFrame is still a real frame id and is printed as a number.
  s->slot(1).frame_id.store(kNoFrame - 1);
  const json slots = StateDumper::dump_value(*s)["slot_data"]["slots"];
  EXPECT_EQ(slots[0]["frame_id"], 0u);
  EXPECT_EQ(slots[1]["frame_id"], kNoFrame - 1);
  // Slot 2 is untouched, so its initial frame_id has all bits set and dumps as null.
  EXPECT_TRUE(slots[2]["frame_id"].is_null());
}

TEST(StateDump, NewRuntimeHasEveryFrameSlotInactiveAndNoFramesInFlight) {
  StateSpec spec;
  spec.config.slots = 2;
  spec.total_tasks_per_frame = 5;
  // 5 tasks per frame show up as each fresh slot's pending_tasks.
  const auto s = make_state(std::move(spec));
  const json slot_data = StateDumper::dump_value(*s)["slot_data"];
  EXPECT_EQ(slot_data["running_frames"], json::array());
  EXPECT_EQ(slot_data["active_bitmap"], "0x0");
  ASSERT_EQ(slot_data["slots"].size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(slot_data["slots"][i]["slot"], i);
    EXPECT_EQ(slot_data["slots"][i]["state"], "inactive");
    EXPECT_EQ(slot_data["slots"][i]["pending_tasks"], 5u);
  }
}

TEST(StateDump, StatesAreNamedInLowerCaseAndAMissingEntryIsNull) {
  StateSpec spec;
  spec.config.slots = 4;
  const auto s = make_state(std::move(spec));
  // Three entries for four slots: the slot list follows the configured slot count, not the
  // vector's length.
  s->slot_data->slot_states.value = {SlotState::Active, SlotState::Buffering, SlotState::Inactive};  // no slot 3
  const json slots = StateDumper::dump_value(*s)["slot_data"]["slots"];
  ASSERT_EQ(slots.size(), 4u);
  EXPECT_EQ(slots[0]["state"], "active");
  EXPECT_EQ(slots[1]["state"], "buffering");
  EXPECT_EQ(slots[2]["state"], "inactive");
  EXPECT_TRUE(slots[3]["state"].is_null());
}

TEST(StateDump, ShutdownFlagAndProgressCounters) {
  const auto s = make_state({});
  s->shutdown->store(true);
  // The largest size_t value must come through unchanged as 18446744073709551615, with no wrap or
  // sign change.
  s->telemetry->frames_completed.store(std::numeric_limits<std::size_t>::max());
  EXPECT_EQ(StateDumper::dump_value(*s)["progress"], json::parse(R"({
    "frames_completed": 18446744073709551615,
    "jobs_recorded": 0,
    "shutdown": true
  })"));
}

// The pool scheduler's counters reach the dump: every spawned job is counted once when handed
// out and once when done.
TEST(StateDump, PoolSchedulerJobCounters) {
  // Bounds the whole test, including the wait for the pool threads.
  quarn_testing::Watchdog watchdog(std::chrono::seconds(60));
  work_stealing::PoolScheduler::Options o;
  o.usable_cores = std::vector<std::size_t>{0, 1, 2};
  o.system_threads = 1;
  o.workers = 1;
  o.start = std::chrono::steady_clock::now();
  // The same shared scheduler is handed to the state, so the dump reads the counters of the pool
  // that ran the jobs.
  auto scheduler = std::make_shared<SchedulerImpl>(std::make_unique<work_stealing::PoolScheduler>(std::move(o)));

  StateSpec spec;
  spec.scheduler = scheduler;
  const auto s = make_state(std::move(spec));
  constexpr int kJobs = 25;
  std::atomic<int> ran{0};
  for (int i = 0; i < kJobs; ++i) scheduler->spawn(std::nullopt, 1, 0, [&ran] { ran.fetch_add(1); });
  // Waits until all 25 jobs have finished, so the counters are settled before the dump reads them.
  ASSERT_TRUE(quarn_testing::eventually([&] { return scheduler->total_completed() == kJobs; }));

  // batch_queue_len is 0 because nothing was sent on the completion queue.
  EXPECT_EQ(StateDumper::dump_value(*s)["scheduler"], json::parse(R"({
    "batch_queue_len": 0,
    "total_completed": 25,
    "total_spawned": 25
  })"));
  EXPECT_EQ(ran.load(), kJobs);
}

}  // namespace
}  // namespace quarn_core::runtime
