#pragma once
// The pool scheduler: the core split, pinned pool threads on the work-stealing pool, and the
// counting, metrics and recording around every task. Node tasks go to the pool one job each, or a
// long run of them as one job that the pool threads split between them (spawn_node_run); either
// way every task is counted, run and measured alike.

#include "base/spin.hpp"
#include "base/striped_counter.hpp"
#include "sched/core_alloc.hpp"
#include "sched/custom_scheduler/channels.hpp"
#include "sched/scheduler_types.hpp"
#include "sched/work_stealing/pool.hpp"
#include "sched/work_stealing/spread_governor.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quarn_core::work_stealing {

// Per pool thread: tasks finished, idle time between tasks, end of the last task. Each entry is
// written only by its own thread (others may read it).
class WorkerMetrics {
 public:
  explicit WorkerMetrics(std::size_t workers);
  std::size_t size() const noexcept { return size_; }

  // Adds the time since the worker's last task ended to its idle time (nothing for its first).
  void record_task_start(std::size_t worker_index) noexcept;
  // Counts a finished task and remembers when it ended.
  void record_task_end(std::size_t worker_index) noexcept;
  // The same at a clock reading the caller took (and shares with the task's record).
  void record_task_start(std::size_t worker_index, std::chrono::steady_clock::time_point now) noexcept;
  void record_task_end(std::size_t worker_index, std::chrono::steady_clock::time_point now) noexcept;
  // A task that ended where the next one started, on the same worker (no idle time between).
  void count_task_between(std::size_t worker_index) noexcept;

  std::uint64_t tasks_completed(std::size_t worker_index) const noexcept;
  std::uint64_t idle_ns(std::size_t worker_index) const noexcept;

 private:
  struct alignas(base::kCacheLine) Entry {
    std::atomic<std::uint64_t> tasks_completed{0};
    std::atomic<std::uint64_t> idle_ns{0};
    // Monotonic-clock nanoseconds of the last task's end; kNoEnd while there is none.
    std::atomic<std::int64_t> last_task_end{kNoEnd};
  };
  static constexpr std::int64_t kNoEnd = std::numeric_limits<std::int64_t>::min();
  std::unique_ptr<Entry[]> entries_;
  std::size_t size_;
};

// The part of the pool scheduler that every task wrapper uses. It outlives the scheduler while
// pool threads still run tasks.
//
// Counting is kept off shared cache lines: every pool worker counts the tasks it spawns and
// finishes in a slot of its own (other threads share a few extra slots), and the totals are sums.
// Job ids are observable only in records, so with a recorder every spawn takes its id from one
// shared counter (dense across all spawning threads, the first is 0); without one only the
// count of spawns is kept, and it reads the same.
namespace detail {
class NodeRun;
}  // namespace detail

class SchedulerBase {
 public:
  SchedulerBase(std::size_t workers, std::shared_ptr<AsyncRecorder> recorder,
                std::chrono::steady_clock::time_point start, bool metrics);
  ~SchedulerBase();
  SchedulerBase(const SchedulerBase&) = delete;
  SchedulerBase& operator=(const SchedulerBase&) = delete;

  // Takes the next job id (0 when there is no recorder to see it).
  std::uint64_t take_job_id() noexcept;
  // Takes `n` consecutive job ids at once and returns the first (0 when there is no recorder).
  std::uint64_t take_job_ids(std::size_t n) noexcept;
  // Counts a finished task.
  void count_completed() noexcept;
  // Marks the calling thread as pool worker `index` of this scheduler (its own counting slot).
  void enter_worker(std::size_t index) noexcept;

  std::uint64_t next_job_id() const noexcept;  // job ids handed out
  std::uint64_t completed() const noexcept;
  std::uint64_t pending() const noexcept;  // handed out and not yet finished

  // Writes the scheduler record; a failure is logged, never returned.
  void write_records_to_csv(std::string_view path) const;

  const std::shared_ptr<AsyncRecorder> recorder;  // only when recording is on
  const std::chrono::steady_clock::time_point start;
  const std::unique_ptr<WorkerMetrics> metrics;  // only when recording is on

