// Frames per second of the whole runtime, side by side with oneTBB's flow graph on the same
// pinned cores. The graph: source -> F mid -> sink; every mid reads the source's result, the
// sink reads all F mid results; every function is `noop`.
//
//   ours:   the runtime builder and the run loop, pool or custom scheduler, single tasks or the
//           coalescing (bulk) and inline-continuation modes, 1 or 16 slots, 1 resolution thread.
//   oneTBB: one flow-graph copy per slot (continue_nodes: source -> F mids -> sink); the sink
//           re-triggers its copy's source until the frames are done; results pass through an
//           array per copy, as they pass through the result store on our side.
//
// Both run W warm-up frames, then N measured frames; a monitor thread on a core of its own
// stamps every completed frame, which gives frames/s, ns per task and, with one slot, the
// per-frame latency (p50 / p99). Each configuration runs R times; medians are printed.
//
//   taskset -c 0-7 build/rel/frame_bench [repeats] [filter]
//
// `filter` keeps the rows whose "F/slots/sched/mode" text contains it (e.g. "64/16/pool/single").

#include "base/log.hpp"
#include "base/thread.hpp"
#include "custom_scheduler/custom_scheduler.hpp"
#include "graph_gen.hpp"
#include "runtime/runtime.hpp"
#include "scheduler.hpp"
#include "work_stealing/pool_scheduler.hpp"

#include <fmt/format.h>
#include <oneapi/tbb/flow_graph.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_scheduler_observer.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quarn_core;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kWorkers = 4;

// CPU positions: 0 the monitor, 1 our resolution thread, 2 .. 5 the workers (ours and oneTBB's).
std::vector<std::size_t> g_cpus;

std::size_t cpu(std::size_t pos) { return g_cpus[pos % g_cpus.size()]; }

struct Sample {
  double frames_per_s = 0;
  double ns_per_task = 0;
  double p50_us = 0;
  double p99_us = 0;
};

// Stamps every change of `counter` until it reaches `end`; the stamps of frames warm .. end.
// `ready` is raised once the monitor looks, before the first frame may start.
std::vector<Clock::time_point> monitor(const std::atomic<std::size_t>& counter, std::size_t warm, std::size_t end,
                                       std::atomic<bool>& ready) {
  (void)base::pin_current_thread(cpu(0));
  std::vector<Clock::time_point> stamps(end + 1);
  std::size_t seen = counter.load(std::memory_order_acquire);
  ready.store(true, std::memory_order_release);
  while (seen < end) {
    const std::size_t now = counter.load(std::memory_order_acquire);
    if (now == seen) continue;
    const auto t = Clock::now();
    for (std::size_t k = seen + 1; k <= now && k <= end; ++k) stamps[k] = t;
    seen = now;
  }
  return std::vector<Clock::time_point>(stamps.begin() + static_cast<std::ptrdiff_t>(warm),
                                        stamps.begin() + static_cast<std::ptrdiff_t>(end) + 1);
}

Sample summarize(const std::vector<Clock::time_point>& stamps, std::size_t tasks_per_frame, bool latency) {
  Sample s;
  const std::size_t frames = stamps.size() - 1;
  const double secs = std::chrono::duration<double>(stamps.back() - stamps.front()).count();
  s.frames_per_s = static_cast<double>(frames) / secs;
  s.ns_per_task = secs * 1e9 / static_cast<double>(frames * tasks_per_frame);
  if (latency) {
    std::vector<double> d;
    for (std::size_t k = 1; k < stamps.size(); ++k)
      d.push_back(std::chrono::duration<double, std::micro>(stamps[k] - stamps[k - 1]).count());
    std::sort(d.begin(), d.end());
    s.p50_us = d[d.size() / 2];
    s.p99_us = d[std::min(d.size() - 1, d.size() * 99 / 100)];
  }
  return s;
}

// ---- ours --------------------------------------------------------------------------------------

struct Mode {
  const char* name;
  bool coalesce;
  bool inline_continuation;
};

std::string graph_json(std::size_t f) {
  return fmt::format(
      R"({{"nodes": [{{"name": "source", "function": "noop", "args": []}},
          {{"name": "mid", "function": "noop", "factor": {}, "args": [{{"type": "$res", "predecessor": {{"name": "source", "indexes": "0"}}}}]}},
          {{"name": "sink", "function": "noop", "args": [{{"type": "$res", "predecessor": {{"name": "mid", "indexes": "0-{}"}}}}]}}]}})",
      f, f - 1);
}

