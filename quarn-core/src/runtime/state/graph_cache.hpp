#pragma once
// The compiled tables the runtime reads for every task, moved out of the compiled graph when the
// runtime is built; read-only (and shared without locks) afterwards.

#include "graph/graph_compiled.hpp"
#include "graph/node_cache.hpp"
#include "graph/successor_arena.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace quarn_core::runtime {

struct GraphCache {
  std::vector<NodeCacheEntry> node_cache;  // by node id
  SuccessorArena successor_arena;
  // The compiled predecessor tables, each behind its own handle: windows, group_by (read by
  // argument resolution), fixed offsets.
  std::shared_ptr<const PredTable<PredWindow>> pred_windows;
  std::shared_ptr<const PredTable<std::uint64_t>> pred_group_by;
  std::shared_ptr<const PredTable<std::int64_t>> pred_offsets;
  InitObjects init_objects;
  std::size_t total_tasks_per_frame = 0;
  std::size_t total_cond_tasks_per_frame = 0;
  // The graph's condition-index table (Graph::get_condition_indexes), for the workers that
  // evaluate the condition of a task the input gate held; set by Engine::create.
  std::vector<std::vector<std::size_t>> condition_indexes;
  // A number no other runtime of the process has (set by Engine::create): what a thread keeps
  // per node id across tasks (argument templates) belongs to the cache of this number.
  std::uint64_t id = 0;
};

// Moves the compiled per-node tables, predecessor tables, init objects and totals out of
// `compiled` (its graph and dependency counts stay).
GraphCache make_graph_cache(GraphCompiled& compiled);

}  // namespace quarn_core::runtime
