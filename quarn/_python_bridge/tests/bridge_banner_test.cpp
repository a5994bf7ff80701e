// The banner: written once per process on standard error by the first py_load_callable_cm call,
// with a first line when QUARN_PY_SUBINTERPRETERS is set to text (the empty text included).

#include <optional>
#include <thread>

#include "bridge_host.hpp"

namespace {

using namespace bridge_test;

// Each banner test body runs inside EXPECT_EXIT, so the banner is checked in a child process whose
// whole standard error output must equal the expected text.
class BridgeBanner : public ::testing::Test {
 protected:
  void SetUp() override {
    // The banner is written at most once per process, so each expectation depends on its child not
    // having loaded through the bridge before.
    use_fresh_processes_for_death_tests();
    (void)module_dir();
  }
};

// nullopt unsets the variable, and any text sets it, the empty text included; the empty case must
// therefore still produce the extra line.
void set_variable(const std::optional<std::string>& value) {
  if (value) {
    ::setenv("QUARN_PY_SUBINTERPRETERS", value->c_str(), 1);
  } else {
    ::unsetenv("QUARN_PY_SUBINTERPRETERS");
  }
}

// Loads from four threads at once, then again from this one; ends the process with status 0.
[[noreturn]] void load_many_times() {
  start_python();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Forty loads from four threads race for the first load, yet the expected output holds one
    // banner, so the once-only write must hold across threads.
    threads.emplace_back([] {
      for (int i = 0; i < 10; ++i) (void)load_probe("record");
    });
  }
  for (std::thread& t : threads) t.join();
  (void)load_probe("record");
  // std::_Exit runs no exit handlers and flushes no streams, so standard error is flushed first.
  std::fflush(stderr);
  std::_Exit(0);
}

TEST_F(BridgeBanner, IsWrittenExactlyOncePerProcessWithItsVariableLine) {
  struct Case {
    const char* name;
    std::optional<std::string> variable;
    std::string expected;
  };
  const std::string tier(kTierLine);
  const std::string requested(kSubinterpretersLine);
  // Bytes that are not valid UTF-8 give only the tier line, the same as when the variable is
  // unset.
  const Case cases[] = {
      {"Unset", std::nullopt, tier},
      {"SetEmpty", std::string(), requested + tier},
      {"SetToText", std::string("1"), requested + tier},
      {"SetToInvalidUtf8", std::string("\xff\xfe"), tier},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          set_variable(c.variable);
          load_many_times();
        },
        ::testing::ExitedWithCode(0), ::testing::Eq(c.expected));
  }
}

// The I32 given where a module name is expected fails the check and exits with 101, yet the banner
// still comes before the error message.
TEST_F(BridgeBanner, IsWrittenByAFirstLoadThatFailsItsArgumentChecks) {
  EXPECT_EXIT(
      {
        ::setenv("QUARN_PY_SUBINTERPRETERS", "", 1);
        (void)call(bridge().load, {CmTypes::I32(1)});
      },
      ::testing::ExitedWithCode(101),
      ::testing::Eq(std::string(kSubinterpretersLine) + std::string(kTierLine) +
                    "py_load_callable: args[0] must be String (module name)\n"));
}

// The first load writes only the tier line; setting the variable afterwards changes nothing, and
// neither later call writes the banner again.
TEST_F(BridgeBanner, LaterLoadsWriteNothingEvenAfterTheVariableIsSet) {
  EXPECT_EXIT(
      {
        start_python();
        const CmTypes record = load_probe("record");
        ::setenv("QUARN_PY_SUBINTERPRETERS", "", 1);
        (void)call(bridge().call_any, {record});
        (void)call(bridge().load, {CmTypes::I32(1)});
      },
      ::testing::ExitedWithCode(101),
      ::testing::Eq(std::string(kTierLine) + "py_load_callable: args[0] must be String (module name)\n"));
}

}  // namespace
