#include "runtime/resolve/batch_resolution.hpp"

#include "base/fatal.hpp"
#include "runtime/exec/result_map.hpp"
#include "base/debug.hpp"
#include "runtime/resolve/dependency_counter.hpp"
#include "runtime/exec/arg_resolution.hpp"
#include "runtime/exec/input_gate.hpp"
#include "runtime/exec/scheduling.hpp"
#include "runtime/exec/task_execution.hpp"
#include "runtime/slots/slot_account.hpp"

#include <fmt/format.h>
#include <quarn_types/text_forms.hpp>

#include <algorithm>
#include <string>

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

// (index - offset) mod modulus in 0 .. modulus - 1; modulus > 0.
std::size_t target_of(std::size_t index, std::int32_t offset, std::uint32_t modulus) noexcept {
  const __int128 v = static_cast<__int128>(index) - offset;
  __int128 r = v % modulus;
  if (r < 0) r += modulus;
  return static_cast<std::size_t>(r);
}

// Whether debug lines are wanted; their arguments that cost a text are built only then.
bool debug_on() noexcept { return base::log_enabled(base::Level::Debug, kDebugTarget); }

// "[(3, 0), (3, 1)]": the (node id, index) pairs of the tasks.
std::string scheduled_text(const std::vector<NodeInfo>& tasks) {
  std::string out = "[";
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (i != 0) out += ", ";
    fmt::format_to(std::back_inserter(out), "({}, {})", tasks[i].node_id, tasks[i].index);
  }
  out += ']';
  return out;
}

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
void count_spawn(SharedData& shared, std::size_t slot, NodeId succ, std::size_t i, std::uint32_t g) {
  const NodeCacheEntry& e = shared.checked_node(succ);
  const auto [before, after] =
      take_spawn(shared.slot_data->remaining_spawns.at(slot, succ), g, static_cast<std::uint32_t>(e.factor));
  print_debug("Condition passed for node {} ({}) index {}: remaining spawns {} -> {}", succ, e.name, i, before, after);
}

