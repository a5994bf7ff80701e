#pragma once
// A small driver for execution tests: it builds the runtime state of a graph on a real scheduler,
// gives the first frames their slots and dispatches their initial nodes, and then lets the
// production completion step complete and restart the slots (run by the driver as a resolution
// thread runs it, and by the workers that finish frames) until enough frames ran.
//
// The node functions of these tests ("tick") count how often each (node tag, instance) ran and
// add their results per tag, so a test can check that every instance ran exactly once per frame
// and that the sink saw the expected values.

#include "graph/func_reg.hpp"
#include "graph/graph_gen.hpp"
#include "runtime/exec/result_map.hpp"
#include "runtime/exec/scheduling.hpp"
#include "runtime/resolve/dependency_counter.hpp"
#include "runtime/resolve/frame_completion.hpp"
#include "runtime/resolve/resolution_strategy.hpp"
#include "runtime/resolve/worker_step.hpp"
#include "runtime/run/engine.hpp"
#include "runtime/slots/slot_management.hpp"
#include "sched/custom_scheduler/custom_scheduler.hpp"
#include "sched/scheduler.hpp"
#include "sched/work_stealing/pool_scheduler.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <quarn_testing/cpus.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quarn_core::runtime::testing {

using quarn_types::CmTag;
using quarn_types::CmTypes;

inline constexpr std::size_t kProbeTags = 16;
inline constexpr std::size_t kProbeInstances = 256;

// What the test functions saw. Reset between frames by the test (the harness calls back while
// no task of the slot is left).
struct Probe {
  std::array<std::array<std::atomic<std::uint64_t>, kProbeInstances>, kProbeTags> runs{};
  std::array<std::atomic<std::uint64_t>, kProbeTags> sums{};

  void reset() {
    for (auto& row : runs)
      for (auto& r : row) r.store(0, std::memory_order_relaxed);
    for (auto& s : sums) s.store(0, std::memory_order_relaxed);
  }
  std::uint64_t runs_of(std::size_t tag, std::size_t instance) const { return runs[tag][instance].load(); }
};

inline Probe PROBE;

inline std::uint64_t number_of(const CmTypes& v) {
  if (auto u = v.as_u64()) return *u;
  if (auto z = v.as_usize()) return *z;
  return 0;
}

// args: [tag (usize), instance ($index), inputs...] -> U64(instance + 1 + sum of the inputs).
inline CmTypes tick(const CmTypes* args, std::size_t count) {
  if (count < 2) return CmTypes::None();
  const std::size_t tag = number_of(args[0]) % kProbeTags;
  const std::size_t instance = number_of(args[1]);
  std::uint64_t value = instance + 1;
  for (std::size_t i = 2; i < count; ++i) value += number_of(args[i]);
  if (instance < kProbeInstances) PROBE.runs[tag][instance].fetch_add(1, std::memory_order_relaxed);
  PROBE.sums[tag].fetch_add(value, std::memory_order_relaxed);
  return CmTypes::U64(value);
}

// Frame order: whether a task started before a predecessor it waits for had finished, in the same
// frame. The frame's "origin" task draws a token (one per call: give it one instance) and returns
// it; an "ordered" task takes the token from its inputs (every input of one task carries the same
// one; dependency inputs are None), checks that every instance of each tag in its mask of tags
// waited for has finished under that token, then counts itself finished under it and returns it.
// Both count their runs in PROBE. Tags without a token (a "tick" node) are neither recorded nor
// checkable. `reset` takes the instances per tag of the graph (for the "every instance" check).
struct OrderProbe {
  static constexpr std::size_t kTokens = std::size_t{1} << 13;

  std::atomic<std::uint64_t> next{0};
  std::array<std::size_t, kProbeTags> instances{};
  // Per tag and token: the instances finished.
  std::array<std::array<std::atomic<std::uint32_t>, kTokens>, kProbeTags> finished{};
  std::atomic<std::uint64_t> violations{0};
  std::mutex first_mutex;
  std::string first;  // the first violation, as text

