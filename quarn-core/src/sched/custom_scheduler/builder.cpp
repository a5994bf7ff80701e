/*
 * Builds a `CustomScheduler` from its configuration: the builder first collects worker groups (a
 * global group plus one per affinity range group), and `build` then turns them into running
 * threads. In `build` the order of steps matters: the core split fixes `worker_threads`, which
 * sizes the shared completion state, the worker-to-group assignment and the spawned threads; queue
 * routing needs the assignment; and the start check needs the spawned handles. Every worker shares
 * one `SharedWorkerState` holding the global queues, one `ChannelSet` per group, a route per group
 * and the optional recorder. Too few cores, a failed spawn, or a started total that differs from
 * the split ends the process through `base::fatal`.
 */
#include "sched/custom_scheduler/builder.hpp"

#include "sched/async_recorder.hpp"
#include "base/fatal.hpp"
#include "base/log.hpp"
#include "sched/core_alloc.hpp"
#include "sched/custom_scheduler/custom_scheduler.hpp"
#include "sched/worker_entry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

namespace quarn_core::custom_scheduler {

namespace {

using base::Field;
using base::Level;

constexpr std::string_view kTarget = "quarn_core::custom_scheduler::builder";

// Formats a list for a log field, e.g. {1, 2} as "[1, 2]".
std::string list_string(const std::vector<std::size_t>& values) { return fmt::format("[{}]", fmt::join(values, ", ")); }

// Clamps at the maximum instead of wrapping, so a sum of huge requested counts cannot turn into a
// small one; e.g. max-1 plus 5 gives max.
std::size_t saturating_add(std::size_t a, std::size_t b) {
  return b > std::numeric_limits<std::size_t>::max() - a ? std::numeric_limits<std::size_t>::max() : a + b;
}

// Number of distinct worker indices covered by at least one of the ranges.
std::size_t covered_workers(const WorkerAffinityConfig& affinity) {
  // Empty or inverted ranges (start >= end) are dropped before the sweep, so they add nothing.
  std::vector<WorkerRange> ranges;
  ranges.reserve(affinity.range_groups.size());
  for (const auto& [id, range] : affinity.range_groups) {
    if (range.start < range.end) ranges.push_back(range);
  }
  std::sort(ranges.begin(), ranges.end());
  std::size_t covered = 0;
  std::size_t reach = 0;  // end of the union so far
  for (const WorkerRange& r : ranges) {
    // Only the part past the union's end counts. For example, [0,4) then [2,6): the first adds 4
    // and sets reach to 4; the second starts from max(2,4)=4 and adds 2, giving 6. A range inside
    // [0,4), such as [1,3), adds nothing and leaves reach unchanged, so reach never moves back.
    const std::size_t from = std::max(r.start, reach);
    if (r.end > from) {
      covered = saturating_add(covered, r.end - from);
      reach = r.end;
    }
  }
  return covered;
}

// No core list of its own, the shared spin count, and the group also serves the global queues.
WorkerGroupConfig group_config(std::size_t num_workers, std::size_t group_id) {
  return WorkerGroupConfig{.cores = std::nullopt,
                           .num_workers = num_workers,
                           .group_id = group_id,
                           .spin_iterations = kSpinIterations,
                           .serve_global = true};
}

}  // namespace

CustomSchedulerBuilder::CustomSchedulerBuilder(std::chrono::steady_clock::time_point start, std::size_t core_offset,
                                               std::size_t system_threads, std::size_t receiver_threads,
                                               std::shared_ptr<WorkerHook> hook, bool record)
    : start_(start),
      core_offset_(core_offset),
      system_threads_(system_threads),
      receiver_threads_(receiver_threads),
      hook_(std::move(hook)),
      record_(record) {}

CustomSchedulerBuilder CustomSchedulerBuilder::from_config(SchedulerConfig config) {
  CustomSchedulerBuilder builder(config.start, config.core_offset, config.system_threads, config.receiver_threads,
                                 std::move(config.hook), config.record);
  // In every branch group 0 is added first, so group index 0 holds the global workers. Without
  // affinity all workers go there; with an affinity that has no range groups, they still do, and
  // the affinity is kept only for its worker mapping.
  if (!config.affinity) {
    builder.add_group(group_config(config.workers, 0));
  } else if (config.affinity->range_groups.empty()) {
    builder.add_group(group_config(config.workers, 0));
    builder.with_affinity(std::move(*config.affinity));
  } else {
    builder.with_affinity_groups(std::move(*config.affinity), config.workers);
  }
  if (config.recorder) builder.with_recorder(std::move(config.recorder));
  return builder;
}

CustomSchedulerBuilder& CustomSchedulerBuilder::add_group(WorkerGroupConfig group) {
  groups_.push_back(std::move(group));
  return *this;
}

CustomSchedulerBuilder& CustomSchedulerBuilder::with_affinity(WorkerAffinityConfig affinity) {
  affinity_ = std::move(affinity);
  return *this;
}

CustomSchedulerBuilder& CustomSchedulerBuilder::with_affinity_groups(WorkerAffinityConfig affinity,
                                                                     std::size_t workers) {
  const std::size_t covered = covered_workers(affinity);
  // Workers no range covers form the global group; e.g. 8 workers with ranges covering 6 gives a
  // global group of 2.
  const std::size_t global = workers > covered ? workers - covered : 0;
  if (covered < workers) {
    QUARN_LOG(Level::Info, kTarget, "configuring global worker group",
              {{"global_worker_count", fmt::to_string(global)}});
    add_group(group_config(global, 0));
  } else {
    QUARN_LOG(Level::Warn, kTarget, "all workers assigned to ranges; global tasks handled by range workers");
    // The global group is still added, with no workers, so range groups keep indices from 1 on.
    add_group(group_config(0, 0));
  }

  // A copy is taken because `affinity` is moved into `affinity_` below. The stable sort orders
  // groups by id and keeps configuration order among equal ids; the group index is the position in
  // `groups_`, not the id.
  auto ranges = affinity.range_groups;
  std::stable_sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [id, range] : ranges) {
    QUARN_LOG(
        Level::Info, kTarget, "configuring range group",
        {{"group_id", fmt::to_string(id)}, {"start", fmt::to_string(range.start)}, {"end", fmt::to_string(range.end)}});
    // Each range group asks for as many workers as its range is wide.
    add_group(group_config(range.size(), id));
  }
  affinity_ = std::move(affinity);
  return *this;
}

