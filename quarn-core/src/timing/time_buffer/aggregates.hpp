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
#include <bit>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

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
  void add(u128 ns) noexcept {
    ++count_;
    const u128 s = sum_ + ns;
    sum_ = s < sum_ ? ~u128{0} : s;
    const u128 v = ns > UINT64_MAX ? UINT64_MAX : ns;
    sum_sq_.add(v * v);
    if (ns < min_) min_ = ns;
    if (ns > max_) max_ = ns;
  }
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
  void add(u128 ns) {
    const Bucket b = bucket_of(ns > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(ns));
    Group* group = groups_[b.group].get();
    if (group == nullptr) [[unlikely]]
      group = new_group(b.group);
    ++(*group)[b.sub];
    ++count_;
  }
  void merge(const LogHistogram& other);
  std::uint64_t count() const noexcept { return count_; }

  // Folding many values into many histograms: first prefetch where the value's group is kept,
  // later (once that is in the cache) the value's counter.
  void prefetch_group(std::uint64_t ns) const noexcept {
    __builtin_prefetch(&count_, 1);
    __builtin_prefetch(&groups_[bucket_of(ns).group]);
  }
  void prefetch_counter(std::uint64_t ns) const noexcept {
    const Bucket b = bucket_of(ns);
    if (const Group* group = groups_[b.group].get()) __builtin_prefetch(&(*group)[b.sub], 1);
  }

  // The value of rank `rank` (0-based, ascending; below count()), estimated as the midpoint of
  // its bucket's part within [lo, hi], the exact extremes of the values; rank 0 is lo, the last
  // rank hi.
  u128 value_at_rank(std::uint64_t rank, u128 lo, u128 hi) const;

  // The bucket of a value and the range [first, last] of values it holds.
  struct Bucket {
    unsigned group;
    unsigned sub;
  };
  static Bucket bucket_of(std::uint64_t ns) noexcept {
    if (ns < kSub) return Bucket{0, static_cast<unsigned>(ns)};
    const unsigned top = static_cast<unsigned>(std::bit_width(ns)) - 1;  // >= kSubBits
    const unsigned shift = top - kSubBits;
    return Bucket{shift + 1, static_cast<unsigned>((ns >> shift) - kSub)};
  }
  static std::uint64_t bucket_first(Bucket b) noexcept;
  static std::uint64_t bucket_last(Bucket b) noexcept;

 private:
  using Group = std::array<std::uint64_t, kSub>;
  Group* new_group(unsigned g);
  std::uint64_t count_ = 0;  // first: on one line with the groups of short durations
  std::array<std::unique_ptr<Group>, kGroups> groups_{};
};

// Number of executions and their summed time per worker id, ascending ids.
struct WorkerShare {
  std::uint64_t count = 0;
  u128 sum = 0;
};
// Worker ids below kDirect (the cores a thread can be pinned to) are an index into an array, so
// that counting an execution is an increment; others (the runtime's id) go into a map.
class WorkerShares {
 public:
  static constexpr std::uint64_t kDirect = 1024;

  void add(std::uint64_t id, u128 ns) {
    WorkerShare& share = id < direct_.size() ? direct_[id] : slow(id);
    if (share.count++ == 0) ++size_;
    share.sum += ns;
  }
  // Workers with at least one execution.
  std::size_t size() const noexcept { return size_; }
  // The share of a worker with executions; std::out_of_range for another.
  const WorkerShare& at(std::uint64_t id) const;
  void prefetch(std::uint64_t id) const noexcept {
    if (id < direct_.size()) __builtin_prefetch(&direct_[id], 1);
  }

  // (id, share) of every worker with executions, ascending ids.
  class const_iterator {
   public:
    using value_type = std::pair<std::uint64_t, const WorkerShare&>;
    const_iterator(const WorkerShares* shares, std::size_t direct, std::map<std::uint64_t, WorkerShare>::const_iterator other)
        : shares_(shares), direct_(direct), other_(other) {
      skip_empty();
    }
    value_type operator*() const {
      if (direct_ < shares_->direct_.size()) return {direct_, shares_->direct_[direct_]};
      return {other_->first, other_->second};
    }
    const_iterator& operator++() {
      if (direct_ < shares_->direct_.size()) {
        ++direct_;
        skip_empty();
      } else {
        ++other_;
      }
      return *this;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.direct_ == b.direct_ && a.other_ == b.other_;
    }

   private:
    void skip_empty() {
      while (direct_ < shares_->direct_.size() && shares_->direct_[direct_].count == 0) ++direct_;
    }
    const WorkerShares* shares_;
    std::size_t direct_;
    std::map<std::uint64_t, WorkerShare>::const_iterator other_;
  };
  const_iterator begin() const { return const_iterator(this, 0, other_.begin()); }
  const_iterator end() const { return const_iterator(this, direct_.size(), other_.end()); }

 private:
  WorkerShare& slow(std::uint64_t id);

  std::vector<WorkerShare> direct_;  // by id, grown to the highest id seen below kDirect
  std::map<std::uint64_t, WorkerShare> other_;
  std::size_t size_ = 0;
};

// Everything kept of one task name: its durations, their split over workers and, where a
// percentile is wanted, their histogram.
struct TaskAggregate {
  DurationTally tally;
  WorkerShares workers;
  LogHistogram histogram;

  // See fold_entries in the store: the lines that adding (ns, worker) touches, in two steps.
  void prefetch_first(std::uint64_t ns) const noexcept {
    __builtin_prefetch(&tally, 1);
    __builtin_prefetch(reinterpret_cast<const char*>(&tally) + 64, 1);
    __builtin_prefetch(&workers, 1);
    histogram.prefetch_group(ns);
  }
  void prefetch_second(std::uint64_t ns, std::uint64_t worker) const noexcept {
    histogram.prefetch_counter(ns);
    workers.prefetch(worker);
  }
};

// Index into a sorted list of length m >= 1 for quantile q: (m - 1) * q rounded half away from
// zero, capped at m - 1.
std::size_t percentile_index(std::size_t m, double q);

// The value at quantile q of the durations: rank (n - 1) * q rounded half away from zero and
// capped at n - 1, read from the histogram. n >= 1.
u128 percentile_ns(const LogHistogram& histogram, const DurationTally& tally, double q);

}  // namespace quarn_core::time_buffer
