#pragma once
// Completion of a slot's frame, hand-over to a Buffering slot (slot priority) and restart of the
// completing slot with the next frame (no network section).
//
// A slot is completed by the one thread that holds its completion claim, only when it holds a
// frame and its pending, pending-condition, processing and in-flight counts read 0 before and
// after the claim. The claim is held until the slot has been released and, where it restarts,
// until its next frame's initial tasks are dispatched, so no second thread can complete the same
// frame or a frame that has not started.

#include "runtime/state/shared_data.hpp"

#include <cstddef>
#include <vector>

namespace quarn_core::runtime {

// One pass over the thread's slots. `slot_cache` is rebuilt from `running_frames` when
// `slot_cache_dirty` is set or the cache is empty; the flag is set again after each completion.
// `worker_id` and `timing_slot` go to `dispatch_nodes` and `drive_batch`, `thread_index` only
// into debug lines.
void check_slots(SharedData& shared, std::size_t thread_index, std::size_t worker_id, std::size_t timing_slot,
                 const std::vector<std::vector<std::size_t>>& condition_indexes, std::vector<std::size_t>& slot_cache,
                 bool& slot_cache_dirty);

// With slot priority: activates the first Buffering slot in frame-assignment order, as a
// completion does, after slot `freed` gave up its Active frame (no completion hands over then);
// whether a slot was activated.
bool hand_over_after_release(SharedData& shared, std::size_t freed, std::size_t thread_index, std::size_t worker_id,
                             std::size_t timing_slot, const std::vector<std::vector<std::size_t>>& condition_indexes);

}  // namespace quarn_core::runtime
