/*
 * Moves the compiled per-node tables, successor edges, init objects and per-frame totals into the
 * runtime's cache. The three predecessor tables go behind shared const handles.
 */
#include "runtime/state/graph_cache.hpp"

#include <utility>

namespace quarn_core::runtime {

GraphCache make_graph_cache(GraphCompiled& compiled) {
  GraphCache c;
  c.node_cache = std::move(compiled.node_cache);
  c.successor_arena = std::move(compiled.successor_arena);
  for (SuccEdge& edge : c.successor_arena.edges) {
    // Each edge copies its successor's flag; a successor id past node_cache gives false instead of
    // an out-of-range read.
    edge.inputs_follow_count = edge.succ < c.node_cache.size() && c.node_cache[edge.succ].inputs_follow_count;
  }
  c.pred_windows = std::make_shared<const PredTable<PredWindow>>(std::move(compiled.pred_windows));
  c.pred_group_by = std::make_shared<const PredTable<std::uint64_t>>(std::move(compiled.pred_group_by));
  c.pred_offsets = std::make_shared<const PredTable<std::int64_t>>(std::move(compiled.pred_offsets));
  c.init_objects = std::move(compiled.objects);
  c.total_tasks_per_frame = compiled.total_tasks_per_frame;
  c.total_cond_tasks_per_frame = compiled.total_cond_tasks_per_frame;
  return c;
}

}  // namespace quarn_core::runtime
