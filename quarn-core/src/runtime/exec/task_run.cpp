#include "runtime/exec/task_run.hpp"

#include "base/debug.hpp"
#include "runtime/exec/arg_resolution.hpp"
#include "runtime/exec/result_map.hpp"
#include "runtime/state/thread_locals.hpp"
#include "sched/async_recorder.hpp"
#include "timing/time_buffer/time_buffer.hpp"

#include <array>
#include <chrono>
#include <optional>

namespace quarn_core::runtime {

namespace {

using quarn_types::NodeFunction;

// The queue-wait record of a single task: from its dispatch to the start of its execution, which
// is the start of its job's execution row where the scheduler records one (the job's first task);
// it is then sent with that row (submit_task_wait).
void record_queue_wait(RunBase& shared, const NodeInfo& t, std::size_t worker, unsigned __int128 enqueue_ns,
                       std::optional<std::uint64_t> job_id = std::nullopt) {
  Telemetry& tel = *shared.telemetry;
  const auto task_id = static_cast<std::uint16_t>(~(3u * static_cast<unsigned>(t.node_id)));
  // The runtime's count first: its step then waits for no stores of a row sent before.
  const std::uint64_t id = job_id ? *job_id : tel.jobs_recorded.fetch_add(1, std::memory_order_relaxed);
  unsigned __int128 end_ns = 0;
  if (const auto started = take_span_start(
          SpanStart{.slot = t.slot, .index = t.index, .generation = t.generation, .node = t.node_id})) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*started - tel.start).count();
    end_ns = ns > 0 ? static_cast<unsigned __int128>(ns) : 0;
  } else {
    end_ns = ns_since_start(tel);
  }
  submit_task_wait(Record{.start_ns = enqueue_ns,
                          .end_ns = end_ns,
                          .slot = t.slot,
                          .job_id = id,
                          .worker = worker,
                          .index = t.index,
                          .task_id = task_id});
}

// The argument templates of this thread, emptied when they were made for another runtime's graph
// (a thread that runs the tasks of one runtime after another's must not take the other's lists).
Borrow<std::vector<std::optional<ArgList>>> templates_for(const GraphCache& cache) {
  thread_local std::uint64_t owner = 0;
  auto templates = borrow_node_arg_templates();
  if (owner != cache.id) {
    templates->clear();
    owner = cache.id;
  }
  return templates;
}

TaskRun drop_stale_in_gathering(const NodeInfo& t) {
  print_debug("Stale task dropped during arg collection: node {} slot {} index {} gen {}", t.node_id, t.slot, t.index,
              t.generation);
  return TaskRun::Stale;
}

}  // namespace

bool times_bulk_instances(const ExecCtx& shared, const NodeCacheEntry& e) noexcept {
  const RuntimeConfig& cfg = shared.config;
  if (!shared.telemetry->timing || !cfg.coalesce_cheap_nodes || cfg.coalesce_barriers) return false;
  const bool fanout_bulk = e.one_to_one && !cfg.no_fanout_bulk && (!cfg.inline_continuation || cfg.workers == 1);
  return !fanout_bulk;
}

namespace {

// The call of a single task with its argument list: prepared by the dispatcher, none (a post
// task without one), the node's fixed list, or gathered here. `stale`: an argument's read found
// the slot at a newer frame; nothing was called.
CmTypes call_single(ExecCtx& shared, NodeFunction func, const NodeCacheEntry* entry, const NodeInfo& t,
                    PreparedArgs& prepared, bool& stale) {
  if (prepared) return func(prepared->data(), prepared->size());
  if (entry == nullptr) return func(nullptr, 0);
  const NodeCacheEntry& e = *entry;
  // The same list for every instance: nothing to gather, nothing kept per worker.
  if (e.arg_form != ArgForm::Gathered) [[likely]]
    return func(fixed_args(e), e.args.const_args.size());
  if (e.use_arg_templates) {
    auto templates = templates_for(*shared.graph_cache);
    if (templates->size() <= t.node_id) templates->resize(static_cast<std::size_t>(t.node_id) + 1);
    std::optional<ArgList>& tmpl = (*templates)[t.node_id];
    if (!tmpl) tmpl.emplace(e.args.const_args);
    if (has_runtime_args(e.args) &&
        fill_task_args(shared.view, t, e.args, shared.config.workers, *tmpl) == Gathered::Stale) {
      stale = true;
      return CmTypes{};
    }
    return func(tmpl->data(), tmpl->size());
  }
  auto buf = borrow_arg_buf();
  if (gather_task_args(shared.view, t, e.args, shared.config.workers, *buf) == Gathered::Stale) {
    buf->clear();
    stale = true;
    return CmTypes{};
  }
  CmTypes result = func(buf->data(), buf->size());
  buf->clear();
  return result;
}

}  // namespace

