#include "sched/work_stealing/pool_scheduler.hpp"

#include "base/fatal.hpp"
#include "base/log.hpp"
#include "sched/async_recorder.hpp"
#include "sched/custom_scheduler/channels.hpp"
#include "sched/worker_entry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <memory>
#include <type_traits>

namespace quarn_core::work_stealing {

namespace {

constexpr std::string_view kTarget = "quarn_core::scheduler";

std::int64_t ns_of(std::chrono::steady_clock::time_point t) noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

WorkerMetrics::WorkerMetrics(std::size_t workers) : entries_(std::make_unique<Entry[]>(workers)), size_(workers) {}

void WorkerMetrics::record_task_start(std::size_t i) noexcept { record_task_start(i, std::chrono::steady_clock::now()); }

void WorkerMetrics::record_task_end(std::size_t i) noexcept { record_task_end(i, std::chrono::steady_clock::now()); }

// An entry has one writer, its worker: plain loads and stores, no read-modify-write.
void WorkerMetrics::record_task_start(std::size_t i, std::chrono::steady_clock::time_point now) noexcept {
  if (i >= size_) return;
  Entry& e = entries_[i];
  const std::int64_t last = e.last_task_end.load(std::memory_order_relaxed);
  if (last == kNoEnd) return;
  e.last_task_end.store(kNoEnd, std::memory_order_relaxed);
  const std::int64_t idle = ns_of(now) - last;
  if (idle > 0) {
    e.idle_ns.store(e.idle_ns.load(std::memory_order_relaxed) + static_cast<std::uint64_t>(idle),
                    std::memory_order_relaxed);
  }
}

void WorkerMetrics::record_task_end(std::size_t i, std::chrono::steady_clock::time_point now) noexcept {
  if (i >= size_) return;
  Entry& e = entries_[i];
  e.tasks_completed.store(e.tasks_completed.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  e.last_task_end.store(ns_of(now), std::memory_order_relaxed);
}

void WorkerMetrics::count_task_between(std::size_t i) noexcept {
  if (i >= size_) return;
  Entry& e = entries_[i];
  e.tasks_completed.store(e.tasks_completed.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

std::uint64_t WorkerMetrics::tasks_completed(std::size_t i) const noexcept {
  return i < size_ ? entries_[i].tasks_completed.load(std::memory_order_relaxed) : 0;
}

std::uint64_t WorkerMetrics::idle_ns(std::size_t i) const noexcept {
  return i < size_ ? entries_[i].idle_ns.load(std::memory_order_relaxed) : 0;
}

SchedulerBase::SchedulerBase(std::size_t workers, std::shared_ptr<AsyncRecorder> rec,
                             std::chrono::steady_clock::time_point start_instant, bool with_metrics)
    : recorder(std::move(rec)),
      start(start_instant),
      metrics(with_metrics ? std::make_unique<WorkerMetrics>(workers) : nullptr) {
  counts_.reset(workers);
}

SchedulerBase::~SchedulerBase() {
  for (auto& spare : spare_runs_) {
    if (detail::NodeRun* run = spare.exchange(nullptr, std::memory_order_acquire)) detail::NodeRun::free_block(run);
  }
}

void SchedulerBase::enter_worker(std::size_t index) noexcept { detail::tl_base_thread = {this, index}; }

std::uint64_t SchedulerBase::take_job_id() noexcept {
  if (recorder) return next_job_id_.fetch_add(1, std::memory_order_acq_rel);
  counts_.add(kSpawned, my_line());
  return 0;
}

std::uint64_t SchedulerBase::next_job_id() const noexcept {
  if (recorder) return next_job_id_.load(std::memory_order_acquire);
  return counts_.sum(kSpawned);
}

std::uint64_t SchedulerBase::completed() const noexcept { return counts_.sum(kCompleted); }

std::uint64_t SchedulerBase::pending() const noexcept {
  // Every finished task was counted as spawned before: read the finished ones first.
  const std::uint64_t done = completed();
  const std::uint64_t spawned = next_job_id();
  return spawned > done ? spawned - done : 0;
}

void SchedulerBase::write_records_to_csv(std::string_view path) const {
  if (!recorder) {
    QUARN_LOG(base::Level::Debug, kTarget, "recorder not enabled");
    return;
  }
  if (auto written = recorder->write_to_csv(path); !written) {
    QUARN_LOG(base::Level::Warn, kTarget, "failed to write records", {{"error", fmt::to_string(written.error())}});
  }
}

namespace {

// A continuation that a recorded node task runs within its job is a task of its own in the
// record: the task before it is counted as finished (and in the worker's metrics), and the next
// takes `ids` job ids (its own and those reserved for the tasks after it; none: 0 is returned),
// each counted as finished with its task.
std::uint64_t next_task_in_job(void* state, std::size_t ids) noexcept {
  SchedulerBase& base = *static_cast<SchedulerBase*>(state);
  const std::size_t worker_index = WORKER_INDEX;
  if (WorkerMetrics* metrics = worker_index != kNoWorker ? base.metrics.get() : nullptr) {
    metrics->count_task_between(worker_index);
  }
  base.count_completed();
  return ids != 0 ? base.take_job_ids(ids) : 0;
}

// Runs one task on a pool thread: the worker's metrics around it, its span when it is recorded,
// and its count once it is done.
template <class F>
void run_counted(SchedulerBase& base, bool record, std::size_t slot, std::uint64_t job_id, std::size_t index,
                 std::uint16_t task_id, F&& task) {
  const std::size_t worker_index = WORKER_INDEX;
  WorkerMetrics* metrics = base.metrics.get();
  if (metrics != nullptr && worker_index != kNoWorker) metrics->record_task_start(worker_index);
  if (base.recorder != nullptr) {
    open_job_span(base.start, std::chrono::steady_clock::now(),
                  Record{.slot = slot, .job_id = job_id, .worker = WORKER_ID, .index = index, .task_id = task_id},
                  JobSpanAccount{.state = &base, .next_job = &next_task_in_job}, record);
    std::forward<F>(task)();
    close_job_span(std::chrono::steady_clock::now());
  } else {
    std::forward<F>(task)();
  }
  if (metrics != nullptr && worker_index != kNoWorker) metrics->record_task_end(worker_index);
  base.count_completed();
}

// The wrapper around one task: counts it, measures and records it when asked. It points into the
// scheduler's base, which the pool keeps alive while any of its threads runs.
class PoolTask final : public PoolJob {
 public:
  PoolTask(NodeTaskClosure task, SchedulerBase* base, std::uint64_t job_id, const std::optional<TaskMeta>& meta)
      : task_(std::move(task)), base_and_record_(reinterpret_cast<std::uintptr_t>(base)) {
    if (meta && meta->record && base->recorder != nullptr) {
      base_and_record_ |= kRecordBit;
      std::construct_at(&recorded_, Recorded{job_id, *meta});
    }
  }

  void run() override {
    SchedulerBase& base = *reinterpret_cast<SchedulerBase*>(base_and_record_ & ~kRecordBit);
    if ((base_and_record_ & kRecordBit) != 0) {
      run_counted(base, true, recorded_.meta.slot, recorded_.job_id, recorded_.meta.index, recorded_.meta.task_id,
                  std::move(task_));
    } else {
      run_counted(base, false, 0, 0, 0, 0, std::move(task_));
    }
  }

 private:
  struct Recorded {
    std::uint64_t job_id;
    TaskMeta meta;
  };
  static constexpr std::uintptr_t kRecordBit = 1;
  static_assert(alignof(SchedulerBase) > kRecordBit);

  // What every task touches fits in the first cache line of its block: the job's own fields, the
  // callable, and the scheduler base with the record flag in its low bit. The fields behind them
  // are written and read only for a task that is recorded, so an unrecorded task costs its
  // spawner and its runner one line each.
  NodeTaskClosure task_;
  std::uintptr_t base_and_record_;
  union {
    Recorded recorded_;  // only when the record bit is set
  };
};

static_assert(std::is_trivially_destructible_v<TaskMeta>);
static_assert(sizeof(PoolJob) + sizeof(NodeTaskClosure) + sizeof(std::uintptr_t) <= 64);

// Every task lives in one block of the pool's job heaps.
static_assert(sizeof(PoolTask) <= JobHeap::kBlockSize);

}  // namespace

static_assert(sizeof(detail::PoolNodeTask) <= JobHeap::kBlockSize);
// Its block is freed without a destructor call (kNoDestructorCall).
static_assert(std::is_trivially_destructible_v<NodeRunner> &&
              std::is_trivially_destructible_v<custom_scheduler::NodeTaskDesc>);

void detail::PoolNodeTask::run() {
  SchedulerBase& base = *base_;
  if (base.metrics != nullptr || desc_.record) [[unlikely]] {
    run_measured();
    return;
  }
  runner_.run(runner_.state, desc_);
  base.count_completed();
}

void detail::PoolNodeTask::run_measured() {
  // As run_counted, with one clock reading at each end shared by the worker's metrics and the
  // task's span: two readings a task where the two took four.
  SchedulerBase& base = *base_;
  const std::size_t worker_index = WORKER_INDEX;
  WorkerMetrics* metrics = worker_index != kNoWorker ? base.metrics.get() : nullptr;
  const auto started = std::chrono::steady_clock::now();
  if (metrics != nullptr) metrics->record_task_start(worker_index, started);
  const bool recording = base.recorder != nullptr;
  if (desc_.record) {
    // The task's queue-wait row ends where its execution row starts.
    set_span_start(SpanStart{.at = started,
                             .slot = desc_.info.slot,
                             .index = desc_.info.index,
                             .generation = desc_.info.generation,
                             .node = desc_.info.node_id});
  }
  if (recording) {
    open_job_span(base.start, started,
                  Record{.slot = desc_.info.slot,
                         .job_id = desc_.job_id,
                         .worker = WORKER_ID,
                         .index = desc_.info.index,
                         .task_id = desc_.info.node_id},
                  JobSpanAccount{.state = &base, .next_job = &next_task_in_job}, desc_.record);
  }
  runner_.run(runner_.state, desc_);
  if (desc_.record) clear_span_start();
  if (metrics != nullptr || recording) {
    const auto ended = std::chrono::steady_clock::now();
    if (metrics != nullptr) metrics->record_task_end(worker_index, ended);
    // The row of the last task the job ran (its own, or its last continuation's).
    if (recording) close_job_span(ended);
  }
  base.count_completed();
}

namespace {
std::atomic<std::int64_t> g_node_runs_alive{0};
}  // namespace

static_assert(sizeof(detail::PoolRunTask) <= JobHeap::kBlockSize);
static_assert(std::is_trivially_copyable_v<detail::RunTask> && std::is_trivially_destructible_v<detail::RunTask>);
static_assert(sizeof(detail::NodeRun) <= base::kCacheLine && alignof(detail::RunTask) <= base::kCacheLine);

detail::NodeRun* detail::NodeRun::create(std::size_t n, NodeRunner runner, SchedulerBase* base) {
  for (auto& spare : base->spare_runs_) {
    if (spare.load(std::memory_order_relaxed) == nullptr) continue;
    NodeRun* run = spare.exchange(nullptr, std::memory_order_acquire);
    if (run == nullptr) continue;
    if (run->capacity_ >= n) return ::new (static_cast<void*>(run)) NodeRun(run->capacity_, runner, base);
    free_block(run);
  }
  // Room for a few more than asked, so that the next runs of about this length fit the block.
  const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(n, 64));
  void* block = ::operator new (kHeader + capacity * sizeof(RunTask), std::align_val_t{base::kCacheLine});
  g_node_runs_alive.fetch_add(1, std::memory_order_relaxed);
  return ::new (block) NodeRun(capacity, runner, base);
}

void detail::NodeRun::free_block(NodeRun* run) noexcept {
  static_assert(std::is_trivially_destructible_v<NodeRun>);
  ::operator delete (static_cast<void*>(run), std::align_val_t{base::kCacheLine});
  // Release: a reader that sees the count drop sees everything done with the block before.
  g_node_runs_alive.fetch_sub(1, std::memory_order_release);
}

void detail::NodeRun::release_piece() noexcept {
  if (pieces_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Kept where a place is free (the exchange hands what this thread knows of the block to the
  // spawner that takes it next), else freed.
  NodeRun* run = this;
  for (auto& spare : base_->spare_runs_) {
    if (spare.load(std::memory_order_relaxed) != nullptr) continue;
    run = spare.exchange(run, std::memory_order_acq_rel);
    if (run == nullptr) return;
  }
  free_block(run);
}

std::int64_t detail::NodeRun::alive() noexcept { return g_node_runs_alive.load(std::memory_order_acquire); }

void detail::PoolRunTask::run() {
  NodeRun& r = *run_;
  SchedulerBase& base = r.base();
  const NodeRunner runner = r.runner();
  const RunTask* const tasks = r.tasks();
  std::size_t i = begin_;
  std::size_t end = end_;
  struct Follows {
    ~Follows() { set_work_follows(false); }
  } follows;
  while (i != end) {
    const PoolOutlook look = pool_outlook();
    if (look.ending) [[unlikely]]
      break;
    if (look.hungry && end - i >= 2 && own_queues_look_empty()) {
      const std::size_t mid = i + (end - i) / 2;
      r.add_piece();
      WorkStealingPool::spawn_here<PoolRunTask>(&r, mid, end);
      end = mid;
    }
    set_work_follows(i + 1 != end);
    const RunTask& t = tasks[i++];
    const custom_scheduler::NodeTaskDesc desc{.func = t.func, .info = t.info};
    if (base.metrics != nullptr) [[unlikely]] {
      run_counted(base, false, 0, 0, 0, 0, [&] { runner.run(runner.state, desc); });
    } else {
      runner.run(runner.state, desc);
      base.count_completed();
    }
  }
}

void PoolScheduler::govern(std::uint64_t completions, std::uint64_t tasks_per_frame) noexcept {
  if (governing_.exchange(true, std::memory_order_acquire)) return;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  if (const std::optional<bool> way = governor_->tick(completions, now, tasks_per_frame)) pool_->set_spreading(*way);
  look_mask_.store(governor_->look_every() - 1, std::memory_order_relaxed);
  governing_.store(false, std::memory_order_release);
}

PoolScheduler::PoolScheduler(Options o) : spawn_mode_(o.spawn_mode) {
  using base::Level;
  // The core split.
  split_ = o.usable_cores ? allocate_cores_from(std::move(*o.usable_cores), o.core_offset, o.system_threads,
                                                o.receiver_threads, o.workers)
                          : allocate_cores(o.core_offset, o.system_threads, o.receiver_threads, o.workers);
  std::vector<std::size_t> worker_cores(
      split_.cores.begin() + static_cast<std::ptrdiff_t>(split_.worker_core_start),
      split_.cores.begin() + static_cast<std::ptrdiff_t>(split_.worker_core_start + split_.worker_threads));
  QUARN_LOG(Level::Info, kTarget, "core allocation", core_allocation_fields(split_));
  // With one pool thread there is nothing to spread.
  if (o.spread_governor && split_.worker_threads > 1) governor_.emplace(*o.spread_governor);
  for (std::size_t i = 0; i < worker_cores.size(); ++i) {
    QUARN_LOG(Level::Debug, kTarget, "worker core assignment",
              {{"worker", fmt::to_string(i)}, {"core", fmt::to_string(worker_cores[i])}});
  }

  // Counters, time base, recorder and metrics.
  std::shared_ptr<AsyncRecorder> recorder;
  if (o.record) recorder = o.recorder ? std::move(o.recorder) : make_scheduler_recorder(split_);
  auto base = std::make_shared<SchedulerBase>(split_.worker_threads, std::move(recorder), o.start, o.record);

  std::vector<std::optional<RecordSender>> senders(split_.worker_threads);
  if (base->recorder) {
    for (std::size_t i = 0; i < senders.size(); ++i) {
      senders[i] = base->recorder->sender_for(worker_record_queue(split_, i));
    }
  }

  WorkStealingPool::Options pool_options;
  pool_options.threads = split_.worker_threads;
  pool_options.keep_alive = base;
  pool_options.start_handler = [cores = std::move(worker_cores), senders = std::move(senders), hook = o.hook,
                                counters = base.get()](std::size_t i) {
    counters->enter_worker(i);
    enter_worker_thread({.index = i, .core = cores.at(i), .record_sender = senders[i], .hook = hook.get()});
  };
  if (o.hook) {
    pool_options.exit_handler = [hook = o.hook](std::size_t i) { exit_worker_thread(i, hook.get()); };
  }
  auto pool = WorkStealingPool::create(std::move(pool_options));
  if (!pool) base::fatal("failed to build the thread pool: {}", pool.error());
  pool_.emplace(std::move(*pool));
  base_ = std::move(base);
}

PoolScheduler::~PoolScheduler() {
  if (pool_) pool_->terminate();
}

void PoolScheduler::spawn_task_with_meta(std::optional<TaskMeta> meta, NodeTaskClosure task) {
  const std::uint64_t job_id = base_->take_job_id();
  pool_->spawn_new<PoolTask>(spawn_mode_ == SchedulerKind::PoolFifo, std::move(task), base_.get(), job_id, meta);
}

}  // namespace quarn_core::work_stealing
