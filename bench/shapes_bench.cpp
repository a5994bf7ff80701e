// DAGs whose nodes are one task each, run frame after frame through the whole runtime, side by
// side with oneTBB's flow graph on the same pinned cores. The shapes:
//
//   chain64, chain4096   a linear chain of 64 / 4,096 nodes
//   tree12               a binary tree of depth 12 (4,095 nodes, each parent before its children)
//   tree12g              the same tree grouped a level per node: 12 nodes, level L one node of 2^L
//                        instances (a group of two per instance of the level before: group_size 2,
//                        the level before's instances as a window with group_by 1), so that
//                        instance i of level L runs after instance i / 2 of level L - 1; oneTBB
//                        builds the tree as for tree12, one continue_node per task
//   indep4096            4,096 independent nodes between a source and a sink
//   wave64               a 64 x 64 wavefront: (i, j) after (i - 1, j) and (i, j - 1)
//   level64              a 64 x 64 level graph: each node of a level after 1 to 4 nodes of the
//                        level before, drawn from a fixed seed
//
// Every edge is an ordering edge (`$dep`, no value passed), every node but tree12g's one task
// (indep4096 is the fan of 4,096 with a node per task). The bodies:
// empty (our `noop`, oneTBB an empty lambda), or a busy loop calibrated at start-up to 200 ns or
// 1 us, the same function on both sides.
//
//   ours:   the runtime builder and the run loop, single tasks, the pool scheduler (standard
//           spawn, the default; FIFO spawn with `--sched fifo`) or the custom scheduler
//           (`--sched custom`), 1 or 16 slots, 1 or 4 workers and one resolution thread.
//   oneTBB: built as its users build such a DAG: one `continue_node` per task, one
//           `flow::graph` per slot copy (the sources started by the copy, the copy's sink, or a
//           join of its sinks, starting the copy's next run until its share of the runs is done),
//           an arena of workers + 1 threads with one slot kept for the thread that starts the
//           runs and then works in the arena, pinned to the cores of our workers and resolution
//           thread. With one copy a second drive runs as well (put, then wait_for_all, run by
//           run); the faster drive is the peer. SHAPES_BENCH_PEER_THREADS=workers gives the
//           arena as many threads as we have workers (the starting thread one of them): the
//           same number of threads running bodies on both sides, where ours leaves the
//           resolution thread's core to it.
//
// Each side of a row runs a short probe, then R runs (default 1) sized from the probe to measure
// about T ms each (default 60), each a share of warm-up runs and then the measured runs. Every
// run (a frame of the DAG) is timed from the moment it is given (our slot assigned or restarted
// with it; the peer's copy started) to the moment it completes (our completer takes it; the
// peer's end node runs), see support/frame_times.hpp. Printed: time per run (1 / the median
// frames/s of the R runs), cost per task (time per run / tasks per run: the wall time a task
// costs, not the CPU time), the ratio ours / oneTBB (below 1: ours is faster), and each side's
// per-run time p50 / p99 / p99.9 / max over the measured runs of all R runs (use T = 2000 or more
// for a p99.9 and a max that mean something; with 16 slots a run waits while others go, so its
// time is not the time per run), then each side's fastest and slowest time per run of the R runs
// and the worst pairing, our slowest over oneTBB's fastest (at most 1: ours ahead in every run).
// CPU positions: 0 our resolution thread and oneTBB's starting
// thread, 1 .. 4 the workers of both (no monitor thread: taskset to 5 CPUs is enough); with
// fewer usable CPUs the positions wrap around them.
//
//   taskset -c 0-4 build/rel/shapes_bench [--repeats N] [--ms T] [--sched S,S] [--all] [filter,...]
//
// The default run covers the empty bodies at every shape, slot and worker count, and the busy
// bodies on 4 workers with 16 slots, on the standard pool; `--sched` names the schedulers to run
// (any of pool, fifo, custom; the peer runs once for them all), `--all` adds every busy-body row.
// A filter keeps the rows whose "shape/body/slots/workers/sched" text contains it (e.g.
// "chain4096/empty/16/,tree12/"). SHAPES_BENCH_OURS_ONLY=1 leaves the peer out (for profiling
// our side alone). The chains of 10,000 and 65,536 nodes run only when a filter names them
// ("chain10000/", "chain65536/").
//
//   build/rel/shapes_bench --memory
//
// prints instead the memory the built runtime holds for a chain of 65,536 nodes with 1, 16 and 64
// slots: the resident set after the build minus the one before it, each in a fresh child process,
// and per node and slot the growth from 1 to 64 slots.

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
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace quarn_core;
using Clock = std::chrono::steady_clock;

