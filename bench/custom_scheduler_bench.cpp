// Custom scheduler: round-trip latency of one node task (spawn, run on a worker, seen back by the
// spawner) and throughput of batches of node tasks and of boxed tasks, with 1 and 4 workers.

#include "base/log.hpp"
#include "sched/custom_scheduler/custom_scheduler.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace {

using quarn_core::custom_scheduler::CustomScheduler;
using quarn_core::custom_scheduler::CustomSchedulerBuilder;
using quarn_core::custom_scheduler::NodeTaskDesc;
using quarn_core::custom_scheduler::WorkerGroupConfig;

inline void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// A custom scheduler of one group of `workers` workers, without a recorder; quiet logs.
std::unique_ptr<CustomScheduler> make_scheduler(std::size_t workers) {
  quarn_core::base::set_log_filter("error", false);
  CustomSchedulerBuilder b(std::chrono::steady_clock::now(), 0, 1, 0, nullptr, false);
  b.add_group(WorkerGroupConfig{.num_workers = workers, .group_id = 0});
  return std::move(b).build();
}

struct Fixture {
  std::unique_ptr<CustomScheduler> sched;
  std::atomic<std::uint64_t> done{0};

  explicit Fixture(std::size_t workers) : sched(make_scheduler(workers)) {
    sched->set_node_executor([this](NodeTaskDesc) { done.fetch_add(1, std::memory_order_release); });
  }

  void wait_for(std::uint64_t target) const {
    while (done.load(std::memory_order_acquire) < target) pause();
  }
};

NodeTaskDesc task(std::size_t i) {
  NodeTaskDesc d;
  d.info.index = i;
  d.info.count = 1;
  d.info.node_id = 1;
  return d;
}

// One node task at a time: spawn, wait until a worker has run it.
void BM_NodeTaskRoundTrip(benchmark::State& state) {
  Fixture f(static_cast<std::size_t>(state.range(0)));
  std::uint64_t target = 0;
  for (auto _ : state) {
    f.sched->spawn_node(0, 1, task(target));
    f.wait_for(++target);
  }
  state.counters["workers"] = static_cast<double>(f.sched->num_workers());
}
BENCHMARK(BM_NodeTaskRoundTrip)->Arg(1)->Arg(4)->UseRealTime();

// Batches of node tasks spawned from outside the workers; items/s is the throughput.
void BM_NodeTaskThroughput(benchmark::State& state) {
  constexpr std::size_t kBatch = 4096;
  Fixture f(static_cast<std::size_t>(state.range(0)));
  std::uint64_t target = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kBatch; ++i) f.sched->spawn_node(0, static_cast<std::uint8_t>(i % 3), task(i));
    target += kBatch;
    f.wait_for(target);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(target));
}
BENCHMARK(BM_NodeTaskThroughput)->Arg(1)->Arg(4)->UseRealTime();

// The same with boxed one-shot tasks (one allocation each).
void BM_BoxedTaskThroughput(benchmark::State& state) {
  constexpr std::size_t kBatch = 4096;
  Fixture f(static_cast<std::size_t>(state.range(0)));
  std::uint64_t target = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      f.sched->spawn_with_meta_priority(static_cast<std::uint8_t>(i % 3), std::nullopt,
                                        [&f] { f.done.fetch_add(1, std::memory_order_release); });
    }
    target += kBatch;
    f.wait_for(target);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(target));
}
BENCHMARK(BM_BoxedTaskThroughput)->Arg(1)->Arg(4)->UseRealTime();

// Each task spawns its successor from the worker until a chain of kChain tasks has run.
void BM_NodeTaskChainFromWorker(benchmark::State& state) {
  constexpr std::uint64_t kChain = 1000;
  std::unique_ptr<CustomScheduler> sched = make_scheduler(static_cast<std::size_t>(state.range(0)));
  std::atomic<std::uint64_t> done{0};
  CustomScheduler* raw = sched.get();
  sched->set_node_executor([&done, raw](NodeTaskDesc d) {
    if (d.info.index + 1 < kChain) {
      raw->spawn_node(0, 1, task(d.info.index + 1));
    } else {
      done.fetch_add(1, std::memory_order_release);
    }
  });
  std::uint64_t target = 0;
  for (auto _ : state) {
    sched->spawn_node(0, 1, task(0));
    ++target;
    while (done.load(std::memory_order_acquire) < target) pause();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(target * kChain));
}
BENCHMARK(BM_NodeTaskChainFromWorker)->Arg(1)->Arg(4)->UseRealTime();

// A root task spawns kFan successors from its worker, one spawn_node each (arg 1 = 0) or with
// one spawn_nodes (arg 1 = 1), as a task that makes many successors ready does; items/s counts
// the successors run.
void BM_NodeTaskFanOutFromWorker(benchmark::State& state) {
  constexpr std::size_t kFan = 64;
  const bool batched = state.range(1) != 0;
  std::unique_ptr<CustomScheduler> sched = make_scheduler(static_cast<std::size_t>(state.range(0)));
  std::atomic<std::uint64_t> done{0};
  CustomScheduler* raw = sched.get();
  sched->set_node_executor([&done, raw, batched](NodeTaskDesc d) {
    if (d.info.node_id != 0) {
      done.fetch_add(1, std::memory_order_release);
      return;
    }
    std::array<NodeTaskDesc, kFan> successors;
    for (std::size_t i = 0; i < kFan; ++i) successors[i] = task(i);
    if (batched) {
      raw->spawn_nodes(0, 1, successors);
    } else {
      for (const NodeTaskDesc& s : successors) raw->spawn_node(0, 1, s);
    }
  });
  std::uint64_t target = 0;
  for (auto _ : state) {
    NodeTaskDesc root = task(0);
    root.info.node_id = 0;
    sched->spawn_node(0, 1, root);
    target += kFan;
    while (done.load(std::memory_order_acquire) < target) pause();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(target));
}
BENCHMARK(BM_NodeTaskFanOutFromWorker)->Args({1, 0})->Args({1, 1})->Args({4, 0})->Args({4, 1})->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
