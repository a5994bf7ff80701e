/*
 * Tests how worker ranges and worker specs are read from text, printed, ordered and hashed, and
 * how the affinity configuration numbers range groups and maps each worker to them. Text is
 * inclusive ("0-7"), while a WorkerRange holds a half-open start and end, so each expected end is
 * one past the last worker written. Parsing returns either a value or an error string, and the
 * string is compared word for word. A range that reaches past the worker total is instead thrown
 * as base::FatalError.
 */
#include "sched/worker_range.hpp"

#include "base/fatal.hpp"

#include <gtest/gtest.h>

#include <quarn_types/text_forms.hpp>

#include <string>
#include <vector>

namespace quarn_core {
namespace {

using quarn_types::debug_string;

// One parse case: the input, and either the half-open range it must give or nullopt with the exact
// error text.
struct RangeCase {
  std::string text;
  std::optional<WorkerRange> range;  // nullopt: error
  std::string error;
};

TEST(WorkerRange, ParsesInclusiveTextsAndReportsEachError) {
  // White space, including U+00A0, is trimmed around each number, and a leading '+' is accepted,
  // but hex is not. Error texts quote the untrimmed piece, as ' x ' shows. "-5" splits into an
  // empty start, so the minus is never read as a sign. The end 18446744073709551614 becomes the
  // exclusive end 2^64 - 1, the largest that fits.
  const std::vector<RangeCase> cases = {
      {"0-7", WorkerRange{0, 8}, ""},
      {"3-3", WorkerRange{3, 4}, ""},
      {" 0 - 7 ", WorkerRange{0, 8}, ""},
      {"+2-+5", WorkerRange{2, 6}, ""},
      {"\t1-\u00a02", WorkerRange{1, 3}, ""},  // Unicode white space around the numbers
      {"0-18446744073709551614", WorkerRange{0, 18446744073709551615ULL}, ""},
      {"7-3", std::nullopt, "Invalid range '7-3': start 7 > end 3"},
      {"7", std::nullopt, "Invalid range format: '7'. Expected 'start-end'"},
      {"0-7-9", std::nullopt, "Invalid range format: '0-7-9'. Expected 'start-end'"},
      {"-5", std::nullopt, "Invalid start value '' in range '-5'"},
      {" x -5", std::nullopt, "Invalid start value ' x ' in range ' x -5'"},
      {"1- y", std::nullopt, "Invalid end value ' y' in range '1- y'"},
      {"1-", std::nullopt, "Invalid end value '' in range '1-'"},
      {"0x1-2", std::nullopt, "Invalid start value '0x1' in range '0x1-2'"},
      // An overlong encoding of a blank is no white space.
      {"\xC0\xA0"
       "1-2",
       std::nullopt,
       "Invalid start value '\xC0\xA0"
       "1' in range '\xC0\xA0"
       "1-2'"},
      {"18446744073709551616-1", std::nullopt,
       "Invalid start value '18446744073709551616' in range '18446744073709551616-1'"},
      // The largest machine word as the last worker has no exclusive end: refused, never wrapped.
      {"0-18446744073709551615", std::nullopt,
       "Invalid end value '18446744073709551615' in range '0-18446744073709551615'"},
  };
  // SCOPED_TRACE tags any failure in this iteration with the input text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = WorkerRange::parse(c.text);
    if (c.range) {
      // The streamed error() is evaluated only when the assertion fails, that is, when got holds
      // an error, so it never reads an error that is not there.
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *c.range);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

// Display prints the inclusive last worker, end - 1, so {3, 4} reads "3-3". Any range whose end is
// at or below its start, reversed ones included, prints "[empty]". The debug forms show the raw
// half-open fields.
TEST(WorkerRange, DisplayAndDebugForms) {
  EXPECT_EQ(fmt::format("{}", WorkerRange{0, 8}), "0-7");
  EXPECT_EQ(fmt::format("{}", WorkerRange{3, 4}), "3-3");
  EXPECT_EQ(fmt::format("{}", WorkerRange{4, 4}), "[empty]");
  EXPECT_EQ(fmt::format("{}", WorkerRange{5, 2}), "[empty]");
  EXPECT_EQ(debug_string(WorkerRange{0, 8}), "WorkerRange { start: 0, end: 8 }");
  EXPECT_EQ(fmt::format("{}", WorkerRangeSpec::count(4)), "4 workers");
  EXPECT_EQ(fmt::format("{}", WorkerRangeSpec::range({0, 8})), "workers 0-7");
  EXPECT_EQ(debug_string(WorkerRangeSpec::count(4)), "Count(4)");
  EXPECT_EQ(debug_string(WorkerRangeSpec::range({0, 8})), "Range(WorkerRange { start: 0, end: 8 })");
}

// Comparison is by start first, so {0, 9} sorts before {1, 2} despite its larger end.
TEST(WorkerRange, OrdersByStartThenEnd) {
  EXPECT_LT((WorkerRange{0, 9}), (WorkerRange{1, 2}));
  EXPECT_LT((WorkerRange{1, 2}), (WorkerRange{1, 3}));
}

TEST(WorkerRangeSpec, ParsesCountsAndRanges) {
  struct Case {
    std::string text;
    std::optional<WorkerRangeSpec> spec;
    std::string error;
  };
  // A bare number is a count and must be above zero. Any text with a '-' goes to range parsing and
  // keeps that error verbatim, so "-5" is reported as a bad range start. White space is trimmed
  // before quoting, so "  " is quoted as ''.
  const std::vector<Case> cases = {
      {"7", WorkerRangeSpec::count(7), ""},
      {"  4 ", WorkerRangeSpec::count(4), ""},
      {"0-7", WorkerRangeSpec::range({0, 8}), ""},
      {" 2-5 ", WorkerRangeSpec::range({2, 6}), ""},
      {"0", std::nullopt, "Worker count must be > 0"},
      {"four", std::nullopt, "Invalid use_workers format 'four'. Expected count (e.g., '4') or range (e.g., '0-7')"},
      {"  ", std::nullopt, "Invalid use_workers format ''. Expected count (e.g., '4') or range (e.g., '0-7')"},
      {"0-7-9", std::nullopt, "Invalid range format: '0-7-9'. Expected 'start-end'"},
      {"-5", std::nullopt, "Invalid start value '' in range '-5'"},
      {"0-18446744073709551615", std::nullopt,
       "Invalid end value '18446744073709551615' in range '0-18446744073709551615'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = WorkerRangeSpec::parse(c.text);
    if (c.spec) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *c.spec);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(WorkerRangeSpec, EqualSpecsCollapseInAHashSet) {
  // Five inserts collapse to three: count(4), range {0, 4} and range {0, 5}. Equality and hashing
  // must agree for this to hold.
  absl::flat_hash_set<WorkerRangeSpec> set = {WorkerRangeSpec::count(4), WorkerRangeSpec::count(4),
                                              WorkerRangeSpec::range({0, 4}), WorkerRangeSpec::range({0, 4}),
                                              WorkerRangeSpec::range({0, 5})};
  EXPECT_EQ(set.size(), 3u);
  // A count of 4 and the range 0-3 are different specs.
  EXPECT_FALSE(WorkerRangeSpec::count(4) == WorkerRangeSpec::range({0, 4}));
}

// A missing worker entry is recorded as a failure and yields an empty list, so the caller never
// dereferences end().
std::vector<std::size_t> groups_of(const WorkerAffinityConfig& c, std::size_t worker) {
  const auto it = c.worker_to_groups.find(worker);
  EXPECT_NE(it, c.worker_to_groups.end()) << "worker " << worker << " has no entry";
  return it == c.worker_to_groups.end() ? std::vector<std::size_t>{} : it->second;
}

TEST(WorkerAffinityConfig, OverlappingRangesGetGroupsInRangeOrder) {
  // The set is unordered, yet groups are numbered from 1 in range order: 0-3, that is {0, 4}, is
  // group 1, and 2-5, that is {2, 6}, is group 2. The count spec gets no group.
  const absl::flat_hash_set<WorkerRangeSpec> specs = {WorkerRangeSpec::range(*WorkerRange::parse("2-5")),
                                                      WorkerRangeSpec::range(*WorkerRange::parse("0-3")),
                                                      WorkerRangeSpec::count(3)};
  const auto c = WorkerAffinityConfig::from_worker_specs(specs, 8);
  ASSERT_EQ(c.range_groups.size(), 2u);
  EXPECT_EQ(c.range_groups[0], (std::pair<std::size_t, WorkerRange>{1, {0, 4}}));
  EXPECT_EQ(c.range_groups[1], (std::pair<std::size_t, WorkerRange>{2, {2, 6}}));
  EXPECT_EQ(c.range_to_group.at(WorkerRange{0, 4}), 1u);
  EXPECT_EQ(c.range_to_group.at(WorkerRange{2, 6}), 2u);
  EXPECT_EQ(c.worker_to_groups.size(), 8u);
  // Workers 2 and 3 lie in both ranges and list both groups. Workers 6 and 7 lie in none, yet they
  // still have an empty entry, since all 8 workers are present.
  const std::vector<std::vector<std::size_t>> expected = {{1}, {1}, {1, 2}, {1, 2}, {2}, {2}, {}, {}};
  for (std::size_t w = 0; w < 8; ++w) EXPECT_EQ(groups_of(c, w), expected[w]) << "worker " << w;

  // Group 0 stands for none: a null spec, a count, or a range that was not configured all give 0.
  EXPECT_EQ(c.group_of(nullptr), 0u);
  const auto count = WorkerRangeSpec::count(3);
  EXPECT_EQ(c.group_of(&count), 0u);
  const auto known = WorkerRangeSpec::range({2, 6});
  EXPECT_EQ(c.group_of(&known), 2u);
  const auto unknown = WorkerRangeSpec::range({1, 2});
  EXPECT_EQ(c.group_of(&unknown), 0u);
}

TEST(WorkerAffinityConfig, OnlyCountsGiveAnEmptyConfiguration) {
  // Counts alone make no groups, but each of the 4 workers still gets an empty entry.
  const auto c = WorkerAffinityConfig::from_worker_specs({WorkerRangeSpec::count(2), WorkerRangeSpec::count(5)}, 4);
  EXPECT_TRUE(c.range_groups.empty());
  EXPECT_TRUE(c.range_to_group.empty());
  ASSERT_EQ(c.worker_to_groups.size(), 4u);
  for (std::size_t w = 0; w < 4; ++w) EXPECT_TRUE(groups_of(c, w).empty());
}

TEST(WorkerAffinityConfig, RangePastTheWorkerCountIsFatal) {
  // 0-7 fits 8 workers exactly.
  EXPECT_NO_THROW(WorkerAffinityConfig::from_worker_specs({WorkerRangeSpec::range({0, 8})}, 8));
  // Both entry points are checked with the same input. The unary + turns each captureless lambda
  // into a plain function pointer, so both share one type and fit one initializer list.
  for (auto make : {+[](absl::flat_hash_set<WorkerRange> r) {
                      absl::flat_hash_set<WorkerRangeSpec> s;
                      for (auto x : r) s.insert(WorkerRangeSpec::range(x));
                      WorkerAffinityConfig::from_worker_specs(s, 8);
                    },
                    +[](absl::flat_hash_set<WorkerRange> r) { WorkerAffinityConfig::from_worker_ranges(r, 8); }}) {
    try {
      // Both {0, 9} and {9, 12} exceed 8 workers. Whatever order the hash set yields, the message
      // must name {0, 9}, printed in its debug form.
      make({WorkerRange{0, 9}, WorkerRange{9, 12}});
      // Reached only if make returned without throwing.
      FAIL() << "expected a fatal error";
    } catch (const base::FatalError& e) {
      // The first offending range in range order is named.
      EXPECT_EQ(e.message(), "Worker range WorkerRange { start: 0, end: 9 } exceeds total workers 8");
    }
  }
}

}  // namespace
}  // namespace quarn_core
