#include "runtime/exec/input_gate.hpp"

#include "base/fatal.hpp"
#include "runtime/exec/result_map.hpp"
#include "runtime/exec/arg_resolution.hpp"

#include <algorithm>

namespace quarn_core::runtime {

namespace {

constexpr std::size_t kNoInstance = static_cast<std::size_t>(-1);

// Instance count a task stands for: a single task is one instance.
std::uint64_t instances_of(const NodeInfo& t) noexcept { return t.count < 2 ? 1 : t.count; }

// Passes each predecessor instance that one Res argument gives instance i (released by
// predecessor instance `source_index`) to `visit(pred, instance)`, by the rules the argument
// gathering fetches by, until `visit` returns false (then false). An argument that reads no
// instance of its predecessor (a factor of 0, a group beyond the predecessor) passes kNoInstance:
// the reader reports the broken graph.
template <class Visit>
bool for_each_fetch_read(const SharedData& shared, const PredFetch& f, std::size_t i, std::size_t source_index,
                         Visit& visit) {
  const std::size_t m = f.offsets.size();
  if (m == 0) return true;
  if (f.pred_factor == 0) return visit(f.pred, kNoInstance);
  const auto at = [&](std::int64_t o) {
    return static_cast<std::size_t>(find_pred_index(static_cast<std::int64_t>(i), o, f.pred_factor));
  };
  if (m == 1) {
    if (f.owner_group_size && *f.owner_group_size != 0) {
      return visit(f.pred, grouped_pred_instance(f, i, shared.view).value_or(kNoInstance));
    }
    return visit(f.pred, at(f.offsets[0]));
  }
  if (m == f.owner_factor) return visit(f.pred, source_index % f.pred_factor);
  for (std::int64_t o : f.offsets) {
    if (!visit(f.pred, at(o))) return false;
  }
  return true;
}

// The same for every cached Res argument (Dep arguments read nothing).
template <class Visit>
bool for_each_read(const SharedData& shared, std::span<const ResPredCache> preds, std::size_t i,
                   std::size_t source_index, Visit&& visit) {
  for (const ResPredCache& r : preds) {
    if (r.is_dep) continue;
    if (!for_each_fetch_read(shared, pred_fetch_of(r), i, source_index, visit)) return false;
  }
  return true;
}

// The same for what the condition of condition node `succ` reads: its condition function's
// result arguments, or else its conditioned arguments (which the node's own argument cache
// leaves out).
template <class Visit>
bool for_each_condition_read(const SharedData& shared, NodeId succ, std::size_t i, std::size_t source_index,
                             Visit&& visit) {
  const NodeCacheEntry& e = shared.node(succ);
  if (e.condition) return for_each_read(shared, e.condition->args.res_preds, i, source_index, visit);
  const auto& nodes = shared.graph->nodes;
  const Node& node = nodes[succ];
  for (const Arg& a : node.args) {
    if (!a.condition || !a.predecessor) continue;
    const std::optional<std::size_t> pred = a.value.as_res();
    if (!pred || *pred >= nodes.size()) continue;
    PredFetch f;
    f.pred = static_cast<NodeId>(*pred);
    f.pred_factor = nodes[*pred].factor;
    f.pred_group_size = nodes[*pred].group_size;
    f.offsets = a.predecessor->indexes;
    f.owner = succ;
    f.owner_group_size = node.group_size;
    f.owner_factor = node.factor;
    f.group_by = a.predecessor->group_by;
    if (!for_each_fetch_read(shared, f, i, source_index, visit)) return false;
  }
  return true;
}

// The store tag of one read; a read outside the store counts as stored: nothing will ever be
// stored there, so the task goes out and its argument gathering reports the broken read.
std::uint8_t read_tag(const SharedData& shared, std::size_t slot, NodeId pred, std::size_t p) {
  const buffers::LockFreeResultMap& store = *shared.exec_ctx->result_map;
  if (p == kNoInstance || pred >= store.num_nodes() || p >= store.node_count(pred) || slot >= store.num_slots()) {
    return buffers::LockFreeResultMap::kBoxed;
  }
  return store.tag_at(store.entry_index(slot, pred, p));
}

HeldList& held_list(SharedData& shared, std::size_t slot) {
  auto& lists = shared.slot_data->held;
  base::check_index(slot, lists.size());
  return lists[slot];
}

}  // namespace

Reads reads_state(const SharedData& shared, const NodeInfo& task, bool condition) {
  if (task.node_id >= shared.graph_cache->node_cache.size()) return Reads::Stored;
  const NodeCacheEntry& e = shared.node(task.node_id);
  const bool own = !e.args.res_preds.empty();
  if (!own && !condition) return Reads::Stored;
  // A read of an instance that did not run settles the task at once; a missing one stops the look.
  Reads state = Reads::Stored;
  // Instances of a bulk task often read the same predecessor instance (a broadcast): a read just
  // looked at needs no second look, its answer is already in `state`.
  NodeId last_pred = 0;
  std::size_t last_p = kNoInstance;
  const auto look = [&](NodeId pred, std::size_t p) {
    if (p == last_p && pred == last_pred && p != kNoInstance) return true;
    last_pred = pred;
    last_p = p;
    const std::uint8_t tag = read_tag(shared, task.slot, pred, p);
    if (tag == buffers::LockFreeResultMap::kSkipped) {
      state = Reads::Skipped;
      return false;
    }
    if (tag == buffers::LockFreeResultMap::kEmpty) state = Reads::Missing;
    return true;
  };
  const std::uint64_t n = instances_of(task);
  for (std::uint64_t k = 0; k < n && state != Reads::Skipped; ++k) {
    const std::size_t i = task.index + k;
    if (own) for_each_read(shared, e.args.res_preds, i, task.source_index, look);
    if (condition && state != Reads::Skipped) for_each_condition_read(shared, task.node_id, i, task.source_index, look);
  }
  return state;
}

bool admit_or_hold(SharedData& shared, NodeInfo& task, bool condition) {
  if (task.is_post) return true;
  Reads first = reads_state(shared, task, condition);
  if (first != Reads::Missing) {
    task.skipped = first == Reads::Skipped;
    return true;
  }
  race_point(RacePoint::ReadsMissing);
  HeldList& list = held_list(shared, task.slot);
  SlotCounters& c = shared.slot(task.slot);
  {
    std::lock_guard lock(list.mutex);
    list.tasks.push_back(HeldTask{task, condition});
    c.held.store(static_cast<std::uint32_t>(list.tasks.size()), std::memory_order_relaxed);
  }
  // Orders the registration against the stores of late producers (see the header).
  touch_hold(c);
  race_point(RacePoint::TaskHeld);
  const Reads second = reads_state(shared, task, condition);
  if (second == Reads::Missing) return false;
  // Settled after all: take it back unless a producer's scan released it first.
  std::lock_guard lock(list.mutex);
  auto& tasks = list.tasks;
  for (std::size_t k = tasks.size(); k-- > 0;) {
    const NodeInfo& h = tasks[k].task;
    if (h.node_id == task.node_id && h.index == task.index && h.generation == task.generation &&
        h.count == task.count && tasks[k].condition == condition) {
      tasks.erase(tasks.begin() + static_cast<std::ptrdiff_t>(k));
      c.held.store(static_cast<std::uint32_t>(tasks.size()), std::memory_order_relaxed);
      task.skipped = second == Reads::Skipped;
      return true;
    }
  }
  return false;
}

void take_released(SharedData& shared, std::size_t slot, std::vector<HeldTask>& out) {
  if (slot >= shared.config.slots) return;
  SlotCounters& c = shared.slot(slot);
  if (c.held.load(std::memory_order_relaxed) == 0) return;
  HeldList& list = held_list(shared, slot);
  const std::uint32_t g = c.current_generation();
  std::lock_guard lock(list.mutex);
  auto& tasks = list.tasks;
  std::size_t kept = 0;
  for (HeldTask& h : tasks) {
    if (h.task.generation != g) continue;  // its frame is over
    const Reads state = reads_state(shared, h.task, h.condition);
    if (state != Reads::Missing) {
      h.task.skipped = state == Reads::Skipped;
      out.push_back(h);
    } else {
      tasks[kept++] = h;
    }
  }
  tasks.resize(kept);
  c.held.store(static_cast<std::uint32_t>(kept), std::memory_order_relaxed);
}

}  // namespace quarn_core::runtime
