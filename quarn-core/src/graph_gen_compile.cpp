#include "graph_gen_compile.hpp"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <span>
#include <string_view>

#include "base/fatal.hpp"
#include "debug.hpp"
#include "func_reg.hpp"
#include "graph_dependency_counts.hpp"
#include "scheduler.hpp"

namespace quarn_core {

using runtime::ArgCacheBuild;
using runtime::NodeCacheEntry;
using runtime::NodeConditionCache;
using runtime::SuccEdge;

bool arg_templates_disabled_by_env() { return std::getenv("QUARN_DISABLE_ARG_TEMPLATES") != nullptr; }

GraphCompiled GraphSpec::compile(const SchedulerImpl& scheduler) && {
  return compile_graph(std::move(*this),
                       [&scheduler](const WorkerRangeSpec* spec) { return scheduler.get_affinity_group(spec); });
}

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

NodeFunction bind_function(const std::string& name) {
  const std::optional<NodeFunction> f = find_function(name);
  if (!f) base::fatal("Function '{}' not found in registry", name);
  return *f;
}

const Node& node_at(std::span<const Node> nodes, std::size_t id, const Node& owner) {
  if (id >= nodes.size()) base::fatal("Node '{}' names predecessor {}, which does not exist", owner.name, id);
  return nodes[id];
}

// The successor list of node x; empty beyond the end of the lists.
std::span<const NodeId> successors_of(const Graph& g, std::size_t x) {
  if (x >= g.successors.size()) return {};
  return g.successors[x];
}

std::uint64_t checked_total(std::uint64_t total, const Node& node) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(total, node.factor, &sum)) {
    base::fatal("Tasks per frame exceed {} at node '{}' (factor {})", std::numeric_limits<std::uint64_t>::max(),
                node.name, node.factor);
  }
  return sum;
}

// The entry of one node, before the flags that look at other nodes.
NodeCacheEntry node_entry(const Graph& g, const Node& node, const InitObjects& objects,
                          const absl::flat_hash_map<NodeId, std::uint64_t>& cond_position,
                          const std::vector<bool>& initial) {
  print_debug("Creating node cache entry for node {} name {}", node.id, node.name);
  NodeCacheEntry e;
  e.name = node.name;
  e.function_name = node.function;
  e.factor = node.factor;
  e.priority = kPriorityNormal;

  if (node.name == kNetworkNodeName) {
    // The received packets: no arguments, no call; the default function stands in.
    e.node_fn = CmTypes::default_pointer();
    return e;
  }

  const std::size_t n = g.nodes.size();
  runtime::check_arg_references(node.name, node.args, n, objects);
  if (node.condition) runtime::check_arg_references(node.name, node.condition->args, n, objects);

  ArgCacheBuild built = runtime::build_arg_cache(node.args, objects, /*skip_conditioned=*/true, node.name);
  e.pred_index_counts = runtime::pred_index_count_list(built.pred_index_counts);
  e.args = std::move(built.entry);

  if (const auto it = cond_position.find(node.id); it != cond_position.end()) {
    e.cond_index = it->second;
    e.condition_task = true;
  }
  e.initial = initial[node.id];

  e.node_fn = bind_function(node.function);
  if (node.condition) {
    NodeConditionCache c;
    c.args = runtime::build_arg_cache(node.condition->args, objects, /*skip_conditioned=*/false, node.name).entry;
    c.expected = node.condition->value;
    c.condition_fn = bind_function(node.condition->function);
    c.operation = node.condition->operation;
    e.condition = std::move(c);
  }
  return e;
}

// A one-to-one follower of its only result predecessor.
bool is_one_to_one(std::span<const Node> nodes, const Node& node, const NodeCacheEntry& e) {
  if (!e.resolve_on_worker || e.condition_task || node.name == kNetworkNodeName) return false;
  const Arg* only = nullptr;
  std::size_t results = 0;
  for (const Arg& arg : node.args) {
    if (arg.value.is(quarn_types::CmTag::Barrier)) return false;
    if (arg.value.is(quarn_types::CmTag::Res)) {
      ++results;
      only = &arg;
    }
  }
  if (results != 1 || !only->predecessor) return false;
  const Node& pred = node_at(nodes, only->predecessor->node, node);
  return node.factor == pred.factor && node.factor > 1;
}

// Argument templates stay off for a node that reads several predecessor instances through
// one result argument, unless their number is the node's factor.
bool keeps_arg_templates(const Node& node, const NodeCacheEntry& e) {
  if (node.name == kNetworkNodeName) return false;
  return std::none_of(e.args.res_preds.begin(), e.args.res_preds.end(), [&](const runtime::ResPredCache& r) {
    return !r.is_dep && r.indexes.size() >= 2 && r.indexes.size() != node.factor;
  });
}