  void reset(const std::vector<std::size_t>& factors) {
    next.store(0);
    instances.fill(0);
    for (std::size_t t = 0; t < factors.size() && t < kProbeTags; ++t) instances[t] = factors[t];
    for (auto& row : finished)
      for (auto& f : row) f.store(0, std::memory_order_relaxed);
    violations.store(0);
    first.clear();
  }
  void violation(std::string what) {
    if (violations.fetch_add(1) != 0) return;
    const std::lock_guard<std::mutex> lock(first_mutex);
    first = std::move(what);
  }
  std::string first_violation() {
    const std::lock_guard<std::mutex> lock(first_mutex);
    return first;
  }
};

inline OrderProbe ORDER;

// args: [tag (usize)] -> U64(a new token).
inline CmTypes origin(const CmTypes* args, std::size_t count) {
  const std::size_t tag = count != 0 ? number_of(args[0]) % kProbeTags : 0;
  const std::uint64_t token = ORDER.next.fetch_add(1);
  if (token >= OrderProbe::kTokens) {
    ORDER.violation("more frames than the order probe holds");
    return CmTypes::U64(0);
  }
  PROBE.runs[tag][0].fetch_add(1, std::memory_order_relaxed);
  ORDER.finished[tag][token].fetch_add(1, std::memory_order_release);
  return CmTypes::U64(token);
}

// args: [tag (usize), instance ($index), tags waited for (usize bit mask), inputs...] -> U64(token).
inline CmTypes ordered(const CmTypes* args, std::size_t count) {
  if (count < 3) return CmTypes::None();
  const std::size_t tag = number_of(args[0]) % kProbeTags;
  const std::size_t instance = number_of(args[1]);
  const std::uint64_t waits = number_of(args[2]);
  std::optional<std::uint64_t> token;
  for (std::size_t i = 3; i < count; ++i) {
    const std::optional<std::uint64_t> t = args[i].as_u64();
    if (!t) continue;  // a dependency input
    if (token && *token != *t) ORDER.violation(fmt::format("tag {} read tokens {} and {}", tag, *token, *t));
    token = t;
  }
  if (!token || *token >= OrderProbe::kTokens) {
    ORDER.violation(fmt::format("tag {} instance {} got no frame token", tag, instance));
    return CmTypes::None();
  }
  for (std::size_t p = 0; p < kProbeTags; ++p) {
    if ((waits >> p & 1) == 0) continue;
    const std::uint32_t done = ORDER.finished[p][*token].load(std::memory_order_acquire);
    if (done != ORDER.instances[p]) {
      ORDER.violation(fmt::format(
          "tag {} instance {} started in the frame of token {} when {} of {} instances of tag {} had finished", tag,
          instance, *token, done, ORDER.instances[p], p));
    }
  }
  if (instance < kProbeInstances) PROBE.runs[tag][instance].fetch_add(1, std::memory_order_relaxed);
  ORDER.finished[tag][*token].fetch_add(1, std::memory_order_release);
  return CmTypes::U64(*token);
}

inline const RegistryEntry kTestEntries[] = {
    {"noop", &noop}, {"tick", &tick}, {"origin", &origin}, {"ordered", &ordered}};
inline const FunctionRegistry kTestRegistry{kTestEntries};

struct HarnessConfig {
  SchedulerKind kind = SchedulerKind::PoolStandard;
  std::size_t workers = 1;
  std::size_t slots = 1;
  bool inline_continuation = false;
  bool coalesce_barriers = false;
  bool no_fanout_bulk = false;
  // The run's adaptive choices (bulk releases of cheap nodes, tasks kept by their releasing
  // worker); off as in a run that keeps statistics or a record.
  bool coalesce_cheap_nodes = true;
  // Dependency counts marked exact where a node's reads all count, as the runtime builder marks
  // them (the workers' short walk, runtime/resolve/successor_release.hpp, needs them).
  bool exact_counts = false;
  // The pool scheduler's spread governor (none: the pool always spreads).
  std::optional<work_stealing::SpreadGovernor::Params> spread_governor = work_stealing::SpreadGovernor::Params{};
};

