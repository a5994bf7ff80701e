#pragma once
// Graph loading: the graph file's records given their meaning. Reads the file, builds the init
// objects, the network section and its "$network" pseudo-node, the nodes and the post nodes,
// and returns the loaded graph with its init objects.

#include <absl/functional/function_ref.h>
#include <tl/expected.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "func_reg.hpp"
#include "graph.hpp"
#include "json_structs.hpp"
#include "obj_gen.hpp"
#include "runtime/node_cache.hpp"
#include "runtime/successor_arena.hpp"
#include "worker_range.hpp"

namespace quarn_core {

struct GraphCompiled;
class SchedulerImpl;

// The loaded graph and its init objects (objects 0 and 1 are the placeholders of "$index" and
// "$workers"; the graph file's objects follow from 2 in file order).
struct GraphSpec {
  Graph graph;
  InitObjects init_objects;

  // Compiles the graph for this scheduler's worker groups; the graph and the init objects move
  // into the result.
  GraphCompiled compile(const SchedulerImpl& scheduler, const FunctionRegistry& registry = builtin_registry()) &&;
};

// Reads the file at `path` and loads it. `workers` is the worker count ("$workers"); init and
// network functions are bound from `registry`.
tl::expected<GraphSpec, LoadError> from_json(std::string_view path, std::uint64_t workers,
                                             const FunctionRegistry& registry = builtin_registry());
// Loads a graph file's text.
tl::expected<GraphSpec, LoadError> from_json_str(std::string_view text, std::uint64_t workers,
                                                 const FunctionRegistry& registry = builtin_registry());

// The longest packet a network section may give: the most a UDP datagram carries.
inline constexpr std::uint64_t kMaxPacketLength = 65527;

// ---- the steps, in load order ---------------------------------------------------------------

// The network section (the node names are still empty when it is read).
tl::expected<GraphNetworkConfig, LoadError> parse_network_config(const NetworkConfigJson& json, LoadContext& ctx);
// The "$network" pseudo-node for a network section.
Node network_node(const GraphNetworkConfig& config);
// One node; its id is 0 (the loader sets it).
tl::expected<Node, LoadError> parse_single_node(const NodeJson& json, LoadContext& ctx);
// One argument of a node, loop, node condition or network index function.
tl::expected<Arg, LoadError> parse_arg(const ArgJson& json, LoadContext& ctx);
// The index list of a predecessor named `pred_name`, by the index grammar (list, range, single).
tl::expected<std::vector<std::int64_t>, LoadError> parse_indexes(std::string_view text, std::string_view pred_name,
                                                                 LoadContext& ctx);
// The post nodes, ids from 0 in file order (not yet added to a graph).
tl::expected<std::vector<Node>, LoadError> parse_post_nodes(const std::vector<NodeJson>& json, LoadContext& ctx);

// Maps "Eq", "Neq", "Gt", "Lt" (exactly) to the operation.
std::optional<ConditionOp> parse_condition_op(std::string_view text) noexcept;
// "high" -> 0, "low" -> 2, anything else 1.
std::uint8_t parse_priority(const std::optional<std::string>& text) noexcept;

// ---- compilation ----------------------------------------------------------------------------
// Graph compilation: turns a loaded graph into the tables the runtime reads for every task — one
// cache entry per node with its bound functions and argument caches, the flags that steer dispatch
// and resolution, the predecessor tables, the flat successor edges, the dependency counts and the
// per-frame task totals.
// Predecessor instances lo .. hi - 1.
using PredWindow = std::pair<std::int64_t, std::int64_t>;

// A table indexed first by the node that owns the argument, then by the predecessor id:
// `table[n][p]` is the entry of node n for predecessor p, absent where n has no such relation.
// Only the predecessors a node names are stored (sorted by id), so the table grows with the
// arguments of the graph, not with the square of its node count.
template <class T>
class PredTable {
 public:
  struct Entry {
    NodeId pred = 0;
    T value{};
    bool operator==(const Entry&) const = default;
  };

