/*
 * Tests the split of a CPU list into a main core and consecutive runs for system, receiver and
 * worker threads. allocate_cores_from takes the core ids, an offset and three requested counts,
 * and returns the sorted ids, start positions into them and the thread counts. It logs one warning
 * when the offset cannot be kept or the counts are scaled down. Impossible inputs end in a
 * FatalError. allocate_cores does the same with the cores taken from the process affinity.
 */
#include "sched/core_alloc.hpp"

#include "base/fatal.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <quarn_testing/log_events.hpp>

#include <limits>
#include <numeric>
#include <string>
#include <vector>

namespace quarn_core {
namespace {

using base::Event;
using base::Level;
using base::LogCapture;
using quarn_testing::HasLogFields;
using quarn_testing::LogEvent;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds the contiguous list 0..n-1; for example iota_cores(3) gives {0, 1, 2}.
std::vector<std::size_t> iota_cores(std::size_t n) {
  std::vector<std::size_t> v(n);
  std::iota(v.begin(), v.end(), 0);
  return v;
}

// The inputs (core list, offset and system, receiver and worker counts) come first, then the
// expected result. The start fields are positions in the sorted core list, while main_core is a
// cpu id.
struct SplitCase {
  std::string name;
  std::vector<std::size_t> cores;
  std::size_t offset, s, r, w;
  std::optional<std::size_t> main_core;
  std::size_t system_start, system_threads, receiver_start, receiver_threads, worker_start, worker_threads;
  std::string warn;  // expected WARN message, empty: none
};

// Trace of "receivers between": 8 cores, offset 1 and 1+2+3 threads leave one core spare, so the
// main core is cpu 1, system is at 2, receivers at 3-4 and workers at 5-7.
TEST(CoreAllocation, SplitTable) {
  const auto max = std::numeric_limits<std::size_t>::max();
  // Trace of "counts overflow": 1 system thread with unbounded receivers and workers on 8 cores
  // ends as 1 system, 3 receivers and 4 workers, at positions 1, 2 and 4.
  const std::vector<SplitCase> cases = {
      {"main core reserved", iota_cores(8), 0, 1, 0, 4, 0, 1, 1, 2, 0, 2, 4, ""},
      {"offset fills exactly", iota_cores(8), 3, 1, 0, 4, std::nullopt, 3, 1, 4, 0, 4, 4, ""},
      {"offset does not fit", iota_cores(8), 4, 1, 0, 4, std::nullopt, 0, 1, 1, 0, 1, 4,
       "cannot honor core_offset, using offset 0 instead"},
      {"receivers between", iota_cores(8), 1, 1, 2, 3, 1, 2, 1, 3, 2, 5, 3, ""},
      {"over-subscription", iota_cores(4), 0, 2, 2, 2, std::nullopt, 0, 1, 1, 1, 2, 2,
       "over-subscription: scaling down thread counts"},
      // One core left after the system thread: one receiver shares it with the worker.
      {"two cores, many receivers", iota_cores(2), 0, 1, 4, 5, std::nullopt, 0, 1, 1, 1, 1, 1,
       "over-subscription: scaling down thread counts"},
      {"two cores, one receiver, one worker", iota_cores(2), 0, 1, 1, 1, std::nullopt, 0, 1, 1, 1, 1, 1,
       "over-subscription: scaling down thread counts"},
      {"two cores, no receiver", iota_cores(2), 0, 1, 0, 2, std::nullopt, 0, 1, 1, 0, 1, 1,
       "over-subscription: scaling down thread counts"},
      {"three cores", iota_cores(3), 0, 2, 0, 4, std::nullopt, 0, 1, 1, 0, 1, 2,
       "over-subscription: scaling down thread counts"},
      {"gapped cores", {7, 2, 6, 3}, 0, 1, 0, 2, 2, 1, 1, 2, 0, 2, 2, ""},
      // Sums that do not fit a machine word do not fit the cores either.
      {"offset overflows", iota_cores(8), max, 1, 0, 4, std::nullopt, 0, 1, 1, 0, 1, 4,
       "cannot honor core_offset, using offset 0 instead"},
      {"counts overflow", iota_cores(8), 0, 1, max, max, std::nullopt, 0, 1, 1, 3, 4, 4,
       "over-subscription: scaling down thread counts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    const auto a = allocate_cores_from(c.cores, c.offset, c.s, c.r, c.w);
    // The allocation hands back the ids in ascending order, whatever order they came in.
    auto sorted = c.cores;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(a.cores, sorted);
    EXPECT_EQ(a.main_core, c.main_core);
    EXPECT_EQ(a.system_core_start, c.system_start);
    EXPECT_EQ(a.system_threads, c.system_threads);
    EXPECT_EQ(a.receiver_core_start, c.receiver_start);
    EXPECT_EQ(a.receiver_threads, c.receiver_threads);
    EXPECT_EQ(a.worker_core_start, c.worker_start);
    EXPECT_EQ(a.worker_threads, c.worker_threads);
    // Only Warn events are compared, so log lines of other levels do not change the outcome; an
    // empty warn expects none.
    std::vector<Event> warns;
    for (const auto& e : capture.events()) {
      if (e.level == Level::Warn) warns.push_back(e);
    }
    if (c.warn.empty()) {
      EXPECT_THAT(warns, IsEmpty());
    } else {
      EXPECT_THAT(warns, ElementsAre(LogEvent(Level::Warn, "quarn_core::core_alloc", c.warn)));
    }
  }
}

// From {2,3,6,7} the main core is cpu 2 (position 0). System and worker starts are positions, so
// cores[] or worker_core() turns them into ids 3, 6 and 7.
TEST(CoreAllocation, GappedCoresMapPositionsToCpuIds) {
  const auto a = allocate_cores_from({2, 3, 6, 7}, 0, 1, 0, 2);
  EXPECT_EQ(a.main_core, std::optional<std::size_t>(2));
  EXPECT_EQ(a.cores[a.system_core_start], 3u);
  EXPECT_EQ(a.worker_core(0), 6u);
  EXPECT_EQ(a.worker_core(1), 7u);
}

TEST(CoreAllocation, WarningsCarryTheirFields) {
  {
    LogCapture capture;
    (void)allocate_cores_from(iota_cores(8), 4, 1, 0, 4);
    EXPECT_THAT(capture.events(), ElementsAre(HasLogFields({{"core_offset", "4"}})));
  }
  {
    LogCapture capture;
    (void)allocate_cores_from(iota_cores(4), 0, 2, 2, 2);
    EXPECT_THAT(capture.events(), ElementsAre(HasLogFields({{"requested", "6"},
                                                            {"available", "4"},
                                                            {"actual_system", "1"},
                                                            {"actual_receivers", "1"},
                                                            {"actual_workers", "2"}})));
  }
  {
    // The requested total is reported in full even beyond a machine word.
    LogCapture capture;
    const auto max = std::numeric_limits<std::size_t>::max();
    (void)allocate_cores_from(iota_cores(4), 0, max, max, 2);
    // The requested total is max + max + 2, which is 2^65, printed without wrapping.
    EXPECT_THAT(capture.events(), ElementsAre(HasLogFields({{"requested", "36893488147419103232"}})));
  }
}

// Both 0 and 1 cores fail with the core count found given in the message.
TEST(CoreAllocation, TooFewCoresIsFatal) {
  for (std::size_t n : {0u, 1u}) {
    try {
      (void)allocate_cores_from(iota_cores(n), 0, 1, 0, 1);
      FAIL() << "expected a fatal error";
    } catch (const base::FatalError& e) {
      EXPECT_EQ(e.message(),
                "Insufficient cores: need minimum 2 cores (1 system + 1 worker), found " + std::to_string(n));
    }
  }
}

TEST(CoreAllocation, SplitWithoutWorkerOrSystemThreadIsFatal) {
  struct Case {
    std::size_t s, r, w;
    std::string message;
  };
  const std::vector<Case> cases = {
      {1, 0, 0,
       "Invalid core allocation: need at least 1 system thread and 1 worker thread, got 1 system and 0 worker threads"},
      {0, 1, 4,
       "Invalid core allocation: need at least 1 system thread and 1 worker thread, got 0 system and 4 worker threads"},
      {0, 0, 0,
       "Invalid core allocation: need at least 1 system thread and 1 worker thread, got 0 system and 0 worker threads"},
  };
  // Each case fails because it lacks a system thread or a worker thread, even when 8 cores are
  // free.
  for (const auto& c : cases) {
    try {
      (void)allocate_cores_from(iota_cores(8), 0, c.s, c.r, c.w);
      FAIL() << "expected a fatal error";
    } catch (const base::FatalError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // Over-subscription always leaves one of each, even when none was asked for.
  const auto a = allocate_cores_from(iota_cores(4), 0, 0, 0, 10);
  EXPECT_EQ(a.system_threads, 1u);
  EXPECT_EQ(a.worker_threads, 3u);
}

// Skipped below two usable cores, where the allocation would be fatal. Otherwise the ids must
// match the process affinity exactly.
TEST(CoreAllocation, ReadsTheCallingThreadsAffinity) {
  const auto usable = base::process_affinity_cpus();
  if (usable.size() < 2) GTEST_SKIP() << "needs 2 usable cores";
  const auto a = allocate_cores(0, 1, 0, 1);
  EXPECT_EQ(a.cores, usable);
}

}  // namespace
}  // namespace quarn_core
