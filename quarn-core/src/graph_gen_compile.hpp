#pragma once
// Graph compilation: turns a loaded graph into the tables the runtime reads for every task — one
// cache entry per node with its bound functions and argument caches, the flags that steer dispatch
// and resolution, the predecessor tables, the flat successor edges, the dependency counts and the
// per-frame task totals.

#include <absl/functional/function_ref.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "graph_gen.hpp"
#include "runtime/node_cache.hpp"
#include "runtime/successor_arena.hpp"
#include "worker_range.hpp"

namespace quarn_core {

// A square table indexed first by the node that owns the argument, then by the predecessor id.
template <class T>
using PredTable = std::vector<std::vector<std::optional<T>>>;
// Predecessor instances lo .. hi - 1.
using PredWindow = std::pair<std::int64_t, std::int64_t>;

struct GraphCompiled {
  Graph graph;
  std::vector<runtime::NodeCacheEntry> node_cache;  // entry k belongs to node k
  runtime::SuccessorArena successor_arena;
  PredTable<PredWindow> pred_windows;       // the window of P's instances that N's argument from P covers
  PredTable<std::uint64_t> pred_group_by;   // the group_by of N's argument from P
  PredTable<std::int64_t> pred_offsets;     // the single index of N's argument from P used as a fixed offset
  InitObjects objects;
  std::vector<std::uint64_t> dep_counts;    // per node
  std::uint64_t total_tasks_per_frame = 0;       // factors of the nodes neither initial nor condition tasks
  std::uint64_t total_cond_tasks_per_frame = 0;  // factors of the condition-task nodes
  std::uint64_t max_factor = 1;                  // the largest node factor, 1 without nodes
  std::uint64_t node_count = 0;
};

// The scheduler's worker group for a node's worker spec (nullptr: the node has none).
using AffinityLookup = absl::FunctionRef<std::size_t(const WorkerRangeSpec*)>;

struct CompileOptions {
  // Whether QUARN_DISABLE_ARG_TEMPLATES is present; nullopt reads the environment (once per
  // compilation).
  std::optional<bool> arg_templates_disabled;
};

// Whether the environment holds QUARN_DISABLE_ARG_TEMPLATES, with any value (the empty one too).
bool arg_templates_disabled_by_env();

// Compiles `spec`, asking `affinity_group` for each node's worker group. A function name missing
// from the registry, a reference to nothing and a value that does not fit a successor edge are
// fatal errors naming the node.
GraphCompiled compile_graph(GraphSpec spec, AffinityLookup affinity_group, const CompileOptions& options = {});

}  // namespace quarn_core
