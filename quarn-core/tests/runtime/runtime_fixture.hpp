#pragma once
// Builds whole runtimes for tests: a graph text loaded and compiled with the test registry, a
// scheduler of the wanted kind on a given list of cores, and the runtime builder filled as the
// program fills it.

#include "base/thread.hpp"
#include "sched/custom_scheduler/custom_scheduler.hpp"
#include "graph/graph_gen.hpp"
#include "runtime/run/runtime.hpp"
#include "sched/scheduler.hpp"
#include "test_registry.hpp"
#include "sched/work_stealing/pool_scheduler.hpp"
#include "sched/worker_range.hpp"

#include <absl/container/flat_hash_set.h>
#include <gtest/gtest.h>
#include <quarn_testing/cpus.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

namespace quarn_core::runtime::testing {

struct RtOptions {
  SchedulerKind kind = SchedulerKind::PoolStandard;
  std::size_t workers = 2;
  std::size_t system_threads = 1;
  std::size_t slots = 1;
  std::size_t max_frames = 1;
  std::optional<std::uint64_t> max_runtime;
  // The cores to split; empty: the first system_threads + workers CPUs the process may use
  // (repeating them when there are fewer).
  std::vector<std::size_t> cores;
  bool timing = false;
  bool record = false;
  bool coalesce_barriers = false;
  bool coalesce_cheap_nodes = true;
  // Where the graph's functions are bound from.
  const FunctionRegistry* registry = &quarn_core::testing::test_registry();
};

inline std::vector<std::size_t> test_cores(std::size_t n) {
  std::vector<std::size_t> allowed = base::process_affinity_cpus();
  if (allowed.empty()) allowed.push_back(0);
  // Beyond the allowed CPUs the list goes on with numbers no thread can pin to; the split only
  // needs n distinct entries, and a failed pinning is not an error.
  return quarn_testing::cores_within(allowed, n);
}

inline std::shared_ptr<SchedulerImpl> test_scheduler(const RtOptions& o, const GraphSpec& spec) {
  std::vector<std::size_t> cores = o.cores.empty() ? test_cores(o.system_threads + o.workers) : o.cores;
  if (o.kind == SchedulerKind::Custom) {
    absl::flat_hash_set<WorkerRangeSpec> specs;
    for (const Node& n : spec.graph.nodes) {
      if (n.use_workers) specs.insert(*n.use_workers);
    }
    if (spec.graph.post_nodes) {
      for (const Node& n : *spec.graph.post_nodes) {
        if (n.use_workers) specs.insert(*n.use_workers);
      }
    }
    SchedulerConfig sc;
    sc.workers = o.workers;
    sc.system_threads = o.system_threads;
    sc.kind = SchedulerKind::Custom;
    sc.start = std::chrono::steady_clock::now();
    if (!specs.empty()) sc.affinity = WorkerAffinityConfig::from_worker_specs(specs, o.workers);
    auto b = custom_scheduler::CustomSchedulerBuilder::from_config(std::move(sc));
    b.with_usable_cores(std::move(cores));
    return std::make_shared<SchedulerImpl>(std::move(b).build());
  }
  work_stealing::PoolScheduler::Options po;
  po.spawn_mode = o.kind;
  po.usable_cores = std::move(cores);
  po.system_threads = o.system_threads;
  po.workers = o.workers;
  po.start = std::chrono::steady_clock::now();
  return std::make_shared<SchedulerImpl>(std::make_unique<work_stealing::PoolScheduler>(std::move(po)));
}

// The builder of `json` as the program fills it.
inline QuarnRtBuilder test_builder(std::string_view json, const RtOptions& o) {
  auto spec = from_json_str(json, o.workers, *o.registry);
  if (!spec) {
    ADD_FAILURE() << "graph does not load: " << json;
    std::abort();
  }
  std::shared_ptr<SchedulerImpl> sched = test_scheduler(o, *spec);
  CompileOptions copts;
  copts.registry = o.registry;
  copts.arg_templates_disabled = false;
  QuarnRtBuilder b;
  b.compiled = compile_graph(
      std::move(*spec), [&](const WorkerRangeSpec* s) { return sched->get_affinity_group(s); }, copts);
  b.scheduler = std::move(sched);
  b.slots = o.slots;
  b.max_frames = o.max_frames;
  b.max_runtime = o.max_runtime;
  b.system_threads = o.system_threads;
  b.workers = o.workers;
  b.timing = o.timing;
  b.record = o.record;
  b.coalesce_barriers = o.coalesce_barriers;
  b.coalesce_cheap_nodes = o.coalesce_cheap_nodes;
  b.start = std::chrono::steady_clock::now();
  b.registry = o.registry;
  return b;
}

inline QuarnRt test_runtime(std::string_view json, const RtOptions& o) {
  auto rt = test_builder(json, o).build();
  if (!rt) {
    ADD_FAILURE() << "build failed: " << rt.error().message();
    std::abort();
  }
  return std::move(*rt);
}

}  // namespace quarn_core::runtime::testing
