// The figures of the timing statistics are the tasks' own: a graph of bodies that busy-wait a known
// time, run through the runtime with timing on, gives per-task times and frame latencies at those
// times. Busy-waiting on the clock (not a calibrated loop) keeps the bodies' length independent of
// the machine's speed; only preemption can lengthen one, so the bounds are generous above and
// exact below, and the medians are checked (one long preemption moves a mean, not a median).

#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <quarn_testing/cpus.hpp>
#include <quarn_testing/watchdog.hpp>
#include "base/thread.hpp"
#include "graph/func_reg.hpp"
#include "graph/graph_gen.hpp"
#include "runtime/run/runtime.hpp"
#include "sched/scheduler.hpp"
#include "sched/work_stealing/pool_scheduler.hpp"
#include "timing/time_buffer/time_buffer.hpp"

namespace quarn_core {
namespace {

using Clock = std::chrono::steady_clock;
using quarn_types::CmTypes;

void busy_wait(std::chrono::nanoseconds d) {
  const auto end = Clock::now() + d;
  while (Clock::now() < end) {
  }
}

CmTypes spin_10us(const CmTypes*, std::size_t) {
  busy_wait(std::chrono::microseconds(10));
  return CmTypes::None();
}

CmTypes spin_100us(const CmTypes*, std::size_t) {
  busy_wait(std::chrono::microseconds(100));
  return CmTypes::None();
}

// An instance of 1 us that returns its instance index.
CmTypes spin_1us_index(const CmTypes* args, std::size_t) {
  busy_wait(std::chrono::microseconds(1));
  return CmTypes::Usize(args[0].as_usize().value_or(SIZE_MAX));
}

// Results of the fan's `mid` instances that the sink found missing or at the wrong index.
std::atomic<std::uint64_t> g_wrong_results{0};
std::atomic<std::uint64_t> g_sink_calls{0};

CmTypes check_indexes(const CmTypes* args, std::size_t n) {
  std::uint64_t wrong = n == 64 ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) wrong += args[i].as_usize() != std::optional<std::size_t>(i) ? 1 : 0;
  g_wrong_results.fetch_add(wrong, std::memory_order_relaxed);
  g_sink_calls.fetch_add(1, std::memory_order_relaxed);
  return CmTypes::None();
}

const RegistryEntry kEntries[] = {{"noop", &noop},
                                  {"spin_10us", &spin_10us},
                                  {"spin_100us", &spin_100us},
                                  {"spin_1us_index", &spin_1us_index},
                                  {"check_indexes", &check_indexes}};
const FunctionRegistry kRegistry{kEntries};

constexpr const char* kGraph = R"({"nodes": [
  {"name": "fast", "function": "spin_10us", "args": []},
  {"name": "slow", "function": "spin_100us",
   "args": [{"type": "$dep", "predecessor": {"name": "fast", "indexes": "0"}}]}]})";

struct RunResult {
  double wall_us_per_frame = 0;
  std::shared_ptr<time_buffer::TimeBufferManager> timing;
};

RunResult run(bool timing, std::size_t frames, const char* graph = kGraph, std::uint64_t* jobs_run = nullptr,
              bool use_rdtsc = false) {
  work_stealing::PoolScheduler::Options o;
  o.usable_cores = quarn_testing::cores_within(base::process_affinity_cpus(), 2);
  o.system_threads = 1;
  o.workers = 1;
  o.start = Clock::now();
  auto sched = std::make_shared<SchedulerImpl>(std::make_unique<work_stealing::PoolScheduler>(std::move(o)));
  auto spec = from_json_str(graph, 1, kRegistry);
  EXPECT_TRUE(spec.has_value());
  runtime::QuarnRtBuilder b;
  CompileOptions copts;
  copts.registry = &kRegistry;
  b.compiled = compile_graph(
      std::move(*spec), [&](const WorkerRangeSpec* w) { return sched->get_affinity_group(w); }, copts);
  b.scheduler = sched;
  b.slots = 1;
  b.max_frames = frames;
  b.registry = &kRegistry;
  b.start = Clock::now();
  b.timing = timing;
  b.use_rdtsc = use_rdtsc;
  b.exclude_frames = timing ? 5 : 0;
  auto rt = std::move(b).build();
  EXPECT_TRUE(rt.has_value());
  const auto t0 = Clock::now();
  EXPECT_TRUE(rt->run_impl(nullptr).has_value());
  RunResult out;
  out.wall_us_per_frame =
      std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / static_cast<double>(frames);
  out.timing = rt->shared->telemetry->timing;
  if (jobs_run != nullptr) *jobs_run = sched->total_completed();
  return out;
}

double us(time_buffer::u128 ns) { return static_cast<double>(ns) / 1000.0; }

