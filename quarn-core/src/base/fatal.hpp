#pragma once
// Fatal errors: an unrecoverable condition ends the current thread's work by throwing
// `FatalError`. It deliberately does not derive from std::exception, so that no
// `catch (const std::exception&)` swallows it. `main` and the thread wrapper catch it at the top.

#include <fmt/format.h>

#include <cstddef>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace quarn_core::base {

class FatalError {
 public:
  explicit FatalError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept { return message_.c_str(); }

 private:
  std::string message_;
};

// Throws a FatalError carrying the text as given.
[[noreturn]] void fatal_message(std::string message);

// Throws a FatalError carrying the formatted text.
template <class... Args>
[[noreturn]] void fatal(fmt::format_string<Args...> format, Args&&... args) {
  fatal_message(fmt::format(format, std::forward<Args>(args)...));
}

// The fatal error of an index past the end of a table: "index out of bounds: the len is {len}
// but the index is {index}".
[[noreturn]] void fatal_out_of_bounds(std::size_t len, std::size_t index);

// `index` checked against a table of `len` entries: the fatal error above unless it is below.
inline void check_index(std::size_t index, std::size_t len) {
  if (index >= len) [[unlikely]]
    fatal_out_of_bounds(len, index);
}

// Runs `step`; when memory runs out in it (std::bad_alloc, or std::length_error for a size no
// container can hold) the process ends with the fatal error `message` instead of an exception
// nobody catches: an input the machine cannot hold is no error to return.
template <class F>
auto fatal_on_exhaustion(std::string_view message, F&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    fatal_message(std::string(message));
  } catch (const std::length_error&) {
    fatal_message(std::string(message));
  }
}

// Prints a fatal error's message on standard error the way every top-level catcher does.
void report_fatal(const FatalError& error) noexcept;

// Flushes the logger, standard output and standard error, then ends the process with
// `_Exit(status)`: detached threads may still run, so static destructors must not.
[[noreturn]] void exit_process(int status) noexcept;

// Status with which a fatal error ends the process.
inline constexpr int kFatalExitStatus = 101;

// Runs `body` (returning an exit status) and ends the process: with its status, or with 101
// after printing the message of a FatalError that escaped it.
template <class F>
[[noreturn]] void run_main(F&& body) noexcept {
  int status = kFatalExitStatus;
  try {
    status = std::forward<F>(body)();
  } catch (const FatalError& e) {
    report_fatal(e);
    status = kFatalExitStatus;
  }
  exit_process(status);
}

}  // namespace quarn_core::base
