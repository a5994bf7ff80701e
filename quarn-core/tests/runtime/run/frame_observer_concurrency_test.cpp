// The run's frame observer: every frame of a run is given to a slot once and completed once, and
// each slot's frames come given-then-completed, one after the other, whichever thread gives or
// completes them (the run loop's first assignment, a restart on a worker or on a resolution
// thread, an assignment after a release, a hand-over with slot priority).

#include "../runtime_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <quarn_testing/watchdog.hpp>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace quarn_core::runtime::testing {
namespace {

// Every call, in the order the calls took the lock.
class Events final : public FrameObserver {
 public:
  struct Event {
    bool given;
    std::size_t slot;
    std::uint64_t frame;
  };
  void given(std::size_t slot, std::uint64_t frame) noexcept override { add({true, slot, frame}); }
  void completed(std::size_t slot, std::uint64_t frame) noexcept override { add({false, slot, frame}); }
  std::vector<Event> take() {
    std::lock_guard lock(mutex_);
    return std::move(events_);
  }

 private:
  void add(Event e) {
    std::lock_guard lock(mutex_);
    events_.push_back(e);
  }
  std::mutex mutex_;
  std::vector<Event> events_;
};

// source -> F mids -> sink.
std::string fan(std::size_t f) {
  return fmt::format(
      R"({{"nodes": [{{"name": "source", "function": "noop", "args": []}},
          {{"name": "mid", "function": "noop", "factor": {}, "args": [{{"type": "$dep", "predecessor": {{"name": "source", "indexes": "0"}}}}]}},
          {{"name": "sink", "function": "noop", "args": [{{"type": "$dep", "predecessor": {{"name": "mid", "indexes": "0-{}"}}}}]}}]}})",
      f, f - 1);
}

std::string chain(std::size_t n) {
  std::string out = R"({"nodes": [{"name": "n0", "function": "noop", "args": []})";
  for (std::size_t i = 1; i < n; ++i) {
    out += fmt::format(
        R"(, {{"name": "n{}", "function": "noop", "args": [{{"type": "$dep", "predecessor": {{"name": "n{}", "indexes": "0"}}}}]}})",
        i, i - 1);
  }
  return out + "]}";
}

struct Case {
  const char* name;
  SchedulerKind kind;
  std::size_t workers;
  bool slot_priority;
  bool worker_completion;
  std::string graph;
};

TEST(FrameObserver, SeesEveryFrameGivenOnceAndCompletedOnceEachSlotsInTurn) {
  quarn_testing::Watchdog watchdog;
  const std::size_t slots = 16;
  const std::uint64_t frames = 600;
  const Case cases[] = {
      {"pool, 4 workers, fan", SchedulerKind::PoolStandard, 4, false, true, fan(64)},
      {"pool, 1 worker, chain", SchedulerKind::PoolStandard, 1, false, true, chain(32)},
      {"fifo, 4 workers, chain", SchedulerKind::PoolFifo, 4, false, true, chain(32)},
      {"custom, 4 workers, fan", SchedulerKind::Custom, 4, false, true, fan(64)},
      {"completed on resolution threads", SchedulerKind::PoolStandard, 4, false, false, fan(16)},
      {"slot priority", SchedulerKind::PoolStandard, 2, true, true, fan(16)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RtOptions o;
    o.kind = c.kind;
    o.workers = c.workers;
    o.slots = slots;
    o.max_frames = frames;
    QuarnRtBuilder b = test_builder(c.graph, o);
    b.slot_priority = c.slot_priority;
    b.worker_completion = c.worker_completion;
    auto rt = std::move(b).build();
    ASSERT_TRUE(rt.has_value()) << rt.error().message();
    Events events;
    rt->shared->telemetry->frame_observer.store(&events, std::memory_order_relaxed);
    ASSERT_TRUE(rt->run_impl(nullptr).has_value());
    const std::vector<Events::Event> seen = events.take();

    std::vector<int> given(frames, 0);
    std::vector<int> completed(frames, 0);
    // The frame each slot holds between its given and its completed call.
    std::vector<std::uint64_t> held(slots, kNoFrame);
    for (const Events::Event& e : seen) {
      ASSERT_LT(e.slot, slots);
      ASSERT_LT(e.frame, frames);
      if (e.given) {
        EXPECT_EQ(held[e.slot], kNoFrame) << "slot " << e.slot << " given frame " << e.frame << " while it holds one";
        held[e.slot] = e.frame;
        ++given[e.frame];
      } else {
        EXPECT_EQ(held[e.slot], e.frame) << "slot " << e.slot << " completed a frame it was not given";
        held[e.slot] = kNoFrame;
        ++completed[e.frame];
      }
    }
    for (std::uint64_t f = 0; f < frames; ++f) {
      EXPECT_EQ(given[f], 1) << "frame " << f;
      EXPECT_EQ(completed[f], 1) << "frame " << f;
    }
    EXPECT_EQ(rt->shared->telemetry->frames_completed.load(), frames);
  }
}

}  // namespace
}  // namespace quarn_core::runtime::testing
