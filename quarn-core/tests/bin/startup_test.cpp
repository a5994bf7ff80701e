/*
 * Exercises the program's start-up and shutdown helpers one at a time: the logging configuration
 * derived from Args, the redirection of descriptor 1 into an output file that replaces the old
 * file once published, the stack-limit plan, starting Python and parsing its version, the bridge
 * library's ABI word check, the resolution-strategy check, and the paths and files written at
 * shutdown. Each case calls a helper directly and compares its return value, the events it logs
 * through base::LogCapture, or the state of descriptor 1 and of files in a temporary directory.
 * Starting Python and installing the logger act on the whole process, so those cases check what a
 * second call does after a first.
 */
#include "bin/process_start.hpp"
#include "bin/startup.hpp"

#include "bin/args.hpp"

#include "base/fatal.hpp"
#include "base/log.hpp"

#include <gtest/gtest.h>
#include <quarn_testing/temp_dir.hpp>
#include <quarn_testing/thrown.hpp>

#include <Python.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

// The program never finalises the interpreter, so under the leak checker everything libpython
// allocated at start-up would count as leaked; only this code's own leaks matter here.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpython3.10\n"; }

namespace quarn_core::bin {
namespace {

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string rather
// than an error, so a comparison with the expected text simply fails.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Counts the descriptors this process holds open by listing /proc/self/fd; the iterator's own
// descriptor for that directory is among the entries, but it appears in every count alike, so the
// difference of two counts is still exact.
std::size_t open_descriptor_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A file's identity as device plus inode, so two descriptors can be shown to refer to the same
// file or to different ones, whatever their paths.
struct FileId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileId&) const = default;
};

// Identifies the file that descriptor 1 refers to at the moment of the call; if fstat fails, the
// expectation records a failure and the zero-initialised fields are returned.
FileId stdout_id() {
  struct stat st {};
  EXPECT_EQ(::fstat(STDOUT_FILENO, &st), 0);
  return FileId{st.st_dev, st.st_ino};
}

// ---- logger ------------------------------------------------------------------------------------

TEST(LoggerTest, DebugSetsTheFallbackAndColourFollowsOutputStdoutOnly) {
  // Debug follows args.debug. Colour stays on only while output is standard output, and only the
  // exact name "stdout" selects that, so "./stdout", "STDOUT" and a file name all turn colour off;
  // the default Args keeps it on.
  const std::pair<Args, base::LogConfig> cases[] = {
      {Args{}, {.debug = false, .colour = true}},
      {Args{.debug = true}, {.debug = true, .colour = true}},
      {Args{.output = "out.log"}, {.debug = false, .colour = false}},
      {Args{.output = "./stdout", .debug = true}, {.debug = true, .colour = false}},
      {Args{.output = "STDOUT"}, {.debug = false, .colour = false}},
  };
  for (const auto& [args, want] : cases) {
    const auto got = logging_config_for(args);
    // args.output is printed beside a failure so the failing row of the table can be found.
    EXPECT_EQ(got.debug, want.debug) << args.output;
    EXPECT_EQ(got.colour, want.colour) << args.output;
  }
}

// The global subscriber can be installed once per process: the first call succeeds, and the second
// throws FatalError with the fixed message instead of replacing it.
TEST(LoggerTest, ASecondInstallationIsFatal) {
  install_logger(Args{});
  EXPECT_EQ(quarn_testing::message_thrown<base::FatalError>([] { install_logger(Args{}); }),
            "Unable to install global subscriber");
}

// ---- standard output ---------------------------------------------------------------------------

TEST(StdoutRedirectTest, OutputStdoutRedirectsNothing) { EXPECT_FALSE(redirect_stdout_for("stdout").has_value()); }

