// The two sides of per-task timing, apart from the clock reads:
//
// - BM_Fold: what the controller pays per entry to fold the threads' logs into the store. The
//   logs are filled with two frames a slot while the store's lock is held (so nothing is folded
//   yet), then the time to fold them all is taken (by the controller or by the reading entry, whichever takes the lock
//   first). Shapes: the fan (frames of 66 tasks of three nodes, four worker ids) and the chain
//   (frames of 4,096 tasks, each its own node), 16 slots.
// - BM_Write: what a worker pays per timed task for filing its duration (add_node_raw), with
//   the controller folding behind it; frames of 64 tasks closed on the same thread.
//
//   taskset -c 0-4 build/rel/timing_log_bench

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "timing/time_buffer/time_buffer.hpp"

namespace {

using quarn_core::time_buffer::TimeBuffer;
using quarn_core::time_buffer::TimeBufferManager;

constexpr std::size_t kSlots = 16;

struct Shape {
  std::vector<std::string> names;       // by node id
  std::vector<std::uint16_t> per_frame;  // node id of each task of a frame
};

Shape fan() {
  Shape s{{"source", "mid", "sink"}, {}};
  s.per_frame.push_back(0);
  for (int i = 0; i < 64; ++i) s.per_frame.push_back(1);
  s.per_frame.push_back(2);
  return s;
}

Shape chain() {
  Shape s;
  for (std::uint16_t i = 0; i < 4096; ++i) {
    s.names.push_back("n" + std::to_string(i));
    s.per_frame.push_back(i);
  }
  return s;
}

// `frames` frames of the shape, round robin over the slots, each slot started before its tasks
// and closed after them.
void fill(const TimeBufferManager& front, const Shape& shape, std::size_t frames, std::uint64_t& nanos) {
  for (std::size_t f = 0; f < frames; ++f) {
    const std::size_t slot = f % kSlots;
    front.start_slot_processing(slot);
    std::uint64_t worker = 0;
    for (const std::uint16_t node : shape.per_frame) {
      // Each node its own typical time (200 ns to 1.2 µs) with a little jitter.
      front.add_node_nanos(slot, node, shape.names[node], worker, 200 + (node % 51) * 20 + (nanos++ % 16));
      worker = (worker + 1) & 3;
    }
    (void)front.finish_slot_processing(slot);
  }
}

void fold(benchmark::State& state, const Shape& shape) {
  const auto front = TimeBufferManager::new_async(kSlots + 1, 1, false);
  const auto frames = static_cast<std::size_t>(state.range(0));
  std::uint64_t nanos = 0;
  std::size_t folded = 0;
  for (auto _ : state) {
    (void)front.read_store([&](const TimeBuffer&) { fill(front, shape, frames, nanos); });
    const auto t0 = std::chrono::steady_clock::now();
    (void)front.read_store([](const TimeBuffer&) {});
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    folded += frames * shape.per_frame.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(folded));
  state.counters["ns/entry"] = benchmark::Counter(static_cast<double>(folded),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Fold_Fan(benchmark::State& state) { fold(state, fan()); }
void BM_Fold_Chain(benchmark::State& state) { fold(state, chain()); }
// Two frames a slot at a time, as a controller that reads every 100 µs meets them (and as many as
// the fan's 16 slots finish in about 50 µs of a 4-worker run).
BENCHMARK(BM_Fold_Fan)->Arg(2 * kSlots)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Fold_Chain)->Arg(2 * kSlots)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_Write(benchmark::State& state) {
  static const TimeBufferManager front = TimeBufferManager::new_async(65, 1, false);  // one for every run
  const auto slot = static_cast<std::size_t>(state.thread_index()) % 64;
  const auto worker = static_cast<std::uint64_t>(state.thread_index());
  const std::string name = "node";
  std::uint64_t n = 0;
  front.start_slot_processing(slot);
  for (auto _ : state) {
    const std::uint64_t raw = 1000 + (n & 255);  // as a single task files its time
    front.add_node_raw(slot, 0, name, worker, &raw, 1);
    if ((++n & 63) == 0) {
      (void)front.finish_slot_processing(slot);
      front.start_slot_processing(slot);
    }
  }
  (void)front.finish_slot_processing(slot);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Write)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
