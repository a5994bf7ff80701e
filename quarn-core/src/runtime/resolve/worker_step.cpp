#include "runtime/resolve/worker_step.hpp"

#include "base/channel.hpp"
#include "base/debug.hpp"
#include "base/fatal.hpp"
#include "base/fence.hpp"
#include "base/log.hpp"
#include "base/spin.hpp"
#include "runtime/exec/input_gate.hpp"
#include "runtime/exec/task_run.hpp"
#include "runtime/resolve/frame_completion.hpp"
#include "runtime/resolve/successor_release.hpp"
#include "runtime/resolve/worker_carry.hpp"
#include "runtime/slots/slot_account.hpp"
#include "runtime/state/thread_locals.hpp"
#include "sched/async_recorder.hpp"
#include "sched/custom_scheduler/channels.hpp"
#include "sched/work_stealing/pool.hpp"
#include "sched/work_stealing/pool_scheduler.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

namespace quarn_core::runtime {

namespace {

using quarn_types::NodeFunction;
constexpr std::string_view kRuntimeTarget = "quarn_core::runtime";

}  // namespace

// The completion queue is a bounded multi-producer channel: a send either claims a slot or
// reports it full; this loop only decides how long to keep trying. The task's in-flight unit
// stays raised while its descriptor is queued and is lowered by the resolver (or here, when the
// descriptor is given up), so a frame never completes with a completion still queued.
void push_completion(ResolveCtx& ctx, const NodeInfo& task) {
  WorkerCarry::mine().count_deferred_pending();  // the task's unit goes to the resolution threads
  const base::Sender<NodeInfo>& tx = ctx.completion_tx;
  base::Backoff backoff;
  for (;;) {
    auto sent = tx.try_send(task);
    if (sent) {
      ctx.resolution_bell->ring();
      return;
    }
    if (sent.error().first == base::TrySendError::Disconnected) {
      finish_in_flight(ctx, task.slot);
      return;
    }
    if (ctx.is_shutdown()) {
      // The resolution threads are gone or going; nobody will take it.
      ctx.completion_drops.fetch_add(1, std::memory_order_relaxed);
      finish_in_flight(ctx, task.slot);
      return;
    }
    if (!backoff.is_completed()) {
      backoff.snooze();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }
}

namespace {

// How a worker releases the successors of the task it ran (successor_release.hpp).
struct WorkerRules {
  // Conditional edges are not honoured: a worker resolves only nodes none of whose successors has
  // a node condition (`resolve_on_worker`); a successor with conditioned arguments released here
  // goes out without a remaining-spawns check or an evaluation, as worker-side resolution always
  // did (random_graph_stress_concurrency_test pins it).
  static constexpr bool kConditions = false;
  // A target edge to a successor without instances is decremented without a target, as a run of
  // instances on an edge without a target rule. (Batch resolution skips it; the two are kept apart
  // until a test shows which the count needs.)
  static constexpr bool kSkipZeroTargetEdge = false;
  // What a complete count released of a node whose reads all count reads stored results
  // (graph/node_cache.hpp): the gate's reads are skipped on this per-task path.
  static constexpr bool kGateSkipOnCompleteCount = true;
  // No debug lines on the workers' path.
  static constexpr bool kDebugLines = false;

  ResolveCtx& ctx;
  const RuntimeConfig& cfg;

  // One task per worker; a node measured cheap gets as many as its measured work fills, a costlier
  // one a part per `kCostlyPartNs` of its measured work (exec/node_cost.hpp), so that a worker held
  // off its core holds up one such part, not a worker's share of the fan. (Batch resolution always
  // splits into min(workers, n); kept apart until a test shows the choice.)
  std::size_t fanout_parts(NodeId succ, std::size_t total) const {
    const std::size_t per_worker = std::max<std::size_t>(1, std::min<std::size_t>(total, cfg.workers));
    if (!cfg.coalesce_cheap_nodes) return per_worker;
    const NodeCosts& costs = *ctx.node_costs;
    if (costs.cheap(succ)) return costs.bulk_parts(succ, total, cfg.workers);
    const std::size_t parts = costs.costly_parts(succ, total, cfg.workers);
    return parts != 0 ? parts : per_worker;
  }

  // A bulk task resolves its successors here, as a single task of a worker-resolved node
  // does. A node whose successors need the resolution thread (a node condition to evaluate)
  // or that is a condition task itself goes out one task per instance, whatever the mode.
  // Only a release longer than the workers that could take a part can go out in bulk: the
  // successor's entry and cost are read only for such a release (they are the lines a per-task
  // release would miss on).
  void build(std::vector<NodeInfo>& out, NodeInfo proto, const std::vector<std::size_t>& ready) const {
    const std::size_t len = ready.size();
    // The workers that could take a part: while the pool keeps its work on the thread that made it
    // (its spread governor's choice), this one alone. A release of two or more cheap instances
    // then goes out as one task, as with one worker, and a tree's levels go out as a task a
    // level, not a task an instance (or a part) that no other worker takes.
    // A release of one task (a chain's) asks nothing of the pool.
    std::size_t parts = 0;
    if (len > 1 && cfg.workers != 0) {
      const std::size_t takers = ctx.pool != nullptr && !ctx.pool->spreading() ? 1 : cfg.workers;
      if (len > takers) parts = bulk_parts(proto.node_id, len, takers);
    }
    for (std::size_t i = 1; parts != 0 && i < len; ++i) {
      if (ready[i] != ready[0] + i) parts = 0;
    }
    if (parts != 0) {
      append_split(out, proto, ready[0], len, parts);
    } else {
      for (std::size_t idx : ready) {
        proto.index = idx;
        out.push_back(proto);
      }
    }
  }

  // Into how many bulk tasks a release of `len` consecutive instances of node `id` goes: one per
  // worker when the run coalesces, one per chunk of measured work for a cheap node, one per part
  // of measured work for a costlier one (exec/node_cost.hpp); 0: one task per instance.
  // `takers`: the workers that could take a part.
  std::size_t bulk_parts(NodeId id, std::size_t len, std::size_t takers) const {
    const NodeCacheEntry& succ = ctx.checked_node(id);
    if (!succ.resolve_on_worker || succ.condition_task) return 0;
    if (cfg.coalesce_barriers) return cfg.workers;
    if (!cfg.coalesce_cheap_nodes) return 0;
    const NodeCosts& costs = *ctx.node_costs;
    return costs.cheap(id) ? costs.bulk_parts(id, len, takers) : costs.costly_parts(id, len, takers);
  }
};

}  // namespace

namespace {

// Whether `succ` is one instance under an exact count in every frame slot of `map`.
bool exact_single_everywhere(buffers::NodeDepMap& map, std::size_t succ, std::size_t slots) {
  for (std::size_t s = 0; s < slots; ++s) {
    const buffers::NodeDependencyEntry* d = map.find(s, succ);
    if (d == nullptr || !d->single() || !d->exact()) return false;
  }
  return true;
}

}  // namespace

void prepare_worker_steps(ResolveCtx& ctx) {
  std::vector<NodeCacheEntry>& nodes = ctx.graph_cache->node_cache;
  const SuccessorArena& arena = ctx.graph_cache->successor_arena;
  const RuntimeConfig& cfg = ctx.config;
  // Task times leave the plan as it is (the planned call stamps them); a record does not.
  const bool plain_run = ctx.telemetry && !ctx.telemetry->recorder;
  // A record keeps the plain run's continuations where the pool's own spawns run newest first
  // (kept whatever the node costs, which a record does not measure): the pool records each of
  // them as a task of its own (execute_task).
  const bool keeps = cfg.coalesce_cheap_nodes || (ctx.telemetry && ctx.telemetry->recorder);
  buffers::NodeDepMap* map = ctx.dep_counter ? ctx.dep_counter->entries() : nullptr;
  const bool walks = map != nullptr && cfg.slots != 0 && map->num_slots >= cfg.slots && map->num_nodes == nodes.size();
  ctx.plain_entries = walks ? map->entries.data() : nullptr;
  ctx.plain_row = walks ? map->num_nodes : 0;
  // The successors' counts per frame, the same in every slot.
  const auto per_frame = [&](std::size_t succ) { return map->find(0, succ)->deps_per_group(); };
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    NodeCacheEntry& e = nodes[k];
    WorkerPlan plan;
    // `worker_keeps` would say so whatever the node costs.
    plan.keep_released = cfg.inline_continuation || (keeps && ctx.own_spawns_newest_first &&
                                                     ctx.node_costs != nullptr && ctx.node_costs->any_worker(k));
    plan.counts_at_once = !counts_pending_tasks(e);
    e.plan = plan;
    // A planned release: the worker resolves the node's completions, they store no results (no
    // held task to look at), and each of its at most kMaxPlainSuccs successor edges is count-only
    // (`count_only_edge`) to a successor of one instance under an exact count in every slot.
    if (!walks || !e.resolve_on_worker || e.store_result) continue;
    const std::span<const SuccEdge> edges = arena.edges_of(k);
    if (edges.size() > kMaxPlainSuccs) continue;
    const bool plain = std::all_of(edges.begin(), edges.end(), [&](const SuccEdge& edge) {
      return count_only_edge<WorkerRules>(edge) && edge.succ < nodes.size() &&
             exact_single_everywhere(*map, edge.succ, cfg.slots);
    });
    if (!plain) continue;
    const bool once =
        std::all_of(edges.begin(), edges.end(), [&](const SuccEdge& edge) { return per_frame(edge.succ) == 1; });
    plan.succs = static_cast<std::uint8_t>(edges.size());
    plan.counted_once = !edges.empty() && once;
    if (edges.size() == 1) {
      plan.at = edges.front().succ;
      // Many decrements a frame to one count: a carrying worker gathers them (a wide join).
      plan.release = per_frame(plan.at) >= kGatherMinCount ? StepRelease::OneGathered : StepRelease::One;
    } else {
      plan.at = static_cast<std::uint32_t>(edges.data() - arena.edges.data());
      plan.release = edges.empty() ? StepRelease::None : StepRelease::Many;
    }
    // The plain call: nothing to record, store or decide (a condition task is decided and called
    // in the general run); timed in place when the run times tasks.
    plan.fixed_call = plain_run && e.arg_form != ArgForm::Gathered && !e.condition_task;
    e.plan = plan;
  }
  // With every node's keep known: the one successor's.
  for (NodeCacheEntry& e : nodes) {
    if (e.plan.release == StepRelease::One || e.plan.release == StepRelease::OneGathered)
      e.plan.next_kept = nodes[e.plan.at].plan.keep_released;
  }
}

namespace {

// `keeps_released` for the last task of `released` (not empty), a task of any node.
[[gnu::always_inline]] inline bool keeps_last_released(ResolveCtx& ctx, std::span<const NodeInfo> released) {
  const NodeId last = released.back().node_id;
  return keeps_released(ctx, ctx.checked_node(last), last);
}

// What the resolution of task `t` (generation `g`, slot counters `c`) does with the tasks it
// released (`released`, at least one), after its own completion is counted or deferred. Keeps the
// last for this worker when the option forces it or `worker_keeps` (exec/scheduling.hpp) chooses
// it: its reads are stored, so it cannot wait on work queued behind it, and it takes over this
// task's in-flight unit (the count never drops between them); the others are sent. Else the
// first task sent takes over the unit and the others are counted with one read-modify-write,
// before any of them is queued; after the last is queued this call touches nothing of the slot.
// True when a task was kept: it replaces `t`. `keep`: the choice (`keeps_released`) for the last task.
[[gnu::always_inline]] inline bool keep_or_send(ResolveCtx& ctx, SlotCounters& c, NodeInfo& t,
                                                std::span<const NodeInfo> released, std::uint32_t g, bool keep) {
  const std::size_t more = released.size() - 1;
  if (keep) {
    t = released.back();
    t.generation = g;
    if (more != 0) {
      // The others take carried units where this worker has enough of the slot's (the slot's
      // generation cannot move while it holds them), else they are counted as they are sent.
      if (WorkerCarry::mine().take_units(c, more)) {
        send_counted(ctx, released.first(more), g);
      } else {
        send_to_scheduler(ctx, released.first(more));
      }
    }
    return true;
  }
  std::uint32_t stamp = 0;
  if (more == 0) {
    stamp = c.current_generation();
  } else if (WorkerCarry::mine().take_units(c, more)) {
    stamp = g;
  } else {
    stamp = count_in_flight(ctx, t.slot, more);
  }
  // This task's unit leaves with the first task sent: the completions deferred with it are
  // counted first, unless units this worker still carries for the slot cover them.
  if (WorkerCarry& carry = WorkerCarry::mine(); !carry.carries(c)) carry.count_deferred_pending();
  send_counted(ctx, released, stamp);
  race_point(RacePoint::UnitHandedOn);
  return false;
}

}  // namespace

namespace {

// Gives back task `t`'s unit once its resolution released nothing: true when a frame the
// give-back completed handed this worker its next task, which replaces `t`.
[[gnu::always_inline]] inline bool give_back_last(ResolveCtx& ctx, NodeInfo& t) {
  race_point(RacePoint::BeforeInFlightDrop);
  std::optional<NodeInfo> next = give_back_resolved_unit(ctx, t.slot, true);
  if (!next) return false;
  t = *next;
  return true;
}

// The planned release of task `t` (`amount` instances, generation `g`) of a node planned One or
// OneGathered on its one successor: the exact step, or the decrement gathered under the carry,
// then the released task kept or sent, or the unit given back. `defer`: its completions wait for
// the unit to leave this thread.
[[gnu::always_inline]] inline bool release_one(ResolveCtx& ctx, SlotCounters& c, const WorkerPlan& plan, NodeInfo& t,
                                               std::uint64_t amount, std::uint32_t g, bool defer) {
  const auto succ = static_cast<NodeId>(plan.at);
  const auto n = static_cast<std::uint32_t>(amount);
  WorkerCarry& carry = WorkerCarry::mine();
  carry.begin(t.slot, succ);
  ExactStep step = ExactStep::Ready;  // `step_exact` of a count counted once (a chain's step)
  if (!plan.counted_once) {
    // A wide join: while this worker carries units of the slot, the decrement waits with them and
    // goes as one step with the others gathered for the same successor.
    if (plan.release == StepRelease::OneGathered && carry.gather(c, succ, g, n, t.index)) {
      if (defer) carry.defer_pending_done(c, amount);
      return give_back_last(ctx, t);
    }
    step = step_exact(dep_row(ctx, t.slot)[succ], false, g, n);
  }
  if (defer) carry.defer_pending_done(c, amount);
  const Completed done{t.slot, t.node_id, t.index, amount, g, false};
  if (step == ExactStep::Ready && plan.next_kept) [[likely]] {
    // Released by its complete count, and kept (`keep_or_send`'s choice, known for this
    // successor): built straight in `t`, it takes over the unit as it is.
    t = released_single(done, succ);
    return true;
  }
  if (step != ExactStep::Nothing) {
    NodeInfo next = released_single(done, succ);
    if (step == ExactStep::Ready || admit_released_single(ctx, next))
      return keep_or_send(ctx, c, t, std::span<const NodeInfo>(&next, 1), g, keeps_released(ctx, ctx.node(succ), succ));
  }
  return give_back_last(ctx, t);
}

// The planned release of task `t` of a node planned Many or None: each edge's exact step in edge
// order, then the released tasks kept or sent, or the unit given back.
[[gnu::always_inline]] inline bool release_edges(ResolveCtx& ctx, SlotCounters& c, const WorkerPlan& plan, NodeInfo& t,
                                                 std::uint64_t amount, std::uint32_t g, bool defer) {
  WorkerCarry& carry = WorkerCarry::mine();
  carry.begin(t.slot, WorkerCarry::kAnySucc);
  ReleasedTasks<kMaxPlainSuccs> released;
  const Completed done{t.slot, t.node_id, t.index, amount, g, false};
  release_many(ctx, done, dep_row(ctx, t.slot), ctx.graph_cache->successor_arena.edges.data() + plan.at, plan.succs,
               plan.counted_once, released);
  if (defer) carry.defer_pending_done(c, amount);
  if (released.size() != 0) {
    // The last released task is of a successor named by an edge: an entry of the graph.
    const NodeId last = released.tasks().back().node_id;
    return keep_or_send(ctx, c, t, released.tasks(), g, keeps_released(ctx, ctx.node(last), last));
  }
  return give_back_last(ctx, t);
}

// `worker_resolve_successors` for a task of a node with a planned release (WorkerPlan,
// graph/node_cache.hpp), on its slot's counters `c`: the stale check, its completions counted
// (an initial or condition node) or deferred, the planned release, then the released tasks kept
// or sent, or the unit given back, in the order the general path below takes them.
[[gnu::always_inline]] inline bool resolve_planned(ResolveCtx& ctx, SlotCounters& c, const NodeCacheEntry& e,
                                                   NodeInfo& t, std::uint64_t amount) {
  race_point(RacePoint::BeforeStaleCheck);
  const std::uint32_t g = c.current_generation();
  if (t.generation != g) [[unlikely]] {
    give_back_unit(ctx, t.slot);
    return false;
  }
  const WorkerPlan& plan = e.plan;  // read in place: a copy of the packed bits costs more than the reads
  if (plan.counts_at_once) [[unlikely]]
    count_done(ctx, c, t.slot, e, amount);
  switch (plan.release) {
    case StepRelease::One:
    case StepRelease::OneGathered: return release_one(ctx, c, plan, t, amount, g, !plan.counts_at_once);
    case StepRelease::None:
    case StepRelease::Many:
    case StepRelease::General:  // not planned: the caller takes the general path
      break;
  }
  return release_edges(ctx, c, plan, t, amount, g, !plan.counts_at_once);
}

}  // namespace

bool worker_resolve_successors(ResolveCtx& ctx, const NodeCacheEntry& e, NodeInfo& t) {
  SlotCounters& c = ctx.checked_slot(t.slot);
  if (e.plan.release != StepRelease::General) return resolve_planned(ctx, c, e, t, instances_of(t));
  // No hold of the slot here: this task's in-flight unit is held until the end of this call (or
  // handed on), and it keeps the slot from reading idle and the frame from completing all the same
  // (worker protocol in worker_step.hpp).
  race_point(RacePoint::BeforeStaleCheck);
  const std::uint32_t g = c.current_generation();
  if (t.generation != g) {
    give_back_unit(ctx, t.slot);
    return false;
  }

  WorkerCarry& carry = WorkerCarry::mine();
  carry.begin(t.slot, WorkerCarry::kAnySucc);
  const std::uint64_t amount = instances_of(t);
  // The pending-task count is counted when the unit leaves this thread (or deferred with it to a
  // continuation); the others here.
  const bool counts_pending = counts_pending_tasks(e);
  if (!counts_pending) count_done(ctx, c, t.slot, e, amount);
  // Orders this task's stored results before the walk's look at the slot's held tasks
  // (exec/input_gate.hpp): a holder that filed a task before this fence is seen by that look,
  // one that files after it sees the results.
  if (e.store_result) base::seq_cst_fence();

  const std::size_t slot = t.slot;
  // This task's results may complete the reads of held tasks.
  const Completed done{slot, t.node_id, t.index, amount, g, e.store_result};
  auto bufs = borrow_worker_bufs();
  std::vector<NodeInfo>& ready_tasks = bufs->ready_tasks;
  ready_tasks.clear();
  WorkerRules rules{ctx, ctx.config};
  release_successors(ctx, done, ctx.graph_cache->successor_arena.edges_of(t.node_id), rules,
                     ReleaseBufs{bufs->ready_indices, bufs->run_ready, bufs->released, bufs->also}, ready_tasks,
                     ctx.graph_cache->condition_indexes);
  if (counts_pending) carry.defer_pending_done(c, amount);
  if (!ready_tasks.empty()) return keep_or_send(ctx, c, t, ready_tasks, g, keeps_last_released(ctx, ready_tasks));
  return give_back_last(ctx, t);
}

namespace {

// One instance: queue-wait record, timer, arguments, call, task time, result, completion
// (`entry` null for a post task); inline in the loop of `execute_task`.
[[gnu::always_inline]] inline bool run_one_instance(ResolveCtx& ctx, NodeFunction func, const NodeCacheEntry* e,
                                                    NodeInfo& t, PreparedArgs&& prepared,
                                                    unsigned __int128 enqueue_ns) {
  const TaskRun run = run_single_task(ctx, func, e, t, std::move(prepared), enqueue_ns);
  prepared.reset();  // the prepared arguments end with the call, before anything is resolved
  if (run == TaskRun::Stale) [[unlikely]] {
    give_back_unit(ctx, t.slot);
    return false;
  }
  if (e != nullptr && e->resolve_on_worker) [[likely]]
    return worker_resolve_successors(ctx, *e, t);
  push_completion(ctx, t);
  return false;
}

// `run_one_instance` for a single task of a node planned `fixed_call` (graph/node_cache.hpp) with
// nothing prepared, on its slot's counters `c`: the call (run in the general run when this
// worker samples the task's cost, between its stamps when the run times tasks), then the planned
// release.
[[gnu::always_inline]] inline bool run_planned_call(ResolveCtx& ctx, SlotCounters& c, NodeFunction func,
                                                    const NodeCacheEntry& e, NodeInfo& t,
                                                    unsigned __int128 enqueue_ns) {
  if (ctx.config.coalesce_cheap_nodes && NodeCosts::sample_this_task()) [[unlikely]] {
    if (run_single_task_general(ctx, func, &e, t, PreparedArgs{}, enqueue_ns, true) == TaskRun::Stale) {
      give_back_unit(ctx, t.slot);
      return false;
    }
  } else if (const time_buffer::TimeBufferManager* timing = ctx.telemetry->timing.get()) [[unlikely]] {
    const std::uint64_t started = task_clock::start(*timing);
    (void)func(fixed_args(e), e.args.const_args.size());
    task_clock::finish(*timing, e, t, started);
  } else {
    (void)func(fixed_args(e), e.args.const_args.size());
  }
  return resolve_planned(ctx, c, e, t, 1);
}

}  // namespace

bool execute_bulk_task(ResolveCtx& ctx, NodeFunction func, const NodeCacheEntry& e, NodeInfo& t,
                       unsigned __int128 enqueue_ns) {
  if (run_bulk_task(ctx, func, t, enqueue_ns) == TaskRun::Stale) {
    give_back_unit(ctx, t.slot);
    return false;
  }
  return worker_resolve_successors(ctx, e, t);
}

bool settle_skipped_task(ResolveCtx& ctx, const NodeCacheEntry& e, NodeInfo& t) {
  store_skipped(ctx, t);
  if (t.count >= 2 || e.resolve_on_worker) return worker_resolve_successors(ctx, e, t);
  push_completion(ctx, t);
  return false;
}

namespace {

// Whether `t` (of node `e`) is an instance of an initial condition node, not settled yet: no
// completion releases it, so no resolution evaluates its condition, and it is decided before it
// runs (`decide_on_start`).
[[gnu::always_inline]] inline bool undecided_initial(const NodeCacheEntry& e, const NodeInfo& t) {
  return e.initial && e.condition_task && !t.skipped;
}

// Decides instance `t` of an initial condition node before it runs, as batch resolution decides
// every other release of a condition node: once every result its condition reads is stored, the
// condition is evaluated, once. Until then the input gate holds the task (false: its unit goes
// back, and the resolution that stores the last of those results sends it out again, undecided,
// to be decided here when it runs; resolve/conditions.cpp). A task whose condition reads a result
// of an instance that did not run goes on settled, unevaluated, as any reader of such a result.
// True when `t` goes on (it passed, or it is settled); false when it does not run now.
[[gnu::noinline]] bool decide_on_start(ResolveCtx& ctx, NodeInfo& t) {
  std::vector<NodeInfo> also;  // stays empty: a single task is never split
  if (!admit_or_hold(ctx, t, true, also)) return false;
  if (t.skipped) return true;
  return settle_condition(ctx, t, ctx.graph_cache->condition_indexes);
}

}  // namespace

void execute_task(ResolveCtx& ctx, NodeInfo t, NodeFunction func, PreparedArgs prepared, unsigned __int128 enqueue_ns) {
  if (t.is_post) {
    WorkerCarry::mine().begin(t.slot, WorkerCarry::kTaskStart);  // a post task belongs to no frame slot
    // Post tasks have no frame, no node entry and no continuation.
    if (t.skipped) {
      store_skipped(ctx, t);
      push_completion(ctx, t);
    } else if (t.count < 2) {
      (void)run_one_instance(ctx, func, nullptr, t, std::move(prepared), enqueue_ns);
    } else {
      (void)execute_bulk_task(ctx, func, ctx.checked_node(t.node_id), t, enqueue_ns);
    }
    return;
  }
  // Units carried for another slot go back before this task runs: they may be that slot's last,
  // and this task need not be followed by another of that slot. (Its continuations, and the
  // initial tasks of the frame it may restart, are of its own slot.)
  WorkerCarry::mine().begin(t.slot, WorkerCarry::kTaskStart);
  bool continued = false;
  const bool recording = ctx.telemetry->recorder != nullptr;
  for (;;) {
    if (continued && recording) [[unlikely]] {
      // A continuation is a task of its own in the record: the previous task's execution row
      // ends here and this one's starts, and it was enqueued (kept) here, in no queue.
      const SpanStart next{.slot = t.slot, .index = t.index, .generation = t.generation, .node = t.node_id};
      if (const auto at = continue_job_span(next, record_flag(ctx, t.slot))) enqueue_ns = *at;
    }
    race_point(RacePoint::BeforeStaleCheck);
    SlotCounters& c = ctx.checked_slot(t.slot);
    const std::uint32_t current = c.current_generation();
    if (t.generation != current) [[unlikely]] {
      print_debug("Stale task dropped: node {} slot {} index {} gen {} (current {})", t.node_id, t.slot, t.index,
                  t.generation, current);
      give_back_unit(ctx, t.slot);
      return;
    }
    // The task's node entry, looked up once for all of its steps.
    const NodeCacheEntry& e = ctx.checked_node(t.node_id);
    // A continuation runs its node's own function, with nothing prepared.
    if (continued) func = e.node_fn;
    if (e.plan.fixed_call && t.count < 2 && !t.skipped && !prepared) [[likely]] {
      // Neither a condition task nor skipped: nothing to decide on start.
      if (!run_planned_call(ctx, c, func, e, t, enqueue_ns)) return;
      continued = true;
      continue;
    }
    if (undecided_initial(e, t)) [[unlikely]] {
      if (!decide_on_start(ctx, t)) {
        // It does not run now: its condition failed and nothing reads or follows it, or it
        // waits for what its condition reads.
        give_back_unit(ctx, t.slot);
        return;
      }
    }
    bool next = false;
    if (t.skipped) [[unlikely]] {
      next = settle_skipped_task(ctx, e, t);
    } else if (t.count < 2) [[likely]] {
      next = run_one_instance(ctx, func, &e, t, std::move(prepared), enqueue_ns);
    } else {
      next = execute_bulk_task(ctx, func, e, t, enqueue_ns);
    }
    if (!next) return;
    continued = true;
    prepared.reset();
  }
}

void settle_carried_units(ResolveCtx& ctx) { WorkerCarry::mine().settle(ctx); }

NodeExecutor make_node_executor(ResolveCtx& ctx) {
  return [state = &ctx](custom_scheduler::NodeTaskDesc desc) {
    execute_task(*state, desc.info, desc.func, std::nullopt, desc.enqueue_ns);
  };
}

NodeRunner make_node_runner(ResolveCtx& ctx) {
  return NodeRunner{.run =
                        [](void* state, const custom_scheduler::NodeTaskDesc& desc) {
                          execute_task(*static_cast<ResolveCtx*>(state), desc.info, desc.func, std::nullopt,
                                       desc.enqueue_ns);
                        },
                    .state = &ctx};
}

}  // namespace quarn_core::runtime