TEST(TimedBodies, PerTaskTimesAndFrameLatenciesAreTheBodiesOwn) {
  quarn_testing::Watchdog watchdog;
  constexpr std::size_t kFrames = 200;
  const RunResult plain = run(false, kFrames);
  // Both methods: the monotonic clock, and the counter (a task opened with RDTSC, closed with RDTSCP).
  for (const bool rdtsc : {false, true}) {
    SCOPED_TRACE(rdtsc ? "counter" : "clock");
    const RunResult timed = run(true, kFrames, kGraph, nullptr, rdtsc);
    ASSERT_NE(timed.timing, nullptr);

    const bool read = timed.timing->read_store([&](const time_buffer::TimeBuffer& store) {
      const auto& tasks = store.steady_tasks();
      ASSERT_EQ(tasks.size(), 2u);
      for (const auto& [name, body_us] : {std::pair<std::string, double>{"fast", 10}, {"slow", 100}}) {
        const time_buffer::TaskAggregate& task = tasks.at(name);
        const double median = us(time_buffer::percentile_ns(task.histogram, task.tally, 0.5));
        std::printf("task %s: body %.1f us, mean %.3f us, median %.3f us, min %.3f us, executions %llu\n", name.c_str(),
                    body_us, us(task.tally.mean()), median, us(task.tally.min()),
                    static_cast<unsigned long long>(task.tally.count()));
        EXPECT_EQ(task.tally.count(), kFrames - 5);
        EXPECT_GE(us(task.tally.min()), body_us) << name << ": no execution is shorter than its body";
        EXPECT_LE(median, body_us * 1.3) << name << ": the time is the body's, not the instrumentation's";
      }
      const double frame_median = us(time_buffer::percentile_ns(store.steady_latencies(), store.steady_frames(), 0.5));
      std::printf(
          "frame latency: mean %.3f us, median %.3f us, min %.3f us; wall per frame: timed %.3f us, plain "
          "%.3f us\n",
          us(store.steady_frames().mean()), frame_median, us(store.steady_frames().min()), timed.wall_us_per_frame,
          plain.wall_us_per_frame);
      EXPECT_GE(us(store.steady_frames().min()), 110.0) << "a frame holds both bodies";
      EXPECT_LE(frame_median, 110.0 * 1.3);
    });
    EXPECT_TRUE(read);
  }
}

// A fan of cheap instances: a plain run coalesces the 64 `mid` instances of a frame into bulk
// tasks once it has measured them cheap, and a timed run makes the same choice; each instance of
// such a bulk task stands for a single task and is timed as one.
constexpr const char* kFan = R"({"nodes": [
  {"name": "source", "function": "noop", "args": []},
  {"name": "mid", "function": "noop", "factor": 64,
   "args": [{"type": "$dep", "predecessor": {"name": "source", "indexes": "0"}}]},
  {"name": "sink", "function": "noop",
   "args": [{"type": "$dep", "predecessor": {"name": "mid", "indexes": "0-63"}}]}]})";

TEST(TimedBodies, InstancesOfCoalescedTasksAreTimedOneByOne) {
  quarn_testing::Watchdog watchdog;
  constexpr std::size_t kFrames = 3000;
  std::uint64_t jobs = 0;
  const RunResult timed = run(true, kFrames, kFan, &jobs);
  ASSERT_NE(timed.timing, nullptr);
  // The run coalesced: fewer jobs than tasks.
  EXPECT_LT(jobs, kFrames * 66) << "the timed run keeps the plain run's coalescing";
  const bool read = timed.timing->read_store([&](const time_buffer::TimeBuffer& store) {
    const auto& tasks = store.steady_tasks();
    ASSERT_EQ(tasks.size(), 3u);
    EXPECT_EQ(tasks.at("source").tally.count(), kFrames - 5);
    EXPECT_EQ(tasks.at("mid").tally.count(), (kFrames - 5) * 64);
    EXPECT_EQ(tasks.at("sink").tally.count(), kFrames - 5);
  });
  EXPECT_TRUE(read);
}

// A fan of 1 us instances whose results the sink reads: a run coalesces them into bulk tasks of a
// few instances, whose timed instances keep their results until their times are filed. Each
// instance's time is its own body's (not a batch's, not two instances'), and every result
// reaches the sink at its own index.
constexpr const char* kStoredFan = R"({"nodes": [
  {"name": "source", "function": "noop", "args": []},
  {"name": "mid", "function": "spin_1us_index", "factor": 64,
   "args": [{"type": "$ref", "value": "$index"},
            {"type": "$dep", "predecessor": {"name": "source", "indexes": "0"}}]},
  {"name": "sink", "function": "check_indexes",
   "args": [{"type": "$res", "predecessor": {"name": "mid", "indexes": "0-63"}}]}]})";

TEST(TimedBodies, CoalescedInstancesThatStoreResultsAreTimedOneByOne) {
  quarn_testing::Watchdog watchdog;
  constexpr std::size_t kFrames = 600;
  g_wrong_results.store(0);
  g_sink_calls.store(0);
  std::uint64_t jobs = 0;
  const RunResult timed = run(true, kFrames, kStoredFan, &jobs);
  ASSERT_NE(timed.timing, nullptr);
  EXPECT_LT(jobs, kFrames * 66) << "the run coalesced the fan";
  EXPECT_EQ(g_sink_calls.load(), kFrames);
  EXPECT_EQ(g_wrong_results.load(), 0u) << "every instance's result is stored at its index";
  const bool read = timed.timing->read_store([&](const time_buffer::TimeBuffer& store) {
    const time_buffer::TaskAggregate& mid = store.steady_tasks().at("mid");
    const double median = us(time_buffer::percentile_ns(mid.histogram, mid.tally, 0.5));
    std::printf("task mid: body 1.0 us, mean %.3f us, median %.3f us, min %.3f us, executions %llu\n",
                us(mid.tally.mean()), median, us(mid.tally.min()), static_cast<unsigned long long>(mid.tally.count()));
    EXPECT_EQ(mid.tally.count(), (kFrames - 5) * 64);
    EXPECT_GE(us(mid.tally.min()), 1.0) << "no instance is shorter than its body";
    EXPECT_LE(median, 1.5) << "an instance's time is its own body's";
  });
  EXPECT_TRUE(read);
}

}  // namespace
}  // namespace quarn_core
