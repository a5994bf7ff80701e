#include "runtime/resolve/conditions.hpp"

#include "base/debug.hpp"
#include "base/fatal.hpp"
#include "runtime/exec/arg_resolution.hpp"
#include "runtime/exec/input_gate.hpp"
#include "runtime/slots/slot_account.hpp"

#include <fmt/format.h>
#include <quarn_types/text_forms.hpp>

namespace quarn_core::runtime {

namespace {

// Eq and Neq compare by value equality. The value model has no order, so Gt and Lt never pass.
bool condition_holds(ConditionOp op, const CmTypes& got, const CmTypes& expected) noexcept {
  switch (op) {
    case ConditionOp::Eq: return got.eq(expected);
    case ConditionOp::Neq: return !got.eq(expected);
    case ConditionOp::Gt:
    case ConditionOp::Lt: break;
  }
  return false;
}

// Whether debug lines are wanted; their arguments that cost a text are built only then.
bool debug_on() noexcept { return base::log_enabled(base::Level::Debug, kDebugTarget); }

// The condition function's argument list of one evaluation; kept per thread so that evaluations
// allocate nothing once it has grown.
ArgList& condition_args() {
  static thread_local ArgList list = [] {
    ArgList l;
    l.reserve(16);
    return l;
  }();
  return list;
}

// One passed condition takes one spawn off the successor's remaining count (never below 0).
void count_spawn(SlotsCtx& shared, std::size_t slot, NodeId succ, std::size_t i, std::uint32_t g) {
  const NodeCacheEntry& e = shared.checked_node(succ);
  const auto [before, after] =
      take_spawn(shared.slot_data->remaining_spawns.at(slot, succ), g, static_cast<std::uint32_t>(e.factor));
  print_debug("Condition passed for node {} ({}) index {}: remaining spawns {} -> {}", succ, e.name, i, before, after);
}

bool evaluate_function(ExecCtx& shared, const NodeInfo& key, const NodeConditionCache& cond, const Node& node) {
  if (!node.condition) base::fatal("Node {} has a compiled condition but no condition in the graph", key.node_id);
  if (cond.condition_fn == nullptr) base::fatal("Node {} has a condition without a bound function", key.node_id);
  // The input gate let the candidate through with every result the condition reads stored: the
  // gathering below does not wait.
  ArgList& args = condition_args();
  if (gather_task_args(shared.view, key, cond.args, shared.config.workers, args) == Gathered::Stale) {
    print_debug("EVAL_COND stale: node={} index={} slot={}", key.node_id, key.index, key.slot);
    return false;
  }
  CmTypes result = cond.condition_fn(args.data(), args.size());
  const bool passed = condition_holds(node.condition->operation, result, node.condition->value);
  if (debug_on()) {
    print_debug("EVAL_COND: node={} index={} slot={} args={} result={} passed={}", key.node_id, key.index, key.slot,
                quarn_types::debug_string(args), quarn_types::debug_string(result), passed);
  }
  args.clear();
  return passed;
}

bool evaluate_arguments(ExecCtx& shared, const NodeInfo& key, const NodeCacheEntry& e, const Node& node,
                        const std::vector<std::vector<std::size_t>>& condition_indexes) {
  base::check_index(e.cond_index, condition_indexes.size());
  for (std::size_t k : condition_indexes[e.cond_index]) {
    base::check_index(k, node.args.size());
    const Arg& arg = node.args[k];
    if (!arg.condition) {
      base::fatal("Argument {} of node {} is listed as conditioned but has no condition", k, key.node_id);
    }
    bool stale = false;
    const std::optional<ArgList> values =
        collect_arg_result(arg, key.node_id, key.index, node.factor, key.slot, key.source_index, shared.view, stale);
    // An argument that resolves to no value cannot meet its condition.
    if (!values || values->empty()) return false;
    if (!condition_holds(arg.condition->operation, values->front(), arg.condition->value)) return false;
  }
  return true;
}

}  // namespace

bool settle_condition(ExecCtx& shared, NodeInfo& candidate,
                      const std::vector<std::vector<std::size_t>>& condition_indexes) {
  const NodeId succ = candidate.node_id;
  const NodeCacheEntry& e = shared.checked_node(succ);
  const auto& nodes = shared.graph->nodes;
  base::check_index(succ, nodes.size());
  const Node& node = nodes[succ];
  const bool passed = e.condition ? evaluate_function(shared, candidate, *e.condition, node)
                                  : evaluate_arguments(shared, candidate, e, node, condition_indexes);
  if (passed) {
    count_spawn(shared, candidate.slot, succ, candidate.index, candidate.generation);
    return true;
  }
  // The instance does not run in this frame. Its condition read only stored results, so a later
  // evaluation in the same frame would read the same values: the instance keeps its sent mark and
  // is not released (or evaluated) again. When something reads or follows it, it goes out settled
  // (its completion, counted then, releases what follows and settles what reads it); otherwise it
  // is counted off here.
  if (e.store_result || !shared.graph_cache->successor_arena.edges_of(succ).empty()) {
    candidate.skipped = true;
    return true;
  }
  count_down_pending_cond(shared, candidate.slot, 1);
  return false;
}

void release_held(ExecCtx& shared, std::size_t slot, NodeId node, std::size_t first, std::size_t count,
                  std::vector<HeldTask>& scratch, std::vector<NodeInfo>& out,
                  const std::vector<std::vector<std::size_t>>& condition_indexes) {
  scratch.clear();
  take_released(shared, slot, node, first, count, scratch);
  for (HeldTask& h : scratch) {
    // A task of an initial node was held by the worker that was to run it, before its condition
    // was evaluated: it goes out undecided and is decided where it runs (resolve/worker_step.cpp),
    // so that each of its instances is decided once, whichever thread releases it.
    const bool decide_here = h.condition && !h.task.skipped && !shared.checked_node(h.task.node_id).initial;
    if (!decide_here || settle_condition(shared, h.task, condition_indexes)) out.push_back(h.task);
  }
  scratch.clear();
}

}  // namespace quarn_core::runtime
