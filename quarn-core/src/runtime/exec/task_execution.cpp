#include "runtime/exec/task_execution.hpp"

#include "sched/async_recorder.hpp"
#include "base/channel.hpp"
#include "base/fatal.hpp"
#include "base/log.hpp"
#include "base/spin.hpp"
#include "runtime/exec/result_map.hpp"
#include "sched/custom_scheduler/channels.hpp"
#include "base/debug.hpp"
#include "runtime/resolve/dependency_counter.hpp"
#include "runtime/exec/arg_resolution.hpp"
#include "runtime/resolve/batch_resolution.hpp"
#include "runtime/exec/input_gate.hpp"
#include "runtime/slots/slot_lifecycle.hpp"
#include "runtime/state/thread_locals.hpp"
#include "timing/time_buffer/time_buffer.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

namespace quarn_core::runtime {

namespace {

using quarn_types::NodeFunction;
using time_buffer::TimeStamp;

constexpr std::string_view kRuntimeTarget = "quarn_core::runtime";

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
  if (v >= 0 && v < m) return static_cast<std::size_t>(v);  // no library remainder in the common case
  __int128 r = v % m;
  if (r < 0) r += m;
  return static_cast<std::size_t>(r);
}

void report_task_time(SharedData& shared, const NodeInfo& t, std::size_t worker, const TimeStamp& started) {
  const auto& timing = *shared.telemetry->timing;
  const auto d = TimeStamp::now(timing.use_rdtsc()).duration_since(started);
  timing.add_task_time(t.slot, shared.checked_node(t.node_id).name, worker, d);
}

// Sets the slot's needs-check flag after this thread's counter changes. A flag still set has not
// been consumed yet: the check that consumes it (a seq_cst swap) comes after this seq_cst load,
// so it reads the counters as this thread left them, and the store can be skipped.
// Where the workers complete frames the check is theirs (a resolution thread that resolves a
// batch is awake anyway); elsewhere a resolution thread asleep is rung for it.
void mark_needs_check(SharedData& shared, SlotCounters& c) noexcept {
  if (c.needs_check.load(std::memory_order_seq_cst)) return;
  c.needs_check.store(true, std::memory_order_seq_cst);
  if (!completes_on_workers(shared)) shared.exec_ctx->resolution_bell->ring();
}

// Gives back a task's in-flight unit when it is done on this worker (resolved or dropped as stale)
// and has the slot looked at again. A stale task may hold the last unit of the slot's current
// frame (it was dispatched while the frame before it completed); without the flag, the check that
// saw its unit would be the frame's last. When this was the slot's last unit, the frame is
// completed here where the workers complete frames (runtime/slot_lifecycle.hpp says who may).
// With `may_keep`, a completion here may hand back one initial task of the restarted frame for
// this worker to run next (slot_lifecycle.hpp).
std::optional<NodeInfo> give_back_unit(SharedData& shared, std::size_t slot, bool may_keep) {
  if (slot >= shared.config.slots) return std::nullopt;  // post-node tasks hold no unit
  SlotCounters& c = shared.slot(slot);
  const std::uint64_t left = c.in_flight.fetch_sub(1, std::memory_order_seq_cst) - 1;
  mark_needs_check(shared, c);
  if (left == 0 && completes_on_workers(shared) && c.idle()) return complete_on_worker(shared, slot, may_keep);
  return std::nullopt;
}

void give_back_unit(SharedData& shared, std::size_t slot) { (void)give_back_unit(shared, slot, false); }

void drop_stale_in_gathering(SharedData& shared, const NodeInfo& t) {
  print_debug("Stale task dropped during arg collection: node {} slot {} index {} gen {}", t.node_id, t.slot, t.index,
              t.generation);
  give_back_unit(shared, t.slot);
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
  auto& word = shared.checked_slot(slot).pending_cond_tasks;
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
    if (sent) {
      shared.exec_ctx->resolution_bell->ring();
      return;
    }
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

// Decrements the successor of `edge` for the instances x .. x + n - 1 of a completed task and
// appends the instances it released to `ready`. A single task is one decrement. A bulk task is
// resolved per run of its instances with the same edge outcome: the index window and the group
// are those of each instance, and on a target edge each instance claims its own target, as its
// single task would; so a bulk task releases what its instances' single tasks would have.
// Whether one of the decrements took the successor's one count to 0 (every counted completion of
// the frame is in).
bool decrement_runs(SharedData& shared, const SuccEdge& edge, std::size_t slot, std::uint32_t g, std::size_t x,
                    std::size_t n, std::vector<std::size_t>& run_ready, std::vector<std::size_t>& ready) {
  DependencyCounter& deps = *shared.exec_ctx->dep_counter;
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

}  // namespace

std::optional<NodeInfo> worker_resolve_successors(SharedData& shared, const NodeInfo& t) {
  SlotCounters& c = shared.checked_slot(t.slot);
  c.processing_count.fetch_add(1, std::memory_order_seq_cst);
  race_point(RacePoint::BeforeStaleCheck);
  const std::uint32_t g = c.current_generation();
  if (t.generation != g) {
    c.processing_count.fetch_sub(1, std::memory_order_seq_cst);
    give_back_unit(shared, t.slot);
    return std::nullopt;
  }

  const NodeCacheEntry& e = shared.checked_node(t.node_id);
  const std::uint64_t amount = instances_of(t);
  if (e.condition_task) {
    count_down_pending_cond(shared, t.slot, amount);
  } else if (!e.initial) {
    c.pending_tasks.fetch_sub(amount, std::memory_order_seq_cst);
  }

  const RuntimeConfig& cfg = shared.config;
  std::optional<NodeInfo> continuation;
  {
    auto bufs = borrow_worker_bufs();
    std::vector<NodeInfo>& ready_tasks = bufs->ready_tasks;
    std::vector<std::size_t>& ready = bufs->ready_indices;
    ready_tasks.clear();
    const bool fanout_bulk = !cfg.no_fanout_bulk && (!cfg.inline_continuation || cfg.workers == 1);
    const std::size_t x = t.index;

    for (const SuccEdge& edge : shared.graph_cache->successor_arena.edges_of(t.node_id)) {
      ready.clear();
      const bool counted_out = decrement_runs(shared, edge, t.slot, g, x, amount, bufs->run_ready, ready);

      NodeInfo proto;
      proto.slot = t.slot;
      proto.source_index = x;
      proto.node_id = edge.succ;
      proto.count = 1;
      proto.generation = g;

      // Every task built below passes the input gate before it is dispatched or kept.
      const std::size_t built = ready_tasks.size();
      if (edge.one_to_one && fanout_bulk) {
        const std::size_t k = ready.size();
        if (k == 0) continue;
        const std::uint64_t arrived = add_fanout_arrivals(shared.slot_data->fanout_counts.at(t.slot, edge.succ), g, k);
        ready.clear();
        const std::size_t total = edge.modulus;
        if (arrived < total) continue;
        // One task per worker; a node measured cheap gets as many as its measured work fills.
        const std::size_t m = cfg.coalesce_cheap_nodes && shared.exec_ctx->node_costs->cheap(edge.succ)
                                  ? shared.exec_ctx->node_costs->bulk_parts(edge.succ, total, cfg.workers)
                                  : std::max<std::size_t>(1, std::min<std::size_t>(total, cfg.workers));
        append_split(ready_tasks, proto, 0, total, m);
      } else if (!ready.empty()) {
        const std::size_t len = ready.size();
        // A bulk task resolves its successors here, as a single task of a worker-resolved node
        // does. A node whose successors need the resolution thread (a node condition to evaluate)
        // or that is a condition task itself goes out one task per instance, whatever the mode.
        const NodeCacheEntry& succ = shared.checked_node(edge.succ);
        const bool bulk =
            succ.resolve_on_worker && !succ.condition_task &&
            (cfg.coalesce_barriers || (cfg.coalesce_cheap_nodes && shared.exec_ctx->node_costs->cheap(edge.succ)));
        bool consecutive = bulk && cfg.workers != 0 && len > cfg.workers;
        for (std::size_t i = 1; consecutive && i < len; ++i) consecutive = ready[i] == ready[0] + i;
        if (consecutive) {
          const std::size_t parts = cfg.coalesce_barriers
                                        ? cfg.workers
                                        : shared.exec_ctx->node_costs->bulk_parts(edge.succ, len, cfg.workers);
          append_split(ready_tasks, proto, ready[0], len, parts);
        } else {
          for (std::size_t idx : ready) {
            proto.index = idx;
            ready_tasks.push_back(proto);
          }
        }
      }
      // What a complete count released of a node whose reads all count reads stored results
      // (graph/node_cache.hpp); every other release passes the input gate.
      if (counted_out && shared.checked_node(edge.succ).inputs_follow_count) continue;
      std::size_t kept = built;
      bufs->also.clear();
      for (std::size_t j = built; j < ready_tasks.size(); ++j) {
        if (admit_or_hold(shared, ready_tasks[j], false, bufs->also)) ready_tasks[kept++] = ready_tasks[j];
      }
      ready_tasks.resize(kept);
      ready_tasks.insert(ready_tasks.end(), bufs->also.begin(), bufs->also.end());
    }
    // This task's results may complete the reads of held tasks.
    if (e.store_result) {
      release_held(shared, t.slot, t.node_id, x, amount, bufs->released, ready_tasks,
                   shared.graph_cache->condition_indexes);
    }

    // Keep the last task for this worker: its reads are stored, so it cannot wait on work queued
    // behind it. The continuation takes over this task's in-flight unit: the count never drops
    // between them. Forced by the option, or chosen for a cheap node (exec/node_cost.hpp).
    if (!ready_tasks.empty() &&
        (cfg.inline_continuation ||
         (cfg.coalesce_cheap_nodes && shared.exec_ctx->node_costs->may_run_inline(ready_tasks.back().node_id)))) {
      continuation = ready_tasks.back();
      ready_tasks.pop_back();
      continuation->generation = g;
    }
    send_to_scheduler(shared, ready_tasks);
  }

  c.processing_count.fetch_sub(1, std::memory_order_seq_cst);
  race_point(RacePoint::BeforeInFlightDrop);
  if (continuation) {
    mark_needs_check(shared, c);
    return continuation;
  }
  return give_back_unit(shared, t.slot, true);
}

std::optional<NodeInfo> execute_single_task(SharedData& shared, NodeFunction func, const NodeInfo& t,
                                            PreparedArgs prepared, unsigned __int128 enqueue_ns) {
  const std::size_t worker = WORKER_ID;
  Telemetry& tel = *shared.telemetry;
  if (tel.recorder && record_flag(shared, t.slot)) record_queue_wait(shared, t, worker, enqueue_ns);
  std::optional<TimeStamp> started;
  if (!t.is_post && tel.timing) started = TimeStamp::now(tel.timing->use_rdtsc());
  const bool sampled = !t.is_post && shared.config.coalesce_cheap_nodes && NodeCosts::sample_this_task();
  const auto sample_start = sampled ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};

  CmTypes result;
  if (prepared) {
    result = func(prepared->data(), prepared->size());
  } else if (t.is_post) {
    result = func(nullptr, 0);
  } else {
    const NodeCacheEntry& e = shared.checked_node(t.node_id);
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
  if (sampled) shared.exec_ctx->node_costs->record(t.node_id, std::chrono::steady_clock::now() - sample_start, 1);
  if (t.is_post || shared.checked_node(t.node_id).store_result) {
    shared.exec_ctx->result_map->set(t, std::move(result));
    race_point(RacePoint::ResultStored);
  }
  if (t.is_post) {
    push_completion(shared, t);
    return std::nullopt;
  }
  if (shared.checked_node(t.node_id).resolve_on_worker) return worker_resolve_successors(shared, t);
  push_completion(shared, t);
  return std::nullopt;
}

std::optional<NodeInfo> execute_bulk_task(SharedData& shared, NodeFunction func, const NodeInfo& t) {
  const NodeCacheEntry& e = shared.checked_node(t.node_id);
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
  const bool measured = shared.config.coalesce_cheap_nodes && NodeCosts::sample_this_task();
  const auto start = measured ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  ReadMemo memo;
  // The list the first instance gathered serves them all (functions take their arguments as const).
  const bool shared_args = runtime_args && same_args_for_every_instance(e.args);
  for (std::size_t i = t.index; i < t.index + t.count; ++i) {
    one.index = i;
    // A multi-value result argument grows the list; the next instance starts from the constants.
    if (buf->size() != base_len) {
      load_constants();
      memo.forget();
    }
    if (runtime_args && !(shared_args && i != t.index) &&
        fill_task_args(shared.view, one, e.args, shared.config.workers, *buf, &memo) == Gathered::Stale) {
      buf->clear();
      print_debug("Stale task dropped during arg collection: node {} slot {} index {} gen {}", t.node_id, t.slot, i,
                  t.generation);
      give_back_unit(shared, t.slot);
      return std::nullopt;
    }
    CmTypes result = func(buf->data(), buf->size());
    if (e.store_result) store.set(one, std::move(result));
  }
  buf->clear();
  if (measured) shared.exec_ctx->node_costs->record(t.node_id, std::chrono::steady_clock::now() - start, t.count);
  return worker_resolve_successors(shared, t);
}

std::optional<NodeInfo> settle_skipped_task(SharedData& shared, const NodeInfo& t) {
  const NodeCacheEntry& e = shared.checked_node(t.node_id);
  if (e.store_result) {
    NodeInfo one = t;
    for (std::size_t i = t.index; i < t.index + instances_of(t); ++i) {
      one.index = i;
      shared.exec_ctx->result_map->set_skipped(one);
    }
  }
  if (t.count >= 2 || e.resolve_on_worker) return worker_resolve_successors(shared, t);
  push_completion(shared, t);
  return std::nullopt;
}

namespace {

// Whether `t` is an instance of an initial condition node whose condition reads no result: no
// completion releases it, so no resolution evaluates its condition, and it is evaluated before
// the instance runs, as batch resolution evaluates every other release of a condition node.
bool decides_on_start(const SharedData& shared, const NodeInfo& t) {
  if (t.is_post || t.skipped) return false;
  const NodeCacheEntry& e = shared.checked_node(t.node_id);
  if (!e.initial || !e.condition_task) return false;
  if (!e.condition) return true;
  const auto& reads = e.condition->args.res_preds;
  return std::all_of(reads.begin(), reads.end(), [](const ResPredCache& r) { return r.is_dep; });
}

}  // namespace

void execute_task(SharedData& shared, NodeInfo t, NodeFunction func, PreparedArgs prepared,
                  unsigned __int128 enqueue_ns) {
  for (;;) {
    if (!t.is_post) {
      race_point(RacePoint::BeforeStaleCheck);
      const std::uint32_t current = shared.checked_slot(t.slot).current_generation();
      if (t.generation != current) {
        print_debug("Stale task dropped: node {} slot {} index {} gen {} (current {})", t.node_id, t.slot, t.index,
                    t.generation, current);
        give_back_unit(shared, t.slot);
        return;
      }
    }
    if (decides_on_start(shared, t) && !settle_condition(shared, t, shared.graph_cache->condition_indexes)) {
      give_back_unit(shared, t.slot);  // it does not run, and nothing reads or follows it
      return;
    }
    std::optional<NodeInfo> next;
    if (t.skipped) {
      next = settle_skipped_task(shared, t);
    } else if (t.count < 2) {
      next = execute_single_task(shared, func, t, std::move(prepared), enqueue_ns);
    } else {
      next = execute_bulk_task(shared, func, t);
    }
    if (!next) return;
    t = *next;
    func = shared.checked_node(t.node_id).node_fn;
    prepared.reset();
  }
}

NodeExecutor make_node_executor(SharedData& shared) {
  return [state = &shared](custom_scheduler::NodeTaskDesc desc) {
    execute_task(*state, desc.info, desc.func, std::nullopt, desc.enqueue_ns);
  };
}

}  // namespace quarn_core::runtime
