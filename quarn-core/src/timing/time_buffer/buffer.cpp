/*
 * Collects per-slot timings as frames and system-thread steps finish, and renders them as the
 * statistics text. Frame slots, those below frame_slots(), gather task entries between
 * start_slot_processing_with_time and finish_slot_processing_with_time; the finish folds them into
 * per-task aggregates once the warm-up frames are past, and returns them. System slots tally steps
 * directly and move them into closed tallies when a measurement closes. Numeric names are resolved
 * once through name_of and cached as pointers. stats_text writes the header, frame summary,
 * per-task table and system tasks in that order, and print_stats sends the text to stdout or a
 * file.
 */
#include "timing/time_buffer/buffer.hpp"

#include <fmt/format.h>
#include <quarn_types/text_forms.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/file.hpp"
#include "base/log.hpp"

namespace quarn_core::time_buffer {

namespace {

constexpr std::string_view kBufferTarget = "quarn_core::time_buffer::buffer";
constexpr std::string_view kSeparator = "****************";

}  // namespace

TimeBuffer::TimeBuffer(std::size_t num_slots, std::size_t system_slots, bool use_rdtsc, std::uint64_t warmup_frames)
    : slots_(num_slots),
      num_slots_(num_slots),
      system_slots_(system_slots),
      use_rdtsc_(use_rdtsc),
      warmup_frames_(warmup_frames) {}

void TimeBuffer::check_slot(std::size_t slot) const {
  if (slot < num_slots_) return;
  // With no slots, num_slots_ - 1 would wrap, so that case gets its own message.
  if (num_slots_ == 0) base::fatal("Slot ID {} out of bounds (no slots)", slot);
  base::fatal("Slot ID {} out of bounds (max: {})", slot, num_slots_ - 1);
}

void TimeBuffer::start_slot_processing_with_time(std::size_t slot, TimeStamp stamp) {
  check_slot(slot);
  slots_[slot].start = stamp;
}

void TimeBuffer::add_task_time(std::size_t slot, std::string task_name, std::uint64_t worker_id, Duration duration) {
  check_slot(slot);
  Slot& s = slots_[slot];
  // Frame slots keep every (worker, duration) pair until the frame finishes, because the finish
  // both folds them and hands them back in SlotStats. System slots go straight into a tally.
  if (slot < frame_slots()) {
    s.open_entries[std::move(task_name)].push_back(TaskEntry{worker_id, duration});
  } else {
    s.open_steps[std::move(task_name)].add(duration.as_nanos());
  }
}

bool TimeBuffer::fold_latency(Duration latency) {
  const u128 ns = latency.as_nanos();
  // Warm-up is decided from the count before this frame. With warmup_frames_ = 2, the first two
  // latencies (counts 0 and 1) go only to all_frames_, and the third is the first steady one. The
  // return value tells callers whether to fold the frame's tasks.
  const bool warmup = all_frames_.count() < warmup_frames_;
  all_frames_.add(ns);
  if (warmup) return false;
  steady_frames_.add(ns);
  steady_latencies_.add(ns);
  return true;
}

void TimeBuffer::fold_frame(const NodeTimes& entries, Duration latency) {
  // Task entries of warm-up frames are dropped, so steady_tasks_ covers the same frames as
  // steady_frames_.
  if (!fold_latency(latency)) return;
  for (const auto& [name, list] : entries) {
    auto it = steady_tasks_.find(name);
    if (it == steady_tasks_.end()) it = steady_tasks_.try_emplace(name).first;
    TaskAggregate& task = it->second;
    for (const TaskEntry& entry : list) fold_entry(task, entry.worker_id, entry.duration.as_nanos());
  }
}

TaskAggregate& TimeBuffer::aggregate_of(std::uint32_t name, const NameOf& name_of) {
  // A cache of aggregate pointers indexed by numeric name, grown with nulls. A miss resolves the
  // name through name_of once and keeps a pointer into steady_tasks_, so later insertions there
  // must leave existing elements in place.
  if (name >= aggregate_by_name_.size()) aggregate_by_name_.resize(static_cast<std::size_t>(name) + 1, nullptr);
  TaskAggregate*& cached = aggregate_by_name_[name];
  if (cached == nullptr) cached = &steady_tasks_.try_emplace(name_of(name)).first->second;
  return *cached;
}

void TimeBuffer::add_step_time(std::size_t slot, std::uint32_t name, std::uint64_t nanos, const NameOf& name_of) {
  check_slot(slot);
  Slot& s = slots_[slot];
  // The same pattern as aggregate_of, kept per slot and pointing into open_steps.
  if (name >= s.step_by_name.size()) s.step_by_name.resize(static_cast<std::size_t>(name) + 1, nullptr);
  DurationTally*& tally = s.step_by_name[name];
  if (tally == nullptr) tally = &s.open_steps[name_of(name)];
  tally->add(nanos);
}

void TimeBuffer::close_steps(Slot& s) {
  // The open tallies are emptied rather than erased: add_step_time keeps pointers to them.
  for (auto& [name, tally] : s.open_steps) {
    if (tally.count() == 0) continue;
    s.closed_steps[name].merge(tally);
    tally = DurationTally{};
  }
}

bool TimeBuffer::close_measured(std::size_t slot, Duration duration) {
  check_slot(slot);
  Slot& s = slots_[slot];
  // finished counts every closed measurement of the slot, warm-up frames included.
  ++s.finished;
  // For frame slots this path folds only the latency, not any task entries.
  if (slot < frame_slots()) return fold_latency(duration);
  close_steps(s);
  return false;
}

void TimeBuffer::fold_entries(std::span<const IdEntry> entries, const NameOf& name_of) {
  // A frame of many nodes touches as many aggregates, more than the caches hold: the lines of
  // the entry kFar ahead are fetched, then those that they point to for the entry kNear ahead,
  // so that the fold itself finds them in the cache.
  constexpr std::size_t kFar = 16;
  constexpr std::size_t kNear = 8;
  // Only names already resolved are prefetched; an unknown name costs no lookup until its own
  // entry is folded.
  const auto known = [this](std::uint32_t name) -> TaskAggregate* {
    return name < aggregate_by_name_.size() ? aggregate_by_name_[name] : nullptr;
  };
  const std::size_t n = entries.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kFar < n) {
      const IdEntry& far = entries[i + kFar];
      if (const TaskAggregate* task = known(far.name)) task->prefetch_first(far.nanos);
    }
    if (i + kNear < n) {
      const IdEntry& near = entries[i + kNear];
      // prefetch_second reads the histogram's group pointer, which prefetch_first fetched for this
      // same entry kFar - kNear = 8 iterations earlier.
      if (const TaskAggregate* task = known(near.name)) task->prefetch_second(near.nanos, near.worker_id);
    }
    const IdEntry& e = entries[i];
    TaskAggregate* task = known(e.name);
    if (task == nullptr) [[unlikely]]
      task = &aggregate_of(e.name, name_of);
    fold_entry(*task, e.worker_id, e.nanos);
  }
}

