#pragma once
// Task scheduling front: `SchedulerImpl`, the one scheduler the rest of the program talks to
// (the pool scheduler, the custom scheduler or a pluggable one), and `create_scheduler`.

#include "sched/scheduler_types.hpp"
#include "sched/worker_range.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

namespace quarn_core {

namespace custom_scheduler {
class CustomScheduler;
struct NodeTaskDesc;
}  // namespace custom_scheduler

namespace work_stealing {
class PoolScheduler;
}  // namespace work_stealing

// The created scheduler: the pool scheduler, the custom scheduler, or a shared pluggable one.
// Every operation may be called from any thread at once.
class SchedulerImpl {
 public:
  enum class Kind : std::uint8_t { Pool, Custom, Shared };

  explicit SchedulerImpl(std::unique_ptr<work_stealing::PoolScheduler> pool);
  explicit SchedulerImpl(std::unique_ptr<custom_scheduler::CustomScheduler> custom);
  explicit SchedulerImpl(std::shared_ptr<TaskScheduler> shared);
  SchedulerImpl(SchedulerImpl&&) noexcept;
  SchedulerImpl& operator=(SchedulerImpl&&) noexcept;
  // Custom: shuts the workers down and joins them (a worker releasing it is detached instead);
  // Pool: tells the pool to end without waiting.
  ~SchedulerImpl();

  Kind kind() const noexcept { return static_cast<Kind>(impl_.index()); }
  work_stealing::PoolScheduler* pool() const noexcept;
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
  void spawn(std::optional<TaskMeta> meta, std::uint8_t priority, std::size_t group, NodeTaskClosure task) const;

  // Writes the scheduler record; failures are logged, never returned.
  void write_record(std::string_view path) const;

  // Job ids handed out and jobs completed (0 for a pluggable scheduler).
  std::uint64_t total_spawned() const;
  std::uint64_t total_completed() const;

 private:
  std::variant<std::unique_ptr<work_stealing::PoolScheduler>, std::unique_ptr<custom_scheduler::CustomScheduler>,
               std::shared_ptr<TaskScheduler>>
      impl_;
};

// Builds the scheduler of the configuration's kind; its worker threads run when it returns.
// Faults of the core split and of thread start-up are fatal errors.
SchedulerImpl create_scheduler(SchedulerConfig config);

}  // namespace quarn_core