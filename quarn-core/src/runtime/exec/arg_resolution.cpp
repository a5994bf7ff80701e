/*
 * Builds the argument lists of node tasks from constants, init objects, the instance index, the
 * worker count and the results of predecessor nodes in the shared result store. plan_fetch maps an
 * argument's offsets, grouping and factors onto the predecessor instances to read, and reduce
 * wraps them into range. spin_wait_for_result waits for a missing result by spinning, then
 * yielding, then parking, and gives up at shutdown or when the task's slot generation moves on.
 * fill_task_args writes a cached task layout and expands multi-value arguments in place.
 * gather_and_call runs that into a borrowed buffer and calls the node function.
 */
#include "runtime/exec/arg_resolution.hpp"

#include <sched.h>

#include <chrono>
#include <limits>

#include "base/fatal.hpp"
#include "base/futex.hpp"
#include "base/spin.hpp"

namespace quarn_core::runtime {

using buffers::NodeInfo;
using quarn_types::CmTag;
using quarn_types::CmTypes;

namespace {

// Keys one result: node, instance and frame slot, with a count of 1 for a single value.
buffers::NodeInfo result_key(std::size_t slot, std::size_t node, std::size_t index) noexcept {
  NodeInfo key;
  key.slot = slot;
  key.node_id = static_cast<std::uint16_t>(node);
  key.index = index;
  key.count = 1;
  return key;
}

// Parks the calling thread for at most `ns` nanoseconds: a futex wait on a word that no one
// writes, so only the deadline (or a spurious wake) ends it.
void park_for(std::uint64_t ns) noexcept {
  // Nothing stores to this word. The wait always sees 0 and sleeps until the deadline or a
  // spurious wake.
  thread_local std::atomic<std::uint32_t> park_word{0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(ns);
  base::futex_wait(park_word, 0, &deadline);
}

[[noreturn]] void zero_factor() { base::fatal("Predecessor factor is 0 - check your graph configuration"); }

// (i + offset) reduced modulo f into 0 .. f - 1, also for a negative sum.
std::size_t reduce(std::size_t i, std::int64_t offset, std::uint64_t f) {
  if (f == 0) zero_factor();
  // A 128-bit sum keeps index + offset exact for any 64-bit index and offset, negative offsets
  // included.
  const __int128 v = static_cast<__int128>(i) + offset;
  // Most reads land inside the predecessor's instances, and a 128-bit remainder is a library call.
  if (v >= 0 && v < static_cast<__int128>(f)) return static_cast<std::size_t>(v);
  // A non-negative sum that fits 64 bits uses the plain unsigned remainder.
  if (v >= 0 && v <= static_cast<__int128>(std::numeric_limits<std::uint64_t>::max())) {
    return static_cast<std::size_t>(static_cast<std::uint64_t>(v) % f);
  }
  __int128 r = v % static_cast<__int128>(f);
  // A negative remainder is shifted up one period. For example, i = 2, offset −3, f = 4 gives −1,
  // remainder −1, result 3: the last instance.
  if (r < 0) r += f;
  return static_cast<std::size_t>(r);
}

// The predecessor instances of one fetch: one instance, or one per offset.
struct Plan {
  std::size_t single = 0;
  bool is_single = true;
  std::size_t count = 0;  // 0: the argument gives nothing
};

// The group_by of the first argument of `owner` (its own, then its condition's) that reads `pred`
// with one.
std::optional<std::uint64_t> sibling_group_by(const Node& owner, NodeId pred) {
  // Only predecessor arguments on the same node that carry a group_by count. The first match wins.
  auto scan = [pred](const std::vector<Arg>& args) -> std::optional<std::uint64_t> {
    for (const Arg& a : args) {
      if (a.predecessor && a.predecessor->node == pred && a.predecessor->group_by) return a.predecessor->group_by;
    }
    return std::nullopt;
  };
  if (auto g = scan(owner.args)) return g;
  if (owner.condition) return scan(owner.condition->args);
  return std::nullopt;
}

// The stride is chosen by precedence. First the predecessor's own group size, then this argument's
// group_by, then the view's per-owner table, then a sibling argument's group_by. Failing all of
// these, it falls back to the predecessor's factor.
std::uint64_t group_stride(const PredFetch& f, const ResolutionView& view) noexcept {
  if (f.pred_group_size) return *f.pred_group_size;
  if (f.group_by) return *f.group_by;
  if (view.group_by != nullptr) {
    if (const std::optional<std::uint64_t> g = (*view.group_by)[f.owner][f.pred]) return *g;
  }
  if (f.owner < view.nodes.size()) {
    if (auto g = sibling_group_by(view.nodes[f.owner], f.pred)) return *g;
  }
  return f.pred_factor;
}

// (index / owner group size) × stride + offset, in signed 128-bit arithmetic.
__int128 grouped_position(const PredFetch& f, std::size_t index, const ResolutionView& view) noexcept {
  // Every owner instance in one group reads the same predecessor position. For example, group size
  // 4, index 9, stride 8 and offset 1 give group 2 and position 2 × 8 + 1 = 17.
  const std::uint64_t q = index / *f.owner_group_size;
  return static_cast<__int128>(q) * group_stride(f, view) + f.offsets[0];
}

Plan plan_fetch(const PredFetch& f, std::size_t index, std::size_t source_index, const ResolutionView& view) {
  const std::size_t m = f.offsets.size();
  // No offsets means the argument reads nothing. A count of 0 makes callers skip it.
  if (m == 0) return {};
  if (m == 1) {
    if (f.owner_group_size && *f.owner_group_size != 0) {
      // Group mode: instance `index` reads the group it belongs to.
      const std::optional<std::size_t> p = grouped_pred_instance(f, index, view);
      if (!p) {
        // The store holds no such instance: a wait for it could only end at shutdown.
        base::fatal("Node {} instance {} reads instance {} of node {}, which has {} instances", f.owner, index,
                    static_cast<long long>(grouped_position(f, index, view)), f.pred, f.pred_factor);
      }
      return {*p, true, 1};
    }
    // Without grouping the single offset wraps around the predecessor. For example, index 5,
    // offset 0 and 3 instances read instance 2.
    return {reduce(index, f.offsets[0], f.pred_factor), true, 1};
  }
  // When there are as many offsets as the owner has instances, the offsets are not applied. The
  // task's source_index picks one predecessor instance, wrapped by its factor.
  if (m == f.owner_factor) {
    if (f.pred_factor == 0) zero_factor();
    return {source_index % f.pred_factor, true, 1};
  }
  if (f.pred_factor == 0) zero_factor();
  // Otherwise every offset is one value, each reduced separately in plan_instance.
  return {0, false, m};
}

std::size_t plan_instance(const Plan& plan, const PredFetch& f, std::size_t index, std::size_t j) {
  return plan.is_single ? plan.single : reduce(index, f.offsets[j], f.pred_factor);
}

// Reads one predecessor instance into `out`, waiting when needed.
bool read_result(const ResolutionView& view, std::size_t slot, NodeId pred, std::size_t instance,
                 std::optional<WaitBinding> binding, bool& stale, CmTypes& out) {
  return spin_wait_for_result(view, result_key(slot, pred, instance), binding, stale, out);
}

const CmTypes& init_value(const std::vector<CmTypes>& values, std::size_t index) {
  // Values cycle over the instances. For example, 3 values and index 7 give value 1. A single
  // value serves every instance.
  return values.size() == 1 ? values[0] : values[index % values.size()];
}

}  // namespace

std::optional<std::size_t> grouped_pred_instance(const PredFetch& f, std::size_t index,
                                                 const ResolutionView& view) noexcept {
  // Only the single-offset group mode has a grouped position. Any other fetch returns nullopt
  // here.
  if (f.offsets.size() != 1 || !f.owner_group_size || *f.owner_group_size == 0) return std::nullopt;
  const __int128 p = grouped_position(f, index, view);
  if (p < 0 || p >= static_cast<__int128>(f.pred_factor)) return std::nullopt;
  return static_cast<std::size_t>(p);
}

bool spin_wait_for_result(const ResolutionView& view, const NodeInfo& key, std::optional<WaitBinding> binding,
                          bool& stale, CmTypes& out) {
  // A result already stored is taken at once, without checking shutdown or the generation.
  if (std::optional<CmTypes> v = view.result_map->get(key)) {
    out = std::move(*v);
    return true;
  }
  std::uint32_t n = 1;
  for (;;) {
    if (view.shutdown != nullptr && view.shutdown->load(std::memory_order_acquire)) {
      stale = true;
      return false;
    }
    if (binding && binding->slot < view.generations.size() &&
        view.generations.generation(binding->slot) != binding->generation) {
      // A moved generation means the slot now holds a different frame. With a single slot it still
      // fails the read but does not mark the task stale.
      if (!view.single_slot) stale = true;
      return false;
    }
    // The backoff deepens with n: cpu_relax below spin_iters, sched_yield below yield_iters, then
    // timed parks of park_ns each.
    if (n < view.wait.spin_iters) {
      base::cpu_relax();
      if (view.stats != nullptr) view.stats->pauses.fetch_add(1, std::memory_order_relaxed);
    } else if (n < view.wait.yield_iters) {
      ::sched_yield();
      if (view.stats != nullptr) view.stats->yields.fetch_add(1, std::memory_order_relaxed);
    } else {
      park_for(view.wait.park_ns);
      if (view.stats != nullptr) view.stats->parks.fetch_add(1, std::memory_order_relaxed);
    }
    if (std::optional<CmTypes> v = view.result_map->get(key)) {
      out = std::move(*v);
      return true;
    }
    // n saturates instead of wrapping, so a long wait stays in the park phase.
    if (n != std::numeric_limits<std::uint32_t>::max()) ++n;
  }
}

std::optional<ArgList> fetch_res_results(const PredFetch& fetch, std::size_t slot, std::size_t index,
                                         std::size_t source_index, std::optional<WaitBinding> binding,
                                         const ResolutionView& view, bool& stale) {
  // Once a read has gone stale, later arguments of the same task are not fetched.
  if (stale) return std::nullopt;
  const Plan plan = plan_fetch(fetch, index, source_index, view);
  if (plan.count == 0) return std::nullopt;
  ArgList values;
  values.reserve(plan.count);
  for (std::size_t j = 0; j < plan.count; ++j) {
    CmTypes v;
    if (!read_result(view, slot, fetch.pred, plan_instance(plan, fetch, index, j), binding, stale, v)) {
      return std::nullopt;
    }
    values.push_back(std::move(v));
  }
  return values;
}

std::optional<ArgList> collect_arg_result(const Arg& arg, NodeId owner, std::size_t index, std::uint64_t factor,
                                          std::size_t slot, std::size_t source_index, const ResolutionView& view,
                                          bool& stale) {
  const CmTypes& value = arg.value;
  switch (value.tag()) {
    case CmTag::Ref: {
      const std::size_t k = *value.as_ref();
      // Ref 1 and 0 are the worker-count and index placeholders, answered directly instead of from
      // the stored rows.
      if (k == 1) return ArgList{CmTypes::Usize(view.workers)};
      if (k == 0) return ArgList{CmTypes::Usize(index)};
      if (view.init_objects == nullptr || k >= view.init_objects->size() || (*view.init_objects)[k].empty()) {
        base::fatal("Argument refers to init object {}, which does not exist or holds no values", k);
      }
      return ArgList{init_value((*view.init_objects)[k], index)};
    }
    case CmTag::Res: {
      if (stale || !arg.predecessor) return std::nullopt;
      const std::size_t pred = *value.as_res();
      if (pred >= view.nodes.size()) base::fatal("Argument reads node {}, which does not exist", pred);
      PredFetch f;
      f.pred = static_cast<NodeId>(pred);
      f.pred_factor = view.nodes[pred].factor;
      f.pred_group_size = view.nodes[pred].group_size;
      f.offsets = arg.predecessor->indexes;
      f.owner = owner;
      if (owner < view.nodes.size()) f.owner_group_size = view.nodes[owner].group_size;
      f.owner_factor = factor;
      f.group_by = arg.predecessor->group_by;
      // No WaitBinding is passed here, so this path's waits end only with a result or at shutdown.
      return fetch_res_results(f, slot, index, source_index, std::nullopt, view, stale);
    }
    // A Dep argument only orders the node after its predecessor. It passes None as its value.
    case CmTag::Dep: return ArgList{CmTypes::None()};
    case CmTag::Barrier: return std::nullopt;
    default: return ArgList{value};
  }
}

Gathered fill_task_args(const ResolutionView& view, const NodeInfo& task, const ArgCacheEntry& cache,
                        std::size_t workers, ArgList& list, ReadMemo* memo) {
  const std::size_t i = task.index;
  const std::size_t refs = std::min(cache.multi_ref_positions.size(), cache.multi_ref_values.size());
  for (std::size_t r = 0; r < refs; ++r) {
    const std::vector<CmTypes>& values = cache.multi_ref_values[r];
    // An init object with no values leaves the cached value at that position unchanged.
    if (!values.empty()) list[cache.multi_ref_positions[r]] = init_value(values, i);
  }
  for (std::size_t pos : cache.index_positions) list[pos] = CmTypes::Usize(i);
  for (std::size_t pos : cache.workers_positions) list[pos] = CmTypes::Usize(workers);

  // A Res argument with m values takes its own position and m - 1 new ones after it, so the
  // later positions move up by the values inserted before them.
  const WaitBinding binding{task.slot, task.generation};
  std::size_t shift = 0;
  bool stale = false;
  const std::size_t pairs = std::min(cache.result_positions.size(), cache.res_preds.size());
  for (std::size_t r = 0; r < pairs; ++r) {
    // For example, Res arguments cached at positions 1 and 3, where the first takes 3 values,
    // insert 2 slots after 1. The second is then written at 3 + 2 = 5.
    const std::size_t pos = cache.result_positions[r] + shift;
    const ResPredCache& rp = cache.res_preds[r];
    if (rp.is_dep) {
      list[pos] = CmTypes::None();
      continue;
    }
    const PredFetch f = pred_fetch_of(rp);
    const Plan plan = plan_fetch(f, i, task.source_index, view);
    if (plan.count == 0) continue;
    if (plan.count == 1) {
      // The memo is kept per argument and only for the first kArgs arguments. It lets consecutive
      // instances that read the same predecessor instance skip the store.
      std::size_t* last = memo != nullptr && r < ReadMemo::kArgs ? &memo->instance[r] : nullptr;
      if (last != nullptr && *last == plan.single) continue;  // the list holds it from the previous instance
      CmTypes v;
      if (read_result(view, task.slot, rp.pred, plan.single, binding, stale, v)) {
        list[pos] = std::move(v);
        if (last != nullptr) *last = plan.single;
      } else if (stale) {
        return Gathered::Stale;
      }
      continue;
    }
    // Several values: the first is kept aside so that an abandoned fetch leaves the position as
    // it was; the others go into the slots inserted after it.
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(pos + 1), plan.count - 1, CmTypes());
    if (f.consecutive) {
      // A run of neighbouring instances that does not wrap, all stored: one pass over the store
      // (it writes nothing unless every value is there).
      const __int128 lo = static_cast<__int128>(i) + f.offsets.front();
      if (lo >= 0 && lo + static_cast<__int128>(plan.count) <= static_cast<__int128>(f.pred_factor) &&
          view.result_map->get_run(task.slot, rp.pred, static_cast<std::size_t>(lo), plan.count, &list[pos])) {
        shift += plan.count - 1;
        continue;
      }
    }
    CmTypes first;
    bool complete = read_result(view, task.slot, rp.pred, plan_instance(plan, f, i, 0), binding, stale, first);
    // Reads stop at the first failure. Values already written into the inserted slots are
    // discarded by the erase below.
    for (std::size_t j = 1; complete && j < plan.count; ++j) {
      complete = read_result(view, task.slot, rp.pred, plan_instance(plan, f, i, j), binding, stale, list[pos + j]);
    }
    if (complete) {
      list[pos] = std::move(first);
      shift += plan.count - 1;
    } else {
      // Removing the inserted slots puts the list back to its earlier length. shift stays
      // unchanged, so later positions are still correct.
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(pos + 1),
                 list.begin() + static_cast<std::ptrdiff_t>(pos + plan.count));
      if (stale) return Gathered::Stale;
    }
  }
  return Gathered::Ready;
}

