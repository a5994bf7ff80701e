#pragma once
// Task dispatch: every task handed to the scheduler passes through here. A task is stamped with
// its slot's current generation, counted in its slot's in-flight count, and sent either as a
// typed node task (custom scheduler, nothing prepared: copied by value, no allocation) or as a
// boxed closure that runs the task when a worker calls it.

#include "graph/func_reg.hpp"
#include "runtime/slots/slot_account.hpp"
#include "runtime/exec/exec_context.hpp"
#include "runtime/state/thread_ctx.hpp"
#include "timing/time_buffer/buffer.hpp"

#include <quarn_types/cm_types.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quarn_core::runtime {

// Nanoseconds from the run's start instant to now (monotonic clock), 0 if it reads earlier.
unsigned __int128 ns_since_start(const Telemetry& telemetry) noexcept;

// The worker id under which the runtime files its own steps (all bits set).
inline constexpr std::uint64_t kRuntimeStepWorker = ~std::uint64_t{0};

// A time stamp of the timing front's kind (cycle counter or monotonic clock), only when timing is on.
std::optional<time_buffer::TimeStamp> step_stamp(const RunBase& shared);

// Files the time since `started` as the runtime step `name` under `timing_slot`; nothing when
// `started` is empty (timing off).
void file_step_time(const RunBase& shared, std::size_t timing_slot, std::string_view name,
                    const std::optional<time_buffer::TimeStamp>& started);

// Whether a task of `slot` is recorded: always without --record-frame, else only while the slot
// holds that frame. Slots beyond the frame slots (the post slot) hold no frame.
bool record_flag(SlotsCtx& shared, std::size_t slot) noexcept;

// Submits one span of the runtime's own work, with the next job id of `Telemetry.jobs_recorded`.
void submit_runtime_record(Telemetry& telemetry, unsigned __int128 start_ns, unsigned __int128 end_ns, std::size_t slot,
                           std::size_t worker, std::size_t index, std::uint16_t task_id);

// Task id of the record of a dispatch of ready tasks.
inline constexpr std::uint16_t kDispatchTaskId = 0xFFFE;

// The resolution threads' entry: books "Preparation" on the thread's timing slot when timing is
// on, sends the tasks, and records the dispatch (under the thread's worker id) when recording is on.
void dispatch_nodes(ExecCtx& shared, std::span<const NodeInfo> tasks, const ThreadCtx& thread);

// Sends the tasks in order. `prepared` holds one entry per task (at least as many as tasks,
// fatal otherwise); `functions`, when not empty, one optional function per task (post nodes).
void send_to_scheduler(ExecCtx& shared, std::span<const NodeInfo> tasks, std::span<const PreparedArgs> prepared,
                       std::span<const std::optional<quarn_types::NodeFunction>> functions = {});

// The same with nothing prepared and no functions: the path of worker-side resolution.
void send_to_scheduler(ExecCtx& shared, std::span<const NodeInfo> tasks);

// Sends tasks of frame slot `slot` that the caller has counted in flight already, each stamped
// with `generation` (read after that count, as a dispatch reads it): the path of a worker's
// resolution, which counts what it releases together with the unit of the task it resolved.
void send_counted(ExecCtx& shared, std::span<const NodeInfo> tasks, std::uint32_t generation);

// A frame task the calling worker runs itself instead of queueing it: counted in flight and
// stamped with its slot's generation as a dispatch would, and returned.
NodeInfo count_for_inline(SlotsCtx& shared, NodeInfo task);

// Whether a worker keeps a task of `node` that it released (or started, completing a frame) for
// itself, to run next without a queue, instead of sending it (`inline_continuation` forces it for
// released tasks besides). Only in runs whose adaptive choices are on (`coalesce_cheap_nodes`: no
// per-task statistics, no record) and only for a node any worker may run at normal priority. Where the
// worker's own spawns run newest first (the pool's standard spawn), the task it would send last
// is the one it would take back next: kept whatever it costs, it only skips the queue (and a
// thief's chance to take the one task there while the worker finishes its resolution). Where a
// queue orders the tasks otherwise (FIFO spawn, the custom scheduler's priorities), only a node
// measured cheap is kept (exec/node_cost.hpp), so that a queued task waits behind no more than a
// cheap call.
bool worker_keeps(const ExecCtx& shared, NodeId node) noexcept;

// Runs the graph's post nodes once, one after another in list order, in the post slot (slots +
// system threads): every instance of a post node is submitted with its arguments and its
// function from `registry`, and the next post node starts only when all of them have stored
// their results. Nothing without a post-node list.
void schedule_post_nodes(ExecCtx& shared, const FunctionRegistry& registry);

}  // namespace quarn_core::runtime
