#pragma once
// Test helpers for captured log events (base::LogCapture): matchers on level, target, message and
// fields, and readable printing of events in failure messages.
//
//   EXPECT_THAT(capture.events(), ElementsAre(LogEvent(Level::Warn, kTarget, "slow", {{"ms", "3"}})));
//   EXPECT_THAT(events, Contains(LogEvent(Level::Info, kTarget, "done")));   // fields not checked
//   EXPECT_THAT(events[0], HasLogFields({{"path", path}}));                  // these fields among others

#include <gmock/gmock.h>

#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.hpp"

namespace quarn_core::base {

inline const char* level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "?";
}

inline void PrintTo(Level level, std::ostream* os) { *os << level_name(level); }

inline void PrintTo(const Event& event, std::ostream* os) {
  *os << level_name(event.level) << ' ' << event.target << ": \"" << event.message << '"';
  for (const Field& f : event.fields) *os << ' ' << f.key << '=' << f.value;
}

}  // namespace quarn_core::base

namespace quarn_testing {

using LogFields = std::vector<std::pair<std::string, std::string>>;

// The fields of an event as key/value pairs, in order.
inline LogFields fields_of(const quarn_core::base::Event& event) {
  LogFields out;
  for (const auto& f : event.fields) out.emplace_back(f.key, f.value);
  return out;
}

// An event of this level, target and message; its fields are not looked at.
inline auto LogEvent(quarn_core::base::Level level, std::string target, std::string message) {
  using quarn_core::base::Event;
  return ::testing::AllOf(::testing::Field("level", &Event::level, level),
                          ::testing::Field("target", &Event::target, std::move(target)),
                          ::testing::Field("message", &Event::message, std::move(message)));
}

// An event of this level, target and message with exactly these fields, in this order.
inline auto LogEvent(quarn_core::base::Level level, std::string target, std::string message, LogFields fields) {
  return ::testing::AllOf(LogEvent(level, std::move(target), std::move(message)),
                          ::testing::ResultOf("fields", fields_of, std::move(fields)));
}

// An event that has these fields (others may come before, between or after them).
inline auto HasLogFields(LogFields fields) {
  return ::testing::ResultOf("fields", fields_of, ::testing::IsSupersetOf(std::move(fields)));
}

// The events of one target (and, when given, one message), in order.
inline std::vector<quarn_core::base::Event> events_of(const std::vector<quarn_core::base::Event>& events,
                                                      std::string_view target, std::string_view message = {}) {
  std::vector<quarn_core::base::Event> out;
  for (const auto& e : events) {
    if (e.target == target && (message.empty() || e.message == message)) out.push_back(e);
  }
  return out;
}

// The messages of the events of one target, in order.
inline std::vector<std::string> messages_of(const std::vector<quarn_core::base::Event>& events,
                                            std::string_view target) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.target == target) out.push_back(e.message);
  }
  return out;
}

}  // namespace quarn_testing
