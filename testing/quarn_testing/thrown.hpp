#pragma once
// Test helper: the message of the error of type E that a body throws, so that a table of cases can
// compare exact texts ("<nothing thrown>" when the body returns).

#include <string>
#include <utility>

namespace quarn_testing {

template <class E, class F>
std::string message_thrown(F&& body) {
  try {
    std::forward<F>(body)();
  } catch (const E& e) {
    return std::string(e.message());
  }
  return "<nothing thrown>";
}

}  // namespace quarn_testing
