/*
 * Implements the arithmetic and lookups behind the duration summaries: 256-bit multiplication,
 * merging tallies, an exact standard deviation, histogram bucket bounds, merging and rank lookup,
 * and worker-share access. percentile_ns ties the two summaries together. It turns a quantile into
 * a rank with percentile_index, then asks the histogram for that rank, passing the tally's exact
 * min and max so the estimate stays within them.
 */
#include "timing/time_buffer/aggregates.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>

#include "timing/utils_rdtsc.hpp"

namespace quarn_core::time_buffer {

namespace {

constexpr u128 kU64Max = UINT64_MAX;

std::uint64_t saturate_u64(u128 v) noexcept { return v > kU64Max ? UINT64_MAX : static_cast<std::uint64_t>(v); }

u128 saturating_add(u128 a, u128 b) noexcept {
  const u128 s = a + b;
  return s < a ? ~u128{0} : s;
}

bool less(const U256& a, const U256& b) noexcept { return a.hi < b.hi || (a.hi == b.hi && a.lo < b.lo); }

}  // namespace

// ---- U256 ---------------------------------------------------------------------------------------

double U256::to_double() const noexcept { return static_cast<double>(hi) * 0x1p128 + static_cast<double>(lo); }

U256 U256::mul(u128 a, std::uint64_t b) noexcept {
  // Splits a into a_hi * 2^64 + a_lo, so a * b = a_lo * b + (a_hi * b) * 2^64, and each partial
  // product fits 128 bits. For example, a = 2^64 and b = 3 give low = 0 and high = 3, so the
  // result is lo = 3 * 2^64.
  const u128 low = static_cast<u128>(static_cast<std::uint64_t>(a)) * b;  // < 2^128
  const u128 high = (a >> 64) * b;                                        // < 2^128, weighs 2^64
  U256 out{high >> 64, low};
  out.add(high << 64);
  return out;
}

// ---- DurationTally ------------------------------------------------------------------------------

void DurationTally::merge(const DurationTally& other) noexcept {
  if (other.count_ == 0) return;
  count_ += other.count_;
  sum_ = saturating_add(sum_, other.sum_);
  sum_sq_.add(other.sum_sq_);
  min_ = std::min(min_, other.min_);
  max_ = std::max(max_, other.max_);
}

std::uint64_t DurationTally::std_dev() const noexcept {
  if (count_ == 0) return 0;
  // sum((x - m)^2) = sum(x^2) + n m^2 - 2 m sum(x), exactly.
  const std::uint64_t m = saturate_u64(mean());
  U256 plus = sum_sq_;
  plus.add(U256::mul(static_cast<u128>(m) * m, count_));
  U256 twice = U256::mul(sum_, m);
  twice.add(twice);
  if (less(plus, twice)) return 0;  // only with saturated values
  const double squares = plus.minus(twice).to_double();
  return saturating_f64_to_u64(std::sqrt(squares / static_cast<double>(count_)));
}

// ---- LogHistogram -------------------------------------------------------------------------------

LogHistogram::LogHistogram(const LogHistogram& other) : count_(other.count_) {
  for (unsigned g = 0; g < kGroups; ++g) {
    if (other.groups_[g]) groups_[g] = std::make_unique<Group>(*other.groups_[g]);
  }
}

LogHistogram& LogHistogram::operator=(const LogHistogram& other) {
  if (this != &other) *this = LogHistogram(other);
  return *this;
}

std::uint64_t LogHistogram::bucket_first(Bucket b) noexcept {
  if (b.group == 0) return b.sub;
  // Inverse of bucket_of. For example, 300 has bit width 9, so shift is 1, group is 2 and sub is
  // 150 - 128 = 22; here the bucket runs from 150 << 1 = 300 to 300 + 1 = 301.
  return (kSub + b.sub) << (b.group - 1);
}

std::uint64_t LogHistogram::bucket_last(Bucket b) noexcept {
  if (b.group == 0) return b.sub;
  return bucket_first(b) + ((std::uint64_t{1} << (b.group - 1)) - 1);
}

LogHistogram::Group* LogHistogram::new_group(unsigned g) {
  groups_[g] = std::make_unique<Group>();  // zero-filled
  return groups_[g].get();
}

void LogHistogram::merge(const LogHistogram& other) {
  if (other.count_ == 0) return;
  for (unsigned g = 0; g < kGroups; ++g) {
    if (!other.groups_[g]) continue;
    auto& group = groups_[g];
    if (!group) group = std::make_unique<Group>();
    for (unsigned s = 0; s < kSub; ++s) (*group)[s] += (*other.groups_[g])[s];
  }
  count_ += other.count_;
}

u128 LogHistogram::value_at_rank(std::uint64_t rank, u128 lo, u128 hi) const {
  hi = std::max(lo, hi);
  if (rank == 0) return lo;
  if (rank + 1 >= count_) return hi;
  std::uint64_t seen = 0;
  // Groups and subs are walked in ascending value order, so the running count first exceeds rank
  // in the bucket that holds it. Unallocated groups hold no values and are skipped.
  for (unsigned g = 0; g < kGroups; ++g) {
    if (!groups_[g]) continue;
    for (unsigned s = 0; s < kSub; ++s) {
      seen += (*groups_[g])[s];
      if (seen > rank) {
        // The midpoint of the bucket's part that lies between the extremes.
        const Bucket b{g, s};
        const u128 first = std::clamp<u128>(bucket_first(b), lo, hi);
        const u128 last = std::clamp<u128>(bucket_last(b), lo, hi);
        return first + (last - first) / 2;
      }
    }
  }
  return hi;  // rank beyond the count
}

// ---- WorkerShares -------------------------------------------------------------------------------

WorkerShare& WorkerShares::slow(std::uint64_t id) {
  if (id < kDirect) {
    // add reaches this only for ids at or past the vector's end, so the resize always grows it.
    // The new entries have count 0 and stand for ids never seen, which at and the iterator skip.
    direct_.resize(static_cast<std::size_t>(id) + 1);
    return direct_[id];
  }
  return other_[id];
}

const WorkerShare& WorkerShares::at(std::uint64_t id) const {
  if (id < direct_.size()) {
    if (direct_[id].count == 0) throw std::out_of_range("no executions of this worker");
    return direct_[id];
  }
  return other_.at(id);
}

// ---- percentiles --------------------------------------------------------------------------------

std::size_t percentile_index(std::size_t m, double q) {
  // For example, m = 4 and q = 0.5 give 1.5, which rounds to 2. A negative product becomes 0, and
  // q above 1 is capped at m - 1.
  const double raw = std::round(static_cast<double>(m - 1) * q);
  const std::size_t index = raw <= 0.0 ? 0 : static_cast<std::size_t>(raw);
  return std::min(index, m - 1);
}

u128 percentile_ns(const LogHistogram& histogram, const DurationTally& tally, double q) {
  if (histogram.count() == 0) return 0;
  const std::size_t rank = percentile_index(static_cast<std::size_t>(histogram.count()), q);
  return histogram.value_at_rank(rank, tally.min(), tally.max());
}

}  // namespace quarn_core::time_buffer
