// The frame window of slots that take their next frames themselves: a frame is overtaken by at
// most slots - 1 frames given after it, whatever the scheduler does with the tasks, and a slot
// parked behind an older frame is started by the completion that lets it in, never left behind.

#include "../slot_fixture.hpp"

#include "runtime/slots/frame_window.hpp"

#include <quarn_testing/race_chaos.hpp>
#include <quarn_testing/watchdog.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace quarn_core::runtime::testing::slots {
namespace {

// ---- the window alone -------------------------------------------------------------------------

TEST(FrameWindow, AdmitsFramesBelowTheOldestUncompletedPlusItsDepth) {
  FrameWindow w(4, 4);
  // Frames 0 to 3 run; 1 to 3 complete before 0.
  for (std::uint64_t f : {3u, 1u, 2u}) w.complete(f);
  EXPECT_EQ(w.oldest(), 0u);
  EXPECT_TRUE(w.admits(3));
  EXPECT_FALSE(w.admits(4));
  EXPECT_TRUE(w.park(1, 4));
  EXPECT_TRUE(w.park(2, 5));
  EXPECT_EQ(w.parked(), 0b110u);
  EXPECT_EQ(w.take_admitted(), 0u);
  // Frame 0 completes: every frame up to 3 is done, and 4 to 7 may run.
  w.complete(0);
  EXPECT_EQ(w.oldest(), 4u);
  EXPECT_EQ(w.take_admitted(), 0b110u);
  EXPECT_EQ(w.parked(), 0u);
  EXPECT_EQ(w.take_admitted(), 0u);
  // A slot parked again is taken for its new frame only.
  EXPECT_TRUE(w.park(1, 8));
  w.complete(5);
  EXPECT_EQ(w.take_admitted(), 0u);
  w.complete(4);
  EXPECT_EQ(w.oldest(), 6u);
  EXPECT_EQ(w.take_admitted(), 0b10u);
}

// The completer of the oldest frame moves the window and looks for parked slots after the parker
// found the window closed but before its slot shows as parked: the parker, reading the window
// again after it published its slot, takes the slot back itself (the slot is not left parked with
// nobody to start it).
TEST(FrameWindow, AParkerThatMissesTheMoveTakesItsSlotBack) {
#if !QUARN_RACE_HOOKS
  GTEST_SKIP() << "needs race points";
#else
  // Its hook would replace the chaos mode's for the rest of the program.
  if (const char* chaos = std::getenv("QUARN_RACE_CHAOS"); chaos != nullptr && *chaos != '\0') {
    GTEST_SKIP() << "the race points belong to the chaos mode";
  }
  static FrameWindow* window = nullptr;
  static std::uint64_t seen_by_mover = 0;
  auto w = std::make_unique<FrameWindow>(2, 2);
  window = w.get();
  w->complete(1);
  ASSERT_FALSE(w->admits(2));
  base::TestHook<RacePoint>::install(+[](RacePoint p) {
    if (p != RacePoint::SlotParking) return;
    window->complete(0);
    seen_by_mover = window->take_admitted();
  });
  const bool parked = w->park(1, 2);
  base::TestHook<RacePoint>::install(nullptr);
  EXPECT_EQ(seen_by_mover, 0u);
  EXPECT_FALSE(parked) << "the slot stays parked and nobody starts it";
  EXPECT_EQ(w->parked(), 0u);
#endif
}

// ---- a slot that completes out of order -------------------------------------------------------

// A (initial, 2 instances) feeds B: a frame is done once B ran.
std::string two_step() { return graph_of({tick_node(0, "A", 2), tick_node(1, "B", 1, res_of("A", "0-1"))}); }

// Runs all work, then lets a check pass look at slot `s` only.
void complete_only(Stepper& st, std::size_t s) {
  st.drain();
  for (std::size_t i = 0; i < st.s().config.slots; ++i) st.slot(i).needs_check.store(false);
  st.slot(s).needs_check.store(true);
  st.check();
}

TEST(FrameWindowSlots, ASlotThatOvertakesTheOldestFrameParksUntilItCompletes) {
  Stepper st(two_step(), {.slots = 3, .max_frames = 8});
  st.assign_initial();
  FrameWindow& window = st.s().slot_data->window;

  // Frame 1 completes before frame 0: its slot takes frame 3 but may not start it.
  complete_only(st, 1);
  EXPECT_EQ(st.frame_of(1), 3u);
  EXPECT_EQ(window.parked(), 0b10u);
  EXPECT_EQ(st.keeper->size(), 0u) << "frame 3's tasks were queued";
  // Parked, the slot keeps its claim: a check finds nothing to complete.
  st.slot(1).needs_check.store(true);
  st.check();
  EXPECT_EQ(st.s().telemetry->frames_completed.load(), 1u);
  // Frame 2 too: its slot parks with frame 4.
  complete_only(st, 2);
  EXPECT_EQ(window.parked(), 0b110u);

  // Frame 0 completes: slots 1 and 2 start frames 3 and 4, slot 0 takes frame 5.
  complete_only(st, 0);
  EXPECT_EQ(window.parked(), 0u);
  EXPECT_EQ(window.oldest(), 3u);
  EXPECT_EQ(st.keeper->size(), 6u);  // A's two instances for each of the three frames
  EXPECT_EQ(st.running(), (std::vector<std::pair<std::uint64_t, std::size_t>>{{3, 1}, {4, 2}, {5, 0}}));

  // The started slots complete as usual once their claims are free.
  for (std::size_t s : {1, 2, 0, 1, 2}) complete_only(st, s);
  st.drain();
  EXPECT_EQ(st.s().telemetry->frames_completed.load(), 8u);
  EXPECT_EQ(window.parked(), 0u);
  EXPECT_EQ(PROBE.runs_of(1, 0), 8u);
}

// ---- whole runs ------------------------------------------------------------------------------

// The frames in the order they completed, as the window was told of them.
struct CompletionLog {
  std::unique_ptr<std::atomic<std::uint64_t>[]> frames;
  std::size_t capacity = 0;
  std::atomic<std::size_t> next{0};

