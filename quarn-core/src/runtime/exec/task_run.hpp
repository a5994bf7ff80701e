#pragma once
// Running a task on a worker: the queue-wait record, the timer, the arguments, the call, the task
// time and the stored result, for one instance, for a bulk task of several, and for a task marked
// `skipped`. What follows a stored result (the stale drop's unit, successor resolution, the
// completion queue) is the worker step's (resolve/worker_step.hpp), which the closure path reaches
// through `ExecCtx.task_entry`.

#include "runtime/exec/exec_context.hpp"
#include "runtime/exec/scheduling.hpp"

#include <quarn_types/cm_types.hpp>

#include <cstdint>

namespace quarn_core::runtime {

// Instance count a task stands for: a single task is one instance.
inline std::uint64_t instances_of(const NodeInfo& t) noexcept { return t.count < 2 ? 1 : t.count; }

// How a run ended: its results stored (or none to store), or given up because an argument's read
// found the slot at a newer frame (the task is stale; its debug line is written, its in-flight
// unit is still the caller's to give back).
enum class TaskRun { Done, Stale };

// One instance: queue-wait record, timer, arguments, call, task time, result.
TaskRun run_single_task(ExecCtx& shared, quarn_types::NodeFunction func, const NodeInfo& task, PreparedArgs&& prepared,
                        unsigned __int128 enqueue_ns);

// Instances index .. index + count - 1 on one argument list.
TaskRun run_bulk_task(ExecCtx& shared, quarn_types::NodeFunction func, const NodeInfo& task);

// A task marked `skipped` (it reads a result of an instance that did not run in its frame): its
// results are marked absent, without calling its function, timing or recording it.
void store_skipped(ExecCtx& shared, const NodeInfo& task);

}  // namespace quarn_core::runtime
