// The built library file: its exported symbols, run-time dependencies and binding, and its two
// version words read through dlopen in a process that never starts the interpreter.

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <set>
#include <sstream>

#include "bridge_host.hpp"

namespace {

using namespace bridge_test;

// Standard output of a shell command; fails the test on a non-zero status.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return out;
  }
  std::array<char, 4096> buffer;
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

const std::string kLibrary(kBridgePath);

bool sanitized() { return !kSanitizer.empty(); }

TEST(BridgeArtifact, ExportsExactlyItsSevenSymbols) {
  std::set<std::string> names;
  for (const std::string& line : lines(run("nm -D --defined-only '" + kLibrary + "'"))) {
    std::istringstream fields(line);
    std::string address, kind, name;
    fields >> address >> kind >> name;
    names.insert(name);
  }
  const std::set<std::string> expected{"py_load_callable_cm",       "py_call_any_cm",          "py_call_void_cm",
                                       "py_call_bytes_cm",          "quarn_python_bridge_abi", "quarn_abi_version",
                                       "PyInit_quarn_python_bridge"};
  EXPECT_EQ(names, expected);
}

TEST(BridgeArtifact, NeedsOnlyTheCLibraryTheLoaderAndTheUnwinderBindsNowAndHasNoName) {
  std::set<std::string> needed;
  bool bind_now = false;
  bool soname = false;
  for (const std::string& line : lines(run("readelf -d '" + kLibrary + "'"))) {
    if (line.find("(NEEDED)") != std::string::npos) {
      const auto open = line.find('[');
      const auto close = line.find(']');
      needed.insert(line.substr(open + 1, close - open - 1));
    }
    if (line.find("(SONAME)") != std::string::npos) soname = true;
    if ((line.find("(FLAGS)") != std::string::npos && line.find("BIND_NOW") != std::string::npos) ||
        (line.find("(FLAGS_1)") != std::string::npos && line.find("NOW") != std::string::npos)) {
      bind_now = true;
    }
  }
  EXPECT_TRUE(bind_now);
  EXPECT_FALSE(soname);
  std::set<std::string> allowed{"libc.so.6", "ld-linux-x86-64.so.2", "libgcc_s.so.1"};
  // A sanitizer build also needs the sanitizer's run-time libraries (and what they pull in).
  if (sanitized()) {
    for (const char* extra : {"libasan.so.8", "libubsan.so.1", "libtsan.so.2", "libstdc++.so.6", "libm.so.6"}) {
      allowed.insert(extra);
    }
  }
  for (const std::string& name : needed) EXPECT_TRUE(allowed.count(name)) << name;
  EXPECT_TRUE(needed.count("libc.so.6"));
}

TEST(BridgeArtifact, LeavesOnlyPythonAndVersionedSystemSymbolsUndefined) {
  // Anything else undefined would be a piece of this project that did not make it into the file.
  if (sanitized()) {
    GTEST_SKIP() << "a sanitizer's run-time library provides C library and allocation symbols unversioned";
  }
  for (const std::string& line : lines(run("nm -D --undefined-only '" + kLibrary + "'"))) {
    std::istringstream fields(line);
    std::string kind, name;
    fields >> kind >> name;
    if (kind == "w") continue;
    const bool python = name.rfind("Py", 0) == 0 || name.rfind("_Py", 0) == 0;
    const bool system = name.find('@') != std::string::npos;
    EXPECT_TRUE(python || system) << name;
  }
}

TEST(BridgeArtifact, ReportsPython310AndNodeAbi3WithoutAnInterpreter) {
  ASSERT_FALSE(Py_IsInitialized());
  const std::uint32_t word = bridge().python_abi();
  EXPECT_EQ(word, 0x030A0000u);
  EXPECT_EQ(word, 50987008u);
  EXPECT_EQ(word >> 24, 3u);
  EXPECT_EQ((word >> 16) & 0xFFu, 10u);
  EXPECT_EQ((word >> 15) & 1u, 0u);
  EXPECT_EQ(bridge().abi_version(), 3u);
  EXPECT_FALSE(Py_IsInitialized());
}

TEST(BridgeArtifact, CannotBeLoadedWhereThePythonApiIsMissing) {
  // A fresh link-map namespace holds none of this program's symbols (libpython among them).
  void* handle = ::dlmopen(LM_ID_NEWLM, kLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle != nullptr) ::dlclose(handle);
  ASSERT_EQ(handle, nullptr);
  EXPECT_NE(std::string(::dlerror()).find("undefined symbol"), std::string::npos);
}

}  // namespace
