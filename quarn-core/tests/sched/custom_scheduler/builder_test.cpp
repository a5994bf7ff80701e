/*
 * Tests how the custom scheduler builder turns worker affinity ranges into worker groups. Each
 * case applies ranges and a worker count to a fresh builder, then compares the groups and the
 * builder's captured log lines with expected lists. One helper reduces the groups to (worker
 * count, group id) pairs while checking defaults shared by every group. Another flattens the
 * builder's log events into "LEVEL message key=value" strings. A second test goes through
 * from_config instead.
 */
#include "sched/custom_scheduler/builder.hpp"

#include "base/log.hpp"

#include <absl/container/flat_hash_set.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quarn_core::custom_scheduler {
namespace {

// Only the two attributes the cases compare; the defaulted equality lets EXPECT_EQ compare whole
// vectors of them.
struct GroupShape {
  std::size_t num_workers;
  std::size_t group_id;
  friend bool operator==(const GroupShape&, const GroupShape&) = default;
};

// Each group is also checked for 64 spin iterations, global serving on and no core set, so the
// cases need list only sizes and ids.
std::vector<GroupShape> shapes(const CustomSchedulerBuilder& b) {
  std::vector<GroupShape> out;
  for (const auto& g : b.groups()) {
    EXPECT_EQ(g.spin_iterations, 64u);
    EXPECT_TRUE(g.serve_global);
    EXPECT_FALSE(g.cores.has_value());
    out.push_back({g.num_workers, g.group_id});
  }
  return out;
}

// "message field=value ..." of the builder's events, in order.
std::vector<std::string> builder_events(const base::LogCapture& cap) {
  std::vector<std::string> out;
  for (const auto& e : cap.events()) {
    if (e.target != "quarn_core::custom_scheduler::builder") continue;
    // Any level other than Warn is written as INFO.
    std::string line = std::string(e.level == base::Level::Warn ? "WARN " : "INFO ") + e.message;
    for (const auto& f : e.fields) line += " " + f.key + "=" + f.value;
    out.push_back(line);
  }
  return out;
}

struct AffinityCase {
  const char* name;
  std::vector<WorkerRange> ranges;
  std::size_t workers;
  std::vector<GroupShape> groups;
  std::vector<std::string> events;
};

TEST(CustomSchedulerBuilder, AffinityRangesBecomeWorkerGroups) {
  // The global group gets the workers outside every range. With 8 workers, range 0-4 leaves 4, and
  // ranges 2-6 and 0-4 together cover 0-6, leaving 2. Ranges covering all requested workers, or
  // more, leave it 0 and log a warning.
  const AffinityCase cases[] = {
      {"one range of eight workers",
       {{0, 4}},
       8,
       {{4, 0}, {4, 1}},
       {"INFO configuring global worker group global_worker_count=4",
        "INFO configuring range group group_id=1 start=0 end=4"}},
      {"overlapping ranges",
       {{2, 6}, {0, 4}},
       8,
       {{2, 0}, {4, 1}, {4, 2}},
       {"INFO configuring global worker group global_worker_count=2",
        "INFO configuring range group group_id=1 start=0 end=4",
        "INFO configuring range group group_id=2 start=2 end=6"}},
      {"every worker in a range",
       {{0, 4}},
       4,
       {{0, 0}, {4, 1}},
       {"WARN all workers assigned to ranges; global tasks handled by range workers",
        "INFO configuring range group group_id=1 start=0 end=4"}},
      {"ranges covering more workers than requested",
       {{0, 6}},
       4,
       {{0, 0}, {6, 1}},
       {"WARN all workers assigned to ranges; global tasks handled by range workers",
        "INFO configuring range group group_id=1 start=0 end=6"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::LogCapture cap;
    // The ranges pass through a hash set, yet the expected ids follow range start: 0-4 is group 1
    // even when listed second.
    absl::flat_hash_set<WorkerRange> set(c.ranges.begin(), c.ranges.end());
    CustomSchedulerBuilder b(std::chrono::steady_clock::now(), 0, 1, 0, nullptr, false);
    b.with_affinity_groups(WorkerAffinityConfig::from_worker_ranges(std::move(set), 8), c.workers);
    EXPECT_EQ(shapes(b), c.groups);
    EXPECT_EQ(builder_events(cap), c.events);
  }
}

TEST(CustomSchedulerBuilder, FromConfigMakesOneGlobalGroupWithoutRanges) {
  SchedulerConfig no_affinity;
  no_affinity.workers = 6;
  no_affinity.kind = SchedulerKind::Custom;
  EXPECT_EQ(shapes(CustomSchedulerBuilder::from_config(std::move(no_affinity))), (std::vector<GroupShape>{{6, 0}}));

  SchedulerConfig counts_only;
  counts_only.workers = 3;
  // A count-only spec names no range, so no range group is made and all 3 workers stay global.
  counts_only.affinity = WorkerAffinityConfig::from_worker_specs({WorkerRangeSpec::count(2)}, 3);
  EXPECT_EQ(shapes(CustomSchedulerBuilder::from_config(std::move(counts_only))), (std::vector<GroupShape>{{3, 0}}));

  SchedulerConfig ranges;
  ranges.workers = 8;
  ranges.affinity = WorkerAffinityConfig::from_worker_specs({WorkerRangeSpec::range({4, 8})}, 8);
  // Range 4-8 of 8 workers leaves workers 0-3, that is 4, in the global group 0.
  EXPECT_EQ(shapes(CustomSchedulerBuilder::from_config(std::move(ranges))), (std::vector<GroupShape>{{4, 0}, {4, 1}}));
}

}  // namespace
}  // namespace quarn_core::custom_scheduler
