#pragma once
// Releasing the successors of completed instances: the walk over a node's successor edges that
// a worker's resolution of the task it ran (resolve/worker_step.cpp) and a resolution thread's
// batch (batch_resolution.cpp) both take, and the planned release of the nodes whose edges a
// worker need not test per task (`release_many`; WorkerPlan, graph/node_cache.hpp). Both take the
// one exact step (`step_exact`) on a successor of one instance under an exact count, as does a
// worker's gathered decrement (resolve/worker_carry.hpp).
//
// Per edge: the index window, the group and target rules of each instance, the dependency
// counter's decrement (one per run of instances with the same window, group and target), the
// one-to-one fan-out (all instances of the successor at once when the frame's last arrival comes
// in), the tasks built from what was released, and the input gate (exec/input_gate.hpp) every
// task passes; then the held tasks the completion's stored results let through. Where the two
// callers differ on purpose, the `Rules` type says how, one named member per difference:
//   kConditions              whether conditional edges are honoured (remaining spawns, the gate
//                            with the condition, its evaluation);
//   kSkipZeroTargetEdge      whether a target edge to a successor without instances is skipped
//                            rather than decremented without a target;
//   kGateSkipOnCompleteCount whether what a complete count released of a node whose reads all
//                            count skips the gate;
//   kDebugLines              whether the walk writes its debug lines;
//   fanout_parts(succ, n)    into how many bulk tasks a one-to-one fan-out of n instances splits;
//   build(out, proto, ready) how the instances one decrement released become tasks.
// The edges of the protocol stay with the callers: the stale check and the hold of the slot
// before the walk, the dispatch of its tasks, the in-flight give-back and frame completion after.

#include "base/debug.hpp"
#include "runtime/exec/exec_context.hpp"
#include "runtime/exec/input_gate.hpp"
#include "runtime/exec/scheduling.hpp"
#include "runtime/resolve/conditions.hpp"
#include "runtime/resolve/dependency_counter.hpp"
#include "runtime/resolve/resolve_context.hpp"
#include "runtime/slots/slot_account.hpp"
#include "runtime/state/thread_locals.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