// ---- the bodies ----------------------------------------------------------------------------------

// Iterations of `spin` for 200 ns and for 1 us, set by `calibrate` before any graph is built.
std::uint64_t g_iters_200ns = 0;
std::uint64_t g_iters_1us = 0;
// Threads of oneTBB's arena beyond the workers: 1 (its starting thread beside them), or 0 with
// SHAPES_BENCH_PEER_THREADS=workers.
std::size_t g_peer_extra = 1;

// A dependent chain of multiply-adds the compiler cannot fold away.
__attribute__((noinline)) std::uint64_t spin(std::uint64_t iters) {
  std::uint64_t x = iters | 1;
  for (std::uint64_t i = 0; i < iters; ++i) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    asm volatile("" : "+r"(x));
  }
  return x;
}

// The iterations that take `ns` nanoseconds: the fastest of several timed loops of a million.
std::uint64_t iterations_for(double ns) {
  constexpr std::uint64_t kProbe = 1000000;
  double best = 1e30;
  for (int k = 0; k < 7; ++k) {
    const auto t0 = Clock::now();
    volatile std::uint64_t sink = spin(kProbe);
    (void)sink;
    best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
  }
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(ns * static_cast<double>(kProbe) / best));
}

enum class Body { Empty, Ns200, Us1 };
constexpr std::array<Body, 3> kBodies{Body::Empty, Body::Ns200, Body::Us1};

const char* body_name(Body b) { return b == Body::Empty ? "empty" : b == Body::Ns200 ? "200ns" : "1us"; }
double body_ns(Body b) { return b == Body::Empty ? 0 : b == Body::Ns200 ? 200 : 1000; }
std::uint64_t body_iters(Body b) { return b == Body::Empty ? 0 : b == Body::Ns200 ? g_iters_200ns : g_iters_1us; }

quarn_types::CmTypes spin_200ns(const quarn_types::CmTypes*, std::size_t) {
  volatile std::uint64_t sink = spin(g_iters_200ns);
  (void)sink;
  return quarn_types::CmTypes::None();
}

quarn_types::CmTypes spin_1us(const quarn_types::CmTypes*, std::size_t) {
  volatile std::uint64_t sink = spin(g_iters_1us);
  (void)sink;
  return quarn_types::CmTypes::None();
}

const RegistryEntry kEntries[] = {{"noop", &noop}, {"spin_200ns", &spin_200ns}, {"spin_1us", &spin_1us}};
const FunctionRegistry kRegistry{kEntries};

const char* function_of(Body b) { return b == Body::Empty ? "noop" : b == Body::Ns200 ? "spin_200ns" : "spin_1us"; }

// ---- the shapes ----------------------------------------------------------------------------------

// A DAG as lists of predecessors, nodes in an order in which every predecessor comes first.
struct Shape {
  std::string name;
  std::vector<std::vector<std::size_t>> preds;
  // Not 0: our graph is the tree of this depth grouped a level per node (grouped_tree); `preds`
  // is the same tree a task per node, for oneTBB.
  std::size_t grouped_depth = 0;
};

