#pragma once
// The pool's spread governor: whether the pool spreads work over its threads, measured from the
// rate at which frames complete. A plain class with the clock passed in; the pool scheduler
// drives it (pool_scheduler.hpp, `frame_completed`).

#include <cstdint>
#include <optional>

namespace quarn_core::work_stealing {

// Decides whether the pool spreads work over its threads (WorkStealingPool::set_spreading) from
// the rate at which frames complete. Spreading pays when a task's work outweighs moving it, and
// the lines it touches, to another core; with tasks of a few tens of nanoseconds on a machine whose
// cross-core hand-off costs hundreds, one thread alone runs a narrow graph's frame faster than
// several do, and with many frames in flight each thread may do best on the frames it restarts
// itself. Which way is faster depends on the graph, the bodies and the machine, so it is measured:
// frames completed per unit of time over windows of at least `window_ns` and `window_frames`
// frames (without the window's slowest span between two looks, when it had three or more: a
// thread of the run held off its core for a while decides nothing), the way in use (the
// incumbent) against the other, each after a quarter window and `settle_frames` frames left out
// while the pool settles (the first frames after a change pay for moving the frame's lines to
// other caches, at times several times over; a trial that settles at less than `give_up_below` of
// the incumbent's rate ends there). The other way takes over when it is faster by more than
// `margin`; otherwise the incumbent stands for `hold` windows before the next trial, a hold that
// doubles each time it stands (up to `hold_max`) and starts again at `hold_min` after a change.
// From the second trial lost in a row, a hold also lasts until the lost trial's cost (the time its
// frames took beyond what the incumbent takes for as many) is no more than `trial_budget` of the
// time since the trial ended: a trial that lost by much is dear, and is not soon run again (one
// lost alone may have met other work on the machine). A hold ends early, and the next
// trial comes at once, when two windows in a row run at a rate more than `weight_change` times
// above or below the incumbent's measured rate: the run's weight changed, and with it which way
// wins.
//
// A run whose tasks are short in its first window (a quarter window and `settle_frames` frames
// from the first look) takes keeping as its incumbent at once (unless not `keep_first`): it runs
// from then on as one thread would run it, and spreading takes over only by winning a trial, so
// more threads do not make a run of short tasks slower than one thread for the windows before a
// first trial, nor keep it slower after a trial lost on noise.
//
// A trial of the slower way costs its windows, so keeping work on one thread is tried only while
// the run spends less than `trial_below_ns` of its time per task (a longer task outweighs the
// hand-off that spreading adds to it), and a run that keeps its work goes back to spreading once
// two quarter windows in a row (however few frames each held) showed its tasks taking that long:
// one alone may be a thread held off its core. The caller looks every `look_every()` frames, a
// power of two the governor sets to about a quarter of a window's frames (a look reads the clock),
// and, while the pool keeps its work, to at most kKeepLookTasks tasks' worth of frames: a run
// whose tasks grow long is spreading again within a window and 2 x kKeepLookTasks of its long
// tasks (or two frames of them, when a frame holds more), not after up to kMaxLooks frames of
// them. Not thread-safe: one caller at a time.
class SpreadGovernor {
 public:
  struct Params {
    std::int64_t window_ns = 1'000'000;
    std::uint32_t hold_min = 4;
    std::uint32_t hold_max = 1024;
    double margin = 0.05;
    double trial_below_ns = 150;
    double give_up_below = 0.25;
    std::uint32_t window_frames = 4;
    std::uint32_t settle_frames = 4;
    bool keep_first = true;
    double trial_budget = 0.01;
    double weight_change = 2;
  };
  explicit SpreadGovernor(Params params) noexcept : params_(params), hold_(params.hold_min) {}

  // At a look with `frames` completed so far, at `now_ns` (any fixed origin), for frames of
  // `tasks_per_frame` tasks: the way the pool is to go from now on, when it changes.
  std::optional<bool> tick(std::uint64_t frames, std::int64_t now_ns, std::uint64_t tasks_per_frame) noexcept;
  std::uint64_t look_every() const noexcept { return look_every_; }
  static constexpr std::uint64_t kFirstLooks = 1;  // look_every() before the first window ends
  static constexpr std::uint64_t kMaxLooks = 1024;
  // While keeping: the most tasks between two looks. A look costs a clock read, some 25 ns, once
  // per 128 tasks of at least a few nanoseconds each.
  static constexpr std::uint64_t kKeepLookTasks = 128;

 private:
  enum class Phase : std::uint8_t { Settle, Measure, Hold };
  std::optional<bool> decide(std::uint64_t frames, std::int64_t now_ns, std::uint64_t tasks_per_frame) noexcept;
  std::optional<bool> change_to(bool way) noexcept;
  void start_window(std::uint64_t frames, std::int64_t now_ns, std::uint64_t done) noexcept;
  void note_look(std::uint64_t frames, std::int64_t now_ns) noexcept;
  std::optional<bool> stand(std::uint64_t frames, std::int64_t now_ns) noexcept;

  Params params_;
  bool started_ = false;
  bool first_window_ = true;
  std::int64_t window_start_ = 0;
  std::uint64_t window_frames_ = 0;
  // The looks of the window so far, and the slowest span between two of them.
  std::int64_t last_look_ns_ = 0;
  std::uint64_t last_look_frames_ = 0;
  std::uint32_t looks_ = 0;
  std::int64_t worst_ns_ = 0;
  std::uint64_t worst_frames_ = 0;
  Phase phase_ = Phase::Settle;
  bool incumbent_ = true;  // the way kept between trials
  bool mode_ = true;       // the way the pool goes now
  double incumbent_rate_ = 0;
  std::uint32_t hold_;
  std::uint32_t held_ = 0;
  std::int64_t hold_until_ns_ = 0;  // a hold lasts at least until then (a lost trial's cost)
  std::uint32_t lost_trials_ = 0;  // trials lost in a row since the incumbent took over
  std::uint32_t changed_windows_ = 0;  // hold windows in a row at a rate the weight change tells
  // Where the trial in progress started.
  std::int64_t trial_start_ns_ = 0;
  std::uint64_t trial_start_frames_ = 0;
  std::uint32_t heavy_windows_ = 0;  // quarter windows in a row whose tasks were too long to keep
  std::uint64_t look_every_ = kFirstLooks;
};

}  // namespace quarn_core::work_stealing
