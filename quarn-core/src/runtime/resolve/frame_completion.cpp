#include "runtime/resolve/frame_completion.hpp"

#include "base/debug.hpp"
#include "base/fatal.hpp"
#include "base/log.hpp"
#include "base/spin.hpp"
#include "runtime/exec/result_map.hpp"
#include "runtime/exec/scheduling.hpp"
#include "runtime/resolve/dependency_counter.hpp"
#include "runtime/resolve/resolution_strategy.hpp"
#include "runtime/slots/frame_window.hpp"
#include "runtime/slots/slot_frame.hpp"
#include "runtime/slots/slot_management.hpp"
#include "sched/work_stealing/pool_scheduler.hpp"
#include "timing/time_buffer/time_buffer.hpp"

#include <fmt/format.h>
#include <quarn_types/text_forms.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <mutex>
#include <shared_mutex>

namespace quarn_core::runtime {

namespace {

class SlotPass {
 public:
  SlotPass(ResolveCtx& shared, const ThreadCtx& thread, std::optional<NodeInfo>* keep = nullptr)
      : keep_(keep),
        shared_(shared),
        sd_(*shared.slot_data),
        cfg_(shared.config),
        deps_(*shared.dep_counter),
        thread_(thread) {}

  // Hands the run over after slot s was freed without a completion (packet admission gave up its
  // frame); whether a Buffering slot was activated.
  bool hand_over_after_release(std::size_t s) { return hand_over(s); }

  // Whether slot s completed its frame in this call. Where the workers complete frames, a slot
  // this step restarted or started whose new frame finished before its claim was given up is
  // completed here as well (look_again).
  bool try_complete(std::size_t s) {
    const bool completed = complete_once(s);
    while (recheck_ != 0) {
      const std::size_t p = static_cast<std::size_t>(std::countr_zero(recheck_));
      recheck_ &= recheck_ - 1;
      (void)complete_once(p);
    }
    return completed;
  }

 private:
  enum class Outcome { Released, Restarted, Parked };

  bool complete_once(std::size_t s) {
    base::check_index(s, cfg_.slots);
    SlotCounters& c = shared_.slot(s);
    if (!consume_needs_check(c)) return false;
    if (!c.idle()) return false;
    if (!deps_.try_complete_slot(s)) {
      // Another thread holds the claim. It may be completing this slot's previous frame, between
      // the release of the slot and the end of its claim, while the frame that took the slot in
      // that gap finished: the check this thread just consumed is the last one that frame gets.
      // Put it back so that a later pass looks again once the claim is free.
      set_needs_check(c);
      shared_.resolution_bell->ring();
      return false;
    }
    if (!c.idle() || !holds_frame(s)) {
      deps_.unmark_slot_completed(s);
      return false;
    }
    const Outcome out = complete(s);
    // A parked slot keeps its claim until the thread that takes it from the frame window has
    // started its frame (slots/frame_window.hpp).
    if (out == Outcome::Parked) return true;
    if (out == Outcome::Restarted) race_point(RacePoint::FrameStarted);
    // Released or restarted: from here another thread may complete the slot's next frame.
    deps_.unmark_slot_completed(s);
    if (out == Outcome::Restarted) look_again(s);
    return true;
  }

  // After a restart's claim is given up. The new frame's tasks may all have been resolved while
  // the claim was still held, and a check that found the slot done then gave up on the claim:
  // look at the slot again. A resolution thread is rung for it; where the workers complete frames
  // nothing else would look (no task of the frame is left to finish), so this step completes the
  // slot itself when it reads idle. When it does not, a task of the frame is still in flight: that
  // task's give-back comes after this read, so its worker finds the flag set and the claim free.
  void look_again(std::size_t s) {
    SlotCounters& c = shared_.slot(s);
    set_needs_check(c);
    if (!completes_on_workers(shared_)) {
      shared_.resolution_bell->ring();
      return;
    }
    if (c.idle()) recheck_ |= std::uint64_t{1} << s;
  }

  // Runs whose slots take their next frames themselves keep them inside the frame window.
  bool windowed() const noexcept { return !shared_.graph->network_config; }

