// The bridge imported as a Python extension module by the CPython 3.10 interpreter (a separate
// process): one module object per interpreter, no members, its documentation text, and a refusal
// to be imported by a second interpreter of the same process.

#include <sys/wait.h>

#include <array>

#include "bridge_host.hpp"

namespace {

using namespace bridge_test;

constexpr std::string_view kScript = R"PY(
import sys, types
import quarn_python_bridge as first
import quarn_python_bridge as again
print("reimport same:", again is first)
del sys.modules["quarn_python_bridge"]
import quarn_python_bridge as fresh
print("fresh import same:", fresh is first)
plain = set(dir(types.ModuleType("plain"))) | {"__file__"}
print("members:", sorted(set(dir(first)) - plain))
print("doc:", first.__doc__.splitlines()[0])
print("file is the library:", first.__file__ == sys.argv[1])
sys.stdout.flush()

import _xxsubinterpreters as interpreters
sub = interpreters.create()
interpreters.run_string(sub, """if True:
    import sys
    try:
        import quarn_python_bridge
        print("second interpreter: imported")
    except ImportError as e:
        print("second interpreter: ImportError:", "sub-interpreters" in str(e))
    sys.stdout.flush()
""")
interpreters.destroy(sub)

import quarn_python_bridge as after
print("first interpreter still imports:", after is first)
)PY";

TEST(BridgeModule, ImportsAsOneMemberlessModuleAndRefusesASecondInterpreter) {
  quarn_testing::TempDir dir("quarn-bridge-module");
  const std::filesystem::path script = dir / "import_check.py";
  std::ofstream(script) << kScript;
  const std::filesystem::path library(kBridgePath);

  // PYTHONPATH is set to the built library's directory, so `import quarn_python_bridge` loads that
  // library. PYTHONDONTWRITEBYTECODE=1 keeps the interpreter from writing bytecode files next to
  // the script.
  std::string command = "cd '" + dir.path().string() + "' && env PYTHONPATH='" + library.parent_path().string() +
                        "' PYTHONDONTWRITEBYTECODE=1";
  // An instrumented library needs its sanitizer's run-time library loaded first.
  if (kSanitizer == "address") {
    // ASAN_OPTIONS=detect_leaks=0 turns off leak reporting in the Python process.
    command += std::string(" LD_PRELOAD='") + QUARN_LIBASAN_PATH + "' ASAN_OPTIONS=detect_leaks=0";
  }
  // The library path becomes sys.argv[1], which the script compares with __file__. 2>&1 merges
  // standard error into the captured output, so a traceback appears in the failure message.
  command += " '" + std::string(QUARN_PYTHON_EXE) + "' '" + script.string() + "' '" + library.string() + "' 2>&1";

  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::array<char, 4096> buffer;
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  // pclose returns the shell's wait status. Only a normal exit with status 0 is accepted, and the
  // captured output is printed otherwise.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;

  // The whole output is compared as one string, so an extra line or a change in order fails the
  // test.
  EXPECT_EQ(out,
            "reimport same: True\n"
            "fresh import same: True\n"
            "members: []\n"
            "doc: Python import entry point (`import quarn._lib.quarn_python_bridge`).\n"
            "file is the library: True\n"
            "second interpreter: ImportError: True\n"
            "first interpreter still imports: True\n");
}

}  // namespace
