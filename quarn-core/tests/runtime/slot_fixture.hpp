#pragma once
// Support for the batch-resolution and slot tests: the runtime state of a graph on a scheduler
// that keeps its tasks (each test runs them when it wants) or on a real pool, a registry with a
// few condition functions, graph text helpers, and a small resolution loop that drives frames
// the way the resolution threads do (initial assignment, completion intake with the stale drop,
// batch resolution, slot check).

#include "frame_harness.hpp"
#include "stub_scheduler.hpp"

#include "base/log.hpp"
#include "runtime/exec/result_map.hpp"
#include "runtime/resolve/batch_resolution.hpp"
#include "runtime/resolve/dependency_counter.hpp"
#include "runtime/resolve/frame_completion.hpp"
#include "runtime/resolve/resolution_strategy.hpp"
#include "runtime/slots/slot_frame.hpp"
#include "runtime/slots/slot_management.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quarn_core::runtime::testing::slots {

// ---- functions ------------------------------------------------------------------------------

// The first argument, or None.
inline CmTypes first_arg(const CmTypes* args, std::size_t count) { return count == 0 ? CmTypes::None() : args[0]; }

// What `watch` saw of the watched slot while it ran.
struct Watched {
  std::atomic<ResolveCtx*> state{nullptr};
  std::atomic<std::size_t> slot{0};
  std::atomic<std::uint64_t> processing{0};
  std::atomic<std::uint64_t> in_flight{0};
  std::atomic<std::uint64_t> calls{0};
};
inline Watched WATCHED;

// A condition function that notes the watched slot's processing and in-flight counts; Bool(true).
inline CmTypes watch(const CmTypes*, std::size_t) {
  if (ResolveCtx* s = WATCHED.state.load()) {
    const SlotCounters& c = s->slot(WATCHED.slot.load());
    WATCHED.processing.store(c.processing_count.load());
    WATCHED.in_flight.store(c.in_flight.load());
  }
  WATCHED.calls.fetch_add(1);
  return CmTypes::Bool(true);
}

inline const RegistryEntry kSlotEntries[] = {
    {"noop", &noop}, {"tick", &tick}, {"first", &first_arg}, {"watch", &watch}};
inline const FunctionRegistry kSlotRegistry{kSlotEntries};

// ---- schedulers -----------------------------------------------------------------------------

// Keeps every task; `run_next` runs the oldest on the calling thread. Tasks may be kept from
// several threads at once.
class KeepingScheduler final : public StubScheduler {
 public:
  explicit KeepingScheduler(std::size_t workers) : StubScheduler(workers) {}
  void spawn(std::uint8_t, NodeTaskClosure task) override { keep(std::move(task)); }
  void spawn_in_group(std::size_t, std::uint8_t, NodeTaskClosure task) override { keep(std::move(task)); }

  bool run_next() {
    NodeTaskClosure task;
    {
      std::lock_guard lock(mutex);
      if (kept.empty()) return false;
      task = std::move(kept.front());
      kept.pop_front();
    }
    std::move(task)();
    return true;
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return kept.size();
  }
  // Drops every kept task unrun.
  void clear() {
    std::deque<NodeTaskClosure> gone;
    std::lock_guard lock(mutex);
    gone.swap(kept);
  }

  std::mutex mutex;
  std::deque<NodeTaskClosure> kept;  // under `mutex` while other threads may keep tasks

 private:
  void keep(NodeTaskClosure task) {
    std::lock_guard lock(mutex);
    kept.push_back(std::move(task));
  }
};

// ---- state ----------------------------------------------------------------------------------

struct SlotConfig {
  std::size_t slots = 1;
  std::size_t max_frames = 1;
  std::size_t workers = 1;
  std::size_t system_threads = 1;
  std::size_t flush_threshold = 32;
  bool slot_priority = false;
  bool no_fanout_bulk = false;
  bool inline_continuation = false;
  bool coalesce_barriers = false;
  // Off: every frame waits for a slot check, which these tests step by hand. On: the worker that
  // finishes a frame completes it, as in a run.
  bool worker_completion = false;
  // The run's adaptive choices (off: a restarting worker keeps none of its frame's tasks).
  bool coalesce_cheap_nodes = true;
};