  void reset(std::size_t n) {
    capacity = n;
    frames = std::make_unique<std::atomic<std::uint64_t>[]>(n);
    next.store(0);
  }
};
CompletionLog LOG;

void note_completion(FrameDone d) {
  const std::size_t k = LOG.next.fetch_add(1);
  if (k < LOG.capacity) LOG.frames[k].store(d.frame);
}

struct LogInstalled {
  explicit LogInstalled(std::size_t frames) {
    LOG.reset(frames + 64);
    base::TestHook<FrameDone>::install(&note_completion);
  }
  ~LogInstalled() { base::TestHook<FrameDone>::install(nullptr); }
};

// Checks the log of a run of `frames` frames: every frame completed once, and when a frame
// completed, at most `bound` frames given after it (higher numbers: frames are given in ascending
// order) had completed before it. Empty when it holds, else what went wrong.
std::string check_order(std::size_t frames, std::size_t bound) {
  const std::size_t n = LOG.next.load();
  if (n != frames) return fmt::format("{} completions for {} frames", n, frames);
  std::vector<char> done(frames, 0);
  std::size_t completed = 0;
  std::size_t worst = 0;
  std::uint64_t worst_frame = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint64_t f = LOG.frames[k].load();
    if (f >= frames || done[f]) return fmt::format("frame {} completed twice or was never given", f);
    std::size_t earlier = 0;  // completed before f and at most f
    for (std::uint64_t g = 0; g < f; ++g) earlier += static_cast<std::size_t>(done[g]);
    const std::size_t overtaken = completed - earlier;
    if (overtaken > worst) {
      worst = overtaken;
      worst_frame = f;
    }
    done[f] = 1;
    ++completed;
  }
  if (worst > bound) {
    return fmt::format("frame {} completed after {} later frames (at most {} allowed)", worst_frame, worst, bound);
  }
  return "";
}

