#pragma once
// Test fixture: a runtime state put together by hand from a small graph, for the dump and report
// tests. The scheduler is a pluggable one that runs nothing and counts nothing unless a test
// passes its own.

#include "graph/graph.hpp"
#include "runtime/run/engine.hpp"
#include "sched/scheduler.hpp"
#include "stub_scheduler.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quarn_core::runtime::testing {

using IdleScheduler = StubScheduler;

// A node named `name` at position `id` whose arguments read the results of `preds`.
inline Node node(NodeId id, std::string name, std::vector<NodeId> preds = {}) {
  Node n;
  n.id = id;
  n.name = std::move(name);
  n.function = "noop";
  for (const NodeId p : preds) {
    Arg a;
    a.value = quarn_types::CmTypes::Res(p);
    a.predecessor = Predecessor{p, {0}, std::nullopt};
    n.args.push_back(std::move(a));
  }
  return n;
}

// The graph a -> b.
inline Graph chain_ab() {
  Graph g;
  g.add_node(node(0, "a"));
  g.add_node(node(1, "b", {0}));
  return g;
}

struct StateSpec {
  RuntimeConfig config;
  Graph graph = chain_ab();
  std::size_t total_tasks_per_frame = 2;
  std::size_t total_cond_tasks_per_frame = 0;
  std::shared_ptr<SchedulerImpl> scheduler;  // null: an IdleScheduler
  std::shared_ptr<time_buffer::TimeBufferManager> timing;
  std::shared_ptr<AsyncRecorder> recorder;
};

inline std::shared_ptr<Engine> make_state(StateSpec spec) {
  EngineParts parts;
  parts.config = spec.config;
  parts.config.single_slot = spec.config.slots == 1;
  parts.graph = std::move(spec.graph);
  parts.graph_cache.total_tasks_per_frame = spec.total_tasks_per_frame;
  parts.graph_cache.total_cond_tasks_per_frame = spec.total_cond_tasks_per_frame;
  parts.scheduler =
      spec.scheduler ? std::move(spec.scheduler) : std::make_shared<SchedulerImpl>(std::make_shared<IdleScheduler>());
  parts.completion_capacity = 16;
  parts.timing = std::move(spec.timing);
  parts.recorder = std::move(spec.recorder);
  parts.start = std::chrono::steady_clock::now();
  return Engine::create(std::move(parts));
}

}  // namespace quarn_core::runtime::testing