[[noreturn]] void window_end_fatal(const Node& node, const Node& pred, std::int64_t last) {
  base::fatal(
      "Node '{}' reads predecessor '{}' through a window up to instance {}, beyond the last instance a successor edge "
      "can hold ({})",
      node.name, pred.name, last, runtime::kNoWindow - 2);
}

// The edge from `pred` to `succ`. Every value must fit its 32-bit field as it is: a cut
// factor could become a modulus of 0, a cut window or offset would select other instances, and a
// window below 0 would never match, so that the successor never became ready.
SuccEdge make_edge(const Node& pred, const Node& succ, const NodeCacheEntry& succ_entry,
                   const std::optional<PredWindow>& window, const std::optional<std::uint64_t>& group_by,
                   const std::optional<std::int64_t>& offset) {
  SuccEdge edge;
  if (succ.factor > kU32Max) {
    base::fatal("Node '{}' has factor {}, beyond the largest factor a successor edge holds ({})", succ.name,
                succ.factor, kU32Max);
  }
  edge.modulus = static_cast<std::uint32_t>(succ.factor);
  if (window) {
    const auto [lo, hi] = *window;
    if (lo < 0) {
      base::fatal("Node '{}' reads predecessor '{}' through a window starting at {}; a window must not start below 0",
                  succ.name, pred.name, lo);
    }
    // hi is exclusive, and kNoWindow itself means no window.
    if (hi >= static_cast<std::int64_t>(runtime::kNoWindow)) window_end_fatal(succ, pred, hi - 1);
    edge.lo = static_cast<std::uint32_t>(lo);
    edge.hi = static_cast<std::uint32_t>(hi);
  }
  if (group_by) {
    if (*group_by > kU32Max) {
      base::fatal("Node '{}' groups predecessor '{}' by {}, beyond the largest group a successor edge holds ({})",
                  succ.name, pred.name, *group_by, kU32Max);
    }
    edge.group_div = static_cast<std::uint32_t>(*group_by);
  }
  if (offset) {
    constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
    if (*offset < lo || *offset > hi) {
      base::fatal("Node '{}' reads predecessor '{}' at offset {}, outside the offsets a successor edge holds ({} to {})",
                  succ.name, pred.name, *offset, lo, hi);
    }
    edge.offset = static_cast<std::int32_t>(*offset);
    edge.target = true;
  }
  edge.succ = succ.id;
  edge.cond = succ_entry.condition_task;
  edge.one_to_one = succ_entry.one_to_one;
  return edge;
}

}  // namespace