CustomSchedulerBuilder& CustomSchedulerBuilder::with_recorder(std::shared_ptr<AsyncRecorder> recorder) {
  recorder_ = std::move(recorder);
  return *this;
}

CustomSchedulerBuilder& CustomSchedulerBuilder::with_usable_cores(std::vector<std::size_t> cores) {
  usable_cores_ = std::move(cores);
  return *this;
}

// Rvalue-qualified because it moves out of the builder (the usable cores, the recorder and the
// affinity), so a builder builds once.
std::unique_ptr<CustomScheduler> CustomSchedulerBuilder::build() && {
  if (groups_.empty()) add_group(group_config(0, 0));  // the global group always exists
  const CoreAllocation split = split_cores();
  // `take_recorder` runs as an argument, so the recorder is chosen after the split it may be sized
  // from.
  auto shared = make_shared_state(split, take_recorder(split));
  const GroupAssignment assignment = assign_workers(split);
  route_groups(*shared, assignment);
  std::vector<WorkerGroup> groups = start_workers(split, shared, assignment);
  const std::size_t total = check_started_workers(groups, assignment, split, *shared);

  CoreSplitInfo info{.main_core = split.main_core,
                     .system_core_start = split.system_core_start,
                     .system_threads = split.system_threads,
                     .receiver_core_start = split.receiver_core_start,
                     .receiver_threads = split.receiver_threads,
                     .cores = split.cores};
  return std::make_unique<CustomScheduler>(std::move(shared), std::move(groups), std::move(affinity_), info, total);
}

