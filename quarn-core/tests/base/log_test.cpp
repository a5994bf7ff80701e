/*
 * Tests the logging front end. set_log_filter parses a directive text into per-target levels that
 * log_enabled consults. QUARN_LOG hands events to a LogCapture hook and formats nothing for a
 * disabled level, and DeferredLogs holds a thread's events until its outermost scope ends or
 * pauses. LogCapture can set a filter and restores the previous one when it goes away.
 * init_logging reads QUARN_LOG and writes lines to standard output, after which the output tests
 * reset the filter themselves.
 */
#include "base/log.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>

namespace quarn_core::base {
namespace {

using enum Level;

// One parameter row: the filter text, whether unparsable text falls back to debug rather than
// info, and the level and target queried together with the expected answer.
struct FilterCase {
  const char* directives;
  bool debug_fallback;
  Level level;
  const char* target;
  bool enabled;
};

// gtest calls this to print a parameter in failure messages. kLevels is indexed by the Level's
// numeric value, so its order has to follow the enum's.
void PrintTo(const FilterCase& c, std::ostream* os) {
  static constexpr const char* kLevels[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
  *os << "[" << c.directives << "] " << kLevels[static_cast<int>(c.level)] << ' ' << c.target
      << (c.debug_fallback ? " (debug fallback)" : "");
}

class LogFilter : public testing::TestWithParam<FilterCase> {};

TEST_P(LogFilter, DecidesPerLevelAndTarget) {
  const FilterCase& c = GetParam();
  LogCapture capture;  // puts the previous filter back afterwards
  set_log_filter(c.directives, c.debug_fallback);
  EXPECT_EQ(log_enabled(c.level, c.target), c.enabled)
      << "filter \"" << c.directives << "\" level " << static_cast<int>(c.level) << " target " << c.target;
}

// Four nested prefixes, so that several rows can show the longest match winning at each depth.
constexpr const char* kNested = "warn,quarn_core=error,quarn_core::runtime=debug,quarn_core::runtime::dump=warn";

INSTANTIATE_TEST_SUITE_P(
    Grammar, LogFilter,
    testing::Values(
        // A bare level is the default for every target.
        FilterCase{"info", false, Info, "quarn_core::scheduler", true},
        FilterCase{"info", false, Debug, "quarn_core::scheduler", false},
        FilterCase{"TRACE", false, Trace, "anything", true}, FilterCase{"off", false, Error, "anything", false},
        // The longest matching target prefix wins, whatever the order of the items.
        FilterCase{kNested, false, Debug, "quarn_core::runtime::resolution_loop", true},
        FilterCase{kNested, false, Trace, "quarn_core::runtime::resolution_loop", false},
        FilterCase{kNested, false, Debug, "quarn_core::runtime", true},
        FilterCase{kNested, false, Info, "quarn_core::runtime::dump", false},
        FilterCase{kNested, false, Warn, "quarn_core::runtime::dump", true},
        FilterCase{kNested, false, Warn, "quarn_core::graph", false},
        FilterCase{kNested, false, Error, "quarn_core", true}, FilterCase{kNested, false, Warn, "other", true},
        FilterCase{"quarn_core::runtime::dump=warn,quarn_core=trace", false, Info, "quarn_core::runtime::dump", false},
        // Prefixes match whole path segments only.
        FilterCase{"error,quarn_core::run=trace", false, Trace, "quarn_core::runtime", false},
        FilterCase{"error,quarn_core::run=trace", false, Trace, "quarn_core::run::x", true},
        // A bare target enables every level below it; without a bare level other targets are off.
        FilterCase{"quarn_core::debug", false, Trace, "quarn_core::debug", true},
        FilterCase{"quarn_core::debug", false, Error, "quarn_core::graph", false},
        FilterCase{"quarn_core=info", false, Error, "other", false},
        // The later of two items for one target wins; blanks and empty items are ignored.
        FilterCase{"a=error,a=debug", false, Debug, "a", true},
        FilterCase{" info , a = trace ,, ", false, Trace, "a::b", true},
        FilterCase{"a=off,info", false, Error, "a", false},
        // Unparsable or empty texts fall back to "info", or "debug" with the debug fallback.
        FilterCase{"quarn_core=loud", false, Info, "x", true}, FilterCase{"quarn_core=loud", false, Debug, "x", false},
        FilterCase{"quarn_core=loud", true, Debug, "x", true}, FilterCase{"quarn_core=loud", true, Trace, "x", false},
        FilterCase{"info,=debug", true, Debug, "x", true}, FilterCase{"a=b=c", false, Debug, "a", false},
        FilterCase{"quarn core", false, Info, "x", true}, FilterCase{"a::=trace", false, Info, "x", true},
        FilterCase{"a:b=trace", false, Trace, "a:b", false}, FilterCase{"", true, Debug, "x", true},
        FilterCase{" , ", false, Debug, "x", false}, FilterCase{" , ", false, Info, "x", true}));

TEST(LogCapture, EventsReachTheHookWithTheirFields) {
  LogCapture capture;
  QUARN_LOG(Warn, "quarn_core::scheduler", fmt::format("group {} is empty", 3), {{"group", "3"}, {"workers", "0"}});
  // The Trace event is captured as well, so a capture built without filter text lets every level
  // through.
  QUARN_LOG(Trace, "quarn_core::runtime", "tick");

  const auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, Warn);
  EXPECT_EQ(events[0].target, "quarn_core::scheduler");
  EXPECT_EQ(events[0].message, "group 3 is empty");
  ASSERT_EQ(events[0].fields.size(), 2u);
  EXPECT_EQ(events[0].fields[0].key, "group");
  EXPECT_EQ(events[0].fields[0].value, "3");
  EXPECT_EQ(events[0].fields[1].key, "workers");
  EXPECT_EQ(events[0].fields[1].value, "0");
  EXPECT_EQ(events[1].level, Trace);
  EXPECT_EQ(events[1].message, "tick");
  EXPECT_TRUE(events[1].fields.empty());
}

// Events logged while a lock is held wait for its release: kept in order, sent when the
// outermost scope ends or is paused, and another thread's events are not held back meanwhile.
TEST(DeferredLogs, KeepsTheThreadsEventsUntilTheOutermostScopeEndsOrPauses) {
  LogCapture capture;
  auto messages = [&] {
    std::vector<std::string> out;
    for (const Event& e : capture.events()) out.push_back(e.message);
    return out;
  };
  {
    // The outer scope owns the deferral; inner only nests inside it.
    DeferredLogs outer;
    QUARN_LOG(Warn, "quarn_core::network", "one");
    {
      DeferredLogs inner;
      QUARN_LOG(Info, "quarn_core::network", "two", {{"k", "v"}});
    }
    EXPECT_TRUE(messages().empty()) << "an inner scope's end sends nothing";
    // Deferral is per thread: the other thread's event goes straight through while this thread's
    // events are held.
    std::thread([] { QUARN_LOG(Info, "quarn_core::network", "other thread"); }).join();
    EXPECT_EQ(messages(), std::vector<std::string>{"other thread"});

    // pause sends the held events in the order they were logged and lets new ones through until
    // resume.
    outer.pause();
    EXPECT_EQ(messages(), (std::vector<std::string>{"other thread", "one", "two"}));
    EXPECT_EQ(field(capture.events()[2], "k"), "v");
    QUARN_LOG(Info, "quarn_core::network", "while paused");
    EXPECT_EQ(messages().size(), 4u);

    // After resume, events are held again and are sent when the outer scope ends.
    outer.resume();
    QUARN_LOG(Info, "quarn_core::network", "three");
    EXPECT_EQ(messages().size(), 4u);
  }
  EXPECT_EQ(messages().back(), "three");
}

TEST(LogCapture, PutsThePreviousFilterBack) {
  set_log_filter("warn", false);
  {
    // The capture's filter text overrides the warn filter only for the capture's lifetime.
    LogCapture capture("trace");
    EXPECT_TRUE(log_enabled(Trace, "x"));
  }
  EXPECT_FALSE(log_enabled(Info, "x"));
  EXPECT_TRUE(log_enabled(Warn, "x"));
  // An empty text selects the info fallback, leaving the filter as later tests expect.
  set_log_filter("", false);
}

// A value whose formatting is counted.
struct Counted {
  // Points at a counter that the formatter below increments every time the value is formatted.
  int* calls;
};

}  // namespace
}  // namespace quarn_core::base

