/*
 * Parses use_workers text into a count or a range, formats both for display, and numbers a graph's
 * distinct ranges as affinity groups. Ranges are read inclusive and stored half-open, and
 * parse_word is the one strict decimal reader for both forms. from_worker_specs drops counts and
 * checks ranges against the worker total; from_worker_ranges then sorts the distinct ranges, so
 * group ids follow range order rather than hash-set iteration, and group_of maps a spec back to
 * its id.
 */
#include "sched/worker_range.hpp"

#include "base/fatal.hpp"
#include "quarn_types/parsers.hpp"

#include <algorithm>
#include <charconv>

namespace quarn_core {

namespace {

using quarn_types::trim_whitespace;

// A decimal machine word: an optional "+" and at least one digit, nothing else; overflow fails.
std::optional<std::size_t> parse_word(std::string_view text) {
  // The '+' is dropped here because std::from_chars rejects a sign; "+" alone then fails as empty.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // The digit loop rejects blanks and signs inside the number, so from_chars fails only on
  // overflow, such as twenty nines on a 64-bit word.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::size_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

tl::expected<WorkerRange, std::string> WorkerRange::parse(std::string_view text) {
  const auto dash = text.find('-');
  // Exactly one dash: "1-2-3" fails here, while "3-" passes and fails below with an empty end.
  if (dash == std::string_view::npos || text.find('-', dash + 1) != std::string_view::npos) {
    return tl::unexpected(fmt::format("Invalid range format: '{}'. Expected 'start-end'", text));
  }
  const std::string_view first = text.substr(0, dash);
  const std::string_view second = text.substr(dash + 1);
  const auto start = parse_word(trim_whitespace(first));
  if (!start) return tl::unexpected(fmt::format("Invalid start value '{}' in range '{}'", first, text));
  const auto last = parse_word(trim_whitespace(second));
  // The stored end is exclusive: a last worker of the largest machine word has no end that fits.
  if (!last || *last == std::numeric_limits<std::size_t>::max()) {
    return tl::unexpected(fmt::format("Invalid end value '{}' in range '{}'", second, text));
  }
  if (*start > *last) {
    return tl::unexpected(fmt::format("Invalid range '{}': start {} > end {}", text, *start, *last));
  }
  // Example: "2-5" gives start 2 and end 6, four workers.
  return WorkerRange{*start, *last + 1};
}

tl::expected<WorkerRangeSpec, std::string> WorkerRangeSpec::parse(std::string_view text) {
  const std::string_view trimmed = trim_whitespace(text);
  // Any dash means a range, so "-3" fails as a range with an empty start rather than as a count.
  if (trimmed.find('-') != std::string_view::npos) {
    return WorkerRange::parse(trimmed).map([](WorkerRange r) { return WorkerRangeSpec::range(r); });
  }
  const auto count = parse_word(trimmed);
  if (!count) {
    return tl::unexpected(
        fmt::format("Invalid use_workers format '{}'. Expected count (e.g., '4') or range (e.g., '0-7')", trimmed));
  }
  if (*count == 0) return tl::unexpected(std::string("Worker count must be > 0"));
  return WorkerRangeSpec::count(*count);
}

std::string display_string(const WorkerRange& r) {
  // end - 1 undoes the exclusive end, so "2-5" displays as it was written.
  if (r.start < r.end) return fmt::format("{}-{}", r.start, r.end - 1);
  return "[empty]";
}

std::string display_string(const WorkerRangeSpec& s) {
  if (const auto* r = s.as_range()) return fmt::format("workers {}", display_string(*r));
  return fmt::format("{} workers", *s.as_count());
}

namespace {

void check_range_fits(const WorkerRange& r, std::size_t total_workers) {
  if (r.end > total_workers) {
    base::fatal("Worker range {} exceeds total workers {}", quarn_types::debug_string(r), total_workers);
  }
}

}  // namespace

WorkerAffinityConfig WorkerAffinityConfig::from_worker_specs(const absl::flat_hash_set<WorkerRangeSpec>& specs,
                                                             std::size_t total_workers) {
  std::vector<WorkerRange> ranges;
  for (const auto& spec : specs) {
    if (const auto* r = spec.as_range()) ranges.push_back(*r);
  }
  // Checking in sorted order makes the fatal error name the lowest bad range, whatever the set's
  // order.
  std::sort(ranges.begin(), ranges.end());
  for (const auto& r : ranges) check_range_fits(r, total_workers);
  return from_worker_ranges(absl::flat_hash_set<WorkerRange>(ranges.begin(), ranges.end()), total_workers);
}

WorkerAffinityConfig WorkerAffinityConfig::from_worker_ranges(absl::flat_hash_set<WorkerRange> ranges,
                                                              std::size_t total_workers) {
  WorkerAffinityConfig config;
  config.worker_to_groups.reserve(total_workers);
  // Workers outside every range still get an entry, an empty list.
  for (std::size_t w = 0; w < total_workers; ++w) config.worker_to_groups.try_emplace(w);
  std::vector<WorkerRange> sorted(ranges.begin(), ranges.end());
  std::sort(sorted.begin(), sorted.end());
  std::size_t id = 0;
  for (const auto& r : sorted) {
    check_range_fits(r, total_workers);
    // Ids start at 1 because 0 is the global group; ranges 0-3 and 2-5 get 1 and 2, and workers 2
    // and 3 list both.
    ++id;
    config.range_groups.emplace_back(id, r);
    config.range_to_group.emplace(r, id);
    for (std::size_t w = r.start; w < r.end; ++w) config.worker_to_groups[w].push_back(id);
  }
  return config;
}

std::size_t WorkerAffinityConfig::group_of(const WorkerRangeSpec* spec) const {
  if (spec == nullptr) return 0;
  const auto* r = spec->as_range();
  if (r == nullptr) return 0;
  const auto it = range_to_group.find(*r);
  return it == range_to_group.end() ? 0 : it->second;
}

}  // namespace quarn_core
