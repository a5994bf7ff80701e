// The controller loop run on the test thread itself, with requests queued beforehand, so that
// what happens to requests behind a shutdown or a fatal error is deterministic.

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "store_builder.hpp"
#include "timing/time_buffer/time_buffer.hpp"

namespace quarn_core::time_buffer {
namespace {

using testing::at_ns;
using testing::fatal_text;

// Builds a store with the same arguments as the report tests' three-slot store, shared behind a
// mutex that can become poisoned; slots 0 and 1 are used here as frame slots.
SharedTimeBuffer make_store() { return std::make_shared<base::PoisonMutex<TimeBuffer>>(std::in_place, 3, 1, false); }

// The reply sender is moved into the request, so the receiver gets an answer only if the
// controller applies this finish; if the request is dropped unapplied, the receiver gets no value.
TimingRequest finish(std::size_t slot, std::uint64_t ns, base::OneshotSender<SlotStats> reply) {
  return TimingRequest{TimingRequest::FinishSlot{slot, at_ns(ns), std::move(reply)}};
}

TEST(TimingController, AppliesRequestsInOrderAndAnswersFinishes) {
  // Every request is queued before the loop starts, so the controller sees them in exactly this
  // order on this thread.
  auto [tx, rx] = base::unbounded<TimingRequest>();
  auto [reply_tx, reply_rx] = base::oneshot<SlotStats>();
  ASSERT_TRUE(tx.send(TimingRequest{TimingRequest::StartSlot{0, at_ns(100)}}));
  ASSERT_TRUE(tx.send(TimingRequest{TimingRequest::AddTaskTime{0, "n", 7, Duration::from_nanos(5)}}));
  ASSERT_TRUE(tx.send(TimingRequest{TimingRequest::AddTaskTime{0, "n", 8, Duration::from_nanos(6)}}));
  ASSERT_TRUE(tx.send(finish(0, 350, std::move(reply_tx))));
  { auto last_sender = std::move(tx); }  // the loop ends when the queue is closed and empty

  const SharedTimeBuffer store = make_store();
  // Runs synchronously and returns only once it has handled the queued requests and the queue is
  // closed and empty.
  run_timing_controller(std::move(rx), store);

  auto stats = reply_rx.recv();
  ASSERT_TRUE(stats.has_value());
  // 250 ns is the finish time of 350 minus the start time of 100.
  EXPECT_EQ(stats->duration, Duration::from_nanos(250));
  // Both task times sent for node "n" are kept, in the order they were queued.
  ASSERT_EQ(stats->node_times.at("n").size(), 2u);
  EXPECT_EQ(stats->node_times.at("n")[0], (TaskEntry{7, Duration::from_nanos(5)}));
  EXPECT_EQ(stats->node_times.at("n")[1], (TaskEntry{8, Duration::from_nanos(6)}));
  EXPECT_EQ(store->lock()->finished(0), 1u);
}

TEST(TimingController, RequestsBehindShutdownAreReleasedNeverApplied) {
  auto [tx, rx] = base::unbounded<TimingRequest>();
  auto [reply_tx, reply_rx] = base::oneshot<SlotStats>();
  // The loop stops at the Shutdown; the finish for slot 0 and the start for slot 1 behind it are
  // released without being applied.
  ASSERT_TRUE(tx.send(TimingRequest{TimingRequest::StartSlot{0, at_ns(100)}}));
  ASSERT_TRUE(tx.send(TimingRequest{TimingRequest::Shutdown{}}));
  ASSERT_TRUE(tx.send(finish(0, 200, std::move(reply_tx))));
  ASSERT_TRUE(tx.send(TimingRequest{TimingRequest::StartSlot{1, at_ns(100)}}));

  const SharedTimeBuffer store = make_store();
  run_timing_controller(std::move(rx), store);

  EXPECT_FALSE(reply_rx.recv().has_value()) << "a waiting caller is woken, not left waiting";
  // tx is still alive here, so it is the controller that closes the queue when it handles the
  // Shutdown, not the loss of the last sender.
  EXPECT_FALSE(tx.send(TimingRequest{TimingRequest::Shutdown{}}).has_value()) << "the queue is closed";
  auto guard = store->lock();
  EXPECT_EQ(guard->finished(0), 0u);
  // Slot 0 is still open (its start was applied), slot 1 was never started.
  EXPECT_EQ(fatal_text([&] { guard->finish_slot_processing_with_time(1, at_ns(1)); }),
            "Slot 1 processing was never started or was already finished");
  // 150 − 100 = 50 ns shows that the start at 100, queued ahead of the Shutdown, was applied.
  EXPECT_EQ(guard->finish_slot_processing_with_time(0, at_ns(150)).duration, Duration::from_nanos(50));
}

TEST(TimingController, AFatalErrorPoisonsTheStoreClosesTheQueueAndReleasesEveryReply) {
  auto [tx, rx] = base::unbounded<TimingRequest>();
  auto [failing_tx, failing_rx] = base::oneshot<SlotStats>();
  auto [queued_tx, queued_rx] = base::oneshot<SlotStats>();
  ASSERT_TRUE(tx.send(TimingRequest{TimingRequest::StartSlot{0, at_ns(100)}}));
  // Slot 1 was never started, so applying this finish raises a fatal error, and fatal_text
  // captures its message.
  ASSERT_TRUE(tx.send(finish(1, 200, std::move(failing_tx))));
  ASSERT_TRUE(tx.send(finish(0, 200, std::move(queued_tx))));

  const SharedTimeBuffer store = make_store();
  EXPECT_EQ(fatal_text([&] { run_timing_controller(std::move(rx), store); }),
            "Slot 1 processing was never started or was already finished");

  // Both the reply of the failing request and the reply queued behind it come back empty.
  EXPECT_FALSE(failing_rx.recv().has_value());
  EXPECT_FALSE(queued_rx.recv().has_value());
  EXPECT_FALSE(tx.send(TimingRequest{TimingRequest::Shutdown{}}).has_value());
  EXPECT_TRUE(store->is_poisoned());
}

TEST(TimingController, APoisonedStoreDropsRequestsSilently) {
  const SharedTimeBuffer store = make_store();
  (void)fatal_text([&] {
    auto guard = store->lock();
    base::fatal("failure while holding the store");
  });
  ASSERT_TRUE(store->is_poisoned());

  auto [tx, rx] = base::unbounded<TimingRequest>();
  auto [reply_tx, reply_rx] = base::oneshot<SlotStats>();
  ASSERT_TRUE(tx.send(TimingRequest{TimingRequest::StartSlot{0, at_ns(100)}}));
  // Slot 9 is outside the three-slot store, yet no fatal error follows, because a poisoned store
  // applies nothing.
  ASSERT_TRUE(tx.send(TimingRequest{TimingRequest::AddTaskTime{9, "out of range, never applied", 0, Duration{}}}));
  ASSERT_TRUE(tx.send(finish(0, 200, std::move(reply_tx))));
  { auto last_sender = std::move(tx); }

  // The capture shows the dropped requests are not logged either.
  base::LogCapture capture;
  run_timing_controller(std::move(rx), store);
  EXPECT_FALSE(reply_rx.recv().has_value());
  EXPECT_TRUE(capture.events().empty());
  EXPECT_EQ(store->lock()->finished(0), 0u);
}

}  // namespace
}  // namespace quarn_core::time_buffer