// The CPUs this process may run on (its affinity mask, so that a run under `taskset` sees the
// small machine it asks for), or CPU 0 when the mask cannot be read.
inline std::vector<std::size_t> usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<std::size_t> cpus;
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    for (std::size_t c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &set)) cpus.push_back(c);
    }
  }
  if (cpus.empty()) cpus.push_back(0);
  return cpus;
}

// The core list of a harness run: one system core and `workers` worker cores, taken from the
// usable CPUs. With too few of them the list goes on with CPU numbers the machine does not have
// (the split needs distinct entries; a pin to such a CPU fails and the thread runs where it may).
inline std::vector<std::size_t> harness_cores(std::size_t workers) {
  return quarn_testing::cores_within(usable_cpus(), workers + 2);
}

inline std::shared_ptr<SchedulerImpl> harness_scheduler(const HarnessConfig& cfg) {
  if (cfg.kind == SchedulerKind::Custom) {
    SchedulerConfig sc;
    sc.workers = cfg.workers;
    sc.system_threads = 1;
    sc.kind = SchedulerKind::Custom;
    sc.start = std::chrono::steady_clock::now();
    auto b = custom_scheduler::CustomSchedulerBuilder::from_config(std::move(sc));
    b.with_usable_cores(harness_cores(cfg.workers));
    return std::make_shared<SchedulerImpl>(std::move(b).build());
  }
  work_stealing::PoolScheduler::Options o;
  o.spawn_mode = cfg.kind;
  o.usable_cores = harness_cores(cfg.workers);
  o.system_threads = 1;
  o.workers = cfg.workers;
  o.start = std::chrono::steady_clock::now();
  o.spread_governor = cfg.spread_governor;
  return std::make_shared<SchedulerImpl>(std::make_unique<work_stealing::PoolScheduler>(std::move(o)));
}

// `json` loaded with `registry` and compiled for `scheduler`'s affinity groups, argument templates
// on. A graph that does not load fails the test and ends it.
inline GraphCompiled compile_test_graph(std::string_view json, const FunctionRegistry& registry,
                                        const SchedulerImpl& scheduler) {
  auto spec = from_json_str(json, scheduler.num_workers(), registry);
  if (!spec) {
    ADD_FAILURE() << "graph does not load: " << json;
    std::abort();
  }
  CompileOptions copts;
  copts.registry = &registry;
  copts.arg_templates_disabled = false;
  return compile_graph(
      std::move(*spec), [&](const WorkerRangeSpec* s) { return scheduler.get_affinity_group(s); }, copts);
}

// The parts of a state of `compiled` on `scheduler` with `slots` slots, `max_frames` frames and
// `system_threads` resolution threads: its dependency counter, a result store with room for the
// frame slots, one slot per resolution thread and the post slot, the graph and its cache, and the
// batch strategy. Callers set the rest of the configuration.
inline EngineParts test_parts(GraphCompiled& compiled, std::shared_ptr<SchedulerImpl> scheduler, std::size_t slots,
                              std::size_t max_frames, std::size_t system_threads) {
  EngineParts parts;
  parts.config.slots = slots;
  parts.config.max_frames = max_frames;
  parts.config.workers = scheduler->num_workers();
  parts.config.system_threads = system_threads;
  parts.config.single_slot = slots == 1;
  const std::size_t nodes = compiled.graph.nodes.size();
  parts.dep_counter = std::make_shared<MultiThreadedCounter>(slots, compiled.dep_counts, compiled.graph.nodes);
  parts.result_map =
      std::make_shared<buffers::LockFreeResultMap>(compiled.graph.nodes, nodes, slots + system_threads + 1);
  parts.graph_cache = make_graph_cache(compiled);
  parts.graph = std::move(compiled.graph);
  parts.scheduler = std::move(scheduler);
  parts.strategy = std::make_shared<MultiSlotBatchStrategy>();
  parts.start = std::chrono::steady_clock::now();
  return parts;
}