 private:
  static constexpr std::size_t kSpawned = 0, kCompleted = 1;
  // The counting line of the calling thread: its worker index, or any larger number for threads
  // that are not workers of this scheduler.
  std::size_t my_line() const noexcept;

  alignas(base::kCacheLine) std::atomic<std::uint64_t> next_job_id_{0};  // used with a recorder
  base::StripedCounters<2> counts_;  // kSpawned (without a recorder), kCompleted; one line per worker

  friend class detail::NodeRun;
  // Blocks of finished runs kept for the next ones (detail::NodeRun): a run's block is written
  // whole as it is spawned, and a fresh one from the allocator cost an allocation of hundreds of
  // kilobytes and its page faults per frame. Taken and put back with one exchange each, per run.
  static constexpr std::size_t kSpareRuns = 2;
  alignas(base::kCacheLine) std::array<std::atomic<detail::NodeRun*>, kSpareRuns> spare_runs_{};
};

namespace detail {

// The scheduler base whose pool worker runs on this thread, and its index; null base elsewhere.
struct BaseThreadContext {
  const SchedulerBase* base = nullptr;
  std::size_t index = 0;
};
inline thread_local BaseThreadContext tl_base_thread;

}  // namespace detail

inline std::size_t SchedulerBase::my_line() const noexcept {
  const detail::BaseThreadContext& ctx = detail::tl_base_thread;
  return ctx.base == this ? ctx.index : counts_.owners();
}

inline std::uint64_t SchedulerBase::take_job_ids(std::size_t n) noexcept {
  if (recorder) return next_job_id_.fetch_add(n, std::memory_order_acq_rel);
  counts_.add(kSpawned, my_line(), n);
  return 0;
}

inline void SchedulerBase::count_completed() noexcept { counts_.add(kCompleted, my_line()); }

namespace detail {

// A typed node task in one job block: the scheduler's fields, then the descriptor, which the
// spawner's `make` builds in place (no copy of it on the way to the pool), and which the task
// hands to its runner by reference. Nothing in it needs destroying: the pool frees its block
// without a destructor call.
class PoolNodeTask final : public PoolJob {
 public:
  static constexpr bool kNoDestructorCall = true;
  template <class Make>
  PoolNodeTask(NodeRunner runner, SchedulerBase* base, Make&& make)
      : runner_(runner), base_(base), desc_(std::forward<Make>(make)()) {}
  custom_scheduler::NodeTaskDesc& desc() noexcept { return desc_; }
  void run() override;

 private:
  // With worker metrics or a record: measured and recorded around the run.
  [[gnu::noinline, gnu::cold]] void run_measured();

  NodeRunner runner_;
  SchedulerBase* base_;
  custom_scheduler::NodeTaskDesc desc_;
};

// One task of a run (PoolScheduler::spawn_node_run): its node's function and the released task,
// stamped with the generation it was counted under.
struct RunTask {
  quarn_types::NodeFunction func = nullptr;
  buffers::NodeInfo info{};
};

// The tasks of one run, in one block shared by the jobs (pieces) that run them: written by the
// spawner before the first piece is queued, read-only afterwards, and freed by the last piece to
// go (run, or destroyed unrun when the pool ends with it queued). A piece splits off another only
// while it holds its own reference, so the count of pieces never rises from 0.
class NodeRun {
 public:
  // The block for `n` tasks, counted as one piece; the spawner writes tasks()[0 .. n - 1]. A spare
  // block of `base` when one is large enough, else a new one.
  static NodeRun* create(std::size_t n, NodeRunner runner, SchedulerBase* base);
  NodeRun(const NodeRun&) = delete;
  NodeRun& operator=(const NodeRun&) = delete;

  RunTask* tasks() noexcept { return reinterpret_cast<RunTask*>(reinterpret_cast<std::byte*>(this) + kHeader); }
  const NodeRunner& runner() const noexcept { return runner_; }
  SchedulerBase& base() const noexcept { return *base_; }

  // A new piece, split off by one that holds a reference.
  void add_piece() noexcept { pieces_.fetch_add(1, std::memory_order_relaxed); }
  // A piece goes; the last gives the block back (kept as a spare of the scheduler base, or freed).
  void release_piece() noexcept;

  // Blocks not yet freed, spares included, in the whole process (tests: every block is freed once).
  static std::int64_t alive() noexcept;

