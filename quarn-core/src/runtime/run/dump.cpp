/*
 * Builds a JSON snapshot of one runtime state for diagnostics and renders it as text. The snapshot
 * holds per-slot counters, graph sizes, configuration, progress, scheduler totals, slot assignment
 * and network and admission counters. `dump_value` builds each section as its own object and moves
 * it into the document. The locked lists (slot states, parked packets) are copied under their
 * locks and read after release. Each atomic counter is loaded once with no lock in common, so the
 * sections need not agree with each other at one instant.
 */
#include "runtime/run/dump.hpp"

#include "base/fatal.hpp"
#include "base/json_writer.hpp"
#include "runtime/net/packet_processing.hpp"
#include "runtime/run/engine.hpp"
#include "runtime/slots/slot_frame.hpp"
#include "sched/scheduler.hpp"
// The pretty JSON writer (sorted keys, two-space layout) that the report files share.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn_core::runtime {

namespace {

using nlohmann::json;

// `state` is the state's name, or null when the state list has no entry for the slot.
json slot_object(const SlotCounters& c, std::size_t slot, json state) {
  json o = json::object();
  const std::uint64_t frame = c.frame_id.load();
  // `kNoFrame` is written as null, so a slot without a frame never shows the marker value as if it
  // were a frame number.
  o["frame_id"] = frame == kNoFrame ? json(nullptr) : json(frame);
  o["generation"] = c.generation.load();
  o["needs_check"] = c.needs_check.load();
  o["packet_complete"] = c.packet_complete.load();
  o["packet_count"] = c.packet_count.load();
  o["pending_cond_tasks"] = c.pending_cond_tasks.load();
  o["pending_tasks"] = c.pending_tasks.load();
  o["processing_count"] = c.processing_count.load();
  o["slot"] = static_cast<std::uint64_t>(slot);
  o["state"] = std::move(state);
  return o;
}

}  // namespace

