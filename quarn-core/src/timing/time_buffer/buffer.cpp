#include "timing/time_buffer/buffer.hpp"

#include <fmt/format.h>
#include <quarn_types/text_forms.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <span>

#include "base/file.hpp"
#include "base/log.hpp"

namespace quarn_core::time_buffer {

namespace {

constexpr std::string_view kBufferTarget = "quarn_core::time_buffer::buffer";
constexpr std::string_view kSeparator = "****************";

}  // namespace

TimeBuffer::TimeBuffer(std::size_t num_slots, std::size_t system_slots, bool use_rdtsc)
    : slot_starts_(num_slots),
      node_times_(num_slots),
      history_(num_slots),
      num_slots_(num_slots),
      system_slots_(system_slots),
      use_rdtsc_(use_rdtsc) {}

void TimeBuffer::check_slot(std::size_t slot) const {
  if (slot < num_slots_) return;
  if (num_slots_ == 0) base::fatal("Slot ID {} out of bounds (no slots)", slot);
  base::fatal("Slot ID {} out of bounds (max: {})", slot, num_slots_ - 1);
}

void TimeBuffer::start_slot_processing_with_time(std::size_t slot, TimeStamp stamp) {
  check_slot(slot);
  slot_starts_[slot] = stamp;
}

void TimeBuffer::add_task_time(std::size_t slot, std::string task_name, std::uint64_t worker_id, Duration duration) {
  check_slot(slot);
  node_times_[slot][std::move(task_name)].push_back(TaskEntry{worker_id, duration});
}

SlotStats TimeBuffer::finish_slot_processing_with_time(std::size_t slot, TimeStamp end) {
  check_slot(slot);
  const std::optional<TimeStamp> start = std::exchange(slot_starts_[slot], std::nullopt);
  if (!start) base::fatal("Slot {} processing was never started or was already finished", slot);
  const Duration duration = end.duration_since(*start);
  auto& history = history_[slot];
  SlotStats stats{slot, history.size(), std::move(node_times_[slot]), duration};
  node_times_[slot].clear();  // a moved-from map is valid; make it plainly empty
  history.push_back(stats);
  finish_order_.push_back(slot);
  return stats;
}

// ---- frame selection ----------------------------------------------------------------------------

namespace {

// The slots below the system slots, which hold frames.
std::size_t frame_slot_count(const TimeBuffer& buffer) {
  return buffer.num_slots() > buffer.system_slots() ? buffer.num_slots() - buffer.system_slots() : 0;
}

}  // namespace

FrameSelection select_frames(const TimeBuffer& buffer, std::uint64_t exclude_frames) {
  const std::size_t frame_slots = frame_slot_count(buffer);
  const auto& history = buffer.history();
  const std::size_t walked = std::min(frame_slots, history.size());

  FrameSelection selection;
  for (std::size_t s = 0; s < walked; ++s) {
    for (const SlotStats& stats : history[s]) selection.all.push_back(&stats);
  }
  selection.excluded = static_cast<std::size_t>(std::min<std::uint64_t>(exclude_frames, selection.all.size()));

  // How many of each slot's first frames are warm-up, counted in finishing order.
  std::vector<std::size_t> warm(walked, 0);
  std::size_t left = selection.excluded;
  for (const std::size_t slot : buffer.finish_order()) {
    if (left == 0) break;
    if (slot >= walked) continue;
    ++warm[slot];
    --left;
  }
  for (std::size_t s = 0; s < walked; ++s) {
    const auto& frames = history[s];
    for (std::size_t i = std::min(warm[s], frames.size()); i < frames.size(); ++i) {
      selection.steady.push_back(&frames[i]);
    }
  }
  return selection;
}

// ---- statistics text ----------------------------------------------------------------------------

namespace {

struct DurationSummary {
  Duration total, mean, std, min, max;
};

// Over n >= 1 durations: exact total, truncated mean, population standard deviation (computed in
// double from whole nanoseconds, truncated, saturating), min and max.
DurationSummary summarize(const std::vector<Duration>& values) {
  u128 total = 0;
  Duration min = values.front();
  Duration max = values.front();
  for (const Duration& d : values) {
    total += d.as_nanos();
    min = std::min(min, d);
    max = std::max(max, d);
  }
  const u128 mean = total / values.size();
  const double m = static_cast<double>(mean);
  double squares = 0.0;
  for (const Duration& d : values) {
    const double diff = static_cast<double>(d.as_nanos()) - m;
    squares += diff * diff;
  }
  const double std_ns = std::sqrt(squares / static_cast<double>(values.size()));
  return DurationSummary{Duration::from_nanos_u128(total), Duration::from_nanos_u128(mean),
                         Duration::from_nanos(saturating_f64_to_u64(std_ns)), min, max};
}

std::string dur(Duration d) { return quarn_types::duration_debug(d.secs, d.nanos); }

struct WorkerTally {
  std::size_t count = 0;
  u128 total = 0;
};

struct TaskTally {
  std::vector<Duration> durations;
  std::map<std::uint64_t, WorkerTally> workers;  // ascending ids: a fixed order for the summary
};

std::string worker_label(std::uint64_t id) {
  return id == RUNTIME_WORKER_ID ? std::string("runtime") : fmt::format("W-{}", id);
}

using TaskTallies = std::map<std::string, TaskTally>;  // names ascending by bytes
// System slot -> step name -> every duration measured there.
using SystemSteps = std::map<std::size_t, std::map<std::string, std::vector<Duration>>>;

// The statistics text under construction, one line at a time.
class StatsLines {
 public:
  void line(std::string_view text) {
    out_.append(text);
    out_.push_back('\n');
  }
  std::string take() && { return std::move(out_); }