  // Frame `frame` is complete (counted, its slot released or given its next number): the window
  // moves past it when it was the oldest, and the parked slots it now admits start here, oldest
  // frame first and before the completing slot's own next frame, which is younger than theirs,
  // so that a scheduler that serves work in the order it is queued serves them in frame order.
  void frame_done(std::uint64_t frame) {
    if (!windowed() || frame == kNoFrame) return;
    FrameWindow& window = sd_.window;
    window.complete(frame);
    std::uint64_t taken = window.take_admitted();
    if (taken == 0) return;
    std::array<std::pair<std::uint64_t, std::size_t>, 64> order;
    std::size_t n = 0;
    while (taken != 0) {
      const std::size_t p = static_cast<std::size_t>(std::countr_zero(taken));
      taken &= taken - 1;
      order[n++] = {shared_.slot(p).frame_id.load(std::memory_order_seq_cst), p};
    }
    std::sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n));
    for (std::size_t k = 0; k < n; ++k) start_parked(order[k].second);
  }

  // Slot p, taken from the window with its claim, starts the frame it was parked with; then the
  // claim is given up as after a restart.
  void start_parked(std::size_t p) {
    print_debug("Thread {} -- Starting parked slot {} with frame {}", thread_.thread_index, p,
                shared_.slot(p).frame_id.load(std::memory_order_seq_cst));
    // Keeps no task: a task kept by a completing worker is its own slot's.
    start_frame(p, nullptr);
    race_point(RacePoint::FrameStarted);
    deps_.unmark_slot_completed(p);
    look_again(p);
  }

  // Slot s, claimed, holds frame `frame`, its result store cleared: starts it when the window
  // admits it, or parks it (the claim stays with the parked slot).
  Outcome start_or_park(std::size_t s, std::uint64_t frame) {
    FrameWindow& window = sd_.window;
    if (!windowed() || window.admits(frame) || !window.park(s, frame)) {
      start_frame(s, keep_);
      return Outcome::Restarted;
    }
    print_debug("Thread {} -- Parked slot {} with frame {} until frame {} completes", thread_.thread_index, s, frame,
                frame + 1 - window.depth());
    return Outcome::Parked;
  }

  bool holds_frame(std::size_t s) const {
    // Where slots take their next frames themselves, a slot's state and frame number change
    // together under the unique locks, and under this thread's claim only this thread changes
    // them: the frame number tells without the shared lock every completion would otherwise take.
    if (completes_on_workers(shared_)) return shared_.slot(s).frame_id.load(std::memory_order_seq_cst) != kNoFrame;
    std::shared_lock lock(sd_.slot_states.mutex);
    return sd_.slot_states.value[s] != SlotState::Inactive;
  }

  // Completes the frame of slot s; whether the slot restarted with the next frame, parked with it
  // or was released.
  Outcome complete(std::size_t s) {
    SlotCounters& c = shared_.slot(s);
    note_frame_completed(shared_, s);
    const GraphCache& cache = *shared_.graph_cache;
    // Under the claim the slot's frame does not change but here.
    const std::uint64_t frame = c.frame_id.load(std::memory_order_seq_cst);
    print_debug("Thread {} -- Completed iteration at slot {}", thread_.thread_index, s);
    advance_generation(c);
    reset_counters(c, cache);
    print_debug("RESET slot {} counters: slot_pending_tasks={}, slot_pending_cond_tasks={}", s,
                cache.total_tasks_per_frame, cache.total_cond_tasks_per_frame);
    print_debug("Cleared all state for slot {} before spawning new frame", s);

    if (const auto& timing = shared_.telemetry->timing) {
      auto stats = timing->finish_slot_processing(s);
      if (!stats) {
        QUARN_LOG(base::Level::Warn, kSlotManagementTarget,
                  fmt::format("Failed to finish slot {} timing: {}", s, stats.error()));
      }
    }

    if (slots_restart_themselves(shared_)) return complete_and_restart(s, frame);

    // Completers of different slots count, report and release one after another: each sees the
    // slots the others completed before it as released, so the frame counted last finds every
    // other slot of a finished run free, whichever threads completed them.
    std::unique_lock completing(sd_.completion_order);
    std::size_t other = 0;
    {
      std::shared_lock lock(sd_.slot_states.mutex);
      const std::vector<SlotState>& states = sd_.slot_states.value;
      for (std::size_t i = 0; i < states.size(); ++i) {
        if (i != s && states[i] != SlotState::Inactive) ++other;
      }
    }
    const std::size_t completed = shared_.telemetry->frames_completed.fetch_add(1, std::memory_order_seq_cst) + 1;
    race_point(RacePoint::FrameCounted);
    log_completion(s, completed, other, completed + other < cfg_.max_frames);
    bool cleared = false;
    if (completed + other < cfg_.max_frames) {
      shared_.result_map->reinit_slot(s);
      cleared = true;
    }

    release(s);
    completing.unlock();
    race_point(RacePoint::SlotReleased);
    frame_done(frame);

    bool handed_over = false;
    if (cfg_.slot_priority) handed_over = hand_over(s);
    // Without a network section no packet brings the next frame: the slot takes it itself. With
    // slot priority it does so only when no Buffering slot took over the run.
    if (!shared_.graph->network_config && !handed_over) return restart(s, cleared);
    return Outcome::Released;
  }

