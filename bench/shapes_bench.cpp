// DAGs whose nodes are one task each, run frame after frame through the whole runtime, side by
// side with oneTBB's flow graph on the same pinned cores. The shapes:
//
//   chain64, chain4096   a linear chain of 64 / 4,096 nodes
//   tree12               a binary tree of depth 12 (4,095 nodes, each parent before its children)
//   indep4096            4,096 independent nodes between a source and a sink
//   wave64               a 64 x 64 wavefront: (i, j) after (i - 1, j) and (i, j - 1)
//   level64              a 64 x 64 level graph: each node of a level after 1 to 4 nodes of the
//                        level before, drawn from a fixed seed
//
// Every edge is an ordering edge (`$dep`, no value passed), every node one task. The bodies:
// empty (our `noop`, oneTBB an empty lambda), or a busy loop calibrated at start-up to 200 ns or
// 1 us, the same function on both sides.
//
//   ours:   the runtime builder and the run loop in the default mode (pool scheduler, single
//           tasks), 1 or 16 slots, 1 or 4 workers and one resolution thread.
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
// Each row runs a share of warm-up runs, then the measured runs; a monitor thread notes the
// instants at which the warm-up and the last run completed. Printed: time per run, cost per task
// (time per run / tasks per run: the wall time a task costs, not the CPU time), and the ratio
// ours / oneTBB (below 1: ours is faster). CPU positions: 0 the monitor, 1 our resolution thread
// and oneTBB's starting thread, 2 .. 5 the workers of both; with fewer usable CPUs the positions
// wrap around them (on 2 CPUs one worker shares the monitor's CPU, which mostly sleeps).
//
//   taskset -c 0-7 build/rel/shapes_bench [--repeats N] [--ms T] [--all] [filter,filter,...]
//
// The default run covers the empty bodies at every shape, slot and worker count, and the busy
// bodies on 4 workers with 16 slots; `--all` adds every busy-body row. A filter keeps the rows
// whose "shape/body/slots/workers" text contains it (e.g. "chain4096/empty/16/,tree12/"). Each
// side of a row runs for about T ms (default 60) and R times (default 1), medians printed.
// SHAPES_BENCH_OURS_ONLY=1 leaves the peer out (for profiling our side alone). The chains of
// 10,000 and 65,536 nodes run only when a filter names them ("chain10000/", "chain65536/").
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
#include "sched/scheduler.hpp"
#include "sched/work_stealing/pool_scheduler.hpp"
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
#include <atomic>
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
  return {chain(64), chain(4096), binary_tree(12), independent(4096), wavefront(64), level_graph(64, 64, 20261215)};
}

// Longer chains, run only when a filter names them: how the cost per task grows with the nodes.
std::vector<Shape> long_chains() { return {chain(10000), chain(65536)}; }

