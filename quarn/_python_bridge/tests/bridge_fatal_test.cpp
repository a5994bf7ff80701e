// Failures inside the bridge's node functions end the process with status 101 and one message on
// standard error (after the banner, which the first load call of a process writes).

#include <functional>

#include "bridge_host.hpp"

namespace {

using namespace bridge_test;

// Each row of fatal_cases runs in a child process. SetUp runs again in every child and starts an
// interpreter there, while the module directory comes from the parent through the environment.
class BridgeFatal : public ::testing::Test {
 protected:
  // The death-test style has to be set before any EXPECT_EXIT runs. start_python starts the
  // interpreter only once per process, so with the threadsafe style each child gets a new
  // interpreter and a new banner once-flag.
  void SetUp() override {
    use_fresh_processes_for_death_tests();
    start_python();
  }
};

CmTypes str(std::string_view s) { return CmTypes::String(s); }
// An empty payload is enough here, because these cases only check that the argument is of the
// Bytes kind.
CmTypes some_bytes() { return CmTypes::Bytes(std::span<const std::uint8_t>()); }

// A CustomType value whose box is not a Python object box.
CmTypes foreign_handle() { return CmTypes::CustomType(quarn_types::AnyBox::make<NotPython>(NotPython{1})); }

// One row of the table: what the dying process runs, and the whole text it must leave on standard
// error.
struct FatalCase {
  // The name is given to SCOPED_TRACE, so a failing row is reported by this name.
  const char* name;
  // Runs in the dying process; the interpreter is started.
  std::function<void()> run;
  // The text is matched with Eq against everything the child writes. The banner, every line and
  // the final newline must all match exactly.
  std::string expected_stderr;
};

// The output of a dying process: standard output joins standard error, so that a line written to
// standard output before the fatal message is seen in its place.
void run_merged(const std::function<void()>& body) {
  ::unsetenv("QUARN_PY_SUBINTERPRETERS");
  // QUARN_PY_SUBINTERPRETERS is unset above so that its fallback line cannot join the output.
  // Standard output is flushed before dup2 so that text buffered earlier is not merged into the
  // checked stream.
  std::fflush(stdout);
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  // The body is expected to end the process with status 101 and never return here.
  body();
  // If the body does return, whatever it wrote is flushed, so the failure message shows it.
  std::fflush(stdout);
  // _Exit with status 0 ends the child without running atexit handlers or static destructors.
  // Status 0 never matches ExitedWithCode(101), so a body that returns makes its row fail.
  std::_Exit(0);
}

// The tier line is written by the first load call of a process. Rows whose first bridge call is a
// load, including every with_probe row, therefore expect it first. Rows that call a call export
// directly expect no banner.
std::string banner() { return std::string(kTierLine); }

// This text comes before the bridge's own message in the rows that pass a handle not made with
// held(). The held() rows expect only the bridge's line.
const std::string kDowncast =
    "Downcast failed: Expected type 'quarn_types::PyObjectBox', but got type '\"quarn_types::AnyBox\"'\n";

std::vector<FatalCase> fatal_cases() {
  // The arguments are captured by value, so the lambda still owns them after fatal_cases returns
  // and when it later runs in the child.
  auto load = [](std::vector<CmTypes> args) { return [args] { (void)call(bridge().load, args); }; };
  // call_any is called with exactly these arguments and no handle is loaded first. No load
  // happens, so these rows expect no banner.
  auto any = [](std::vector<CmTypes> rest) {
    return [rest] {
      std::vector<CmTypes> args = rest;
      (void)call(bridge().call_any, args);
    };
  };
  // The probe function is loaded through the bridge first, which writes the banner. Its handle
  // then becomes args[0], ahead of the given arguments.
  auto with_probe = [](NodeFunction* export_fn, const char* function, std::vector<CmTypes> rest) {
    return [=] {
      // If the named function does not exist, the load itself is fatal, so each name used here
      // must exist in bridge_probe.
      std::vector<CmTypes> args{load_probe(function)};
      args.insert(args.end(), rest.begin(), rest.end());
      (void)call(*export_fn, args);
    };
  };
  // The with_probe lambdas store these addresses, so the NodeFunction copies must outlive
  // fatal_cases; static locals give that. Reading them also loads the library in whichever process
  // first calls fatal_cases.
  static NodeFunction call_any = bridge().call_any;
  static NodeFunction call_void = bridge().call_void;
  static NodeFunction call_bytes = bridge().call_bytes;

  // The expected texts show the order of checks. A load writes the banner before checking its
  // arguments. The call exports check their arguments before anything else. Conversion and Python
  // errors come after the argument checks.
  return {
      // py_load_callable: argument checks come after the banner.
      {"LoadWithoutArguments", load({}), banner() + "py_load_callable: index 0 out of range for 0 argument(s)\n"},
      {"LoadModuleNameNotText", load({CmTypes::I32(1), str("f")}),
       banner() + "py_load_callable: args[0] must be String (module name)\n"},
      {"LoadWithOneArgument", load({str("bridge_probe")}),
       banner() + "py_load_callable: index 1 out of range for 1 argument(s)\n"},
      {"LoadAttributeNameNotText", load({str("bridge_probe"), CmTypes::Barrier("f")}),
       banner() + "py_load_callable: args[1] must be String (function name)\n"},
      {"LoadMissingModule", load({str("no_such_module_q"), str("f")}),
       banner() + "py_load_callable: cannot import module 'no_such_module_q': ModuleNotFoundError: No module named "
                  "'no_such_module_q'\n"},
      {"LoadModuleThatRaises", load({str("bridge_broken"), str("f")}),
       banner() + "py_load_callable: cannot import module 'bridge_broken': RuntimeError: broken on purpose\n"},
      {"LoadMissingAttribute", load({str("bridge_probe"), str("missing")}),
       banner() +
           "py_load_callable: 'missing' not found in module 'bridge_probe': AttributeError: module 'bridge_probe' "
           "has no attribute 'missing'\n"},
      // The call exports' argument checks.
      {"CallAnyWithoutArguments", any({}), "py_call_any: index 0 out of range for 0 argument(s)\n"},
      {"CallAnyHandleOfWrongKind", any({CmTypes::I32(3)}),
       "py_call_any: args[0] must be CmTypes::Any (callable handle)\n"},
      {"CallVoidWithOneArgument", [] { (void)call(bridge().call_void, {CmTypes::None()}); },
       "py_call_void: need at least 2 args (callable, first_arg)\n"},
      {"CallVoidHandleOfWrongKind",
       [] {
         (void)call(bridge().call_void, {CmTypes::None(), CmTypes::None()});
       },
       "py_call_void: args[0] must be CmTypes::Any (callable handle)\n"},
      {"CallBytesWithoutArguments", [] { (void)call(bridge().call_bytes, {}); },
       "py_call_bytes: index 0 out of range for 0 argument(s)\n"},
      {"CallBytesHandleOfWrongKind",
       [] {
         (void)call(bridge().call_bytes, {str("h"), some_bytes(), str("m")});
       },
       "py_call_bytes: args[0] must be CmTypes::Any (callable handle)\n"},
      {"CallBytesWithOnlyTheHandle", with_probe(&call_bytes, "echo_bytes", {}),
       banner() + "py_call_bytes: index 1 out of range for 1 argument(s)\n"},
      {"CallBytesWithoutMetadata", with_probe(&call_bytes, "echo_bytes", {some_bytes()}),
       banner() + "py_call_bytes: index 2 out of range for 2 argument(s)\n"},
      {"CallBytesTextPayload", with_probe(&call_bytes, "echo_bytes", {str("not bytes")}),
       banner() + "py_call_bytes: args[1] must be CmTypes::Bytes\n"},
      {"CallBytesMetadataNotText", with_probe(&call_bytes, "echo_bytes", {some_bytes(), CmTypes::I32(1)}),
       banner() + "py_call_bytes: args[2] must be CmTypes::String (metadata)\n"},
      // Python calls that raise, and their error texts.
      {"CallAnyRaises", with_probe(&call_any, "fail", {CmTypes::I32(1)}),
       banner() + "py_call_any: call failed: ValueError: boom\n"},
      {"CallVoidRaises", with_probe(&call_void, "fail", {CmTypes::None()}),
       banner() + "py_call_void: call failed: ValueError: boom\n"},
      {"CallBytesRaises", with_probe(&call_bytes, "fail", {some_bytes(), str("m")}),
       banner() + "py_call_bytes: call failed: ValueError: boom\n"},
      {"ErrorNamesTheQualifiedType", with_probe(&call_any, "fail_nested", {}),
       banner() + "py_call_any: call failed: Outer.InnerError: nested failure\n"},
      {"ErrorWhoseTextFails", with_probe(&call_any, "fail_bad_str", {}),
       banner() + "py_call_any: call failed: BadStr: <exception str() failed>\n"},
      {"CallAnyTooFewArguments", with_probe(&call_any, "add", {CmTypes::I32(1), CmTypes::None()}),
       banner() + "py_call_any: call failed: TypeError: add() missing 1 required positional argument: 'b'\n"},
      // Results that are not bytes.
      {"CallBytesReturnsBytearray", with_probe(&call_bytes, "returns_bytearray", {some_bytes(), str("m")}),
       banner() + "py_call_bytes: function must return bytes\n"},
      {"CallBytesReturnsText", with_probe(&call_bytes, "returns_str", {some_bytes(), str("m")}),
       banner() + "py_call_bytes: function must return bytes\n"},
      // Values without a Python form.
      {"CharArgument", with_probe(&call_any, "record", {CmTypes::Char(U'x')}),
       banner() + "quarn-python-bridge: cannot convert CmTypes variant to Python (discriminant Discriminant(11))\n"},
      {"CharAsFirstVoidArgument", with_probe(&call_void, "record_void", {CmTypes::Char(U'x')}),
       banner() + "quarn-python-bridge: cannot convert CmTypes variant to Python (discriminant Discriminant(11))\n"},
      {"U128Argument", with_probe(&call_any, "record", {CmTypes::U128(1)}),
       banner() + "quarn-python-bridge: cannot convert CmTypes variant to Python (discriminant Discriminant(15))\n"},
      {"VecCmtArgument", with_probe(&call_any, "record", {CmTypes::VecCmt({CmTypes::I32(1)})}),
       banner() + "quarn-python-bridge: cannot convert CmTypes variant to Python (discriminant Discriminant(19))\n"},
      {"InitArgument", with_probe(&call_void, "record_void", {CmTypes::None(), CmTypes::Init()}),
       banner() + "quarn-python-bridge: cannot convert CmTypes variant to Python (discriminant Discriminant(25))\n"},
      // The interpreter refuses to make an object: its error is printed, then the fatal message.
      {"TextTheInterpreterCannotDecode", with_probe(&call_any, "record", {str("\xff")}),
       banner() + "UnicodeDecodeError: 'utf-8' codec can't decode byte 0xff in position 0: invalid start byte\n"
                  "Python API call failed\n"},
      // Handles whose box is not a Python object box.
      {"ForeignHandleCalled", any({foreign_handle()}),
       kDowncast + "py bridge: callable slot does not contain quarn_types::PyObjectBox\n"},
      {"ForeignHeldHandleCalled", any({foreign_handle().held()}),
       "py bridge: callable slot does not contain quarn_types::PyObjectBox\n"},
      {"ForeignHandleAsArgument", with_probe(&call_any, "record", {foreign_handle()}),
       banner() + kDowncast + "py bridge: Any slot does not contain quarn_types::PyObjectBox\n"},
      {"ForeignHeldHandleAsArgument", with_probe(&call_any, "record", {foreign_handle().held()}),
       banner() + "py bridge: Any slot does not contain quarn_types::PyObjectBox\n"},
  };
}

// All rows run inside one test. EXPECT_EXIT does not stop the loop, so one failing row does not
// hide the results of the others.
TEST_F(BridgeFatal, EveryFailureEndsTheProcessWithStatus101AndItsMessage) {
  for (const FatalCase& c : fatal_cases()) {
    SCOPED_TRACE(c.name);
    // Each EXPECT_EXIT starts a new process of the test program, and only that process runs c.run.
    // The parent then checks the exit status and standard error.
    EXPECT_EXIT(run_merged(c.run), ::testing::ExitedWithCode(101), ::testing::Eq(c.expected_stderr));
  }
}

}  // namespace
