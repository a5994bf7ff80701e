// The pool's job memory and its FIFO deques under contention: blocks freed on other threads come
// back to their heap and are reused, never handed out twice; half-deque steals take every job
// exactly once, also while the deque grows and its owner takes from the same end.

#include "sched/work_stealing/deque.hpp"
#include "sched/work_stealing/job_heap.hpp"
#include "sched/work_stealing/pool.hpp"

#include <gtest/gtest.h>
#include <quarn_testing/watchdog.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace quarn_core::work_stealing {
namespace {

using quarn_testing::eventually;

class JobMemoryTest : public ::testing::Test {
 protected:
  quarn_testing::Watchdog watchdog_;
};

// What the owner writes into a block before handing it over; a block handed out twice while in
// use would be overwritten under the reader (a data race under ThreadSanitizer, a wrong check
// here).
struct Stamp {
  std::uint64_t id;
  std::uint64_t check;  // ~id
};

// One owner allocates; three threads free what it hands them, one half through their batches for
// the owner's heap (free_foreign, flushed at the end), the other half one by one (free_remote).
// The hand-over carries the block from owner to freer only; the way back is the heap's own
// protocol (the counter of live blocks is relaxed). Freed blocks must be reused: the owner cuts
// no more slabs than the live blocks and the freers' batches need.
TEST_F(JobMemoryTest, BlocksFreedOnOtherThreadsComeBackAndAreReused) {
  constexpr std::size_t kFreers = 3;
  constexpr std::uint64_t kBlocks = 60000;
  constexpr std::int64_t kLive = 256;
  constexpr std::size_t kRing = 512;
  std::vector<JobHeap> heaps(1 + kFreers);
  for (std::size_t i = 0; i < heaps.size(); ++i) heaps[i].init(i, heaps.size());

  struct Ring {
    std::unique_ptr<std::atomic<Stamp*>[]> slots = std::make_unique<std::atomic<Stamp*>[]>(kRing);
  };
  std::vector<Ring> rings(kFreers);
  std::atomic<std::int64_t> live{0};
  std::atomic<bool> failed{false};

  std::vector<std::thread> freers;
  for (std::size_t f = 0; f < kFreers; ++f) {
    freers.emplace_back([&, f] {
      JobHeap& own = heaps[1 + f];
      std::uint64_t expected = f;
      for (std::uint64_t n = 0; expected < kBlocks; ++n, expected += kFreers) {
        std::atomic<Stamp*>& slot = rings[f].slots[n % kRing];
        Stamp* s = nullptr;
        while ((s = slot.load(std::memory_order_acquire)) == nullptr) std::this_thread::yield();
        slot.store(nullptr, std::memory_order_relaxed);
        if (s->id != expected || s->check != ~expected) failed.store(true, std::memory_order_relaxed);
        if (n % 2 == 0) {
          own.free_foreign(heaps[0], s);
        } else {
          heaps[0].free_remote(s);
        }
        live.fetch_sub(1, std::memory_order_relaxed);
      }
      own.flush_outgoing(heaps.data());
    });
  }

  std::vector<std::uint64_t> sent(kFreers, 0);
  for (std::uint64_t id = 0; id < kBlocks; ++id) {
    while (live.load(std::memory_order_relaxed) >= kLive) std::this_thread::yield();
    live.fetch_add(1, std::memory_order_relaxed);
    auto* s = new (heaps[0].allocate()) Stamp{id, ~id};
    const std::size_t f = id % kFreers;
    std::atomic<Stamp*>& slot = rings[f].slots[sent[f]++ % kRing];
    while (slot.load(std::memory_order_relaxed) != nullptr) std::this_thread::yield();
    slot.store(s, std::memory_order_release);
  }
  for (auto& t : freers) t.join();

  EXPECT_FALSE(failed.load());
  const std::size_t bound = (kLive + kFreers * JobHeap::kBatch) / JobHeap::kSlabBlocks + 2;
  EXPECT_LE(heaps[0].slab_count(), bound);
  // Everything is back: the owner can take kSlabBlocks * slabs blocks without cutting a slab.
  const std::size_t slabs = heaps[0].slab_count();
  for (std::size_t i = 0; i < slabs * JobHeap::kSlabBlocks; ++i) (void)heaps[0].allocate();
  EXPECT_EQ(heaps[0].slab_count(), slabs);
}

struct TestJob final : PoolJob {
  explicit TestJob(std::size_t i) : id(i) {}
  void run() override {}
  std::size_t id;
};

// The owner pushes (one by one and in batches, growing the buffer) and takes its oldest jobs
// with steal(), as the pool does with a FIFO deque; three thieves take halves into deques of
// their own and drain those. Every job is taken exactly once.
TEST_F(JobMemoryTest, HalfStealsTakeEveryJobExactlyOnce) {
  constexpr std::size_t kJobs = 100000;
  constexpr std::size_t kThieves = 3;
  std::vector<std::unique_ptr<TestJob>> jobs;
  jobs.reserve(kJobs);
  for (std::size_t i = 0; i < kJobs; ++i) jobs.push_back(std::make_unique<TestJob>(i));
  std::vector<std::atomic<int>> taken(kJobs);
  std::atomic<std::size_t> total{0};
  auto take = [&](PoolJob* job) {
    taken[static_cast<TestJob*>(job)->id].fetch_add(1, std::memory_order_relaxed);
    total.fetch_add(1, std::memory_order_relaxed);
  };

  JobDeque victim;
  std::vector<std::thread> thieves;
  for (std::size_t t = 0; t < kThieves; ++t) {
    thieves.emplace_back([&] {
      JobDeque mine;
      while (total.load(std::memory_order_relaxed) < kJobs) {
        if (PoolJob* job = victim.steal_half(mine)) {
          take(job);
          while (PoolJob* more = mine.steal()) take(more);
        }
      }
    });
  }
  std::size_t next = 0;
  while (next < kJobs) {
    if (next % 3 == 0) {
      PoolJob* batch[7];
      std::size_t n = 0;
      while (n < 7 && next < kJobs) batch[n++] = jobs[next++].get();
      victim.push_batch(batch, n);
    } else {
      victim.push(jobs[next++].get());
    }
    if (next % 5 == 0) {
      if (PoolJob* job = victim.steal()) take(job);
    }
  }
  while (PoolJob* job = victim.steal()) take(job);
  for (auto& t : thieves) t.join();

  ASSERT_EQ(total.load(), kJobs);
  for (std::size_t i = 0; i < kJobs; ++i) ASSERT_EQ(taken[i].load(), 1) << i;
}

// Through the pool: one task spawns FIFO children on its own deque; the other threads take them
// in halves. Each child runs exactly once, and children built in the pool's job memory are
// released (their destructors run) once they ran.
TEST_F(JobMemoryTest, FifoChildrenOfOneTaskRunOnceAndAreReleased) {
  constexpr int kChildren = 20000;
  WorkStealingPool::Options o;
  o.threads = 4;
  auto pool = WorkStealingPool::create(std::move(o));
  ASSERT_TRUE(pool.has_value());
  std::vector<std::atomic<int>> runs(kChildren);
  std::atomic<int> ran{0};
  auto released = std::make_shared<std::atomic<int>>(0);
  struct Tracked {
    std::shared_ptr<std::atomic<int>> released;
    Tracked(const Tracked&) = delete;
    Tracked(Tracked&& other) noexcept = default;
    explicit Tracked(std::shared_ptr<std::atomic<int>> r) : released(std::move(r)) {}
    ~Tracked() {
      if (released) released->fetch_add(1);
    }
  };
  pool->spawn([&] {
    for (int i = 0; i < kChildren; ++i) {
      pool->spawn_fifo([&runs, &ran, i, t = Tracked(released)] {
        runs[static_cast<std::size_t>(i)].fetch_add(1);
        ran.fetch_add(1);
      });
    }
  });
  ASSERT_TRUE(eventually([&] { return released->load() == kChildren; }));
  EXPECT_EQ(ran.load(), kChildren);
  for (int i = 0; i < kChildren; ++i) ASSERT_EQ(runs[static_cast<std::size_t>(i)].load(), 1) << i;
}

}  // namespace
}  // namespace quarn_core::work_stealing
