// Cost of timing on the task path: TimeBufferManager::add_task_time per call from 1 and 4
// threads, the node times a worker files (add_node_raw: one per single task, batches of 32 for a
// bulk task's instances) per entry, the stamp pair plus conversion around each task, and each
// kind of reading alone (RDTSC, RDTSCP, the monotonic clock).

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "timing/time_buffer/time_buffer.hpp"
#include "timing/utils_rdtsc.hpp"

namespace {

using quarn_core::time_buffer::Duration;
using quarn_core::time_buffer::TimeBufferManager;
using quarn_core::time_buffer::TimeStamp;

// One front per benchmark run, created and released by thread 0 outside the timed loop (all
// threads meet at the loop's start and end).
std::unique_ptr<TimeBufferManager> g_front;

void add_task_time(benchmark::State& state, const std::string& name) {
  if (state.thread_index() == 0) {
    g_front = std::make_unique<TimeBufferManager>(TimeBufferManager::new_async(65, 1, false));
    g_front->start_slot_processing(0);
  }
  const auto worker = static_cast<std::uint64_t>(state.thread_index());
  const Duration duration = Duration::from_nanos(1234);
  for (auto _ : state) {
    g_front->add_task_time(0, name, worker, duration);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    // Wait for the controller to catch up, then release it: not part of the figure.
    benchmark::DoNotOptimize(g_front->finish_slot_processing(0));
    g_front.reset();
  }
}

// A node name that fits the string's inline buffer: no allocation for the copy.
void BM_AddTaskTime_ShortName(benchmark::State& state) { add_task_time(state, "node_17"); }
// A step name longer than 15 bytes: one allocation for the copy.
void BM_AddTaskTime_LongName(benchmark::State& state) { add_task_time(state, "Batch Resolution"); }

// Both runs bounded so that the store (which keeps every entry) stays small.
BENCHMARK(BM_AddTaskTime_ShortName)->Threads(1)->Threads(4)->Iterations(1'000'000)->UseRealTime();
BENCHMARK(BM_AddTaskTime_LongName)->Threads(1)->Threads(4)->Iterations(1'000'000)->UseRealTime();

// Node times as a worker files them, per entry: `batch` entries a call, each thread on a slot of
// its own that it closes and opens again every 64 entries (a frame), so that the timing thread
// folds frames behind the writers as in a run.
void add_node_raw(benchmark::State& state, std::size_t batch) {
  static const TimeBufferManager front = TimeBufferManager::new_async(65, 1, false);  // one for every run
  const auto slot = static_cast<std::size_t>(state.thread_index()) % 64;
  const auto worker = static_cast<std::uint64_t>(state.thread_index());
  std::vector<std::uint64_t> raw(batch, 1234);
  std::size_t in_frame = 0;
  front.start_slot_processing(slot);
  for (auto _ : state) {
    front.add_node_raw(slot, 0, "node_17", worker, raw.data(), batch);
    if ((in_frame += batch) >= 64) {
      in_frame = 0;
      (void)front.finish_slot_processing(slot);
      front.start_slot_processing(slot);
    }
  }
  (void)front.finish_slot_processing(slot);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(batch));
}
void BM_AddNodeRaw_Single(benchmark::State& state) { add_node_raw(state, 1); }
void BM_AddNodeRaw_Batch32(benchmark::State& state) { add_node_raw(state, 32); }
BENCHMARK(BM_AddNodeRaw_Single)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_AddNodeRaw_Batch32)->Threads(1)->Threads(4)->UseRealTime();

// One reading of each kind, back to back (on the task path a reading also waits for what is in
// flight before it, where it orders itself after it: RDTSCP, and the clock's own ordered read).
void BM_Read_Rdtsc(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(quarn_core::read_rdtsc_open());
}
BENCHMARK(BM_Read_Rdtsc);
void BM_Read_Rdtscp(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(quarn_core::read_rdtscp());
}
BENCHMARK(BM_Read_Rdtscp);
void BM_Read_Monotonic(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(quarn_core::time_buffer::raw_stamp(false));
}
BENCHMARK(BM_Read_Monotonic);

void BM_StampPair_Instant(benchmark::State& state) {
  for (auto _ : state) {
    const TimeStamp start = TimeStamp::now(false);
    benchmark::DoNotOptimize(TimeStamp::now(false).duration_since(start));
  }
}
BENCHMARK(BM_StampPair_Instant);

void BM_StampPair_Rdtsc(benchmark::State& state) {
  (void)quarn_core::RDTSC_FREQ_GHZ.get();  // calibrated before the timed loop, as at start-up
  for (auto _ : state) {
    const TimeStamp start = TimeStamp::now(true);
    benchmark::DoNotOptimize(TimeStamp::now(true).duration_since(start));
  }
}
BENCHMARK(BM_StampPair_Rdtsc);

}  // namespace

BENCHMARK_MAIN();
