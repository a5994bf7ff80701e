// The spread governor on a simulated clock: a run whose tasks take a set time each way.

#include "sched/work_stealing/spread_governor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

namespace quarn_core::work_stealing {
namespace {

// A run driven through the spread governor as the pool scheduler drives it: a look every
// look_every() frames, frames completing at a rate set per way (ns per task of the run's time,
// frames of `tasks` tasks).
struct GovernedRun {
  explicit GovernedRun(SpreadGovernor::Params params = {}) : governor(params) {}
  std::uint64_t tasks = 4096;
  SpreadGovernor governor;
  bool spreading = true;
  double frames = 0;
  double now_ns = 0;
  double ns_spreading = 0, ns_keeping = 0;  // time in each way
  int trials_keeping = 0;                   // changes from spreading to keeping
  int changes = 0;                          // changes either way
  // The first `move_frames` frames after a change take `move_cost` times as long (the frame's
  // lines move to other caches).
  std::uint64_t move_frames = 0;
  double move_cost = 1;
  std::uint64_t since_change = 0;
  double stall_ns = 0;  // added to the next look's span (a thread held off its core)

  // Runs for `ns` with tasks taking `spread_ns` / `keep_ns` of the run's time each way.
  void run(double ns, double spread_ns, double keep_ns) {
    const double until = now_ns + ns;
    while (now_ns < until) {
      double step = std::exchange(stall_ns, 0.0);
      for (std::uint64_t f = 0; f < governor.look_every(); ++f, ++since_change) {
        const double cost = since_change < move_frames ? move_cost : 1.0;
        step += static_cast<double>(tasks) * (spreading ? spread_ns : keep_ns) * cost;
      }
      frames += static_cast<double>(governor.look_every());
      now_ns += step;
      (spreading ? ns_spreading : ns_keeping) += step;
      const auto way =
          governor.tick(static_cast<std::uint64_t>(frames), static_cast<std::int64_t>(std::llround(now_ns)), tasks);
      if (way && *way != spreading) {
        if (!*way) ++trials_keeping;
        ++changes;
        since_change = 0;
        spreading = *way;
      }
    }
  }
  double share_keeping() const { return ns_keeping / (ns_keeping + ns_spreading); }
  // The time beyond what the faster way alone would have taken for the frames run so far, as a
  // share of that time (tasks taking `spread_ns` / `keep_ns` each way throughout).
  double overhead(double spread_ns, double keep_ns) const {
    const double best = frames * static_cast<double>(tasks) * std::min(spread_ns, keep_ns);
    return now_ns / best - 1;
  }
};

// Which way the governor keeps: the faster one, unless the other is within the margin of the
// incumbent (the way it starts in, then the way that won the last trial) or the tasks are too long
// for a trial of keeping them; trials grow rarer while the incumbent stands.
TEST(SpreadGovernor, KeepsTheFasterWayAndTriesTheOtherLessAndLessOften) {
  struct Case {
    const char* name;
    bool keep_first;
    double spread_ns, keep_ns;  // per task
    bool ends_spreading;
    double min_share, max_share;  // of the time spent keeping
  };
  const Case cases[] = {
      {"keeping 30 % faster", false, 45, 35, false, 0.9, 1.0},
      {"spreading twice as fast", false, 18, 40, true, 0.0, 0.02},
      {"keeping faster within the margin", false, 36, 35, true, 0.0, 0.1},
      {"tasks too long for a trial", false, 300, 100, true, 0.0, 0.0},
      // Short tasks keep from the first window on: spreading takes over only where it wins by the
      // margin.
      {"keeping first, keeping 30 % faster", true, 45, 35, false, 0.9, 1.0},
      {"keeping first, spreading twice as fast", true, 18, 40, true, 0.0, 0.02},
      {"keeping first, spreading faster within the margin", true, 35, 36, false, 0.9, 1.0},
      {"keeping first, tasks too long for a trial", true, 300, 100, true, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpreadGovernor::Params params;
    params.keep_first = c.keep_first;
    GovernedRun r(params);
    r.run(2e9, c.spread_ns, c.keep_ns);  // 2 s
    EXPECT_EQ(r.spreading, c.ends_spreading);
    EXPECT_GE(r.share_keeping(), c.min_share);
    EXPECT_LE(r.share_keeping(), c.max_share);
    if (c.ends_spreading && c.max_share > 0.01) {
      // Holds of 4, 8, ... 1024 one-millisecond windows: about ten trials in two seconds.
      EXPECT_GE(r.trials_keeping, 2);
      EXPECT_LE(r.trials_keeping, 12);
    }
  }
}

// Neither a look stalled by a thread held off its core nor the dear first frames after a change
// decide anything: a run that keeps its work because keeping is faster goes on keeping.
TEST(SpreadGovernor, KeepsItsWayThroughAStallAndThroughTheFirstFramesAfterAChange) {
  {
    SCOPED_TRACE("a stall of 8 ms");
    // No trials after the first window: any change would be the stall's.
    SpreadGovernor::Params params;
    params.hold_min = params.hold_max = 1u << 30;
    GovernedRun r(params);
    r.run(200e6, 45, 35);
    ASSERT_FALSE(r.spreading);
    for (int k = 0; k < 10; ++k) {
      const int changes = r.changes;
      const double spreading_before = r.ns_spreading;
      r.stall_ns = 8e6;
      r.run(50e6, 45, 35);
      EXPECT_EQ(r.changes, changes) << "stall " << k << " changed the way";
      EXPECT_EQ(r.ns_spreading, spreading_before) << "stall " << k;
    }
  }
  {
    SCOPED_TRACE("a stall of 3 ms every 7 ms, in either way");
    GovernedRun r;
    for (double next = 7e6; r.now_ns < 2e9;) {
      if (r.now_ns >= next) {
        r.stall_ns = 3e6;
        next += 7e6;
      }
      r.run(1, 45, 35);  // one look
    }
    EXPECT_FALSE(r.spreading);
    EXPECT_GE(r.share_keeping(), 0.9);
  }
  for (const bool keep_first : {true, false}) {
    SCOPED_TRACE(::testing::Message() << "the first 4 frames after a change 4 times as dear, keep_first "
                                      << keep_first);
    SpreadGovernor::Params params;
    params.keep_first = keep_first;
    GovernedRun r(params);
    r.move_frames = 4;
    r.move_cost = 4;
    r.run(2e9, 45, 35);
    EXPECT_FALSE(r.spreading);
    EXPECT_GE(r.share_keeping(), 0.9);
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
// hold: within a window and 2 x kKeepLookTasks of the long tasks, or two frames of them when a
// frame holds more (one look of them alone may be a thread held off its core). Before, a run of small frames kept its work until the look after up to kMaxLooks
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
    const double bound = 2 * window_ns + static_cast<double>((2 * std::max(SpreadGovernor::kKeepLookTasks, tasks))) * kLongNs;
    EXPECT_LE(kept, bound) << "kept 10 us tasks for " << kept / 1e6 << " ms";
  }
}

// A trial of the slower way costs the frames it runs slower; the dearer a lost trial was, the
// longer the incumbent holds before the next one, so that trials take at most about a hundredth
// of the run's time beyond the first one. Runs of 200 ms, as a benchmark's runs go, and of 2 s.
TEST(SpreadGovernor, LostTrialsCostLittleOfTheRun) {
  struct Case {
    const char* name;
    bool keep_first;
    double spread_ns, keep_ns;  // per task
    double run_ns;
    double max_overhead;  // over the faster way alone
  };
  const Case cases[] = {
      {"keeping twice as fast, 200 ms", true, 70, 35, 200e6, 0.025},
      {"keeping twice as fast, 2 s", true, 70, 35, 2e9, 0.008},
      {"keeping 4 times as fast, 200 ms", true, 140, 35, 200e6, 0.06},
      {"spreading twice as fast, 200 ms", false, 20, 40, 200e6, 0.025},
      {"spreading twice as fast, 2 s", false, 20, 40, 2e9, 0.008},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpreadGovernor::Params params;
    params.keep_first = c.keep_first;
    GovernedRun r(params);
    r.run(c.run_ns, c.spread_ns, c.keep_ns);
    EXPECT_EQ(r.spreading, c.spread_ns < c.keep_ns);
    EXPECT_LE(r.overhead(c.spread_ns, c.keep_ns), c.max_overhead);
  }
}

// A trial that other work on the machine made look dear holds the incumbent no longer than any
// lost trial: the hold for a trial's cost starts with the second lost in a row. Spreading twice as
// fast, but four times slower while its first trial runs.
TEST(SpreadGovernor, OneTrialLostToOtherWorkDoesNotHoldForLong) {
  GovernedRun r;
  // Spreading, then keeping from the first window, then the first trial of spreading.
  while (r.changes < 2 && r.now_ns < 1e9) r.run(1, 20, 40);
  ASSERT_EQ(r.changes, 2);
  ASSERT_TRUE(r.spreading);
  while (r.spreading && r.now_ns < 1e9) r.run(1, 80, 40);
  ASSERT_EQ(r.changes, 3) << "the slowed trial lost";
  const double start = r.now_ns;
  while (r.now_ns - start < 1e9 && !(r.spreading && r.changes >= 4)) r.run(1, 20, 40);
  EXPECT_TRUE(r.spreading);
  EXPECT_LE(r.now_ns - start, 30e6) << "kept for " << (r.now_ns - start) / 1e6 << " ms after the slowed trial";
}

// A long hold after a dear lost trial ends once the run's weight changes: a run whose keeping
// was much faster, and whose tasks then take long enough (though still short enough to keep) for
// spreading to win, spreads within a few windows of the change.
TEST(SpreadGovernor, TriesAgainSoonAfterTheRunsWeightChanges) {
  for (const bool keep_first : {true, false}) {
    SCOPED_TRACE(::testing::Message() << "keep_first " << keep_first);
    SpreadGovernor::Params params;
    params.keep_first = keep_first;
    GovernedRun r(params);
    r.run(300e6, 140, 35);
    ASSERT_FALSE(r.spreading);
    const double before = r.now_ns;
    while (!r.spreading && r.now_ns - before < 1e9) r.run(1, 30, 120);  // a look at a time
    EXPECT_TRUE(r.spreading);
    EXPECT_LE(r.now_ns - before, 15e6) << "kept for " << (r.now_ns - before) / 1e6 << " ms after the change";
  }
  {
    SCOPED_TRACE("a window at a third of the rate, five times");
    // A thread of the run held off its core for about a window (2 ms: four frames at a third of
    // the rate) does not end the hold: at most the one trial the hold itself ends in.
    GovernedRun r;
    r.run(300e6, 140, 35);
    ASSERT_FALSE(r.spreading);
    const int changes = r.changes;
    for (int k = 0; k < 5; ++k) {
      r.run(2e6, 420, 105);
      r.run(20e6, 140, 35);
    }
    EXPECT_FALSE(r.spreading);
    EXPECT_LE(r.changes - changes, 2);
  }
}

}  // namespace
}  // namespace quarn_core::work_stealing