TEST(StdoutRedirectTest, SendsStandardOutputIntoTheFileUntilRestored) {
  quarn_testing::TempDir dir;
  const auto path = dir / "out.log";
  { std::ofstream(path) << "old content that is longer than the new one\n"; }
  // Taken before the redirect, so the checks after the scope can show that descriptor 1 points at
  // the original file again.
  const FileId before = stdout_id();
  // Counted before the redirect, so any descriptor left open once it is restored shows up as a
  // difference at the end.
  const std::size_t fds_before = open_descriptor_count();
  std::vector<base::Event> events;
  {
    // Records debug events of the "main" target for the life of this scope, which covers the
    // redirect's setup.
    base::LogCapture capture("main=debug");
    auto redirect = redirect_stdout_for(path.string());
    ASSERT_TRUE(redirect.has_value());
    // Copied out while the capture is alive; only the events logged during setup are checked.
    events = capture.events();
    // A raw write to descriptor 1 bypasses stdio and lands in the new file at once; 13 is the
    // length of the text, newline included.
    ASSERT_EQ(::write(STDOUT_FILENO, "through fd 1\n", 13), 13);
    // No newline and no flush: this text waits in stdio's buffer, and the final file content shows
    // that restoring flushes it into the file, after the raw write, before descriptor 1 is put
    // back.
    std::printf("through stdio, still buffered at the restore");
    // The replacement descriptor 1 is not close-on-exec, so programs started from here still write
    // into the redirected output.
    EXPECT_EQ(::fcntl(STDOUT_FILENO, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(stdout_id(), before);
    // Before publish the writes go elsewhere, and the path still holds the older, longer content.
    EXPECT_EQ(read_file(path), "old content that is longer than the new one\n") << "not in place before publish";
    // Publishing puts the written file in place as a whole: the result is exactly the raw write,
    // with no tail left from the longer old content.
    redirect->publish();
    EXPECT_EQ(read_file(path), "through fd 1\n");
    redirect->publish();  // a second publish does nothing
    redirect->restore();
    redirect->restore();  // a second restore does nothing
  }
  // Once the redirect is gone, descriptor 1 is the original file again, still inheritable, and the
  // descriptor count is back where it started.
  EXPECT_EQ(stdout_id(), before);
  EXPECT_EQ(::fcntl(STDOUT_FILENO, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(open_descriptor_count(), fds_before);
  EXPECT_EQ(read_file(path), "through fd 1\nthrough stdio, still buffered at the restore");
  // Setting up the redirect logged exactly one event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::Level::Debug);
  EXPECT_EQ(events[0].target, "main");
  EXPECT_EQ(events[0].message, "output file opened");
}

// A start that fails before the log is published leaves the previous file as it was, and nothing
// beside it.
TEST(StdoutRedirectTest, WithoutPublishThePreviousFileStays) {
  quarn_testing::TempDir dir;
  const auto path = dir / "out.log";
  { std::ofstream(path) << "the previous run's log\n"; }
  const FileId before = stdout_id();
  {
    auto redirect = redirect_stdout_for(path.string());
    ASSERT_TRUE(redirect.has_value());
    ASSERT_EQ(::write(STDOUT_FILENO, "a start that fails\n", 19), 19);
    // Until publish the directory holds two entries: the previous log and the temporary file that
    // receives descriptor 1's writes.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2) << "the log and its temporary";
    // Restoring without a publish throws the temporary away and leaves the previous log as it was.
    redirect->restore();
  }
  EXPECT_EQ(stdout_id(), before);
  EXPECT_EQ(read_file(path), "the previous run's log\n");
  // Only the previous log is left; the temporary is gone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// A path whose last component is "stdout" is an ordinary file, since only the bare name selects
// standard output; after publish and restore the file exists at that path.
TEST(StdoutRedirectTest, NamesLikeStdoutWithAPathAreFiles) {
  quarn_testing::TempDir dir;
  const auto path = dir / "stdout";
  auto redirect = redirect_stdout_for(path.string());
  ASSERT_TRUE(redirect.has_value());
  redirect->publish();
  redirect->restore();
  EXPECT_TRUE(std::filesystem::exists(path));
}

// The parent directory does not exist, so creating the output file fails. The message ends in the
// system's error text with its errno, and descriptor 1 still refers to the original file
// afterwards.
TEST(StdoutRedirectTest, AFileThatCannotBeCreatedIsFatal) {
  quarn_testing::TempDir dir;
  const FileId before = stdout_id();
  EXPECT_EQ(quarn_testing::message_thrown<base::FatalError>(
                [&] { (void)redirect_stdout_for((dir / "missing" / "out.log").string()); }),
            "Failed to create output file: No such file or directory (os error 2)");
  EXPECT_EQ(stdout_id(), before);
}

// ---- the stack -----------------------------------------------------------------------------------

TEST(StackPlanTest, TheSoftLimitRisesAsFarAsTheHardOneLetsAndTooLittleIsRefused) {
  constexpr rlim_t KiB = 1024;
  constexpr rlim_t inf = RLIM_INFINITY;
  // raised is the soft limit the plan sets, or nullopt when the limit stays as it is; refused
  // means the plan carries a fatal message.
  struct Case {
    rlim_t soft, hard;
    std::optional<rlim_t> raised;
    bool refused;
  };
  // Traced from the rows: a soft limit below 8192 KiB is raised to the smaller of 8192 KiB and the
  // hard limit, and the plan is refused when even that stays below 128 KiB. With soft 16 KiB and
  // hard 64 KiB the raise to 64 KiB is still planned, but 64 is below 128, so fatal is set. With
  // soft and hard both 16 KiB there is nothing to raise to.
  const Case cases[] = {
      {8192 * KiB, inf, std::nullopt, false},    // the usual limit: nothing to do
      {inf, inf, std::nullopt, false},           // unlimited
      {65536 * KiB, inf, std::nullopt, false},   // more than wanted stays
      {16 * KiB, inf, 8192 * KiB, false},        // ulimit -Ss 16
      {16 * KiB, 512 * KiB, 512 * KiB, false},   // up to the hard limit
      {64 * KiB, 128 * KiB, 128 * KiB, false},   // exactly what is needed
      {16 * KiB, 64 * KiB, 64 * KiB, true},      // the hard limit is too small
      {16 * KiB, 16 * KiB, std::nullopt, true},  // ulimit -s 16
      {127 * KiB, 127 * KiB, std::nullopt, true},
  };
  for (const Case& c : cases) {
    const StackPlan plan = plan_stack(rlimit{c.soft, c.hard});
    EXPECT_EQ(plan.raise_soft_to, c.raised) << c.soft << " " << c.hard;
    EXPECT_EQ(plan.fatal.has_value(), c.refused) << c.soft << " " << c.hard;
  }
  // The refusal gives the limit in KiB, so 16 * 1024 bytes prints as 16, and it ends in a newline.
  EXPECT_EQ(plan_stack(rlimit{16 * KiB, 16 * KiB}).fatal,
            "quarn: the stack size limit is 16 KiB (ulimit -s), below the 128 KiB the program needs to run\n");
}

// ---- Python ------------------------------------------------------------------------------------

TEST(PythonVersionTest, MajorAndMinorComeFromTheLeadingDottedNumbers) {
  struct Case {
    std::string_view text;
    std::optional<PythonVersion> want;
  };
  // Major and minor are the first two dot-separated runs of digits at the very start, and whatever
  // follows the minor is ignored. A missing minor, a leading non-digit, an empty string or a part
  // above 255 ("3.256.0") gives nullopt.
  const Case cases[] = {
      {"3.10.13 (main, Jan  1 2024, 00:00:00) [GCC 12.2.0]", PythonVersion{3, 10}},
      {"3.11.0a1+", PythonVersion{3, 11}},
      {"3.9", PythonVersion{3, 9}},
      {"3", std::nullopt},
      {"3.", std::nullopt},
      {"x3.10", std::nullopt},
      {"3.256.0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_python_version(c.text), c.want) << c.text;
}

// start_python reports the running interpreter's version; here that is 3.10, the same version the
// leak suppression above names.
TEST(PythonStartTest, StartsOnceWithTheLockReleasedAndReads310) {
  const PythonVersion first = start_python();
  EXPECT_EQ(first, (PythonVersion{3, 10}));
  EXPECT_NE(Py_IsInitialized(), 0);
  // The lock was given back: this thread does not hold it.
  EXPECT_EQ(PyGILState_Check(), 0);
  // A second call does not start Python again; it returns the same version.
  EXPECT_EQ(start_python(), first);
}

// ---- bridge version check ----------------------------------------------------------------------

constexpr PythonVersion kPy310{3, 10};

TEST(BridgeCheckTest, ExpectedWordHoldsMajorAndMinorWithoutTheNoGilBit) {
  // Major goes in the top byte and minor in the next, with the lower two bytes zero: 3 and 10
  // become 0x03 and 0x0A, giving 0x030A0000, and 255 and 1 give 0xFF010000.
  EXPECT_EQ(expected_bridge_word(kPy310), 0x030A0000u);
  EXPECT_EQ(expected_bridge_word(PythonVersion{255, 1}), 0xFF010000u);
}

TEST(BridgeCheckTest, MatchingWordPassesAndLogsIt) {
  base::LogCapture capture("main=debug");
  // TEST_BRIDGE_GOOD names a library whose word matches the version start_python returns, so the
  // check passes and logs that word, as 0x and eight hex digits, in the abi field.
  const auto r = check_python_bridge_abi(TEST_BRIDGE_GOOD, start_python());
  EXPECT_TRUE(r.has_value()) << r.error().message;
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::Level::Debug);
  EXPECT_EQ(events[0].message, "Python bridge ABI verified");
  EXPECT_EQ(base::field(events[0], "abi"), "0x030A0000");
}

TEST(BridgeCheckTest, LibraryWithoutTheWordPassesSilently) {
  base::LogCapture capture("trace");
  // TEST_BRIDGE_NONE exports no word: the check passes and logs nothing, even with trace level
  // enabled.
  EXPECT_TRUE(check_python_bridge_abi(TEST_BRIDGE_NONE, kPy310).has_value());
  EXPECT_TRUE(capture.events().empty());
}

TEST(BridgeCheckTest, DifferentWordGivesTheMismatchMessage) {
  // The message shows both sides read from their words and then says how to rebuild;
  // TEST_BRIDGE_WRONG reports 3.11.
  auto r = check_python_bridge_abi(TEST_BRIDGE_WRONG, kPy310);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message,
            "quarn: Python bridge ABI mismatch!\n"
            "  Binary expects: Python 3.10 (GIL_DISABLED=0)\n"
            "  Bridge reports: Python 3.11 (GIL_DISABLED=0)\n"
            "Rebuild the bridge with the same Python interpreter used to build this binary,\n"
            "or pass python_interpreter= matching the bridge's Python version to app.build().\n");
  // A bridge of the same version whose word has GIL_DISABLED set is refused as well: the flag
  // alone makes a mismatch.
  r = check_python_bridge_abi(TEST_BRIDGE_NOGIL, kPy310);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("  Binary expects: Python 3.10 (GIL_DISABLED=0)\n"
                                   "  Bridge reports: Python 3.10 (GIL_DISABLED=1)\n"),
            std::string::npos)
      << r.error().message;
}

TEST(BridgeCheckTest, MismatchMessageReadsEveryFieldOfTheWord) {
  // 0xFFFF8000 reads back as 255.255 with the flag set, while the binary's side comes from the
  // version passed in, so each side is taken from its own source.
  EXPECT_NE(bridge_mismatch_message(PythonVersion{3, 12}, 0xFFFF8000u)
                .find("  Binary expects: Python 3.12 (GIL_DISABLED=0)\n"
                      "  Bridge reports: Python 255.255 (GIL_DISABLED=1)\n"),
            std::string::npos);
}

// A missing file, a plain-text file and a directory all fail at loading, before any word is looked
// for. The message is the fixed prefix, then the loader's own text (which names the path), then a
// final newline.
TEST(BridgeCheckTest, PathsThatAreNoLibraryFailThePreload) {
  quarn_testing::TempDir dir;
  const auto text_file = dir / "not-a-library.so";
  { std::ofstream(text_file) << "plain text\n"; }
  constexpr std::string_view kPrefix = "quarn: failed to pre-load bridge dylib for ABI check: ";
  for (const std::string& path : {(dir / "absent.so").string(), text_file.string(), dir.path().string()}) {
    const auto r = check_python_bridge_abi(path, kPy310);
    ASSERT_FALSE(r.has_value()) << path;
    const std::string& m = r.error().message;
    EXPECT_TRUE(m.starts_with(kPrefix)) << m;
    EXPECT_TRUE(m.ends_with("\n")) << m;
    EXPECT_NE(m.find(path), std::string::npos) << "the loader's text names the path: " << m;
  }
  // A path with an embedded NUL cannot be handed to the loader as a C string, so it is refused
  // with its own fixed text.
  const auto r = check_python_bridge_abi(std::string("a\0b", 3), kPy310);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, std::string(kPrefix) + "path contains a NUL byte\n");
}

TEST(BridgeCheckTest, PluginLibHoldsTheDylibTextUnchanged) {
  // publish_plugin_lib puts the path into PLUGIN_LIB exactly as given, keeping the spaces and the
  // relative "./".
  publish_plugin_lib("./some dir/libbridge.so");
  ASSERT_NE(std::getenv("PLUGIN_LIB"), nullptr);
  EXPECT_STREQ(std::getenv("PLUGIN_LIB"), "./some dir/libbridge.so");
}

// ---- resolution strategy -----------------------------------------------------------------------

TEST(ResolutionStrategyTest, OnlyMultiSlotBatchIsKnown) {
  base::LogCapture capture("main=info");
  // The one known strategy passes and logs an info line marking it as the default.
  EXPECT_TRUE(check_resolution_strategy("multi-slot-batch").has_value());
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::Level::Info);
  EXPECT_EQ(events[0].message, "Strategy: multi-slot-batch (default)");
  // Matching is exact: a prefix, an empty name, a change of case and a trailing space are each
  // refused, with the name quoted and the available strategy listed.
  for (const std::string& bad : std::vector<std::string>{"multi-slot", "", "Multi-Slot-Batch", "multi-slot-batch "}) {
    const auto r = check_resolution_strategy(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Unknown resolution strategy '" + bad + "'. Available: multi-slot-batch\n");
  }
}

// ---- shutdown output paths ---------------------------------------------------------------------

TEST(ShutdownPathsTest, TimingLabelIsTheTextAfterTheLastSlash) {
  // The label is everything after the last '/', so a name without a slash is kept whole and a
  // trailing slash leaves an empty label.
  EXPECT_EQ(timing_label("t.txt"), "t.txt");
  EXPECT_EQ(timing_label("out/run.stats.txt"), "run.stats.txt");
  EXPECT_EQ(timing_label("/a/b/"), "");
}

TEST(ShutdownPathsTest, SchedulerRecordGoesBesideTheTimingFile) {
  // The record keeps the timing file's directory and replaces its name from the first dot on with
  // "_sched.csv", so "out/a.b.c" gives "out/a_sched.csv". Dots in the directory part do not count
  // ("dir.d/x"). No timing file, an empty path or an empty name ("/") falls back to
  // "scheduler_record.csv".
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "scheduler_record.csv"},
      {"t.txt", "t_sched.csv"},
      {"out/a.b.c", "out/a_sched.csv"},
      {"out/run.stats.txt", "out/run_sched.csv"},
      {"plain", "plain_sched.csv"},
      {"./t.txt", "./t_sched.csv"},
      {"/abs/dir/x.y", "/abs/dir/x_sched.csv"},
      {"/x.y", "/x_sched.csv"},
      {"dir.d/x", "dir.d/x_sched.csv"},
      {"", "scheduler_record.csv"},
      {"/", "scheduler_record.csv"},
  };
  // value_or("-") lets the nullopt row print on failure.
  for (const auto& [timing, want] : cases) EXPECT_EQ(scheduler_record_path(timing), want) << timing.value_or("-");
}

// ---- files -------------------------------------------------------------------------------------

TEST(WriteWholeFileTest, CreatesOrTruncatesAndReportsTheSystemError) {
  quarn_testing::TempDir dir;
  const auto path = dir / "state.json";
  // The second, shorter write must truncate: afterwards the file holds only "{}" and nothing of
  // the first text.
  ASSERT_TRUE(write_whole_file(path.string(), "a much longer first text").has_value());
  ASSERT_TRUE(write_whole_file(path.string(), "{}").has_value());
  EXPECT_EQ(read_file(path), "{}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and put straight back; the new file
  // must have 0666 less the mask, the mode a plain create with 0666 gets.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  // Errors come back as the system's text followed by the errno in parentheses: a directory gives
  // 21 and a missing parent 2.
  auto r = write_whole_file(dir.path().string(), "{}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Is a directory (os error 21)");
  r = write_whole_file((dir / "missing" / "x").string(), "{}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

TEST(FinalStateDumpTest, WritesTheDumpOrGivesTheFailureLine) {
  quarn_testing::TempDir dir;
  const std::string path = (dir / "state.json").string();
  base::LogCapture capture("main=info");
  // Success returns nullopt, writes the text unchanged and logs an info event carrying the path.
  EXPECT_EQ(write_final_state_dump(path, "{\"slots\":[]}"), std::nullopt);
  EXPECT_EQ(read_file(path), "{\"slots\":[]}");
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::Level::Info);
  EXPECT_EQ(events[0].message, "runtime state dumped");
  EXPECT_EQ(base::field(events[0], "path"), path);

  // Cleared so that only events from the failing call are counted.
  capture.clear();
  // Failure returns a whole line, naming the path and the error, for the caller to print, and logs
  // nothing itself.
  EXPECT_EQ(write_final_state_dump(dir.path().string(), "{}"),
            "state dump to " + dir.path().string() + " failed: Is a directory (os error 21)\n");
  EXPECT_TRUE(capture.events().empty());
}

}  // namespace
}  // namespace quarn_core::bin
