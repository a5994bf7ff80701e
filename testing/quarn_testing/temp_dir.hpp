/*
 * The constructor makes a uniquely named directory, aborting the program if that fails, and the
 * destructor removes it with its contents; copying is deleted so that only one object removes it.
 */
#pragma once
// Test helper: a fresh directory under the system's temporary folder, removed with its contents.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <stdlib.h>

namespace quarn_testing {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "quarn-test") {
    std::string templ = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp rewrites the trailing XXXXXX in templ's buffer, so templ then holds the created
    // path.
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    path_ = templ;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace quarn_testing
