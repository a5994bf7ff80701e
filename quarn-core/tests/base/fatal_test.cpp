/*
 * Checks that fatal formats its arguments fmt-style into a FatalError that is not derived from
 * std::exception. It also checks that run_main exits with status 101 and prints the message when
 * such an error escapes its body, and otherwise exits with the body's own return value.
 */
#include "base/fatal.hpp"

#include <gtest/gtest.h>

namespace quarn_core::base {
namespace {

TEST(Fatal, ThrowsTheFormattedMessage) {
  try {
    fatal("Function '{}' not found in registry", "f");
    FAIL() << "fatal returned";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.message(), "Function 'f' not found in registry");
  }
}

TEST(Fatal, IsNotAStandardException) {
  static_assert(!std::is_base_of_v<std::exception, FatalError>);
  EXPECT_THROW(fatal_message("x"), FatalError);
}

TEST(FatalDeathTest, RunMainEndsWithStatus101AndPrintsTheMessage) {
  EXPECT_EXIT(run_main([]() -> int { fatal("broken: {}", 7); }), testing::ExitedWithCode(101), "broken: 7");
}

TEST(FatalDeathTest, RunMainEndsWithTheBodysStatus) {
  EXPECT_EXIT(run_main([] { return 3; }), testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace quarn_core::base
