// Frames per second of the whole runtime, side by side with oneTBB's flow graph on the same
// pinned cores. The graph: source -> F mid -> sink; every mid reads the source's result, the
// sink reads all F mid results; every function is `noop`.
//
//   ours:   the runtime builder and the run loop, pool or custom scheduler, single tasks or the
//           coalescing (bulk) and inline-continuation modes, 1 or 16 slots, 1 resolution thread.
//   oneTBB: built as its users build it: one `flow::graph` per slot copy (source -> F mids ->
//           sink), the sink starting its copy's next frame until the copy's share of the frames
//           is done, each copy counting its frames on a line of its own; an arena of workers + 1
//           threads (one slot reserved for the thread that starts the frames and then works in
//           the arena) pinned to the cores of our workers and resolution thread. Both of its
//           forms of the workload run (continue_nodes throughout; function_nodes fanning the
//           source's value out, a continue_node joining) and the faster one is the peer. With
//           one slot a second drive runs as well: one run of the graph per frame (put, then
//           wait_for_all on the starting thread); the faster drive is the peer.
//
// Both run W warm-up frames, then N measured frames; a monitor thread on a core of its own
// stamps every completed frame, which gives frames/s, ns per task and, with one slot, the
// per-frame latency (p50 / p99). Each configuration runs R times; medians are printed.
//
//   taskset -c 0-7 build/rel/frame_bench [repeats] [filters]
//
// `filters`, comma-separated, keep the rows whose "F/slots/sched/mode" text contains one of them
// (e.g. "64/16/pool/single,/custom/single"). FRAME_BENCH_OURS_ONLY=1 runs our rows alone.

#include "base/log.hpp"
#include "base/thread.hpp"
#include "graph/graph_gen.hpp"
#include "runtime/run/runtime.hpp"
#include "sched/custom_scheduler/custom_scheduler.hpp"
#include "sched/scheduler.hpp"
#include "sched/work_stealing/pool_scheduler.hpp"
#include "support/tbb_pinned.hpp"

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
std::size_t cpu(std::size_t pos) { return quarn_bench::cpu_at(pos); }

struct Sample {
  double frames_per_s = 0;
  double ns_per_task = 0;
  double p50_us = 0;
  double p99_us = 0;
};

// Stamps every change of the frame count `done()` until it reaches `end`; the stamps of frames
// warm .. end. `ready` is raised once the monitor looks, before the first frame may start. When
// several frames completed between two looks (the monitor was descheduled), only the last of them
// is stamped; the others keep an empty stamp and give no latency sample.
template <class Count>
std::vector<Clock::time_point> monitor(Count done, std::size_t warm, std::size_t end, std::atomic<bool>& ready) {
  (void)base::pin_current_thread(cpu(0));
  std::vector<Clock::time_point> stamps(end + 1);
  std::size_t seen = done();
  ready.store(true, std::memory_order_release);
  while (seen < end) {
    const std::size_t now = done();
    if (now == seen) continue;
    stamps[std::min(now, end)] = Clock::now();
    seen = now;
  }
  return std::vector<Clock::time_point>(stamps.begin() + static_cast<std::ptrdiff_t>(warm),
                                        stamps.begin() + static_cast<std::ptrdiff_t>(end) + 1);
}

