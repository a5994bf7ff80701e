// The pool scheduler side by side with oneTBB (task_arena + task_group), on the same pinned
// cores: empty tasks spawned from outside the pool and from one of its workers, a fan-out/fan-in
// tree, and the round trip of one task. Workers: 1 and 4.
//
//   build/rel/pool_bench --benchmark_min_time=0.5
//
// Each benchmark reports items (tasks) per second; at the end a table sets every BM_Ours_* row
// beside the BM_Tbb_* row of the same shape and worker count, with the ratio ours / oneTBB (above
// 1: ours is faster). With --benchmark_repetitions the medians are compared.

#include "base/log.hpp"
#include "base/thread.hpp"
#include "sched/core_alloc.hpp"
#include "sched/work_stealing/pool_scheduler.hpp"

#include "support/tbb_pinned.hpp"

#include <benchmark/benchmark.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using quarn_bench::PinnedArena;
using quarn_bench::usable_cores;

using quarn_core::SchedulerKind;
using quarn_core::work_stealing::PoolScheduler;

// Each spawn benchmark iteration spawns this many empty tasks and then waits for all of them, so
// one iteration counts as kBatch items.
constexpr int kBatch = 10000;
constexpr int kFan = 4;
constexpr int kDepth = 7;  // 1 + 4 + ... + 4^7 = 21845 tasks per tree

// The geometric sum kFan^0 + ... + kFan^kDepth, which equals the number of nodes either tree
// function visits, because each node adds one to done exactly once; the waits rely on that match.
constexpr int tree_size() {
  int total = 0, level = 1;
  for (int d = 0; d <= kDepth; ++d, level *= kFan) total += level;
  return total;
}

// Ours: 1 system thread and `workers` workers, on the cores of the split of the usable ones.
std::unique_ptr<PoolScheduler> make_ours(std::size_t workers, SchedulerKind mode) {
  PoolScheduler::Options o;
  o.spawn_mode = mode;
  o.usable_cores = usable_cores();
  o.system_threads = 1;
  o.workers = workers;
  o.start = std::chrono::steady_clock::now();
  return std::make_unique<PoolScheduler>(std::move(o));
}

// Spins with yield until the counter reaches target. The counter is never reset: callers raise
// target by each iteration's task count, so an iteration waits only for its own tasks once the
// earlier ones are all counted.
void wait_for(const std::atomic<std::int64_t>& counter, std::int64_t target) {
  while (counter.load(std::memory_order_acquire) < target) std::this_thread::yield();
}

// ---- empty tasks spawned from outside the pool ------------------------------------------------

void BM_Ours_OutsideSpawn(benchmark::State& state, SchedulerKind mode) {
  // Built once, before the timing loop, so scheduler construction and thread start-up are not
  // timed; it is destroyed when s leaves scope after the last wait.
  auto s = make_ours(static_cast<std::size_t>(state.range(0)), mode);
  std::atomic<std::int64_t> done{0};
  std::int64_t target = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      // The tasks hold done by reference, which stays valid because the function cannot return
      // before wait_for has seen every increment.
      s->spawn_task_with_meta(std::nullopt, [&done] { done.fetch_add(1, std::memory_order_relaxed); });
    }
    target += kBatch;
    wait_for(done, target);
  }
  // For example, 50 iterations report 50 * 10000 = 500000 tasks.
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_Tbb_OutsideSpawn(benchmark::State& state) {
  (void)usable_cores();
  // enqueue hands each task to the arena from this outside thread without waiting, the counterpart
  // of spawning from outside the pool.
  PinnedArena a(static_cast<int>(state.range(0)));
  std::atomic<std::int64_t> done{0};
  std::int64_t target = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      a.arena().enqueue([&done] { done.fetch_add(1, std::memory_order_relaxed); });
    }
    target += kBatch;
    wait_for(done, target);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// ---- empty tasks spawned by one task on a worker ----------------------------------------------