bool evaluate_function(SharedData& shared, const NodeInfo& key, const NodeConditionCache& cond, const Node& node) {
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

bool evaluate_arguments(SharedData& shared, const NodeInfo& key, const NodeCacheEntry& e, const Node& node,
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

bool settle_condition(SharedData& shared, NodeInfo& candidate,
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

void release_held(SharedData& shared, std::size_t slot, NodeId node, std::size_t first, std::size_t count,
                  std::vector<HeldTask>& scratch, std::vector<NodeInfo>& out,
                  const std::vector<std::vector<std::size_t>>& condition_indexes) {
  scratch.clear();
  take_released(shared, slot, node, first, count, scratch);
  for (HeldTask& h : scratch) {
    if (h.task.skipped || !h.condition || settle_condition(shared, h.task, condition_indexes)) out.push_back(h.task);
  }
  scratch.clear();
}

namespace {

class BatchResolver {
 public:
  BatchResolver(SharedData& shared, const ThreadCtx& thread, BatchInnerBuffers& bufs)
      : shared_(shared),
        cfg_(shared.config),
        deps_(*shared.exec_ctx->dep_counter),
        thread_(thread),
        bufs_(bufs),
        fanout_bulk_(!cfg_.no_fanout_bulk && (!cfg_.inline_continuation || cfg_.workers == 1)) {}

  void run(std::vector<Completion>& batch) {
    bufs_.pending_dispatch.clear();
    for (Completion& item : batch) {
      resolve(item.first, item.second);
      if (bufs_.pending_dispatch.size() >= cfg_.sched_flush_threshold) flush();
    }
    batch.clear();
    if (!bufs_.pending_dispatch.empty()) flush();
  }

 private:
  void flush() {
    dispatch_nodes(shared_, bufs_.pending_dispatch, thread_);
    bufs_.pending_dispatch.clear();
  }

  void resolve(const NodeInfo& c, std::optional<CmTypes>& value) {
    if (c.is_post) {
      if (value) shared_.exec_ctx->result_map->set(c, std::move(*value));
      return;
    }
    SlotCounters& sc = shared_.checked_slot(c.slot);
    const bool carried = value.has_value();
    if (carried) {
      shared_.exec_ctx->result_map->set(c, std::move(*value));
      // The slot was raised before this result was stored: a read-modify-write of its processing
      // count now orders the store before this resolution's look at the held tasks (input_gate.hpp).
      touch_hold(sc);
    }

    const NodeCacheEntry& e = shared_.checked_node(c.node_id);
    const std::uint64_t prev = count_done(shared_, sc, c.slot, e, 1);
    if (e.condition_task && (prev < 11 || prev % 100 == 0)) {
      print_debug("COND task completed: slot={}, node_id={} ({}), prev_pending_cond={}, new={}", c.slot, c.node_id,
                  e.name, prev, prev == 0 ? 0 : prev - 1);
    }

    bufs_.ready_tasks.clear();
    const std::uint32_t g = sc.current_generation();
    for (const SuccEdge& edge : shared_.graph_cache->successor_arena.edges_of(c.node_id)) resolve_edge(c, edge, g);
    // A stored result may complete the reads of held tasks.
    if (carried || e.store_result) {
      release_held(shared_, c.slot, c.node_id, c.index, c.count < 2 ? 1 : c.count, bufs_.released, bufs_.ready_tasks,
                   thread_.conditions());
    }

    bufs_.pending_dispatch.insert(bufs_.pending_dispatch.end(), bufs_.ready_tasks.begin(), bufs_.ready_tasks.end());
    if (debug_on()) {
      print_debug("Thread {} -- Processed node {} in slot {}, scheduled: {}", thread_.thread_index, c.node_id, c.slot,
                  scheduled_text(bufs_.ready_tasks));
    }
  }

  // A released task goes to `ready_tasks` through the input gate; with `condition` its condition
  // is evaluated once its reads are stored, here or by the resolution that releases it.
  void offer(NodeInfo t, bool condition) {
    std::vector<NodeInfo>& also = bufs_.also;
    also.clear();
    if (admit_or_hold(shared_, t, condition, also)) also.insert(also.begin(), t);
    for (NodeInfo& r : also) {
      if (r.skipped || !condition || settle_condition(shared_, r, thread_.conditions())) bufs_.ready_tasks.push_back(r);
    }
  }

  void resolve_edge(const NodeInfo& c, const SuccEdge& edge, std::uint32_t g) {
    const std::size_t index = c.index;
    const std::size_t slot = c.slot;
    if (edge.hi != kNoWindow && (index < edge.lo || index >= edge.hi)) {
      print_debug("SUCC_FILTER: pred={} index={} succ={} FILTERED", c.node_id, index, edge.succ);
      return;
    }
    if (edge.cond) {
      const std::uint64_t word =
          shared_.slot_data->remaining_spawns.at(slot, edge.succ).load(std::memory_order_seq_cst);
      const std::uint32_t remaining = word_generation(word) == g ? word_count(word) : edge.modulus;
      print_debug("COND_CHECK: pred={} index={} succ={} ({}) remaining_spawns={} slot_gen={} stored_gen={}", c.node_id,
                  index, edge.succ, shared_.checked_node(edge.succ).name, remaining, g, word_generation(word));
      if (remaining == 0) return;
    }
    std::optional<std::size_t> target;
    if (edge.target) {
      // A successor without instances has no target instance: the edge releases nothing.
      if (edge.modulus == 0) return;
      target = target_of(index, edge.offset, edge.modulus);
    }
    std::optional<std::size_t> group;
    if (edge.group_div != 0) group = (index - edge.lo) / edge.group_div;

    std::vector<std::size_t>& ready = bufs_.ready_indices;
    deps_.decrease_and_get_ready_into(slot, edge.succ, g, group, 1, target, ready);
    print_debug("DECREMENT: pred={} index={} succ={} ({}) ready_count={}", c.node_id, index, edge.succ,
                shared_.checked_node(edge.succ).name, ready.size());

    if (!edge.cond && edge.one_to_one && fanout_bulk_) {
      fan_out(c, edge, g);
      return;
    }
    for (std::size_t i : ready) {
      NodeInfo t;
      t.slot = slot;
      t.index = i;
      t.count = 1;
      t.source_index = index;
      t.generation = g;
      t.node_id = edge.succ;
      t.is_post = false;
      offer(t, edge.cond);
    }
  }

  // All N instances of the successor at once, as min(workers, N) (at least 1) bulk tasks, when the
  // last one-to-one arrival of the frame comes in.
  void fan_out(const NodeInfo& c, const SuccEdge& edge, std::uint32_t g) {
    const std::size_t n = bufs_.ready_indices.size();
    if (n == 0) return;
    const std::uint64_t total = add_fanout_arrivals(shared_.slot_data->fanout_counts.at(c.slot, edge.succ), g, n);
    const std::size_t all = edge.modulus;
    if (total < all) return;
    NodeInfo proto;
    proto.slot = c.slot;
    proto.source_index = c.index;
    proto.generation = g;
    proto.node_id = edge.succ;
    proto.is_post = false;
    std::vector<NodeInfo>& split = bufs_.split;
    split.clear();
    append_split(split, proto, 0, all, std::max<std::size_t>(1, std::min<std::size_t>(cfg_.workers, all)));
    for (const NodeInfo& t : split) offer(t, false);
  }

  SharedData& shared_;
  const RuntimeConfig& cfg_;
  DependencyCounter& deps_;
  ThreadCtx thread_;
  BatchInnerBuffers& bufs_;
  bool fanout_bulk_;
};

}  // namespace

bool holds_in_flight_unit(const SharedData& shared, const NodeInfo& completion) noexcept {
  if (completion.is_post || completion.slot >= shared.config.slots) return false;
  const bool network_node = shared.graph->network_config != nullptr && completion.node_id == 0;
  return !network_node;
}

void process_batch_inner(SharedData& shared, std::vector<Completion>& batch, const ThreadCtx& thread,
                         BatchInnerBuffers& bufs) {
  BatchResolver(shared, thread, bufs).run(batch);
}

}  // namespace quarn_core::runtime
