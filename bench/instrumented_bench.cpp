// What per-task timing (--timing) and the scheduler record (--record) cost a run: the same graph
// run plain, with the timing front and with the task recorder, one after the other in one process,
// through the runtime builder and the run loop as the program builds them (pool scheduler, single
// tasks, 16 slots, one resolution thread). The graphs:
//
//   fan64       source -> 64 mid instances -> sink, every function `noop` (66 tasks a frame)
//   chain4096   a linear chain of 4,096 `noop` nodes joined by ordering edges
//
// Modes: plain, timing (--timing), rdtsc (--timing --use-rdtsc), record (--record).
//
// Each row runs W warm-up frames, then N measured frames; a monitor thread (unpinned, it mostly
// sleeps) notes when the warm-up and the last frame completed. Printed per row: time per frame,
// the ratio to the plain run of the same graph and worker count, and the added cost per task
// ((instrumented - plain) / tasks per frame) and "behind": the most, over the repeats, of timing log
// segments made beyond each thread's first plus records sent past their lane's room (how far the
// controller or the collector fell behind the run) and "turns": the median count of the spread
// governor's turns (spreading on or off) per run. CPU positions: 0 the resolution thread, 1 .. W the
// workers, wrapping around the usable CPUs:
//
//   taskset -c 0-4 build/rel/instrumented_bench [--repeats R] [--ms T] [filter,filter,...]
//
// A filter keeps the rows whose "graph/workers/mode" text contains it (e.g. "fan64/4/"). Each row
// runs for about T ms (default 300), R times (default 3); medians are printed. The timing run
// writes its statistics text and report and the record run its record file into a temporary
// directory at the end (not measured), so that what was collected is also shown to be written.

#include "base/thread.hpp"
#include "base/log.hpp"
#include "graph/graph_gen.hpp"
#include "runtime/run/runtime.hpp"
#include "sched/async_recorder.hpp"
#include "sched/scheduler.hpp"
#include "sched/work_stealing/pool_scheduler.hpp"
#include "timing/time_buffer/time_buffer.hpp"
#include "timing/utils_rdtsc.hpp"

#include <fmt/format.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace quarn_core;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSlots = 16;

std::vector<std::size_t> usable_cpus() {
  std::vector<std::size_t> out = base::process_affinity_cpus();
  if (out.empty()) out.push_back(0);
  return out;
}

std::size_t cpu_at(std::size_t pos) {
  static const std::vector<std::size_t> cpus = usable_cpus();
  return cpus[pos % cpus.size()];
}

enum class Mode { Plain, Timing, TimingRdtsc, Record };
constexpr std::string_view mode_name(Mode m) {
  switch (m) {
    case Mode::Plain: return "plain";
    case Mode::Timing: return "timing";
    case Mode::TimingRdtsc: return "rdtsc";
    case Mode::Record: return "record";
  }
  return "?";
}

struct BenchGraph {
  std::string name;
  std::string json;
  std::size_t tasks = 0;
};

BenchGraph fan(std::size_t f) {
  return BenchGraph{
      fmt::format("fan{}", f),
      fmt::format(
          R"({{"nodes": [{{"name": "source", "function": "noop", "args": []}},
          {{"name": "mid", "function": "noop", "factor": {}, "args": [{{"type": "$res", "predecessor": {{"name": "source", "indexes": "0"}}}}]}},
          {{"name": "sink", "function": "noop", "args": [{{"type": "$res", "predecessor": {{"name": "mid", "indexes": "0-{}"}}}}]}}]}})",
          f, f - 1),
      f + 2};
}

BenchGraph chain(std::size_t n) {
  std::string out = R"({"nodes": [)";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ",\n";
    out += fmt::format(R"({{"name": "n{}", "function": "noop", "args": [)", i);
    if (i > 0) out += fmt::format(R"({{"type": "$dep", "predecessor": {{"name": "n{}", "indexes": "0"}}}})", i - 1);
    out += "]}";
  }
  return BenchGraph{fmt::format("chain{}", n), out + "]}", n};
}

