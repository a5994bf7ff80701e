#pragma once
// Start-up and shutdown steps of the quarn-core program that stand apart from the runtime: the
// redirection of standard output into the --output file, the embedded Python start, the check of
// the --dylib bridge's Python version word, the resolution-strategy check, and where the timing
// label and the scheduler record go. Log events of these steps have the target "main".

#include "base/file.hpp"
#include "base/log.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_core::bin {

inline constexpr std::string_view kMainTarget = "main";

struct Args;
}  // namespace quarn_core::bin

namespace quarn_core {
class AsyncRecorder;
}  // namespace quarn_core

namespace quarn_core::bin {

// ---- logger ------------------------------------------------------------------------------------

// The logger's set-up for these options: "debug" as the fallback filter with --debug, colour
// exactly when --output is "stdout".
base::LogConfig logging_config_for(const Args& args);

// Installs the process-wide logger once (base::init_logging); a second installation is the fatal
// error "Unable to install global subscriber".
void install_logger(const Args& args);

// ---- standard output ---------------------------------------------------------------------------

// Standard output redirected into a file for as long as the process needs it. The file is made
// as an output file (base::OutputFile): a hidden temporary file beside the --output path takes
// the log from the start, and `publish` puts it in place under its name once start-up has
// succeeded, so that a start that fails (a bridge that cannot be loaded, a graph that cannot be
// read, a refused configuration) leaves the previous log as it was; the temporary file goes with
// the process. A path that names no regular file (a FIFO, a terminal) is written in place from
// the start. `restore` puts the saved descriptor back on descriptor 1; a redirection that is
// never restored stays in place.
class StdoutRedirect {
 public:
  // Creates the file (mode 0666 before the umask, or the replaced file's mode), logs DEBUG
  // "output file opened" on the inherited standard output, then sends descriptor 1 into the file.
  // Fatal errors: "Failed to create output file: {}" and "Failed to redirect stdout: {}" with the
  // system's error text.
  static StdoutRedirect to_file(const std::string& path);

  StdoutRedirect(StdoutRedirect&& other) noexcept;
  StdoutRedirect& operator=(StdoutRedirect&&) = delete;
  StdoutRedirect(const StdoutRedirect&) = delete;
  StdoutRedirect& operator=(const StdoutRedirect&) = delete;
  // Without `publish` the temporary file is removed and the previous file left as it was.
  ~StdoutRedirect() = default;

  // Puts the log in place under the --output path, replacing the previous file; what was written
  // so far stays in it and the log goes on into it. Idempotent. Fatal error "Failed to create
  // output file: {}" when the rename fails.
  void publish();

  // Flushes standard output, duplicates the saved descriptor back onto descriptor 1 (close-on-exec
  // cleared) and closes the saved and the file descriptors. Errors are ignored. Idempotent.
  void restore() noexcept;

