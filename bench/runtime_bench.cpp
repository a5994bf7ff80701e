// The runtime's per-task structures: result store writes and reads per value kind (beside
// oneTBB's concurrent_hash_map as the peer), and dependency-counter decrements, uncontended and
// from four threads on one slot's counter (beside a bare atomic decrement as the floor).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>
#include <oneapi/tbb/task_scheduler_observer.h>
#include <sched.h>
#include <tbb/concurrent_hash_map.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/spin.hpp"
#include "base/thread.hpp"
#include "runtime/exec/result_map.hpp"
#include "sched/custom_scheduler/custom_scheduler.hpp"
#include "runtime/resolve/dependency_counter.hpp"
#include "graph/graph_gen.hpp"
#include "runtime/exec/scheduling.hpp"
#include "runtime/run/engine.hpp"
#include "runtime/resolve/worker_step.hpp"
#include "sched/scheduler.hpp"
#include "sched/work_stealing/pool_scheduler.hpp"

namespace {

using quarn_core::Node;
using quarn_core::buffers::LockFreeResultMap;
using quarn_core::buffers::NodeInfo;
using quarn_types::CmTypes;

constexpr std::size_t kInstances = 1024;

const std::vector<Node>& store_nodes() {
  static const std::vector<Node> nodes = [] {
    Node n;
    n.factor = kInstances;
    return std::vector<Node>{n};
  }();
  return nodes;
}

CmTypes value_of(int kind) {
  switch (kind) {
    case 0: return CmTypes::I64(-42);
    case 1: return CmTypes::F64(2.5);
    case 2: return CmTypes::Bool(true);
    case 3: return CmTypes::None();
    default: return CmTypes::String("a result text of moderate length");
  }
}

// One set and one get of the same entry per iteration, walking the node's instances.
void BM_ResultStore_SetGet(benchmark::State& state, int kind) {
  LockFreeResultMap store(store_nodes(), 1, 1);
  const CmTypes v = value_of(kind);
  NodeInfo key;
  for (auto _ : state) {
    key.index = (key.index + 1) % kInstances;
    store.set(key, v);
    std::optional<CmTypes> got = store.get(key);
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
}

// A read of an entry that is already stored (the common case of argument gathering).
void BM_ResultStore_Get(benchmark::State& state, int kind) {
  LockFreeResultMap store(store_nodes(), 1, 1);
  NodeInfo key;
  for (std::size_t i = 0; i < kInstances; ++i) {
    key.index = i;
    store.set(key, value_of(kind));
  }
  for (auto _ : state) {
    key.index = (key.index + 1) % kInstances;
    std::optional<CmTypes> got = store.get(key);
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(BM_ResultStore_SetGet, i64, 0);
BENCHMARK_CAPTURE(BM_ResultStore_SetGet, f64, 1);
BENCHMARK_CAPTURE(BM_ResultStore_SetGet, bool, 2);
BENCHMARK_CAPTURE(BM_ResultStore_SetGet, none, 3);
BENCHMARK_CAPTURE(BM_ResultStore_SetGet, string, 4);
BENCHMARK_CAPTURE(BM_ResultStore_Get, i64, 0);
BENCHMARK_CAPTURE(BM_ResultStore_Get, string, 4);

// Emptying a slot of 1024 entries of which every fourth holds a value (one frame's completion).
void BM_ResultStore_ReinitSlot(benchmark::State& state) {
  LockFreeResultMap store(store_nodes(), 1, 1);
  NodeInfo key;
  for (auto _ : state) {
    state.PauseTiming();
    for (std::size_t i = 0; i < kInstances; i += 4) {
      key.index = i;
      store.set(key, CmTypes::I64(1));
    }
    state.ResumeTiming();
    store.reinit_slot(0);
  }
  state.SetItemsProcessed(state.iterations() * kInstances);
}
BENCHMARK(BM_ResultStore_ReinitSlot);

// Peer: the same set and get through oneTBB's concurrent hash map keyed by entry number.
void BM_Tbb_HashMap_SetGet(benchmark::State& state, int kind) {
  tbb::concurrent_hash_map<std::size_t, CmTypes> map;
  const CmTypes v = value_of(kind);
  std::size_t index = 0;
  for (auto _ : state) {
    index = (index + 1) % kInstances;
    {
      tbb::concurrent_hash_map<std::size_t, CmTypes>::accessor a;
      map.insert(a, index);
      a->second = v;
    }
    tbb::concurrent_hash_map<std::size_t, CmTypes>::const_accessor r;
    if (map.find(r, index)) {
      CmTypes got = r->second;
      benchmark::DoNotOptimize(got);
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(BM_Tbb_HashMap_SetGet, i64, 0);
BENCHMARK_CAPTURE(BM_Tbb_HashMap_SetGet, string, 4);

Node counter_node(std::uint64_t factor) {
  Node n;
  n.factor = factor;
  return n;
}

// One completion per iteration on a node of F instances that needs D completions per frame
// (args F, D), then the next frame (generation) begins:
//   1, 64:     63 plain decrements and one release;
//   256, 256:  progressive release, each completion releases the next instance.
void BM_Counter_Decrement(benchmark::State& state) {
  const auto factor = static_cast<std::size_t>(state.range(0));
  const auto deps = static_cast<std::uint64_t>(state.range(1));
  const std::vector<Node> nodes = {counter_node(factor)};
  quarn_core::MultiThreadedCounter counter(1, {deps}, nodes);
  std::vector<std::size_t> ready;
  ready.reserve(8);
  std::uint32_t generation = 1;
  std::uint64_t k = 0;
  std::size_t released = 0;
  for (auto _ : state) {
    counter.decrease_and_get_ready_into(0, 0, generation, std::nullopt, 1, std::nullopt, ready);
    released += ready.size();
    if (++k == deps) {
      k = 0;
      ++generation;
    }
  }
  benchmark::DoNotOptimize(released);
  if (factor > 1 && released + factor < static_cast<std::size_t>(state.iterations())) {
    state.SkipWithError("not released");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Counter_Decrement)->Args({1, 64})->Args({256, 256});

// Four threads decrementing the same slot's counter word (a frame whose count never runs out).
void BM_Counter_DecrementShared(benchmark::State& state) {
  static quarn_core::MultiThreadedCounter* counter = nullptr;
  static const std::vector<Node> nodes = {counter_node(1)};
  if (state.thread_index() == 0) counter = new quarn_core::MultiThreadedCounter(1, {0xFFFFFFFFu}, nodes);
  std::vector<std::size_t> ready;
  ready.reserve(8);
  // Google Benchmark starts the timed loop of all threads together, after thread 0's setup.
  for (auto _ : state) counter->decrease_and_get_ready_into(0, 0, 1, std::nullopt, 1, std::nullopt, ready);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete counter;
    counter = nullptr;
  }
}
BENCHMARK(BM_Counter_DecrementShared)->Threads(1)->Threads(4)->UseRealTime();

// Floor: a bare atomic decrement of one shared word.
void BM_Atomic_FetchSubShared(benchmark::State& state) {
  alignas(quarn_core::base::kCacheLine) static std::atomic<std::uint64_t> word{~std::uint64_t{0}};
  for (auto _ : state) benchmark::DoNotOptimize(word.fetch_sub(1, std::memory_order_seq_cst));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Atomic_FetchSubShared)->Threads(1)->Threads(4)->UseRealTime();

// ---- dispatch -> execute -> resolve --------------------------------------------------------------
// Whole frames of a compiled graph on a real scheduler: the driver (pinned to the resolution
// core) dispatches the initial task, waits until the slot's counters say the frame is done and
// starts the next one. Reported as ns per task (time / tasks run); the peer is oneTBB's
// task_group spawning and running empty tasks on the same pinned worker cores.
//
//   build/rel/runtime_bench --benchmark_filter='Frame|TaskGroup'

// Frames in flight at once in the frame benchmarks.
constexpr std::size_t kBenchSlots = 4;

const std::vector<std::size_t>& bench_cores() {
  static const std::vector<std::size_t> cores = [] {
    quarn_core::base::set_log_filter("error", false);
    return quarn_core::base::process_affinity_cpus();
  }();
  return cores;
}

// Pins the calling thread for the benchmark's duration, then restores its affinity.
class BenchPin {
 public:
  explicit BenchPin(std::size_t cpu) {
    saved_ok_ = ::sched_getaffinity(0, sizeof(saved_), &saved_) == 0;
    (void)quarn_core::base::pin_current_thread(cpu);
  }
  ~BenchPin() {
    if (saved_ok_) (void)::sched_setaffinity(0, sizeof(saved_), &saved_);
  }

 private:
  cpu_set_t saved_{};
  bool saved_ok_ = false;
};

std::shared_ptr<quarn_core::SchedulerImpl> bench_scheduler(bool custom, std::size_t workers) {
  using quarn_core::SchedulerImpl;
  if (custom) {
    quarn_core::SchedulerConfig sc;
    sc.workers = workers;
    sc.system_threads = 1;
    sc.kind = quarn_core::SchedulerKind::Custom;
    sc.start = std::chrono::steady_clock::now();
    auto b = quarn_core::custom_scheduler::CustomSchedulerBuilder::from_config(std::move(sc));
    b.with_usable_cores(bench_cores());
    return std::make_shared<SchedulerImpl>(std::move(b).build());
  }
  quarn_core::work_stealing::PoolScheduler::Options o;
  o.spawn_mode = quarn_core::SchedulerKind::PoolStandard;
  o.usable_cores = bench_cores();
  o.system_threads = 1;
  o.workers = workers;
  o.start = std::chrono::steady_clock::now();
  return std::make_shared<SchedulerImpl>(std::make_unique<quarn_core::work_stealing::PoolScheduler>(std::move(o)));
}

std::string chain_json(std::size_t length) {
  std::string out = R"({"nodes": [{"name": "n0", "factor": 1, "function": "noop", "args": []})";
  for (std::size_t k = 1; k < length; ++k) {
    out += fmt::format(
        R"(, {{"name": "n{}", "factor": 1, "function": "noop", "args": [{{"type": "$res", "predecessor": {{"name": "n{}", "indexes": "0"}}}}]}})",
        k, k - 1);
  }
  return out + "]}";
}

std::string fan_out_json(std::size_t width) {
  return fmt::format(
      R"({{"nodes": [{{"name": "a", "factor": 1, "function": "noop", "args": []}}, )"
      R"({{"name": "b", "factor": {}, "function": "noop", "args": [{{"type": "$res", "predecessor": {{"name": "a", "indexes": "0"}}}}]}}]}})",
      width);
}

std::shared_ptr<quarn_core::runtime::Engine> bench_state(const std::string& json, bool custom, std::size_t workers,
                                                             bool inline_continuation) {
  using namespace quarn_core;
  auto scheduler = bench_scheduler(custom, workers);
  auto spec = from_json_str(json, scheduler->num_workers());
  if (!spec) std::abort();
  GraphCompiled compiled =
      compile_graph(std::move(*spec), [&](const WorkerRangeSpec* s) { return scheduler->get_affinity_group(s); });
  runtime::EngineParts parts;
  parts.config.slots = kBenchSlots;
  parts.config.max_frames = 1;  // sizes only the frame-drop marks; the driver counts frames itself
  parts.config.workers = scheduler->num_workers();
  parts.config.inline_continuation = inline_continuation;
  const std::size_t n = compiled.graph.nodes.size();
  parts.dep_counter = std::make_shared<MultiThreadedCounter>(kBenchSlots, compiled.dep_counts, compiled.graph.nodes);
  parts.result_map = std::make_shared<LockFreeResultMap>(compiled.graph.nodes, n, kBenchSlots + 2);
  parts.graph_cache = runtime::make_graph_cache(compiled);
  parts.graph = std::move(compiled.graph);
  parts.scheduler = scheduler;
  parts.start = std::chrono::steady_clock::now();
  auto shared = runtime::Engine::create(std::move(parts));
  if (auto* c = shared->scheduler->custom()) c->set_node_executor(runtime::make_node_executor(*shared));
  return shared;
}

// Frames in kBenchSlots slots at once, so that the workers always have work and no frame waits
// for a sleeping worker to wake: each iteration completes one frame (slot idle, generation
// advanced, counters reset, results cleared) and starts the slot's next frame. The driver polls
// the slots with pauses in between, so as not to pull the hot counter lines off the workers.
void run_frames(benchmark::State& state, quarn_core::runtime::ResolveCtx& s, std::size_t tasks_per_frame) {
  using namespace quarn_core;
  BenchPin pin(bench_cores().at(1));
  const std::size_t slots = s.config.slots;
  auto start = [&](std::size_t slot) {
    NodeInfo first;
    first.slot = slot;
    first.count = 1;
    first.node_id = s.graph->initial_nodes.front();
    runtime::send_to_scheduler(s, std::span<const NodeInfo>(&first, 1));
  };
  for (std::size_t slot = 0; slot < slots; ++slot) {
    s.slot(slot).generation.fetch_add(1);
    start(slot);
  }
  std::size_t next = 0;
  for (auto _ : state) {
    for (;;) {
      runtime::SlotCounters& c = s.slot(next);
      if (c.idle()) {
        c.generation.fetch_add(1);
        c.pending_tasks.store(s.graph_cache->total_tasks_per_frame);
        s.result_map->reinit_slot(next);
        start(next);
        next = (next + 1) % slots;
        break;
      }
      next = (next + 1) % slots;
      for (int i = 0; i < 32; ++i) base::cpu_relax();
    }
  }
  // Let the frames still running finish before the state goes.
  for (std::size_t slot = 0; slot < slots; ++slot) {
    while (!s.slot(slot).idle()) base::cpu_relax();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * tasks_per_frame));
  state.counters["ns_per_task"] = benchmark::Counter(static_cast<double>(state.iterations() * tasks_per_frame),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Frame_Chain64(benchmark::State& state, bool custom, bool inline_continuation) {
  auto s = bench_state(chain_json(64), custom, static_cast<std::size_t>(state.range(0)), inline_continuation);
  run_frames(state, *s, 64);
}

void BM_Frame_FanOut64(benchmark::State& state, bool custom) {
  auto s = bench_state(fan_out_json(64), custom, static_cast<std::size_t>(state.range(0)), false);
  run_frames(state, *s, 65);
}

BENCHMARK_CAPTURE(BM_Frame_Chain64, pool, false, false)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK_CAPTURE(BM_Frame_Chain64, pool_inline, false, true)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK_CAPTURE(BM_Frame_Chain64, custom, true, false)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK_CAPTURE(BM_Frame_Chain64, custom_inline, true, true)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK_CAPTURE(BM_Frame_FanOut64, pool, false)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK_CAPTURE(BM_Frame_FanOut64, custom, true)->Arg(1)->Arg(4)->UseRealTime();

// The peer: an arena of `workers` threads pinned to the same worker cores (positions 2 ..),
// spawning and running 64 empty tasks per iteration through one task_group.
class PinnedTbbArena {
 public:
  explicit PinnedTbbArena(int workers) : arena_(workers, 0), observer_(arena_) {}
  tbb::task_arena& arena() { return arena_; }

 private:
  class Pinner final : public tbb::task_scheduler_observer {
   public:
    explicit Pinner(tbb::task_arena& a) : tbb::task_scheduler_observer(a) { observe(true); }
    ~Pinner() override { observe(false); }
    void on_scheduler_entry(bool) override {
      const int slot = tbb::this_task_arena::current_thread_index();
      const auto& cores = bench_cores();
      const std::size_t pos = 2 + static_cast<std::size_t>(slot);
      if (slot >= 0 && pos < cores.size()) (void)quarn_core::base::pin_current_thread(cores[pos]);
    }
  };
  tbb::task_arena arena_;
  Pinner observer_;
};

void BM_TaskGroup_Empty64(benchmark::State& state) {
  (void)bench_cores();
  PinnedTbbArena a(static_cast<int>(state.range(0)));
  std::atomic<std::int64_t> ran{0};
  for (auto _ : state) {
    a.arena().execute([&] {
      tbb::task_group g;
      for (int i = 0; i < 64; ++i) g.run([&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
      g.wait();
    });
  }
  state.SetItemsProcessed(state.iterations() * 64);
  state.counters["ns_per_task"] = benchmark::Counter(static_cast<double>(state.iterations() * 64),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TaskGroup_Empty64)->Arg(1)->Arg(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