Gathered gather_task_args(const ResolutionView& view, const NodeInfo& task, const ArgCacheEntry& cache,
                          std::size_t workers, ArgList& list) {
  list.clear();
  // The cached constants lay out every position. Runtime arguments overwrite or expand them, so
  // the list always starts from this copy.
  list.insert(list.end(), cache.const_args.begin(), cache.const_args.end());
  if (!has_runtime_args(cache)) return Gathered::Ready;
  if (fill_task_args(view, task, cache, workers, list) == Gathered::Stale) {
    // A stale task gets an empty list, so no partial arguments reach a caller.
    list.clear();
    return Gathered::Stale;
  }
  return Gathered::Ready;
}

std::optional<CmTypes> gather_and_call(const ResolutionView& view, const NodeInfo& task, const ArgCacheEntry& cache,
                                       std::size_t workers, quarn_types::NodeFunction f) {
  Borrow<ArgList> buf = borrow_arg_buf();
  // Cleared on every way out, the call's unwinding included: ARG_BUF holds no values between tasks.
  struct Clear {
    ArgList& list;
    // The destructor also runs when the node function throws, so the borrowed buffer is returned
    // empty in every case.
    ~Clear() { list.clear(); }
  } clear{*buf};
  // A stale task is not called. nullopt tells the caller nothing was computed.
  if (gather_task_args(view, task, cache, workers, *buf) == Gathered::Stale) return std::nullopt;
  return f(buf->data(), buf->size());
}

}  // namespace quarn_core::runtime
