#include "runtime/run/engine.hpp"

#include "runtime/resolve/worker_step.hpp"
#include "sched/custom_scheduler/custom_scheduler.hpp"
#include "sched/scheduler.hpp"
#include "sched/work_stealing/pool_scheduler.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>

namespace quarn_core::runtime {

Engine::Engine(RuntimeConfig c, std::size_t completion_capacity) : NetCtx(c, completion_capacity) {}

std::shared_ptr<Engine> Engine::create(EngineParts parts) {
  std::shared_ptr<Engine> s(new Engine(parts.config, parts.completion_capacity));
  s->graph.emplace(std::move(parts.graph));
  s->graph_cache.emplace(std::move(parts.graph_cache));
  s->graph_cache->condition_indexes = s->graph->get_condition_indexes();
  static std::atomic<std::uint64_t> next_cache_id{1};
  s->graph_cache->id = next_cache_id.fetch_add(1, std::memory_order_relaxed);
  s->slot_data.emplace(parts.config.slots, *s->graph_cache);
  s->network_infra.emplace(parts.packet_capacity);
  Engine& x = *s;
  x.scheduler = std::move(parts.scheduler);
  x.dep_counter = std::move(parts.dep_counter);
  x.result_map = std::move(parts.result_map);
  x.strategy = std::move(parts.strategy);
  {
    // Nodes without a worker range share the scheduler's group of all workers.
    const std::size_t all_workers = x.scheduler ? x.scheduler->get_affinity_group(nullptr) : 0;
    const std::vector<NodeCacheEntry>& entries = s->graph_cache->node_cache;
    std::vector<bool> any_worker(entries.size());
    for (std::size_t k = 0; k < entries.size(); ++k) {
      any_worker[k] = entries[k].affinity_group == all_workers && entries[k].priority == kPriorityNormal;
    }
    x.node_costs = std::make_unique<NodeCosts>(std::move(any_worker));
  }
  if (work_stealing::PoolScheduler* pool = x.scheduler ? x.scheduler->pool() : nullptr) {
    x.own_spawns_newest_first = pool->spawn_mode() == SchedulerKind::PoolStandard;
    x.pool = pool;
  }
  x.node_executor = make_node_executor(*s);
  x.node_runner = make_node_runner(*s);
  // The execution side names only its own context; the entry is resolution's, on this same object.
  x.task_entry = [](ExecCtx& ctx, NodeInfo task, quarn_types::NodeFunction func, PreparedArgs prepared,
                    unsigned __int128 enqueue_ns) {
    execute_task(static_cast<ResolveCtx&>(ctx), task, func, std::move(prepared), enqueue_ns);
  };
  // The custom scheduler runs node tasks through its installed executor; the pool gets it per task.
  if (x.scheduler) {
    if (auto* custom = x.scheduler->custom()) custom->set_node_executor(x.node_executor);
  }
  s->telemetry.emplace();
  Telemetry& t = *s->telemetry;
  t.timing = std::move(parts.timing);
  t.recorder = std::move(parts.recorder);
  t.start = parts.start;

  ResolutionView& v = s->view;
  v.result_map = x.result_map.get();
  v.nodes = s->graph->nodes;
  v.group_by = s->graph_cache->pred_group_by.get();
  v.init_objects = &s->graph_cache->init_objects;
  v.workers = s->config.workers;
  v.shutdown = s->shutdown.get();
  const std::vector<SlotCounters>& counters = s->slot_data->counters;
  v.generations = GenerationWords(std::span<const SlotCounters>(counters), &SlotCounters::generation);
  v.single_slot = s->config.single_slot;
  v.wait = WaitSettings{s->config.spin_wait_spin_iters, s->config.spin_wait_yield_iters, s->config.spin_wait_park_ns};
  prepare_worker_steps(x);
  return s;
}

Engine::~Engine() {
  // Custom workers run node tasks through a plain pointer to this state: none may be running
  // one while the state goes. Stopping them joins every worker (a worker that releases the last
  // handle itself is detached instead, and it is the one running this destructor). A worker may
  // be waiting for a result that no one will store any more: the shutdown flag, raised first,
  // is what ends that wait, so the join below cannot block on it.
  if (shutdown) shutdown->store(true, std::memory_order_seq_cst);
  if (scheduler) {
    // Queued pool tasks hold the state by address too: let every task the scheduler was given
    // finish first (with the flag raised none of them blocks). A run has done this already; this
    // covers a state released without one. A pool thread never waits here for its own task.
    const SchedulerImpl& sched = *scheduler;
    // Units a pool worker carries past its last task go back when its own queues run empty, in
    // the pool's idle step, outside any task: wait for that too (a worker running this gives back
    // its own first). A carry opens only inside a task, and the give-back that ends it starts no
    // task once the shutdown flag is up, but one that saw the flag clear may complete a frame and
    // dispatch the next: hence twice, tasks then carries. After the first round's last carry no
    // task comes from a completion any more; after the second round's tasks none opens a carry.
    settle_carried_units(*this);
    if (WORKER_INDEX == kNoWorker) {
      for (int round = 0; round < 2; ++round) {
        while (sched.total_completed() < sched.total_spawned())
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        while (slot_data && slot_data->carriers.load(std::memory_order_seq_cst) != 0) {
          race_point(RacePoint::CarriersAwaited);
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
      }
    }
    if (auto* custom = scheduler->custom()) custom->shutdown();
  }
  graph.reset();
  graph_cache.reset();
  slot_data.reset();
  shutdown.reset();
  network_infra.reset();
  release_engines();
  resolution_bell.reset();
  telemetry.reset();
}

}  // namespace quarn_core::runtime