// Builds the runtime state of `json` on the scheduler of `cfg`, or on `scheduler` when given.
inline std::shared_ptr<Engine> build_state(std::string_view json, const HarnessConfig& cfg, std::size_t max_frames,
                                           std::shared_ptr<SchedulerImpl> scheduler = nullptr,
                                           std::size_t completion_capacity = 65536) {
  if (!scheduler) scheduler = harness_scheduler(cfg);
  GraphCompiled compiled = compile_test_graph(json, kTestRegistry, *scheduler);
  EngineParts parts = test_parts(compiled, std::move(scheduler), cfg.slots, max_frames, 1);
  if (cfg.exact_counts) {
    auto& counter = static_cast<MultiThreadedCounter&>(*parts.dep_counter);
    for (std::size_t k = 0; k < parts.graph_cache.node_cache.size(); ++k) {
      if (parts.graph_cache.node_cache[k].inputs_follow_count) counter.count_exactly(k);
    }
  }
  parts.config.inline_continuation = cfg.inline_continuation;
  parts.config.coalesce_barriers = cfg.coalesce_barriers;
  parts.config.no_fanout_bulk = cfg.no_fanout_bulk;
  parts.config.coalesce_cheap_nodes = cfg.coalesce_cheap_nodes;
  parts.completion_capacity = completion_capacity;
  return Engine::create(std::move(parts));
}

// Pins the calling thread to one CPU and restores its affinity when released.
class PinnedForRun {
 public:
  explicit PinnedForRun(std::size_t cpu) {
    saved_ok_ = ::sched_getaffinity(0, sizeof(saved_), &saved_) == 0;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    (void)::sched_setaffinity(0, sizeof(one), &one);
  }
  ~PinnedForRun() {
    if (saved_ok_) (void)::sched_setaffinity(0, sizeof(saved_), &saved_);
  }
  PinnedForRun(const PinnedForRun&) = delete;
  PinnedForRun& operator=(const PinnedForRun&) = delete;

 private:
  cpu_set_t saved_{};
  bool saved_ok_ = false;
};

class FrameHarness {
 public:
  FrameHarness(std::string_view json, HarnessConfig cfg) : json_(json), cfg_(cfg) {}
  ~FrameHarness() {
    // No task is left once every frame completed; the release stops the scheduler.
    shared_.reset();
  }

  // The state; built by the first `run` for exactly its frames, or here for many frames.
  ResolveCtx& shared() {
    if (!shared_) shared_ = build_state(json_, cfg_, std::size_t{1} << 20);
    return *shared_;
  }

  // The state built for exactly `frames` frames, for a test to prepare before `run(frames)`.
  ResolveCtx& built_for(std::size_t frames) {
    if (!shared_) shared_ = build_state(json_, cfg_, frames);
    return *shared_;
  }