SlotStats TimeBuffer::finish_slot_processing_with_time(std::size_t slot, TimeStamp end) {
  check_slot(slot);
  Slot& s = slots_[slot];
  // Clearing start makes a second finish without a new start fatal, instead of measuring from a
  // stale stamp.
  const std::optional<TimeStamp> start = std::exchange(s.start, std::nullopt);
  if (!start) base::fatal("Slot {} processing was never started or was already finished", slot);
  const Duration duration = end.duration_since(*start);
  // Records the count before this finish, a 0-based index: the third finish of a slot reports 2.
  SlotStats stats{slot, static_cast<std::size_t>(s.finished), {}, duration};
  ++s.finished;
  if (slot < frame_slots()) {
    // Folding happens before the exchange, which then hands the entries to the caller and leaves
    // the map empty for the slot's next frame.
    fold_frame(s.open_entries, duration);
    stats.node_times = std::exchange(s.open_entries, {});
  } else {
    close_steps(s);
  }
  return stats;
}

std::uint64_t excluded_frames_for(const TimeBuffer& buffer, std::uint64_t exclude_frames) {
  const std::uint64_t frames = buffer.all_frames().count();
  const std::uint64_t kept = buffer.excluded_frames();
  // Warm-up was applied as frames were folded, so a different request can only be reported. For
  // example, asking for 20 with 8 frames compares 8 with the store's count. The store's count is
  // returned either way.
  if (std::min(exclude_frames, frames) != kept) {
    QUARN_LOG(base::Level::Warn, kBufferTarget,
              fmt::format("the timing store left out the first {} frames as warm-up when they finished; {} cannot "
                          "be applied afterwards",
                          buffer.warmup_frames(), exclude_frames));
  }
  return kept;
}