  // The entries of one node.
  class Row {
   public:
    Row() = default;
    explicit Row(std::span<const Entry> entries) : entries_(entries) {}
    // The entry for predecessor `pred`; absent beyond the node ids too.
    std::optional<T> operator[](std::size_t pred) const {
      const auto it = std::lower_bound(entries_.begin(), entries_.end(), pred,
                                       [](const Entry& e, std::size_t p) { return e.pred < p; });
      if (it == entries_.end() || it->pred != pred) return std::nullopt;
      return it->value;
    }
    std::span<const Entry> entries() const noexcept { return entries_; }

   private:
    std::span<const Entry> entries_;
  };

  PredTable() = default;
  explicit PredTable(std::size_t node_count) : rows_(node_count) {}

  std::size_t size() const noexcept { return rows_.size(); }  // the node count
  // The row of node `node`; empty beyond the node ids.
  Row operator[](std::size_t node) const {
    if (node >= rows_.size()) return Row{};
    return Row(rows_[node]);
  }
  // Sets (or overwrites) node `node`'s entry for predecessor `pred`; `node` must be below size().
  void set(std::size_t node, NodeId pred, T value) {
    std::vector<Entry>& row = rows_.at(node);
    const auto it = std::lower_bound(row.begin(), row.end(), pred, [](const Entry& e, NodeId p) { return e.pred < p; });
    if (it != row.end() && it->pred == pred) {
      it->value = std::move(value);
    } else {
      row.insert(it, Entry{pred, std::move(value)});
    }
  }
  // Entries in all.
  std::size_t entry_count() const noexcept {
    std::size_t total = 0;
    for (const auto& row : rows_) total += row.size();
    return total;
  }

  bool operator==(const PredTable&) const = default;

 private:
  std::vector<std::vector<Entry>> rows_;
};

struct GraphCompiled {
  Graph graph;
  std::vector<runtime::NodeCacheEntry> node_cache;  // entry k belongs to node k
  runtime::SuccessorArena successor_arena;
  PredTable<PredWindow> pred_windows;      // the window of P's instances that N's argument from P covers
  PredTable<std::uint64_t> pred_group_by;  // the group_by of N's argument from P
  PredTable<std::int64_t> pred_offsets;    // the single index of N's argument from P used as a fixed offset
  InitObjects objects;
  std::vector<std::uint64_t> dep_counts;         // per node
  std::uint64_t total_tasks_per_frame = 0;       // factors of the nodes neither initial nor condition tasks
  std::uint64_t total_cond_tasks_per_frame = 0;  // factors of the condition-task nodes
  std::uint64_t max_factor = 1;                  // the largest node factor, 1 without nodes
  std::uint64_t node_count = 0;
};

// The most instances one frame holds, summed over the nodes ("$network" included); also the
// largest factor of a post node. Every frame slot keeps a result cell, a sent mark and a share
// of the dependency counters per instance, and every instance is one task per frame: a graph
// beyond this would spend gigabytes and minutes on a frame, where it should be refused at once.
inline constexpr std::uint64_t kMaxInstancesPerFrame = std::uint64_t{1} << 20;

// The scheduler's worker group for a node's worker spec (nullptr: the node has none).
using AffinityLookup = absl::FunctionRef<std::size_t(const WorkerRangeSpec*)>;

struct CompileOptions {
  // Whether QUARN_DISABLE_ARG_TEMPLATES is present; nullopt reads the environment (once per
  // compilation).
  std::optional<bool> arg_templates_disabled;
  // Where node and condition functions are bound from.
  const FunctionRegistry* registry = &builtin_registry();
};

// Whether the environment holds QUARN_DISABLE_ARG_TEMPLATES, with any value (the empty one too).
bool arg_templates_disabled_by_env();

// Compiles `spec`, asking `affinity_group` for each node's worker group. A function name missing
// from the registry, a reference to nothing, a value that does not fit a successor edge, a graph
// beyond `kMaxInstancesPerFrame`, a node with instances that waits for a predecessor without any,
// and a grouped read of a predecessor instance that does not exist are fatal errors naming the
// node.
GraphCompiled compile_graph(GraphSpec spec, AffinityLookup affinity_group, const CompileOptions& options = {});

}  // namespace quarn_core
