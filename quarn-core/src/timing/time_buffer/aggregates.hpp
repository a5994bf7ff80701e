#pragma once
// Fixed-size summaries of many durations, from which the statistics text and the JSON report are
// made: a run of any length keeps the same few numbers per task name and slot instead of every
// measurement.
//
// `DurationTally` keeps what makes the exact figures: count, sum, sum of squares (wide enough that
// no run can overflow it), min and max. `LogHistogram` keeps counts in log-linear buckets for the
// percentiles, the one figure that cannot be exact without every value:
//
//   values below 128 ns        one bucket per nanosecond (exact)
//   values in [2^e, 2^(e+1))   128 buckets of width 2^(e-7)
//
// A percentile is read as the midpoint of the bucket that holds the wanted rank (of the part of it
// between the exact min and max; the lowest and highest ranks are the min and max themselves),
// so it lies within 1/256 (0.4 %) of the true value. Buckets are allocated per
// power of two on first use: a task whose times span a few powers of two costs a few KiB.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

namespace quarn_core::time_buffer {

using u128 = unsigned __int128;

// An unsigned 256-bit integer, just enough for sums of squared nanoseconds.
struct U256 {
  u128 hi = 0;
  u128 lo = 0;

  void add(u128 v) noexcept {
    const u128 before = lo;
    lo += v;
    if (lo < before) ++hi;
  }
  void add(const U256& v) noexcept {
    const U256 other = v;  // v may be *this
    add(other.lo);
    hi += other.hi;
  }
  // this - v; the caller guarantees this >= v.
  U256 minus(const U256& v) const noexcept {
    U256 out{hi - v.hi, lo - v.lo};
    if (lo < v.lo) --out.hi;
    return out;
  }
  double to_double() const noexcept;
  // a * b exactly.
  static U256 mul(u128 a, std::uint64_t b) noexcept;

  friend bool operator==(const U256&, const U256&) = default;
};

// Count, exact sum and sum of squares, min and max of durations in whole nanoseconds.
class DurationTally {
 public:
  void add(u128 ns) noexcept;
  void merge(const DurationTally& other) noexcept;

  std::uint64_t count() const noexcept { return count_; }
  u128 sum() const noexcept { return sum_; }
  u128 min() const noexcept { return count_ == 0 ? 0 : min_; }
  u128 max() const noexcept { return max_; }
  // Sum divided by count, truncated; 0 without values.
  u128 mean() const noexcept { return count_ == 0 ? 0 : sum_ / count_; }
  // Population standard deviation about the truncated mean m: sqrt(sum((x - m)^2) / n), the sum
  // computed exactly in integers and only then converted to double; truncated to whole
  // nanoseconds and saturated to 0 .. 2^64 - 1.
  std::uint64_t std_dev() const noexcept;

 private:
  std::uint64_t count_ = 0;
  u128 sum_ = 0;  // saturates; a sum of 2^64 durations of 2^64 ns does not reach it
  U256 sum_sq_;   // of values saturated to 64 bits
  u128 min_ = ~u128{0};
  u128 max_ = 0;
};

class LogHistogram {
 public:
  static constexpr unsigned kSubBits = 7;
  static constexpr std::uint64_t kSub = std::uint64_t{1} << kSubBits;  // buckets per power of two
  static constexpr unsigned kGroups = 64 - kSubBits + 1;               // group 0: values below kSub

  LogHistogram() = default;
  LogHistogram(const LogHistogram& other);
  LogHistogram& operator=(const LogHistogram& other);
  LogHistogram(LogHistogram&&) noexcept = default;
  LogHistogram& operator=(LogHistogram&&) noexcept = default;

  // Values of 2^64 ns and more count in the last bucket.
  void add(u128 ns);
  void merge(const LogHistogram& other);
  std::uint64_t count() const noexcept { return count_; }

  // The value of rank `rank` (0-based, ascending; below count()), estimated as the midpoint of
  // its bucket's part within [lo, hi], the exact extremes of the values; rank 0 is lo, the last
  // rank hi.
  u128 value_at_rank(std::uint64_t rank, u128 lo, u128 hi) const;

  // The bucket of a value and the range [first, last] of values it holds.
  struct Bucket {
    unsigned group;
    unsigned sub;
  };
  static Bucket bucket_of(std::uint64_t ns) noexcept;
  static std::uint64_t bucket_first(Bucket b) noexcept;
  static std::uint64_t bucket_last(Bucket b) noexcept;

 private:
  using Group = std::array<std::uint64_t, kSub>;
  std::array<std::unique_ptr<Group>, kGroups> groups_{};
  std::uint64_t count_ = 0;
};

// Number of executions and their summed time per worker id, ascending ids.
struct WorkerShare {
  std::uint64_t count = 0;
  u128 sum = 0;
};
using WorkerShares = std::map<std::uint64_t, WorkerShare>;

// Everything kept of one task name: its durations, their split over workers and, where a
// percentile is wanted, their histogram.
struct TaskAggregate {
  DurationTally tally;
  WorkerShares workers;
  LogHistogram histogram;
};

// Index into a sorted list of length m >= 1 for quantile q: (m - 1) * q rounded half away from
// zero, capped at m - 1.
std::size_t percentile_index(std::size_t m, double q);

// The value at quantile q of the durations: rank (n - 1) * q rounded half away from zero and
// capped at n - 1, read from the histogram. n >= 1.
u128 percentile_ns(const LogHistogram& histogram, const DurationTally& tally, double q);

}  // namespace quarn_core::time_buffer
