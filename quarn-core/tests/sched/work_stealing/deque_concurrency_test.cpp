// The work-stealing deque with the owner at the bottom (newest first) and thieves taking halves at
// the top: every job is taken exactly once, and a thief that looked at the deque before the owner
// took jobs from under it loses its claim.

#include "sched/work_stealing/deque.hpp"

#include <gtest/gtest.h>
#include <quarn_testing/watchdog.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace quarn_core::work_stealing {
namespace {

class DequeTest : public ::testing::Test {
 protected:
  quarn_testing::Watchdog watchdog_;
};

struct TestJob final : PoolJob {
  explicit TestJob(std::size_t i) : id(i) {}
  void run() override {}
  std::size_t id;
};

std::vector<std::unique_ptr<TestJob>> make_jobs(std::size_t n) {
  std::vector<std::unique_ptr<TestJob>> jobs;
  jobs.reserve(n);
  for (std::size_t i = 0; i < n; ++i) jobs.push_back(std::make_unique<TestJob>(i));
  return jobs;
}

std::size_t id_of(PoolJob* job) { return static_cast<TestJob*>(job)->id; }

// A thief looks at 20 jobs (it may claim the oldest 10) and stops before its claim; the owner then
// takes its 15 newest, the last of them inside the range the thief looked at. The thief's claim
// must fail, and the owner gets all 20, newest first.
TEST_F(DequeTest, ThiefThatLookedBeforeTheOwnerPoppedLosesItsClaim) {
  auto jobs = make_jobs(20);
  JobDeque deque;
  for (auto& job : jobs) deque.push(job.get(), JobDeque::Publish::kRelease);

  std::atomic<int> phase{0};  // 1: the thief looked; 2: the owner is done
  PoolJob* stolen = nullptr;
  std::thread thief([&] {
    JobDeque mine;
    stolen = deque.steal_half(mine, JobDeque::Publish::kRelease, [&] {
      phase.store(1);
      while (phase.load() != 2) std::this_thread::yield();
    });
    while (PoolJob* more = mine.pop()) ADD_FAILURE() << "the thief also got job " << id_of(more);
  });
  while (phase.load() != 1) std::this_thread::yield();
  std::vector<std::size_t> popped;
  for (int i = 0; i < 15; ++i) {
    if (PoolJob* job = deque.pop()) popped.push_back(id_of(job));
  }
  phase.store(2);
  thief.join();
  while (PoolJob* job = deque.pop()) popped.push_back(id_of(job));

  EXPECT_EQ(stolen, nullptr) << "job " << id_of(stolen) << " taken by both";
  ASSERT_EQ(popped.size(), 20U);
  for (std::size_t i = 0; i < popped.size(); ++i) EXPECT_EQ(popped[i], 19 - i);
}

// The owner pushes and pops at the bottom, holding sometimes many jobs (pops without a
// compare-exchange, buffer growth) and sometimes a few (pops that race the thieves); three thieves
// take halves into deques of their own and drain those newest first. Every job is taken exactly
// once.
TEST_F(DequeTest, HalfStealsAndOwnerPopsTakeEveryJobExactlyOnce) {
  constexpr std::size_t kJobs = 200000;
  constexpr std::size_t kThieves = 3;
  auto jobs = make_jobs(kJobs);
  std::vector<std::atomic<int>> taken(kJobs);
  std::atomic<std::size_t> total{0};
  auto take = [&](PoolJob* job) {
    taken[id_of(job)].fetch_add(1, std::memory_order_relaxed);
    total.fetch_add(1, std::memory_order_relaxed);
  };

  JobDeque victim;
  std::vector<std::thread> thieves;
  for (std::size_t t = 0; t < kThieves; ++t) {
    thieves.emplace_back([&, t] {
      JobDeque mine;
      std::size_t round = 0;
      while (total.load(std::memory_order_relaxed) < kJobs) {
        if (PoolJob* job = victim.steal_half(mine, JobDeque::Publish::kRelease, [&] {
              if (++round % (t + 2) == 0) std::this_thread::yield();
            })) {
          take(job);
          while (PoolJob* more = mine.pop()) take(more);
        }
      }
    });
  }
  std::size_t next = 0;
  std::size_t cycle = 0;
  while (next < kJobs) {
    // Alternate between a deep deque (up to 600 jobs) and a shallow one (up to 12).
    const std::size_t burst = (cycle++ % 4 == 0) ? 600 : 12;
    for (std::size_t i = 0; i < burst && next < kJobs; ++i) {
      victim.push(jobs[next++].get(), JobDeque::Publish::kRelease);
      if (i % 3 == 2) {
        if (PoolJob* job = victim.pop()) take(job);
      }
    }
    for (std::size_t i = 0; i < burst / 2; ++i) {
      if (PoolJob* job = victim.pop()) take(job);
    }
  }
  while (PoolJob* job = victim.pop()) take(job);
  for (auto& t : thieves) t.join();

  ASSERT_EQ(total.load(), kJobs);
  for (std::size_t i = 0; i < kJobs; ++i) ASSERT_EQ(taken[i].load(), 1) << i;
}

}  // namespace
}  // namespace quarn_core::work_stealing