 private:
  std::string out_;
};

// Title, slot layout and the frame counts of every frame slot.
void write_header(StatsLines& out, const TimeBuffer& buffer, std::string_view label, std::size_t frame_slots,
                  std::size_t frames_processed) {
  const std::size_t total_slots = buffer.num_slots();
  const auto& history = buffer.history();
  out.line(fmt::format("Time Statistics for {}", label));
  out.line(fmt::format("Total Slots: {}", total_slots));
  out.line(fmt::format("Timing Method: {}", buffer.use_rdtsc() ? "RDTSC" : "Instant"));
  out.line(fmt::format("Worker Slots: 0..{}, System Thread Slots: {}..{}", frame_slots, frame_slots, total_slots));
  out.line(kSeparator);
  out.line("Aggregated Statistics (All Slots):");
  out.line(fmt::format("  Total Frames Processed: {}", frames_processed));
  std::string per_slot = "  Frames per Slot: ";
  const std::size_t listed = std::min(frame_slots, history.size());
  for (std::size_t i = 0; i < listed; ++i) {
    if (i > 0) per_slot += ", ";
    per_slot += fmt::format("Slot {}: {}", i, history[i].size());
  }
  out.line(per_slot);
}

// Every task execution of the steady frames, by task name and by worker.
TaskTallies tally_tasks(std::span<const SlotStats* const> steady_frames) {
  TaskTallies tasks;
  for (const SlotStats* frame : steady_frames) {
    for (const auto& [name, entries] : frame->node_times) {
      TaskTally& tally = tasks[name];
      for (const TaskEntry& entry : entries) {
        tally.durations.push_back(entry.duration);
        WorkerTally& worker = tally.workers[entry.worker_id];
        ++worker.count;
        worker.total += entry.duration.as_nanos();
      }
    }
  }
  return tasks;
}

// Warm-up note, runtime, per-frame latency and compute time; nothing without frames.
void write_frame_summary(StatsLines& out, const FrameSelection& frames, const TaskTallies& tasks) {
  const std::size_t n = frames.all.size();
  if (n == 0) return;
  const std::size_t excluded = frames.excluded;
  const std::size_t steady = n - excluded;
  if (excluded > 0) {
    out.line(fmt::format("  Excluded Frames (warm-up): {} (Steady-state: {} frames)", excluded, steady));
  }
  std::vector<Duration> all_durations;
  for (const SlotStats* frame : frames.all) all_durations.push_back(frame->duration);
  std::vector<Duration> frame_durations;
  if (steady > 0) {
    for (const SlotStats* frame : frames.steady) frame_durations.push_back(frame->duration);
  } else {
    frame_durations = all_durations;
  }
  const DurationSummary all_summary = summarize(all_durations);
  const DurationSummary frame_summary = summarize(frame_durations);
  u128 compute = 0;
  for (const auto& [name, tally] : tasks) {
    for (const Duration& d : tally.durations) compute += d.as_nanos();
  }
  const u128 per_frame = compute / (steady > 0 ? steady : n);

  out.line(fmt::format("  Total Runtime: {}", dur(all_summary.total)));
  out.line(fmt::format("  Avg Time Per Frame: {} (std: {})", dur(frame_summary.mean), dur(frame_summary.std)));
  out.line(fmt::format("  Min/Max Per Frame: {} / {}", dur(frame_summary.min), dur(frame_summary.max)));
  out.line(fmt::format("  Total Compute Time: {}", dur(Duration::from_nanos_u128(compute))));
  out.line(fmt::format("  Avg Compute Time Per Frame: {}", dur(Duration::from_nanos_u128(per_frame))));
}

// One block per task: timing over its executions and each worker's share. `steady_frames` is
// non-zero whenever `tasks` holds an execution.
void write_task_table(StatsLines& out, const TaskTallies& tasks, std::size_t steady_frames) {
  out.line(kSeparator);
  out.line("Per-Task Analysis (Aggregated):");
  for (const auto& [name, tally] : tasks) {
    if (tally.durations.empty()) continue;
    const std::size_t executions = tally.durations.size();
    const DurationSummary s = summarize(tally.durations);
    const Duration per_frame = Duration::from_nanos_u128(s.total.as_nanos() / steady_frames);
    out.line(std::string("  ").append(kSeparator));
    out.line(fmt::format("  Task '{}' - Workers: {}, Total Executions: {}", name, tally.workers.size(), executions));
    out.line(fmt::format("    Timing - Avg/Frame: {}, Avg/Task: {}, Std: {}, Min: {}, Max: {}, Total: {}",
                         dur(per_frame), dur(s.mean), dur(s.std), dur(s.min), dur(s.max), dur(s.total)));
    std::string summary = "    Worker Summary: ";
    bool first = true;
    for (const auto& [id, worker] : tally.workers) {
      if (!first) summary += ", ";
      first = false;
      const double pct = static_cast<double>(worker.count) / static_cast<double>(executions) * 100.0;
      summary += fmt::format("{}: {} ({}%) - {}", worker_label(id), worker.count, quarn_types::fixed_decimals(pct, 1),
                             dur(Duration::from_nanos_u128(worker.total)));
    }
    out.line(summary);
  }
}

// System slots: every measurement, no warm-up exclusion; slots that saw no frame are left out.
SystemSteps collect_system_steps(const TimeBuffer& buffer, std::size_t frame_slots) {
  const auto& history = buffer.history();
  SystemSteps system;
  for (std::size_t s = frame_slots; s < buffer.num_slots() && s < history.size(); ++s) {
    if (history[s].empty()) continue;
    auto& steps = system[s];
    for (const SlotStats& stats : history[s]) {
      for (const auto& [name, entries] : stats.node_times) {
        auto& list = steps[name];
        for (const TaskEntry& entry : entries) list.push_back(entry.duration);
      }
    }
  }
  return system;
}

void write_system_tasks(StatsLines& out, const SystemSteps& system, std::size_t frame_slots, std::size_t total_slots) {
  if (system.empty()) return;
  out.line(kSeparator);
  out.line(fmt::format("System Thread Tasks (Slots {}..{}):", frame_slots, total_slots));
  for (const auto& [slot, steps] : system) {
    out.line(fmt::format("  Resolution Thread {} (Slot {}):", slot - frame_slots, slot));
    for (const auto& [name, list] : steps) {
      if (list.empty()) continue;
      const DurationSummary s = summarize(list);
      out.line(fmt::format("    Task '{}' - Executions: {}, Avg: {}, Std: {}, Min: {}, Max: {}, Total: {}", name,
                           list.size(), dur(s.mean), dur(s.std), dur(s.min), dur(s.max), dur(s.total)));
    }
  }
}

}  // namespace

std::string stats_text(const TimeBuffer& buffer, std::string_view label, std::uint64_t exclude_frames) {
  const std::size_t frame_slots = frame_slot_count(buffer);
  const FrameSelection frames = select_frames(buffer, exclude_frames);
  const TaskTallies tasks = tally_tasks(frames.steady);

  StatsLines out;
  write_header(out, buffer, label, frame_slots, frames.all.size());
  write_frame_summary(out, frames, tasks);
  write_task_table(out, tasks, frames.all.size() - frames.excluded);
  write_system_tasks(out, collect_system_steps(buffer, frame_slots), frame_slots, buffer.num_slots());
  return std::move(out).take();
}

// ---- file output --------------------------------------------------------------------------------

void TimeBuffer::print_stats(std::string_view label, std::optional<std::string_view> output_path,
                             std::uint64_t exclude_frames) const {
  const std::string text = stats_text(*this, label, exclude_frames);
  if (!output_path) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return;
  }
  // A statistics file that cannot be written is reported and the run goes on to its other
  // outputs; the file is written whole or not at all.
  if (const auto written = base::write_output_file(*output_path, text); !written) {
    QUARN_LOG(base::Level::Error, kBufferTarget, fmt::format("Unable to write file: {}", written.error().message),
              {{"path", std::string(*output_path)}});
  }
}

}  // namespace quarn_core::time_buffer