namespace quarn_core::runtime {

// Instances first .. first + count - 1 of `node` in `slot`, completed in generation `g`;
// `stored`: the completion stored results (held tasks may now read them).
struct Completed {
  std::size_t slot = 0;
  NodeId node = 0;
  std::size_t first = 0;
  std::size_t count = 1;
  std::uint32_t g = 0;
  bool stored = false;
};

// The walk's scratch lists (the caller's thread buffers).
struct ReleaseBufs {
  std::vector<std::size_t>& ready;      // instances the decrements of one edge released
  std::vector<std::size_t>& run_ready;  // instances one decrement released
  std::vector<HeldTask>& released;      // held tasks the stored results let through
  std::vector<NodeInfo>& also;          // the runs the input gate let through
};

// Appends `parts` tasks covering instances first .. first + n - 1 of `proto`'s node in order, the
// first n % parts one instance longer (fan-out bulk and barrier coalescing).
void append_split(std::vector<NodeInfo>& out, NodeInfo proto, std::size_t first, std::size_t n, std::size_t parts);

// (a - b) mod m in 0 .. m - 1 (m > 0), exact for any 64-bit a and 32-bit b.
inline std::size_t euclid_mod(std::size_t a, std::int64_t b, std::uint32_t m) noexcept {
  const __int128 v = static_cast<__int128>(a) - b;
  if (v >= 0 && v < m) return static_cast<std::size_t>(v);  // no library remainder in the common case
  __int128 r = v % m;
  if (r < 0) r += m;
  return static_cast<std::size_t>(r);
}

// The runs of `decrement_runs` through an edge with an index window, a group rule or a target: one
// decrement per run of instances with the same window, group and target. Out of line: the plain
// edge's path does not carry it.
[[gnu::noinline]] inline bool decrement_split_runs(DependencyCounter& deps, const SuccEdge& edge, std::size_t slot,
                                                   std::uint32_t g, std::size_t x, std::size_t n,
                                                   std::vector<std::size_t>& run_ready,
                                                   std::vector<std::size_t>& ready) {
  const bool windowed = edge.hi != kNoWindow;
  const bool targeted = edge.target && edge.modulus != 0;
  const std::size_t end = x + n;
  bool counted_out = false;
  for (std::size_t k = x; k < end;) {
    if (windowed && (k < edge.lo || k >= edge.hi)) {
      if (k >= edge.hi) break;
      k = edge.lo;
      continue;
    }
    std::size_t run_end = windowed ? std::min<std::size_t>(end, edge.hi) : end;
    std::optional<std::size_t> target;
    std::optional<std::size_t> group;
    if (edge.group_div != 0) {
      group = (k - edge.lo) / edge.group_div;
      run_end = std::min(run_end, edge.lo + (*group + 1) * edge.group_div);
    }
    // A run is at least this instance: a group rule whose base lies above it gives no end.
    if (targeted || run_end <= k) run_end = k + 1;
    if (targeted) target = euclid_mod(k, edge.offset, edge.modulus);
    counted_out = deps.decrease_and_get_ready_into(slot, edge.succ, g, group, static_cast<std::uint32_t>(run_end - k),
                                                   target, run_ready) ||
                  counted_out;
    ready.insert(ready.end(), run_ready.begin(), run_ready.end());
    k = run_end;
  }
  return counted_out;
}

// Decrements the successor of `edge` for the instances x .. x + n - 1 of a completed task and
// appends the instances it released to `ready`. A single task is one decrement. A bulk task is
// resolved per run of its instances with the same edge outcome: the index window and the group
// are those of each instance, and on a target edge each instance claims its own target, as its
// single task would; so a bulk task releases what its instances' single tasks would have.
// Whether one of the decrements took the successor's one count to 0 (every counted completion of
// the frame is in).
[[gnu::always_inline]] inline bool decrement_runs(DependencyCounter& deps, const SuccEdge& edge, std::size_t slot,
                                                  std::uint32_t g, std::size_t x, std::size_t n,
                                                  std::vector<std::size_t>& run_ready,
                                                  std::vector<std::size_t>& ready) {
  const bool windowed = edge.hi != kNoWindow;
  const bool targeted = edge.target && edge.modulus != 0;
  if (!windowed && !targeted && edge.group_div == 0 && n != 0) {
    // Every instance counts, in one run: one decrement of n, its release straight into `ready`
    // (which the caller emptied); a successor of one instance under one count inline.
    if (buffers::NodeDepMap* entries = deps.entries()) {
      buffers::NodeDependencyEntry* e = entries->find(slot, edge.succ);
      if (e != nullptr && e->single()) return e->decrease_single(g, static_cast<std::uint32_t>(n), ready);
    }
    return deps.decrease_and_get_ready_into(slot, edge.succ, g, std::nullopt, static_cast<std::uint32_t>(n),
                                            std::nullopt, ready);
  }
  return decrement_split_runs(deps, edge, slot, g, x, n, run_ready, ready);
}

// Whether a release through `edge` needs none of the walk's rules but the count: every instance
// counts (no window, group or target), no fan-out, no condition the rules honour, and a complete
// count lets the released instance through without the input gate.
template <class Rules>
[[gnu::always_inline]] inline bool count_only_edge(const SuccEdge& edge) noexcept {
  if constexpr (!Rules::kGateSkipOnCompleteCount || Rules::kDebugLines) {
    return false;
  } else {
    return edge.inputs_follow_count && edge.hi == kNoWindow && !edge.target && edge.group_div == 0 &&
           !edge.one_to_one && (!Rules::kConditions || !edge.cond);
  }
}

// The entry of `edge`'s successor in the completion's slot when it is one instance under an exact
// count (released by the one decrement that completes the count); null otherwise.
[[gnu::always_inline]] inline buffers::NodeDependencyEntry* exact_single_entry(DependencyCounter& deps,
                                                                               const Completed& c,
                                                                               const SuccEdge& edge) noexcept {
  buffers::NodeDepMap* entries = deps.entries();
  buffers::NodeDependencyEntry* d = entries != nullptr ? entries->find(c.slot, edge.succ) : nullptr;
  return d != nullptr && d->single() && d->exact() ? d : nullptr;
}

// The task of the one instance of `succ` that completion `c` released.
[[gnu::always_inline]] inline NodeInfo released_single(const Completed& c, NodeId succ) noexcept {
  return NodeInfo{.slot = c.slot, .index = 0, .count = 1, .source_index = c.first, .generation = c.g, .node_id = succ};
}

// Lets through the input gate a task that a decrement released without completing its count (not
// expected of an exact count): whether it goes on (else the gate holds it). A single task is never
// split, so nothing comes out beside it. Out of line: the short paths do not carry it.
[[gnu::cold, gnu::noinline]] bool admit_released_single(ResolveCtx& shared, NodeInfo& task);

// What one decrement did to a successor of one instance under an exact count.
enum class ExactStep : std::uint8_t {
  Nothing,  // the count is not complete yet, or the step was stale (of an older frame)
  Ready,    // it completed the count: the instance is released, its reads stored
  Gate,     // it released the instance without completing the count (not expected of an exact
            // count): the input gate decides
};

// The one decrement of `amount` of generation `g` on the exact count `d` of a successor of one
// instance: the step every release of such a successor takes. `counted_once`: the count takes
// this one decrement a frame and nothing else (a chain's step, a tree's children), so it is
// complete whatever the word says, and the word is left as it is (a later generation reads the
// count afresh; no other step of this generation reads or writes it).
[[gnu::always_inline]] inline ExactStep step_exact(buffers::NodeDependencyEntry& d, bool counted_once, std::uint32_t g,
                                                   std::uint32_t amount) noexcept {
  if (counted_once) return ExactStep::Ready;
  const buffers::NodeDependencyEntry::SingleStep step = d.step_single(g, amount);
  if (step.stale || step.next != 0) return ExactStep::Nothing;
  return step.current == amount ? ExactStep::Ready : ExactStep::Gate;
}

// The most successor edges a planned release (WorkerPlan, graph/node_cache.hpp) walks: the
// released tasks are held in a fixed array of this many (`ReleasedTasks`) on the worker's stack.
inline constexpr std::size_t kMaxPlainSuccs = 16;
// The decrements per frame from which a successor's count is gathered (StepRelease::OneGathered):
// below it the count's word is written by few tasks a frame, and a held decrement would only
// delay the release.
inline constexpr std::uint32_t kGatherMinCount = 8;

// Whether a worker keeps a task of node `id` (entry `succ`) that it released: the node's plan
// says so where it is known before the run (the option, or the pool's standard spawn and a node
// any worker may run), or else `worker_keeps` (exec/scheduling.hpp) chooses it by the node's cost.
[[gnu::always_inline]] inline bool keeps_released(ResolveCtx& shared, const NodeCacheEntry& succ, NodeId id) {
  return succ.plan.keep_released || worker_keeps(shared, id);
}

// Up to N released tasks in raw cells, filled in order: no construction of the cells a walk
// does not fill.
template <std::size_t N>
class ReleasedTasks {
 public:
  // Appends `t` (below N tasks held); the appended task.
  NodeInfo& add(const NodeInfo& t) noexcept { return *::new (static_cast<void*>(cell_[n_++])) NodeInfo(t); }
  void drop_last() noexcept { --n_; }
  std::size_t size() const noexcept { return n_; }
  std::span<const NodeInfo> tasks() const noexcept {
    return {std::launder(reinterpret_cast<const NodeInfo*>(cell_[0])), n_};
  }

