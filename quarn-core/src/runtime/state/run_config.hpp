#pragma once
// The run's settings: filled through the runtime builder (which derives from this record, so
// there is one list of fields and one set of defaults), fixed once the runtime is built.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace quarn_core::runtime {

struct RuntimeConfig {
  std::optional<std::uint64_t> max_runtime;  // whole seconds; absent for 0
  std::optional<std::size_t> record_frame;   // the only frame whose tasks are recorded
  std::size_t slots = 1;                     // frame slots, 1 to 64
  std::size_t max_frames = 1;
  std::size_t system_threads = 1;  // resolution threads, from the core split
  std::size_t receiver_threads = 0;
  std::size_t workers = 1;
  std::size_t core_offset = 0;           // first resolution core
  std::size_t receiver_core_offset = 0;  // first receiver core
  std::size_t recv_pool_size = 1024;
  std::uint64_t spin_wait_park_ns = 100;
  std::uint32_t spin_wait_spin_iters = 64;
  std::uint32_t spin_wait_yield_iters = 256;
  std::size_t batching_size = 1;
  std::size_t sched_flush_threshold = 32;
  std::uint32_t spin_iterations = 32;
  bool slot_priority = false;
  bool coalesce_barriers = false;
  bool inline_continuation = false;
  bool single_slot = true;  // slots == 1
  bool no_fanout_bulk = false;
  // Without `coalesce_barriers`: a release of many instances of a node measured cheap goes out as
  // bulk tasks (runtime/exec/node_cost.hpp). The builder turns it off when the run keeps per-task
  // statistics or a task record; tests choose.
  bool coalesce_cheap_nodes = true;
  // The worker that finishes a frame completes it where no network section or slot priority
  // decides the next frame (runtime/resolve/frame_completion.hpp); tests choose.
  bool worker_completion = true;
};

}  // namespace quarn_core::runtime