// Frames warm .. end, timed by a monitor that polls the completed-frame count.
template <class Count>
double seconds_per_frame(Count done, std::size_t warm, std::size_t end, std::atomic<bool>& ready) {
  ready.store(true, std::memory_order_release);
  std::size_t first = done();
  // A short run may be over before the monitor looks: no window to time (the caller times the run).
  if (first >= end) return -1;
  while (first < warm) {
    std::this_thread::sleep_for(std::chrono::microseconds(20));
    first = done();
  }
  const auto t0 = Clock::now();
  while (done() < end) std::this_thread::sleep_for(std::chrono::microseconds(20));
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return secs / static_cast<double>(std::max<std::size_t>(end - std::min(first, end), 1));
}

// What the last instrumented run left behind: timing log segments its threads took beyond their
// first, records sent into extra blocks past their lane's room (both 0 while the collector keeps up).
std::uint64_t g_log_segments = 0;
std::uint64_t g_overflowed = 0;
// The spread governor's turns (spreading on or off) in the last run: the same schedule with and
// without the instruments turns as often.
std::uint64_t g_turns = 0;
// The last run's own length per frame, warm-up included (ns).
double g_run_per_frame = 0;

double run_once(const BenchGraph& g, std::size_t workers, Mode mode, std::size_t warm, std::size_t frames,
                const std::filesystem::path& out_dir) {
  std::vector<std::size_t> cores;
  for (std::size_t p = 0; p <= workers; ++p) cores.push_back(cpu_at(p));
  std::shared_ptr<AsyncRecorder> recorder;
  if (mode == Mode::Record) recorder = std::make_shared<AsyncRecorder>(1 + workers, 1000, out_dir.string());

  work_stealing::PoolScheduler::Options o;
  o.spawn_mode = SchedulerKind::PoolStandard;
  o.usable_cores = cores;
  o.system_threads = 1;
  o.workers = workers;
  o.record = mode == Mode::Record;
  o.recorder = recorder;
  const auto start = Clock::now();
  o.start = start;
  auto sched = std::make_shared<SchedulerImpl>(std::make_unique<work_stealing::PoolScheduler>(std::move(o)));

  auto spec = from_json_str(g.json, workers);
  if (!spec) {
    std::fprintf(stderr, "%s: the graph does not load\n", g.name.c_str());
    std::abort();
  }
  runtime::QuarnRtBuilder b;
  CompileOptions copts;
  b.compiled = compile_graph(
      std::move(*spec), [&](const WorkerRangeSpec* w) { return sched->get_affinity_group(w); }, copts);
  b.scheduler = sched;
  b.slots = kSlots;
  b.max_frames = warm + frames;
  b.start = start;
  b.timing = mode == Mode::Timing || mode == Mode::TimingRdtsc;
  b.use_rdtsc = mode == Mode::TimingRdtsc;
  b.record = mode == Mode::Record;
  b.recorder = recorder;
  auto rt = std::move(b).build();
  if (!rt) {
    std::fprintf(stderr, "%s: the runtime does not build\n", g.name.c_str());
    std::abort();
  }
  const auto& completed = rt->shared->telemetry->frames_completed;
  double per_frame = 0;
  std::atomic<bool> ready{false};
  std::thread mon([&] {
    per_frame = seconds_per_frame([&] { return std::size_t{completed.load(std::memory_order_acquire)}; }, warm,
                                  warm + frames, ready);
  });
  while (!ready.load(std::memory_order_acquire)) std::this_thread::yield();
  const auto run_start = Clock::now();
  if (!rt->run_impl(nullptr)) std::abort();
  const double run_secs = std::chrono::duration<double>(Clock::now() - run_start).count();
  mon.join();
  // The monitor missed the window (the whole run was over first): the run's own time per frame,
  // rather than none, so that a probe never asks for millions of frames.
  if (per_frame < 0) per_frame = run_secs / static_cast<double>(warm + frames);
  g_run_per_frame = run_secs / static_cast<double>(warm + frames) * 1e9;
  if (const auto& timing = rt->shared->telemetry->timing) {
    g_log_segments = timing->log_segments_made();
    timing->print_stats("bench", (out_dir / "stats.txt").string(), 0);
  }
  if (recorder) g_overflowed = recorder->records_overflowed();
  if (const auto* pool = sched->pool()) g_turns = pool->spreading_turns(true) + pool->spreading_turns(false);
  if (recorder) (void)recorder->write_to_csv((out_dir / "record.csv").string());
  return per_frame * 1e9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  base::set_log_filter("error", false);
  (void)RDTSC_FREQ_GHZ.get();  // calibrated once, before any run, as the program does
  int repeats = 3;
  double ms = 300;
  std::vector<std::string> filters;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--repeats" && i + 1 < argc) {
      repeats = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--ms" && i + 1 < argc) {
      ms = std::max(1.0, std::atof(argv[++i]));
    } else {
      std::string rest(a);
      for (std::size_t at = 0; at <= rest.size();) {
        const std::size_t comma = std::min(rest.find(',', at), rest.size());
        if (comma > at) filters.push_back(rest.substr(at, comma - at));
        at = comma + 1;
      }
    }
  }
  const auto out_dir = std::filesystem::temp_directory_path() / fmt::format("instrumented_bench_{}", ::getpid());
  std::filesystem::create_directories(out_dir);

  std::printf("usable CPUs: %zu; %zu slots, 1 resolution thread; medians of %d runs\n", usable_cpus().size(), kSlots,
              repeats);
  std::printf("%-12s %7s %-7s %14s %8s %12s %10s %7s\n", "graph", "workers", "mode", "per frame", "x plain",
              "ns/task add", "behind", "turns");
  for (const BenchGraph& g : {fan(64), chain(4096)}) {
    for (const std::size_t workers : {std::size_t{1}, std::size_t{4}}) {
      double plain_ns = 0;
      for (const Mode mode : {Mode::Plain, Mode::Timing, Mode::TimingRdtsc, Mode::Record}) {
        const std::string row = fmt::format("{}/{}/{}", g.name, workers, mode_name(mode));
        if (!filters.empty() && std::none_of(filters.begin(), filters.end(), [&](const std::string& f) {
              return row.find(f) != std::string::npos;
            })) {
          continue;
        }
        // About `ms` of frames at the plain rate of a first short run.
        // The monitor may see only the last frames of so short a run: the run's own length bounds
        // the probe from below.
        const double probe = std::max(run_once(g, workers, mode, kSlots, 4 * kSlots, out_dir), g_run_per_frame);
        const auto frames = static_cast<std::size_t>(std::clamp(ms * 1e6 / std::max(probe, 100.0), 64.0, 2e6));
        std::vector<double> samples;
        std::uint64_t behind = 0;
        std::vector<double> turns;
        for (int r = 0; r < repeats; ++r) {
          g_log_segments = g_overflowed = 0;
          samples.push_back(run_once(g, workers, mode, frames / 10 + kSlots, frames, out_dir));
          behind = std::max(behind, g_log_segments + g_overflowed);
          turns.push_back(static_cast<double>(g_turns));
        }
        const double ns = median(samples);
        if (mode == Mode::Plain) plain_ns = ns;
        const double ratio = plain_ns > 0 ? ns / plain_ns : 0;
        const double per_task = plain_ns > 0 ? (ns - plain_ns) / static_cast<double>(g.tasks) : 0;
        std::printf("%-12s %7zu %-7s %11.2f us %8.2f %12.1f %10llu %7.0f\n", g.name.c_str(), workers,
                    std::string(mode_name(mode)).c_str(), ns / 1e3, ratio, per_task,
                    static_cast<unsigned long long>(behind), median(turns));
        std::fflush(stdout);
      }
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(out_dir, ec);
  return 0;
}
