/*
 * Tests the per-thread buffers handed out by the borrow functions. Each borrow returns a handle
 * that holds its buffer until the handle leaves scope. Borrowing the same buffer again on that
 * thread while a handle is live raises base::FatalError with a fixed message. A buffer keeps its
 * storage and contents across borrows on one thread, so tests clear what they push before their
 * handle ends.
 */
#include "runtime/state/thread_locals.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <quarn_testing/thrown.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/fatal.hpp"

namespace quarn_core::runtime {
namespace {

using quarn_testing::message_thrown;

TEST(ThreadBuffers, ASecondBorrowOnTheSameThreadIsFatalAndTheFirstStaysUsable) {
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[] {
         // The second borrow throws while a is live; unwinding then destroys a, which ends its
         // borrow before the next case runs.
         auto a = borrow_arg_buf();
         auto b = borrow_arg_buf();
       },
       "ARG_BUF already borrowed on this thread"},
      {[] {
         auto a = borrow_prep_args_buf();
         auto b = borrow_prep_args_buf();
       },
       "PREP_ARGS_BUF already borrowed on this thread"},
      {[] {
         auto a = borrow_node_arg_templates();
         auto b = borrow_node_arg_templates();
       },
       "NODE_ARG_TEMPLATES already borrowed on this thread"},
      {[] {
         auto a = borrow_worker_bufs();
         auto b = borrow_worker_bufs();
       },
       "WORKER_BUFS already borrowed on this thread"},
      {[] {
         auto a = borrow_batch_inner_bufs();
         auto b = borrow_batch_inner_bufs();
       },
       "BATCH_INNER_BUFS already borrowed on this thread"},
      {[] {
         auto a = borrow_task_comp_buf();
         auto b = borrow_task_comp_buf();
       },
       "TASK_COMP_BUF already borrowed on this thread"},
  };
  // message_thrown runs each body and gives back the FatalError's message for comparison.
  for (const auto& [body, text] : cases) EXPECT_EQ(message_thrown<base::FatalError>(body), text);
  // Every borrow ended with its scope: each buffer can be borrowed again.
  { auto a = borrow_arg_buf(); }
  { auto a = borrow_task_comp_buf(); }
}

TEST(ThreadBuffers, BuffersStartWithTheirCapacityAndKeepStorageBetweenBorrows) {
  const void* storage = nullptr;
  {
    auto buf = borrow_arg_buf();
    EXPECT_GE(buf->capacity(), 16u);
    buf->push_back(quarn_types::CmTypes::U8(1));
    // Kept so the next borrow can be checked to reuse this same allocation.
    storage = buf->data();
    buf->clear();
  }
  {
    auto buf = borrow_arg_buf();
    EXPECT_EQ(buf->data(), storage);
  }
  EXPECT_GE(borrow_prep_args_buf()->capacity(), 64u);
  // Unlike the other buffers, this one starts with no reserved storage.
  EXPECT_EQ(borrow_node_arg_templates()->capacity(), 0u);
  EXPECT_GE(borrow_worker_bufs()->ready_tasks.capacity(), 32u);
  EXPECT_GE(borrow_batch_inner_bufs()->pending_dispatch.capacity(), 256u);
  EXPECT_GE(borrow_task_comp_buf()->capacity(), 256u);
}

TEST(ThreadBuffers, EachThreadHasItsOwn) {
  auto mine = borrow_arg_buf();
  mine->push_back(quarn_types::CmTypes::U8(1));
  std::size_t other_size = 99;
  // The main thread's handle is still live, yet this borrow is not fatal and sees an empty buffer:
  // both the check and the storage are per thread.
  std::thread([&] { other_size = borrow_arg_buf()->size(); }).join();
  EXPECT_EQ(other_size, 0u);
  // Cleared so later tests on this thread find the buffer empty.
  mine->clear();
}

// The worker buffers are reached through a per-thread pointer set on the first borrow: a thread
// that borrows them while another holds its own gets its own, not the other's.
TEST(ThreadBuffers, EachThreadHasItsOwnWorkerBuffers) {
  auto mine = borrow_worker_bufs();
  mine->ready_indices.push_back(7);
  std::size_t other_size = 99;
  const void* other = nullptr;
  std::thread([&] {
    auto theirs = borrow_worker_bufs();
    other_size = theirs->ready_indices.size();
    // Taken while the handle is live and compared with this thread's buffers after the join.
    other = &*theirs;
  }).join();
  EXPECT_EQ(other_size, 0u);
  EXPECT_NE(other, static_cast<const void*>(&*mine));
  mine->ready_indices.clear();
}

}  // namespace
}  // namespace quarn_core::runtime