std::string chain(std::size_t n) {
  std::string out = R"({"nodes": [)" + tick_node(0, "n0", 1);
  for (std::size_t i = 1; i < n; ++i) {
    out += ", " + tick_node(i % kProbeTags, fmt::format("n{}", i), 1, res_of(fmt::format("n{}", i - 1), "0"));
  }
  return out + "]}";
}

std::string fan(std::size_t mids) {
  return graph_of({tick_node(0, "S", 1), tick_node(1, "M", mids, res_of("S", "0")),
                   tick_node(2, "K", 1, res_of("M", fmt::format("0-{}", mids - 1)))});
}

struct OrderCase {
  const char* name;
  SchedulerKind kind;
  std::size_t workers;
  bool fan;
  bool coalesce_barriers = false;
  friend void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }
};

constexpr std::size_t kSlots = 16;
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t kFrames = 800;
#else
constexpr std::size_t kFrames = 3000;
#endif

class FrameOrder : public ::testing::TestWithParam<OrderCase> {};

// 16 slots on the real schedulers, workers completing frames as in a run: no frame completes
// after more than 15 frames given after it.
TEST_P(FrameOrder, NoFrameIsOvertakenByMoreFramesThanSlotsLessOne) {
  const OrderCase& oc = GetParam();
  quarn_testing::Watchdog dog;
  base::LogCapture quiet("off");
  LogInstalled log(kFrames);
  HarnessConfig cfg;
  cfg.kind = oc.kind;
  cfg.workers = oc.workers;
  cfg.slots = kSlots;
  cfg.coalesce_barriers = oc.coalesce_barriers;
  FrameHarness h(oc.fan ? fan(64) : chain(64), cfg);
  ASSERT_TRUE(h.run(kFrames, std::chrono::seconds(120)));
  ASSERT_EQ(h.shared().slot_data->window.depth(), kSlots);
  EXPECT_EQ(check_order(kFrames, kSlots - 1), "");
  EXPECT_EQ(h.shared().slot_data->window.parked(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, FrameOrder,
    ::testing::Values(OrderCase{"chain_pool_1", SchedulerKind::PoolStandard, 1, false},
                      OrderCase{"chain_pool_4", SchedulerKind::PoolStandard, 4, false},
                      OrderCase{"fan_pool_1", SchedulerKind::PoolStandard, 1, true},
                      OrderCase{"fan_pool_4", SchedulerKind::PoolStandard, 4, true},
                      OrderCase{"chain_fifo_4", SchedulerKind::PoolFifo, 4, false},
                      OrderCase{"fan_fifo_1", SchedulerKind::PoolFifo, 1, true},
                      OrderCase{"chain_custom_4", SchedulerKind::Custom, 4, false},
                      OrderCase{"fan_custom_1", SchedulerKind::Custom, 1, true},
                      OrderCase{"chain_coalesced_4", SchedulerKind::PoolStandard, 4, false, true},
                      OrderCase{"fan_coalesced_1", SchedulerKind::PoolStandard, 1, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// With slot priority and no network section the completing slot takes the next frame through the
// locked restart (one frame at a time in flight); its frames complete in order.
TEST(FrameOrder, SlotPriorityRestartsCompleteInOrder) {
  quarn_testing::Watchdog dog;
  base::LogCapture quiet("off");
  const std::size_t frames = kFrames / 4;
  LogInstalled log(frames);
  auto shared = build_slot_state(
      fan(16), {.slots = kSlots, .max_frames = frames, .workers = 4, .system_threads = 2, .slot_priority = true},
      harness_scheduler(HarnessConfig{.workers = 4}));
  ASSERT_TRUE(run_resolution_threads(*shared, 2, std::chrono::seconds(180)));
  EXPECT_EQ(check_order(frames, 0), "");
}

}  // namespace
}  // namespace quarn_core::runtime::testing::slots
