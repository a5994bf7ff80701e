#pragma once
// Task scheduling front: the configuration record, the scheduler kinds, task metadata, the
// pluggable scheduler interface, the worker thread-locals, the work-stealing pool and the pool
// scheduler on it, and `SchedulerImpl`, the one scheduler the rest of the program talks to.

#include "buffers/node_info.hpp"
#include "core_alloc.hpp"
#include "worker_hook.hpp"
#include "worker_range.hpp"

#include <absl/functional/any_invocable.h>
#include <tl/expected.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quarn_core {

class AsyncRecorder;

namespace custom_scheduler {
class CustomScheduler;
struct NodeTaskDesc;
}  // namespace custom_scheduler

// ---- shared vocabulary ----------------------------------------------------------------------

// One-shot task handed to a scheduler: called at most once, on a worker; released unrun, it does
// nothing. The schedulers never look inside it.
using NodeTaskClosure = absl::AnyInvocable<void() &&>;

// Installed once into the custom scheduler by the runtime; custom workers call it from many
// threads at once with one typed node task each.
using NodeExecutor = std::function<void(custom_scheduler::NodeTaskDesc)>;

// Which scheduler to build. Any value other than 0 and 1 builds the custom scheduler.
enum class SchedulerKind : std::uint8_t {
  PoolFifo = 0,      // pool scheduler, FIFO spawn
  PoolStandard = 1,  // pool scheduler, standard spawn
  Custom = 2,        // custom priority scheduler
};

// --fifo wins over --custom; neither gives the standard pool.
constexpr SchedulerKind scheduler_kind_from_flags(bool fifo, bool custom) noexcept {
  if (fifo) return SchedulerKind::PoolFifo;
  if (custom) return SchedulerKind::Custom;
  return SchedulerKind::PoolStandard;
}

// Optional metadata of a one-shot task; a task is recorded only when present with `record` set.
struct TaskMeta {
  std::size_t slot = 0;
  std::size_t index = 0;        // first instance index
  std::uint16_t task_id = 0;    // the node id
  bool record = false;
};

struct SchedulerConfig {
  std::optional<WorkerAffinityConfig> affinity;
  std::chrono::steady_clock::time_point start{};  // time base of every record and enqueue stamp
  std::size_t core_offset = 0;
  std::size_t workers = 0;
  std::shared_ptr<AsyncRecorder> recorder;  // null: none
  std::size_t system_threads = 0;
  std::size_t receiver_threads = 0;
  std::size_t batching_size = 0;   // carried, read by no scheduler
  std::size_t batching_limit = 0;  // carried, read by no scheduler
  std::shared_ptr<WorkerHook> hook;  // null: none
  bool record = false;
  SchedulerKind kind = SchedulerKind::PoolStandard;
};

// Pluggable scheduler interface (the program has no implementation of it).
class TaskScheduler {
 public:
  virtual ~TaskScheduler() = default;
  virtual void spawn(std::uint8_t priority, NodeTaskClosure task) = 0;
  virtual void spawn_in_group(std::size_t group, std::uint8_t priority, NodeTaskClosure task) = 0;
  // The node's worker spec as (first worker, worker count), or nullopt without a spec.
  virtual std::size_t get_affinity_group(
      std::optional<std::pair<std::size_t, std::size_t>> spec) const = 0;
  virtual std::size_t num_workers() const = 0;
  virtual std::size_t system_core_start() const = 0;
  virtual std::size_t system_threads() const = 0;
  virtual std::size_t receiver_core_start() const = 0;
  virtual std::size_t receiver_threads() const = 0;
  virtual void write_record(std::string_view path) = 0;
  virtual std::optional<std::size_t> main_core() const = 0;
};

inline constexpr std::size_t kNoWorker = std::numeric_limits<std::size_t>::max();

