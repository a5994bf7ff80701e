#pragma once
// Conditions of condition nodes: the evaluation of a released instance's condition (its
// function's result, or its conditioned arguments) once every result it reads is stored, the
// spawn it counts when it passes, and the held tasks a stored result lets through, each
// condition settled first.

#include "runtime/resolve/resolve_context.hpp"
#include "runtime/state/thread_locals.hpp"

#include <cstddef>
#include <vector>

namespace quarn_core::runtime {

// Evaluates the condition of condition-node instance `candidate` (generation stamped, every
// result its condition reads stored) and settles it; true when the candidate goes out. A pass
// counts one spawn off the node's remaining spawns. On a fail the instance does not run in this
// frame: when something reads or follows it, it goes out marked `skipped` (settled without
// running, counted at its completion); otherwise it is counted off the slot's pending condition
// tasks here (false). `condition_indexes`: the graph's condition-index table.
bool settle_condition(ExecCtx& shared, NodeInfo& candidate,
                      const std::vector<std::vector<std::size_t>>& condition_indexes);

// After a resolution stored the results of instances `first` .. `first` + `count` - 1 of `node`
// in `slot` (and did its read-modify-write of the slot's processing count): appends to `out` the
// held tasks that waited for them and whose reads are now stored, each condition settled first (a
// failed one is left out), but for tasks of initial nodes, which are decided where they run.
// `scratch` is the caller's buffer.
void release_held(ExecCtx& shared, std::size_t slot, NodeId node, std::size_t first, std::size_t count,
                  std::vector<HeldTask>& scratch, std::vector<NodeInfo>& out,
                  const std::vector<std::vector<std::size_t>>& condition_indexes);

}  // namespace quarn_core::runtime