  // Runs `frames` frames over the slots with the production slot life: the frames get their
  // slots as the initial preparation gives them, and every frame is completed and its slot
  // restarted by the completion step, run here in a loop as a resolution thread runs it and by
  // the worker that finishes the frame. `on_start(frame, slot)` runs when this driver sees that a
  // slot took a new frame. Returns false when no frame completed for `limit`.
  bool run(std::size_t frames, std::chrono::seconds limit = std::chrono::seconds(60),
           const std::function<void(std::size_t, std::size_t)>& on_start = {}) {
    if (!shared_) shared_ = build_state(json_, cfg_, frames);
    ResolveCtx& s = *shared_;
    EXPECT_EQ(s.config.max_frames, frames) << "the state was built for another number of frames";
    // The driver plays a resolution thread: it runs on the core the split reserves for one, so
    // that spinning workers do not hold it off the CPU in the middle of a dispatch.
    PinnedForRun pin(harness_cores(cfg_.workers)[1]);
    const std::size_t slots = std::min(cfg_.slots, frames);
    const std::size_t timing_slot = s.config.slots;
    const auto conditions = s.graph->get_condition_indexes();
    std::vector<std::uint64_t> seen(s.config.slots, kNoFrame);
    auto note_starts = [&] {
      for (std::size_t slot = 0; slot < s.config.slots; ++slot) {
        const std::uint64_t frame = s.slot(slot).frame_id.load();
        if (frame == seen[slot]) continue;
        seen[slot] = frame;
        if (frame != kNoFrame && on_start) on_start(frame, slot);
      }
    };
    std::vector<std::size_t> assigned;
    for (std::size_t f = 0; f < slots; ++f) {
      const auto a = assign_frame_to_available_slot(s, f);
      if (!a) {
        ADD_FAILURE() << "no slot for frame " << f;
        return false;
      }
      assigned.push_back(a->slot);
    }
    dispatch_nodes(s, initial_nodes(*s.graph, assigned), ThreadCtx{0, 0, timing_slot, nullptr});
    note_starts();
    // A stall is `limit` without a frame completed (a slow machine with yields injected at every
    // task may take longer than `limit` for the whole run and still be moving).
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::uint64_t completed = s.telemetry->frames_completed.load();
    while (completed < frames) {
      bool progressed = false;
      for (std::size_t slot = 0; slot < slots; ++slot) {
        progressed |= complete_slot_frame(s, slot, ThreadCtx{0, 0, timing_slot, &conditions});
      }
      note_starts();
      if (const std::uint64_t now_completed = s.telemetry->frames_completed.load(); now_completed != completed) {
        completed = now_completed;
        deadline = std::chrono::steady_clock::now() + limit;
      }
      if (progressed) continue;
      if (std::chrono::steady_clock::now() > deadline) {
        for (std::size_t slot = 0; slot < slots; ++slot) {
          const SlotCounters& c = s.slot(slot);
          ADD_FAILURE() << "slot " << slot << " frame " << c.frame_id.load() << " of " << frames << " stuck: pending "
                        << c.pending_tasks.load() << ", pending conditions " << c.pending_cond_tasks.load()
                        << ", processing " << c.processing_count.load() << ", in flight " << c.in_flight.load()
                        << ", runs " << PROBE.runs_of(0, 0) << PROBE.runs_of(0, 1) << PROBE.runs_of(0, 2)
                        << PROBE.runs_of(0, 3) << " / " << PROBE.runs_of(1, 0) << PROBE.runs_of(1, 1)
                        << PROBE.runs_of(1, 2) << PROBE.runs_of(1, 3) << "\n"
                        << s.dep_counter->debug_info();
        }
        return false;
      }
      std::this_thread::yield();
    }
    // As the run loop: the last frames may have been counted by workers still releasing their slots.
    wait_for_worker_completers(s);
    // As the state's release: a worker leaves `carriers` as the last step of its give-back, after
    // the decrement that let the last frame complete.
    while (s.slot_data->carriers.load() != 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "a worker still carries units after the last frame";
        return false;
      }
      std::this_thread::yield();
    }
    return true;
  }

 private:
  std::string json_;
  HarnessConfig cfg_;
  std::shared_ptr<Engine> shared_;
};

// Takes up to `most` completions off the completion queue into `batch` (emptied first), as a
// resolution thread takes them: a completion of an older generation is dropped and its in-flight
// unit given back.
inline void take_batch(ResolveCtx& shared, std::vector<Completion>& batch,
                       std::size_t most = std::numeric_limits<std::size_t>::max()) {
  batch.clear();
  for (std::size_t k = 0; k < most; ++k) {
    auto c = shared.completion_rx.try_recv();
    if (!c) break;
    if (!c->is_post && c->generation != shared.slot(c->slot).current_generation()) {
      finish_in_flight(shared, c->slot);
      continue;
    }
    batch.emplace_back(*c, std::nullopt);
  }
}

}  // namespace quarn_core::runtime::testing
