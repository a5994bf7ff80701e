#pragma once
// Benchmark support: the time of every frame, from the moment it is given to the moment it is
// completed, on both sides of a comparison, and what the benches print of them.
//
//   ours:   `SlotFrameTimes`, the run's frame observer (runtime/state/telemetry.hpp): a slot's
//           frame is given when the slot is assigned it or restarts with it, completed when its
//           completer takes it (before the slot lets it go).
//   oneTBB: a `FrameLine` per graph copy: the copy's frame is given when the copy is started and
//           completed in its sink (or the join of its sinks).
//
// A frame's time is its wait and its work; the completion step between a slot's completion of
// one frame and its restart with the next (or the peer's sink between its note and the next
// start) is in neither frame.
//
// Each slot or copy writes only its own line (its frames come one after the other), so timing
// adds no shared state to either side: two clock reads per frame and a store into memory that is
// touched as it fills (the capacity is reserved, not written).
//
// The warm-up ends at the `warm`-th completion (of any slot or copy); the frames completed after
// it are measured, wherever they were given: a frame given at the start and kept waiting until
// the end is counted with its whole wait. Frames per second are the measured frames over the time
// from the end of the warm-up to the last completion.

#include "base/spin.hpp"
#include "runtime/state/telemetry.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace quarn_bench {

inline std::int64_t now_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct FrameRecord {
  std::int64_t given_ns;
  std::int64_t done_ns;
};

// The frames of one slot or copy, in the order they completed.
class alignas(quarn_core::base::kCacheLine) FrameLine {
 public:
  void reserve(std::size_t frames) {
    records_ = std::make_unique_for_overwrite<FrameRecord[]>(frames);
    capacity_ = frames;
    count_ = 0;
  }
  void given(std::int64_t t) noexcept { given_ = t; }
  void done(std::int64_t t) noexcept {
    if (count_ < capacity_) records_[count_++] = FrameRecord{given_, t};
  }
  void append_to(std::vector<FrameRecord>& out) const {
    out.insert(out.end(), records_.get(), records_.get() + count_);
  }

 private:
  std::unique_ptr<FrameRecord[]> records_;
  std::size_t capacity_ = 0;
  std::size_t count_ = 0;
  std::int64_t given_ = 0;
};

// Our side: a line per slot, fed by the run's frame observer. A completion of a frame other than
// the one the slot was last given is counted as a mismatch (the bench stops on one).
class SlotFrameTimes final : public quarn_core::runtime::FrameObserver {
 public:
  SlotFrameTimes(std::size_t slots, std::size_t frames) : slots_(slots) {
    for (Slot& s : slots_) s.line.reserve(frames);
  }
  void given(std::size_t slot, std::uint64_t frame) noexcept override {
    if (slot >= slots_.size()) return;
    slots_[slot].frame = frame;
    slots_[slot].line.given(now_ns());
  }
  void completed(std::size_t slot, std::uint64_t frame) noexcept override {
    if (slot >= slots_.size()) return;
    if (slots_[slot].frame != frame) ++slots_[slot].mismatches;
    slots_[slot].line.done(now_ns());
  }
  std::vector<FrameRecord> records() const {
    std::vector<FrameRecord> out;
    for (const Slot& s : slots_) {
      if (s.mismatches != 0) {
        std::fprintf(stderr, "frame times: a slot completed a frame it was not given\n");
        std::abort();
      }
      s.line.append_to(out);
    }
    return out;
  }

 private:
  struct Slot {
    FrameLine line;
    std::uint64_t frame = ~std::uint64_t{0};
    std::size_t mismatches = 0;
  };
  std::vector<Slot> slots_;
};

// One run, its warm-up left out.
struct Measured {
  double frames_per_s = 0;
  double seconds = 0;              // from the end of the warm-up to the last completion
  std::size_t frames = 0;          // completed after the warm-up
  std::vector<double> latency_us;  // given to completed, of those frames
};

inline Measured measure(std::vector<FrameRecord> records, std::size_t warm) {
  Measured m;
  if (records.empty()) return m;
  std::sort(records.begin(), records.end(),
            [](const FrameRecord& a, const FrameRecord& b) { return a.done_ns < b.done_ns; });
  // At least one frame is measured and the warm-up ends at a completion.
  const std::size_t w = std::min(std::max<std::size_t>(warm, 1), records.size() - 1);
  const std::int64_t t0 = w == 0 ? records.front().given_ns : records[w - 1].done_ns;
  const std::size_t first = w == 0 ? 0 : w;
  m.frames = records.size() - first;
  m.seconds = static_cast<double>(records.back().done_ns - t0) * 1e-9;
  m.frames_per_s = m.seconds > 0 ? static_cast<double>(m.frames) / m.seconds : 0;
  m.latency_us.reserve(m.frames);
  for (std::size_t k = first; k < records.size(); ++k) {
    m.latency_us.push_back(static_cast<double>(records[k].done_ns - records[k].given_ns) * 1e-3);
  }
  return m;
}

// Per-frame time of the measured frames of all runs of a row (pooled, so that one run's worst
// frame is not hidden by a median).
struct Latency {
  double p50_us = 0;
  double p99_us = 0;
  double p999_us = 0;
  double max_us = 0;
};

inline Latency latency_of(const std::vector<Measured>& runs) {
  std::vector<double> d;
  for (const Measured& m : runs) d.insert(d.end(), m.latency_us.begin(), m.latency_us.end());
  Latency l;
  if (d.empty()) return l;
  std::sort(d.begin(), d.end());
  // Nearest rank: the smallest value with at least the fraction q of the samples at or below it.
  auto rank = [&](double q) {
    const auto r = static_cast<std::size_t>(std::ceil(q * static_cast<double>(d.size())));
    return d[std::min(d.size(), std::max<std::size_t>(r, 1)) - 1];
  };
  l.p50_us = rank(0.5);
  l.p99_us = rank(0.99);
  l.p999_us = rank(0.999);
  l.max_us = d.back();
  return l;
}

inline double median_frames_per_s(const std::vector<Measured>& runs) {
  std::vector<double> v;
  for (const Measured& m : runs) v.push_back(m.frames_per_s);
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A time per frame in a column of 10: microseconds below 10 ms, else milliseconds.
inline void print_time(double us) {
  if (us < 10000) {
    std::printf(" %8.1fus", us);
  } else {
    std::printf(" %8.1fms", us * 1e-3);
  }
}

inline void print_latency(const Latency& l) {
  print_time(l.p50_us);
  print_time(l.p99_us);
  print_time(l.p999_us);
  print_time(l.max_us);
}

// Frames for a run that measures about `ms` milliseconds, from a probe run's frames per second,
// at least `least`.
inline std::size_t frames_for(double ms, double probe_frames_per_s, std::size_t least) {
  const double f = ms * 1e-3 * std::max(probe_frames_per_s, 1.0);
  return std::max(least, static_cast<std::size_t>(std::min(f, 5e7)));
}

}  // namespace quarn_bench
