// Bulk tasks chosen by measured node cost: the cost table itself, and a run in which the releases
// of a cheap node go out in bulk. (Bulk releases beside node conditions: the random graph test.)

#include "../frame_harness.hpp"
#include "runtime/exec/node_cost.hpp"

#include <quarn_testing/watchdog.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace quarn_core::runtime::testing {
namespace {

using std::chrono::nanoseconds;

TEST(NodeCosts, ANodeIsCheapOnlyOnceMeasuredBelowTheBound) {
  NodeCosts costs({true, true, false});
  EXPECT_FALSE(costs.cheap(0)) << "never measured";
  EXPECT_EQ(costs.mean_ns(0), NodeCosts::kUnknown);

  costs.record(0, nanoseconds(64 * 20), 64);  // 20 ns an instance
  EXPECT_TRUE(costs.cheap(0));
  EXPECT_EQ(costs.mean_ns(0), 20u);

  EXPECT_TRUE(costs.may_run_inline(0));

  costs.record(1, nanoseconds(5000), 1);
  EXPECT_FALSE(costs.cheap(1));
  EXPECT_FALSE(costs.may_run_inline(1));

  // Cheap, but bound to a worker range or another priority: never kept by the worker that released it.
  costs.record(2, nanoseconds(10), 1);
  EXPECT_TRUE(costs.cheap(2));
  EXPECT_FALSE(costs.may_run_inline(2));
  costs = NodeCosts({true, true, false});

  // A node that becomes slow stops being cheap within a few tens of samples.
  for (int k = 0; k < 40; ++k) costs.record(0, nanoseconds(10000), 1);
  EXPECT_FALSE(costs.cheap(0));

  // Nothing counts from an empty measurement, an index out of range or a clock that went back.
  costs.record(2, nanoseconds(100), 0);
  EXPECT_EQ(costs.mean_ns(2), NodeCosts::kUnknown);
  costs.record(7, nanoseconds(100), 1);
  EXPECT_FALSE(costs.cheap(7));
  costs.record(2, nanoseconds(-5), 1);
  EXPECT_EQ(costs.mean_ns(2), 0u);
  // A huge measurement stays a measurement.
  costs.record(2, nanoseconds(std::int64_t{1} << 40), 1);
  EXPECT_NE(costs.mean_ns(2), NodeCosts::kUnknown);
}

// A release is split only where each part carries a chunk of measured work.
TEST(NodeCosts, AReleaseGoesOutAsOnePartPerChunkOfWorkUpToTheWorkers) {
  NodeCosts costs({true, true});
  EXPECT_EQ(costs.bulk_parts(0, 64, 4), 4u) << "unmeasured: one part per worker";
  costs.record(0, nanoseconds(20), 1);
  struct Case {
    std::size_t instances, workers, parts;
  };
  for (const Case c : {Case{64, 4, 1}, Case{400, 4, 1}, Case{800, 4, 2}, Case{1024, 4, 2}, Case{4096, 4, 4},
                       Case{4096, 0, 1}, Case{1 << 20, 8, 8}}) {
    EXPECT_EQ(costs.bulk_parts(0, c.instances, c.workers), c.parts) << c.instances << " on " << c.workers;
  }
}

// A costly node's release goes out in parts of about kCostlyPartNs of measured work, at least one
// per worker; not at all where a part would hold one instance or the workers take one each.
TEST(NodeCosts, ACostlyReleaseGoesOutAsOnePartPerPartOfWorkAtLeastOnePerWorker) {
  struct Case {
    std::int64_t mean_ns;  // 0: not measured
    std::size_t instances, workers, parts;
  };
  for (const Case c : {Case{0, 64, 4, 0}, Case{999, 64, 4, 0}, Case{1000, 64, 4, 8}, Case{1000, 1024, 4, 128},
                       Case{1000, 20, 4, 4}, Case{1000, 5, 4, 4}, Case{1000, 4, 4, 0}, Case{1000, 64, 0, 0},
                       Case{1000, 64, 16, 16}, Case{1100, 64, 4, 10}, Case{3000, 64, 4, 32}, Case{4000, 64, 4, 0},
                       Case{10000, 1024, 4, 0}}) {
    NodeCosts costs({true});
    if (c.mean_ns != 0) costs.record(0, nanoseconds(c.mean_ns), 1);
    EXPECT_EQ(costs.costly_parts(0, c.instances, c.workers), c.parts)
        << c.mean_ns << " ns x " << c.instances << " on " << c.workers;
  }
}

TEST(NodeCosts, AWorkerSamplesOneSingleTaskInThePeriod) {
  std::size_t sampled = 0;
  for (std::uint32_t k = 0; k < NodeCosts::kSampleEvery * 10; ++k) sampled += NodeCosts::sample_this_task() ? 1 : 0;
  EXPECT_EQ(sampled, 10u);
}

std::string tick_node(std::size_t tag, std::string_view name, std::size_t factor, std::string_view rest = "") {
  return fmt::format(
      R"({{"name": "{}", "factor": {}, "function": "tick", "args": [{{"type": "usize", "value": "{}"}}, )"
      R"({{"type": "$ref", "value": "$index"}}{}}})",
      name, factor, tag, rest);
}

// A wide cheap fan-out with many frames: once the mids are measured cheap their releases go out
// in bulk, and every instance still runs once a frame with the sink seeing every input.
TEST(BulkReleases, ChosenBulkKeepsEveryInstanceOncePerFrame) {
  quarn_testing::Watchdog watchdog;
  const std::string json =
      R"({"nodes": [)" + tick_node(0, "a", 1, "]") + ", " +
      tick_node(1, "m", 64, R"(, {"type": "$res", "predecessor": {"name": "a", "indexes": "0"}}])") + ", " +
      tick_node(2, "z", 1, R"(, {"type": "$res", "predecessor": {"name": "m", "indexes": "0-63"}}])") + "]}";
  for (std::size_t slots : {1, 4}) {
    SCOPED_TRACE(fmt::format("{} slots", slots));
    PROBE.reset();
    HarnessConfig cfg;
    cfg.workers = 3;
    cfg.slots = slots;
    FrameHarness h(json, cfg);
    const std::size_t frames = QUARN_RACE_HOOKS ? 100 : 1000;
    ASSERT_TRUE(h.run(frames));
    for (std::size_t i = 0; i < 64; ++i) ASSERT_EQ(PROBE.runs_of(1, i), frames) << "m instance " << i;
    // m[i] = i + 1 + a[0] with a[0] = 1; z = 0 + 1 + the sum of the m results.
    EXPECT_EQ(PROBE.sums[2].load(), frames * (1 + (64 * 65 / 2 + 64)));
    const NodeCosts& costs = *h.shared().node_costs;
    EXPECT_NE(costs.mean_ns(1), NodeCosts::kUnknown) << "the mids were never measured";
  }
}

}  // namespace
}  // namespace quarn_core::runtime::testing
