#pragma once
// Running a task on a worker: the queue-wait record, the timer, the arguments, the call, the task
// time and the stored result, for one instance, for a bulk task of several, and for a task marked
// `skipped`. What follows a stored result (the stale drop's unit, successor resolution, the
// completion queue) is the worker step's (resolve/worker_step.hpp), which the closure path reaches
// through `ExecCtx.task_entry`.

#include "runtime/exec/exec_context.hpp"
#include "runtime/exec/scheduling.hpp"
#include "sched/scheduler_types.hpp"
#include "timing/time_buffer/time_buffer.hpp"

#include <quarn_types/cm_types.hpp>

#include <cstdint>
#include <utility>

namespace quarn_core::runtime {

// Instance count a task stands for: a single task is one instance.
inline std::uint64_t instances_of(const NodeInfo& t) noexcept { return t.count < 2 ? 1 : t.count; }

// How a run ended: its results stored (or none to store), or given up because an argument's read
// found the slot at a newer frame (the task is stale; its debug line is written, its in-flight
// unit is still the caller's to give back).
enum class TaskRun { Done, Stale };

// `run_single_task` with this task's cost sample taken or not (`sampled`); every path but the
// plainest (inline below).
TaskRun run_single_task_general(ExecCtx& shared, quarn_types::NodeFunction func, const NodeCacheEntry* entry,
                                const NodeInfo& task, PreparedArgs&& prepared, unsigned __int128 enqueue_ns,
                                bool sampled);

// One instance: queue-wait record, timer, arguments, call, task time, result. `entry`: the
// task's node entry, which the caller has looked up (checked) already; null for a post task.
// Inline for the plainest task, one of most runs: no record, no timer, no sample, the node's
// fixed argument list and no result to store; the call is all it does.
inline TaskRun run_single_task(ExecCtx& shared, quarn_types::NodeFunction func, const NodeCacheEntry* entry,
                               const NodeInfo& task, PreparedArgs&& prepared, unsigned __int128 enqueue_ns) {
  const bool sampled = entry != nullptr && shared.config.coalesce_cheap_nodes && NodeCosts::sample_this_task();
  const Telemetry& tel = *shared.telemetry;
  if (!sampled && entry != nullptr && !prepared && !tel.recorder && !tel.timing && !entry->store_result &&
      entry->arg_form != ArgForm::Gathered) [[likely]] {
    (void)func(fixed_args(*entry), entry->args.const_args.size());
    return TaskRun::Done;
  }
  return run_single_task_general(shared, func, entry, task, std::move(prepared), enqueue_ns, sampled);
}

// Task times on a worker: a timed task runs from its start stamp to the return of its call, and
// is filed under its node's name and the thread's WORKER_ID.
namespace task_clock {
// Stamps are raw words of the run's timing method (time_buffer::raw_stamp); the one that opens a
// task does not wait for the instructions before it (time_buffer::raw_open_stamp).
inline std::uint64_t start(const time_buffer::TimeBufferManager& timing) noexcept {
  return time_buffer::raw_open_stamp(timing.use_rdtsc());
}
// The raw time from `started` to `ended`, 0 when the later stamp reads earlier.
inline std::uint64_t between(std::uint64_t started, std::uint64_t ended) noexcept {
  return ended >= started ? ended - started : 0;
}
// Stamps the end of task `t` (one instance of node `entry`) and files its time from `started`.
inline void finish(const time_buffer::TimeBufferManager& timing, const NodeCacheEntry& entry, const NodeInfo& t,
                   std::uint64_t started) {
  const std::uint64_t raw = between(started, time_buffer::raw_stamp(timing.use_rdtsc()));
  timing.add_node_raw(t.slot, t.node_id, entry.name, WORKER_ID, &raw, 1);
}
}  // namespace task_clock

// Whether the instances of a bulk frame task of node `entry` are timed one by one: in a run that
// times tasks, a bulk task that only the adaptive coalescing of cheap nodes made stands for single
// tasks, each of which would have been timed. A bulk task that barrier coalescing or a one-to-one
// fan-out may have made is not timed, nor is a post task.
bool times_bulk_instances(const ExecCtx& shared, const NodeCacheEntry& entry) noexcept;

// Instances index .. index + count - 1 on one argument list. In a recorded frame each instance is
// a task of the record: its own queue-wait row from the bulk task's enqueue time `enqueue_ns`,
// and its own execution row where the scheduler keeps one open (`continue_job_span`).
TaskRun run_bulk_task(ExecCtx& shared, quarn_types::NodeFunction func, const NodeInfo& task,
                      unsigned __int128 enqueue_ns = 0);

// A task marked `skipped` (it reads a result of an instance that did not run in its frame): its
// results are marked absent, without calling its function, timing or recording it.
void store_skipped(ExecCtx& shared, const NodeInfo& task);

}  // namespace quarn_core::runtime