// CPU core of the pool or custom worker on this thread (a resolution thread's own index);
// all bits set on a thread that is no worker.
inline thread_local std::size_t WORKER_ID = kNoWorker;
// Index of the pool or custom worker on this thread; all bits set elsewhere.
inline thread_local std::size_t WORKER_INDEX = kNoWorker;

// ---- the work-stealing pool -----------------------------------------------------------------

namespace pool_detail {
class Injector;
}  // namespace pool_detail

// A unit of work of the pool. `run` is called at most once, on a pool thread; the pool deletes
// the job afterwards. A job still queued when the pool goes away is deleted without running.
class PoolJob {
 public:
  PoolJob() = default;
  PoolJob(const PoolJob&) = delete;
  PoolJob& operator=(const PoolJob&) = delete;
  virtual ~PoolJob() = default;
  virtual void run() = 0;

 private:
  friend class pool_detail::Injector;
  std::atomic<PoolJob*> injector_next_{nullptr};  // link in the pool's shared queue
};

namespace pool_detail {
struct PoolState;
}  // namespace pool_detail

// Fixed set of threads with stable indexes 0 .. threads - 1, one deque per thread and a shared
// injector queue. A task spawned on a pool thread goes to that thread's own deque: with the
// standard spawn the thread takes its newest task first, with the FIFO spawn its oldest first;
// idle threads steal the oldest. A task spawned on any other thread goes to the injector.
// Idle threads spin briefly, then sleep until work arrives. Releasing the pool tells its threads
// to end after the task they are running and does not wait for them; tasks still queued are
// deleted unrun once the last thread has ended.
class WorkStealingPool {
 public:
  using Handler = std::function<void(std::size_t thread_index)>;
  struct Options {
    std::size_t threads = 0;
    Handler start_handler;  // on thread i before it takes any task
    Handler exit_handler;   // on thread i as it ends
    // Held until the last thread has ended (state the jobs point into).
    std::shared_ptr<const void> keep_alive;
  };

  // Starts the threads. Fails when a thread cannot be started or `threads` is 0.
  static tl::expected<WorkStealingPool, std::string> create(Options options);

  WorkStealingPool(WorkStealingPool&&) noexcept;
  WorkStealingPool& operator=(WorkStealingPool&&) noexcept;
  WorkStealingPool(const WorkStealingPool&) = delete;
  WorkStealingPool& operator=(const WorkStealingPool&) = delete;
  ~WorkStealingPool();  // terminate()

  // Standard spawn (own deque newest first) and FIFO spawn (own deque oldest first). Any thread
  // may spawn; the caller keeps the pool alive for the duration of the call (a task may be the
  // one that releases it, as soon as it runs).
  void spawn_job(std::unique_ptr<PoolJob> job) { push(job.release(), false); }
  void spawn_job_fifo(std::unique_ptr<PoolJob> job) { push(job.release(), true); }
  template <class F>
  void spawn(F&& f) { push(make_job(std::forward<F>(f)), false); }
  template <class F>
  void spawn_fifo(F&& f) { push(make_job(std::forward<F>(f)), true); }

  std::size_t num_threads() const noexcept;
  // Threads asleep waiting for work at this moment.
  std::size_t sleeping_threads() const noexcept;
  // Tells the threads to end (idempotent); never waits for them.
  void terminate() noexcept;

 private:
  template <class F>
  struct FnJob final : PoolJob {
    explicit FnJob(F&& fn) : f(std::move(fn)) {}
    explicit FnJob(const F& fn) : f(fn) {}
    void run() override { std::move(f)(); }
    F f;
  };
  template <class F>
  static PoolJob* make_job(F&& f) {
    return new FnJob<std::decay_t<F>>(std::forward<F>(f));
  }

  explicit WorkStealingPool(std::shared_ptr<pool_detail::PoolState> state);
  void push(PoolJob* job, bool fifo);

  std::shared_ptr<pool_detail::PoolState> state_;
};