inline std::shared_ptr<Engine> build_slot_state(std::string_view json, const SlotConfig& cfg,
                                                std::shared_ptr<SchedulerImpl> scheduler) {
  GraphCompiled compiled = compile_test_graph(json, kSlotRegistry, *scheduler);
  EngineParts parts = test_parts(compiled, std::move(scheduler), cfg.slots, cfg.max_frames, cfg.system_threads);
  parts.config.slot_priority = cfg.slot_priority;
  parts.config.sched_flush_threshold = cfg.flush_threshold;
  parts.config.no_fanout_bulk = cfg.no_fanout_bulk;
  parts.config.inline_continuation = cfg.inline_continuation;
  parts.config.coalesce_barriers = cfg.coalesce_barriers;
  parts.config.worker_completion = cfg.worker_completion;
  parts.config.coalesce_cheap_nodes = cfg.coalesce_cheap_nodes;
  return Engine::create(std::move(parts));
}

// A state on a KeepingScheduler: nothing runs until the test says so.
struct Stepper {
  std::shared_ptr<KeepingScheduler> keeper;
  std::shared_ptr<Engine> shared;
  std::vector<std::vector<std::size_t>> conditions;
  SlotCache cache;

  Stepper(std::string_view json, SlotConfig cfg) {
    keeper = std::make_shared<KeepingScheduler>(cfg.workers);
    shared = build_slot_state(json, cfg, std::make_shared<SchedulerImpl>(std::shared_ptr<TaskScheduler>(keeper)));
    conditions = shared->graph->get_condition_indexes();
    PROBE.reset();
  }
  ~Stepper() {
    keeper->clear();  // unrun closures hold the state
  }
  Engine& s() { return *shared; }
  SlotCounters& slot(std::size_t i) { return shared->slot(i); }
  std::size_t timing_slot() const { return shared->config.slots; }

  // Runs every kept task and everything it releases on workers; completions that go to the
  // completion queue are resolved in batches here, as a resolution thread would.
  void drain() {
    for (;;) {
      while (keeper->run_next()) {
      }
      if (!resolve_queued()) return;
    }
  }
  // One batch of what is on the completion queue (stale ones dropped); false when it was empty.
  bool resolve_queued() {
    std::vector<Completion> batch;
    take_batch(*shared, batch);
    if (batch.empty()) return false;
    drive(batch);
    return true;
  }
  void drive(std::vector<Completion>& batch) {
    shared->strategy->drive_batch(*shared, batch, ThreadCtx{0, 0, timing_slot(), &conditions}, 0);
  }
  void check() { check_slots(*shared, ThreadCtx{0, 0, timing_slot(), &conditions}, cache); }

  // The initial assignment of resolution thread 0: frames 0 .. slots - 1 (only 0 with slot
  // priority), their initial tasks dispatched.
  std::vector<std::size_t> assign_initial() {
    std::vector<std::size_t> assigned;
    const std::size_t frames = shared->config.slot_priority ? 1 : shared->config.slots;
    for (std::size_t f = 0; f < frames; ++f) {
      auto a = assign_frame_to_available_slot(*shared, f);
      EXPECT_TRUE(a.has_value());
      if (a) assigned.push_back(a->slot);
    }
    const auto tasks = initial_nodes(*shared->graph, assigned);
    if (!tasks.empty()) dispatch_nodes(*shared, tasks, ThreadCtx{0, 0, timing_slot(), nullptr});
    return assigned;
  }

  std::vector<std::pair<std::uint64_t, std::size_t>> running() const { return running_frames_now(*shared); }
  SlotState state(std::size_t i) const {
    std::shared_lock lock(shared->slot_data->slot_states.mutex);
    return shared->slot_data->slot_states.value[i];
  }
  std::uint64_t frame_of(std::size_t i) const { return shared->slot(i).frame_id.load(); }
};