std::shared_ptr<SchedulerImpl> make_scheduler(SchedulerKind kind) {
  std::vector<std::size_t> cores;
  for (std::size_t p = 1; p <= 1 + kWorkers; ++p) cores.push_back(cpu(p));
  if (kind == SchedulerKind::Custom) {
    SchedulerConfig sc;
    sc.workers = kWorkers;
    sc.system_threads = 1;
    sc.kind = kind;
    sc.start = Clock::now();
    auto b = custom_scheduler::CustomSchedulerBuilder::from_config(std::move(sc));
    b.with_usable_cores(cores);
    return std::make_shared<SchedulerImpl>(std::move(b).build());
  }
  work_stealing::PoolScheduler::Options o;
  o.spawn_mode = kind;
  o.usable_cores = cores;
  o.system_threads = 1;
  o.workers = kWorkers;
  o.start = Clock::now();
  return std::make_shared<SchedulerImpl>(std::make_unique<work_stealing::PoolScheduler>(std::move(o)));
}

Sample run_ours(std::size_t f, std::size_t slots, SchedulerKind kind, const Mode& mode, std::size_t warm,
                std::size_t frames) {
  auto sched = make_scheduler(kind);
  auto spec = from_json_str(graph_json(f), kWorkers);
  if (!spec) std::abort();
  CompileOptions copts;
  runtime::QuarnRtBuilder b;
  b.compiled = compile_graph(
      std::move(*spec), [&](const WorkerRangeSpec* s) { return sched->get_affinity_group(s); }, copts);
  b.scheduler = sched;
  b.slots = slots;
  b.max_frames = warm + frames;
  b.coalesce_barriers = mode.coalesce;
  b.inline_continuation = mode.inline_continuation;
  b.start = Clock::now();
  auto rt = std::move(b).build();
  if (!rt) std::abort();
  std::vector<Clock::time_point> stamps;
  std::atomic<bool> ready{false};
  std::thread mon([&] { stamps = monitor(rt->shared->telemetry->frames_completed, warm, warm + frames, ready); });
  while (!ready.load(std::memory_order_acquire)) std::this_thread::yield();
  if (!rt->run_impl(nullptr)) std::abort();
  mon.join();
  return summarize(stamps, f + 2, slots == 1);
}

// ---- oneTBB ------------------------------------------------------------------------------------

class Pinner final : public tbb::task_scheduler_observer {
 public:
  explicit Pinner(tbb::task_arena& a) : tbb::task_scheduler_observer(a) { observe(true); }
  ~Pinner() override { observe(false); }
  void on_scheduler_entry(bool) override {
    const int slot = tbb::this_task_arena::current_thread_index();
    if (slot >= 0) (void)base::pin_current_thread(cpu(2 + static_cast<std::size_t>(slot) % kWorkers));
  }
};

struct Copy {
  explicit Copy(tbb::flow::graph& g, std::size_t f, std::atomic<std::size_t>& done, std::size_t total,
                std::atomic<std::size_t>& started)
      : results(f, 0),
        source(g, [this](tbb::flow::continue_msg) { value = 1; }),
        sink(g, [this, &done, total, &started](tbb::flow::continue_msg) {
          std::size_t sum = 0;
          for (std::size_t r : results) sum += r;
          checksum += sum;
          done.fetch_add(1, std::memory_order_acq_rel);
          if (started.fetch_add(1, std::memory_order_acq_rel) < total) source.try_put(tbb::flow::continue_msg());
        }) {
    mids.reserve(f);
    for (std::size_t i = 0; i < f; ++i) {
      mids.emplace_back(g, [this, i](tbb::flow::continue_msg) { results[i] = value + i; });
      tbb::flow::make_edge(source, mids.back());
      tbb::flow::make_edge(mids.back(), sink);
    }
  }
  std::vector<std::size_t> results;
  std::size_t value = 0;
  std::size_t checksum = 0;
  tbb::flow::continue_node<tbb::flow::continue_msg> source;
  std::vector<tbb::flow::continue_node<tbb::flow::continue_msg>> mids;
  tbb::flow::continue_node<tbb::flow::continue_msg> sink;
};

