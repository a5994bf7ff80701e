#pragma once
// Who a runtime thread is, as far as the steps it runs need to know: passed down explicitly from
// the thread's loop (a resolution thread's, or a worker's that completes a frame) to the calls
// that file time, dispatch tasks, write debug lines or evaluate conditions. Owned by the thread;
// nothing in it is shared.

#include <cstddef>
#include <vector>

namespace quarn_core::runtime {

// The graph's condition-index table: per condition entry, the argument indexes that carry a
// condition (Graph::get_condition_indexes).
using CondIndexTable = std::vector<std::vector<std::size_t>>;

struct ThreadCtx {
  // The thread's number, only for debug lines.
  std::size_t thread_index = 0;
  // The worker id its dispatches and batch records are filed under: a resolution thread's core
  // position, a worker's own id.
  std::size_t worker_id = 0;
  // Where the thread files its own step durations (timing) and records.
  std::size_t timing_slot = 0;
  // The condition-index table it evaluates conditions with; set wherever conditions may be
  // evaluated (batch resolution, hand-over, frame completion).
  const CondIndexTable* cond_indexes = nullptr;

  const CondIndexTable& conditions() const noexcept { return *cond_indexes; }
};

}  // namespace quarn_core::runtime
