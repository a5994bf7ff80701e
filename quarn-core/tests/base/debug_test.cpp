/*
 * Checks that print_debug logs one Debug event under the quarn_core::debug target, and that it
 * never formats its arguments when the active filter leaves debug off for that target. Counted's
 * formatter bumps a caller-owned counter each time it is formatted, so calls shows whether
 * formatting ran.
 */
#include "base/debug.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <quarn_testing/log_events.hpp>

namespace {

struct Counted {
  int* calls;
};

}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
  // Increments first, then prints the new count, so the first format turns calls from 0 to 1 and
  // produces "value 1".
  auto format(const Counted& c, format_context& ctx) const {
    ++*c.calls;
    return fmt::formatter<int>::format(*c.calls, ctx);
  }
};

namespace quarn_core {
namespace {

using base::Level;
using base::LogCapture;
using quarn_testing::LogEvent;
using ::testing::ElementsAre;

TEST(PrintDebug, EmitsOneDebugEventOfTheDebugTarget) {
  LogCapture capture("error,quarn_core::debug=debug");
  print_debug("DB: node={}, factor={}", "reader", 4);

  EXPECT_THAT(capture.events(),
              ElementsAre(LogEvent(Level::Debug, "quarn_core::debug", "DB: node=reader, factor=4", {})));
}

TEST(PrintDebug, FormatsNothingWhenDebugIsOffForItsTarget) {
  for (const char* filter : {"info", "debug,quarn_core::debug=info", "quarn_core::runtime=trace"}) {
    LogCapture capture(filter);
    int calls = 0;
    print_debug("value {}", Counted{&calls});
    EXPECT_EQ(calls, 0) << filter;
    EXPECT_TRUE(capture.events().empty()) << filter;
  }
  LogCapture capture("quarn_core=debug");
  int calls = 0;
  print_debug("value {}", Counted{&calls});
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].message, "value 1");
}

}  // namespace
}  // namespace quarn_core