Sample run_tbb(std::size_t f, std::size_t slots, std::size_t warm, std::size_t frames) {
  tbb::task_arena arena(static_cast<int>(kWorkers), 0);
  Pinner pin(arena);
  std::atomic<std::size_t> done{0};
  std::atomic<std::size_t> started{0};
  const std::size_t total = warm + frames;
  std::vector<Clock::time_point> stamps;
  arena.execute([&] {
    tbb::flow::graph g;
    std::vector<std::unique_ptr<Copy>> copies;
    for (std::size_t s = 0; s < slots; ++s) copies.push_back(std::make_unique<Copy>(g, f, done, total, started));
    std::atomic<bool> ready{false};
    std::thread mon([&] { stamps = monitor(done, warm, total, ready); });
    while (!ready.load(std::memory_order_acquire)) std::this_thread::yield();
    const std::size_t first = std::min(slots, total);
    started.store(first);
    for (std::size_t s = 0; s < first; ++s) copies[s]->source.try_put(tbb::flow::continue_msg());
    g.wait_for_all();
    mon.join();
  });
  return summarize(stamps, f + 2, slots == 1);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Sample median_of(const std::vector<Sample>& runs) {
  auto pick = [&](double Sample::*m) {
    std::vector<double> v;
    for (const Sample& s : runs) v.push_back(s.*m);
    return median(v);
  };
  return Sample{pick(&Sample::frames_per_s), pick(&Sample::ns_per_task), pick(&Sample::p50_us), pick(&Sample::p99_us)};
}

}  // namespace

int main(int argc, char** argv) {
  base::set_log_filter("error", false);
  g_cpus = base::process_affinity_cpus();
  if (g_cpus.size() < 6) {
    std::fprintf(stderr, "needs 6 usable CPUs\n");
    return 1;
  }
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 3;
  const std::string filter = argc > 2 ? argv[2] : "";
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, kWorkers + 1);
  const Mode modes[] = {
      {"single", false, false}, {"coalesce", true, false}, {"inline", false, true}, {"coalesce+inline", true, true}};
  std::printf("%zu usable CPUs (shared machine); %zu workers; medians of %d runs\n", g_cpus.size(), kWorkers, repeats);
  std::printf("%-6s %-5s %-7s %-16s %12s %10s %12s %10s %7s %9s %9s %9s %9s\n", "F", "slots", "sched", "mode",
              "ours fr/s", "ours ns/t", "tbb fr/s", "tbb ns/t", "ratio", "ours p50", "ours p99", "tbb p50", "tbb p99");
  for (std::size_t f : {std::size_t{1}, std::size_t{64}, std::size_t{1024}}) {
    const std::size_t frames = f == 1 ? 20000 : f == 64 ? 5000 : 800;
    const std::size_t warm = frames / 10;
    for (std::size_t slots : {std::size_t{1}, std::size_t{16}}) {
      auto wanted = [&](SchedulerKind kind, const Mode& mode) {
        const std::string row = fmt::format("{}/{}/{}/{}", f, slots, kind == SchedulerKind::Custom ? "custom" : "pool",
                                            mode.name);
        return row.find(filter) != std::string::npos;
      };
      bool any = false;
      for (SchedulerKind kind : {SchedulerKind::PoolStandard, SchedulerKind::Custom})
        for (const Mode& mode : modes) any = any || wanted(kind, mode);
      if (!any) continue;
      std::vector<Sample> tbb_runs;
      for (int r = 0; r < repeats; ++r) tbb_runs.push_back(run_tbb(f, slots, warm, frames));
      const Sample t = median_of(tbb_runs);
      for (SchedulerKind kind : {SchedulerKind::PoolStandard, SchedulerKind::Custom}) {
        for (const Mode& mode : modes) {
          if (!wanted(kind, mode)) continue;
          std::vector<Sample> ours_runs;
          for (int r = 0; r < repeats; ++r) ours_runs.push_back(run_ours(f, slots, kind, mode, warm, frames));
          const Sample o = median_of(ours_runs);
          std::printf("%-6zu %-5zu %-7s %-16s %12.0f %10.1f %12.0f %10.1f %7.2f", f, slots,
                      kind == SchedulerKind::Custom ? "custom" : "pool", mode.name, o.frames_per_s, o.ns_per_task,
                      t.frames_per_s, t.ns_per_task, o.frames_per_s / t.frames_per_s);
          if (slots == 1) {
            std::printf(" %8.1fus %8.1fus %8.1fus %8.1fus", o.p50_us, o.p99_us, t.p50_us, t.p99_us);
          }
          std::printf("\n");
          std::fflush(stdout);
        }
      }
    }
  }
  return 0;
}
