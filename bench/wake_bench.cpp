// Wake-up latency of an idle worker: the time from handing a task to a scheduler whose workers
// all sleep to the moment the task starts on one of them. The pool scheduler, the custom
// scheduler and oneTBB (task_arena::enqueue) on the same cores, with 1 and 4 workers. Between two
// samples the spawner sleeps long enough for every worker to finish spinning and park.
//
//   taskset -c 2-6 build/rel/wake_bench
//
// BM_Wake_FutexFloor is the floor under all of them on the machine as it is loaded at the moment:
// a thread pinned like a worker, asleep in a futex wait, woken by a plain futex wake.
//
// Each benchmark reports the median and the 99th percentile in microseconds (counters p50_us and
// p99_us); the time columns are meaningless here.

#include "base/futex.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "sched/core_alloc.hpp"
#include "sched/custom_scheduler/custom_scheduler.hpp"
#include "sched/work_stealing/pool_scheduler.hpp"

#include "support/tbb_pinned.hpp"

#include <benchmark/benchmark.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace {

using quarn_bench::PinnedArena;
using quarn_bench::usable_cores;

using Clock = std::chrono::steady_clock;
using quarn_core::SchedulerKind;
using quarn_core::custom_scheduler::CustomScheduler;
using quarn_core::custom_scheduler::CustomSchedulerBuilder;
using quarn_core::custom_scheduler::NodeTaskDesc;
using quarn_core::custom_scheduler::WorkerGroupConfig;
using quarn_core::work_stealing::PoolScheduler;

constexpr int kSamples = 300;
constexpr std::chrono::milliseconds kIdleGap{3};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Runs kSamples hand-overs: `hand_over(started)` must make a worker store now_ns() into `started`.
template <class HandOver>
void measure(benchmark::State& state, HandOver&& hand_over) {
  std::vector<double> samples;
  samples.reserve(kSamples);
  std::atomic<std::int64_t> started{0};
  for (auto _ : state) {
    samples.clear();
    for (int i = 0; i < kSamples; ++i) {
      std::this_thread::sleep_for(kIdleGap);
      started.store(0, std::memory_order_relaxed);
      const std::int64_t t0 = now_ns();
      hand_over(started);
      std::int64_t t1 = 0;
      while ((t1 = started.load(std::memory_order_acquire)) == 0) {
      }
      samples.push_back(static_cast<double>(t1 - t0) / 1000.0);
    }
  }
  std::sort(samples.begin(), samples.end());
  state.counters["p50_us"] = samples[samples.size() / 2];
  state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

void BM_Wake_Pool(benchmark::State& state) {
  PoolScheduler::Options o;
  o.spawn_mode = SchedulerKind::PoolStandard;
  o.usable_cores = usable_cores();
  o.system_threads = 1;
  o.workers = static_cast<std::size_t>(state.range(0));
  o.start = Clock::now();
  PoolScheduler s(std::move(o));
  measure(state, [&](std::atomic<std::int64_t>& started) {
    s.spawn_task_with_meta(std::nullopt, [&started] { started.store(now_ns(), std::memory_order_release); });
  });
}

void BM_Wake_Custom(benchmark::State& state) {
  std::atomic<std::atomic<std::int64_t>*> target{nullptr};
  CustomSchedulerBuilder b(Clock::now(), 0, 1, 0, nullptr, false);
  b.with_usable_cores(usable_cores());
  b.add_group(WorkerGroupConfig{.num_workers = static_cast<std::size_t>(state.range(0)), .group_id = 0});
  std::unique_ptr<CustomScheduler> s = std::move(b).build();
  s->set_node_executor(
      [&target](NodeTaskDesc) { target.load(std::memory_order_acquire)->store(now_ns(), std::memory_order_release); });
  measure(state, [&](std::atomic<std::int64_t>& started) {
    target.store(&started, std::memory_order_release);
    NodeTaskDesc d;
    d.info.count = 1;
    s->spawn_node(0, 1, d);
  });
}

void BM_Wake_Tbb(benchmark::State& state) {
  (void)usable_cores();
  PinnedArena a(static_cast<int>(state.range(0)));
  measure(state, [&](std::atomic<std::int64_t>& started) {
    a.arena().enqueue([&started] { started.store(now_ns(), std::memory_order_release); });
  });
}

void BM_Wake_FutexFloor(benchmark::State& state) {
  const auto& cores = usable_cores();
  std::atomic<std::uint32_t> word{0};  // 0: sleep, 1: run, 2: end
  std::atomic<std::atomic<std::int64_t>*> target{nullptr};
  std::thread sleeper([&] {
    if (cores.size() > 2) (void)quarn_core::base::pin_current_thread(cores[2]);
    for (;;) {
      std::uint32_t w = 0;
      while ((w = word.load(std::memory_order_acquire)) == 0) quarn_core::base::futex_wait(word, 0);
      if (w == 2) return;
      target.load(std::memory_order_acquire)->store(now_ns(), std::memory_order_release);
      word.store(0, std::memory_order_release);
    }
  });
  measure(state, [&](std::atomic<std::int64_t>& started) {
    target.store(&started, std::memory_order_release);
    word.store(1, std::memory_order_release);
    quarn_core::base::futex_wake(word, 1);
  });
  word.store(2, std::memory_order_release);
  quarn_core::base::futex_wake(word, 1);
  sleeper.join();
}

void workers(benchmark::internal::Benchmark* b) {
  b->Arg(1)->Arg(4)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Wake_FutexFloor)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Wake_Pool)->Apply(workers);
BENCHMARK(BM_Wake_Custom)->Apply(workers);
BENCHMARK(BM_Wake_Tbb)->Apply(workers);

}  // namespace

BENCHMARK_MAIN();