template <>
struct fmt::formatter<quarn_core::base::Counted> : fmt::formatter<int> {
  // Prints the count after incrementing it, so the first formatting yields "1".
  auto format(const quarn_core::base::Counted& c, format_context& ctx) const {
    ++*c.calls;
    return fmt::formatter<int>::format(*c.calls, ctx);
  }
};

namespace quarn_core::base {
namespace {

TEST(LogCapture, NothingIsFormattedForADisabledLevel) {
  LogCapture capture("info,quarn_core::runtime=warn");
  int calls = 0;
  int field_calls = 0;
  // Both the message and the field value are fmt::format calls; counts of zero afterwards show
  // that QUARN_LOG checks the filter before evaluating either.
  QUARN_LOG(Debug, "quarn_core::scheduler", fmt::format("{}", Counted{&calls}),
            {{"n", fmt::format("{}", Counted{&field_calls})}});
  // runtime=warn outranks the bare info for targets under quarn_core::runtime, so Info is off
  // here.
  QUARN_LOG(Info, "quarn_core::runtime::init", fmt::format("{}", Counted{&calls}));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(field_calls, 0);
  EXPECT_TRUE(capture.events().empty());

  QUARN_LOG(Info, "quarn_core::scheduler", fmt::format("{}", Counted{&calls}),
            {{"n", fmt::format("{}", Counted{&field_calls})}});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(field_calls, 1);
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].message, "1");
}