TaskRun run_single_task_general(ExecCtx& shared, NodeFunction func, const NodeCacheEntry* entry, const NodeInfo& t,
                                PreparedArgs&& prepared, unsigned __int128 enqueue_ns, bool sampled) {
  Telemetry& tel = *shared.telemetry;
  if (tel.recorder && record_flag(shared, t.slot)) [[unlikely]]
    record_queue_wait(shared, t, WORKER_ID, enqueue_ns);
  const bool timed = !t.is_post && tel.timing;
  std::uint64_t started = 0;
  if (timed) [[unlikely]]
    started = task_clock::start(*tel.timing);
  const auto sample_start = sampled ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};

  bool stale = false;
  CmTypes result = call_single(shared, func, entry, t, prepared, stale);
  if (stale) return drop_stale_in_gathering(t);

  if (timed) [[unlikely]]
    task_clock::finish(*tel.timing, *entry, t, started);
  if (sampled) shared.node_costs->record(t.node_id, std::chrono::steady_clock::now() - sample_start, 1);
  if (t.is_post || entry->store_result) {
    shared.result_map->set(t, std::move(result));
    race_point(RacePoint::ResultStored);
  }
  return TaskRun::Done;
}

namespace {

// The timed instances of a bulk task, in batches of consecutive instances: one stamp opens the
// batch's first instance, and each instance's end stamp opens the next. Between two stamps lie
// only the next instance's argument gathering and call: the instances' results wait in the batch
// and their times are filed together when the batch is full or the task ends. With `limit` 1
// (a recorded frame, whose rows are written between instances) each instance is a batch of its own.
class TimedRun {
 public:
  static constexpr std::size_t kMax = 32;

  TimedRun(const time_buffer::TimeBufferManager& timing, ExecCtx& shared, const NodeCacheEntry& e, const NodeInfo& one,
           std::size_t limit)
      : timing_(timing), shared_(shared), e_(e), one_(one), limit_(limit) {}
  TimedRun(const TimedRun&) = delete;
  TimedRun& operator=(const TimedRun&) = delete;

  void open(std::size_t index) {
    if (n_ == 0) [[unlikely]] {
      first_ = index;
      stamps_[0] = task_clock::start(timing_);
    }
  }
  void close(CmTypes&& result) {
    stamps_[n_ + 1] = time_buffer::raw_stamp(timing_.use_rdtsc());
    if (e_.store_result) results_[n_] = std::move(result);
    if (++n_ == limit_) [[unlikely]]
      flush();
  }
  // Files the batch's times and stores its results; the next instance opens a new batch.
  void flush() {
    if (n_ == 0) return;
    std::array<std::uint64_t, kMax> raw;
    for (std::size_t i = 0; i < n_; ++i) raw[i] = task_clock::between(stamps_[i], stamps_[i + 1]);
    timing_.add_node_raw(one_.slot, one_.node_id, e_.name, WORKER_ID, raw.data(), n_);
    if (e_.store_result) {
      NodeInfo at = one_;
      for (std::size_t i = 0; i < n_; ++i) {
        at.index = first_ + i;
        shared_.result_map->set(at, std::move(results_[i]));
      }
    }
    n_ = 0;
  }

 private:
  const time_buffer::TimeBufferManager& timing_;
  ExecCtx& shared_;
  const NodeCacheEntry& e_;
  const NodeInfo& one_;
  const std::size_t limit_;
  std::size_t n_ = 0;  // instances closed in the batch
  std::size_t first_ = 0;
  std::array<std::uint64_t, kMax + 1> stamps_;
  std::array<CmTypes, kMax> results_;
};

}  // namespace

