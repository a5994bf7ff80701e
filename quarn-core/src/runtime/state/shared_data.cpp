#include "runtime/state/shared_data.hpp"

#include "sched/custom_scheduler/custom_scheduler.hpp"
#include "runtime/exec/task_execution.hpp"
#include "sched/scheduler.hpp"

#include <unistd.h>

#include <chrono>
#include <limits>
#include <thread>

namespace quarn_core::runtime {

std::string_view to_string(SlotState s) noexcept {
  switch (s) {
    case SlotState::Active: return "Active";
    case SlotState::Buffering: return "Buffering";
    case SlotState::Inactive: break;
  }
  return "Inactive";
}

std::string_view to_lower_string(SlotState s) noexcept {
  switch (s) {
    case SlotState::Active: return "active";
    case SlotState::Buffering: return "buffering";
    case SlotState::Inactive: break;
  }
  return "inactive";
}

NetworkSocket& NetworkSocket::operator=(NetworkSocket&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

NetworkSocket::~NetworkSocket() {
  if (fd_ >= 0) ::close(fd_);
}

GraphCache make_graph_cache(GraphCompiled& compiled) {
  GraphCache c;
  c.node_cache = std::move(compiled.node_cache);
  c.successor_arena = std::move(compiled.successor_arena);
  c.pred_windows = std::make_shared<const PredTable<PredWindow>>(std::move(compiled.pred_windows));
  c.pred_group_by = std::make_shared<const PredTable<std::uint64_t>>(std::move(compiled.pred_group_by));
  c.pred_offsets = std::make_shared<const PredTable<std::int64_t>>(std::move(compiled.pred_offsets));
  c.init_objects = std::move(compiled.objects);
  c.total_tasks_per_frame = compiled.total_tasks_per_frame;
  c.total_cond_tasks_per_frame = compiled.total_cond_tasks_per_frame;
  return c;
}

SlotData::SlotData(std::size_t slots, const GraphCache& cache)
    : counters(slots),
      remaining_spawns(slots, cache.node_cache.size()),
      fanout_counts(slots, cache.node_cache.size()),
      held(slots) {
  for (SlotCounters& c : counters) {
    c.pending_tasks.store(cache.total_tasks_per_frame, std::memory_order_relaxed);
    c.pending_cond_tasks.store(cache.total_cond_tasks_per_frame, std::memory_order_relaxed);
  }
  for (std::size_t s = 0; s < slots; ++s) {
    for (std::size_t n = 0; n < cache.node_cache.size(); ++n) {
      const NodeCacheEntry& e = cache.node_cache[n];
      const auto count = e.condition_task ? static_cast<std::uint32_t>(e.factor) : 0u;
      remaining_spawns.at(s, n).store(tagged_word(0, count), std::memory_order_relaxed);
    }
  }
  slot_states.value.assign(slots, SlotState::Inactive);
  buffered_packets.value.resize(slots);
}

NetworkInfra::NetworkInfra(std::size_t packet_capacity)
    : NetworkInfra(base::bounded<PacketMessage>(packet_capacity == 0 ? 1 : packet_capacity)) {}

NetworkInfra::NetworkInfra(std::pair<base::Sender<PacketMessage>, base::Receiver<PacketMessage>> queue)
    : receive_finished(std::make_shared<std::atomic<bool>>(false)),
      packet_tx(std::move(queue.first)),
      packet_rx(std::move(queue.second)),
      sockets(std::make_shared<std::vector<NetworkSocket>>()),
      socket_drops(std::make_shared<std::vector<std::atomic<std::uint64_t>>>()) {}

ExecCtx::ExecCtx(std::size_t completion_capacity)
    : ExecCtx(base::bounded<NodeInfo>(completion_capacity == 0 ? 1 : completion_capacity)) {}

ExecCtx::ExecCtx(std::pair<base::Sender<NodeInfo>, base::Receiver<NodeInfo>> queue)
    : completion_tx(std::move(queue.first)), completion_rx(std::move(queue.second)) {}

ExecCtx::~ExecCtx() {
  scheduler.reset();
  {
    base::Sender<NodeInfo> tx = std::move(completion_tx);
    base::Receiver<NodeInfo> rx = std::move(completion_rx);
  }
  dep_counter.reset();
  result_map.reset();
  strategy.reset();
}

Telemetry::~Telemetry() {
  timing.reset();
  recorder.reset();
}

SharedData::SharedData(RuntimeConfig c) : config(c), shutdown(std::make_shared<std::atomic<bool>>(false)) {}

std::shared_ptr<SharedData> SharedData::create(SharedDataParts parts) {
  std::shared_ptr<SharedData> s(new SharedData(parts.config));
  s->graph.emplace(std::move(parts.graph));
  s->graph_cache.emplace(std::move(parts.graph_cache));
  s->graph_cache->condition_indexes = s->graph->get_condition_indexes();
  s->slot_data.emplace(parts.config.slots, *s->graph_cache);
  s->network_infra.emplace(parts.packet_capacity);
  s->exec_ctx.emplace(parts.completion_capacity);
  ExecCtx& x = *s->exec_ctx;
  x.scheduler = std::move(parts.scheduler);
  x.dep_counter = std::move(parts.dep_counter);
  x.result_map = std::move(parts.result_map);
  x.strategy = std::move(parts.strategy);
  x.node_executor = make_node_executor(*s);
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
  return s;
}

SharedData::~SharedData() {
  // Custom workers run node tasks through a plain pointer to this state: none may be running
  // one while the state goes. Stopping them joins every worker (a worker that releases the last
  // handle itself is detached instead, and it is the one running this destructor). A worker may
  // be waiting for a result that no one will store any more: the shutdown flag, raised first,
  // is what ends that wait, so the join below cannot block on it.
  if (shutdown) shutdown->store(true, std::memory_order_seq_cst);
  if (exec_ctx && exec_ctx->scheduler) {
    // Queued pool tasks hold the state by address too: let every task the scheduler was given
    // finish first (with the flag raised none of them blocks). A run has done this already; this
    // covers a state released without one. A pool thread never waits here for its own task.
    const SchedulerImpl& sched = *exec_ctx->scheduler;
    if (WORKER_INDEX == kNoWorker) {
      while (sched.total_completed() < sched.total_spawned())
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    if (auto* custom = exec_ctx->scheduler->custom()) custom->shutdown();
  }
  graph.reset();
  graph_cache.reset();
  slot_data.reset();
  shutdown.reset();
  network_infra.reset();
  exec_ctx.reset();
  telemetry.reset();
}

}  // namespace quarn_core::runtime