 private:
  friend class work_stealing::SchedulerBase;
  NodeRun(std::size_t capacity, NodeRunner runner, SchedulerBase* base) noexcept
      : runner_(runner), base_(base), capacity_(capacity) {}
  static void free_block(NodeRun* run) noexcept;

  // The header takes one cache line; the tasks start on the next.
  static constexpr std::size_t kHeader = base::kCacheLine;
  std::atomic<std::size_t> pieces_{1};
  NodeRunner runner_;
  SchedulerBase* base_;
  std::size_t capacity_;  // tasks the block has room for
};

// A piece of a run: tasks [begin, end) of its block, run in order on the pool thread that took
// it. Between two tasks, while more than one is left and other pool threads look hungry (they
// search or sleep) and this thread's own deques look empty, it splits: the upper half goes to
// this thread's deque as a new piece (for a thief; the push wakes a sleeper), the lower half
// stays. Each task runs as a node task does (its runner, counted as completed, measured where
// metrics are kept), and while another of the piece's tasks follows here the thread says so
// (work_stealing::work_follows_here). Once the pool is ending it runs no more of them: they go
// unrun with the piece, as queued node tasks do.
class PoolRunTask final : public PoolJob {
 public:
  PoolRunTask(NodeRun* run, std::size_t begin, std::size_t end) noexcept : run_(run), begin_(begin), end_(end) {}
  ~PoolRunTask() override { run_->release_piece(); }
  void run() override;

 private:
  NodeRun* run_;
  std::size_t begin_, end_;
};

}  // namespace detail

class PoolScheduler {
 public:
  struct Options {
    SchedulerKind spawn_mode = SchedulerKind::PoolStandard;  // PoolFifo or PoolStandard
    std::size_t core_offset = 0;
    std::size_t workers = 0;
    bool record = false;
    std::shared_ptr<AsyncRecorder> recorder;
    std::chrono::steady_clock::time_point start{};
    std::size_t system_threads = 0;
    std::size_t receiver_threads = 0;
    std::shared_ptr<WorkerHook> hook;
    // Split these cores instead of the calling thread's affinity set (tests, benchmarks).
    std::optional<std::vector<std::size_t>> usable_cores;
    // The spread governor's windows; none: the pool always spreads (tests).
    std::optional<SpreadGovernor::Params> spread_governor = SpreadGovernor::Params{};
  };

  // Splits the cores and starts the pinned pool threads; they run when this returns.
  explicit PoolScheduler(Options options);
  ~PoolScheduler();  // tells the pool to end, does not wait
  PoolScheduler(const PoolScheduler&) = delete;
  PoolScheduler& operator=(const PoolScheduler&) = delete;

  // Never blocks. Group and priority play no part in the pool.
  void spawn_task_with_meta(std::optional<TaskMeta> meta, NodeTaskClosure task);
  // A typed node task, run by `runner` (whose state must outlive the task) with the next job id.
  // It lives in one job block: no allocation per task.
  void spawn_node(const custom_scheduler::NodeTaskDesc& desc, NodeRunner runner) {
    spawn_nodes_with(1, runner, [&desc](std::size_t) { return desc; });
  }
  // The same for each of `descs`, in order.
  void spawn_nodes(std::span<const custom_scheduler::NodeTaskDesc> descs, NodeRunner runner) {
    spawn_nodes_with(descs.size(), runner, [descs](std::size_t i) { return descs[i]; });
  }
  // `n` typed node tasks, descriptor i returned by `make(i)` and built straight in its job block
  // (its job id is the scheduler's to set), spawned in order with consecutive job ids; a pool
  // thread publishes them to its deque a run at a time (WorkStealingPool::spawn_new_batch). Task
  // i is made before it is published, and may run before task i + 1 is made.
  template <class Make>
  void spawn_nodes_with(std::size_t n, NodeRunner runner, Make&& make) {
    if (n == 0) return;
    SchedulerBase* base = base_.get();
    const bool recording = base->recorder != nullptr;
    // Counted as spawned before any of them can finish.
    const std::uint64_t first = base->take_job_ids(n);
    pool_->spawn_new_batch<detail::PoolNodeTask>(
        spawn_mode_ == SchedulerKind::PoolFifo, n, [&](std::size_t i, void* place) -> PoolJob* {
          auto* job = new (place) detail::PoolNodeTask(runner, base, [&] { return make(i); });
          custom_scheduler::NodeTaskDesc& d = job->desc();
          d.job_id = recording ? first + i : 0;
          d.record = d.record && recording;
          return job;
        });
  }