 private:
  StdoutRedirect(base::OutputFile file, int saved_fd) noexcept : file_(std::move(file)), saved_fd_(saved_fd) {}
  std::optional<base::OutputFile> file_;
  int saved_fd_;
};

// The redirection that --output asks for: none when it is exactly "stdout", else into that file.
std::optional<StdoutRedirect> redirect_stdout_for(const std::string& output);

// ---- Python ------------------------------------------------------------------------------------

struct PythonVersion {
  std::uint8_t major;
  std::uint8_t minor;
  friend bool operator==(const PythonVersion&, const PythonVersion&) = default;
};

// Major and minor from the leading dotted numbers of an interpreter's version text
// ("3.10.13 (main, ...)" gives 3.10); nullopt when the text does not begin that way.
std::optional<PythonVersion> parse_python_version(std::string_view text);

// Initialises the embedded interpreter when it is not yet (without its signal handlers) and
// releases its lock at once; then reads its version under the GIL-state interface. Safe to call
// again: the interpreter is initialised at most once. An unreadable version text is fatal.
PythonVersion start_python();

// ---- bridge version check ----------------------------------------------------------------------

inline constexpr std::string_view kBridgeAbiSymbol = "quarn_python_bridge_abi";

// The bridge word this program expects: (major << 24) | (minor << 16); bit 15 (an interpreter
// without the global interpreter lock) is never set, since the embedded interpreter has the lock.
std::uint32_t expected_bridge_word(PythonVersion running);

// The five-line mismatch message (each line ended by a line feed).
std::string bridge_mismatch_message(PythonVersion running, std::uint32_t bridge_word);

// A failed check: the text for standard error (line feed included); the program ends with status 1.
struct BridgeCheckFailure {
  std::string message;
};
inline constexpr int kReportedErrorExitStatus = 1;
// A run that ended but could not write an output the user asked for (a statistics, report, record
// or state-dump file, a snapshot, or the --output log): sysexits' EX_IOERR.
inline constexpr int kOutputNotWrittenExitStatus = 74;

// Opens the library with lazy binding and, when it exports `quarn_python_bridge_abi`, compares the
// word it returns with the expected one (DEBUG "Python bridge ABI verified" with the field `abi`
// on a match); then closes the library. A library without the symbol passes. An empty path names
// no library (the loader would hand back the program itself) and cannot be loaded.
tl::expected<void, BridgeCheckFailure> check_python_bridge_abi(const std::string& dylib_path, PythonVersion running);

// Sets the environment variable PLUGIN_LIB to the --dylib text.
void publish_plugin_lib(const std::string& dylib_path);

// ---- resolution strategy -----------------------------------------------------------------------

// "multi-slot-batch" passes (INFO "Strategy: multi-slot-batch (default)"); any other text gives
// the line for standard error "Unknown resolution strategy '{}'. Available: multi-slot-batch\n".
tl::expected<void, std::string> check_resolution_strategy(const std::string& strategy);

// ---- shutdown output paths ---------------------------------------------------------------------

// The label of the timing statistics: the text after the last "/" of the --timing path (the
// whole path when it holds none).
std::string timing_label(std::string_view timing_path);

// Where the scheduler record goes: beside the --timing file as "{label up to its first '.'}_sched.csv"
// (t.txt gives t_sched.csv, out/a.b.c gives out/a_sched.csv), or "scheduler_record.csv" in the
// current directory without --timing, and also when the --timing path has no parent ("" or "/").
std::string scheduler_record_path(const std::optional<std::string>& timing_path);

// Two of the run's files that are one: two outputs on one file (one would replace the other), or
// an output on an input (outputs are created before the inputs are read). The outputs are
// --output (unless "stdout"), --timing, --report, --dump-state with its SIGUSR1 snapshots
// "{FILE}.1", "{FILE}.2", ..., and, with --record, the scheduler record's path; the inputs --json
// and --dylib. Paths are compared by what they name: the same existing file (device and inode,
// so hard links too), or the same place once every symbolic link is followed (a link whose
// target does not exist yet names that target) and "." and ".." are taken away. A path that
// names an existing file other than a regular file (/dev/null, a terminal, a FIFO) never clashes:
// writing it replaces nothing. The usage error text, without the usage line: "'--timing' and
// '--report' name the same file 'x'", "'--output' would write over the '--json' file 'g.json'",
// "'--timing' and the '--dump-state' snapshot 'd.json.1' name the same file 'd.json.1'".
std::optional<std::string> output_path_clash(const Args& args);

// Removes what a run of the program that was killed outright while it wrote (SIGKILL, a second
// stop signal) left of its temporary files beside this run's outputs (base::remove_stale_output_temps:
// the --output log, --timing, --report, --dump-state with its snapshots, the scheduler record),
// with a DEBUG event "stale temporary files removed" (fields `path`, `count`) for each output
// that had some.
void remove_stale_temporaries(const Args& args);

// The directory a file of this path lies in: its parent, "." for a bare name.
std::string directory_of(std::string_view path);

// Writes the final state dump whole to the --dump-state path: INFO "runtime state dumped" with the
// field `path` on success; on failure the line for standard error, "state dump to {} failed: {}\n"
// (the run goes on).
std::optional<std::string> write_final_state_dump(const std::string& path, std::string_view json);

// Writes the scheduler record of `recorder` to `path`. A failure is logged as ERROR with the fields
// `path` and `error` (the system's error text), in the words of the scheduler that ran: "failed
// to write scheduler records" for the custom scheduler, "failed to write records" for the pools;
// false then.
bool write_scheduler_record(const AsyncRecorder& recorder, const std::string& path, bool custom_scheduler);

// ---- the --output log --------------------------------------------------------------------------

// After the last log line: when standard output (the --output file, or the inherited standard
// output) lost a write, the line for standard error "quarn: the log could not be written whole to
// {where}: {system's error text}\n", where is the --output path or "standard output" (the program
// reports it once, at the end).
std::optional<std::string> log_write_failure(const std::optional<StdoutRedirect>& redirect, const std::string& output);

// The lines for standard error of the output files that could not be written and have not been
// said there yet, "quarn: {path} was not written: {system's error text}\n" each: the only word
// of a failure whose ERROR log line is filtered out (QUARN_LOG=off) or lost with the log.
std::string unsaid_output_failures();

// ---- files -------------------------------------------------------------------------------------

// Writes `text` as the output file `path`: whole, or not at all with the previous file left in
// place (base::OutputFile). The error is the system's error text, "{description} (os error {code})".
tl::expected<void, std::string> write_whole_file(const std::string& path, std::string_view text);

}  // namespace quarn_core::bin
