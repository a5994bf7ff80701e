// Frames per second and the time of every frame of the whole runtime, side by side with oneTBB's
// flow graph on the same pinned cores. The graph: source -> F mid -> sink; every mid reads the
// source's result, the sink reads all F mid results. Every function is `noop`, or with
// `--body B` (200ns, 1us or 10us) a busy loop on the clock for that time, the same loop on both
// sides (every task of a frame, the source and the sink too, runs it once).
//
//   ours:   the runtime builder and the run loop, pool scheduler (standard or FIFO spawn) or
//           custom scheduler, single tasks or the coalescing (bulk) and inline-continuation
//           modes, 1 or 16 slots, 1 resolution thread.
//   oneTBB: built as its users build it: one `flow::graph` per slot copy (source -> F mids ->
//           sink), the sink starting its copy's next frame until the copy's share of the frames
//           is done, each copy noting its frames' times on a line of its own; an arena of
//           workers + 1 threads (one slot reserved for the thread that starts the frames and
//           then works in the arena) pinned to the cores of our workers and resolution thread.
//           Both of its forms of the workload run (continue_nodes throughout; function_nodes
//           fanning the source's value out, a continue_node joining) and the faster one is the
//           peer. With one slot a second drive runs as well: one run of the graph per frame
//           (put, then wait_for_all on the starting thread); the faster drive is the peer.
//
// Both run W warm-up frames, then the measured frames. Every frame is timed from the moment it
// is given (our slot assigned or restarted with it; the peer's copy started) to the moment it
// completes (our completer takes it; the peer's sink runs), see support/frame_times.hpp. Printed:
// frames/s (median of the R runs), ns per task (the wall time a task costs: 1 / (frames/s x
// tasks per frame)), and the per-frame time p50 / p99 / p99.9 / max over the measured frames of
// all R runs. No monitor thread: the 4 workers and the resolution thread need 5 CPUs.
//
//   taskset -c 0-4 build/rel/frame_bench [--ms T] [--body B] [--peer-threads workers] [repeats] [filters]
//
// `--ms T` sizes every run from a short probe run to measure about T ms (use 2000 or more for a
// p99.9 and a max that mean something); without it the frame counts are fixed (quick, a few tens
// of milliseconds a run). `filters`, comma-separated, keep the rows whose "F/slots/sched/mode"
// text contains one of them (sched: pool, fifo or custom; e.g. "64/16/pool/single,/custom/single").
// FRAME_BENCH_OURS_ONLY=1 runs our rows alone. `--peer-threads workers` gives oneTBB's arena as
// many threads as we have workers (its starting thread one of them): the same number of threads
// running bodies on both sides, where ours leaves the resolution thread's core to it. With a body,
// a row also prints each side's share of the ideal: tasks x body / workers per frame over the
// measured time per frame, where a body's time is what a call of it was measured to take (the
// loop overshoots its nominal time by about a clock reading, on both sides alike); below each row,
// what a body took on average in each side's runs (a body whose thread lost its core reads long).

#include "base/log.hpp"
#include "base/thread.hpp"
#include "graph/func_reg.hpp"
#include "graph/graph_gen.hpp"
#include "runtime/run/runtime.hpp"
#include "sched/custom_scheduler/custom_scheduler.hpp"
#include "sched/scheduler.hpp"
#include "sched/work_stealing/pool_scheduler.hpp"
#include "support/frame_times.hpp"
#include "support/tbb_pinned.hpp"

#include <fmt/format.h>
#include <oneapi/tbb/flow_graph.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_scheduler_observer.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quarn_core;
using Clock = std::chrono::steady_clock;
using quarn_bench::FrameRecord;
using quarn_bench::Measured;

constexpr std::size_t kWorkers = 4;

// CPU positions: 0 our resolution thread and oneTBB's starting thread, 1 .. 4 the workers of both.
std::size_t cpu(std::size_t pos) { return quarn_bench::cpu_at(pos); }

// ---- the bodies ----------------------------------------------------------------------------------

