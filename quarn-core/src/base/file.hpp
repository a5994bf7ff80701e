#pragma once
// Whole-file reading and writing on plain descriptors. A path with a NUL byte is refused with
// kNulInPathMessage rather than cut short at the NUL; interrupted calls are retried. Callers word
// their own error messages from the stage, the errno value and its text.

#include <tl/expected.hpp>

#include <string>
#include <string_view>

namespace quarn_core::base {

inline constexpr std::string_view kNulInPathMessage = "file name contained an unexpected NUL byte";

struct FileError {
  enum class Stage {
    Open,   // refused path, or opening / creating failed
    Read,   // a read failed
    Write,  // a write or the closing of a written file failed
  };
  Stage stage;
  int os_error;         // the errno value; 0 for a refused path
  std::string message;  // strerror text of os_error, or kNulInPathMessage

  bool refused_path() const noexcept { return os_error == 0; }
};

// The file's whole content.
tl::expected<std::string, FileError> read_file(std::string_view path);

// Creates or truncates the file (permissions 0666 before the umask) and writes `bytes` whole, in
// one go from one buffer.
tl::expected<void, FileError> write_file(std::string_view path, std::string_view bytes);

}  // namespace quarn_core::base
