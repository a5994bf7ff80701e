#pragma once
// What every scheduler worker thread does around its loop, for the pool's threads and the custom
// workers alike, and the recorder a scheduler makes for itself.

#include "sched/async_recorder.hpp"
#include "sched/core_alloc.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace quarn_core {

class WorkerHook;

// Bookkeeping interval of the collector of a recorder that a scheduler makes for itself.
inline constexpr std::uint64_t kSchedulerRecorderIntervalMs = 100;

// The recorder a scheduler makes when recording is on and it was given none: one queue per
// thread of its core split (system threads, then receiver threads, then workers), so every thread
// that could record has its queue and a requested count far beyond the cores cannot make the
// queue list huge.
std::shared_ptr<AsyncRecorder> make_scheduler_recorder(const CoreAllocation& split);

// The record queue of worker `worker` in such a recorder.
constexpr std::size_t worker_record_queue(const CoreAllocation& split, std::size_t worker) noexcept {
  return split.system_threads + split.receiver_threads + worker;
}

struct WorkerStart {
  std::size_t index = 0;                      // the worker index
  std::size_t core = 0;                       // the CPU it is pinned to
  std::optional<RecordSender> record_sender;  // installed when present
  WorkerHook* hook = nullptr;                 // null: none
};

// On the worker thread before it takes any task: a core beyond the CPU set is a fatal error;
// pins the thread (a worker that cannot be pinned runs unpinned), sets WORKER_ID and
// WORKER_INDEX, installs the record sender, then calls the hook's start.
void enter_worker_thread(WorkerStart start);

// On the worker thread as it ends: calls the hook's exit.
void exit_worker_thread(std::size_t index, WorkerHook* hook);

}  // namespace quarn_core
