#pragma once
// The bottom of the runtime's root object (run/engine.hpp): what every part reads of the run and
// what never changes after construction, the settings (state/run_config.hpp), the graph and its
// compiled tables (`GraphCache`, state/graph_cache.hpp), plus the telemetry (state/telemetry.hpp)
// and the shutdown flag. Each part's context derives from it, one part above the other: `SlotsCtx`
// (slots/slots_ctx.hpp), `ExecCtx` (exec/exec_context.hpp), `ResolveCtx`
// (resolve/resolve_context.hpp), `NetCtx` (net/network_state.hpp) and the root `Engine`; a
// function takes the lowest of them it needs, and the root converts to each of them.

#include "base/fatal.hpp"
#include "graph/graph.hpp"
#include "runtime/state/graph_cache.hpp"
#include "runtime/state/race_points.hpp"
#include "runtime/state/run_config.hpp"
#include "runtime/state/telemetry.hpp"
#include "runtime/state/types.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

namespace quarn_core::runtime {

struct RunBase {
  RunBase(const RunBase&) = delete;
  RunBase& operator=(const RunBase&) = delete;

  const RuntimeConfig config;
  std::optional<Graph> graph;
  std::optional<GraphCache> graph_cache;
  std::shared_ptr<std::atomic<bool>> shutdown;
  std::optional<Telemetry> telemetry;

  const NodeCacheEntry& node(std::size_t id) const noexcept { return graph_cache->node_cache[id]; }
  // The same, for an index that comes with a task: past the nodes is a fatal error.
  const NodeCacheEntry& checked_node(std::size_t id) const {
    base::check_index(id, graph_cache->node_cache.size());
    return node(id);
  }
  bool is_shutdown() const noexcept { return shutdown->load(std::memory_order_acquire); }

 protected:
  explicit RunBase(RuntimeConfig c) : config(c), shutdown(std::make_shared<std::atomic<bool>>(false)) {}
  ~RunBase() = default;
};

}  // namespace quarn_core::runtime