  // Runs of at least this many node tasks may go out as one splittable job (spawn_node_run).
  static constexpr std::size_t kMinRun = 32;
  // Whether `n` node tasks go out as one run: at least kMinRun, the standard spawn, and no
  // recorder (with one, every task keeps its own job, job id and record).
  bool takes_run(std::size_t n) const noexcept {
    return n >= kMinRun && spawn_mode_ == SchedulerKind::PoolStandard && base_->recorder == nullptr;
  }
  // `n` node tasks (takes_run(n)), task i returned by `make(i)` (a detail::RunTask) and written
  // into one shared block, spawned as one job that pool threads split between them as they look
  // for work (detail::PoolRunTask): one block and one queued job for the run instead of one per
  // task. They count as `n` spawns, made before any of them can run, and each counts as
  // completed as it finishes. Task i is made before any is queued.
  template <class Make>
  void spawn_node_run(std::size_t n, NodeRunner runner, Make&& make) {
    if (n == 0) return;
    SchedulerBase* base = base_.get();
    detail::NodeRun* run = detail::NodeRun::create(n, runner, base);
    detail::RunTask* tasks = run->tasks();
    for (std::size_t i = 0; i < n; ++i) ::new (static_cast<void*>(tasks + i)) detail::RunTask(make(i));
    (void)base->take_job_ids(n);
    pool_->spawn_new<detail::PoolRunTask>(false, run, std::size_t{0}, n);
  }

  // A slot that takes its next frame itself reports each such completion, with their count so
  // far: every SpreadGovernor::look_every()-th of them the spread governor looks at the time.
  void frame_completed(std::uint64_t completions, std::uint64_t tasks_per_frame) noexcept {
    if ((completions & look_mask_.load(std::memory_order_relaxed)) == 0 && governor_) {
      govern(completions, tasks_per_frame);
    }
  }
  bool spreading() const noexcept { return pool_->spreading(); }
  std::uint64_t spreading_turns(bool on) const noexcept { return pool_->spreading_turns(on); }

  std::optional<std::size_t> main_core() const noexcept { return split_.main_core; }
  std::size_t num_workers() const noexcept { return split_.worker_threads; }
  std::size_t system_core_start() const noexcept { return split_.system_core_start; }
  std::size_t system_threads() const noexcept { return split_.system_threads; }
  std::size_t receiver_core_start() const noexcept { return split_.receiver_core_start; }
  std::size_t receiver_threads() const noexcept { return split_.receiver_threads; }
  SchedulerKind spawn_mode() const noexcept { return spawn_mode_; }
  const CoreAllocation& core_split() const noexcept { return split_; }

  std::uint64_t next_job_id() const noexcept { return base_->next_job_id(); }
  std::uint64_t completed() const noexcept { return base_->completed(); }
  std::uint64_t pending() const noexcept { return base_->pending(); }
  const WorkerMetrics* metrics() const noexcept { return base_->metrics.get(); }
  const std::shared_ptr<AsyncRecorder>& recorder() const noexcept { return base_->recorder; }

  void write_records_to_csv(std::string_view path) const { base_->write_records_to_csv(path); }

 private:
  void govern(std::uint64_t completions, std::uint64_t tasks_per_frame) noexcept;

  CoreAllocation split_;
  std::shared_ptr<SchedulerBase> base_;
  std::optional<WorkStealingPool> pool_;
  SchedulerKind spawn_mode_;
  std::optional<SpreadGovernor> governor_;
  // Taken by the completer that runs the governor; a completer that finds it taken skips its look.
  alignas(base::kCacheLine) std::atomic<bool> governing_{false};
  std::atomic<std::uint64_t> look_mask_{SpreadGovernor::kFirstLooks - 1};  // written by the governing thread
};

}  // namespace quarn_core::work_stealing
