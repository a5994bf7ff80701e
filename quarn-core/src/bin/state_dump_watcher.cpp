/*
 * Turns SIGUSR1 into numbered snapshot files. The signal handler only sets an atomic flag. A
 * watcher thread wakes every 200 ms, takes and clears the flag, calls the dump function on its own
 * thread, and writes the text to the next numbered path. It then reports the outcome on standard
 * error. The flag is the only state the handler and the thread share, so several signals between
 * two polls produce a single snapshot.
 */
#include "bin/state_dump_watcher.hpp"

#include "base/file.hpp"
#include "bin/startup.hpp"

#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace quarn_core::bin {

std::atomic<bool> DUMP_REQUESTED{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

extern "C" void on_sigusr1(int /*signal_number*/) noexcept { DUMP_REQUESTED.store(true); }

// The exchange reads and clears in one step, so a signal that lands just after it stays set for
// the next poll.
bool take_dump_request() noexcept { return DUMP_REQUESTED.exchange(false); }

std::string SnapshotSequence::write_next(std::string_view json) {
  // The counter goes up before the write, so the first path is "{base}.1" and a failed write still
  // uses up its number.
  ++counter_;
  const std::string path = fmt::format("{}.{}", base_, counter_);
  const auto written = write_whole_file(path, json);
  if (!written) {
    base::output_failure_said(path);
    return fmt::format("[quarn] state snapshot failed: {}\n", written.error());
  }
  return fmt::format("[quarn] state snapshot written to {}\n", path);
}

namespace {

constexpr long kPollNanos = 200'000'000;

// Sleeps one full poll period on the monotonic clock, resuming after signals.
void sleep_poll_period() {
  timespec deadline{};
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  // The sum can reach a full second. For example, 900'000'000 + 200'000'000 becomes 100'000'000 ns
  // and one more second, because clock_nanosleep needs tv_nsec below 1'000'000'000.
  deadline.tv_nsec += kPollNanos;
  if (deadline.tv_nsec >= 1'000'000'000) {
    deadline.tv_nsec -= 1'000'000'000;
    ++deadline.tv_sec;
  }
  // With an absolute deadline, each retry after EINTR sleeps only the time that remains.
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

}  // namespace

tl::expected<base::Thread, std::string> spawn_state_dump_watcher(std::string path, StateDumpFn dump) {
  return base::Thread::spawn(base::ThreadOptions{.name = "state-dump"},
                             [sequence = SnapshotSequence(std::move(path)), dump = std::move(dump)]() mutable {
                               for (;;) {
                                 sleep_poll_period();
                                 if (!take_dump_request()) continue;
                                 const std::string line = sequence.write_next(dump());
                                 (void)!::write(STDERR_FILENO, line.data(), line.size());
                               }
                             });
}

}  // namespace quarn_core::bin