// The core split for the workers every group asks for.
CoreAllocation CustomSchedulerBuilder::split_cores() {
  std::size_t requested = 0;
  for (const auto& g : groups_) requested = saturating_add(requested, g.num_workers);

  // Given cores are moved out of the optional; without them the calling thread's affinity set is
  // read.
  CoreAllocation split = usable_cores_ ? allocate_cores_from(std::move(*usable_cores_), core_offset_, system_threads_,
                                                             receiver_threads_, requested)
                                       : allocate_cores(core_offset_, system_threads_, receiver_threads_, requested);
  QUARN_LOG(Level::Info, kTarget, "custom scheduler core allocation", core_allocation_fields(split));
  return split;
}

// The recorder when recording: the one given, or one made for the split. A recorder given without
// recording is released.
std::shared_ptr<AsyncRecorder> CustomSchedulerBuilder::take_recorder(const CoreAllocation& split) {
  std::shared_ptr<AsyncRecorder> recorder;
  // A recorder is used only when recording; either way `recorder_` is emptied, so a recorder given
  // without recording is not kept.
  if (record_) recorder = recorder_ ? std::move(recorder_) : make_scheduler_recorder(split);
  recorder_.reset();
  return recorder;
}

// The state every worker shares: the global queues and one queue set per group.
std::shared_ptr<SharedWorkerState> CustomSchedulerBuilder::make_shared_state(
    const CoreAllocation& split, std::shared_ptr<AsyncRecorder> recorder) const {
  auto shared = std::make_shared<SharedWorkerState>();
  shared->groups.reserve(groups_.size());
  for (std::size_t i = 0; i < groups_.size(); ++i) shared->groups.push_back(std::make_shared<ChannelSet>());
  shared->completed.reset(split.worker_threads);
  shared->start = start_;
  shared->recorder = std::move(recorder);
  shared->system_core_start = split.system_core_start;
  shared->hook = hook_;
  return shared;
}

// Every worker starts in group 0; a worker covered by ranges goes to its lowest group.
CustomSchedulerBuilder::GroupAssignment CustomSchedulerBuilder::assign_workers(const CoreAllocation& split) const {
  // `group_of` has one entry per worker of the split, all 0; `members` has one list per configured
  // group.
  GroupAssignment a{.group_of = std::vector<std::size_t>(split.worker_threads, 0),
                    .members = std::vector<std::vector<std::size_t>>(groups_.size())};
  if (affinity_) {
    for (std::size_t w = 0; w < split.worker_threads; ++w) {
      const auto it = affinity_->worker_to_groups.find(w);
      // A mapping whose first group index is not a configured group is ignored, and the worker
      // stays in group 0.
      if (it != affinity_->worker_to_groups.end() && !it->second.empty() && it->second.front() < groups_.size()) {
        a.group_of[w] = it->second.front();
      }
    }
  }
  for (std::size_t w = 0; w < split.worker_threads; ++w) {
    a.members[a.group_of[w]].push_back(w);
    QUARN_LOG(Level::Debug, kTarget, "worker-to-group assignment",
              {{"worker_id", fmt::to_string(w)},
               {"group_idx", fmt::to_string(a.group_of[w])},
               {"core", fmt::to_string(split.worker_core(w))}});
  }
  return a;
}

// A group that received no worker would never run its tasks: route them to the global queues,
// which the workers of every group serve. Every set that spawns send to gets local queues for the
// workers that serve it: `global` for the workers of groups that serve it, a range group's set
// for its own workers.
void CustomSchedulerBuilder::route_groups(SharedWorkerState& shared, const GroupAssignment& assignment) const {
  const std::size_t workers = assignment.group_of.size();
  // Every group routes to the global set by default, group 0 included; only a range group that
  // received workers gets its own set.
  shared.routes.resize(groups_.size(), &shared.global);
  for (std::size_t g = 1; g < groups_.size(); ++g) {
    if (assignment.members[g].empty()) continue;
    shared.routes[g] = shared.groups[g].get();
    shared.groups[g]->add_local_queues(assignment.members[g], workers);
  }
  std::vector<std::size_t> global_servers;
  for (std::size_t w = 0; w < workers; ++w) {
    // With groups made by `group_config`, `serve_global` is true, so every worker serves the
    // global queues.
    if (groups_[assignment.group_of[w]].serve_global) global_servers.push_back(w);
  }
  shared.global.add_local_queues(global_servers, workers);
}