// The body every task runs: nanoseconds of the monotonic clock (0: none). A loop on the clock, not
// a calibrated count of iterations: on a shared machine the cores' clock rate moves with their
// load, and a count calibrated at start-up would make the share of the ideal below mean little.
std::int64_t g_body_ns = 0;
// Threads of oneTBB's arena beyond the workers: 1 (its starting thread beside them), or 0 with
// `--peer-threads workers`.
std::size_t g_peer_extra = 1;

// What the bodies of a run took, per thread that ran them: each thread adds to its own tally
// (relaxed loads and stores, no shared line), and the tallies are summed once the run is over.
struct alignas(64) BodyTally {
  std::atomic<std::uint64_t> ns{0};
  std::atomic<std::uint64_t> calls{0};
};
std::mutex g_tallies_mutex;
std::deque<BodyTally> g_tallies;  // one per thread that ran a body; addresses stay put
thread_local BodyTally* t_tally = nullptr;

BodyTally& my_tally() {
  if (t_tally == nullptr) {
    const std::lock_guard<std::mutex> lock(g_tallies_mutex);
    t_tally = &g_tallies.emplace_back();
  }
  return *t_tally;
}

// The mean time a body took since the last call (0 when none ran), and the tallies emptied.
double take_body_mean_ns() {
  const std::lock_guard<std::mutex> lock(g_tallies_mutex);
  std::uint64_t ns = 0, calls = 0;
  for (BodyTally& t : g_tallies) {
    ns += t.ns.exchange(0, std::memory_order_relaxed);
    calls += t.calls.exchange(0, std::memory_order_relaxed);
  }
  return calls == 0 ? 0 : static_cast<double>(ns) / static_cast<double>(calls);
}

void body() {
  if (g_body_ns == 0) return;
  const auto start = Clock::now();
  const auto until = start + std::chrono::nanoseconds(g_body_ns);
  auto now = start;
  while ((now = Clock::now()) < until) {
  }
  // From its first clock reading to its last: the time the call took, but for one reading.
  BodyTally& t = my_tally();
  const auto took = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count());
  t.ns.store(t.ns.load(std::memory_order_relaxed) + took, std::memory_order_relaxed);
  t.calls.store(t.calls.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// What one call of `body` takes on this machine, in ns: the loop ends at the first clock reading
// past its end, so it overshoots by up to one reading, and the call reads the clock once more to
// start. The median of the means of many short batches: a batch that lost its core reads high.
double measured_body_ns() {
  if (g_body_ns == 0) return 0;
  const int calls = static_cast<int>(std::max<std::int64_t>(1, 20'000 / g_body_ns));
  std::vector<double> means;
  for (int batch = 0; batch < 201; ++batch) {
    const auto t0 = Clock::now();
    for (int i = 0; i < calls; ++i) body();
    means.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / calls);
  }
  std::nth_element(means.begin(), means.begin() + 100, means.end());
  return means[100];
}

quarn_types::CmTypes body_fn(const quarn_types::CmTypes*, std::size_t) {
  body();
  return quarn_types::CmTypes::None();
}

const RegistryEntry kEntries[] = {{"noop", &noop}, {"body", &body_fn}};
const FunctionRegistry kRegistry{kEntries};
const char* function_name() { return g_body_ns == 0 ? "noop" : "body"; }

// ---- ours --------------------------------------------------------------------------------------

struct Mode {
  const char* name;
  bool coalesce;
  bool inline_continuation;
};

std::string graph_json(std::size_t f) {
  return fmt::format(
      R"({{"nodes": [{{"name": "source", "function": "{0}", "args": []}},
          {{"name": "mid", "function": "{0}", "factor": {1}, "args": [{{"type": "$res", "predecessor": {{"name": "source", "indexes": "0"}}}}]}},
          {{"name": "sink", "function": "{0}", "args": [{{"type": "$res", "predecessor": {{"name": "mid", "indexes": "0-{2}"}}}}]}}]}})",
      function_name(), f, f - 1);
}

