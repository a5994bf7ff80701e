#pragma once
// The root of all runtime state, shared by every runtime thread behind one shared handle. It
// only joins the parts, each declared beside the code that owns it: the run's settings
// (state/run_config.hpp), the graph and its compiled tables (`GraphCache`, state/graph_cache.hpp),
// the per-slot counters and tables (`SlotData`, slots/slot_state.hpp), the network side
// (`NetworkInfra`, net/network_state.hpp), the scheduler and the result store (`ExecCtx`,
// exec/exec_context.hpp), the completion queue and resolution's engines (`ResolveCtx`,
// resolve/resolve_context.hpp) and the telemetry (`Telemetry`, state/telemetry.hpp). Each part's
// context is a base of it, the lowest first (`RunBase`, `SlotsCtx`, `ExecCtx`, `ResolveCtx`,
// `NetCtx`; state/run_base.hpp says which holds what), so an `Engine&` is any of them.
//
// After construction the settings, the graph and the graph cache never change; everything else
// is atomic or behind one of the locks named at its field. Lock order: `completion_order` before
// `running_frames` before `slot_states`, `buffered_packets` last; `pending_packets` and each
// `buffer_return_rx` entry are taken alone.

#include "runtime/net/network_state.hpp"

#include <cstddef>
#include <memory>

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

// Everything the root is made of; see `Engine::create`.
struct EngineParts {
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

class Engine : public NetCtx {
 public:
  // Joins the parts into a new root. The slot tables are sized from `config.slots`. The state's
  // node executor is installed into a custom scheduler.
  static std::shared_ptr<Engine> create(EngineParts parts);

  // Releases, in this order: graph, graph cache, slot data, shutdown flag, network side, the
  // execution side's and resolution's engines (scheduler first, `ResolveCtx::release_engines`),
  // the resolution bell, telemetry (timing front first). Node tasks reach this state through
  // a plain pointer: before anything is released every task the scheduler was given finishes and
  // a custom scheduler's workers are stopped.
  ~Engine();

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

 private:
  Engine(RuntimeConfig config, std::size_t completion_capacity);
};

}  // namespace quarn_core::runtime
