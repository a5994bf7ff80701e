// Snapshots taken while the runtime's counters, lists and queues change under them, as the
// state-dump watcher takes them in the middle of a run.

#include "runtime/run/dump.hpp"

#include "../hand_built_state.hpp"
#include "base/thread.hpp"
#include "runtime/run/engine.hpp"
#include "sched/scheduler.hpp"
#include "sched/work_stealing/pool_scheduler.hpp"

#include <gtest/gtest.h>
#include <quarn_testing/cpus.hpp>
#include <quarn_testing/watchdog.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace quarn_core::runtime {
namespace {

using nlohmann::json;
using testing::make_state;
using testing::StateSpec;

constexpr std::size_t kSlots = 4;

// Checks what holds of every snapshot, however its reads interleave with the writers.
void check_snapshot(const json& doc) {
  // A snapshot has exactly six top-level entries, whatever moment it was taken at.
  ASSERT_EQ(doc.size(), 6u);
  const json& slots = doc.at("slot_data").at("slots");
  ASSERT_EQ(slots.size(), kSlots);
  for (std::size_t i = 0; i < kSlots; ++i) {
    EXPECT_EQ(slots[i].at("slot"), i);
    // Each slot entry keeps ten fields, including `slot` and `state`, even while the slot's
    // counters are being written.
    EXPECT_EQ(slots[i].size(), 10u);
    const std::string state = slots[i].at("state");
    // The frame writer stores `frame % 3` as a SlotState, so each of the three names may show up.
    EXPECT_TRUE(state == "active" || state == "buffering" || state == "inactive") << state;
  }
  for (const json& pair : doc.at("slot_data").at("running_frames")) {
    ASSERT_EQ(pair.size(), 2u);
    // Each running-frame pair is (frame, slot), and the writer pushes only slots below kSlots.
    EXPECT_LT(pair[1].get<std::uint64_t>(), kSlots);
  }
  const json& parked = doc.at("network").at("parked_frames");
  // Parked frames must come out strictly ascending, with no repeats, however the packet writer
  // inserted or erased between reads.
  for (std::size_t i = 1; i < parked.size(); ++i) EXPECT_LT(parked[i - 1], parked[i]);
  const json& scheduler = doc.at("scheduler");
  // Completed jobs may never be read as more than spawned ones, even while the pool is spawning
  // and finishing them.
  EXPECT_LE(scheduler.at("total_completed").get<std::uint64_t>(), scheduler.at("total_spawned").get<std::uint64_t>());
  EXPECT_LE(scheduler.at("batch_queue_len").get<std::uint64_t>(), 16u);
  const std::string bitmap = doc.at("slot_data").at("active_bitmap");
  // `rfind(..., 0) == 0` tests that the bitmap text begins with the prefix.
  EXPECT_EQ(bitmap.rfind("0x", 0), 0u) << bitmap;
}

TEST(StateDumpConcurrency, SnapshotsWhileEveryPartOfTheStateChanges) {
  quarn_testing::Watchdog watchdog;
  work_stealing::PoolScheduler::Options o;
  // Takes at most four cores from the process affinity, so the pool fits small machines.
  o.usable_cores = quarn_testing::cores_within(base::process_affinity_cpus(), 4);
  o.system_threads = 1;
  o.workers = 2;
  o.start = std::chrono::steady_clock::now();
  // A real pool runs the spawned jobs, so its spawned and completed totals change during the
  // snapshots.
  auto scheduler = std::make_shared<SchedulerImpl>(std::make_unique<work_stealing::PoolScheduler>(std::move(o)));
  StateSpec spec;
  spec.config.slots = kSlots;
  spec.config.max_frames = 1000;
  spec.scheduler = scheduler;
  const auto s = make_state(std::move(spec));
  SlotData& sd = *s->slot_data;
  NetworkInfra& net = *s->network_infra;

  // Once the snapshots are done, `stop` ends every writer early. Otherwise each writer is bounded
  // by its own round count.
  std::atomic<bool> stop{false};
  constexpr int kMaxRounds = 200'000;
  std::vector<std::thread> writers;

  // Frames move through the slots: both list locks in their order, then the per-slot words.
  writers.emplace_back([&] {
    for (std::uint64_t frame = 0; frame < kMaxRounds && !stop.load(); ++frame) {
      const std::size_t slot = frame % kSlots;
      {
        // Both locks are taken in the same order and held together, so the running list and the
        // slot state change as one step.
        std::unique_lock frames(sd.running_frames.mutex);
        std::unique_lock states(sd.slot_states.mutex);
        auto& running = sd.running_frames.value;
        // Keeps the running list at kSlots entries by dropping the oldest before adding.
        if (running.size() == kSlots) running.erase(running.begin());
        running.emplace_back(frame, slot);
        sd.slot_states.value[slot] = static_cast<SlotState>(frame % 3);
      }
      SlotCounters& c = s->slot(slot);
      // Every fifth frame stores kNoFrame, so snapshots also see slots without a frame.
      c.frame_id.store(frame % 5 == 0 ? kNoFrame : frame);
      c.generation.fetch_add(1);
      c.pending_tasks.store(frame % 7);
      // The count is raised and then lowered around the flag, so a reader may catch 0 or 1.
      c.processing_count.fetch_add(1);
      c.needs_check.store(frame % 2 == 0);
      c.processing_count.fetch_sub(1);
      sd.active_bitmap.fetch_xor(std::uint64_t{1} << slot);
      sd.last_assigned.store(slot);
      s->telemetry->frames_completed.fetch_add(1);
    }
  });
  // Packets are parked and released, and arrive.
  writers.emplace_back([&] {
    for (std::uint64_t k = 0; k < kMaxRounds && !stop.load(); ++k) {
      {
        std::lock_guard lock(net.pending_packets.mutex);
        auto& pending = net.pending_packets.value;
        // Every third round releases the first parked frame, if any, and takes its packets off
        // `parked_packets`. This keeps that count equal to the packets still listed.
        if (k % 3 == 2 && !pending.empty()) {
          net.parked_packets.fetch_sub(pending.begin()->second.size());
          pending.erase(pending.begin());
        } else {
          pending[(k * 7919) % 64].push_back(PendingPacket{quarn_types::CmTypes::Usize(k), {}, 0});
          net.parked_packets.fetch_add(1);
        }
      }
      net.frames_received.fetch_add(1);
      s->slot(k % kSlots).packet_count.fetch_add(1);
      s->slot(k % kSlots).packet_complete.store(k % 4 == 0);
      if (k % 100 == 0) net.dropped_frames.fetch_add(1);
    }
  });
  // Completions go through the queue.
  writers.emplace_back([&] {
    for (int k = 0; k < kMaxRounds && !stop.load(); ++k) {
      // Even rounds send and odd rounds receive. The results are dropped, so a full or empty queue
      // is simply skipped.
      if (k % 2 == 0) {
        (void)s->completion_tx.try_send(NodeInfo{.slot = static_cast<std::size_t>(k) % kSlots, .count = 1});
      } else {
        (void)s->completion_rx.try_recv();
      }
      s->slot(0).pending_cond_tasks.fetch_add(1);
      s->telemetry->jobs_recorded.fetch_add(1);
    }
  });
  // Jobs are spawned on the pool and complete there.
  std::atomic<std::uint64_t> ran{0};
  std::atomic<std::uint64_t> spawned{0};
  writers.emplace_back([&] {
    for (int k = 0; k < 20'000 && !stop.load(); ++k) {
      scheduler->spawn(std::nullopt, 1, 0, [&ran] { ran.fetch_add(1); });
      spawned.fetch_add(1);
    }
  });

  // Every writer is under way before the first snapshot.
  // (No ASSERT before the writers are joined.)
  EXPECT_TRUE(quarn_testing::eventually([&] {
    // Waits until each writer has done at least one round, so the snapshots catch real churn.
    return s->telemetry->frames_completed.load() > 0 && net.frames_received.load() > 0 &&
           s->telemetry->jobs_recorded.load() > 0 && spawned.load() > 0;
  }));
  for (int i = 0; i < 300; ++i) {
    const std::string text = StateDumper::dump(*s);
    const json doc = json::parse(text);
    check_snapshot(doc);
    // Stops at the first failure rather than repeating it for every later snapshot.
    if (::testing::Test::HasFailure()) break;
  }
  stop.store(true);
  // Joining happens before any ASSERT, since returning with joinable threads would terminate the
  // process.
  for (auto& t : writers) t.join();
  // Waits for the pool to finish every spawned job before the exact comparisons.
  ASSERT_TRUE(quarn_testing::eventually([&] { return scheduler->total_completed() == spawned.load(); }));
  EXPECT_EQ(ran.load(), spawned.load());

  // Once the writers are done, a snapshot shows their final values.
  const json last = StateDumper::dump_value(*s);
  check_snapshot(last);
  // With all writers joined, nothing moves any more, so the snapshot must equal the live values
  // exactly.
  EXPECT_EQ(last["network"]["parked_packets"], net.parked_packets.load());
  EXPECT_EQ(last["network"]["parked_frames"].size(), net.pending_packets.value.size());
  EXPECT_EQ(last["scheduler"]["total_spawned"], spawned.load());
  EXPECT_EQ(last["scheduler"]["total_completed"], spawned.load());
  EXPECT_EQ(last["progress"]["frames_completed"], s->telemetry->frames_completed.load());
}

}  // namespace
}  // namespace quarn_core::runtime
