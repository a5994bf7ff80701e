#pragma once
// Test helpers for waits on other threads: a watchdog that aborts the test program when a test does
// not finish in time, so that a deadlock fails the run instead of hanging it, and `eventually`, a
// bounded poll for a condition that another thread makes true.

#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace quarn_testing {

// The default limit only guards against a hang: a test that ends at all ends far below it, even
// under ThreadSanitizer on two CPUs that other work keeps busy. It lies below the time CTest
// gives a concurrency test (CMakeLists.txt), so that a hang still ends with this message.
inline constexpr std::chrono::seconds kHangLimit{600};

class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit = kHangLimit)
      : thread_([this, limit] {
          std::unique_lock lock(mutex_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "watchdog: test did not finish within %lld s\n",
                         static_cast<long long>(limit.count()));
            print_stacks();
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  // Where every thread of the hung program stands, from gdb when the machine has it: a hang seen
  // once on a CI machine is then told by its report. A child may trace this process only once
  // the process allows it (Yama's ptrace scope); gdb is given a minute and its output goes to
  // stderr.
  static void print_stacks() {
    (void)::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    const std::string cmd = "command -v gdb >/dev/null && timeout 60 gdb -p " + std::to_string(::getpid()) +
                            " -batch -nx -ex 'thread apply all bt' </dev/null 1>&2";
    std::fflush(stderr);
    (void)std::system(cmd.c_str());
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// Polls `pred` until it holds (yielding between polls, never sleeping) or `limit` has passed;
// returns whether it held. Use as ASSERT_TRUE(eventually([&] { return done.load() == n; })).
template <class Pred>
bool eventually(Pred&& pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace quarn_testing
