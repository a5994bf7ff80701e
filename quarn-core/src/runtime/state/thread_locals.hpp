#pragma once
// Per-thread scratch buffers of the task path, created on a thread's first use with fixed
// capacities and reused for the life of the thread, so that running and resolving a task
// allocates nothing. A buffer is borrowed by one function at a time: a second borrow on the same
// thread (a node function that runs another task itself) is a fatal error.
//
// Usage: `auto buf = borrow_arg_buf(); buf->push_back(...);` — the borrow ends with `buf`.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "quarn_types/cm_types.hpp"
#include "sched/node_info.hpp"

namespace quarn_core::runtime {

using ArgList = std::vector<quarn_types::CmTypes>;

// A task the input gate holds (runtime/exec/input_gate.hpp) until the results it reads are stored;
// `condition`: its node's condition is still to be evaluated. While held, (`instance`, `fetch`,
// `read`) is where its look stopped: the first read not stored yet (instance offset in the task,
// fetch of that instance, read of that fetch); every read before it is stored.
struct HeldTask {
  buffers::NodeInfo task;
  bool condition = false;
  std::uint64_t instance = 0;
  std::uint32_t fetch = 0;
  std::uint32_t read = 0;
};

// The scratch lists of worker-side successor resolution.
struct WorkerResolutionBuffers {
  std::vector<std::size_t> ready_indices;        // instances one decrement released
  std::vector<buffers::NodeInfo> ready_tasks;    // tasks built by one resolution
  std::vector<std::optional<ArgList>> prepared;  // one empty entry per task handed to dispatch
  std::vector<std::size_t> run_ready;            // instances one decrement of a run released
  std::vector<HeldTask> released;                // held tasks one stored result let through
  std::vector<buffers::NodeInfo> also;           // further runs of a bulk task the gate let through
};

// The scratch lists of batch resolution.
struct BatchInnerBuffers {
  std::vector<buffers::NodeInfo> ready_tasks;       // tasks made ready by one completion
  std::vector<std::size_t> ready_indices;           // instances released by one decrement
  std::vector<buffers::NodeInfo> pending_dispatch;  // ready tasks gathered until the next flush
  std::vector<std::size_t> run_ready;               // instances one decrement released
  std::vector<HeldTask> released;                   // held tasks one stored result let through
  std::vector<buffers::NodeInfo> also;              // further runs of a bulk task the gate let through
};

using TaskCompletions = std::vector<std::pair<buffers::NodeInfo, std::optional<quarn_types::CmTypes>>>;

// One thread's buffer with its borrow flag.
template <class T>
struct ThreadBuffer {
  T value;
  bool borrowed = false;
};

namespace detail {
[[noreturn]] void second_borrow(const char* name);
// This thread's WORKER_BUFS once made (constant-initialised, so reading it costs no guard).
extern constinit thread_local ThreadBuffer<WorkerResolutionBuffers>* t_worker_bufs;
// Makes this thread's WORKER_BUFS on its first borrow.
[[gnu::noinline]] ThreadBuffer<WorkerResolutionBuffers>& make_worker_bufs();
}  // namespace detail

// An exclusive borrow of a thread buffer; ends when destroyed.
template <class T>
class Borrow {
 public:
  Borrow(ThreadBuffer<T>& buffer, const char* name) : buffer_(&buffer) {
    if (buffer.borrowed) detail::second_borrow(name);
    buffer.borrowed = true;
  }
  ~Borrow() {
    if (buffer_ != nullptr) buffer_->borrowed = false;
  }
  Borrow(Borrow&& o) noexcept : buffer_(std::exchange(o.buffer_, nullptr)) {}
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  Borrow& operator=(Borrow&&) = delete;

  T& operator*() const noexcept { return buffer_->value; }
  T* operator->() const noexcept { return &buffer_->value; }

 private:
  ThreadBuffer<T>* buffer_;
};

// ARG_BUF: the argument list under construction (room for 16 values). Its users leave it empty.
Borrow<ArgList> borrow_arg_buf();
// PREP_ARGS_BUF: one optional prepared argument list per dispatched task (room for 64).
Borrow<std::vector<std::optional<ArgList>>> borrow_prep_args_buf();
// NODE_ARG_TEMPLATES: per node id, the thread's argument template of single tasks; no storage at
// first, grows on demand.
Borrow<std::vector<std::optional<ArgList>>> borrow_node_arg_templates();
// WORKER_BUFS: worker-side resolution (room for 32 in each list). Inline: every resolved task
// borrows it.
inline Borrow<WorkerResolutionBuffers> borrow_worker_bufs() {
  ThreadBuffer<WorkerResolutionBuffers>* b = detail::t_worker_bufs;
  return {b != nullptr ? *b : detail::make_worker_bufs(), "WORKER_BUFS"};
}
// BATCH_INNER_BUFS: batch resolution (room for 32, 16 and 256).
Borrow<BatchInnerBuffers> borrow_batch_inner_bufs();
// TASK_COMP_BUF: one completion batch handed to the strategy (room for 256).
Borrow<TaskCompletions> borrow_task_comp_buf();

}  // namespace quarn_core::runtime
