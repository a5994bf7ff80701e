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

#include "graph/func_reg.hpp"
#include "graph/graph.hpp"
#include "graph/graph_compiled.hpp"
#include "graph/json_structs.hpp"
#include "graph/obj_gen.hpp"
#include "sched/worker_range.hpp"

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

// The largest graph file that is read.
inline constexpr std::uint64_t kMaxGraphFileBytes = std::uint64_t{1} << 30;

// Reads the file at `path` and loads it. `workers` is the worker count ("$workers"); init and
// network functions are bound from `registry`. Only a regular file of at most kMaxGraphFileBytes
// is read: anything else is refused with "Cannot open graph file '{}': {}" (the system's text, or
// "not a regular file"), a larger file with "Graph file '{}' is larger than the limit of {} bytes
// (1 GiB)".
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
// Graph compilation: turns a loaded graph into the tables the runtime reads for every task
// (graph/graph_compiled.hpp).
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
