#pragma once
// The root of all runtime state, shared by every runtime thread behind one shared handle. It
// only joins the parts, each declared beside the code that owns it: the run's settings
// (state/run_config.hpp), the graph and its compiled tables (`GraphCache`, state/graph_cache.hpp),
// the per-slot counters and tables (`SlotData`, slots/slot_state.hpp), the network side
// (`NetworkInfra`, net/network_state.hpp), the queues, scheduler and shared engines (`ExecCtx`,
// exec/exec_context.hpp) and the telemetry (`Telemetry`, state/telemetry.hpp).
//
// After construction the settings, the graph and the graph cache never change; everything else
// is atomic or behind one of the locks named at its field. Lock order: `completion_order` before
// `running_frames` before `slot_states`, `buffered_packets` last; `pending_packets` and each
// `buffer_return_rx` entry are taken alone.

#include "base/fatal.hpp"
#include "graph/graph.hpp"
#include "runtime/exec/arg_resolution.hpp"
#include "runtime/exec/exec_context.hpp"
#include "runtime/net/network_state.hpp"
#include "runtime/slots/slot_state.hpp"
#include "runtime/state/graph_cache.hpp"
#include "runtime/state/race_points.hpp"
#include "runtime/state/run_config.hpp"
#include "runtime/state/telemetry.hpp"
#include "runtime/state/types.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

namespace quarn_core {
class SchedulerImpl;
class AsyncRecorder;
class DependencyCounter;
namespace time_buffer {
class TimeBufferManager;
}
namespace buffers {
class LockFreeResultMap;
}
}  // namespace quarn_core

namespace quarn_core::runtime {

class ResolutionStrategy;

// Everything the root is made of; see `SharedData::create`.
struct SharedDataParts {
  RuntimeConfig config;
  Graph graph;
  GraphCache graph_cache;
  std::shared_ptr<SchedulerImpl> scheduler;
  std::shared_ptr<DependencyCounter> dep_counter;
  std::shared_ptr<buffers::LockFreeResultMap> result_map;
  std::shared_ptr<ResolutionStrategy> strategy;
  std::size_t completion_capacity = 65536;
  std::size_t packet_capacity = 1;
  std::shared_ptr<time_buffer::TimeBufferManager> timing;
  std::shared_ptr<AsyncRecorder> recorder;
  Instant start{};
};

class SharedData {
 public:
  // Joins the parts into a new root. The slot tables are sized from `config.slots`. The state's
  // node executor is installed into a custom scheduler.
  static std::shared_ptr<SharedData> create(SharedDataParts parts);

  // Releases, in this order: graph, graph cache, slot data, shutdown flag, network side, execution
  // context (scheduler first), telemetry (timing front first). Node tasks reach this state through
  // a plain pointer: before anything is released every task the scheduler was given finishes and
  // a custom scheduler's workers are stopped.
  ~SharedData();

  SharedData(const SharedData&) = delete;
  SharedData& operator=(const SharedData&) = delete;

  const RuntimeConfig config;
  std::optional<Graph> graph;
  std::optional<GraphCache> graph_cache;
  std::optional<SlotData> slot_data;
  std::shared_ptr<std::atomic<bool>> shutdown;
  std::optional<NetworkInfra> network_infra;
  std::optional<ExecCtx> exec_ctx;
  std::optional<Telemetry> telemetry;
  // What argument resolution reads of the above, built once with the state.
  ResolutionView view;

  // Short hands for the hot path.
  SlotCounters& slot(std::size_t s) noexcept { return (*slot_data)[s]; }
  const NodeCacheEntry& node(std::size_t id) const noexcept { return graph_cache->node_cache[id]; }
  // The same, for an index that comes with a task: past the slots or the nodes is a fatal error.
  SlotCounters& checked_slot(std::size_t s) {
    base::check_index(s, config.slots);
    return slot(s);
  }
  const NodeCacheEntry& checked_node(std::size_t id) const {
    base::check_index(id, graph_cache->node_cache.size());
    return node(id);
  }
  bool is_shutdown() const noexcept { return shutdown->load(std::memory_order_acquire); }

 private:
  explicit SharedData(RuntimeConfig config);
};

}  // namespace quarn_core::runtime
