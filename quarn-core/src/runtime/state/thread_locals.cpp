/*
 * Hands out each per-thread scratch buffer wrapped in a Borrow, which sets the buffer's borrowed
 * flag and fails fatally on a second borrow on the same thread. The worker resolution buffers take
 * a separate path. After their first construction, their address sits in a constant-initialised
 * thread-local pointer. The inline borrow_worker_bufs then reaches them without the guard of a
 * function-local static.
 */
#include "runtime/state/thread_locals.hpp"

#include "base/fatal.hpp"

namespace quarn_core::runtime {

namespace detail {
// Declared noreturn in the header, so this must end in the fatal call rather than return into
// Borrow's constructor.
void second_borrow(const char* name) { base::fatal("{} already borrowed on this thread", name); }

constinit thread_local ThreadBuffer<WorkerResolutionBuffers>* t_worker_bufs = nullptr;

ThreadBuffer<WorkerResolutionBuffers>& make_worker_bufs() {
  static thread_local ThreadBuffer<WorkerResolutionBuffers> WORKER_BUFS = [] {
    ThreadBuffer<WorkerResolutionBuffers> b;
    b.value.ready_indices.reserve(32);
    b.value.ready_tasks.reserve(32);
    b.value.prepared.reserve(32);
    b.value.run_ready.reserve(32);
    b.value.released.reserve(16);
    return b;
  }();
  // Written on each call, but only the first call matters: afterwards the pointer is non-null and
  // borrow_worker_bufs never comes here again.
  t_worker_bufs = &WORKER_BUFS;
  return WORKER_BUFS;
}
}  // namespace detail

namespace {

// Builds a buffer whose vector already has room for n values; it initialises the thread_locals
// below.
template <class T>
ThreadBuffer<T> with_capacity(std::size_t n) {
  ThreadBuffer<T> b;
  b.value.reserve(n);
  return b;
}

}  // namespace

// Each buffer is a function-local thread_local, so a thread creates only the buffers it uses, on
// its first borrow.

Borrow<ArgList> borrow_arg_buf() {
  static thread_local ThreadBuffer<ArgList> ARG_BUF = with_capacity<ArgList>(16);
  return {ARG_BUF, "ARG_BUF"};
}

Borrow<std::vector<std::optional<ArgList>>> borrow_prep_args_buf() {
  static thread_local ThreadBuffer<std::vector<std::optional<ArgList>>> PREP_ARGS_BUF =
      with_capacity<std::vector<std::optional<ArgList>>>(64);
  return {PREP_ARGS_BUF, "PREP_ARGS_BUF"};
}

Borrow<std::vector<std::optional<ArgList>>> borrow_node_arg_templates() {
  // Starts with no storage; execute_single_task resizes it up to the node id it borrows for.
  static thread_local ThreadBuffer<std::vector<std::optional<ArgList>>> NODE_ARG_TEMPLATES;
  return {NODE_ARG_TEMPLATES, "NODE_ARG_TEMPLATES"};
}

Borrow<BatchInnerBuffers> borrow_batch_inner_bufs() {
  static thread_local ThreadBuffer<BatchInnerBuffers> BATCH_INNER_BUFS = [] {
    ThreadBuffer<BatchInnerBuffers> b;
    b.value.ready_tasks.reserve(32);
    b.value.ready_indices.reserve(16);
    b.value.pending_dispatch.reserve(256);
    b.value.run_ready.reserve(16);
    b.value.released.reserve(16);
    return b;
  }();
  return {BATCH_INNER_BUFS, "BATCH_INNER_BUFS"};
}

Borrow<TaskCompletions> borrow_task_comp_buf() {
  static thread_local ThreadBuffer<TaskCompletions> TASK_COMP_BUF = with_capacity<TaskCompletions>(256);
  return {TASK_COMP_BUF, "TASK_COMP_BUF"};
}

}  // namespace quarn_core::runtime
