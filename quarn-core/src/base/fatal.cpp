#include "base/fatal.hpp"

#include "base/file.hpp"

#include <unistd.h>
#include <cstdio>
#include <cstdlib>

namespace quarn_core::base {

// Set by the logging facade so that exit_process can flush it without this file
// depending on the logger.
void (*g_flush_logger_hook)() noexcept = nullptr;

void fatal_message(std::string message) { throw FatalError(std::move(message)); }

void fatal_out_of_bounds(std::size_t len, std::size_t index) {
  fatal("index out of bounds: the len is {} but the index is {}", len, index);
}

void report_fatal(const FatalError& error) noexcept {
  // One write keeps the line whole when several threads report at once.
  std::string line = error.message();
  line.push_back('\n');
  std::fflush(stdout);
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

void exit_process(int status) noexcept {
  remove_unfinished_output_files();
  if (g_flush_logger_hook != nullptr) g_flush_logger_hook();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace quarn_core::base