// One pinned "worker-{}" thread per worker of the split, running when this returns. A thread that
// cannot be started is a fatal error.
std::vector<WorkerGroup> CustomSchedulerBuilder::start_workers(const CoreAllocation& split,
                                                               const std::shared_ptr<SharedWorkerState>& shared,
                                                               const GroupAssignment& assignment) const {
  std::vector<WorkerGroup> groups;
  groups.reserve(groups_.size());
  // One entry per configured group in the same order, so a worker's group index selects its handle
  // list.
  for (const auto& config : groups_) groups.push_back(WorkerGroup{{}, config});

  for (std::size_t w = 0; w < split.worker_threads; ++w) {
    const std::size_t g = assignment.group_of[w];
    WorkerParams params{.shared = shared,
                        .group_set = shared->groups[g],
                        .worker = w,
                        .group_idx = g,
                        .core = split.worker_core(w),
                        .spin_iterations = groups_[g].spin_iterations,
                        .serve_global = groups_[g].serve_global,
                        .record_queue = worker_record_queue(split, w)};
    // The parameters are moved into the thread's closure; `mutable` lets the closure move them on
    // to `run_worker`.
    auto thread = base::Thread::spawn(base::ThreadOptions{.name = fmt::format("worker-{}", w)},
                                      [params = std::move(params)]() mutable { run_worker(std::move(params)); });
    if (!thread) {
      // The workers already started must see the flag, or unwinding would wait for them forever.
      shared->shutdown.store(true, std::memory_order_release);
      base::fatal("Failed to spawn worker thread: {}", thread.error());
    }
    // Handles are kept by the worker's group, so a group's handle count is its assigned worker
    // count.
    groups[g].handles.push_back(std::move(*thread));
  }
  return groups;
}

// Logs each group as started (warning on a count other than asked for, or a range group left
// empty) and returns the number of workers started; a total other than the split's is fatal.
std::size_t CustomSchedulerBuilder::check_started_workers(const std::vector<WorkerGroup>& groups,
                                                          const GroupAssignment& assignment,
                                                          const CoreAllocation& split, SharedWorkerState& shared) {
  std::size_t total = 0;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const std::size_t actual = groups[g].handles.size();
    total += actual;
    // Differs when the split scaled the workers down (over-subscription) or when the affinity
    // mapping put workers in groups other than their range sizes suggest.
    if (actual != groups[g].config.num_workers) {
      QUARN_LOG(Level::Warn, kTarget, "worker count mismatch",
                {{"group_idx", fmt::to_string(g)},
                 {"expected", fmt::to_string(groups[g].config.num_workers)},
                 {"actual", fmt::to_string(actual)}});
    }
    // Group 0 may legitimately be empty when ranges cover every worker; only a range group with no
    // workers has its tasks rerouted.
    if (g != 0 && actual == 0) {
      QUARN_LOG(Level::Warn, kTarget, "worker group has no workers; its tasks go to the global queues",
                {{"group_idx", fmt::to_string(g)}, {"group_id", fmt::to_string(groups[g].config.group_id)}});
    }
    std::vector<std::size_t> cores;
    cores.reserve(assignment.members[g].size());
    for (std::size_t w : assignment.members[g]) cores.push_back(split.worker_core(w));
    QUARN_LOG(Level::Info, kTarget, "worker group ready",
              {{"group_idx", fmt::to_string(g)},
               {"actual_workers", fmt::to_string(actual)},
               {"worker_ids", list_string(assignment.members[g])},
               {"core_ids", list_string(cores)}});
  }
  if (total != split.worker_threads) {
    // Workers are already running at this point; the flag is raised before the fatal call, as on a
    // failed spawn.
    shared.shutdown.store(true, std::memory_order_release);
    base::fatal("Worker assignment mismatch: {} assigned, {} expected", total, split.worker_threads);
  }
  return total;
}

}  // namespace quarn_core::custom_scheduler