TaskRun run_bulk_task(ExecCtx& shared, NodeFunction func, const NodeInfo& t, unsigned __int128 enqueue_ns) {
  const NodeCacheEntry& e = shared.checked_node(t.node_id);
  // Each instance of a recorded bulk task is recorded as its own task would be: the previous
  // instance's execution row ends where its own starts, and it waited from the bulk task's enqueue.
  // Their job ids and the runtime's counts of their queue-wait rows are taken for all of them at
  // once: one step of each shared counter per bulk task, not per instance.
  const bool recorded = shared.telemetry->recorder && record_flag(shared, t.slot);
  std::uint64_t wait_ids = 0;
  if (recorded) [[unlikely]] {
    wait_ids = shared.telemetry->jobs_recorded.fetch_add(t.count, std::memory_order_relaxed);
    if (t.count > 1) reserve_job_span_ids(t.count - 1);
  }
  const auto record_instance = [&](const NodeInfo& inst) {
    if (inst.index != t.index) {
      (void)continue_job_span(
          SpanStart{.slot = inst.slot, .index = inst.index, .generation = inst.generation, .node = inst.node_id},
          true);
    }
    record_queue_wait(shared, inst, WORKER_ID, enqueue_ns, wait_ids + (inst.index - t.index));
  };
  buffers::LockFreeResultMap& store = *shared.result_map;
  const bool measured = shared.config.coalesce_cheap_nodes && NodeCosts::sample_this_task();
  const auto start = measured ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  NodeInfo one = t;
  one.count = 1;
  // Instances timed one by one, each as its single task would be.
  const time_buffer::TimeBufferManager* timing =
      !t.is_post && times_bulk_instances(shared, e) ? shared.telemetry->timing.get() : nullptr;
  std::optional<TimedRun> timed_run;
  if (timing != nullptr) [[unlikely]]
    timed_run.emplace(*timing, shared, e, one, recorded ? 1 : TimedRun::kMax);
  // Before an instance's arguments: its start stamp (shared with the previous instance's end).
  const auto start_timer = [&] {
    if (timed_run) [[unlikely]]
      timed_run->open(one.index);
  };
  // After its call: its end stamp; the result goes to the store (at once, or with its batch).
  const auto finish = [&](CmTypes&& result) {
    if (timed_run) [[unlikely]] {
      timed_run->close(std::move(result));
    } else if (e.store_result) {
      store.set(one, std::move(result));
    }
  };
  if (e.arg_form != ArgForm::Gathered) {
    // Every instance takes the same list, passed as it is.
    const CmTypes* args = fixed_args(e);
    const std::size_t count = e.args.const_args.size();
    for (std::size_t i = t.index; i < t.index + t.count; ++i) {
      one.index = i;
      if (recorded) [[unlikely]]
        record_instance(one);
      start_timer();
      finish(func(args, count));
    }
    if (timed_run) timed_run->flush();
    if (measured) shared.node_costs->record(t.node_id, std::chrono::steady_clock::now() - start, t.count);
    return TaskRun::Done;
  }
  const bool runtime_args = has_runtime_args(e.args);
  auto buf = borrow_arg_buf();
  // The constants once per task; a custom object reaches the instances without its lock.
  auto load_constants = [&] {
    buf->clear();
    for (const CmTypes& v : e.args.const_args) buf->push_back(v.is(quarn_types::CmTag::CustomType) ? v.held() : v);
  };
  load_constants();
  const std::size_t base_len = buf->size();
  ReadMemo memo;
  // The list the first instance gathered serves them all (functions take their arguments as const).
  const bool shared_args = runtime_args && same_args_for_every_instance(e.args);
  for (std::size_t i = t.index; i < t.index + t.count; ++i) {
    one.index = i;
    if (recorded) [[unlikely]]
      record_instance(one);
    start_timer();
    // A multi-value result argument grows the list; the next instance starts from the constants.
    if (buf->size() != base_len) {
      load_constants();
      memo.forget();
    }
    if (runtime_args && !(shared_args && i != t.index) &&
        fill_task_args(shared.view, one, e.args, shared.config.workers, *buf, &memo) == Gathered::Stale) {
      buf->clear();
      if (timed_run) timed_run->flush();  // the instances that ran keep their times and results
      print_debug("Stale task dropped during arg collection: node {} slot {} index {} gen {}", t.node_id, t.slot, i,
                  t.generation);
      return TaskRun::Stale;
    }
    finish(func(buf->data(), buf->size()));
  }
  if (timed_run) timed_run->flush();
  buf->clear();
  if (measured) shared.node_costs->record(t.node_id, std::chrono::steady_clock::now() - start, t.count);
  return TaskRun::Done;
}

void store_skipped(ExecCtx& shared, const NodeInfo& t) {
  const NodeCacheEntry& e = shared.checked_node(t.node_id);
  if (!e.store_result) return;
  NodeInfo one = t;
  for (std::size_t i = t.index; i < t.index + instances_of(t); ++i) {
    one.index = i;
    shared.result_map->set_skipped(one);
  }
}

}  // namespace quarn_core::runtime
