// The spread governor on a simulated clock: a run whose tasks take a set time each way.

#include "sched/work_stealing/spread_governor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace quarn_core::work_stealing {
namespace {

// A run driven through the spread governor as the pool scheduler drives it: a look every
// look_every() frames, frames completing at a rate set per way (ns per task of the run's time,
// frames of `tasks` tasks).
struct GovernedRun {
  std::uint64_t tasks = 4096;
  SpreadGovernor governor{SpreadGovernor::Params{}};
  bool spreading = true;
  double frames = 0;
  double now_ns = 0;
  double ns_spreading = 0, ns_keeping = 0;  // time in each way
  int trials_keeping = 0;                   // changes from spreading to keeping

  // Runs for `ns` with tasks taking `spread_ns` / `keep_ns` of the run's time each way.
  void run(double ns, double spread_ns, double keep_ns) {
    const double until = now_ns + ns;
    while (now_ns < until) {
      const double step = static_cast<double>(governor.look_every() * tasks) * (spreading ? spread_ns : keep_ns);
      frames += static_cast<double>(governor.look_every());
      now_ns += step;
      (spreading ? ns_spreading : ns_keeping) += step;
      const auto way =
          governor.tick(static_cast<std::uint64_t>(frames), static_cast<std::int64_t>(std::llround(now_ns)), tasks);
      if (way && *way != spreading) {
        if (!*way) ++trials_keeping;
        spreading = *way;
      }
    }
  }
  double share_keeping() const { return ns_keeping / (ns_keeping + ns_spreading); }
};

// Which way the governor keeps: the faster one, unless the other is within the margin or the
// tasks are too long for a trial of keeping them; trials grow rarer while the incumbent stands.
TEST(SpreadGovernor, KeepsTheFasterWayAndTriesTheOtherLessAndLessOften) {
  struct Case {
    const char* name;
    double spread_ns, keep_ns;  // per task
    bool ends_spreading;
    double min_share, max_share;  // of the time spent keeping
  };
  const Case cases[] = {
      {"keeping 30 % faster", 45, 35, false, 0.9, 1.0},
      {"spreading twice as fast", 18, 40, true, 0.0, 0.02},
      {"keeping faster within the margin", 36, 35, true, 0.0, 0.1},
      {"tasks too long for a trial", 300, 100, true, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GovernedRun r;
    r.run(2e9, c.spread_ns, c.keep_ns);  // 2 s
    EXPECT_EQ(r.spreading, c.ends_spreading);
    EXPECT_GE(r.share_keeping(), c.min_share);
    EXPECT_LE(r.share_keeping(), c.max_share);
    if (c.ends_spreading && c.max_share > 0) {
      // Holds of 4, 8, ... 1024 one-millisecond windows: about ten trials in two seconds.
      EXPECT_GE(r.trials_keeping, 2);
      EXPECT_LE(r.trials_keeping, 12);
    }
  }
}

// A run that keeps its work goes back to spreading within a window once its tasks grow long,
// and a run that spreads because its tasks were long tries keeping again once they are short.
TEST(SpreadGovernor, FollowsTheRunWhenItsTasksChange) {
  GovernedRun r;
  r.run(100e6, 45, 35);
  ASSERT_FALSE(r.spreading);
  const double keeping_before = r.ns_keeping;
  r.run(100e6, 300, 1000);
  EXPECT_TRUE(r.spreading);
  // One frame of long tasks takes 4 ms: the first look after it ends the window.
  EXPECT_LT(r.ns_keeping - keeping_before, 10e6) << "kept long tasks for more than a window";
  r.run(2e9, 45, 35);
  EXPECT_FALSE(r.spreading);
}

// A run that keeps its work spreads again soon after its tasks grow to 10 us, whatever its frames
// hold: within a window and kKeepLookTasks of the long tasks, or one frame of them when a frame
// holds more. Before, a run of small frames kept its work until the look after up to kMaxLooks
// frames (4-task frames: 41 ms).
TEST(SpreadGovernor, SpreadsAgainSoonAfterItsTasksGrowWhateverItsFramesHold) {
  constexpr double kLongNs = 10'000;
  const double window_ns = static_cast<double>(SpreadGovernor::Params{}.window_ns);
  for (const std::uint64_t tasks : {std::uint64_t{4}, std::uint64_t{64}, std::uint64_t{4096}}) {
    SCOPED_TRACE(::testing::Message() << tasks << " tasks a frame");
    GovernedRun r;
    r.tasks = tasks;
    r.run(1e9, 45, 35);
    ASSERT_FALSE(r.spreading) << "keeping is the faster way";
    const double keeping_before = r.ns_keeping;
    r.run(200e6, kLongNs, kLongNs);
    EXPECT_TRUE(r.spreading);
    const double kept = r.ns_keeping - keeping_before;
    const double bound = 2 * window_ns + static_cast<double>(std::max(SpreadGovernor::kKeepLookTasks, tasks)) * kLongNs;
    EXPECT_LE(kept, bound) << "kept 10 us tasks for " << kept / 1e6 << " ms";
  }
}

}  // namespace
}  // namespace quarn_core::work_stealing