std::string graph_json(const Shape& s, Body body) {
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

// ---- timing --------------------------------------------------------------------------------------

std::size_t cpu(std::size_t pos) { return quarn_bench::cpu_at(pos); }

// The seconds per run from the instant `done()` is seen at `warm` runs or more to the instant it is
// seen at `end`, over the runs completed in between. It polls with short sleeps: a row lasts tens
// of milliseconds, so a poll's granularity is well below the noise, and the monitor takes no core
// from either side. A poll can wake late (a busy host); the first reading then already counts
// more than `warm` runs, and those are not in its time, so the runs are counted from that reading
// on: taking `end - warm` made such a row look up to several times faster than it was. `ready` is
// raised once it looks.
template <class Count>
double monitor_seconds_per_run(Count done, std::size_t warm, std::size_t end, std::atomic<bool>& ready) {
  (void)base::pin_current_thread(cpu(0));
  ready.store(true, std::memory_order_release);
  std::size_t first = done();
  while (first < warm) {
    std::this_thread::sleep_for(std::chrono::microseconds(20));
    first = done();
  }
  const auto t0 = Clock::now();
  while (done() < end) std::this_thread::sleep_for(std::chrono::microseconds(20));
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  // At least one run: a row whose runs all completed before the first reading counts as one.
  return secs / static_cast<double>(std::max<std::size_t>(end - std::min(first, end), 1));
}

struct Plan {
  std::size_t warm = 0;
  std::size_t runs = 0;
};

// Runs for about `ms` milliseconds from a rough estimate of a run's time, at least 4 per slot.
Plan plan(const Shape& s, Body body, std::size_t slots, std::size_t workers, double ms) {
  const double tasks = static_cast<double>(s.preds.size());
  const double est_ns = tasks * (body_ns(body) + 150.0) / static_cast<double>(std::min(workers, slots * 4));
  const auto runs = static_cast<std::size_t>(ms * 1e6 / std::max(est_ns, 1000.0));
  Plan p;
  p.runs = std::clamp<std::size_t>(runs, 4 * slots, 200000);
  p.warm = std::max(slots, p.runs / 10);
  return p;
}

// ---- ours ----------------------------------------------------------------------------------------

std::shared_ptr<SchedulerImpl> make_scheduler(std::size_t workers) {
  std::vector<std::size_t> cores;
  for (std::size_t p = 1; p <= 1 + workers; ++p) cores.push_back(cpu(p));
  work_stealing::PoolScheduler::Options o;
  o.spawn_mode = SchedulerKind::PoolStandard;
  o.usable_cores = cores;
  o.system_threads = 1;
  o.workers = workers;
  o.start = Clock::now();
  return std::make_shared<SchedulerImpl>(std::make_unique<work_stealing::PoolScheduler>(std::move(o)));
}

double run_ours(const Shape& s, Body body, std::size_t slots, std::size_t workers, const Plan& p) {
  auto sched = make_scheduler(workers);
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
  b.max_frames = p.warm + p.runs;
  b.registry = &kRegistry;
  b.start = Clock::now();
  auto rt = std::move(b).build();
  if (!rt) {
    std::fprintf(stderr, "%s: the runtime does not build\n", s.name.c_str());
    std::abort();
  }
  const auto& completed = rt->shared->telemetry->frames_completed;
  double per_run = 0;
  std::atomic<bool> ready{false};
  std::thread mon([&] {
    per_run = monitor_seconds_per_run([&] { return std::size_t{completed.load(std::memory_order_acquire)}; }, p.warm,
                                      p.warm + p.runs, ready);
  });
  while (!ready.load(std::memory_order_acquire)) std::this_thread::yield();
  if (!rt->run_impl(nullptr)) std::abort();
  mon.join();
  return per_run;
}

// ---- oneTBB --------------------------------------------------------------------------------------

// A copy's completed runs, on a line of its own: only its end node writes it.
struct alignas(base::kCacheLine) RunCount {
  std::atomic<std::size_t> n{0};
};

// One copy of the DAG: a continue_node per task, edges as the shape's, the sources started by
// `start`, and the copy's end (its one sink, or a join of its sinks) counting the run and, when
// chained, starting the next one until the copy's share is done.
class TbbCopy {
 public:
  using Node = tbb::flow::continue_node<tbb::flow::continue_msg>;

  TbbCopy(const Shape& s, Body body, std::size_t quota, bool chain) : quota_(quota), chain_(chain) {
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
    for (std::size_t i : sources_) nodes_[i].try_put(tbb::flow::continue_msg());
  }
  std::size_t runs() const noexcept { return count_.n.load(std::memory_order_acquire); }
  tbb::flow::graph& graph() noexcept { return g_; }

 private:
  void run_done() {
    ++runs_;
    count_.n.store(runs_, std::memory_order_release);
    if (chain_ && runs_ < quota_) start();
  }

  tbb::flow::graph g_;
  std::vector<Node> nodes_;
  std::unique_ptr<Node> join_;
  std::vector<std::size_t> sources_;
  RunCount count_;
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
    if (slot >= 0) (void)base::pin_current_thread(cpu(1 + static_cast<std::size_t>(slot) % (workers_ + 1)));
  }

 private:
  std::size_t workers_;
};

enum class TbbDrive {
  Chain,     // each copy's end starts the copy's next run
  PerFrame,  // one copy; the starting thread puts one run and waits for the graph, run by run
};