Shape chain(std::size_t n) {
  Shape s{fmt::format("chain{}", n), {}};
  s.preds.resize(n);
  for (std::size_t i = 1; i < n; ++i) s.preds[i] = {i - 1};
  return s;
}

// Heap order: node i's children are 2i + 1 and 2i + 2.
Shape binary_tree(std::size_t depth) {
  Shape s{fmt::format("tree{}", depth), {}};
  s.preds.resize((std::size_t{1} << depth) - 1);
  for (std::size_t i = 1; i < s.preds.size(); ++i) s.preds[i] = {(i - 1) / 2};
  return s;
}

// The binary tree of `depth` levels with a node per level: the tasks (for oneTBB and the counts)
// are binary_tree's, level L's instance i being heap node 2^L - 1 + i.
Shape grouped_tree(std::size_t depth) {
  Shape s = binary_tree(depth);
  s.name = fmt::format("tree{}g", depth);
  s.grouped_depth = depth;
  return s;
}

// Node 0 the source, 1 .. n the independent nodes, n + 1 the sink.
Shape independent(std::size_t n) {
  Shape s{fmt::format("indep{}", n), {}};
  s.preds.resize(n + 2);
  for (std::size_t i = 1; i <= n; ++i) s.preds[i] = {0};
  for (std::size_t i = 1; i <= n; ++i) s.preds[n + 1].push_back(i);
  return s;
}

Shape wavefront(std::size_t side) {
  Shape s{fmt::format("wave{}", side), {}};
  s.preds.resize(side * side);
  for (std::size_t i = 0; i < side; ++i) {
    for (std::size_t j = 0; j < side; ++j) {
      auto& p = s.preds[i * side + j];
      if (i > 0) p.push_back((i - 1) * side + j);
      if (j > 0) p.push_back(i * side + j - 1);
    }
  }
  return s;
}

