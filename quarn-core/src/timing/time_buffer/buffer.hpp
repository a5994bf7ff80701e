#pragma once
// Time stamps and the timing store.
//
// `TimeStamp` is what the measuring threads take before and after a task; `TimeBuffer` holds,
// per slot, the open measurement and the task durations of the slot's current frame, and the
// aggregates of every finished frame. The store is not synchronised: the timing front serialises every access
// behind its mutex (see time_buffer.hpp).

#include <absl/container/flat_hash_map.h>
#include <absl/container/node_hash_map.h>

#include <compare>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fatal.hpp"
#include "timing/time_buffer/aggregates.hpp"
#include "timing/utils_rdtsc.hpp"

namespace quarn_core::time_buffer {

// A non-negative duration with nanosecond resolution: seconds plus nanoseconds below 1e9.
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;

  static constexpr Duration from_nanos(std::uint64_t n) noexcept {
    return Duration{n / 1'000'000'000ULL, static_cast<std::uint32_t>(n % 1'000'000'000ULL)};
  }
  // Saturates at the largest representable duration.
  static constexpr Duration from_nanos_u128(u128 n) noexcept {
    const u128 secs = n / 1'000'000'000U;
    if (secs > UINT64_MAX) return Duration{UINT64_MAX, 999'999'999U};
    return Duration{static_cast<std::uint64_t>(secs), static_cast<std::uint32_t>(n % 1'000'000'000U)};
  }
  constexpr u128 as_nanos() const noexcept { return u128{secs} * 1'000'000'000U + nanos; }

  friend constexpr bool operator==(const Duration&, const Duration&) = default;
  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
};

// A moment taken with the run's timing method: a CLOCK_MONOTONIC instant or a raw RDTSCP value.
class TimeStamp {
 public:
  enum class Kind : std::uint8_t { Instant, Rdtsc };

  static constexpr TimeStamp instant(std::int64_t secs, std::uint32_t nanos) noexcept {
    return TimeStamp(Kind::Instant, static_cast<std::uint64_t>(secs), nanos);
  }
  static constexpr TimeStamp rdtsc(std::uint64_t cycles) noexcept { return TimeStamp(Kind::Rdtsc, cycles, 0); }

  // One counter read with `use_rdtsc`, else one monotonic clock read; no allocation. A run that
  // stamps with the counter calibrates RDTSC_FREQ_GHZ first, which also checks that RDTSCP works.
  static TimeStamp now(bool use_rdtsc) noexcept {
    if (use_rdtsc) return rdtsc(read_rdtscp());
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return instant(ts.tv_sec, static_cast<std::uint32_t>(ts.tv_nsec));
  }

  // Time from `earlier` to this stamp, zero when this one lies before it. Counter values are
  // converted with RDTSC_FREQ_GHZ (calibrating on first use), saturating at 2^64 - 1 ns.
  // Stamps of different kinds: fatal "Cannot mix Instant and Rdtsc timing methods".
  Duration duration_since(TimeStamp earlier) const {
    if (kind_ != earlier.kind_) base::fatal("Cannot mix Instant and Rdtsc timing methods");
    if (kind_ == Kind::Rdtsc) {
      const std::uint64_t cycles = bits_ >= earlier.bits_ ? bits_ - earlier.bits_ : 0;
      return Duration::from_nanos(cycles_to_nanos(cycles));
    }
    const __int128 diff = (static_cast<__int128>(instant_secs()) - earlier.instant_secs()) * 1'000'000'000 +
                          (static_cast<__int128>(nanos_) - earlier.nanos_);
    if (diff <= 0) return Duration{};
    return Duration::from_nanos_u128(static_cast<u128>(diff));
  }

  // duration_since in whole nanoseconds, saturating at 2^64 - 1, without the 128-bit division
  // of a Duration (the task path takes one per timed task).
  std::uint64_t nanos_since(TimeStamp earlier) const {
    if (kind_ != earlier.kind_) base::fatal("Cannot mix Instant and Rdtsc timing methods");
    if (kind_ == Kind::Rdtsc) return cycles_to_nanos(bits_ >= earlier.bits_ ? bits_ - earlier.bits_ : 0);
    const __int128 secs = static_cast<__int128>(instant_secs()) - earlier.instant_secs();
    const std::int64_t nanos = static_cast<std::int64_t>(nanos_) - static_cast<std::int64_t>(earlier.nanos_);
    if (secs < 0 || (secs == 0 && nanos <= 0)) return 0;
    if (secs >= 18'446'744'073) {  // near or beyond 2^64 ns: the exact way
      const u128 ns = duration_since(earlier).as_nanos();
      return ns > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(ns);
    }
    return static_cast<std::uint64_t>(secs) * 1'000'000'000ULL + static_cast<std::uint64_t>(nanos);
  }

  Kind kind() const noexcept { return kind_; }
  std::int64_t instant_secs() const noexcept { return static_cast<std::int64_t>(bits_); }
  std::uint32_t instant_nanos() const noexcept { return nanos_; }
  std::uint64_t cycles() const noexcept { return bits_; }

  friend constexpr bool operator==(const TimeStamp&, const TimeStamp&) = default;

 private:
  constexpr TimeStamp(Kind kind, std::uint64_t bits, std::uint32_t nanos) noexcept
      : bits_(bits), nanos_(nanos), kind_(kind) {}

  std::uint64_t bits_;  // seconds of an instant (two's complement) or the counter value
  std::uint32_t nanos_;
  Kind kind_;
};

// A stamp of the run's timing method as one word, for the task path: the counter with
// `use_rdtsc`, else the monotonic clock in nanoseconds. The time between two such stamps is what
// TimeStamp::nanos_since gives for the stamps of the same moments.
inline std::uint64_t raw_stamp(bool use_rdtsc) noexcept {
  if (use_rdtsc) return read_rdtscp();
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}
// raw_stamp for the stamp that opens a timed task: the counter read without RDTSCP's wait for
// the instructions before it (read_rdtsc_open); the clock as raw_stamp reads it. Its interval
// ends at a raw_stamp.
inline std::uint64_t raw_open_stamp(bool use_rdtsc) noexcept {
  if (use_rdtsc) return read_rdtsc_open();
  return raw_stamp(false);
}
// Nanoseconds from `earlier` to `later`, two raw stamps of one method; zero when later lies before.
inline std::uint64_t raw_nanos(bool use_rdtsc, std::uint64_t later, std::uint64_t earlier) {
  const std::uint64_t delta = later >= earlier ? later - earlier : 0;
  return use_rdtsc ? cycles_to_nanos(delta) : delta;
}

// Worker id under which the runtime files its own steps; reports show it as "runtime".
inline constexpr std::uint64_t RUNTIME_WORKER_ID = UINT64_MAX;

struct TaskEntry {
  std::uint64_t worker_id = 0;
  Duration duration;
  friend bool operator==(const TaskEntry&, const TaskEntry&) = default;
};

// Task name -> its entries in recorded order. Iteration order is unspecified.
using NodeTimes = absl::flat_hash_map<std::string, std::vector<TaskEntry>>;

// One finished slot measurement. A frame slot's record holds the entries of that frame; a system
// slot's holds none (its steps are summed as they come, see TimeBuffer).
struct SlotStats {
  std::size_t slot = 0;
  std::size_t frame_index = 0;  // how many measurements of the slot finished before this one
  NodeTimes node_times;
  Duration duration;
};

// Node name and the names of its successors, one entry per graph node in node order.
using GraphEdges = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Task name -> what is kept of its durations. Node-based: the store keeps pointers to its
// aggregates by name id (see TimeBuffer::fold_entries).
using TaskAggregates = absl::node_hash_map<std::string, TaskAggregate>;
// Step name -> its durations. Node-based, like TaskAggregates (see TimeBuffer::add_step_time).
using StepTallies = absl::node_hash_map<std::string, DurationTally>;

// The timing store. It keeps no list of frames: each finished frame is folded into fixed-size
// aggregates (see aggregates.hpp), so its memory does not grow with the length of a run.
//
// - Frame slots (below num_slots - system_slots) gather the entries of their open frame; the
//   finish folds the frame into the aggregates: its latency into every frame's tally, and, unless
//   it is one of the first `warmup_frames` frames to finish, into the steady frames' tally and
//   latency histogram and its entries into the per-task aggregates.
// - System slots (one per resolution thread, measured once over the whole run) sum their steps
//   into per-step tallies as they come, closed into the slot's totals at each finish.
//
// The warm-up count is fixed when the store is created: a frame can be left out only before it
// is folded in.
class TimeBuffer {
 public:
  TimeBuffer(std::size_t num_slots, std::size_t system_slots, bool use_rdtsc, std::uint64_t warmup_frames = 0);

  // Opens (or restarts) the slot's measurement; entries already recorded stay with it.
  void start_slot_processing_with_time(std::size_t slot, TimeStamp stamp);
  // Adds one entry to the slot's open frame (or open steps), started or not.
  void add_task_time(std::size_t slot, std::string task_name, std::uint64_t worker_id, Duration duration);
  // Closes the slot's measurement, folds it into the aggregates and returns it. Fatal when the
  // slot is out of range, was never started or already finished, or the stamps are of different
  // kinds.
  SlotStats finish_slot_processing_with_time(std::size_t slot, TimeStamp end);

  // The timing front's side door (see time_buffer.hpp): entries that name their task by an id of
  // the front's name table, and slot measurements timed by the thread that closed them.
  struct IdEntry {
    std::uint64_t nanos;
    std::uint64_t worker_id;
    std::uint32_t name;
  };
  using NameOf = std::function<const std::string&(std::uint32_t)>;
  // A system slot's step, summed as add_task_time would; `name_of` is asked once per slot and
  // name id. Fatal when the slot is out of range.
  void add_step_time(std::size_t slot, std::uint32_t name, std::uint64_t nanos, const NameOf& name_of);
  // Closes a measurement of `duration` whose start the store never saw: a frame slot's latency is
  // counted, a system slot's steps are closed. Returns whether the entries of the frame are to be
  // folded in (fold_entries): a frame slot's frame that is not a warm-up frame. Fatal when the
  // slot is out of range.
  bool close_measured(std::size_t slot, Duration duration);
  // Folds entries of a frame that close_measured let in; `name_of` is asked once per name id.
  void fold_entries(std::span<const IdEntry> entries, const NameOf& name_of);

  // Writes the statistics text (see stats_text) to the file, or to standard output without a
  // path. A file that cannot be written is logged as an ERROR; nothing is thrown.
  void print_stats(std::string_view label, std::optional<std::string_view> output_path,
                   std::uint64_t exclude_frames) const;
  // Writes the JSON performance report (see report.hpp) to the file; failures are logged.
  void write_json_report(const GraphEdges& edges, std::string_view path, std::uint64_t exclude_frames) const;

  std::size_t num_slots() const noexcept { return num_slots_; }
  std::size_t system_slots() const noexcept { return system_slots_; }
  bool use_rdtsc() const noexcept { return use_rdtsc_; }
  std::uint64_t warmup_frames() const noexcept { return warmup_frames_; }
  // Slots below this hold frames.
  std::size_t frame_slots() const noexcept { return num_slots_ > system_slots_ ? num_slots_ - system_slots_ : 0; }

  // Finished measurements of the slot.
  std::uint64_t finished(std::size_t slot) const { return slots_.at(slot).finished; }
  // Every finished frame's latency, warm-up frames included.
  const DurationTally& all_frames() const noexcept { return all_frames_; }
  // The warm-up frames among them: min(warmup_frames, frames finished).
  std::uint64_t excluded_frames() const noexcept { return all_frames_.count() - steady_frames_.count(); }
  // Latencies of the steady frames, and their histogram.
  const DurationTally& steady_frames() const noexcept { return steady_frames_; }
  const LogHistogram& steady_latencies() const noexcept { return steady_latencies_; }
  // Entries of the steady frames by task name.
  const TaskAggregates& steady_tasks() const noexcept { return steady_tasks_; }
  // A system slot's steps over its finished measurements.
  const StepTallies& system_steps(std::size_t slot) const { return slots_.at(slot).closed_steps; }

 private:
  struct Slot {
    std::optional<TimeStamp> start;
    NodeTimes open_entries;    // frame slots: the open frame
    StepTallies open_steps;    // system slots: since the last finish (names stay, emptied)
    StepTallies closed_steps;  // system slots: up to the last finish
    std::vector<DurationTally*> step_by_name;  // open_steps by name id of add_step_time, null until seen
    std::uint64_t finished = 0;
  };
  void close_steps(Slot& s);
  void check_slot(std::size_t slot) const;
  void fold_frame(const NodeTimes& entries, Duration latency);
  // Counts the frame's latency; false when it is a warm-up frame (its entries are left out).
  bool fold_latency(Duration latency);
  static void fold_entry(TaskAggregate& task, std::uint64_t worker_id, u128 nanos) {
    task.tally.add(nanos);
    task.histogram.add(nanos);
    task.workers.add(worker_id, nanos);
  }
  TaskAggregate& aggregate_of(std::uint32_t name, const NameOf& name_of);

  std::vector<Slot> slots_;
  std::size_t num_slots_;
  std::size_t system_slots_;
  bool use_rdtsc_;
  std::uint64_t warmup_frames_;
  DurationTally all_frames_;
  DurationTally steady_frames_;
  LogHistogram steady_latencies_;
  TaskAggregates steady_tasks_;
  std::vector<TaskAggregate*> aggregate_by_name_;  // by name id of close_measured, null until seen
};

// The warm-up frames a reader asked to leave out, checked against the store's: a different
// request is logged (WARN) and the store's count is used.
std::uint64_t excluded_frames_for(const TimeBuffer& buffer, std::uint64_t exclude_frames);

// The statistics text of the store, exactly as print_stats writes it.
std::string stats_text(const TimeBuffer& buffer, std::string_view label, std::uint64_t exclude_frames);

}  // namespace quarn_core::time_buffer