json StateDumper::dump_value(const NetCtx& shared) {
  const RuntimeConfig& config = shared.config;
  const SlotData& slot_data = *shared.slot_data;

  // The two list locks are taken one after the other, each for one copy.
  std::vector<std::string_view> state_names;
  {
    // Shared lock: readers of the state list do not exclude each other, and the copy below lets it
    // go before any slot is read.
    std::shared_lock lock(slot_data.slot_states.mutex);
    state_names.reserve(slot_data.slot_states.value.size());
    for (const SlotState s : slot_data.slot_states.value) state_names.push_back(to_lower_string(s));
  }
  // Pairs of (frame, slot); each becomes a two-element array under `running_frames` below.
  const std::vector<std::pair<std::uint64_t, std::size_t>> running = running_frames_now(shared);

  json slots = json::array();
  for (std::size_t s = 0; s < config.slots; ++s) {
    // The state list may be shorter than `config.slots`. With 3 names and 4 slots, slot 3 gets a
    // null state instead of reading past the copy.
    json state = s < state_names.size() ? json(state_names[s]) : json(nullptr);
    slots.push_back(slot_object(slot_data[s], s, std::move(state)));
  }

  json doc = json::object();

  json graph = json::object();
  graph["nodes"] = static_cast<std::uint64_t>(shared.graph->nodes.size());
  graph["total_cond_tasks_per_frame"] = static_cast<std::uint64_t>(shared.graph_cache->total_cond_tasks_per_frame);
  graph["total_tasks_per_frame"] = static_cast<std::uint64_t>(shared.graph_cache->total_tasks_per_frame);
  doc["graph"] = std::move(graph);

  json cfg = json::object();
  cfg["max_frames"] = static_cast<std::uint64_t>(config.max_frames);
  cfg["slots"] = static_cast<std::uint64_t>(config.slots);
  cfg["system_threads"] = static_cast<std::uint64_t>(config.system_threads);
  cfg["workers"] = static_cast<std::uint64_t>(config.workers);
  doc["config"] = std::move(cfg);

  const Telemetry& telemetry = *shared.telemetry;
  json progress = json::object();
  progress["frames_completed"] = static_cast<std::uint64_t>(telemetry.frames_completed.load());
  progress["jobs_recorded"] = static_cast<std::uint64_t>(telemetry.jobs_recorded.load());
  progress["shutdown"] = shared.shutdown->load();
  doc["progress"] = std::move(progress);

  const ResolveCtx& exec = shared;
  json scheduler = json::object();
  // Completion descriptors waiting in the queue for the resolution threads at the moment of the
  // read.
  scheduler["batch_queue_len"] = static_cast<std::uint64_t>(exec.completion_rx.len());
  // Completed before spawned: a task is counted as spawned before it can complete, so a dump
  // never shows more jobs completed than spawned.
  scheduler["total_completed"] = exec.scheduler->total_completed();
  scheduler["total_spawned"] = exec.scheduler->total_spawned();
  doc["scheduler"] = std::move(scheduler);

  json slot_section = json::object();
  // Written as hex text with the `0x` prefix: a bitmap of 5 (slots 0 and 2) reads "0x5", and an
  // empty one reads "0x0".
  slot_section["active_bitmap"] = fmt::format("{:#x}", slot_data.active_bitmap.load());
  slot_section["last_assigned"] = static_cast<std::uint64_t>(slot_data.last_assigned.load());
  json running_json = json::array();
  for (const auto& [frame, slot] : running)
    running_json.push_back(json::array({frame, static_cast<std::uint64_t>(slot)}));
  slot_section["running_frames"] = std::move(running_json);
  slot_section["slots"] = std::move(slots);
  doc["slot_data"] = std::move(slot_section);

  const NetworkInfra& net = *shared.network_infra;
  json network = json::object();
  network["dropped_frames"] = static_cast<std::uint64_t>(net.dropped_frames.load());
  network["frames_received"] = static_cast<std::uint64_t>(net.frames_received.load());
  network["parked_packets"] = static_cast<std::uint64_t>(net.parked_packets.load());
  network["receive_finished"] = net.receive_finished->load();
  std::vector<std::uint64_t> parked_frames;
  {
    // Only the frame keys are copied, so the packet lock is held just for the walk over the map.
    std::lock_guard lock(net.pending_packets.mutex);
    parked_frames.reserve(net.pending_packets.value.size());
    for (const auto& entry : net.pending_packets.value) parked_frames.push_back(entry.first);  // ascending map
  }
  network["parked_frames"] = std::move(parked_frames);
  // The discard counters of packet admission (a runtime with a network section).
  if (const auto& a = net.admission) {
    json discards = json::object();
    for (std::size_t k = 0; k < kPacketDiscardKinds; ++k) {
      // Each kind index k is cast to its enum and named by `to_string`, so the keys follow the
      // enum's names rather than its numbers.
      discards[std::string(to_string(static_cast<PacketDiscard>(k)))] = a->discards[k].load();
    }
    network["discarded_packets"] = std::move(discards);
    json drops = json::object();
    for (std::size_t k = 0; k < kFrameDropKinds; ++k) {
      drops[std::string(to_string(static_cast<FrameDrop>(k)))] = a->frames_dropped[k].load();
    }
    network["dropped_frames_by_reason"] = std::move(drops);
    network["admitted_packets"] = a->admitted.load();
    std::vector<std::uint64_t> queue_drops;
    // One count per entry of `socket_drops`, in its order; the array carries no names.
    for (const auto& d : *net.socket_drops) queue_drops.push_back(d.load());
    network["queue_full_drops"] = std::move(queue_drops);
  }
  doc["network"] = std::move(network);

  return doc;
}

std::string StateDumper::dump(const NetCtx& shared) {
  const json value = dump_value(shared);
  // A formatting failure is not returned as an empty or partial text; it is handed to
  // `fatal_message` with the label "state JSON".
  try {
    return base::json_text(value);
  } catch (const json::exception&) {
    base::fatal_message("state JSON");
  }
}

}  // namespace quarn_core::runtime
