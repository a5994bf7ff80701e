#include "sched/work_stealing/spread_governor.hpp"

#include <algorithm>
#include <bit>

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
    return std::nullopt;
  }
  const std::int64_t elapsed = now_ns - window_start_;
  const std::int64_t least = phase_ == Phase::Settle ? params_.window_ns / 4 : params_.window_ns;
  if (elapsed < least || frames <= window_frames_) return std::nullopt;
  const std::uint64_t done = frames - window_frames_;
  const double rate = static_cast<double>(done) / static_cast<double>(elapsed);
  const bool light =
      static_cast<double>(elapsed) < params_.trial_below_ns * static_cast<double>(done) *
                                         static_cast<double>(std::max<std::uint64_t>(tasks_per_frame, 1));
  // About four looks a window: frames per window, as this one went, over four.
  look_every_ = std::clamp<std::uint64_t>(std::bit_floor(done / 4), 1, kMaxLooks);
  window_start_ = now_ns;
  window_frames_ = frames;
  // A run that keeps its work spreads again once its tasks grow long.
  if (!incumbent_ && !mode_ && !light) return change_to(true);
  switch (phase_) {
    case Phase::Settle:
      // A trial already far behind while settling stands down at once.
      if (mode_ != incumbent_ && rate < incumbent_rate_ * params_.give_up_below) return stand();
      phase_ = Phase::Measure;
      return std::nullopt;
    case Phase::Hold:
      if (++held_ >= hold_) {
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
    return mode_;
  }
  if (rate > incumbent_rate_ * (1.0 + params_.margin)) {
    phase_ = Phase::Hold;
    incumbent_ = mode_;
    hold_ = params_.hold_min;
    return std::nullopt;
  }
  return stand();
}

// The trial lost: back to the incumbent, for a hold twice as long.
std::optional<bool> SpreadGovernor::stand() noexcept {
  phase_ = Phase::Hold;
  hold_ = std::min(hold_ * 2, params_.hold_max);
  mode_ = incumbent_;
  return mode_;
}

// Takes `way` as the incumbent at once, without a trial.
std::optional<bool> SpreadGovernor::change_to(bool way) noexcept {
  incumbent_ = way;
  mode_ = way;
  hold_ = params_.hold_min;
  held_ = 0;
  phase_ = Phase::Hold;
  return way;
}

}  // namespace quarn_core::work_stealing
