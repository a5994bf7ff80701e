/*
 * Wraps a scheduler worker's loop: entering checks and pins the core, sets the worker globals,
 * installs the record sender and then calls the hook's start, while exiting only calls the hook's
 * exit.
 */
#include "sched/worker_entry.hpp"

#include "base/thread.hpp"
#include "sched/scheduler_types.hpp"
#include "sched/worker_hook.hpp"

#include <utility>

namespace quarn_core {

std::shared_ptr<AsyncRecorder> make_scheduler_recorder(const CoreAllocation& split) {
  // One queue per thread of the split, so every index worker_record_queue gives stays inside it.
  return std::make_shared<AsyncRecorder>(split.system_threads + split.receiver_threads + split.worker_threads,
                                         kSchedulerRecorderIntervalMs);
}

void enter_worker_thread(WorkerStart start) {
  base::check_cpu_in_set(start.core);
  (void)base::pin_current_thread(start.core);
  WORKER_ID = start.core;
  WORKER_INDEX = start.index;
  if (start.record_sender) set_worker_recorder(std::move(start.record_sender));
  if (start.hook != nullptr) start.hook->on_worker_start(start.index);
}

void exit_worker_thread(std::size_t index, WorkerHook* hook) {
  if (hook != nullptr) hook->on_worker_exit(index);
}

}  // namespace quarn_core
