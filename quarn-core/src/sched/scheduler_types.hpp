#pragma once
// The vocabulary every scheduler shares: the one-shot task and node executor types, the
// scheduler kinds, task metadata, the configuration record, the pluggable scheduler interface
// and the worker thread-locals. A leaf: it includes no scheduler.

#include "sched/worker_hook.hpp"
#include "sched/worker_range.hpp"

#include <absl/functional/any_invocable.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace quarn_core {

class AsyncRecorder;

namespace custom_scheduler {
struct NodeTaskDesc;
}  // namespace custom_scheduler

// One-shot task handed to a scheduler: called at most once, on a worker; released unrun, it does
// nothing. The schedulers never look inside it.
using NodeTaskClosure = absl::AnyInvocable<void() &&>;

// Installed once into the custom scheduler by the runtime; custom workers call it from many
// threads at once with one typed node task each.
using NodeExecutor = std::function<void(custom_scheduler::NodeTaskDesc)>;

// Runs one typed node task of the pool scheduler: a plain function and the state it runs on, so
// that a queued task costs one indirect call to reach the runtime. The state outlives every task
// spawned with it.
struct NodeRunner {
  void (*run)(void* state, const custom_scheduler::NodeTaskDesc& desc) = nullptr;
  void* state = nullptr;
};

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
  std::size_t index = 0;      // first instance index
  std::uint16_t task_id = 0;  // the node id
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
  std::size_t batching_size = 0;     // carried, read by no scheduler
  std::size_t batching_limit = 0;    // carried, read by no scheduler
  std::shared_ptr<WorkerHook> hook;  // null: none
  bool record = false;
  SchedulerKind kind = SchedulerKind::PoolStandard;
};

// Pluggable scheduler interface (the program has no implementation of it). The runtime's tasks
// refer to its state by address: a scheduler must run or release every task it was given before
// the runtime that gave it is released.
class TaskScheduler {
 public:
  virtual ~TaskScheduler() = default;
  virtual void spawn(std::uint8_t priority, NodeTaskClosure task) = 0;
  virtual void spawn_in_group(std::size_t group, std::uint8_t priority, NodeTaskClosure task) = 0;
  // The node's worker spec as (first worker, worker count), or nullopt without a spec.
  virtual std::size_t get_affinity_group(std::optional<std::pair<std::size_t, std::size_t>> spec) const = 0;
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

}  // namespace quarn_core
