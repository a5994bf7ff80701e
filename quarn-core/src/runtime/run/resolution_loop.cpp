#include "runtime/run/resolution_loop.hpp"

#include "sched/async_recorder.hpp"
#include "base/fatal.hpp"
#include "base/log.hpp"
#include "base/spin.hpp"
#include "base/debug.hpp"
#include "runtime/net/packet_processing.hpp"
#include "runtime/resolve/resolution_strategy.hpp"
#include "runtime/exec/scheduling.hpp"
#include "runtime/resolve/frame_completion.hpp"
#include "runtime/slots/slot_management.hpp"
#include "runtime/state/thread_locals.hpp"
#include "timing/time_buffer/time_buffer.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <optional>
#include <thread>

namespace quarn_core::runtime {

namespace {

using time_buffer::TimeStamp;

void log_exit(std::string_view message, std::size_t thread_index) {
  QUARN_LOG(base::Level::Debug, kResolutionLoopTarget, std::string(message),
            {{"thread_id", fmt::to_string(thread_index)}});
}

bool frames_done(const RunBase& shared) {
  return shared.telemetry->frames_completed.load(std::memory_order_seq_cst) >= shared.config.max_frames;
}

// No task of any frame slot is queued, running or being resolved: no completion can arrive.
bool nothing_in_flight(SlotsCtx& shared) {
  for (std::size_t s = 0; s < shared.config.slots; ++s) {
    const SlotCounters& c = shared.slot(s);
    if (c.in_flight.load(std::memory_order_seq_cst) != 0 || c.processing_count.load(std::memory_order_seq_cst) != 0) {
      return false;
    }
  }
  return true;
}

// Whether a resolution thread has something to look at: a queued completion, a slot marked for a
// check, queued packets, or the end of the run. Where the workers complete frames, a marked slot
// is theirs to complete: the flag is set after nearly every task, so it would keep the thread
// from its sleep for nothing. The checks left to this thread are rung for (a lost completion
// claim rings the bell) or follow its own batch resolution, and at worst wait for the nap's end.
bool work_waiting(NetCtx& shared, bool network) {
  if (shared.is_shutdown() || shared.completion_rx.len() != 0) return true;
  if (network && shared.network_infra->packet_rx.len() != 0) return true;
  if (completes_on_workers(shared)) return false;
  for (std::size_t s = 0; s < shared.config.slots; ++s) {
    if (shared.slot(s).needs_check.load(std::memory_order_seq_cst)) return true;
  }
  return false;
}

// Back-off of a resolution thread whose passes find nothing to do: it spins, then yields the
// core, and then blocks, so that an idle run (waiting for datagrams, or sharing its cores, or
// leaving the completions to its workers) costs no core.
//  - With tasks in flight a completion may come any moment: it yields (a network run spins) for
//    `kYieldFor` after its last useful pass, then sleeps on the resolution bell, which a worker
//    rings when it queues a completion or marks a slot for a check (slots/slots_ctx.hpp), for at
//    most `kInFlightNap`. A pass that finds nothing useful (a check of a frame a worker completed)
//    sends it back to sleep without the yield phase.
//  - With nothing in flight only packets or the end of the run can follow: a network run spins
//    for `kYieldFor` after its last useful pass, then sleeps on the bell until a receiver queues
//    packets (at most 10 ms, to look at the shutdown flag and the parked frames); without one the
//    thread naps for 1 ms at a time.
class IdleBackoff {
 public:
  static constexpr std::chrono::microseconds kYieldFor{100};
  static constexpr std::chrono::milliseconds kInFlightNap{1};

  void reset() noexcept {
    backoff_.reset();
    yielding_ = false;
  }
  void idle(NetCtx& shared, bool network) {
    if (!backoff_.is_completed()) {
      backoff_.snooze();
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!nothing_in_flight(shared)) {
      if (pausing(now, network)) return;
      shared.resolution_bell->wait(now + kInFlightNap, [&] { return work_waiting(shared, network); });
      return;
    }
    if (network) {
      // The next frame's datagrams often follow the last frame's completion closely: stay awake
      // for a moment before sleeping on the bell.
      if (pausing(now, network)) return;
      wait_for_packets(shared, now + std::chrono::milliseconds(10));
    } else {
      std::this_thread::sleep_until(now + std::chrono::milliseconds(1));
    }
  }

