#include "sched/custom_scheduler/channels.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <variant>

namespace quarn_core::custom_scheduler {
namespace {

Job node_job(std::size_t id) {
  NodeTaskDesc d;
  d.info.index = id;
  return Job(std::in_place_type<NodeTaskDesc>, d);
}

std::size_t id_of(const Job& job) { return std::get<NodeTaskDesc>(job).info.index; }

// A worker runs a chain on its own local queue of priority 1 (each job sends the next there) and
// looks at other queues in between, as its polls do: the queue of priority 0 before, that of
// priority 2 when a poll finds nothing. However many looks at other queues come between, a job
// sent to the shared queue of priority 1 is taken within a bounded number of looks at that queue.
TEST(ChannelSetTake, AChainOnTheOwnQueueLeavesTheSharedQueueItsTurn) {
  struct Case {
    const char* name;
    std::size_t looks_before;  // looks at other queues before each look at queue 1
    std::size_t warm_up;       // looks at other queues once, before the chain starts
  };
  const Case cases[] = {
      {"one look before, none ahead", 1, 0},    {"one look before, one ahead", 1, 1},
      {"one look before, two ahead", 1, 2},     {"two looks before, one ahead", 2, 1},
      {"three looks before, none ahead", 3, 0},
  };
  constexpr std::size_t kOutside = 1'000'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelSet set;
    const std::size_t servers[] = {0};
    set.add_local_queues(servers, 1);
    for (std::size_t i = 0; i < c.warm_up; ++i) ASSERT_FALSE(set.take(i % 2 == 0 ? 0 : 2, 0, false));
    ASSERT_TRUE(set.send(1, node_job(0), 0));
    ASSERT_TRUE(set.send(1, node_job(kOutside)));
    bool outside_taken = false;
    std::size_t looks = 0;
    for (; looks < 4 * ChannelSet::kSharedFirst && !outside_taken; ++looks) {
      for (std::size_t i = 0; i < c.looks_before; ++i) ASSERT_FALSE(set.take(i % 2 == 0 ? 0 : 2, 0, false));
      std::optional<Job> job = set.take(1, 0, false);
      ASSERT_TRUE(job);
      if (id_of(*job) == kOutside) {
        outside_taken = true;
      } else {
        ASSERT_TRUE(set.send(1, node_job(id_of(*job) + 1), 0));
      }
    }
    EXPECT_TRUE(outside_taken) << "the shared job still waits after " << looks << " looks at its queue";
  }
}

}  // namespace
}  // namespace quarn_core::custom_scheduler
