#pragma once
// Test helpers for files: the whole content of a file, and paths into the source tree (test
// programs are built with QUARN_SOURCE_DIR set to it).

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace quarn_testing {

// The file's bytes; empty when it cannot be read (tests compare the content anyway).
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

#ifdef QUARN_SOURCE_DIR
// A path below the source tree's root, e.g. source_path("examples/chain.json").
inline std::string source_path(std::string_view relative) {
  return (std::filesystem::path(QUARN_SOURCE_DIR) / relative).string();
}

// A file of quarn-core's test fixtures (quarn-core/tests/fixtures/<name>).
inline std::string fixture(std::string_view name) {
  return source_path(std::string("quarn-core/tests/fixtures/").append(name));
}
#endif

}  // namespace quarn_testing