GraphCompiled compile_graph(GraphSpec spec, AffinityLookup affinity_group, const CompileOptions& options) {
  const Graph& g = spec.graph;
  const InitObjects& objects = spec.init_objects;
  const std::span<const Node> nodes(g.nodes);
  const std::size_t n = nodes.size();

  // Graph invariants the steps below index with.
  if (g.successors.size() > n) {
    base::fatal("successor lists for {} nodes in a graph of {} nodes", g.successors.size(), n);
  }
  for (const auto& list : g.successors) {
    for (NodeId s : list) {
      if (s >= n) base::fatal("successor {} beyond the {} nodes of the graph", s, n);
    }
  }
  std::vector<bool> initial(n, false);
  for (NodeId id : g.initial_nodes) {
    if (id >= n) base::fatal("initial node {} beyond the {} nodes of the graph", id, n);
    initial[id] = true;
  }
  // Positions in the walk of the condition nodes: the walk `get_condition_indexes` makes.
  absl::flat_hash_map<NodeId, std::uint64_t> cond_position;
  for (NodeId id : g.condition_nodes) cond_position.emplace(id, cond_position.size());

  // The entries.
  std::vector<NodeCacheEntry> cache;
  cache.reserve(n);
  for (const Node& node : nodes) cache.push_back(node_entry(g, node, objects, cond_position, initial));

  // Successor counts and where single tasks resolve their successors.
  for (std::size_t x = 0; x < n; ++x) {
    const std::span<const NodeId> succs = successors_of(g, x);
    cache[x].successor_count = succs.size();
    cache[x].resolve_on_worker =
        std::none_of(succs.begin(), succs.end(), [&](NodeId s) { return nodes[s].condition.has_value(); });
  }

  // Results that some node reads, through its arguments or its node condition's arguments.
  // A node that reads a result only in its condition is not a successor of that predecessor, and
  // the result must be kept all the same, or the condition would wait for it forever.
  for (const Node& reader : nodes) {
    auto mark = [&](const std::vector<Arg>& args) {
      for (const Arg& arg : args) {
        if (!arg.value.is(quarn_types::CmTag::Res) || !arg.predecessor) continue;
        cache[node_at(nodes, arg.predecessor->node, reader).id].store_result = true;
      }
    };
    mark(reader.args);
    if (reader.condition) mark(reader.condition->args);
  }

  // One-to-one followers, priorities and worker groups.
  for (std::size_t k = 0; k < n; ++k) {
    const Node& node = nodes[k];
    NodeCacheEntry& e = cache[k];
    e.one_to_one = is_one_to_one(nodes, node, e);
    e.priority = node.priority;
    e.affinity_group = affinity_group(node.use_workers ? &*node.use_workers : nullptr);
  }

  // Result records and argument templates.
  const bool templates_disabled = options.arg_templates_disabled.value_or(arg_templates_disabled_by_env());
  for (std::size_t k = 0; k < n; ++k) {
    const Node& node = nodes[k];
    NodeCacheEntry& e = cache[k];
    e.args.res_preds = runtime::build_res_preds(node, node.args, /*skip_conditioned=*/true, nodes);
    if (node.condition && e.condition) {
      e.condition->args.res_preds =
          runtime::build_res_preds(node, node.condition->args, /*skip_conditioned=*/false, nodes);
    }
    e.use_arg_templates = !templates_disabled && keeps_arg_templates(node, e);
  }

  // Predecessor tables, each predecessor read through the argument that its dependency count
  // comes from.
  PredTable<PredWindow> windows(n, std::vector<std::optional<PredWindow>>(n));
  PredTable<std::uint64_t> group_by(n, std::vector<std::optional<std::uint64_t>>(n));
  PredTable<std::int64_t> offsets(n, std::vector<std::optional<std::int64_t>>(n));
  for (const Node& node : nodes) {
    for (const CountedPredecessor& cp : counted_predecessors(node)) {
      const Node& pred = node_at(nodes, cp.pred, node);
      const Predecessor& p = *cp.arg->predecessor;
      const std::vector<std::int64_t>& idx = p.indexes;
      if (!idx.empty() && (p.group_by || is_contiguous_window(idx, node.factor, pred.factor))) {
        const auto [lo, hi] = std::minmax_element(idx.begin(), idx.end());
        if (*hi == std::numeric_limits<std::int64_t>::max()) window_end_fatal(node, pred, *hi);
        windows[node.id][pred.id] = PredWindow{*lo, *hi + 1};
      }
      if (p.group_by) group_by[node.id][pred.id] = *p.group_by;
      if (!p.group_by && !cp.barrier && node.factor >= 2 && node.factor == pred.factor && idx.size() == 1) {
        offsets[node.id][pred.id] = idx.front();
      }
    }
  }

  // The successor arena.
  runtime::SuccessorArena arena;
  std::size_t edge_total = 0;
  for (const auto& list : g.successors) edge_total += list.size();
  if (edge_total > kU32Max) base::fatal("{} successor edges exceed the {} an arena holds", edge_total, kU32Max);
  arena.edges.reserve(edge_total);
  arena.ranges.reserve(n);
  for (std::size_t x = 0; x < n; ++x) {
    const auto start = static_cast<std::uint32_t>(arena.edges.size());
    for (NodeId s : successors_of(g, x)) {
      arena.edges.push_back(make_edge(nodes[x], nodes[s], cache[s], windows[s][x], group_by[s][x], offsets[s][x]));
    }
    arena.ranges.emplace_back(start, static_cast<std::uint32_t>(arena.edges.size()));
  }

  // Totals.
  std::uint64_t total_tasks = 0;
  std::uint64_t total_cond_tasks = 0;
  std::uint64_t max_factor = n == 0 ? 1 : 0;
  for (std::size_t k = 0; k < n; ++k) {
    const Node& node = nodes[k];
    if (cache[k].condition_task) {
      total_cond_tasks = checked_total(total_cond_tasks, node);
    } else if (!cache[k].initial) {
      total_tasks = checked_total(total_tasks, node);
    }
    max_factor = std::max(max_factor, node.factor);
  }

  std::vector<std::uint64_t> dep_counts = g.dependency_count_vec();

  GraphCompiled out;
  out.node_cache = std::move(cache);
  out.successor_arena = std::move(arena);
  out.pred_windows = std::move(windows);
  out.pred_group_by = std::move(group_by);
  out.pred_offsets = std::move(offsets);
  out.dep_counts = std::move(dep_counts);
  out.total_tasks_per_frame = total_tasks;
  out.total_cond_tasks_per_frame = total_cond_tasks;
  out.max_factor = max_factor;
  out.node_count = n;
  out.graph = std::move(spec.graph);
  out.objects = std::move(spec.init_objects);
  return out;
}

}  // namespace quarn_core
