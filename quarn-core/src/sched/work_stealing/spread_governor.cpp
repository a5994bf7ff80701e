#include "sched/work_stealing/spread_governor.hpp"

#include <algorithm>
#include <bit>
#include <utility>

namespace quarn_core::work_stealing {

std::optional<bool> SpreadGovernor::tick(std::uint64_t frames, std::int64_t now_ns,
                                         std::uint64_t tasks_per_frame) noexcept {
  const std::optional<bool> way = decide(frames, now_ns, tasks_per_frame);
  if (!mode_) {
    // Keeping: the next look within kKeepLookTasks tasks, whatever the frames' count says.
    const std::uint64_t bound = std::bit_floor(kKeepLookTasks / std::max<std::uint64_t>(tasks_per_frame, 1));
    look_every_ = std::clamp<std::uint64_t>(look_every_, 1, std::max<std::uint64_t>(bound, 1));
  }
  return way;
}

std::optional<bool> SpreadGovernor::decide(std::uint64_t frames, std::int64_t now_ns,
                                           std::uint64_t tasks_per_frame) noexcept {
  if (!started_) {
    started_ = true;
    window_start_ = now_ns;
    window_frames_ = frames;
    last_look_ns_ = now_ns;
    last_look_frames_ = frames;
    return std::nullopt;
  }
  note_look(frames, now_ns);
  const bool settling = phase_ == Phase::Settle;
  const std::int64_t elapsed = now_ns - window_start_;
  const std::int64_t least = settling ? params_.window_ns / 4 : params_.window_ns;
  if (elapsed < params_.window_ns / 4 || frames <= window_frames_) return std::nullopt;
  const std::uint64_t done = frames - window_frames_;
  const bool light =
      static_cast<double>(elapsed) < params_.trial_below_ns * static_cast<double>(done) *
                                         static_cast<double>(std::max<std::uint64_t>(tasks_per_frame, 1));
  // A run that keeps its work spreads again once its tasks grow long, without waiting for a
  // whole window of frames: after two quarter windows in a row of them (one alone may be a thread
  // of the run held off its core for a while), not counting those while keeping settles (its
  // first frames pay for the move).
  if (!incumbent_ && !mode_ && !settling) {
    if (light) {
      heavy_windows_ = 0;
    } else {
      start_window(frames, now_ns, done);
      if (++heavy_windows_ < 2) return std::nullopt;
      heavy_windows_ = 0;
      return change_to(true);
    }
  }
  if (elapsed < least || done < (settling ? params_.settle_frames : params_.window_frames)) return std::nullopt;
  // The window's rate without its slowest look, when it had three or more: one thread of the run
  // held off its core for a while stalls a look or two, and decides nothing.
  double rate = static_cast<double>(done) / static_cast<double>(elapsed);
  if (looks_ >= 3 && done > worst_frames_ && elapsed > worst_ns_) {
    rate = static_cast<double>(done - worst_frames_) / static_cast<double>(elapsed - worst_ns_);
  }
  start_window(frames, now_ns, done);
  const bool first = std::exchange(first_window_, false);
  // Short tasks in the first window: keeping becomes the incumbent at once, and spreading has to
  // win a trial.
  if (first && params_.keep_first && light) return change_to(false);
  switch (phase_) {
    case Phase::Settle:
      if (mode_ != incumbent_) {
        // A trial already far behind while settling stands down at once.
        if (rate < incumbent_rate_ * params_.give_up_below) return stand(frames, now_ns);
        phase_ = Phase::Measure;
      } else {
        // The incumbent settled after a change (its hold starts), or the run's first frames passed.
        phase_ = first ? Phase::Measure : Phase::Hold;
      }
      return std::nullopt;
    case Phase::Hold:
      // The run's weight changed since the incumbent was measured, two windows in a row (one
      // alone may be a thread of the run held off its core): what the last trial showed no
      // longer holds, and the next one comes now.
      if (incumbent_rate_ > 0 &&
          (rate * params_.weight_change < incumbent_rate_ || rate > incumbent_rate_ * params_.weight_change)) {
        if (++changed_windows_ < 2) return std::nullopt;
        changed_windows_ = 0;
        lost_trials_ = 0;
        hold_ = params_.hold_min;
        held_ = 0;
        hold_until_ns_ = 0;
        phase_ = Phase::Measure;
        return std::nullopt;
      }
      changed_windows_ = 0;
      if (++held_ >= hold_ && now_ns >= hold_until_ns_) {
        held_ = 0;
        phase_ = Phase::Measure;
      }
      return std::nullopt;
    case Phase::Measure: break;
  }
  if (mode_ == incumbent_) {
    if (!light) {
      // Tasks too long to be worth a trial: measure again after the hold.
      phase_ = Phase::Hold;
      return std::nullopt;
    }
    // The incumbent measured: the other way's trial.
    incumbent_rate_ = rate;
    mode_ = !incumbent_;
    phase_ = Phase::Settle;
    trial_start_ns_ = now_ns;
    trial_start_frames_ = frames;
    return mode_;
  }
  if (rate > incumbent_rate_ * (1.0 + params_.margin)) {
    phase_ = Phase::Hold;
    incumbent_ = mode_;
    incumbent_rate_ = rate;
    hold_ = params_.hold_min;
    hold_until_ns_ = 0;
    lost_trials_ = 0;
    return std::nullopt;
  }
  return stand(frames, now_ns);
}

// A window ended at `frames`, `now_ns`, after `done` frames.
void SpreadGovernor::start_window(std::uint64_t frames, std::int64_t now_ns, std::uint64_t done) noexcept {
  // About four looks a window: frames per window, as this one went, over four.
  look_every_ = std::clamp<std::uint64_t>(std::bit_floor(done / 4), 1, kMaxLooks);
  window_start_ = now_ns;
  window_frames_ = frames;
  looks_ = 0;
  worst_ns_ = 0;
  worst_frames_ = 0;
}

// The span since the last look joins the window: counted, and kept when it is the slowest yet.
void SpreadGovernor::note_look(std::uint64_t frames, std::int64_t now_ns) noexcept {
  const std::int64_t ns = now_ns - last_look_ns_;
  const std::uint64_t done = frames - last_look_frames_;
  last_look_ns_ = now_ns;
  last_look_frames_ = frames;
  if (done == 0 || ns <= 0) return;
  ++looks_;
  // Slower per frame than the slowest so far: ns / done > worst_ns_ / worst_frames_.
  if (worst_frames_ == 0 || static_cast<double>(ns) * static_cast<double>(worst_frames_) >
                                static_cast<double>(worst_ns_) * static_cast<double>(done)) {
    worst_ns_ = ns;
    worst_frames_ = done;
  }
}

// The trial lost, at `frames`, `now_ns`: back to the incumbent, for a hold twice as long, and
// long enough that the trial's cost stays within the budget of the time until the next one.
std::optional<bool> SpreadGovernor::stand(std::uint64_t frames, std::int64_t now_ns) noexcept {
  phase_ = Phase::Settle;
  changed_windows_ = 0;
  hold_ = std::min(hold_ * 2, params_.hold_max);
  const double took = static_cast<double>(now_ns - trial_start_ns_);
  const double lost =
      incumbent_rate_ > 0 ? took - static_cast<double>(frames - trial_start_frames_) / incumbent_rate_ : 0;
  const double most = static_cast<double>(params_.hold_max) * static_cast<double>(params_.window_ns);
  // One lost trial alone may have met a thread of the run held off its core: the hold for its
  // cost starts with the second lost in a row.
  const bool confirmed = ++lost_trials_ >= 2;
  hold_until_ns_ =
      confirmed && lost > 0 ? now_ns + static_cast<std::int64_t>(std::min(lost / params_.trial_budget, most)) : 0;
  mode_ = incumbent_;
  return mode_;
}

// Takes `way` as the incumbent at once, without a trial.
std::optional<bool> SpreadGovernor::change_to(bool way) noexcept {
  incumbent_ = way;
  mode_ = way;
  hold_ = params_.hold_min;
  held_ = 0;
  hold_until_ns_ = 0;
  changed_windows_ = 0;
  lost_trials_ = 0;
  incumbent_rate_ = 0;  // not measured yet
  phase_ = Phase::Settle;
  return way;
}

}  // namespace quarn_core::work_stealing
