// A host that never starts the interpreter: every node function's argument checks still work (they
// need no interpreter), and reaching the interpreter is a fatal error that says it is missing.

#include <functional>

#include "bridge_host.hpp"

namespace {

using namespace bridge_test;

// This text is expected in every row whose arguments pass their checks, because the next step
// needs the interpreter and none was started.
const std::string kNotInitialised =
    "quarn-python-bridge: the Python interpreter is not initialised; the host must initialise it before calling "
    "any bridge function\n";

CmTypes foreign_handle() { return CmTypes::CustomType(quarn_types::AnyBox::make<NotPython>(NotPython{1})); }
CmTypes some_bytes() { return CmTypes::Bytes(std::span<const std::uint8_t>()); }

struct Case {
  const char* name;
  NodeFunction export_fn;
  std::vector<CmTypes> args;
  std::string expected_stderr;
};

// The test has no fixture and never calls start_python. The ASSERT_FALSE checks that nothing else
// in this process started an interpreter either.
TEST(BridgeWithoutInterpreter, CallsEndTheProcessAtTheAttachStepAfterTheirArgumentChecks) {
  use_fresh_processes_for_death_tests();
  ASSERT_FALSE(Py_IsInitialized());
  const Bridge& b = bridge();
  const std::string banner(kTierLine);
  // Each export has two rows: valid arguments, which reach the attach step, and one bad argument,
  // which fails its check first. Only the load rows expect the banner. The foreign handle rows
  // show that the call exports fail at attach before they look at the box.
  const Case cases[] = {
      {"Load", b.load, {CmTypes::String("bridge_probe"), CmTypes::String("f")}, banner + kNotInitialised},
      {"LoadBadName",
       b.load,
       {CmTypes::String("m"), CmTypes::I32(1)},
       banner + "py_load_callable: args[1] must be String (function name)\n"},
      {"CallAny", b.call_any, {foreign_handle(), CmTypes::I32(1)}, kNotInitialised},
      {"CallAnyBadHandle",
       b.call_any,
       {CmTypes::I32(1)},
       "py_call_any: args[0] must be CmTypes::Any (callable handle)\n"},
      {"CallVoid", b.call_void, {foreign_handle(), CmTypes::None()}, kNotInitialised},
      {"CallVoidTooShort",
       b.call_void,
       {foreign_handle()},
       "py_call_void: need at least 2 args (callable, first_arg)\n"},
      {"CallBytes", b.call_bytes, {foreign_handle(), some_bytes(), CmTypes::String("m")}, kNotInitialised},
      {"CallBytesBadPayload",
       b.call_bytes,
       {foreign_handle(), CmTypes::String("p"), CmTypes::String("m")},
       "py_call_bytes: args[1] must be CmTypes::Bytes\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The variable is unset inside the child, so its fallback line cannot be added to the text
    // being checked.
    EXPECT_EXIT(
        {
          ::unsetenv("QUARN_PY_SUBINTERPRETERS");
          (void)call(c.export_fn, c.args);
        },
        ::testing::ExitedWithCode(101), ::testing::Eq(c.expected_stderr));
  }
}

}  // namespace
