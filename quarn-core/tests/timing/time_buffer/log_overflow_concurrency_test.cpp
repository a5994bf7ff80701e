// A measuring thread whose log is not being read: it folds the logs itself when the store is
// free (its log keeps reusing its segments), and when another thread holds the store it takes a
// new segment instead of waiting.

#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <thread>

#include <quarn_testing/watchdog.hpp>
#include "timing/time_buffer/time_buffer.hpp"

namespace quarn_core::time_buffer {
namespace {

using quarn_testing::Watchdog;

constexpr std::size_t kSegment = detail::EntryLog::kSegmentEntries;

struct Front {
  SharedTimeBuffer store = std::make_shared<base::PoisonMutex<TimeBuffer>>(std::in_place, 2, 1, false);
  TimingShared shared{2, false};  // no controller: nothing else reads the logs
  std::uint32_t step = 0;
  Front() {
    shared.set_store(store);
    step = shared.names.intern("Batch Resolution");
  }
  void write(std::size_t entries) {
    for (std::size_t i = 0; i < entries; ++i) ASSERT_TRUE(shared.add_entry(1, step, RUNTIME_WORKER_ID, 5));
  }
  // Steps of system slot 1 folded so far.
  std::uint64_t folded() {
    auto guard = store->lock();
    (void)shared.drain(*guard, false);
    (void)guard->close_measured(1, Duration{});
    const StepTallies& steps = guard->system_steps(1);
    return steps.empty() ? 0 : steps.at("Batch Resolution").count();
  }
};

TEST(TimingLogOverflow, AWriterNobodyReadsFoldsTheLogsItselfAndReusesItsSegments) {
  Watchdog watchdog;
  Front front;
  front.write(100 * kSegment);
  EXPECT_LE(front.shared.logs.segments_made(), 1u) << "the log grew instead of being folded";
  EXPECT_EQ(front.folded(), 100 * kSegment);
}

TEST(TimingLogOverflow, AWriterDoesNotWaitForAThreadHoldingTheStore) {
  Watchdog watchdog;  // a writer that waits for the store never ends
  Front front;
  std::latch held(1);
  std::latch written(1);
  std::thread holder([&] {
    auto guard = front.store->lock();  // a controller in a long fold
    held.count_down();
    written.wait();
  });
  held.wait();
  front.write(4 * kSegment);
  EXPECT_GE(front.shared.logs.segments_made(), 3u) << "the log went on in new segments";
  written.count_down();
  holder.join();
  EXPECT_EQ(front.folded(), 4 * kSegment);
}

// A thread that writes its first entry while a reader is in the middle of its pass over the logs
// registers its log and writes without waiting for the pass to end; the pass reads the new log
// too, when its walk comes to it.
struct MidPass {
  Front* front = nullptr;
  std::thread::id reader;
  std::atomic<bool> written{false};
  std::thread newcomer;
};

void first_entry_mid_pass(void* arg, std::size_t index) {
  auto& mid = *static_cast<MidPass*>(arg);
  if (std::this_thread::get_id() != mid.reader || index != 0 || mid.newcomer.joinable()) return;
  mid.newcomer = std::thread([&mid] {
    mid.front->write(3);
    mid.written.store(true);
  });
  while (!mid.written.load()) std::this_thread::yield();  // a first entry that waits for this pass never comes
}

TEST(TimingLogOverflow, AThreadsFirstEntryDoesNotWaitForAReaderInItsPass) {
  Watchdog watchdog;
  Front front;
  front.write(2);  // the reader's own log: the pass has one to read before the newcomer's
  MidPass mid;
  mid.front = &front;
  mid.reader = std::this_thread::get_id();
  front.shared.set_after_log_read(&first_entry_mid_pass, &mid);
  EXPECT_EQ(front.folded(), 2u + 3u);
  ASSERT_TRUE(mid.newcomer.joinable());
  mid.newcomer.join();
  front.shared.set_after_log_read(nullptr, nullptr);
  EXPECT_EQ(front.folded(), 2u + 3u);
}

}  // namespace
}  // namespace quarn_core::time_buffer
