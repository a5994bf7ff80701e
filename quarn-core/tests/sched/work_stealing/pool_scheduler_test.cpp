#include "sched/work_stealing/pool_scheduler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

namespace quarn_core::work_stealing {
namespace {

[[noreturn]] void start_a_worker_on_cpu_2000() {
  PoolScheduler::Options o;
  o.usable_cores = std::vector<std::size_t>{0, 1, 2000};
  o.system_threads = 1;
  o.workers = 1;
  PoolScheduler s(std::move(o));
  // The pool thread ends the process; this thread never gets past the wait.
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// A worker core beyond the 1024-CPU affinity set ends the process from that pool thread, with
// the status of every fatal error.
TEST(PoolSchedulerDeathTest, WorkerCoreBeyondTheAffinitySetEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(start_a_worker_on_cpu_2000(), ::testing::ExitedWithCode(101),
              "CPU 2000 is outside the 1024-CPU affinity set");
}

}  // namespace
}  // namespace quarn_core::work_stealing