  // A run without a network section and without slot priority: the slot takes its next frame
  // itself, without a lock while frames remain (the protocol is in the header). The slot is
  // Active throughout such a run, and only this thread, under its claim, changes its state. The
  // result store is emptied after the restart, before the next frame's tasks go out; until then
  // the slot is claimed and nothing of it is in flight. `frame` is the one that completed.
  Outcome complete_and_restart(std::size_t s, std::uint64_t frame) {
    std::size_t other = 0;
    std::size_t completed = 0;
    std::optional<std::uint64_t> next;
    if (sd_.slot_states.value[s] == SlotState::Active && (next = take_next_frame(shared_))) {
      race_point(RacePoint::FrameGiven);
      completed = sd_.restart_completions.fetch_add(1, std::memory_order_seq_cst) + 1;
      const std::uint64_t others = sd_.active_bitmap.load(std::memory_order_seq_cst) & ~(std::uint64_t{1} << s);
      other = static_cast<std::size_t>(std::popcount(others));
      restart_slot(shared_, s, *next);
    } else {
      std::unique_lock frames(sd_.running_frames.mutex);
      const auto& running = sd_.running_frames.value;
      // The other occupied slots: the list holds one pair per occupied slot.
      const bool listed = std::any_of(running.begin(), running.end(), [&](const auto& p) { return p.second == s; });
      other = running.size() - (listed ? 1 : 0);
      completed = sd_.restart_completions.fetch_add(1, std::memory_order_seq_cst) + 1;
      std::unique_lock states_lock(sd_.slot_states.mutex);
      release_locked(s);
      // A slot that was not Active (none is, in such a run) is given the next frame anew.
      next = take_next_frame(shared_);
      if (next) assign_locked(shared_, s, *next);
    }
    // Counted for the run loop and the other readers while the slot is still claimed (shutdown
    // waits for this step to end, see the header).
    shared_.telemetry->frames_completed.fetch_add(1, std::memory_order_seq_cst);
    race_point(RacePoint::FrameCounted);
    log_completion(s, completed, other, next.has_value());
    race_point(RacePoint::SlotReleased);
    frame_done(frame);
    if (!next) return Outcome::Released;
    // Nothing of the old frame is in flight and nothing of the new one is queued yet.
    shared_.result_map->reinit_slot(s);
    const Outcome out = start_or_park(s, *next);
    if (shared_.pool != nullptr) shared_.pool->frame_completed(completed, shared_.graph_cache->total_tasks_per_frame);
    return out;
  }

  // `restarting`: the slot takes a next frame (the counts are of this completion alone and may be
  // reported before those of an earlier one).
  void log_completion(std::size_t s, std::size_t completed, std::size_t other, bool restarting) const {
    const std::size_t max = cfg_.max_frames;
    if (restarting) {
      QUARN_LOG(base::Level::Info, kSlotManagementTarget, "slot completed frame, starting new",
                {{"slot", fmt::to_string(s)},
                 {"completed", fmt::to_string(completed)},
                 {"active", fmt::to_string(other)},
                 {"total", fmt::to_string(completed + other)},
                 {"max", fmt::to_string(max)}});
    } else {
      QUARN_LOG(base::Level::Info, kSlotManagementTarget, "slot completed, max frames reached",
                {{"slot", fmt::to_string(s)},
                 {"max", fmt::to_string(max)},
                 {"completed", fmt::to_string(completed)},
                 {"active", fmt::to_string(other)}});
    }
  }