void BM_Ours_WorkerSpawn(benchmark::State& state, SchedulerKind mode) {
  auto s = make_ours(static_cast<std::size_t>(state.range(0)), mode);
  std::atomic<std::int64_t> done{0};
  std::int64_t target = 0;
  for (auto _ : state) {
    // The outer task runs on a worker and spawns the batch from there; it does no increment of its
    // own, so target grows by kBatch only.
    s->spawn_task_with_meta(std::nullopt, [&] {
      for (int i = 0; i < kBatch; ++i) {
        s->spawn_task_with_meta(std::nullopt, [&done] { done.fetch_add(1, std::memory_order_relaxed); });
      }
    });
    target += kBatch;
    wait_for(done, target);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_Tbb_WorkerSpawn(benchmark::State& state) {
  (void)usable_cores();
  PinnedArena a(static_cast<int>(state.range(0)));
  std::atomic<std::int64_t> done{0};
  std::int64_t target = 0;
  for (auto _ : state) {
    // The enqueued task spawns the batch through a task_group from an arena thread, and the
    // group's wait keeps it alive until its tasks finish, letting that thread run tasks meanwhile.
    a.arena().enqueue([&] {
      tbb::task_group g;
      for (int i = 0; i < kBatch; ++i) g.run([&done] { done.fetch_add(1, std::memory_order_relaxed); });
      g.wait();
    });
    target += kBatch;
    wait_for(done, target);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// ---- fan-out / fan-in tree ---------------------------------------------------------------------

void ours_node(PoolScheduler& s, std::atomic<std::int64_t>& done, int depth) {
  // A node at depth d spawns kFan children of depth d - 1, and nodes at depth 0 spawn nothing. The
  // node counts itself without waiting for its children, so only the total count shows when the
  // tree is finished.
  if (depth > 0) {
    for (int c = 0; c < kFan; ++c) {
      s.spawn_task_with_meta(std::nullopt, [&s, &done, depth] { ours_node(s, done, depth - 1); });
    }
  }
  done.fetch_add(1, std::memory_order_acq_rel);  // fan-in: the tree is done when all nodes are
}

void BM_Ours_Tree(benchmark::State& state, SchedulerKind mode) {
  auto s = make_ours(static_cast<std::size_t>(state.range(0)), mode);
  std::atomic<std::int64_t> done{0};
  std::int64_t target = 0;
  for (auto _ : state) {
    // The root is spawned from outside and expands on the workers; with kDepth 7 the iteration
    // waits for 21845 increments.
    s->spawn_task_with_meta(std::nullopt, [&] { ours_node(*s, done, kDepth); });
    target += tree_size();
    wait_for(done, target);
  }
  state.SetItemsProcessed(state.iterations() * tree_size());
}

// Unlike ours_node, a node waits on its task_group for all kFan children before counting itself,
// so its increment follows its whole subtree and the root's increment comes last.
void tbb_node(std::atomic<std::int64_t>& done, int depth) {
  if (depth > 0) {
    tbb::task_group g;
    for (int c = 0; c < kFan; ++c) g.run([&done, depth] { tbb_node(done, depth - 1); });
    g.wait();
  }
  done.fetch_add(1, std::memory_order_acq_rel);
}

void BM_Tbb_Tree(benchmark::State& state) {
  (void)usable_cores();
  PinnedArena a(static_cast<int>(state.range(0)));
  std::atomic<std::int64_t> done{0};
  std::int64_t target = 0;
  for (auto _ : state) {
    a.arena().enqueue([&] { tbb_node(done, kDepth); });
    target += tree_size();
    wait_for(done, target);
  }
  state.SetItemsProcessed(state.iterations() * tree_size());
}

// ---- round trip of one task from outside -------------------------------------------------------

void BM_Ours_RoundTrip(benchmark::State& state) {
  // Only the standard mode is measured here; each iteration times one spawn until its completion
  // is seen, hence one item per iteration.
  auto s = make_ours(static_cast<std::size_t>(state.range(0)), SchedulerKind::PoolStandard);
  std::atomic<std::int64_t> done{0};
  std::int64_t target = 0;
  for (auto _ : state) {
    s->spawn_task_with_meta(std::nullopt, [&done] { done.fetch_add(1, std::memory_order_release); });
    wait_for(done, ++target);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Tbb_RoundTrip(benchmark::State& state) {
  (void)usable_cores();
  PinnedArena a(static_cast<int>(state.range(0)));
  std::atomic<std::int64_t> done{0};
  std::int64_t target = 0;
  for (auto _ : state) {
    a.arena().enqueue([&done] { done.fetch_add(1, std::memory_order_release); });
    wait_for(done, ++target);
  }
  state.SetItemsProcessed(state.iterations());
}

// Registers the 1 and 4 worker counts. Real time is used because the timing thread mostly waits
// while the workers do the work.
void workers(benchmark::internal::Benchmark* b) { b->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMicrosecond); }

// Captured benchmarks are named like BM_Ours_OutsideSpawn/standard/1; the reporter drops the mode
// segment to find the BM_Tbb_ peer.
BENCHMARK_CAPTURE(BM_Ours_OutsideSpawn, standard, SchedulerKind::PoolStandard)->Apply(workers);
BENCHMARK_CAPTURE(BM_Ours_OutsideSpawn, fifo, SchedulerKind::PoolFifo)->Apply(workers);
BENCHMARK(BM_Tbb_OutsideSpawn)->Apply(workers);
BENCHMARK_CAPTURE(BM_Ours_WorkerSpawn, standard, SchedulerKind::PoolStandard)->Apply(workers);
BENCHMARK_CAPTURE(BM_Ours_WorkerSpawn, fifo, SchedulerKind::PoolFifo)->Apply(workers);
BENCHMARK(BM_Tbb_WorkerSpawn)->Apply(workers);
BENCHMARK_CAPTURE(BM_Ours_Tree, standard, SchedulerKind::PoolStandard)->Apply(workers);
BENCHMARK_CAPTURE(BM_Ours_Tree, fifo, SchedulerKind::PoolFifo)->Apply(workers);
BENCHMARK(BM_Tbb_Tree)->Apply(workers);
BENCHMARK(BM_Ours_RoundTrip)->Apply(workers);
BENCHMARK(BM_Tbb_RoundTrip)->Apply(workers);

// The console output, then the ratio table.
class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  // Prints the usual console rows, then keeps items_per_second for each function_name/args key.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      // Of the aggregates, only the median is kept; mean, stddev and the rest are skipped.
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type == Run::RT_Aggregate && !median) continue;
      const auto it = r.counters.find("items_per_second");
      if (it == r.counters.end()) continue;
      Rate& rate = rates_[r.run_name.function_name + "/" + r.run_name.args];
      // Plain runs overwrite each other until a median arrives, and from then on a median is never
      // replaced by a plain run. With 3 repetitions, the third plain rate stands until the median
      // replaces it.
      if (median || !rate.median) rate = Rate{it->second.value, median};
      // Only consecutive duplicates are dropped, since the repetitions and aggregates of one name
      // are reported together, so order_ follows the order in which the benchmarks ran.
      if (order_.empty() || order_.back() != r.run_name.function_name + "/" + r.run_name.args) {
        order_.push_back(r.run_name.function_name + "/" + r.run_name.args);
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-36s %14s %14s %7s\n", "ours vs oneTBB (items/s)", "ours", "oneTBB", "ratio");
    for (const std::string& name : order_) {
      if (name.rfind("BM_Ours_", 0) != 0) continue;
      // BM_Ours_<shape>[/<mode>]/<workers>  ->  BM_Tbb_<shape>/<workers>
      const std::string rest = name.substr(8);
      const std::string shape = rest.substr(0, rest.find('/'));
      const std::string workers = rest.substr(rest.rfind('/') + 1);
      const auto peer = rates_.find("BM_Tbb_" + shape + "/" + workers);
      // Rows with no oneTBB peer or a zero peer rate are left out, which keeps the ratio from
      // dividing by zero.
      if (peer == rates_.end() || peer->second.value <= 0) continue;
      // name comes from order_, which is only filled next to rates_, so this lookup finds the
      // entry that ReportRuns stored.
      const double ours = rates_[name].value;
      std::printf("%-36s %12.3fM %12.3fM %6.2fx\n", rest.c_str(), ours / 1e6, peer->second.value / 1e6,
                  ours / peer->second.value);
    }
    std::fflush(stdout);
  }

 private:
  // One stored rate in items per second, and whether it came from a median aggregate.
  struct Rate {
    double value = 0;
    bool median = false;
  };
  std::map<std::string, Rate> rates_;
  std::vector<std::string> order_;
};

}  // namespace

// Initialize consumes the benchmark flags, leftover arguments end the program with status 1, and
// the custom reporter replaces the default console one.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
