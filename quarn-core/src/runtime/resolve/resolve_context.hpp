#pragma once
// What resolution sees of the run, `ResolveCtx`: the execution side's context below it
// (exec/exec_context.hpp) and resolution's engines, the dependency counter, the resolution
// strategy and the completion queue from the workers to the resolution threads.

#include "base/channel.hpp"
#include "runtime/exec/exec_context.hpp"
#include "runtime/state/types.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace quarn_core {
class DependencyCounter;
namespace buffers {
class NodeDependencyEntry;
}
}  // namespace quarn_core

namespace quarn_core::runtime {

class ResolutionStrategy;

// The context of resolution (the worker's step, the walk, batches, conditions, frame
// completion): everything of the run but the network side (`NetCtx`, net/network_state.hpp). The
// root `Engine` (run/engine.hpp) derives from it and converts to it.
struct ResolveCtx : ExecCtx {
  base::Sender<NodeInfo> completion_tx;
  base::Receiver<NodeInfo> completion_rx;
  std::shared_ptr<DependencyCounter> dep_counter;
  std::atomic<std::uint64_t> init_claimed{0};
  std::shared_ptr<ResolutionStrategy> strategy;
  // Completions a worker gave up on because the run was shutting down and the queue stayed full.
  std::atomic<std::uint64_t> completion_drops{0};
  // The dependency counter's entries, slot after slot, `plain_row` to a slot, for the worker's
  // planned releases (successor_release.hpp `dep_row`); set with the plans of the graph cache's
  // entries (`prepare_worker_steps`, worker_step.hpp), null where no node takes one.
  buffers::NodeDependencyEntry* plain_entries = nullptr;
  std::size_t plain_row = 0;

 protected:
  // A completion queue of `completion_capacity` (at least 1) and empty handles.
  ResolveCtx(RuntimeConfig config, std::size_t completion_capacity);
  ~ResolveCtx() = default;

 private:
  ResolveCtx(RuntimeConfig config, std::pair<base::Sender<NodeInfo>, base::Receiver<NodeInfo>> queue);

 protected:
  // Releases the engines of this context and of the execution side's below, in this order: the
  // scheduler, the completion queue, the dependency counter, the result store, the strategy, then
  // the node executors and the node costs. The root calls it where the order among its parts
  // wants it (see ~Engine).
  void release_engines() noexcept;
};

}  // namespace quarn_core::runtime