  void release(std::size_t s) {
    std::unique_lock frames(sd_.running_frames.mutex);
    std::unique_lock states_lock(sd_.slot_states.mutex);
    release_locked(s);
  }

  // Marks slot s free and takes its frame off the list; the caller holds both locks unique.
  void release_locked(std::size_t s) {
    const ReleasedSlot r = runtime::release_locked(shared_, s);
    if (r.frame) {
      print_debug("Released slot {} from frame {} (had state: {})", s, *r.frame, to_string(r.old));
    } else {
      print_debug("Released slot {} with no assigned frame (had state: {})", s, to_string(r.old));
    }
  }

  // Activates the first Buffering slot in frame-assignment order; whether there was one.
  bool hand_over(std::size_t s) {
    std::shared_lock frames(sd_.running_frames.mutex);
    std::unique_lock states_lock(sd_.slot_states.mutex);
    std::vector<SlotState>& states = sd_.slot_states.value;
    const auto& running = sd_.running_frames.value;
    const auto it = std::find_if(running.begin(), running.end(),
                                 [&](const auto& p) { return states[p.second] == SlotState::Buffering; });
    if (it == running.end()) return false;
    const auto [frame, b] = *it;
    activate_buffering_locked(shared_, b);
    print_debug("Round-Robin: Activated slot {} for frame {} after completing slot {}", b, frame, s);
    std::vector<Completion> packets = take_buffered_packets(sd_, b);
    // The new frame's generation begins before the slot-state lock is given up: a packet admitted
    // as soon as the slot reads Active is resolved at once, and the tasks it releases must carry
    // this frame's generation, not the one the slot had while it was buffering.
    advance_generation(shared_.slot(b));
    // Held open until its initial tasks are queued and its packets resolved: a slot that reads
    // idle in between could be given up by packet admission and its counters reset under them.
    SlotHoldSet hold(shared_);
    hold.hold(b);
    states_lock.unlock();
    frames.unlock();
    race_point(RacePoint::SlotHandedOver);
    if (const auto& timing = shared_.telemetry->timing) timing->start_slot_processing(b);
    print_debug("Activated slot {} from Buffering to Active (completing slot: {})", b, s);
    const std::vector<NodeInfo> tasks = initial_nodes(*shared_.graph, {b});
    print_debug("Spawning {} initial nodes for activated slot {}", tasks.size(), b);
    if (!tasks.empty()) {
      // Behind older frames' work, as a restarted frame's (start_frame).
      const work_stealing::SpawnBehind queued_behind(work_stealing::spawn_overtakes(fifo_spawn()));
      dispatch_nodes(shared_, tasks, thread_);
    }
    if (!packets.empty()) {
      print_debug("Processing {} buffered network packets for activated slot {}", packets.size(), b);
      const unsigned __int128 start = ns_since_start(*shared_.telemetry);
      shared_.strategy->drive_batch(shared_, packets, thread_, start);
    }
    hold.release();
    return true;
  }

  // Gives slot s the next frame when there is one, and starts it or parks it in the frame window.
  // The caller still holds the slot's completion claim, so no other thread can complete the new
  // frame before its initial tasks are queued.
  Outcome restart(std::size_t s, bool cleared) {
    std::uint64_t frame = 0;
    {
      std::unique_lock frames(sd_.running_frames.mutex);
      frame = sd_.next_frame.load(std::memory_order_relaxed);
      if (frame >= cfg_.max_frames) return Outcome::Released;
      std::unique_lock states_lock(sd_.slot_states.mutex);
      sd_.next_frame.store(frame + 1, std::memory_order_relaxed);
      assign_locked(shared_, s, frame);
    }
    // Nothing of the old frame is in flight and nothing of the new one is queued yet.
    if (!cleared) shared_.result_map->reinit_slot(s);
    return start_or_park(s, frame);
  }

  // Whether this run's pool queues a thread's own spawns oldest first.
  bool fifo_spawn() const noexcept {
    return shared_.pool != nullptr && shared_.pool->spawn_mode() == SchedulerKind::PoolFifo;
  }