// Frames/s from the first stamped frame to the last (always stamped); the latency of a frame is
// the time from the previous frame's stamp to its own, where both were seen one by one.
Sample summarize(const std::vector<Clock::time_point>& stamps, std::size_t tasks_per_frame, bool latency) {
  Sample s;
  const Clock::time_point none{};
  std::size_t first = 0;
  while (first + 1 < stamps.size() && stamps[first] == none) ++first;
  const std::size_t frames = std::max<std::size_t>(1, stamps.size() - 1 - first);
  const double secs = std::chrono::duration<double>(stamps.back() - stamps[first]).count();
  s.frames_per_s = static_cast<double>(frames) / secs;
  s.ns_per_task = secs * 1e9 / static_cast<double>(frames * tasks_per_frame);
  if (latency) {
    std::vector<double> d;
    for (std::size_t k = 1; k < stamps.size(); ++k) {
      if (stamps[k] == none || stamps[k - 1] == none) continue;
      d.push_back(std::chrono::duration<double, std::micro>(stamps[k] - stamps[k - 1]).count());
    }
    if (!d.empty()) {
      std::sort(d.begin(), d.end());
      s.p50_us = d[d.size() / 2];
      s.p99_us = d[std::min(d.size() - 1, d.size() * 99 / 100)];
    }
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
  const auto& completed = rt->shared->telemetry->frames_completed;
  std::thread mon([&] {
    stamps =
        monitor([&] { return std::size_t{completed.load(std::memory_order_acquire)}; }, warm, warm + frames, ready);
  });
  while (!ready.load(std::memory_order_acquire)) std::this_thread::yield();
  if (!rt->run_impl(nullptr)) std::abort();
  mon.join();
  return summarize(stamps, f + 2, slots == 1);
}

// ---- oneTBB ------------------------------------------------------------------------------------
//
// The peer as its users build it: one `flow::graph` per slot copy (each with its own wait
// context), each copy counting its own frames on a line of its own and stopping after its
// share of the frames, the same five threads on the same cores as ours (an arena of workers + 1
// slots, one reserved for the thread that starts the frames and then takes part in the work, on
// the core of our resolution thread; the workers on our workers' cores).

// A copy's frames, on a line of its own: only its sink writes it, the monitor reads it.
struct alignas(base::kCacheLine) FrameCount {
  std::atomic<std::size_t> n{0};
};

// The two forms of the workload oneTBB offers; the faster one is the peer.
enum class TbbForm {
  Continue,  // continue_nodes throughout; results pass through the copy's array
  Function,  // function_nodes fan the source's value out to the mids; a continue_node joins them
};

const char* form_name(TbbForm form) { return form == TbbForm::Continue ? "continue_node" : "function_node"; }

class TbbCopy {
 public:
  TbbCopy(std::size_t quota, bool chain) : quota_(quota), chain_(chain) {}
  virtual ~TbbCopy() = default;
  TbbCopy(const TbbCopy&) = delete;
  TbbCopy& operator=(const TbbCopy&) = delete;

  virtual void start() = 0;
  const FrameCount& count() const noexcept { return count_; }
  tbb::flow::graph& graph() noexcept { return g_; }

 protected:
  // The sink's end of a frame: sums the mids' results, counts the frame and, chained, starts
  // the next one until the copy's share is done.
  void frame_done(const std::vector<std::size_t>& results) {
    std::size_t sum = 0;
    for (std::size_t r : results) sum += r;
    checksum_ += sum;
    ++frames_;
    count_.n.store(frames_, std::memory_order_release);
    if (chain_ && frames_ < quota_) start();
  }

  tbb::flow::graph g_;

 private:
  FrameCount count_;
  std::size_t frames_ = 0;  // only the sink, one frame after the other, touches these
  std::size_t checksum_ = 0;
  std::size_t quota_;
  bool chain_;
};

class ContinueCopy final : public TbbCopy {
 public:
  using Node = tbb::flow::continue_node<tbb::flow::continue_msg>;
  ContinueCopy(std::size_t f, std::size_t quota, bool chain)
      : TbbCopy(quota, chain),
        results_(f, 0),
        source_(g_, [this](tbb::flow::continue_msg) { value_ = 1; }),
        sink_(g_, [this](tbb::flow::continue_msg) { frame_done(results_); }) {
    mids_.reserve(f);
    for (std::size_t i = 0; i < f; ++i) {
      mids_.emplace_back(g_, [this, i](tbb::flow::continue_msg) { results_[i] = value_ + i; });
      tbb::flow::make_edge(source_, mids_.back());
      tbb::flow::make_edge(mids_.back(), sink_);
    }
  }
  void start() override { source_.try_put(tbb::flow::continue_msg()); }

 private:
  std::vector<std::size_t> results_;
  std::size_t value_ = 0;
  Node source_;
  std::vector<Node> mids_;
  Node sink_;
};

class FunctionCopy final : public TbbCopy {
 public:
  FunctionCopy(std::size_t f, std::size_t quota, bool chain)
      : TbbCopy(quota, chain),
        results_(f, 0),
        source_(g_, tbb::flow::unlimited, [](tbb::flow::continue_msg) { return std::size_t{1}; }),
        sink_(g_, [this](tbb::flow::continue_msg) { frame_done(results_); }) {
    mids_.reserve(f);
    for (std::size_t i = 0; i < f; ++i) {
      mids_.emplace_back(g_, tbb::flow::unlimited, [this, i](std::size_t v) {
        results_[i] = v + i;
        return tbb::flow::continue_msg();
      });
      tbb::flow::make_edge(source_, mids_.back());
      tbb::flow::make_edge(mids_.back(), sink_);
    }
  }
  void start() override { source_.try_put(tbb::flow::continue_msg()); }

 private:
  std::vector<std::size_t> results_;
  tbb::flow::function_node<tbb::flow::continue_msg, std::size_t> source_;
  std::vector<tbb::flow::function_node<std::size_t, tbb::flow::continue_msg>> mids_;
  tbb::flow::continue_node<tbb::flow::continue_msg> sink_;
};

// Pins each thread that enters the arena by its slot: slot 0 (reserved for the starting
// thread) on our resolution thread's core, slots 1 .. workers on our workers' cores.
class Pinner final : public tbb::task_scheduler_observer {
 public:
  explicit Pinner(tbb::task_arena& a) : tbb::task_scheduler_observer(a) { observe(true); }
  ~Pinner() override { observe(false); }
  void on_scheduler_entry(bool) override {
    const int slot = tbb::this_task_arena::current_thread_index();
    if (slot >= 0) (void)base::pin_current_thread(cpu(1 + static_cast<std::size_t>(slot) % (kWorkers + 1)));
  }
};

// How the frames of the copies are driven.
enum class TbbDrive {
  Chain,     // each sink starts its copy's next frame (throughput, and latency with one copy)
  PerFrame,  // one copy; the starting thread puts one frame and waits for the graph, frame by frame
};

Sample run_tbb(TbbForm form, TbbDrive drive, std::size_t f, std::size_t slots, std::size_t warm, std::size_t frames) {
  const std::size_t total = warm + frames;
  std::vector<Clock::time_point> stamps;
  // The starting thread runs on the core of our resolution thread.
  std::thread starter([&] {
    (void)base::pin_current_thread(cpu(1));
    tbb::task_arena arena(static_cast<int>(kWorkers + 1), 1);
    Pinner pin(arena);
    arena.execute([&] {
      const bool chain = drive == TbbDrive::Chain;
      std::vector<std::unique_ptr<TbbCopy>> copies;
      for (std::size_t s = 0; s < slots; ++s) {
        const std::size_t quota = total / slots + (s < total % slots ? 1 : 0);
        if (form == TbbForm::Continue) {
          copies.push_back(std::make_unique<ContinueCopy>(f, quota, chain));
        } else {
          copies.push_back(std::make_unique<FunctionCopy>(f, quota, chain));
        }
      }
      auto done = [&] {
        std::size_t sum = 0;
        for (const auto& c : copies) sum += c->count().n.load(std::memory_order_acquire);
        return sum;
      };
      std::atomic<bool> ready{false};
      std::thread mon([&] { stamps = monitor(done, warm, total, ready); });
      while (!ready.load(std::memory_order_acquire)) std::this_thread::yield();
      quarn_bench::drive_copies(copies, chain, total);
      mon.join();
    });
  });
  starter.join();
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
  const std::size_t usable = quarn_bench::usable_cores().size();  // positions wrap round them
  if (usable < 2) {
    std::fprintf(stderr, "needs 2 usable CPUs\n");
    return 1;
  }
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 3;
  // Comma-separated row filters; a row is run when its text contains one of them.
  std::vector<std::string> filters;
  for (std::string rest = argc > 2 ? argv[2] : ""; !rest.empty() || filters.empty();) {
    const std::size_t comma = rest.find(',');
    filters.push_back(rest.substr(0, comma));
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
  }
  // FRAME_BENCH_OURS_ONLY=1 leaves the peer out (for profiling our side alone; the ratio column
  // then means nothing).
  const char* ours_only = std::getenv("FRAME_BENCH_OURS_ONLY");
  const bool skip_peer = ours_only != nullptr && std::string(ours_only) == "1";
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, kWorkers + 1);
  const Mode modes[] = {
      {"single", false, false}, {"coalesce", true, false}, {"inline", false, true}, {"coalesce+inline", true, true}};
  std::printf(
      "%zu usable CPUs of %u (shared machine); %zu workers + 1 resolution / starting thread; medians of %d runs\n",
      usable, std::thread::hardware_concurrency(), kWorkers, repeats);
  for (std::size_t f : {std::size_t{1}, std::size_t{64}, std::size_t{1024}}) {
    const std::size_t frames = f == 1 ? 50000 : f == 64 ? 20000 : 2000;
    const std::size_t warm = frames / 10;
    for (std::size_t slots : {std::size_t{1}, std::size_t{16}}) {
      auto wanted = [&](SchedulerKind kind, const Mode& mode) {
        const std::string row =
            fmt::format("{}/{}/{}/{}", f, slots, kind == SchedulerKind::Custom ? "custom" : "pool", mode.name);
        return std::any_of(filters.begin(), filters.end(),
                           [&](const std::string& w) { return row.find(w) != std::string::npos; });
      };
      bool any = false;
      for (SchedulerKind kind : {SchedulerKind::PoolStandard, SchedulerKind::Custom})
        for (const Mode& mode : modes) any = any || wanted(kind, mode);
      if (!any) continue;

      // The peer: both forms, the faster one kept.
      std::printf("\nF=%zu, %zu slot%s. oneTBB, one graph per slot copy, each sink starting its copy's next frame:", f,
                  slots, slots == 1 ? "" : "s");
      Sample t;
      TbbForm best = TbbForm::Continue;
      for (TbbForm form : {TbbForm::Continue, TbbForm::Function}) {
        if (skip_peer) break;
        std::vector<Sample> runs;
        for (int r = 0; r < repeats; ++r) runs.push_back(run_tbb(form, TbbDrive::Chain, f, slots, warm, frames));
        const Sample m = median_of(runs);
        std::printf(" %s %.0f fr/s;", form_name(form), m.frames_per_s);
        if (m.frames_per_s > t.frames_per_s) {
          t = m;
          best = form;
        }
      }
      std::printf(" peer: %s\n", form_name(best));
      if (slots == 1 && !skip_peer) {
        std::vector<Sample> runs;
        for (int r = 0; r < repeats; ++r) runs.push_back(run_tbb(best, TbbDrive::PerFrame, f, slots, warm, frames));
        const Sample w = median_of(runs);
        // The faster drive is the peer of the rows below.
        const bool faster = w.frames_per_s > t.frames_per_s;
        std::printf("oneTBB, one graph run per frame (put, wait_for_all), %s: %.0f fr/s, p50 %.2fus, p99 %.2fus%s\n",
                    form_name(best), w.frames_per_s, w.p50_us, w.p99_us, faster ? "; peer: this drive" : "");
        if (faster) t = w;
      }
      std::printf("%-6s %-5s %-7s %-16s %12s %10s %12s %10s %7s %9s %9s %9s %9s\n", "F", "slots", "sched", "mode",
                  "ours fr/s", "ours ns/t", "tbb fr/s", "tbb ns/t", "ratio", "ours p50", "ours p99", "tbb p50",
                  "tbb p99");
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
            std::printf(" %8.2fus %8.2fus %8.2fus %8.2fus", o.p50_us, o.p99_us, t.p50_us, t.p99_us);
          }
          std::printf("\n");
          std::fflush(stdout);
        }
      }
    }
  }
  return 0;
}