// splitmix64: the same draws on every machine and library.
std::uint64_t next_random(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

Shape level_graph(std::size_t levels, std::size_t width, std::uint64_t seed) {
  Shape s{fmt::format("level{}", width), {}};
  s.preds.resize(levels * width);
  std::uint64_t state = seed;
  for (std::size_t l = 1; l < levels; ++l) {
    for (std::size_t k = 0; k < width; ++k) {
      auto& p = s.preds[l * width + k];
      const std::size_t want = 1 + next_random(state) % 4;
      while (p.size() < want) {
        const std::size_t from = (l - 1) * width + next_random(state) % width;
        if (std::find(p.begin(), p.end(), from) == p.end()) p.push_back(from);
      }
      std::sort(p.begin(), p.end());
    }
  }
  return s;
}

std::vector<Shape> shapes() {
  return {chain(64),
          chain(4096),
          binary_tree(12),
          grouped_tree(12),
          independent(4096),
          wavefront(64),
          level_graph(64, 64, 20261215)};
}

// Longer chains, run only when a filter names them: how the cost per task grows with the nodes.
std::vector<Shape> long_chains() { return {chain(10000), chain(65536)}; }

// Level L: 2^L instances in groups of two, group q (instances 2q, 2q + 1) released by instance q of
// level L - 1.
std::string grouped_tree_json(std::size_t depth, Body body) {
  std::string out = R"({"nodes": [)";
  out += fmt::format(R"({{"name": "l0", "function": "{}", "args": []}})", function_of(body));
  for (std::size_t l = 1; l < depth; ++l) {
    const std::size_t before = std::size_t{1} << (l - 1);
    out += fmt::format(
        R"(,
{{"name": "l{}", "function": "{}", "factor": {}, "group_size": 2, "args": [{{"type": "$dep", )"
        R"("predecessor": {{"name": "l{}", "indexes": "0-{}", "group_by": 1}}}}]}})",
        l, function_of(body), 2 * before, l - 1, before - 1);
  }
  return out + "]}";
}

std::string graph_json(const Shape& s, Body body) {
  if (s.grouped_depth != 0) return grouped_tree_json(s.grouped_depth, body);
  std::string out = R"({"nodes": [)";
  for (std::size_t i = 0; i < s.preds.size(); ++i) {
    if (i > 0) out += ",\n";
    out += fmt::format(R"({{"name": "n{}", "function": "{}", "args": [)", i, function_of(body));
    for (std::size_t k = 0; k < s.preds[i].size(); ++k) {
      if (k > 0) out += ", ";
      out += fmt::format(R"({{"type": "$dep", "predecessor": {{"name": "n{}", "indexes": "0"}}}})", s.preds[i][k]);
    }
    out += "]}";
  }
  return out + "]}";
}

// ---- timing ------------------------------------------------------------------------------------

// CPU positions: 0 our resolution thread and oneTBB's starting thread, 1 .. workers the workers of
// both.
std::size_t cpu(std::size_t pos) { return quarn_bench::cpu_at(pos); }

using quarn_bench::FrameRecord;
using quarn_bench::Measured;

// Runs of a probe, from a rough estimate of a run's time: about `ms` milliseconds, at least 4 per
// slot.
std::size_t probe_runs(const Shape& s, Body body, std::size_t slots, std::size_t workers, double ms) {
  const double tasks = static_cast<double>(s.preds.size());
  const double est_ns = tasks * (body_ns(body) + 150.0) / static_cast<double>(std::min(workers, slots * 4));
  const auto runs = static_cast<std::size_t>(ms * 1e6 / std::max(est_ns, 1000.0));
  return std::clamp<std::size_t>(runs, 4 * slots, 200000);
}

std::size_t warm_for(std::size_t runs, std::size_t slots) { return std::max(slots, runs / 10); }

// A side of a row: time per run (from the median frames/s of its runs) and per-frame time (over
// the measured runs of all of them).
struct Side {
  double seconds_per_run = 0;
  double fastest = 0, slowest = 0;  // time per run of the fastest and the slowest of the R runs
  quarn_bench::Latency latency;
};

// `repeats` runs of `run(warm, runs)`, each sized from a probe run to measure about `ms`
// milliseconds.
template <class Run>
Side repeated(int repeats, double ms, const Shape& s, Body body, std::size_t slots, std::size_t workers, Run run) {
  const std::size_t probe = probe_runs(s, body, slots, workers, ms / 10);
  const Measured p = run(warm_for(probe, slots), probe);
  const std::size_t runs = quarn_bench::frames_for(ms, p.frames_per_s, 4 * slots);
  std::vector<Measured> all;
  for (int r = 0; r < repeats; ++r) all.push_back(run(warm_for(runs, slots), runs));
  const double fps = quarn_bench::median_frames_per_s(all);
  Side side{fps > 0 ? 1 / fps : 0, 0, 0, quarn_bench::latency_of(all)};
  for (const Measured& m : all) {
    if (m.frames_per_s <= 0) continue;
    const double t = 1 / m.frames_per_s;
    side.fastest = side.fastest == 0 ? t : std::min(side.fastest, t);
    side.slowest = std::max(side.slowest, t);
  }
  return side;
}

// ---- ours ----------------------------------------------------------------------------------------

struct Sched {
  SchedulerKind kind;
  const char* name;
};
constexpr std::array<Sched, 3> kScheds{
    {{SchedulerKind::PoolStandard, "pool"}, {SchedulerKind::PoolFifo, "fifo"}, {SchedulerKind::Custom, "custom"}}};

std::shared_ptr<SchedulerImpl> make_scheduler(std::size_t workers, SchedulerKind kind) {
  std::vector<std::size_t> cores;
  for (std::size_t p = 0; p <= workers; ++p) cores.push_back(cpu(p));
  if (kind == SchedulerKind::Custom) {
    SchedulerConfig sc;
    sc.workers = workers;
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
  o.workers = workers;
  o.start = Clock::now();
  return std::make_shared<SchedulerImpl>(std::make_unique<work_stealing::PoolScheduler>(std::move(o)));
}

Measured run_ours(const Shape& s, Body body, std::size_t slots, std::size_t workers, SchedulerKind kind,
                  std::size_t warm, std::size_t runs) {
  auto sched = make_scheduler(workers, kind);
  auto spec = from_json_str(graph_json(s, body), workers, kRegistry);
  if (!spec) {
    std::fprintf(stderr, "%s: the graph does not load\n", s.name.c_str());
    std::abort();
  }
  runtime::QuarnRtBuilder b;
  CompileOptions copts;
  copts.registry = &kRegistry;
  b.compiled = compile_graph(
      std::move(*spec), [&](const WorkerRangeSpec* w) { return sched->get_affinity_group(w); }, copts);
  b.scheduler = sched;
  b.slots = slots;
  b.max_frames = warm + runs;
  b.registry = &kRegistry;
  b.start = Clock::now();
  auto rt = std::move(b).build();
  if (!rt) {
    std::fprintf(stderr, "%s: the runtime does not build\n", s.name.c_str());
    std::abort();
  }
  quarn_bench::SlotFrameTimes times(slots, warm + runs);
  rt->shared->telemetry->frame_observer.store(&times, std::memory_order_relaxed);
  if (!rt->run_impl(nullptr)) std::abort();
  rt->shared->telemetry->frame_observer.store(nullptr, std::memory_order_relaxed);
  return quarn_bench::measure(times.records(), warm);
}

// ---- oneTBB --------------------------------------------------------------------------------------

// One copy of the DAG: a continue_node per task, edges as the shape's, the sources started by
// `start`, and the copy's end (its one sink, or a join of its sinks) noting the run's time and,
// when chained, starting the next one until the copy's share is done.
class TbbCopy {
 public:
  using Node = tbb::flow::continue_node<tbb::flow::continue_msg>;

  TbbCopy(const Shape& s, Body body, std::size_t quota, bool chain) : quota_(quota), chain_(chain) {
    times_.reserve(quota);
    const std::size_t n = s.preds.size();
    std::vector<bool> has_succ(n, false);
    for (const auto& p : s.preds) {
      for (std::size_t q : p) has_succ[q] = true;
    }
    std::size_t sinks = 0;
    for (std::size_t i = 0; i < n; ++i) sinks += has_succ[i] ? 0 : 1;
    const std::uint64_t iters = body_iters(body);
    nodes_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const bool counts_run = sinks == 1 && !has_succ[i];
      nodes_.emplace_back(g_, [this, iters, counts_run](tbb::flow::continue_msg) {
        if (iters != 0) {
          volatile std::uint64_t sink = spin(iters);
          (void)sink;
        }
        if (counts_run) run_done();
      });
      for (std::size_t q : s.preds[i]) tbb::flow::make_edge(nodes_[q], nodes_.back());
      if (s.preds[i].empty()) sources_.push_back(i);
    }
    if (sinks > 1) {
      join_ = std::make_unique<Node>(g_, [this](tbb::flow::continue_msg) { run_done(); });
      for (std::size_t i = 0; i < n; ++i) {
        if (!has_succ[i]) tbb::flow::make_edge(nodes_[i], *join_);
      }
    }
  }
  TbbCopy(const TbbCopy&) = delete;
  TbbCopy& operator=(const TbbCopy&) = delete;

  void start() {
    times_.given(quarn_bench::now_ns());
    for (std::size_t i : sources_) nodes_[i].try_put(tbb::flow::continue_msg());
  }
  const quarn_bench::FrameLine& times() const noexcept { return times_; }
  tbb::flow::graph& graph() noexcept { return g_; }

 private:
  void run_done() {
    ++runs_;
    times_.done(quarn_bench::now_ns());
    if (chain_ && runs_ < quota_) start();
  }

  tbb::flow::graph g_;
  std::vector<Node> nodes_;
  std::unique_ptr<Node> join_;
  std::vector<std::size_t> sources_;
  quarn_bench::FrameLine times_;
  std::size_t runs_ = 0;  // only the end node, one run after the other, touches it
  std::size_t quota_;
  bool chain_;
};

// Pins each thread that enters the arena by its slot: slot 0 (kept for the starting thread) on
// our resolution thread's core, slots 1 .. workers on our workers' cores.
class Pinner final : public tbb::task_scheduler_observer {
 public:
  Pinner(tbb::task_arena& a, std::size_t workers) : tbb::task_scheduler_observer(a), workers_(workers) {
    observe(true);
  }
  ~Pinner() override { observe(false); }
  void on_scheduler_entry(bool) override {
    const int slot = tbb::this_task_arena::current_thread_index();
    if (slot >= 0) (void)base::pin_current_thread(cpu(static_cast<std::size_t>(slot) % (workers_ + 1)));
  }

 private:
  std::size_t workers_;
};

enum class TbbDrive {
  Chain,     // each copy's end starts the copy's next run
  PerFrame,  // one copy; the starting thread puts one run and waits for the graph, run by run
};

Measured run_tbb(const Shape& s, Body body, std::size_t slots, std::size_t workers, TbbDrive drive, std::size_t warm,
                 std::size_t runs) {
  const std::size_t total = warm + runs;
  std::vector<FrameRecord> records;
  std::thread starter([&] {
    (void)base::pin_current_thread(cpu(0));
    tbb::task_arena arena(static_cast<int>(workers + g_peer_extra), 1);
    Pinner pin(arena, workers);
    arena.execute([&] {
      const bool chain = drive == TbbDrive::Chain;
      std::vector<std::unique_ptr<TbbCopy>> copies;
      for (std::size_t c = 0; c < slots; ++c) {
        const std::size_t quota = chain ? total / slots + (c < total % slots ? 1 : 0) : total;
        copies.push_back(std::make_unique<TbbCopy>(s, body, quota, chain));
      }
      quarn_bench::drive_copies(copies, chain, total);
      for (const auto& c : copies) c->times().append_to(records);
    });
  });
  starter.join();
  return quarn_bench::measure(std::move(records), warm);
}

// ---- memory --------------------------------------------------------------------------------------

// The resident set of this process in bytes (VmRSS of /proc/self/status).
std::size_t resident_bytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// In a child process: the resident set that building the runtime of `s` with `slots` slots adds
// (the graph loaded and compiled before the first reading), written to `fd`.
void measure_build(const Shape& s, std::size_t slots, int fd) {
  auto sched = make_scheduler(1, SchedulerKind::PoolStandard);
  auto spec = from_json_str(graph_json(s, Body::Empty), 1, kRegistry);
  if (!spec) std::_Exit(1);
  runtime::QuarnRtBuilder b;
  CompileOptions copts;
  copts.registry = &kRegistry;
  b.compiled = compile_graph(
      std::move(*spec), [&](const WorkerRangeSpec* w) { return sched->get_affinity_group(w); }, copts);
  b.scheduler = sched;
  b.slots = slots;
  b.max_frames = 64;  // the slot count is capped by the frames to run
  b.registry = &kRegistry;
  b.start = Clock::now();
  const std::size_t before = resident_bytes();
  auto rt = std::move(b).build();
  if (!rt) std::_Exit(1);
  const std::size_t grown = resident_bytes() - before;
  if (::write(fd, &grown, sizeof grown) != sizeof grown) std::_Exit(1);
  std::_Exit(0);
}

std::size_t build_bytes(const Shape& s, std::size_t slots) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    measure_build(s, slots, fds[1]);
  }
  ::close(fds[1]);
  std::size_t grown = 0;
  const bool got = ::read(fds[0], &grown, sizeof grown) == static_cast<ssize_t>(sizeof grown);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!got) {
    std::fprintf(stderr, "the measuring child failed\n");
    std::abort();
  }
  return grown;
}

int memory_report() {
  const Shape s = chain(65536);
  std::printf("memory the built runtime holds for %s (resident set after the build minus before it):\n",
              s.name.c_str());
  const double nodes = static_cast<double>(s.preds.size());
  std::size_t one = 0;
  for (std::size_t slots : {std::size_t{1}, std::size_t{16}, std::size_t{64}}) {
    const std::size_t b = build_bytes(s, slots);
    if (slots == 1) one = b;
    std::printf("  %2zu slot%s: %7.1f MB, %6.1f bytes per node and slot", slots, slots == 1 ? " " : "s",
                static_cast<double>(b) / 1e6, static_cast<double>(b) / nodes / static_cast<double>(slots));
    if (slots > 1) {
      std::printf(" (%.1f per added slot)",
                  static_cast<double>(b - std::min(b, one)) / nodes / static_cast<double>(slots - 1));
    }
    std::printf("\n");
  }
  return 0;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

int main(int argc, char** argv) {
  const std::size_t usable = quarn_bench::usable_cores().size();  // positions wrap round them
  if (usable < 2) {
    std::fprintf(stderr, "needs 2 usable CPUs\n");
    return 1;
  }
  int repeats = 1;
  double ms = 60;
  bool all = false;
  std::vector<std::string> filters;
  std::vector<Sched> scheds{kScheds[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--repeats" && i + 1 < argc) {
      repeats = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--ms" && i + 1 < argc) {
      ms = std::max(1.0, std::atof(argv[++i]));
    } else if (a == "--sched" && i + 1 < argc) {
      scheds.clear();
      for (std::string rest(argv[++i]); !rest.empty();) {
        const std::size_t comma = rest.find(',');
        const std::string name = rest.substr(0, comma);
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
        const auto it = std::find_if(kScheds.begin(), kScheds.end(), [&](const Sched& k) { return name == k.name; });
        if (it == kScheds.end()) {
          std::fprintf(stderr, "--sched: \"%s\" is none of pool, fifo, custom\n", name.c_str());
          return 2;
        }
        scheds.push_back(*it);
      }
    } else if (a == "--all") {
      all = true;
    } else if (a == "--memory") {
      return memory_report();
    } else if (starts_with(a, "--benchmark_")) {
      // `make bench` hands every bench Google Benchmark's options; the default run stands.
    } else {
      for (std::string rest(a); !rest.empty();) {
        const std::size_t comma = rest.find(',');
        filters.push_back(rest.substr(0, comma));
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
      }
    }
  }
  const char* ours_only = std::getenv("SHAPES_BENCH_OURS_ONLY");
  const bool skip_peer = ours_only != nullptr && std::string_view(ours_only) == "1";
  const char* peer_threads = std::getenv("SHAPES_BENCH_PEER_THREADS");
  if (peer_threads != nullptr && std::string_view(peer_threads) == "workers") g_peer_extra = 0;
  g_iters_200ns = iterations_for(200);
  g_iters_1us = iterations_for(1000);
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 4 + 1);

  std::printf(
      "%zu usable CPUs of %u (shared machine): our resolution thread and oneTBB's starting thread on CPU %zu, "
      "workers on CPUs %zu-%zu; busy loop: %llu iterations for 200 ns, %llu for 1 us; each side of a row: runs of "
      "about %.0f ms, time per run from the median frames/s of %d run%s, per-run time (given to completed) over all "
      "their runs; ratio = ours / oneTBB (time per run)\n",
      usable, std::thread::hardware_concurrency(), cpu(0), cpu(1), cpu(4),
      static_cast<unsigned long long>(g_iters_200ns), static_cast<unsigned long long>(g_iters_1us), ms, repeats,
      repeats == 1 ? "" : "s");
  if (g_peer_extra == 0)
    std::printf("oneTBB's arena: as many threads as our workers, its starting thread one of them\n");
  if (usable < 5) {
    // The positions wrap: 4-worker rows then run a worker on the resolution thread's CPU, which
    // slows both sides and ours most with one run in flight.
    std::printf("note: 4-worker rows need 5 CPUs (resolution thread, 4 workers); with %zu they share CPUs\n", usable);
  }
  std::printf(
      "%-10s %-6s %5s %7s %-6s %6s %11s %9s %11s %9s %6s %10s %10s %10s %10s %10s %10s %10s %10s %19s %19s %6s\n",
      "shape", "body", "slots", "workers", "sched", "tasks", "ours us/run", "ours ns/t", "tbb us/run", "tbb ns/t",
      "ratio", "ours p50", "p99", "p99.9", "max", "tbb p50", "p99", "p99.9", "max", "ours us/run range",
      "tbb us/run range", "worst");
  std::vector<Shape> rows = shapes();
  for (Shape& s : long_chains()) rows.push_back(std::move(s));
  const std::size_t first_long = rows.size() - long_chains().size();
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const Shape& s = rows[k];
    for (Body body : kBodies) {
      for (std::size_t slots : {std::size_t{1}, std::size_t{16}}) {
        for (std::size_t workers : {std::size_t{1}, std::size_t{4}}) {
          std::vector<Sched> wanted;
          for (const Sched& sched : scheds) {
            const std::string row = fmt::format("{}/{}/{}/{}/{}", s.name, body_name(body), slots, workers, sched.name);
            if (filters.empty()) {
              if (k >= first_long) continue;
              if (!all && body != Body::Empty && !(slots == 16 && workers == 4)) continue;
            } else if (std::none_of(filters.begin(), filters.end(),
                                    [&](const std::string& f) { return row.find(f) != std::string::npos; })) {
              continue;
            }
            wanted.push_back(sched);
          }
          if (wanted.empty()) continue;
          // The peer once for the row's schedulers: the faster drive with one copy.
          Side t;
          if (!skip_peer) {
            t = repeated(repeats, ms, s, body, slots, workers, [&](std::size_t warm, std::size_t runs) {
              return run_tbb(s, body, slots, workers, TbbDrive::Chain, warm, runs);
            });
            if (slots == 1) {
              const Side w = repeated(repeats, ms, s, body, slots, workers, [&](std::size_t warm, std::size_t runs) {
                return run_tbb(s, body, slots, workers, TbbDrive::PerFrame, warm, runs);
              });
              if (w.seconds_per_run < t.seconds_per_run) t = w;
            }
          }
          for (const Sched& sched : wanted) {
            const Side o = repeated(repeats, ms, s, body, slots, workers, [&](std::size_t warm, std::size_t runs) {
              return run_ours(s, body, slots, workers, sched.kind, warm, runs);
            });
            const double tasks = static_cast<double>(s.preds.size());
            std::printf("%-10s %-6s %5zu %7zu %-6s %6zu %11.1f %9.1f %11.1f %9.1f %6.2f", s.name.c_str(),
                        body_name(body), slots, workers, sched.name, s.preds.size(), o.seconds_per_run * 1e6,
                        o.seconds_per_run * 1e9 / tasks, t.seconds_per_run * 1e6, t.seconds_per_run * 1e9 / tasks,
                        skip_peer || t.seconds_per_run == 0 ? 0.0 : o.seconds_per_run / t.seconds_per_run);
            quarn_bench::print_latency(o.latency);
            quarn_bench::print_latency(t.latency);
            // The R runs' spread: each side's fastest and slowest time per run, and the worst
            // pairing (our slowest over oneTBB's fastest).
            std::printf(" %9.1f-%-9.1f %9.1f-%-9.1f %6.2f", o.fastest * 1e6, o.slowest * 1e6, t.fastest * 1e6,
                        t.slowest * 1e6, skip_peer || t.fastest == 0 ? 0.0 : o.slowest / t.fastest);
            std::printf("\n");
            std::fflush(stdout);
          }
        }
      }
    }
  }
  return 0;
}