  // Starts the frame slot s was just given: its timing and its initial tasks, one of which a
  // completing worker may keep in `keep` (one task a step: nothing once it holds one).
  void start_frame(std::size_t s, std::optional<NodeInfo>* keep) {
    if (const auto& timing = shared_.telemetry->timing) timing->start_slot_processing(s);
    std::vector<NodeInfo> tasks = initial_nodes(*shared_.graph, {s});
    print_debug("Spawned {} initial nodes for restarting slot {}", tasks.size(), s);
    // None of it kept while older frames' work waits, and queued behind that work where this
    // thread's own spawn would overtake it (work_stealing::older_work_waits, spawn_overtakes:
    // otherwise a worker could go on restarting its own slots for the whole run).
    const bool waits = work_stealing::older_work_waits();
    const bool behind = waits && work_stealing::spawn_overtakes(fifo_spawn());
    if (keep != nullptr && !keep->has_value() && !waits && !tasks.empty() &&
        worker_keeps(shared_, tasks.back().node_id)) {
      // Counted in flight under the claim, as the dispatched ones are: the slot is not idle
      // before the worker runs it.
      *keep = count_for_inline(shared_, tasks.back());
      tasks.pop_back();
    }
    if (!tasks.empty()) {
      const work_stealing::SpawnBehind queued_behind(behind);
      dispatch_nodes(shared_, tasks, thread_);
    }
  }

  // Where a worker's completion takes one initial task of the restarted frame to run itself.
  std::optional<NodeInfo>* keep_;
  // Slots whose new frame this step started and then found idle once their claims were given up.
  std::uint64_t recheck_ = 0;
  ResolveCtx& shared_;
  SlotData& sd_;
  const RuntimeConfig& cfg_;
  DependencyCounter& deps_;
  ThreadCtx thread_;
};

}  // namespace

bool complete_slot_frame(ResolveCtx& shared, std::size_t slot, const ThreadCtx& thread) {
  SlotPass pass(shared, thread);
  return pass.try_complete(slot);
}

std::optional<NodeInfo> complete_on_worker(ResolveCtx& shared, std::size_t slot, bool may_keep) {
  SlotData& sd = *shared.slot_data;
  std::optional<NodeInfo> kept;
  // Announce before looking at the flag; the run loop sets the flag before it looks at the count.
  sd.worker_completers.fetch_add(1, std::memory_order_seq_cst);
  if (!shared.is_shutdown()) {
    race_point(RacePoint::WorkerCompleting);
    const std::size_t worker = WORKER_ID;
    const ThreadCtx thread{worker, worker, shared.config.slots, &shared.graph_cache->condition_indexes};
    SlotPass(shared, thread, may_keep ? &kept : nullptr).try_complete(slot);
  }
  sd.worker_completers.fetch_sub(1, std::memory_order_seq_cst);
  return kept;
}

void wait_for_worker_completers(const SlotsCtx& shared) {
  const SlotData& sd = *shared.slot_data;
  base::Backoff backoff;
  while (sd.worker_completers.load(std::memory_order_seq_cst) != 0) backoff.snooze();
}

std::size_t check_slots(ResolveCtx& shared, const ThreadCtx& thread, SlotCache& cache) {
  std::vector<std::size_t>& slot_cache = cache.slots;
  bool& slot_cache_dirty = cache.dirty;
  SlotData& sd = *shared.slot_data;
  if (slot_cache_dirty || slot_cache.empty()) {
    std::shared_lock frames(sd.running_frames.mutex);
    slot_cache.clear();
    for (const auto& pair : sd.running_frames.value) slot_cache.push_back(pair.second);
    slot_cache_dirty = false;
  }
  const bool priority = shared.config.slot_priority;
  const std::uint64_t mask = priority ? sd.active_bitmap.load(std::memory_order_seq_cst) : ~std::uint64_t{0};
  SlotPass pass(shared, thread);
  std::size_t completed = 0;
  for (std::size_t s : slot_cache) {
    if (priority && (s >= 64 || ((mask >> s) & 1) == 0)) continue;
    if (pass.try_complete(s)) {
      slot_cache_dirty = true;
      ++completed;
    }
  }
  return completed;
}

bool hand_over_after_release(ResolveCtx& shared, std::size_t freed, const ThreadCtx& thread) {
  return SlotPass(shared, thread).hand_over_after_release(freed);
}

}  // namespace quarn_core::runtime
