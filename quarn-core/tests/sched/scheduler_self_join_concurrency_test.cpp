// A scheduler whose last owner is released by a task on one of its own workers: that worker
// cannot be joined (it would wait for itself), so it must be detached. A failed self-join that
// is merely ignored would leave the worker neither joined nor detached, its resources held for
// the rest of the process; the worker's own detach state tells the two apart.

#include "sched/scheduler.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <quarn_testing/watchdog.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

namespace quarn_core {
namespace {

// PTHREAD_CREATE_DETACHED or PTHREAD_CREATE_JOINABLE for the calling thread.
int own_detach_state() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return -1;
  int state = -1;
  (void)pthread_attr_getdetachstate(&attr, &state);
  pthread_attr_destroy(&attr);
  return state;
}

TEST(SchedulerSelfJoin, TheWorkerThatReleasesTheLastOwnerIsDetached) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0 || CPU_COUNT(&cpus) < 2) GTEST_SKIP() << "needs 2 usable cores";
  quarn_testing::Watchdog watchdog;

  for (const auto kind : {SchedulerKind::Custom, SchedulerKind::PoolStandard}) {
    SCOPED_TRACE(static_cast<int>(kind));
    SchedulerConfig c;
    c.kind = kind;
    c.workers = 1;
    c.system_threads = 1;
    c.start = std::chrono::steady_clock::now();
    auto owner = std::make_shared<SchedulerImpl>(create_scheduler(std::move(c)));

    std::atomic<bool> main_released{false};
    std::mutex mutex;
    std::optional<int> state_after_release;
    owner->spawn(std::nullopt, 1, 0, [holder = owner, &main_released, &mutex, &state_after_release]() mutable {
      while (!main_released.load()) std::this_thread::yield();
      holder.reset();  // the last owner: the scheduler shuts down on this worker
      const int state = own_detach_state();
      std::lock_guard lock(mutex);
      state_after_release = state;
    });
    owner.reset();
    main_released.store(true);
    ASSERT_TRUE(quarn_testing::eventually([&] {
      std::lock_guard lock(mutex);
      return state_after_release.has_value();
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(*state_after_release, PTHREAD_CREATE_DETACHED);
  }
}

}  // namespace
}  // namespace quarn_core
