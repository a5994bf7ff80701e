/*
 * Builds the completion queue and releases the shared parts in a fixed order: scheduler, then both
 * queue ends, then the dependency counter, result store and strategy.
 */
#include "runtime/exec/exec_context.hpp"

#include <utility>

namespace quarn_core::runtime {

// A capacity of 0 is raised to 1, so the bounded queue holds at least one entry.
ExecCtx::ExecCtx(std::size_t completion_capacity)
    : ExecCtx(base::bounded<NodeInfo>(completion_capacity == 0 ? 1 : completion_capacity)) {}

ExecCtx::ExecCtx(std::pair<base::Sender<NodeInfo>, base::Receiver<NodeInfo>> queue)
    : completion_tx(std::move(queue.first)), completion_rx(std::move(queue.second)) {}

ExecCtx::~ExecCtx() {
  scheduler.reset();
  {
    // Moving both ends into locals of this block drops the queue here, before the result store.
    base::Sender<NodeInfo> tx = std::move(completion_tx);
    base::Receiver<NodeInfo> rx = std::move(completion_rx);
  }
  dep_counter.reset();
  result_map.reset();
  strategy.reset();
}

}  // namespace quarn_core::runtime