// ---- statistics text ----------------------------------------------------------------------------

namespace {

std::string dur(Duration d) { return quarn_types::duration_debug(d.secs, d.nanos); }
std::string dur_ns(u128 ns) { return dur(Duration::from_nanos_u128(ns)); }

std::string worker_label(std::uint64_t id) {
  return id == RUNTIME_WORKER_ID ? std::string("runtime") : fmt::format("W-{}", id);
}

// "Avg: ..., Std: ..., Min: ..., Max: ..." of a tally of n >= 1 durations.
std::string spread(const DurationTally& t, std::string_view avg_label) {
  return fmt::format("{}: {}, Std: {}, Min: {}, Max: {}", avg_label, dur_ns(t.mean()),
                     dur(Duration::from_nanos(t.std_dev())), dur_ns(t.min()), dur_ns(t.max()));
}

template <class Map>
std::vector<const typename Map::value_type*> by_name(const Map& map) {
  std::vector<const typename Map::value_type*> out;
  out.reserve(map.size());
  for (const auto& entry : map) out.push_back(&entry);
  // Sorting pointers by key makes the output order follow names, whatever order the container
  // iterates in, without copying any entries.
  std::sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  return out;
}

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
void write_header(StatsLines& out, const TimeBuffer& buffer, std::string_view label) {
  const std::size_t total_slots = buffer.num_slots();
  const std::size_t frame_slots = buffer.frame_slots();
  out.line(fmt::format("Time Statistics for {}", label));
  out.line(fmt::format("Total Slots: {}", total_slots));
  out.line(fmt::format("Timing Method: {}", buffer.use_rdtsc() ? "RDTSC" : "Instant"));
  // The ranges are half-open: with 4 frame slots out of 6, this prints 0..4 and 4..6.
  out.line(fmt::format("Worker Slots: 0..{}, System Thread Slots: {}..{}", frame_slots, frame_slots, total_slots));
  out.line(kSeparator);
  out.line("Aggregated Statistics (All Slots):");
  out.line(fmt::format("  Total Frames Processed: {}", buffer.all_frames().count()));
  std::string per_slot = "  Frames per Slot: ";
  for (std::size_t i = 0; i < frame_slots; ++i) {
    if (i > 0) per_slot += ", ";
    per_slot += fmt::format("Slot {}: {}", i, buffer.finished(i));
  }
  out.line(per_slot);
}

u128 compute_time(const TimeBuffer& buffer) {
  u128 compute = 0;
  for (const auto& [name, task] : buffer.steady_tasks()) compute += task.tally.sum();
  return compute;
}

// Warm-up note, runtime, per-frame latency and compute time; nothing without frames.
void write_frame_summary(StatsLines& out, const TimeBuffer& buffer, std::uint64_t excluded) {
  const std::uint64_t n = buffer.all_frames().count();
  if (n == 0) return;
  const std::uint64_t steady = n - excluded;
  if (excluded > 0) {
    out.line(fmt::format("  Excluded Frames (warm-up): {} (Steady-state: {} frames)", excluded, steady));
  }
  // When every frame was warm-up, the figures fall back to all frames and compute time is reported
  // as 0.
  const DurationTally& frames = steady > 0 ? buffer.steady_frames() : buffer.all_frames();
  const u128 compute = steady > 0 ? compute_time(buffer) : 0;
  out.line(fmt::format("  Total Runtime: {}", dur_ns(buffer.all_frames().sum())));
  out.line(fmt::format("  Avg Time Per Frame: {} (std: {})", dur_ns(frames.mean()),
                       dur(Duration::from_nanos(frames.std_dev()))));
  out.line(fmt::format("  Min/Max Per Frame: {} / {}", dur_ns(frames.min()), dur_ns(frames.max())));
  out.line(fmt::format("  Total Compute Time: {}", dur_ns(compute)));
  // n is the divisor only when no frame is steady, and then compute is 0; this keeps the divisor
  // non-zero. For example, 30 ms over 10 steady frames gives 3 ms.
  out.line(fmt::format("  Avg Compute Time Per Frame: {}", dur_ns(compute / (steady > 0 ? steady : n))));
}

// One block per task of the steady frames: timing over its executions and each worker's share.
void write_task_table(StatsLines& out, const TimeBuffer& buffer, std::uint64_t steady_frames) {
  out.line(kSeparator);
  out.line("Per-Task Analysis (Aggregated):");
  // Without steady frames only the heading is written, which also keeps the Avg/Frame division
  // below from dividing by zero.
  if (steady_frames == 0) return;
  for (const auto* entry : by_name(buffer.steady_tasks())) {
    const std::string& name = entry->first;
    const TaskAggregate& task = entry->second;
    const DurationTally& t = task.tally;
    if (t.count() == 0) continue;
    out.line(std::string("  ").append(kSeparator));
    out.line(fmt::format("  Task '{}' - Workers: {}, Total Executions: {}", name, task.workers.size(), t.count()));
    out.line(fmt::format("    Timing - Avg/Frame: {}, {}, Total: {}", dur_ns(t.sum() / steady_frames),
                         spread(t, "Avg/Task"), dur_ns(t.sum())));
    std::string summary = "    Worker Summary: ";
    bool first = true;
    for (const auto& [id, share] : task.workers) {
      if (!first) summary += ", ";
      first = false;
      // Share of the task's executions: 3 of 8 prints as 37.5.
      const double pct = static_cast<double>(share.count) / static_cast<double>(t.count()) * 100.0;
      summary += fmt::format("{}: {} ({}%) - {}", worker_label(id), share.count, quarn_types::fixed_decimals(pct, 1),
                             dur_ns(share.sum));
    }
    out.line(summary);
  }
}

// System slots: every measurement, no warm-up exclusion; slots never measured are left out.
void write_system_tasks(StatsLines& out, const TimeBuffer& buffer) {
  const std::size_t frame_slots = buffer.frame_slots();
  const std::size_t total_slots = buffer.num_slots();
  bool any = false;
  for (std::size_t s = frame_slots; s < total_slots; ++s) {
    if (buffer.finished(s) == 0) continue;
    // The section heading is written once, at the first system slot that has finished a
    // measurement.
    if (!any) {
      out.line(kSeparator);
      out.line(fmt::format("System Thread Tasks (Slots {}..{}):", frame_slots, total_slots));
      any = true;
    }
    // Threads are numbered from 0 past the frame slots: with 4 frame slots, slot 5 is thread 1.
    out.line(fmt::format("  Resolution Thread {} (Slot {}):", s - frame_slots, s));
    for (const auto* entry : by_name(buffer.system_steps(s))) {
      const DurationTally& t = entry->second;
      if (t.count() == 0) continue;
      out.line(fmt::format("    Task '{}' - Executions: {}, {}, Total: {}", entry->first, t.count(), spread(t, "Avg"),
                           dur_ns(t.sum())));
    }
  }
}

}  // namespace

std::string stats_text(const TimeBuffer& buffer, std::string_view label, std::uint64_t exclude_frames) {
  const std::uint64_t excluded = excluded_frames_for(buffer, exclude_frames);
  StatsLines out;
  write_header(out, buffer, label);
  write_frame_summary(out, buffer, excluded);
  // Uses the same excluded count as the summary, so per-task averages divide by the steady frame
  // count.
  write_task_table(out, buffer, buffer.all_frames().count() - excluded);
  write_system_tasks(out, buffer);
  return std::move(out).take();
}

// ---- file output --------------------------------------------------------------------------------

void TimeBuffer::print_stats(std::string_view label, std::optional<std::string_view> output_path,
                             std::uint64_t exclude_frames) const {
  const std::string text = stats_text(*this, label, exclude_frames);
  if (!output_path) {
    // The text is written raw with its size and flushed, so it reaches stdout before any later
    // output.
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
