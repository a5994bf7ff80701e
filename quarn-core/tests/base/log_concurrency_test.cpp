// The log sink's writer thread: lines logged by several threads reach standard output whole, in
// each thread's order and all of them, however the program ends.

#include "base/log.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quarn_core::base {
namespace {

using enum Level;

constexpr int kChildThreads = 4;
constexpr int kChildLines = 30000;  // a line a thread: about 16 MB in all, more than a pipe holds

// Run as a program of its own by the test below (this binary again, this case only, with
// QUARN_LOG_CHILD set to how it ends): several threads log INFO lines, then the program ends
// either with a WARN line and _exit (no exit handler runs) or with exit() alone.
TEST(LogOutputChild, LogsFromThreadsAndEnds) {
  const char* mode = std::getenv("QUARN_LOG_CHILD");
  if (mode == nullptr) GTEST_SKIP() << "run by LogOutput.LinesOfManyThreadsComeOutWholeInOrderAndAll";
  init_logging(LogConfig{});
  std::vector<std::thread> threads;
  for (int t = 0; t < kChildThreads; ++t) {
    threads.emplace_back([t] {
      for (int n = 0; n < kChildLines; ++n) {
        QUARN_LOG(Info, "quarn_core::t", "line",
                  {{"thread", fmt::to_string(t)}, {"n", fmt::to_string(n)}, {"pad", std::string(60, 'x')}});
      }
    });
  }
  for (auto& th : threads) th.join();
  if (std::string_view(mode) == "warn") {
    QUARN_LOG(Warn, "quarn_core::t", "last");
    ::_exit(0);
  }
  std::exit(0);
}

// Lines go to standard output through a writer thread: none is lost, each is whole, each thread's
// come in the order it logged them, a WARN line is out (with every line before it) when its call
// returns, and exit() writes what is left.
TEST(LogOutput, LinesOfManyThreadsComeOutWholeInOrderAndAll) {
  for (const char* mode : {"warn", "exit"}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(setenv("QUARN_LOG_CHILD", mode, 1), 0);
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::string command =
        fmt::format("exec '{}' --gtest_filter=LogOutputChild.LogsFromThreadsAndEnds 2>/dev/null", self);
    std::FILE* child = ::popen(command.c_str(), "r");
    unsetenv("QUARN_LOG_CHILD");
    ASSERT_NE(child, nullptr);
    const std::regex line_re(
        "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z  INFO quarn_core::t: line thread=([0-9]+) n=([0-9]+) pad=x{60}");
    std::map<int, int> next;
    int lines = 0;
    int broken = 0;
    int out_of_order = 0;
    bool last = false;
    std::string line;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, child) != nullptr) {
      line += buf;
      if (line.back() != '\n') continue;
      line.pop_back();
      std::smatch m;
      if (line.find("quarn_core::t: last") != std::string::npos) {
        last = true;
      } else if (line.find("quarn_core::t:") != std::string::npos) {
        if (!std::regex_match(line, m, line_re)) {
          ++broken;
        } else {
          const int t = std::stoi(m[1]);
          if (std::stoi(m[2]) != next[t]++) ++out_of_order;
          ++lines;
        }
      }
      line.clear();
    }
    EXPECT_EQ(::pclose(child), 0);
    EXPECT_EQ(lines, kChildThreads * kChildLines);
    EXPECT_EQ(broken, 0);
    EXPECT_EQ(out_of_order, 0);
    EXPECT_EQ(last, std::string_view(mode) == "warn");
  }
}

}  // namespace
}  // namespace quarn_core::base
