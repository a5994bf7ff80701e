#pragma once
// Builds the custom scheduler: worker groups from the graph's worker ranges, the core split,
// the queues and the shared worker state, and one pinned "worker-{}" thread per worker.

#include "base/thread.hpp"
#include "sched/scheduler_types.hpp"
#include "sched/worker_range.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace quarn_core {
class AsyncRecorder;
class WorkerHook;
struct CoreAllocation;
}  // namespace quarn_core

namespace quarn_core::custom_scheduler {

class CustomScheduler;
struct SharedWorkerState;

inline constexpr std::size_t kSpinIterations = 64;

struct WorkerGroupConfig {
  std::optional<std::vector<std::size_t>> cores = std::nullopt;  // always absent: cores come from the core split
  std::size_t num_workers = 0;                                   // workers the group is meant to have
  std::size_t group_id = 0;                                      // affinity group id (0: the global group)
  std::size_t spin_iterations = kSpinIterations;
  bool serve_global = true;  // its workers also serve the global queues
};

struct WorkerGroup {
  std::vector<base::Thread> handles;  // in start order
  WorkerGroupConfig config;
};

class CustomSchedulerBuilder {
 public:
  CustomSchedulerBuilder(std::chrono::steady_clock::time_point start, std::size_t core_offset,
                         std::size_t system_threads, std::size_t receiver_threads, std::shared_ptr<WorkerHook> hook,
                         bool record);

  // The builder for a configuration: the global group alone (no affinity configuration, or one
  // without ranges), or the global group and one group per range; the configuration's recorder.
  static CustomSchedulerBuilder from_config(SchedulerConfig config);

  // Appends a group; group index = order of addition (index 0 is the global group).
  CustomSchedulerBuilder& add_group(WorkerGroupConfig group);
  // Keeps the affinity configuration without adding groups.
  CustomSchedulerBuilder& with_affinity(WorkerAffinityConfig affinity);
  // Adds the global group and one group per range (in group id order) and keeps the configuration.
  CustomSchedulerBuilder& with_affinity_groups(WorkerAffinityConfig affinity, std::size_t workers);
  CustomSchedulerBuilder& with_recorder(std::shared_ptr<AsyncRecorder> recorder);
  // Splits these cores instead of the process's affinity set (tests, benchmarks).
  CustomSchedulerBuilder& with_usable_cores(std::vector<std::size_t> cores);

  const std::vector<WorkerGroupConfig>& groups() const noexcept { return groups_; }

  // Splits the cores, creates the queues and starts the worker threads (running on return).
  std::unique_ptr<CustomScheduler> build() &&;

 private:
  // Workers by group: the group index of each worker, and the workers of each group.
  struct GroupAssignment {
    std::vector<std::size_t> group_of;
    std::vector<std::vector<std::size_t>> members;
  };

  // The phases of build(), in order.
  CoreAllocation split_cores();
  std::shared_ptr<AsyncRecorder> take_recorder(const CoreAllocation& split);
  std::shared_ptr<SharedWorkerState> make_shared_state(const CoreAllocation& split,
                                                       std::shared_ptr<AsyncRecorder> recorder) const;
  GroupAssignment assign_workers(const CoreAllocation& split) const;
  void route_groups(SharedWorkerState& shared, const GroupAssignment& assignment) const;
  std::vector<WorkerGroup> start_workers(const CoreAllocation& split, const std::shared_ptr<SharedWorkerState>& shared,
                                         const GroupAssignment& assignment) const;
  static std::size_t check_started_workers(const std::vector<WorkerGroup>& groups, const GroupAssignment& assignment,
                                           const CoreAllocation& split, SharedWorkerState& shared);

  std::vector<WorkerGroupConfig> groups_;
  std::optional<WorkerAffinityConfig> affinity_;
  std::optional<std::vector<std::size_t>> usable_cores_;
  std::chrono::steady_clock::time_point start_;
  std::size_t core_offset_;
  std::size_t system_threads_;
  std::size_t receiver_threads_;
  std::shared_ptr<AsyncRecorder> recorder_;
  std::shared_ptr<WorkerHook> hook_;
  bool record_;
};

}  // namespace quarn_core::custom_scheduler
