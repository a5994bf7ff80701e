#pragma once
// The custom priority scheduler: three priority queues (0 served first) for the whole pool of
// workers and three per worker group; pinned "worker-{}" threads serve them. Node tasks travel by
// value; one-shot tasks are boxed. Spawning never blocks and takes no lock.

#include "sched/custom_scheduler/builder.hpp"
#include "sched/custom_scheduler/channels.hpp"
#include "sched/custom_scheduler/worker.hpp"
#include "sched/scheduler_types.hpp"
#include "sched/worker_range.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quarn_core::custom_scheduler {

struct CoreSplitInfo {
  std::optional<std::size_t> main_core;
  std::size_t system_core_start = 0;
  std::size_t system_threads = 0;
  std::size_t receiver_core_start = 0;
  std::size_t receiver_threads = 0;
  std::vector<std::size_t> cores;  // the usable CPU ids the split was made from, ascending
};

class CustomScheduler {
 public:
  // Made by CustomSchedulerBuilder::build.
  CustomScheduler(std::shared_ptr<SharedWorkerState> shared, std::vector<WorkerGroup> groups,
                  std::optional<WorkerAffinityConfig> affinity, CoreSplitInfo split, std::size_t num_workers);
  // Shuts down: sets the flag and joins every worker (a worker releasing the scheduler is
  // detached instead of joined). Jobs still queued are released without running.
  ~CustomScheduler();

  CustomScheduler(const CustomScheduler&) = delete;
  CustomScheduler& operator=(const CustomScheduler&) = delete;

  // Typed node task: takes the next job id into `desc.job_id` and queues it on the group's queue
  // of the priority (the global queues for group 0, an unknown group or a group without workers).
  void spawn_node(std::size_t group, std::uint8_t priority, NodeTaskDesc desc) const;
  // Many typed node tasks of one group and priority at once (say the successors a task made
  // ready), the same as spawn_node for each in this order, with consecutive job ids, but with
  // one take of job ids and one claim of queue cells per block for the lot.
  void spawn_nodes(std::size_t group, std::uint8_t priority, std::span<const NodeTaskDesc> descs) const;
  // One-shot task on the global queues; recorded when `meta` is present with `record` set.
  void spawn_with_meta_priority(std::uint8_t priority, std::optional<TaskMeta> meta, NodeTaskClosure task) const;
  // One-shot task on the group's queues (routed as spawn_node routes).
  void spawn_in_group_with_meta_priority(std::size_t group, std::uint8_t priority, std::optional<TaskMeta> meta,
                                         NodeTaskClosure task) const;

  // Installs the node executor once; a second one is released with a WARN event.
  void set_node_executor(NodeExecutor executor) const;

  // Group id of a node's worker spec (nullptr: none): 0 without affinity groups, for a count
  // or for an unknown range.
  std::size_t get_affinity_group(const WorkerRangeSpec* spec) const;
  std::size_t get_affinity_group(const std::optional<WorkerRangeSpec>& spec) const {
    return get_affinity_group(spec ? &*spec : nullptr);
  }

  // Writes the scheduler record when recording; a failure is logged (WARN), not returned.
  void write_record(std::string_view path) const;

  // Sets the shutdown flag and joins every worker, group by group in start order. Idempotent.
  void shutdown();

  // The core split (after any scaling down) and the number of workers started.
  std::optional<std::size_t> main_core() const noexcept { return split_.main_core; }
  std::size_t system_core_start() const noexcept { return split_.system_core_start; }
  std::size_t system_threads() const noexcept { return split_.system_threads; }
  std::size_t receiver_core_start() const noexcept { return split_.receiver_core_start; }
  std::size_t receiver_threads() const noexcept { return split_.receiver_threads; }
  std::size_t num_workers() const noexcept { return num_workers_; }
  // The usable CPU ids of the split; the core starts above are positions in this list.
  const std::vector<std::size_t>& usable_cores() const noexcept { return split_.cores; }
  std::size_t num_groups() const noexcept { return groups_.size(); }

  // Counters of the shared worker state.
  std::uint64_t next_job_id() const noexcept;
  std::uint64_t completed() const noexcept;
  std::uint64_t pending() const noexcept;

  const std::shared_ptr<SharedWorkerState>& shared() const noexcept { return shared_; }
  const std::vector<WorkerGroup>& groups() const noexcept { return groups_; }
  const std::optional<WorkerAffinityConfig>& affinity() const noexcept { return affinity_; }

 private:
  void spawn_boxed(ChannelSet& set, std::uint8_t priority, const std::optional<TaskMeta>& meta,
                   NodeTaskClosure task) const;

  std::shared_ptr<SharedWorkerState> shared_;
  std::vector<WorkerGroup> groups_;
  std::optional<WorkerAffinityConfig> affinity_;
  CoreSplitInfo split_;
  std::size_t num_workers_;
};

}  // namespace quarn_core::custom_scheduler
