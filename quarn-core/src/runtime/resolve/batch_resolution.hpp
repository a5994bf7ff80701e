#pragma once
// The body of one completion batch on a resolution thread: results carried by completions are
// stored, each completion is counted down in its slot, the completed node's successor edges are
// walked (index window, conditional edges with their remaining spawns, target and group rules,
// one-to-one fan-out), conditions of condition nodes are evaluated for every instance the
// dependency counter releases, and the ready tasks are dispatched in flushes of at least
// `sched_flush_threshold` tasks. Every released task passes the input gate (input_gate.hpp): one
// that reads a result not stored yet (its own or its condition's) is held, unevaluated, until the
// resolution of that result lets it through; a completion that stored a result lets through the
// held tasks it completes.
//
// The caller (`MultiSlotBatchStrategy::drive_batch`) holds every slot of the batch open with its
// `processing_count` for the whole call and gives the completions' in-flight units back after it;
// nothing here takes a lock.

#include "runtime/resolve/conditions.hpp"
#include "runtime/resolve/resolve_context.hpp"
#include "runtime/state/thread_ctx.hpp"
#include "runtime/state/thread_locals.hpp"

#include <cstddef>
#include <vector>

namespace quarn_core::runtime {

// Task id of the record of one batch resolution.
inline constexpr std::uint16_t kBatchTaskId = 0xFFFF;

// Resolves `batch` in order and leaves it empty. `bufs` are the thread's BATCH_INNER_BUFS (the
// caller holds the borrow); the thread's worker id and timing slot go to `dispatch_nodes`, its
// index only into debug lines; conditions are evaluated with its condition-index table.
void process_batch_inner(ResolveCtx& shared, std::vector<Completion>& batch, const ThreadCtx& thread,
                         BatchInnerBuffers& bufs);

// Whether a completion holds one unit of its slot's in-flight count: every completion of a
// dispatched task does; packet completions of the network pseudo-node and post-node completions
// do not.
bool holds_in_flight_unit(const RunBase& shared, const NodeInfo& completion) noexcept;

}  // namespace quarn_core::runtime
