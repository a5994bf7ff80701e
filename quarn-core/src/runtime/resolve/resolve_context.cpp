/*
 * Builds resolution's context around a bounded completion queue of NodeInfo and releases its
 * engines in a fixed order.
 */
#include "runtime/resolve/resolve_context.hpp"

#include <utility>

namespace quarn_core::runtime {

ResolveCtx::ResolveCtx(RuntimeConfig config, std::size_t completion_capacity)
    : ResolveCtx(config, base::bounded<NodeInfo>(completion_capacity == 0 ? 1 : completion_capacity)) {}

ResolveCtx::ResolveCtx(RuntimeConfig config, std::pair<base::Sender<NodeInfo>, base::Receiver<NodeInfo>> queue)
    : ExecCtx(config), completion_tx(std::move(queue.first)), completion_rx(std::move(queue.second)) {}

void ResolveCtx::release_engines() noexcept {
  scheduler.reset();
  {
    base::Sender<NodeInfo> tx = std::move(completion_tx);
    base::Receiver<NodeInfo> rx = std::move(completion_rx);
  }
  dep_counter.reset();
  result_map.reset();
  strategy.reset();
  node_executor = nullptr;
  node_runner = {};
  node_costs.reset();
}

}  // namespace quarn_core::runtime
