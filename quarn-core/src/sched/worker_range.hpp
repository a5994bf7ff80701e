#pragma once
// Worker restrictions of graph nodes: a worker count or an inclusive range of worker indices
// ("0-7"), and the affinity groups that the distinct ranges of a graph become.

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>
#include <fmt/format.h>
#include <quarn_types/text_forms.hpp>
#include <tl/expected.hpp>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quarn_core {

// Half-open range of worker indices: covers start .. end - 1.
struct WorkerRange {
  std::size_t start = 0;
  std::size_t end = 0;

  // Reads "start-end" (both inclusive, blanks around the numbers allowed).
  static tl::expected<WorkerRange, std::string> parse(std::string_view text);

  // Number of workers covered (0 for an empty range).
  std::size_t size() const noexcept { return end > start ? end - start : 0; }

  friend bool operator==(const WorkerRange&, const WorkerRange&) = default;
  friend auto operator<=>(const WorkerRange&, const WorkerRange&) = default;

  template <class H>
  friend H AbslHashValue(H h, const WorkerRange& r) {
    return H::combine(std::move(h), r.start, r.end);
  }
};

// A node's `use_workers` restriction: a worker count or a range.
class WorkerRangeSpec {
 public:
  struct Count {
    std::size_t workers = 0;
    friend bool operator==(const Count&, const Count&) = default;
  };

  static WorkerRangeSpec count(std::size_t workers) { return WorkerRangeSpec(Count{workers}); }
  static WorkerRangeSpec range(WorkerRange r) { return WorkerRangeSpec(r); }

  // A text with a "-" is read as a range; otherwise as a worker count above 0.
  static tl::expected<WorkerRangeSpec, std::string> parse(std::string_view text);

  bool is_count() const noexcept { return std::holds_alternative<Count>(value_); }
  bool is_range() const noexcept { return std::holds_alternative<WorkerRange>(value_); }
  // The count, or nullopt for a range.
  std::optional<std::size_t> as_count() const noexcept {
    if (const auto* c = std::get_if<Count>(&value_)) return c->workers;
    return std::nullopt;
  }
  // The range, or nullptr for a count.
  const WorkerRange* as_range() const noexcept { return std::get_if<WorkerRange>(&value_); }

  const std::variant<Count, WorkerRange>& value() const noexcept { return value_; }

  friend bool operator==(const WorkerRangeSpec&, const WorkerRangeSpec&) = default;

  template <class H>
  friend H AbslHashValue(H h, const WorkerRangeSpec& s) {
    if (const auto* c = std::get_if<Count>(&s.value_)) return H::combine(std::move(h), 0, c->workers);
    const auto& r = std::get<WorkerRange>(s.value_);
    return H::combine(std::move(h), 1, r);
  }

 private:
  explicit WorkerRangeSpec(std::variant<Count, WorkerRange> v) : value_(v) {}
  std::variant<Count, WorkerRange> value_;
};

// The affinity groups of a graph: one group per distinct worker range, ids 1, 2, ... in range
// order. Group 0 is the global group and appears in none of the fields.
struct WorkerAffinityConfig {
  // (group id, range), ordered by range; ids 1, 2, 3, ...
  std::vector<std::pair<std::size_t, WorkerRange>> range_groups;
  absl::flat_hash_map<WorkerRange, std::size_t> range_to_group;
  // Every worker 0 .. total - 1 has an entry: the ids of the groups covering it, ascending.
  absl::flat_hash_map<std::size_t, std::vector<std::size_t>> worker_to_groups;

  // Count specs play no part; a range reaching past `total_workers` is a fatal error.
  static WorkerAffinityConfig from_worker_specs(const absl::flat_hash_set<WorkerRangeSpec>& specs,
                                                std::size_t total_workers);
  static WorkerAffinityConfig from_worker_ranges(absl::flat_hash_set<WorkerRange> ranges, std::size_t total_workers);

  // The group id of a node's spec: its range's id, 0 for no spec, a count or an unknown range.
  std::size_t group_of(const WorkerRangeSpec* spec) const;
};

// Display forms: "0-7" ("[empty]" for an empty range); "4 workers" / "workers 0-7".
std::string display_string(const WorkerRange& r);
std::string display_string(const WorkerRangeSpec& s);

}  // namespace quarn_core

template <>
struct fmt::formatter<quarn_core::WorkerRange> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quarn_core::WorkerRange& r, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(quarn_core::display_string(r), ctx);
  }
};

template <>
struct fmt::formatter<quarn_core::WorkerRangeSpec> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quarn_core::WorkerRangeSpec& s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(quarn_core::display_string(s), ctx);
  }
};

// Debug forms: WorkerRange { start: 0, end: 8 }; Count(4) / Range(WorkerRange { start: 0, end: 8 }).
template <>
struct quarn_types::DebugForm<quarn_core::WorkerRange> {
  static void write(std::string& out, const quarn_core::WorkerRange& r) {
    quarn_types::DebugRecord(out, "WorkerRange").field("start", r.start).field("end", r.end).finish();
  }
};

template <>
struct quarn_types::DebugForm<quarn_core::WorkerRangeSpec> {
  static void write(std::string& out, const quarn_core::WorkerRangeSpec& s) {
    if (const auto* r = s.as_range()) {
      quarn_types::DebugTuple(out, "Range").field(*r).finish();
    } else {
      quarn_types::DebugTuple(out, "Count").field(*s.as_count()).finish();
    }
  }
};