double run_tbb(const Shape& s, Body body, std::size_t slots, std::size_t workers, const Plan& p, TbbDrive drive) {
  const std::size_t total = p.warm + p.runs;
  double per_run = 0;
  std::thread starter([&] {
    (void)base::pin_current_thread(cpu(1));
    tbb::task_arena arena(static_cast<int>(workers + g_peer_extra), 1);
    Pinner pin(arena, workers);
    arena.execute([&] {
      const bool chain = drive == TbbDrive::Chain;
      std::vector<std::unique_ptr<TbbCopy>> copies;
      for (std::size_t c = 0; c < slots; ++c) {
        const std::size_t quota = total / slots + (c < total % slots ? 1 : 0);
        copies.push_back(std::make_unique<TbbCopy>(s, body, quota, chain));
      }
      auto done = [&] {
        std::size_t sum = 0;
        for (const auto& c : copies) sum += c->runs();
        return sum;
      };
      std::atomic<bool> ready{false};
      std::thread mon([&] { per_run = monitor_seconds_per_run(done, p.warm, total, ready); });
      while (!ready.load(std::memory_order_acquire)) std::this_thread::yield();
      quarn_bench::drive_copies(copies, chain, total);
      mon.join();
    });
  });
  starter.join();
  return per_run;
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
  auto sched = make_scheduler(1);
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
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
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--repeats" && i + 1 < argc) {
      repeats = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--ms" && i + 1 < argc) {
      ms = std::max(1.0, std::atof(argv[++i]));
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
      "%zu usable CPUs of %u (shared machine): monitor on CPU %zu, our resolution thread and oneTBB's starting "
      "thread on CPU %zu, workers on CPUs %zu-%zu; busy loop: %llu iterations for 200 ns, %llu for 1 us; medians of "
      "%d run%s; ratio = ours / oneTBB (time per run)\n",
      usable, std::thread::hardware_concurrency(), cpu(0), cpu(1), cpu(2), cpu(5),
      static_cast<unsigned long long>(g_iters_200ns), static_cast<unsigned long long>(g_iters_1us), repeats,
      repeats == 1 ? "" : "s");
  if (g_peer_extra == 0)
    std::printf("oneTBB's arena: as many threads as our workers, its starting thread one of them\n");
  if (usable < 6) {
    // The positions wrap: 4-worker rows then run workers on the monitor's and the resolution
    // thread's CPUs, which slows both sides and ours most with one run in flight.
    std::printf("note: 4-worker rows need 6 CPUs (monitor, resolution thread, 4 workers); with %zu they share CPUs\n",
                usable);
  }
  std::printf("%-10s %-6s %5s %7s %6s %12s %10s %12s %10s %7s\n", "shape", "body", "slots", "workers", "tasks",
              "ours us/run", "ours ns/t", "tbb us/run", "tbb ns/t", "ratio");
  std::vector<Shape> rows = shapes();
  for (Shape& s : long_chains()) rows.push_back(std::move(s));
  const std::size_t first_long = rows.size() - long_chains().size();
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const Shape& s = rows[k];
    for (Body body : kBodies) {
      for (std::size_t slots : {std::size_t{1}, std::size_t{16}}) {
        for (std::size_t workers : {std::size_t{1}, std::size_t{4}}) {
          const std::string row = fmt::format("{}/{}/{}/{}", s.name, body_name(body), slots, workers);
          if (filters.empty()) {
            if (k >= first_long) continue;
            if (!all && body != Body::Empty && !(slots == 16 && workers == 4)) continue;
          } else if (std::none_of(filters.begin(), filters.end(),
                                  [&](const std::string& f) { return row.find(f) != std::string::npos; })) {
            continue;
          }
          const Plan p = plan(s, body, slots, workers, ms);
          std::vector<double> ours;
          std::vector<double> tbb;
          for (int r = 0; r < repeats; ++r) {
            ours.push_back(run_ours(s, body, slots, workers, p));
            if (skip_peer) continue;
            double t = run_tbb(s, body, slots, workers, p, TbbDrive::Chain);
            if (slots == 1) t = std::min(t, run_tbb(s, body, slots, workers, p, TbbDrive::PerFrame));
            tbb.push_back(t);
          }
          const double tasks = static_cast<double>(s.preds.size());
          const double o = median(ours);
          const double t = skip_peer ? 0 : median(tbb);
          std::printf("%-10s %-6s %5zu %7zu %6zu %12.1f %10.1f %12.1f %10.1f %7.2f\n", s.name.c_str(), body_name(body),
                      slots, workers, s.preds.size(), o * 1e6, o * 1e9 / tasks, t * 1e6, t * 1e9 / tasks,
                      skip_peer ? 0.0 : o / t);
          std::fflush(stdout);
        }
      }
    }
  }
  return 0;
}