// ---- the pool scheduler ---------------------------------------------------------------------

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
  struct alignas(64) Entry {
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
  // Counts a finished task.
  void count_completed() noexcept;
  // Marks the calling thread as pool worker `index` of this scheduler (its own counting slot).
  void enter_worker(std::size_t index) noexcept;

  std::uint64_t next_job_id() const noexcept;  // job ids handed out
  std::uint64_t completed() const noexcept;
  std::uint64_t pending() const noexcept;      // handed out and not yet finished

  // Writes the scheduler record; a failure is logged, never returned.
  void write_records_to_csv(std::string_view path) const;

  const std::shared_ptr<AsyncRecorder> recorder;  // only when recording is on
  const std::chrono::steady_clock::time_point start;
  const std::unique_ptr<WorkerMetrics> metrics;  // only when recording is on

 private:
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> spawned{0};
    std::atomic<std::uint64_t> completed{0};
  };
  static constexpr std::size_t kSharedSlots = 8;
  Slot& my_slot(bool& exclusive) noexcept;

  alignas(64) std::atomic<std::uint64_t> next_job_id_{0};  // used with a recorder
  std::size_t workers_;
  std::unique_ptr<Slot[]> slots_;  // one per worker, then kSharedSlots for other threads
};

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

// ---- the front ------------------------------------------------------------------------------

// The created scheduler: the pool scheduler, the custom scheduler, or a shared pluggable one.
// Every operation may be called from any thread at once.
class SchedulerImpl {
 public:
  enum class Kind : std::uint8_t { Pool, Custom, Shared };

  explicit SchedulerImpl(std::unique_ptr<PoolScheduler> pool);
  explicit SchedulerImpl(std::unique_ptr<custom_scheduler::CustomScheduler> custom);
  explicit SchedulerImpl(std::shared_ptr<TaskScheduler> shared);
  SchedulerImpl(SchedulerImpl&&) noexcept;
  SchedulerImpl& operator=(SchedulerImpl&&) noexcept;
  // Custom: shuts the workers down and joins them (a worker releasing it is detached instead);
  // Pool: tells the pool to end without waiting.
  ~SchedulerImpl();

  Kind kind() const noexcept { return static_cast<Kind>(impl_.index()); }
  PoolScheduler* pool() const noexcept;
  custom_scheduler::CustomScheduler* custom() const noexcept;
  TaskScheduler* shared() const noexcept;

  // The core split as `allocate_cores` returned it (after any scaling down).
  std::optional<std::size_t> main_core() const;
  std::size_t num_workers() const;
  std::size_t system_core_start() const;
  std::size_t system_threads() const;
  std::size_t receiver_core_start() const;
  std::size_t receiver_threads() const;

  // Affinity group of a node's worker spec (nullptr: none); always 0 for the pool.
  std::size_t get_affinity_group(const WorkerRangeSpec* spec) const;
  bool has_typed_spawn() const noexcept { return kind() == Kind::Custom; }

  // Typed node task; only with the custom scheduler (fatal error otherwise).
  void spawn_node(std::size_t group, std::uint8_t priority, custom_scheduler::NodeTaskDesc desc) const;
  // One-shot task with its metadata, priority and group, routed by the kind.
  void spawn(std::optional<TaskMeta> meta, std::uint8_t priority, std::size_t group,
             NodeTaskClosure task) const;

  // Writes the scheduler record; failures are logged, never returned.
  void write_record(std::string_view path) const;

  // Job ids handed out and jobs completed (0 for a pluggable scheduler).
  std::uint64_t total_spawned() const;
  std::uint64_t total_completed() const;

 private:
  std::variant<std::unique_ptr<PoolScheduler>, std::unique_ptr<custom_scheduler::CustomScheduler>,
               std::shared_ptr<TaskScheduler>>
      impl_;
};

// Builds the scheduler of the configuration's kind; its worker threads run when it returns.
// Faults of the core split and of thread start-up are fatal errors.
SchedulerImpl create_scheduler(SchedulerConfig config);

}  // namespace quarn_core