std::shared_ptr<SchedulerImpl> make_scheduler(SchedulerKind kind) {
  std::vector<std::size_t> cores;
  for (std::size_t p = 0; p <= kWorkers; ++p) cores.push_back(cpu(p));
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

Measured run_ours(std::size_t f, std::size_t slots, SchedulerKind kind, const Mode& mode, std::size_t warm,
                  std::size_t frames) {
  auto sched = make_scheduler(kind);
  auto spec = from_json_str(graph_json(f), kWorkers, kRegistry);
  if (!spec) std::abort();
  CompileOptions copts;
  copts.registry = &kRegistry;
  runtime::QuarnRtBuilder b;
  b.registry = &kRegistry;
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
  quarn_bench::SlotFrameTimes times(slots, warm + frames);
  rt->shared->telemetry->frame_observer.store(&times, std::memory_order_relaxed);
  if (!rt->run_impl(nullptr)) std::abort();
  rt->shared->telemetry->frame_observer.store(nullptr, std::memory_order_relaxed);
  return quarn_bench::measure(times.records(), warm);
}

// ---- oneTBB ------------------------------------------------------------------------------------
//
// The peer as its users build it: one `flow::graph` per slot copy (each with its own wait
// context), each copy noting its own frames' times on a line of its own and stopping after its
// share of the frames, the same five threads on the same cores as ours (an arena of workers + 1
// slots, one reserved for the thread that starts the frames and then takes part in the work, on
// the core of our resolution thread; the workers on our workers' cores).

// The two forms of the workload oneTBB offers; the faster one is the peer.
enum class TbbForm {
  Continue,  // continue_nodes throughout; results pass through the copy's array
  Function,  // function_nodes fan the source's value out to the mids; a continue_node joins them
};

const char* form_name(TbbForm form) { return form == TbbForm::Continue ? "continue_node" : "function_node"; }

class TbbCopy {
 public:
  TbbCopy(std::size_t quota, bool chain) : quota_(quota), chain_(chain) { times_.reserve(quota); }
  virtual ~TbbCopy() = default;
  TbbCopy(const TbbCopy&) = delete;
  TbbCopy& operator=(const TbbCopy&) = delete;

  // Gives the copy its next frame.
  void start() {
    times_.given(quarn_bench::now_ns());
    put();
  }
  const quarn_bench::FrameLine& times() const noexcept { return times_; }
  tbb::flow::graph& graph() noexcept { return g_; }

 protected:
  virtual void put() = 0;

  // The sink's end of a frame: sums the mids' results, notes the frame's time and, chained,
  // starts the next one until the copy's share is done.
  void frame_done(const std::vector<std::size_t>& results) {
    body();
    std::size_t sum = 0;
    for (std::size_t r : results) sum += r;
    checksum_ += sum;
    ++frames_;
    times_.done(quarn_bench::now_ns());
    if (chain_ && frames_ < quota_) start();
  }

  tbb::flow::graph g_;

 private:
  quarn_bench::FrameLine times_;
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
        source_(g_,
                [this](tbb::flow::continue_msg) {
                  body();
                  value_ = 1;
                }),
        sink_(g_, [this](tbb::flow::continue_msg) { frame_done(results_); }) {
    mids_.reserve(f);
    for (std::size_t i = 0; i < f; ++i) {
      mids_.emplace_back(g_, [this, i](tbb::flow::continue_msg) {
        body();
        results_[i] = value_ + i;
      });
      tbb::flow::make_edge(source_, mids_.back());
      tbb::flow::make_edge(mids_.back(), sink_);
    }
  }
  void put() override { source_.try_put(tbb::flow::continue_msg()); }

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
        source_(g_, tbb::flow::unlimited,
                [](tbb::flow::continue_msg) {
                  body();
                  return std::size_t{1};
                }),
        sink_(g_, [this](tbb::flow::continue_msg) { frame_done(results_); }) {
    mids_.reserve(f);
    for (std::size_t i = 0; i < f; ++i) {
      mids_.emplace_back(g_, tbb::flow::unlimited, [this, i](std::size_t v) {
        body();
        results_[i] = v + i;
        return tbb::flow::continue_msg();
      });
      tbb::flow::make_edge(source_, mids_.back());
      tbb::flow::make_edge(mids_.back(), sink_);
    }
  }
  void put() override { source_.try_put(tbb::flow::continue_msg()); }

 private:
  std::vector<std::size_t> results_;
  tbb::flow::function_node<tbb::flow::continue_msg, std::size_t> source_;
  std::vector<tbb::flow::function_node<std::size_t, tbb::flow::continue_msg>> mids_;
  tbb::flow::continue_node<tbb::flow::continue_msg> sink_;
};

// Pins each thread that enters the arena by its slot: slot 0 (reserved for the starting
// thread) on our resolution thread's core, slots 1 .. workers on our workers' cores (the same
// positions).
class Pinner final : public tbb::task_scheduler_observer {
 public:
  explicit Pinner(tbb::task_arena& a) : tbb::task_scheduler_observer(a) { observe(true); }
  ~Pinner() override { observe(false); }
  void on_scheduler_entry(bool) override {
    const int slot = tbb::this_task_arena::current_thread_index();
    if (slot >= 0) (void)base::pin_current_thread(cpu(static_cast<std::size_t>(slot) % (kWorkers + 1)));
  }
};

// How the frames of the copies are driven.
enum class TbbDrive {
  Chain,     // each sink starts its copy's next frame (throughput, and latency with one copy)
  PerFrame,  // one copy; the starting thread puts one frame and waits for the graph, frame by frame
};

Measured run_tbb(TbbForm form, TbbDrive drive, std::size_t f, std::size_t slots, std::size_t warm, std::size_t frames) {
  const std::size_t total = warm + frames;
  std::vector<FrameRecord> records;
  // The starting thread runs on the core of our resolution thread.
  std::thread starter([&] {
    (void)base::pin_current_thread(cpu(0));
    tbb::task_arena arena(static_cast<int>(kWorkers + g_peer_extra), 1);
    Pinner pin(arena);
    arena.execute([&] {
      const bool chain = drive == TbbDrive::Chain;
      std::vector<std::unique_ptr<TbbCopy>> copies;
      for (std::size_t s = 0; s < slots; ++s) {
        const std::size_t quota = chain ? total / slots + (s < total % slots ? 1 : 0) : total;
        if (form == TbbForm::Continue) {
          copies.push_back(std::make_unique<ContinueCopy>(f, quota, chain));
        } else {
          copies.push_back(std::make_unique<FunctionCopy>(f, quota, chain));
        }
      }
      quarn_bench::drive_copies(copies, chain, total);
      for (const auto& c : copies) c->times().append_to(records);
    });
  });
  starter.join();
  return quarn_bench::measure(std::move(records), warm);
}

// A row's runs: frames per second (median of the runs) and per-frame time (over all their frames).
struct Row {
  double frames_per_s = 0;
  quarn_bench::Latency latency;
  double lowest = 0, highest = 0;  // frames/s of the slowest and the fastest run
};

Row row_of(const std::vector<Measured>& runs) {
  Row r{quarn_bench::median_frames_per_s(runs), quarn_bench::latency_of(runs)};
  for (const Measured& m : runs) {
    r.lowest = r.lowest == 0 ? m.frames_per_s : std::min(r.lowest, m.frames_per_s);
    r.highest = std::max(r.highest, m.frames_per_s);
  }
  return r;
}

// `repeats` runs of `run(warm, frames)`: with `ms` set, sized from a probe run to measure about
// `ms` milliseconds each, else of `frames` frames.
template <class Run>
Row repeated(int repeats, double ms, std::size_t slots, std::size_t frames, Run run) {
  if (ms > 0) {
    const std::size_t probe = std::max<std::size_t>(frames / 10, 4 * slots);
    const Measured p = run(std::max(slots, probe / 10), probe);
    frames = quarn_bench::frames_for(ms, p.frames_per_s, 4 * slots);
  }
  const std::size_t warm = std::max(slots, frames / 10);
  std::vector<Measured> runs;
  for (int r = 0; r < repeats; ++r) runs.push_back(run(warm, frames));
  return row_of(runs);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t usable = quarn_bench::usable_cores().size();  // positions wrap round them
  if (usable < 2) {
    std::fprintf(stderr, "needs 2 usable CPUs\n");
    return 1;
  }
  int repeats = 3;
  double ms = 0;
  // Comma-separated row filters; a row is run when its text contains one of them.
  std::vector<std::string> filters;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--ms" && i + 1 < argc) {
      ms = std::max(1.0, std::atof(argv[++i]));
    } else if (a == "--body" && i + 1 < argc) {
      const std::string b = argv[++i];
      g_body_ns = b == "200ns" ? 200 : b == "1us" ? 1000 : b == "10us" ? 10000 : -1;
      if (g_body_ns < 0) {
        std::fprintf(stderr, "--body: 200ns, 1us or 10us\n");
        return 2;
      }
    } else if (a == "--peer-threads" && i + 1 < argc) {
      const std::string t = argv[++i];
      if (t != "workers") {
        std::fprintf(stderr, "--peer-threads: workers\n");
        return 2;
      }
      g_peer_extra = 0;
    } else if (a.rfind("--benchmark_", 0) == 0) {
      // `make bench` hands every bench Google Benchmark's options; the default run stands.
    } else {
      positional.push_back(a);
    }
  }
  if (!positional.empty()) repeats = std::max(1, std::atoi(positional[0].c_str()));
  for (std::string rest = positional.size() > 1 ? positional[1] : ""; !rest.empty() || filters.empty();) {
    const std::size_t comma = rest.find(',');
    filters.push_back(rest.substr(0, comma));
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
  }
  // FRAME_BENCH_OURS_ONLY=1 leaves the peer out (for profiling our side alone; the ratio column
  // then means nothing).
  const char* ours_only = std::getenv("FRAME_BENCH_OURS_ONLY");
  const bool skip_peer = ours_only != nullptr && std::string(ours_only) == "1";
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, kWorkers + g_peer_extra);
  const Mode modes[] = {
      {"single", false, false}, {"coalesce", true, false}, {"inline", false, true}, {"coalesce+inline", true, true}};
  const std::pair<SchedulerKind, const char*> kinds[] = {
      {SchedulerKind::PoolStandard, "pool"}, {SchedulerKind::PoolFifo, "fifo"}, {SchedulerKind::Custom, "custom"}};
  std::printf(
      "%zu usable CPUs of %u (shared machine): resolution / starting thread on CPU %zu, workers on CPUs %zu %zu %zu "
      "%zu; frames/s medians of %d runs, per-frame time (given to completed) over all their frames; ",
      usable, std::thread::hardware_concurrency(), cpu(0), cpu(1), cpu(2), cpu(3), cpu(4), repeats);
  const double body_ns = measured_body_ns();
  if (g_body_ns > 0) {
    std::printf("body: %lld ns of busy loop in every task (a call measured at %.0f ns: the ideal below is computed "
                "with it); ",
                static_cast<long long>(g_body_ns), body_ns);
  }
  std::printf("oneTBB arena: %zu threads; ", kWorkers + g_peer_extra);
  if (ms > 0) {
    std::printf("each run measures about %.0f ms\n", ms);
  } else {
    std::printf("fixed frame counts (--ms T: runs of about T ms)\n");
  }
  if (usable < kWorkers + 1) {
    std::printf("note: %zu workers and the resolution thread need %zu CPUs; with %zu they share CPUs\n", kWorkers,
                kWorkers + 1, usable);
  }
  for (std::size_t f : {std::size_t{1}, std::size_t{64}, std::size_t{1024}}) {
    const std::size_t frames = f == 1 ? 50000 : f == 64 ? 20000 : 2000;
    for (std::size_t slots : {std::size_t{1}, std::size_t{16}}) {
      auto wanted = [&](const char* kind, const Mode& mode) {
        const std::string row = fmt::format("{}/{}/{}/{}", f, slots, kind, mode.name);
        return std::any_of(filters.begin(), filters.end(),
                           [&](const std::string& w) { return row.find(w) != std::string::npos; });
      };
      bool any = false;
      for (const auto& kind : kinds)
        for (const Mode& mode : modes) any = any || wanted(kind.second, mode);
      if (!any) continue;

      // The peer: both forms, the faster one kept.
      std::printf("\nF=%zu, %zu slot%s. oneTBB, one graph per slot copy, each sink starting its copy's next frame:", f,
                  slots, slots == 1 ? "" : "s");
      Row t;
      (void)take_body_mean_ns();
      TbbForm best = TbbForm::Continue;
      for (TbbForm form : {TbbForm::Continue, TbbForm::Function}) {
        if (skip_peer) break;
        const Row m = repeated(repeats, ms, slots, frames, [&](std::size_t warm, std::size_t n) {
          return run_tbb(form, TbbDrive::Chain, f, slots, warm, n);
        });
        std::printf(" %s %.0f fr/s;", form_name(form), m.frames_per_s);
        if (m.frames_per_s > t.frames_per_s) {
          t = m;
          best = form;
        }
      }
      std::printf(" peer: %s\n", form_name(best));
      if (slots == 1 && !skip_peer) {
        const Row w = repeated(repeats, ms, slots, frames, [&](std::size_t warm, std::size_t n) {
          return run_tbb(best, TbbDrive::PerFrame, f, slots, warm, n);
        });
        // The faster drive is the peer of the rows below.
        const bool faster = w.frames_per_s > t.frames_per_s;
        std::printf("oneTBB, one graph run per frame (put, wait_for_all), %s: %.0f fr/s%s\n", form_name(best),
                    w.frames_per_s, faster ? "; peer: this drive" : "");
        if (faster) t = w;
      }
      // What a body took in the peer's runs (every form and drive run above).
      const double tbb_body_ns = take_body_mean_ns();
      std::printf("%-5s %-5s %-6s %-15s %11s %9s %11s %9s %6s %7s %7s %10s %10s %10s %10s %10s %10s %10s %10s\n", "F",
                  "slots", "sched", "mode", "ours fr/s", "ours ns/t", "tbb fr/s", "tbb ns/t", "ratio", "ours %i",
                  "tbb %i", "ours p50", "p99", "p99.9", "max", "tbb p50", "p99", "p99.9", "max");
      const double tasks = static_cast<double>(f + 2);
      // Share of the ideal frames/s: every worker running bodies all the time, each call taking what
      // it was measured to take (0 without a body).
      const double ideal = g_body_ns > 0 ? static_cast<double>(kWorkers) * 1e9 / (tasks * body_ns) : 0;
      auto share = [&](double fps) { return ideal > 0 ? 100.0 * fps / ideal : 0.0; };
      for (const auto& [kind, kind_name] : kinds) {
        for (const Mode& mode : modes) {
          if (!wanted(kind_name, mode)) continue;
          const Row o = repeated(repeats, ms, slots, frames, [&](std::size_t warm, std::size_t n) {
            return run_ours(f, slots, kind, mode, warm, n);
          });
          std::printf("%-5zu %-5zu %-6s %-15s %11.0f %9.1f %11.0f %9.1f %6.2f", f, slots, kind_name, mode.name,
                      o.frames_per_s, 1e9 / (o.frames_per_s * tasks), t.frames_per_s,
                      t.frames_per_s > 0 ? 1e9 / (t.frames_per_s * tasks) : 0.0,
                      t.frames_per_s > 0 ? o.frames_per_s / t.frames_per_s : 0.0);
          std::printf(" %7.1f %7.1f", share(o.frames_per_s), share(t.frames_per_s));
          quarn_bench::print_latency(o.latency);
          quarn_bench::print_latency(t.latency);
          std::printf("\n      runs' fr/s: ours %.0f-%.0f, oneTBB %.0f-%.0f", o.lowest, o.highest, t.lowest, t.highest);
          if (g_body_ns > 0) {
            std::printf("; a body took %.0f ns in our runs, %.0f ns in oneTBB's", take_body_mean_ns(), tbb_body_ns);
          }
          std::printf("\n");
          std::fflush(stdout);
        }
      }
    }
  }
  return 0;
}
