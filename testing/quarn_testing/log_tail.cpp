// The runtime's log in the test programs of quarn-core (every one links this file, CMakeLists.txt):
// while a test runs, the events that the log filter lets through (INFO and more severe, unless the
// test sets another filter) go to a buffer of the test's last kKeptLines lines instead of standard
// output. A test that fails gets the buffer printed after its failure messages, with the number of
// earlier lines dropped; for a test that passes it is dropped. A run of a few thousand frames logs
// tens of thousands of lines, and a failing test printed all of them before.
//
// Every level goes to the buffer, WARN and ERROR too: the tests provoke warnings and errors on
// purpose, and a failure reads best with them in order among the lines around them.
//
// A test that captures events itself (base::LogCapture) gets them as before: its hook replaces
// this one while it lives and puts this one back after. A helper that removes every hook leaves
// the rest of its test on standard output; the next test installs the buffer again. A program
// that installs the real output (base::init_logging) writes to standard output from then on, for
// the rest of that test.
//
// The buffer is also printed when the program ends before the test does: at std::abort (a
// watchdog, a helper that gives up on a broken graph) and when a fatal error on a pool or
// resolution thread ends the process (base::exit_process). Not in the child of a death test.

#include "base/log.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <sched.h>
#include <string>
#include <string_view>

namespace quarn_core::base {
// Defined in fatal.cpp: exit_process calls it before it ends the process.
extern void (*g_flush_logger_hook)() noexcept;
}  // namespace quarn_core::base

namespace quarn_testing {
namespace {

using quarn_core::base::Event;
using quarn_core::base::Level;

constexpr std::size_t kKeptLines = 300;
constexpr std::size_t kLineBytes = 2000;  // a longer line is cut, saying how much of it went

std::string_view level_text(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "?????";
}

// Writes all of `bytes` to descriptor 1 (async-signal-safe).
void put(std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void put_number(std::size_t n) noexcept {
  char digits[24];
  const auto r = std::to_chars(digits, digits + sizeof digits, n);
  put(std::string_view(digits, static_cast<std::size_t>(r.ptr - digits)));
}

// The last kKeptLines lines of the running test, and how many it logged in all.
class Tail {
 public:
  void restart() {
    std::lock_guard lock(mutex_);
    total_ = 0;
    start_ns_.store(now_ns(), std::memory_order_relaxed);
  }

  void add(const Event& e) {
    const double seconds = static_cast<double>(now_ns() - start_ns_.load(std::memory_order_relaxed)) / 1e9;
    std::string line = fmt::format("[{:11.6f}] {} {}:", seconds, level_text(e.level), e.target);
    if (!e.message.empty()) line.append(" ").append(e.message);
    for (const auto& f : e.fields) line.append(" ").append(f.key).append("=").append(f.value);
    if (line.size() > kLineBytes) {
      const std::size_t cut = line.size() - kLineBytes;
      line.resize(kLineBytes);
      line.append(fmt::format(" … ({} more bytes)", cut));
    }
    line.push_back('\n');
    std::lock_guard lock(mutex_);
    ring_[total_ % kKeptLines] = std::move(line);
    ++total_;
  }

  bool empty() {
    std::lock_guard lock(mutex_);
    return total_ == 0;
  }

  // Prints the kept lines under a header that says what they are. From a signal handler
  // (`in_signal`) it allocates nothing and gives up when another thread keeps the buffer locked.
  void print(std::string_view what, bool in_signal) noexcept {
    std::unique_lock lock(mutex_, std::defer_lock);
    if (in_signal) {
      for (int i = 0; i < 1000 && !lock.try_lock(); ++i) sched_yield();
      if (!lock.owns_lock()) {
        put("---- the log of this test is in use by another thread; not printed ----\n");
        return;
      }
    } else {
      lock.lock();
      std::fflush(stdout);  // what the test printed so far comes first
    }
    const std::size_t kept = std::min(total_, kKeptLines);
    put("---- ");
    put(what);
    put(": ");
    if (total_ == 0) {
      put("no log lines ----\n");
      return;
    }
    if (kept < total_) {
      put("the last ");
      put_number(kept);
      put(" of ");
      put_number(total_);
      put(" log lines (");
      put_number(total_ - kept);
      put(" earlier ones dropped) ----\n");
    } else {
      put_number(total_);
      put(total_ == 1 ? " log line ----\n" : " log lines ----\n");
    }
    for (std::size_t i = total_ - kept; i < total_; ++i) put(ring_[i % kKeptLines]);
    put("---- end of the log ----\n");
  }

 private:
  std::mutex mutex_;
  std::array<std::string, kKeptLines> ring_;
  std::size_t total_ = 0;
  std::atomic<std::int64_t> start_ns_{now_ns()};  // the test's start, for the times of its lines

  static std::int64_t now_ns() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
};

// Never destroyed: threads a test left behind may log while the program ends.
Tail& tail() {
  static auto* t = new Tail;
  return *t;
}

void print_at_exit() noexcept {
  if (!::testing::internal::InDeathTestChild()) tail().print("the log of this test up to the program's end", false);
  quarn_core::base::flush_logging();
}

struct sigaction g_previous_abort {};

void on_abort(int signal) {
  if (!::testing::internal::InDeathTestChild()) tail().print("the log of this test up to the abort", true);
  ::sigaction(SIGABRT, &g_previous_abort, nullptr);
  ::raise(signal);  // delivered once this handler returns, with the previous disposition
}

void install() {
  quarn_core::base::set_capture_hook([](const Event& e) { tail().add(e); });
  // Read here and written only here, on the thread that runs the tests: base::init_logging sets it too.
  if (quarn_core::base::g_flush_logger_hook != &print_at_exit) quarn_core::base::g_flush_logger_hook = &print_at_exit;
}

class LogTailListener final : public ::testing::EmptyTestEventListener {
 public:
  void OnTestProgramStart(const ::testing::UnitTest&) override {
    struct sigaction action {};
    action.sa_handler = &on_abort;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGABRT, &action, &g_previous_abort);
    tail().restart();
    install();
  }

  void OnTestStart(const ::testing::TestInfo&) override {
    tail().restart();
    install();
  }

  // Called before the result printer's line for the test, so the log stays inside the test's block.
  void OnTestEnd(const ::testing::TestInfo& info) override {
    if (info.result()->Failed()) tail().print("the log of this test", false);
    tail().restart();
  }

  void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
    if (unit.Failed() && !tail().empty()) tail().print("the log outside the tests", false);
    quarn_core::base::set_capture_hook({});
  }
};

[[maybe_unused]] const bool kInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new LogTailListener);
  return true;
}();

}  // namespace
}  // namespace quarn_testing