 private:
  static_assert(std::is_trivially_destructible_v<NodeInfo>);
  alignas(NodeInfo) unsigned char cell_[N][sizeof(NodeInfo)];
  std::size_t n_ = 0;
};

// The dependency entries of frame slot `slot` (below the run's slots), by node id: the planned
// releases' counts.
[[gnu::always_inline]] inline buffers::NodeDependencyEntry* dep_row(ResolveCtx& shared, std::size_t slot) noexcept {
  return shared.plain_entries + slot * shared.plain_row;
}

// The release of completion `c` of a node planned StepRelease::Many or None (`n` edges from
// `edge` on; `row`: the completion's slot's dependency entries): per edge, in the order of the
// edges, the exact step on its successor's count and the task it released, built in its cell.
// What `release_successors` does for such a node, without the per-edge tests (decided once per
// node) and without the lookup of the edge list.
[[gnu::always_inline]] inline void release_many(ResolveCtx& shared, const Completed& c,
                                                buffers::NodeDependencyEntry* row, const SuccEdge* edge, std::size_t n,
                                                bool counted_once, ReleasedTasks<kMaxPlainSuccs>& out) {
  const auto amount = static_cast<std::uint32_t>(c.count);
  const SuccEdge* const end = edge + n;
  if (counted_once) {
    // Every step is Ready (`step_exact`): the loop without the steps (a tree's children).
    for (; edge != end; ++edge) out.add(released_single(c, edge->succ));
    return;
  }
  for (; edge != end; ++edge) {
    const NodeId succ = edge->succ;
    const ExactStep step = step_exact(row[succ], false, c.g, amount);
    if (step == ExactStep::Nothing) continue;
    NodeInfo& task = out.add(released_single(c, succ));
    if (step == ExactStep::Gate && !admit_released_single(shared, task)) [[unlikely]]
      out.drop_last();
  }
}

// Walks the successor edges of `c.node` (`edges`) for the completed instances, appending to `out`
// every task the walk releases and lets through the input gate, then (when `c.stored`) the held
// tasks the stored results let through. `cond_indexes`: the graph's condition-index table.
template <class Rules>
void release_successors(ResolveCtx& shared, const Completed& c, std::span<const SuccEdge> edges, Rules& rules,
                        ReleaseBufs bufs, std::vector<NodeInfo>& out,
                        const std::vector<std::vector<std::size_t>>& cond_indexes) {
  DependencyCounter& deps = *shared.dep_counter;
  const RuntimeConfig& cfg = shared.config;
  std::vector<std::size_t>& ready = bufs.ready;
  for (const SuccEdge& edge : edges) {
    // An edge whose index window holds none of the instances releases nothing.
    if (edge.hi != kNoWindow && (c.first >= edge.hi || c.first + c.count <= edge.lo)) {
      if constexpr (Rules::kDebugLines) {
        print_debug("SUCC_FILTER: pred={} index={} succ={} FILTERED", c.node, c.first, edge.succ);
      }
      continue;
    }
    const bool cond = Rules::kConditions && edge.cond;
    if (cond) {
      const std::uint64_t word =
          shared.slot_data->remaining_spawns.at(c.slot, edge.succ).load(std::memory_order_seq_cst);
      const std::uint32_t remaining = word_generation(word) == c.g ? word_count(word) : edge.modulus;
      if constexpr (Rules::kDebugLines) {
        print_debug("COND_CHECK: pred={} index={} succ={} ({}) remaining_spawns={} slot_gen={} stored_gen={}", c.node,
                    c.first, edge.succ, shared.checked_node(edge.succ).name, remaining, c.g, word_generation(word));
      }
      if (remaining == 0) continue;
    }
    if constexpr (Rules::kSkipZeroTargetEdge) {
      // A successor without instances has no target instance: the edge releases nothing.
      if (edge.target && edge.modulus == 0) continue;
    }
    ready.clear();
    bool counted_out = false;
    buffers::NodeDependencyEntry* single =
        count_only_edge<Rules>(edge) && c.count != 0 ? exact_single_entry(deps, c, edge) : nullptr;
    if (single != nullptr) {
      // The successor's one instance under its exact count: the decrement that completes the
      // count releases it, and with its count complete its reads are stored (no gate). A
      // release that did not complete the count (not expected of an exact count) takes the
      // general path below, through the gate.
      const ExactStep step = step_exact(*single, false, c.g, static_cast<std::uint32_t>(c.count));
      if (step == ExactStep::Nothing) continue;
      if (step == ExactStep::Ready) {
        out.push_back(released_single(c, edge.succ));
        continue;
      }
      ready.push_back(0);
    } else {
      counted_out = decrement_runs(deps, edge, c.slot, c.g, c.first, c.count, bufs.run_ready, ready);
    }
    if constexpr (Rules::kDebugLines) {
      print_debug("DECREMENT: pred={} index={} succ={} ({}) ready_count={}", c.node, c.first, edge.succ,
                  shared.checked_node(edge.succ).name, ready.size());
    }

    NodeInfo proto;
    proto.slot = c.slot;
    proto.source_index = c.first;
    proto.node_id = edge.succ;
    proto.count = 1;
    proto.generation = c.g;

    // Every task built below passes the input gate before it is dispatched or kept.
    const std::size_t built = out.size();
    if (!cond && edge.one_to_one && !cfg.no_fanout_bulk && (!cfg.inline_continuation || cfg.workers == 1)) {
      // All N instances of the successor at once, as bulk tasks, when the last one-to-one arrival
      // of the frame comes in.
      const std::size_t k = ready.size();
      if (k == 0) continue;
      const std::uint64_t arrived = add_fanout_arrivals(shared.slot_data->fanout_counts.at(c.slot, edge.succ), c.g, k);
      ready.clear();
      const std::size_t total = edge.modulus;
      if (arrived < total) continue;
      append_split(out, proto, 0, total, rules.fanout_parts(edge.succ, total));
    } else if (!ready.empty()) {
      rules.build(out, proto, ready);
    }
    if constexpr (Rules::kGateSkipOnCompleteCount) {
      // What a complete count released of a node whose reads all count reads stored results
      // (graph/node_cache.hpp, copied into the edge); every other release passes the input gate.
      if (counted_out && edge.inputs_follow_count) continue;
    }
    // A released task goes on through the input gate; with `cond` its condition is evaluated once
    // its reads are stored, here or by the resolution that releases it.
    // The gate decides per instance: a bulk task may come out as several runs, the first in place
    // of the task, the others in `also`, appended after the edge's tasks.
    std::vector<NodeInfo>& also = bufs.also;
    also.clear();
    const std::size_t end = out.size();
    std::size_t kept = built;
    for (std::size_t j = built; j < end; ++j) {
      NodeInfo t = out[j];
      if (!admit_or_hold(shared, t, cond, also)) continue;
      if (t.skipped || !cond || settle_condition(shared, t, cond_indexes)) out[kept++] = t;
    }
    out.resize(kept);
    for (NodeInfo& t : also) {
      if (t.skipped || !cond || settle_condition(shared, t, cond_indexes)) out.push_back(t);
    }
  }
  // The completion's results may complete the reads of held tasks.
  if (c.stored) release_held(shared, c.slot, c.node, c.first, c.count, bufs.released, out, cond_indexes);
}

// The same over every successor edge of `c.node`.
template <class Rules>
void release_successors(ResolveCtx& shared, const Completed& c, Rules& rules, ReleaseBufs bufs,
                        std::vector<NodeInfo>& out, const std::vector<std::vector<std::size_t>>& cond_indexes) {
  release_successors(shared, c, shared.graph_cache->successor_arena.edges_of(c.node), rules, bufs, out, cond_indexes);
}

}  // namespace quarn_core::runtime