// The line layout and the filter from the environment, seen on standard output. gtest captures
// standard output by redirecting descriptor 1, which the sink must follow.
TEST(LogOutput, WritesTimestampLevelTargetMessageAndFieldsToStandardOutput) {
  // init_logging reads the filter from QUARN_LOG; the variable is removed at once so that it does
  // not leak into other tests.
  ASSERT_EQ(setenv("QUARN_LOG", "warn,quarn_core::runtime=debug", 1), 0);
  init_logging(LogConfig{.debug = false, .colour = false});
  unsetenv("QUARN_LOG");

  testing::internal::CaptureStdout();
  // Debug passes for runtime::init through the runtime=debug prefix, while Info for the scheduler
  // falls below the bare warn.
  QUARN_LOG(Debug, "quarn_core::runtime::init", "runtime built", {{"slots", "4"}, {"workers", "2"}});
  QUARN_LOG(Info, "quarn_core::scheduler", "not shown");
  QUARN_LOG(Warn, "quarn_core::scheduler", "", {{"dropped", "1"}});
  const std::string out = testing::internal::GetCapturedStdout();

  // Level names are right-aligned to five characters, hence the two spaces before WARN. Timestamps
  // are UTC with microseconds, and an empty message leaves only the fields after the colon.
  EXPECT_THAT(out, testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z "
                                         "DEBUG quarn_core::runtime::init: runtime built slots=4 workers=2\n"
                                         "[0-9T:.Z-]+  WARN quarn_core::scheduler: dropped=1\n"));
  // Restores the info filter for the tests that follow.
  set_log_filter("", false);
}

TEST(LogOutput, ColoursTheLevelWhenAsked) {
  ASSERT_EQ(setenv("QUARN_LOG", "not a filter", 1), 0);
  init_logging(LogConfig{.debug = true, .colour = true});
  unsetenv("QUARN_LOG");
  EXPECT_TRUE(log_enabled(Debug, "x"));  // the unparsable filter fell back to "debug"

  testing::internal::CaptureStdout();
  QUARN_LOG(Error, "quarn_core::x", "failed");
  const std::string out = testing::internal::GetCapturedStdout();
  // An ANSI escape sequence appears in the line, while the line still ends with the plain target
  // and message.
  EXPECT_THAT(out, testing::HasSubstr("\x1b["));
  EXPECT_THAT(out, testing::HasSubstr("ERROR"));
  EXPECT_THAT(out, testing::EndsWith(" quarn_core::x: failed\n"));

  // Re-initialising with default settings puts the sink back before later tests run.
  init_logging(LogConfig{});
  set_log_filter("", false);
}

}  // namespace
}  // namespace quarn_core::base
