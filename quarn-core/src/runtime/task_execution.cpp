#include "runtime/task_execution.hpp"

#include "async_recorder.hpp"
#include "base/channel.hpp"
#include "base/fatal.hpp"
#include "base/log.hpp"
#include "base/spin.hpp"
#include "buffers/result_map.hpp"
#include "custom_scheduler/channels.hpp"
#include "debug.hpp"
#include "dependency_counter.hpp"
#include "runtime/arg_resolution.hpp"
#include "runtime/thread_locals.hpp"
#include "time_buffer/time_buffer.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

namespace quarn_core::runtime {

namespace {

using quarn_types::NodeFunction;
using time_buffer::TimeStamp;

constexpr std::string_view kRuntimeTarget = "quarn_core::runtime";

SlotCounters& frame_slot(SharedData& shared, std::size_t slot) {
  if (slot >= shared.config.slots) {
    base::fatal("index out of bounds: the len is {} but the index is {}", shared.config.slots, slot);
  }
  return shared.slot(slot);
}

const NodeCacheEntry& cache_entry(SharedData& shared, std::size_t node) {
  const auto& cache = shared.graph_cache->node_cache;
  if (node >= cache.size()) base::fatal("index out of bounds: the len is {} but the index is {}", cache.size(), node);
  return cache[node];
}

// Instance count a task stands for: a single task is one instance.
std::uint64_t instances_of(const NodeInfo& t) noexcept { return t.count < 2 ? 1 : t.count; }

// The queue-wait record of a single task: from its dispatch to the start of its execution.
void record_queue_wait(SharedData& shared, const NodeInfo& t, std::size_t worker, unsigned __int128 enqueue_ns) {
  Telemetry& tel = *shared.telemetry;
  const auto task_id = static_cast<std::uint16_t>(~(3u * static_cast<unsigned>(t.node_id)));
  submit_runtime_record(tel, enqueue_ns, ns_since_start(tel), t.slot, worker, t.index, task_id);
}

// (a - b) mod m in 0 .. m - 1 (m > 0), exact for any 64-bit a and 32-bit b.
std::size_t euclid_mod(std::size_t a, std::int64_t b, std::uint32_t m) noexcept {
  const __int128 v = static_cast<__int128>(a) - b;
  __int128 r = v % m;
  if (r < 0) r += m;
  return static_cast<std::size_t>(r);
}

void report_task_time(SharedData& shared, const NodeInfo& t, std::size_t worker, const TimeStamp& started) {
  const auto& timing = *shared.telemetry->timing;
  const auto d = TimeStamp::now(timing.use_rdtsc()).duration_since(started);
  timing.add_task_time(t.slot, cache_entry(shared, t.node_id).name, worker, d);
}

// Sets the slot's needs-check flag after this thread's counter changes. A flag still set has not
// been consumed yet: the check that consumes it (a seq_cst swap) comes after this seq_cst load,
// so it reads the counters as this thread left them, and the store can be skipped.
void mark_needs_check(SlotCounters& c) noexcept {
  if (!c.needs_check.load(std::memory_order_seq_cst)) c.needs_check.store(true, std::memory_order_seq_cst);
}

void drop_stale_in_gathering(SharedData& shared, const NodeInfo& t) {
  print_debug("Stale task dropped during arg collection: node {} slot {} index {} gen {}", t.node_id, t.slot, t.index,
              t.generation);
  finish_in_flight(shared, t.slot);
}

}  // namespace

void append_split(std::vector<NodeInfo>& out, NodeInfo proto, std::size_t first, std::size_t n, std::size_t parts) {
  const std::size_t q = n / parts;
  const std::size_t r = n % parts;
  std::size_t at = first;
  for (std::size_t j = 0; j < parts; ++j) {
    const std::size_t len = q + (j < r ? 1 : 0);
    proto.index = at;
    proto.count = len;
    out.push_back(proto);
    at += len;
  }
}

std::uint64_t add_fanout_arrivals(std::atomic<std::uint64_t>& word, std::uint32_t generation,
                                  std::uint64_t n) noexcept {
  std::uint64_t old = word.load(std::memory_order_seq_cst);
  for (;;) {
    const std::uint64_t before = word_generation(old) == generation ? word_count(old) : 0;
    const std::uint64_t sum = std::min<std::uint64_t>(before + n, 0xFFFFFFFFu);
    if (word.compare_exchange_weak(old, tagged_word(generation, static_cast<std::uint32_t>(sum)),
                                   std::memory_order_seq_cst)) {
      return before + n;
    }
  }
}

std::uint64_t count_down_pending_cond(SharedData& shared, std::size_t slot, std::uint64_t n) {
  auto& word = frame_slot(shared, slot).pending_cond_tasks;
  std::uint64_t cur = word.load(std::memory_order_seq_cst);
  while (!word.compare_exchange_weak(cur, cur >= n ? cur - n : 0, std::memory_order_seq_cst)) {
  }
  if (cur < n && !shared.slot_data->cond_underflow_warned.exchange(true, std::memory_order_relaxed)) {
    QUARN_LOG(base::Level::Warn, kRuntimeTarget, "pending condition tasks would fall below 0; held at 0",
              {{"slot", fmt::to_string(slot)}, {"pending", fmt::to_string(cur)}, {"decrement", fmt::to_string(n)}});
  }
  return cur;
}

// The completion queue is a bounded multi-producer channel: a send either claims a slot or
// reports it full; this loop only decides how long to keep trying. The task's in-flight unit
// stays raised while its descriptor is queued and is lowered by the resolver (or here, when the
// descriptor is given up), so a frame never completes with a completion still queued.
void push_completion(SharedData& shared, const NodeInfo& task) {
  const base::Sender<NodeInfo>& tx = shared.exec_ctx->completion_tx;
  base::Backoff backoff;
  for (;;) {
    auto sent = tx.try_send(task);
    if (sent) return;
    if (sent.error().first == base::TrySendError::Disconnected) {
      finish_in_flight(shared, task.slot);
      return;
    }
    if (shared.is_shutdown()) {
      // The resolution threads are gone or going; nobody will take it.
      shared.exec_ctx->completion_drops.fetch_add(1, std::memory_order_relaxed);
      finish_in_flight(shared, task.slot);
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

constexpr std::size_t kNoInstance = static_cast<std::size_t>(-1);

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
bool for_each_condition_read(SharedData& shared, NodeId succ, std::size_t i, std::size_t source_index, Visit&& visit) {
  const NodeCacheEntry& e = cache_entry(shared, succ);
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

bool result_stored(const SharedData& shared, std::size_t slot, NodeId pred, std::size_t p) {
  const buffers::LockFreeResultMap& store = *shared.exec_ctx->result_map;
  if (p == kNoInstance || pred >= store.num_nodes() || p >= store.node_count(pred) || slot >= store.num_slots()) {
    return false;
  }
  return store.tag_at(store.entry_index(slot, pred, p)) != buffers::LockFreeResultMap::kEmpty;
}

// Whether the completion of instance p of `pred` releases instance i of `succ` (a node without
// barrier arguments) again once its sent mark is reset: its edge into `succ` lets p through and
// either names i as its target or decrements i's counter group, and `succ`'s counter reads ready
// for i on that decrement. A release by a target claim says nothing of the group's count, so only
// a target claim of the completion itself is sure then. A completion that may come as part of a
// bulk task (fan-out bulk, barrier coalescing) decrements without a target and with the group of
// the task's first instance, so only a decrement of every group is sure for it.
bool completion_releases(const SharedData& shared, NodeId pred, std::size_t p, NodeId succ, std::size_t i,
                         bool released_by_target) {
  if (p == kNoInstance) return false;
  const SuccEdge* edge = nullptr;
  for (const SuccEdge& e : shared.graph_cache->successor_arena.edges_of(pred)) {
    if (e.succ == succ) {
      edge = &e;
      break;
    }
  }
  if (edge == nullptr) return false;
  if (edge->hi != kNoWindow && (p < edge->lo || p >= edge->hi)) return false;

  const RuntimeConfig& cfg = shared.config;
  const auto& cache = shared.graph_cache->node_cache;
  const bool fanout_bulk = !cfg.no_fanout_bulk && (!cfg.inline_continuation || cfg.workers == 1);
  const bool may_be_bulk = cfg.coalesce_barriers || (pred < cache.size() && cache[pred].one_to_one && fanout_bulk);
  if (edge->target && edge->modulus != 0 && !may_be_bulk) {
    return euclid_mod(p, edge->offset, edge->modulus) == i;
  }
  // A decrement without a target: the instance is claimed when its group is decremented and the
  // group's count reads ready for it, which it did already when it was released by a count.
  if (released_by_target) return false;
  const Node& node = shared.graph->nodes[succ];
  const std::uint64_t f = node.factor;
  const std::uint64_t gs = node.group_size && *node.group_size > 0 && *node.group_size < f ? *node.group_size : f;
  if (gs == 0 || i >= (f / gs) * gs) return false;  // in no group: no decrement scans it
  if (edge->group_div == 0) return true;
  if (may_be_bulk) return false;
  return (p - edge->lo) / edge->group_div == i / gs;
}

// Whether instance i of `succ` reads a result not stored yet whose completion releases it again;
// with `condition`, also what its condition reads.
bool awaits_releasing_input(SharedData& shared, std::size_t slot, NodeId succ, std::size_t i, std::size_t source_index,
                            bool released_by_target, bool condition) {
  bool awaits = false;
  auto visit = [&](NodeId pred, std::size_t p) {
    awaits = !result_stored(shared, slot, pred, p) && completion_releases(shared, pred, p, succ, i, released_by_target);
    return !awaits;
  };
  if (for_each_read(shared, cache_entry(shared, succ).args.res_preds, i, source_index, visit) && condition) {
    for_each_condition_read(shared, succ, i, source_index, visit);
  }
  return awaits;
}

}  // namespace

bool inputs_stored(SharedData& shared, const NodeInfo& task) {
  const NodeCacheEntry& e = cache_entry(shared, task.node_id);
  if (e.args.res_preds.empty()) return true;
  const std::uint64_t n = instances_of(task);
  for (std::uint64_t k = 0; k < n; ++k) {
    const bool all =
        for_each_read(shared, e.args.res_preds, task.index + k, task.source_index,
                      [&](NodeId pred, std::size_t p) { return result_stored(shared, task.slot, pred, p); });
    if (!all) return false;
  }
  return true;
}

void keep_ready_with_inputs_stored(SharedData& shared, std::size_t slot, NodeId succ, std::uint32_t generation,
                                   std::optional<std::size_t> group, bool released_by_target, bool condition,
                                   std::size_t source_index, std::vector<std::size_t>& ready) {
  if (ready.empty() || succ >= shared.graph->nodes.size()) return;
  const Node& node = shared.graph->nodes[succ];
  for (const Arg& a : node.args) {
    if (a.value.tag() == quarn_types::CmTag::Barrier) return;
  }
  if (!condition && cache_entry(shared, succ).args.res_preds.empty()) return;
  DependencyCounter& deps = *shared.exec_ctx->dep_counter;
  thread_local std::vector<std::size_t> reclaimed;
  std::size_t kept = 0;
  for (const std::size_t i : ready) {
    bool keep = false;
    for (;;) {
      if (!awaits_releasing_input(shared, slot, succ, i, source_index, released_by_target, condition)) {
        keep = true;
        break;
      }
      deps.reset_sent(slot, succ, i, generation);
      // Orders the reset against the late producer's results (see the header).
      shared.slot(slot).processing_count.fetch_add(0, std::memory_order_seq_cst);
      // The late producer's claim releases it.
      if (awaits_releasing_input(shared, slot, succ, i, source_index, released_by_target, condition)) break;
      deps.decrease_and_get_ready_into(slot, succ, generation, group, 0, i, reclaimed);
      if (reclaimed.empty()) break;  // the late producer claimed it first
    }
    if (keep) ready[kept++] = i;
  }
  ready.resize(kept);
}

std::optional<NodeInfo> worker_resolve_successors(SharedData& shared, const NodeInfo& t) {
  SlotCounters& c = frame_slot(shared, t.slot);
  c.processing_count.fetch_add(1, std::memory_order_seq_cst);
  race_point(RacePoint::BeforeStaleCheck);
  const std::uint32_t g = c.current_generation();
  if (t.generation != g) {
    c.processing_count.fetch_sub(1, std::memory_order_seq_cst);
    finish_in_flight(shared, t.slot);
    mark_needs_check(c);
    return std::nullopt;
  }

  const NodeCacheEntry& e = cache_entry(shared, t.node_id);
  const std::uint64_t amount = instances_of(t);
  if (e.condition_task) {
    count_down_pending_cond(shared, t.slot, amount);
  } else if (!e.initial) {
    c.pending_tasks.fetch_sub(amount, std::memory_order_seq_cst);
  }

  const RuntimeConfig& cfg = shared.config;
  DependencyCounter& deps = *shared.exec_ctx->dep_counter;
  std::optional<NodeInfo> continuation;
  {
    auto bufs = borrow_worker_bufs();
    std::vector<NodeInfo>& ready_tasks = bufs->ready_tasks;
    std::vector<std::size_t>& ready = bufs->ready_indices;
    ready_tasks.clear();
    const bool fanout_bulk = !cfg.no_fanout_bulk && (!cfg.inline_continuation || cfg.workers == 1);
    const std::size_t x = t.index;

    for (const SuccEdge& edge : shared.graph_cache->successor_arena.edges_of(t.node_id)) {
      if (edge.hi != kNoWindow && (x < edge.lo || x >= edge.hi)) continue;
      std::optional<std::size_t> target;
      if (amount == 1 && edge.target && edge.modulus != 0) target = euclid_mod(x, edge.offset, edge.modulus);
      std::optional<std::size_t> group;
      if (edge.group_div != 0) group = (x - edge.lo) / edge.group_div;
      deps.decrease_and_get_ready_into(t.slot, edge.succ, g, group, static_cast<std::uint32_t>(amount), target, ready);
      keep_ready_with_inputs_stored(shared, t.slot, edge.succ, g, group, target.has_value(), false, x, ready);

      NodeInfo proto;
      proto.slot = t.slot;
      proto.source_index = x;
      proto.node_id = edge.succ;
      proto.count = 1;

      if (edge.one_to_one && fanout_bulk) {
        const std::size_t k = ready.size();
        if (k == 0) continue;
        const std::uint64_t arrived = add_fanout_arrivals(shared.slot_data->fanout_counts.at(t.slot, edge.succ), g, k);
        ready.clear();
        const std::size_t total = edge.modulus;
        if (arrived < total) continue;
        const std::size_t m = std::max<std::size_t>(1, std::min<std::size_t>(total, cfg.workers));
        append_split(ready_tasks, proto, 0, total, m);
        continue;
      }
      if (ready.empty()) continue;
      const std::size_t len = ready.size();
      bool consecutive = cfg.coalesce_barriers && cfg.workers != 0 && len > cfg.workers;
      for (std::size_t i = 1; consecutive && i < len; ++i) consecutive = ready[i] == ready[0] + i;
      if (consecutive) {
        append_split(ready_tasks, proto, ready[0], len, cfg.workers);
      } else {
        for (std::size_t idx : ready) {
          proto.index = idx;
          ready_tasks.push_back(proto);
        }
      }
    }

    // Keep the last task for this worker only when it cannot wait on work queued behind it.
    // The continuation takes over this task's in-flight unit: the count never drops between them.
    if (cfg.inline_continuation && !ready_tasks.empty() && inputs_stored(shared, ready_tasks.back())) {
      continuation = ready_tasks.back();
      ready_tasks.pop_back();
      continuation->generation = g;
    }
    send_to_scheduler(shared, ready_tasks);
  }

  c.processing_count.fetch_sub(1, std::memory_order_seq_cst);
  race_point(RacePoint::BeforeInFlightDrop);
  if (!continuation) finish_in_flight(shared, t.slot);
  mark_needs_check(c);
  return continuation;
}

std::optional<NodeInfo> execute_single_task(SharedData& shared, NodeFunction func, const NodeInfo& t,
                                            PreparedArgs prepared, unsigned __int128 enqueue_ns) {
  const std::size_t worker = WORKER_ID;
  Telemetry& tel = *shared.telemetry;
  if (tel.recorder && record_flag(shared, t.slot)) record_queue_wait(shared, t, worker, enqueue_ns);
  std::optional<TimeStamp> started;
  if (!t.is_post && tel.timing) started = TimeStamp::now(tel.timing->use_rdtsc());

  CmTypes result;
  if (prepared) {
    result = func(prepared->data(), prepared->size());
  } else if (t.is_post) {
    result = func(nullptr, 0);
  } else {
    const NodeCacheEntry& e = cache_entry(shared, t.node_id);
    if (e.use_arg_templates) {
      auto templates = borrow_node_arg_templates();
      if (templates->size() <= t.node_id) templates->resize(static_cast<std::size_t>(t.node_id) + 1);
      std::optional<ArgList>& tmpl = (*templates)[t.node_id];
      if (!tmpl) tmpl.emplace(e.args.const_args);
      if (has_runtime_args(e.args) &&
          fill_task_args(shared.view, t, e.args, shared.config.workers, *tmpl) == Gathered::Stale) {
        drop_stale_in_gathering(shared, t);
        return std::nullopt;
      }
      result = func(tmpl->data(), tmpl->size());
    } else {
      auto buf = borrow_arg_buf();
      if (gather_task_args(shared.view, t, e.args, shared.config.workers, *buf) == Gathered::Stale) {
        buf->clear();
        drop_stale_in_gathering(shared, t);
        return std::nullopt;
      }
      result = func(buf->data(), buf->size());
      buf->clear();
    }
  }

  if (started) report_task_time(shared, t, worker, *started);
  if (t.is_post || cache_entry(shared, t.node_id).store_result) {
    shared.exec_ctx->result_map->set(t, std::move(result));
    race_point(RacePoint::ResultStored);
  }
  if (t.is_post) {
    push_completion(shared, t);
    return std::nullopt;
  }
  if (cache_entry(shared, t.node_id).resolve_on_worker) return worker_resolve_successors(shared, t);
  push_completion(shared, t);
  return std::nullopt;
}

std::optional<NodeInfo> execute_bulk_task(SharedData& shared, NodeFunction func, const NodeInfo& t) {
  const NodeCacheEntry& e = cache_entry(shared, t.node_id);
  const bool runtime_args = has_runtime_args(e.args);
  buffers::LockFreeResultMap& store = *shared.exec_ctx->result_map;
  auto buf = borrow_arg_buf();
  // The constants once per task; a custom object reaches the instances without its lock.
  auto load_constants = [&] {
    buf->clear();
    for (const CmTypes& v : e.args.const_args) buf->push_back(v.is(quarn_types::CmTag::CustomType) ? v.held() : v);
  };
  load_constants();
  const std::size_t base_len = buf->size();
  NodeInfo one = t;
  one.count = 1;
  for (std::size_t i = t.index; i < t.index + t.count; ++i) {
    one.index = i;
    // A multi-value result argument grows the list; the next instance starts from the constants.
    if (buf->size() != base_len) load_constants();
    if (runtime_args && fill_task_args(shared.view, one, e.args, shared.config.workers, *buf) == Gathered::Stale) {
      buf->clear();
      print_debug("Stale task dropped during arg collection: node {} slot {} index {} gen {}", t.node_id, t.slot, i,
                  t.generation);
      finish_in_flight(shared, t.slot);
      return std::nullopt;
    }
    CmTypes result = func(buf->data(), buf->size());
    if (e.store_result) store.set(one, std::move(result));
  }
  buf->clear();
  return worker_resolve_successors(shared, t);
}

void execute_task(SharedData& shared, NodeInfo t, NodeFunction func, PreparedArgs prepared,
                  unsigned __int128 enqueue_ns) {
  for (;;) {
    if (!t.is_post) {
      race_point(RacePoint::BeforeStaleCheck);
      const std::uint32_t current = frame_slot(shared, t.slot).current_generation();
      if (t.generation != current) {
        print_debug("Stale task dropped: node {} slot {} index {} gen {} (current {})", t.node_id, t.slot, t.index,
                    t.generation, current);
        finish_in_flight(shared, t.slot);
        return;
      }
    }
    std::optional<NodeInfo> next = t.count < 2 ? execute_single_task(shared, func, t, std::move(prepared), enqueue_ns)
                                               : execute_bulk_task(shared, func, t);
    if (!next) return;
    t = *next;
    func = cache_entry(shared, t.node_id).node_fn;
    prepared.reset();
  }
}

NodeExecutor make_node_executor(SharedData& shared) {
  return [state = &shared](custom_scheduler::NodeTaskDesc desc) {
    execute_task(*state, desc.info, desc.func, std::nullopt, desc.enqueue_ns);
  };
}

}  // namespace quarn_core::runtime
