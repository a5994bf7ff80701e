#pragma once
// The pool scheduler: the core split, pinned pool threads on the work-stealing pool, and the
// counting, metrics and recording around every task.

#include "base/spin.hpp"
#include "base/striped_counter.hpp"
#include "sched/core_alloc.hpp"
#include "sched/custom_scheduler/channels.hpp"
#include "sched/scheduler_types.hpp"
#include "sched/work_stealing/pool.hpp"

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
// written only by its own thread.
class WorkerMetrics {
 public:
  explicit WorkerMetrics(std::size_t workers);
  std::size_t size() const noexcept { return size_; }

  // Adds the time since the worker's last task ended to its idle time (nothing for its first).
  void record_task_start(std::size_t worker_index) noexcept;
  // Counts a finished task and remembers when it ended.
  void record_task_end(std::size_t worker_index) noexcept;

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
class SchedulerBase {
 public:
  SchedulerBase(std::size_t workers, std::shared_ptr<AsyncRecorder> recorder,
                std::chrono::steady_clock::time_point start, bool metrics);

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
  CoreAllocation split_;
  std::shared_ptr<SchedulerBase> base_;
  std::optional<WorkStealingPool> pool_;
  SchedulerKind spawn_mode_;
};

}  // namespace quarn_core::work_stealing
