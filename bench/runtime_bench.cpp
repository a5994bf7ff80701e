// The runtime's per-task structures: result store writes and reads per value kind (beside
// oneTBB's concurrent_hash_map as the peer), and dependency-counter decrements, uncontended and
// from four threads on one slot's counter (beside a bare atomic decrement as the floor).
#include <benchmark/benchmark.h>
#include <tbb/concurrent_hash_map.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "base/spin.hpp"
#include "buffers/result_map.hpp"
#include "dependency_counter.hpp"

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

// One completion per iteration on a node of one instance that needs 64 per frame: 63 plain
// decrements and one release, then the next frame (generation) begins.
void BM_Counter_Decrement(benchmark::State& state) {
  const std::vector<Node> nodes = {counter_node(1)};
  quarn_core::MultiThreadedCounter counter(1, {64}, nodes);
  std::vector<std::size_t> ready;
  ready.reserve(8);
  std::uint32_t generation = 1;
  unsigned k = 0;
  std::size_t released = 0;
  for (auto _ : state) {
    counter.decrease_and_get_ready_into(0, 0, generation, std::nullopt, 1, std::nullopt, ready);
    released += ready.size();
    if (++k == 64) {
      k = 0;
      ++generation;
    }
  }
  benchmark::DoNotOptimize(released);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Counter_Decrement);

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

}  // namespace

BENCHMARK_MAIN();