// ---- completions ----------------------------------------------------------------------------

// Stores the results of the batch's completed tasks the way the tasks do before they send their
// completions: U64 of the instance index, for each task completion (not a post or a carried-value
// completion) whose result the test has not stored itself.
inline void store_completed_results(ResolveCtx& shared, const std::vector<Completion>& batch) {
  buffers::LockFreeResultMap& store = *shared.result_map;
  for (const auto& [c, value] : batch) {
    if (c.is_post || value || store.get(c)) continue;
    store.set(c, CmTypes::U64(c.index));
  }
}

// ---- graph text -----------------------------------------------------------------------------

// A "tick" node: args [tag, $index, extra...].
inline std::string tick_node(std::size_t tag, std::string_view name, std::size_t factor, std::string_view extra = "",
                             std::string_view more = "") {
  return fmt::format(
      R"({{"name": "{}", "factor": {}, "function": "tick", "args": [{{"type": "usize", "value": "{}"}}, )"
      R"({{"type": "$ref", "value": "$index"}}{}]{}}})",
      name, factor, tag, extra, more);
}
inline std::string res_of(std::string_view pred, std::string_view idx, std::string_view more = "") {
  return fmt::format(R"(, {{"type": "$res", "predecessor": {{"name": "{}", "indexes": "{}"}}{}}})", pred, idx, more);
}
inline std::string graph_of(std::initializer_list<std::string> nodes) {
  std::string out = R"({"nodes": [)";
  bool first = true;
  for (const auto& n : nodes) {
    out += (first ? "" : ", ") + n;
    first = false;
  }
  return out + "]}";
}

// ---- a resolution loop ----------------------------------------------------------------------

// Runs `threads` threads that drive the run the way resolution threads do, until
// `frames_completed` reaches `max_frames`, a thread sees the deadline pass (false), or forever
// with no deadline. Thread 0 makes the initial assignment first.
inline bool run_resolution_threads(ResolveCtx& shared, std::size_t threads, std::chrono::seconds limit,
                                   void (*between)(std::size_t thread) = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::atomic<bool> timed_out{false};
  std::vector<std::thread> pool;
  for (std::size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      const std::size_t timing_slot = shared.config.slots + t;
      if (t == 0 && shared.init_claimed.exchange(1) == 0) {
        const std::size_t frames = shared.config.slot_priority ? 1 : shared.config.slots;
        std::vector<std::size_t> assigned;
        for (std::size_t f = 0; f < frames && !shared.graph->initial_nodes.empty(); ++f) {
          if (auto a = assign_frame_to_available_slot(shared, f)) assigned.push_back(a->slot);
        }
        const auto tasks = initial_nodes(*shared.graph, assigned);
        if (!tasks.empty()) dispatch_nodes(shared, tasks, ThreadCtx{0, t, timing_slot, nullptr});
      }
      const auto conditions = shared.graph->get_condition_indexes();
      SlotCache cache;
      std::vector<Completion> batch;
      const std::size_t max = shared.config.max_frames;
      while (shared.telemetry->frames_completed.load() < max && !timed_out.load()) {
        take_batch(shared, batch, 64);
        if (!batch.empty()) {
          shared.strategy->drive_batch(shared, batch, ThreadCtx{t, t, timing_slot, &conditions}, 0);
        }
        if (between != nullptr) between(t);
        if (shared.telemetry->frames_completed.load() >= max) break;
        check_slots(shared, ThreadCtx{t, t, timing_slot, &conditions}, cache);
        if (std::chrono::steady_clock::now() > deadline) timed_out.store(true);
        if (batch.empty()) std::this_thread::yield();
      }
    });
  }
  for (auto& th : pool) th.join();
  // As the run loop: the last frames may have been counted by workers still releasing their slots.
  wait_for_worker_completers(shared);
  return !timed_out.load();
}

}  // namespace quarn_core::runtime::testing::slots
