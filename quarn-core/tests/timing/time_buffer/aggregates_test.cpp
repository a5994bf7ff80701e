/*
 * Checks the time-buffer aggregates against plain references. DurationTally's count, sum, mean,
 * extremes and deviation are compared with figures recomputed from the value list. U256 must carry
 * correctly between its two u128 halves, and LogHistogram's bucket bounds are checked. Percentiles
 * read from a histogram and a tally together are compared with a sorted list. Merging tallies or
 * histograms must answer exactly as a single one built from all the values.
 */
#include "timing/time_buffer/aggregates.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace quarn_core::time_buffer {
namespace {

// The statistics as a list of every value gives them: exact sum, truncated mean, and the
// population standard deviation about that mean, in long double so that the reference is not
// itself the victim of the cancellation the tally avoids.
struct Reference {
  // Kept in u128 because three values near 2^64 already overflow 64 bits.
  u128 sum = 0;
  u128 mean = 0;
  // Truncated toward zero by the cast in reference().
  std::uint64_t std_dev = 0;
};
// Needs at least one value, since it divides by the count. For {1, 2}, the sum 3 gives the mean 3
// / 2 = 1.
Reference reference(const std::vector<std::uint64_t>& values) {
  Reference r;
  for (const auto v : values) r.sum += v;
  r.mean = r.sum / values.size();
  long double squares = 0;
  for (const auto v : values) {
    const long double d = static_cast<long double>(v) - static_cast<long double>(r.mean);
    squares += d * d;
  }
  // For {100, 300}: the mean is 200, the squares are 10000 + 10000, and dividing by 2 and taking
  // the root gives 100.
  r.std_dev = static_cast<std::uint64_t>(std::sqrt(squares / values.size()));
  return r;
}

TEST(DurationTally, FiguresAreExactWhereAListWouldGiveThem) {
  struct Case {
    const char* what;
    std::vector<std::uint64_t> values;
  };
  std::vector<std::uint64_t> narrow_spread;  // 1 s frames that differ by a few ns: sum(x^2) ~ 1e24
  // The offsets 0..6 repeat. Since 1000 = 142 * 7 + 6, the offsets 0 to 5 occur 143 times and 6
  // occurs 142 times.
  for (std::uint64_t i = 0; i < 1000; ++i) narrow_spread.push_back(1'000'000'000 + (i % 7));
  const std::vector<Case> cases = {
      {"one value", {42}},
      {"two values", {100, 300}},
      {"mean truncated", {1, 2}},
      {"narrow spread around a large mean", narrow_spread},
      {"values near 2^64", {UINT64_MAX, UINT64_MAX - 4, UINT64_MAX - 2}},
  };
  for (const Case& c : cases) {
    DurationTally t;
    for (const auto v : c.values) t.add(v);
    const Reference r = reference(c.values);
    EXPECT_EQ(t.count(), c.values.size()) << c.what;
    EXPECT_EQ(t.sum(), r.sum) << c.what;
    EXPECT_EQ(t.mean(), r.mean) << c.what;
    EXPECT_EQ(t.min(), *std::min_element(c.values.begin(), c.values.end())) << c.what;
    EXPECT_EQ(t.max(), *std::max_element(c.values.begin(), c.values.end())) << c.what;
    // A margin of 1 lets the two truncated square roots land on neighbouring integers.
    EXPECT_NEAR(static_cast<double>(t.std_dev()), static_cast<double>(r.std_dev), 1.0) << c.what;
  }
  // 1 s +- 3 ns: a sum of squares in double would lose the spread entirely.
  DurationTally t;
  for (const auto v : narrow_spread) t.add(v);
  // The offsets add only a few thousand to a sum of squares of order 1000 * 1e18, which is below
  // the spacing of doubles at that size. The expected 2 therefore needs sums that keep those few
  // thousand.
  EXPECT_EQ(t.std_dev(), 2u);
}

TEST(DurationTally, MergingEqualsAddingEverything) {
  // A fixed seed keeps the draw reproducible. A third of the values go to left and the rest to
  // right.
  std::mt19937_64 rng(3);
  DurationTally whole, left, right;
  for (int i = 0; i < 500; ++i) {
    const std::uint64_t v = rng() % 10'000'000;
    whole.add(v);
    (i % 3 == 0 ? left : right).add(v);
  }
  DurationTally empty;
  // Merging an empty tally must change nothing; in particular, its zero min must not win.
  left.merge(empty);
  left.merge(right);
  EXPECT_EQ(left.count(), whole.count());
  EXPECT_EQ(left.sum(), whole.sum());
  EXPECT_EQ(left.min(), whole.min());
  EXPECT_EQ(left.max(), whole.max());
  EXPECT_EQ(left.std_dev(), whole.std_dev());
  // An empty tally reports 0 for its min and its deviation.
  EXPECT_EQ(empty.min(), 0u);
  EXPECT_EQ(empty.std_dev(), 0u);
}

TEST(U256, ProductsAndSumsCarryAcrossTheHalves) {
  const u128 big = ~u128{0};
  const U256 p = U256::mul(big, UINT64_MAX);  // (2^128 - 1)(2^64 - 1) = 2^192 - 2^128 - 2^64 + 1
  // Here hi = 2^64 - 2 and lo = 2^128 - 2^64 + 1, because the -2^128 term borrows one from hi.
  EXPECT_EQ(p.hi, (u128{1} << 64) - 2);
  EXPECT_EQ(p.lo, big - (u128{1} << 64) + 2);
  U256 s{0, big};
  // Adding 1 to 2^128 - 1 overflows the low half to 0 and carries 1 into hi.
  s.add(u128{1});
  EXPECT_EQ(s, (U256{1, 0}));
  EXPECT_EQ(s.minus(U256{0, 1}), (U256{0, big}));
  EXPECT_DOUBLE_EQ(s.to_double(), 0x1p128);
  // Doubling by adding a number to itself carries out of the low half once.
  U256 twice{3, (u128{1} << 127) + 5};
  // The low half doubles to 2^128 + 10, which keeps 10 and carries 1. The high half doubles to 6,
  // and the carry makes it 7.
  twice.add(twice);
  EXPECT_EQ(twice, (U256{7, 10}));
}

TEST(LogHistogram, BucketsAreExactBelow128AndNarrowAbove) {
  // Values 0 to 127 each have a bucket of their own. Above that, a bucket's width is at most its
  // first value divided by 128.
  for (std::uint64_t v : {0ull, 1ull, 127ull}) {
    const auto b = LogHistogram::bucket_of(v);
    EXPECT_EQ(LogHistogram::bucket_first(b), v);
    EXPECT_EQ(LogHistogram::bucket_last(b), v);
  }
  std::mt19937_64 rng(11);
  std::vector<std::uint64_t> samples = {128, 129, 255, 256, 1'000'000, UINT64_MAX, UINT64_MAX / 3};
  // Shifting by a random 0 to 63 bits spreads the samples over every magnitude.
  for (int i = 0; i < 2000; ++i) samples.push_back(rng() >> (rng() % 64));
  for (const std::uint64_t v : samples) {
    const auto b = LogHistogram::bucket_of(v);
    const std::uint64_t first = LogHistogram::bucket_first(b);
    const std::uint64_t last = LogHistogram::bucket_last(b);
    ASSERT_LE(first, v);
    ASSERT_GE(last, v);
    ASSERT_LE(static_cast<double>(last - first), static_cast<double>(first) / 128.0) << v;
  }
  // Neighbouring buckets tile the line.
  for (std::uint64_t v : {127ull, 255ull, 256ull, 65'535ull, 1ull << 40}) {
    // Each case checks that the next bucket begins right after this one ends, so no gap is left.
    // 127 is the last exact bucket, so its successor must start at 128.
    const auto b = LogHistogram::bucket_of(v);
    EXPECT_EQ(LogHistogram::bucket_first(LogHistogram::bucket_of(LogHistogram::bucket_last(b) + 1)),
              LogHistogram::bucket_last(b) + 1);
  }
}

// Percentiles from the histogram against the sorted list, over several shapes of data: within
// 1/256 of the true value, exact below 128 ns and at the extremes.
TEST(LogHistogram, PercentilesStayWithinTheStatedBound) {
  std::mt19937_64 rng(5);
  std::lognormal_distribution<double> lognormal(9.0, 1.5);
  struct Case {
    const char* what;
    std::vector<std::uint64_t> values;
  };
  std::vector<Case> cases(4);
  cases[0].what = "small values, exact";
  cases[1].what = "log-normal task times";
  cases[2].what = "two clusters";
  cases[3].what = "one value";
  for (int i = 0; i < 1000; ++i) cases[0].values.push_back(rng() % 128);
  for (int i = 0; i < 20000; ++i) cases[1].values.push_back(static_cast<std::uint64_t>(lognormal(rng)) + 1);
  for (int i = 0; i < 999; ++i) cases[2].values.push_back(800 + rng() % 50);
  // One outlier at 5e9 puts the top percentile in a wide bucket, yet the q = 1.0 checks must still
  // be exact.
  cases[2].values.push_back(5'000'000'000);
  cases[3].values.push_back(123'456'789);
  for (Case& c : cases) {
    LogHistogram h;
    DurationTally t;
    for (const auto v : c.values) {
      h.add(v);
      t.add(v);
    }
    std::sort(c.values.begin(), c.values.end());
    for (const double q : {0.0, 0.5, 0.9, 0.99, 1.0}) {
      // The true percentile is the sorted value at percentile_index for this count and q.
      const double truth = static_cast<double>(c.values[percentile_index(c.values.size(), q)]);
      const double got = static_cast<double>(percentile_ns(h, t, q));
      if (truth < 128) {
        EXPECT_EQ(got, truth) << c.what << " q=" << q;
      } else {
        EXPECT_LE(std::abs(got - truth), truth / 256.0) << c.what << " q=" << q;
      }
    }
    // percentile_ns gets the tally along with the histogram. At q 0 and 1, its answer must equal
    // the smallest and the largest value exactly.
    EXPECT_EQ(percentile_ns(h, t, 0.0), c.values.front()) << c.what;
    EXPECT_EQ(percentile_ns(h, t, 1.0), c.values.back()) << c.what;
  }
}

TEST(LogHistogram, MergedAndCopiedHistogramsAnswerAsOne) {
  LogHistogram a, b, whole;
  DurationTally t;
  // v runs 1, 8, 15, ..., so odd and even values alternate between a and b.
  for (std::uint64_t v = 1; v <= 5000; v += 7) {
    (v % 2 ? a : b).add(v * 1000);
    whole.add(v * 1000);
    t.add(v * 1000);
  }
  // Only the copy is merged; a itself is not changed.
  LogHistogram copy = a;
  copy.merge(b);
  EXPECT_EQ(copy.count(), whole.count());
  for (std::uint64_t rank = 0; rank < whole.count(); rank += 37) {
    // value_at_rank takes the overall min and max. At every 37th rank, the merged copy must agree
    // with the whole.
    EXPECT_EQ(copy.value_at_rank(rank, t.min(), t.max()), whole.value_at_rank(rank, t.min(), t.max()));
  }
  // An empty histogram and tally give a count of 0 and a percentile of 0.
  EXPECT_EQ(LogHistogram().count(), 0u);
  EXPECT_EQ(percentile_ns(LogHistogram(), DurationTally(), 0.5), 0u);
}

}  // namespace
}  // namespace quarn_core::time_buffer