 private:
  // A network run spins here instead of yielding: on a core shared with other work a yield hands
  // it over for a whole time slice, and the frame's next step (a completion, the next datagrams)
  // then waits for this thread to come back. Without a network section the yield stays (the
  // workers complete the frames; this thread only resolves what comes to it).
  static void pause(bool network) noexcept {
    if (!network) {
      std::this_thread::yield();
      return;
    }
    for (int i = 0; i < 64; ++i) base::cpu_relax();
  }

  // The short wait after the last useful pass: starts it at the first idle call, pauses while it
  // lasts; false once it is over (the caller sleeps then).
  bool pausing(std::chrono::steady_clock::time_point now, bool network) {
    if (!yielding_) {
      yielding_ = true;
      yield_until_ = now + kYieldFor;
    }
    if (now >= yield_until_) return false;
    pause(network);
    return true;
  }

  base::Backoff backoff_;
  bool yielding_ = false;  // since the last useful pass; until `yield_until_`
  std::chrono::steady_clock::time_point yield_until_{};
};

}  // namespace

bool initial_preparation(ResolveCtx& shared, const ThreadCtx& thread) {
  const std::size_t thread_index = thread.thread_index;
  const std::size_t core = thread.worker_id;
  if (thread_index != 0) return false;
  std::uint64_t expected = 0;
  if (!shared.init_claimed.compare_exchange_strong(expected, 1, std::memory_order_seq_cst)) return false;
  print_debug("Thread {} in Core {} performing initial preparation", thread_index, core);
  const Graph& graph = *shared.graph;
  // With a network section frames enter through packet admission; a graph without initial nodes
  // and without one has no node at all, and its frames start here, each complete at once.
  if (graph.initial_nodes.empty() && graph.network_config) return true;
  const std::size_t frames = shared.config.slot_priority ? 1 : shared.config.slots;
  std::vector<std::size_t> slots;
  slots.reserve(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    // A packet pass of another resolution thread may have given the frame its slot first, and
    // queued its initial tasks with it: they are queued once, by whoever activated the slot. That
    // pass may have run the frame to its end before this thread got here (this thread may start
    // late on busy cores): the frame is not given a slot again, its packets are gone and its
    // slot's results may be those of a later frame. A frame below every frame assigned so far
    // that was never assigned is left to packet admission too. Otherwise at most `f` frames hold
    // slots, and one is free.
    const auto assigned = assign_frame_to_available_slot(shared, f, true);
    if (!assigned) base::fatal("initial slot assignment must succeed");
    if (assigned->newly_active) slots.push_back(assigned->slot);
  }
  const std::vector<NodeInfo> tasks = initial_nodes(graph, slots);
  if (!tasks.empty()) {
    dispatch_nodes(shared, tasks, thread);
  } else {
    // No initial instance: the frames hold no task at all (a node with instances that waits for
    // a node without any is refused at compilation), so no resolution would ever ask for their
    // check. They complete at once; only now, so that no slot restarts with a frame number this
    // loop has yet to assign.
    for (std::size_t s : slots) set_needs_check(shared.slot(s));
  }
  return true;
}

void take_completions(ResolveCtx& shared, std::vector<NodeInfo>& out) {
  out.clear();
  const base::Receiver<NodeInfo>& rx = shared.completion_rx;
  const std::size_t batching = shared.config.batching_size;
  for (std::size_t k = 0; k < batching; ++k) {
    auto got = rx.try_recv();
    if (!got) break;
    out.push_back(*got);
  }
  if (!out.empty()) return;
  const std::uint32_t spins = shared.config.spin_iterations;
  for (std::uint32_t k = 0; k < spins; ++k) {
    base::cpu_relax();
    auto got = rx.try_recv();
    if (!got) continue;
    out.push_back(*got);
    // With a batching size of 0 the rest of the queue follows.
    for (std::size_t more = 0; batching == 0 || more + 1 < batching; ++more) {
      auto next = rx.try_recv();
      if (!next) break;
      out.push_back(*next);
    }
    return;
  }
}

std::uint32_t GenerationCache::get(const SlotsCtx& shared, std::size_t slot) noexcept {
  const std::uint64_t bit = std::uint64_t{1} << slot;
  if ((filled_ & bit) == 0) {
    generations_[slot] = const_cast<SlotsCtx&>(shared).slot(slot).current_generation();
    filled_ |= bit;
  }
  return generations_[slot];
}

void filter_completions(SlotsCtx& shared, const std::vector<NodeInfo>& received, GenerationCache& cache,
                        std::vector<Completion>& batch) {
  const std::size_t slots = shared.config.slots;
  for (const NodeInfo& c : received) {
    if (c.is_post || c.slot >= slots) {
      // A post-node task resolves nothing; its slot lies beyond the frame slots.
      print_debug("Post-node completion dropped: node {} slot {} index {}", c.node_id, c.slot, c.index);
      continue;
    }
    const std::uint32_t current = cache.get(shared, c.slot);
    if (c.generation == current) {
      batch.emplace_back(c, std::nullopt);
      continue;
    }
    print_debug("Stale batch completion dropped: node {} slot {} index {} gen {} (current {})", c.node_id, c.slot,
                c.index, c.generation, current);
    finish_in_flight(shared, c.slot);
    set_needs_check(shared.slot(c.slot));
  }
}

void resolution(std::shared_ptr<Engine> handle, std::size_t core, std::size_t thread_index,
                std::size_t timing_slot) {
  Engine& shared = *handle;
  Telemetry& tel = *shared.telemetry;
  if (tel.recorder && tel.recorder->queue_count() > thread_index) {
    set_worker_recorder(tel.recorder->sender_for(thread_index));
  }
  ResolutionThread self;
  self.thread_index = thread_index;
  self.worker_id = core;
  self.timing_slot = timing_slot;
  initial_preparation(shared, self);

  self.own_cond_indexes = shared.graph->get_condition_indexes();
  self.cond_indexes = &self.own_cond_indexes;
  std::vector<NodeInfo>& received = self.received;
  received.reserve(shared.config.batching_size);
  GenerationCache& generations = self.generations;
  const bool network = shared.graph->network_config != nullptr;
  const std::shared_ptr<std::atomic<bool>> receive_finished = shared.network_infra->receive_finished;
  ResolutionStrategy& strategy = *shared.strategy;

  IdleBackoff idle;

  for (;;) {
    if (shared.is_shutdown()) {
      log_exit("detected shutdown signal, exiting resolution loop", thread_index);
      break;
    }
    std::size_t packets = 0;
    if (network && !receive_finished->load(std::memory_order_acquire)) {
      packets = process_packets(shared, self, self.slots);
    }

    take_completions(shared, received);
    const bool worked = packets != 0 || !received.empty();
    if (!received.empty()) {
      const unsigned __int128 batch_start = ns_since_start(tel);
      const std::optional<TimeStamp> started = step_stamp(shared);
      auto batch = borrow_task_comp_buf();
      batch->clear();
      generations.clear();
      filter_completions(shared, received, generations, *batch);
      strategy.drive_batch(shared, *batch, self, batch_start);
      batch->clear();
      file_step_time(shared, timing_slot, "Batch Resolution", started);
    }

    if (shared.is_shutdown()) {
      log_exit("detected shutdown after receive, exiting", thread_index);
      break;
    }
    if (frames_done(shared)) {
      log_exit("all frames completed (after recv), exiting", thread_index);
      break;
    }

    const std::optional<TimeStamp> started = step_stamp(shared);
    const std::size_t completed = check_slots(shared, self, self.slots);
    file_step_time(shared, timing_slot, "Slot Check", started);

    if (frames_done(shared)) {
      log_exit("all frames completed, exiting resolution loop", thread_index);
      break;
    }
    // Frames that workers complete are no work of this thread.
    if (worked || completed != 0) {
      idle.reset();
    } else {
      idle.idle(shared, network);
    }
  }
}

}  // namespace quarn_core::runtime
