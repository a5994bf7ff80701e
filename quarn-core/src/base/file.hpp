#pragma once
// Whole-file reading and writing on plain descriptors, and the program's output files. A path with
// a NUL byte is refused with kNulInPathMessage rather than cut short at the NUL; interrupted calls
// are retried. Callers word their own error messages from the stage, the errno value and its text.

#include <tl/expected.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn_core::base {

inline constexpr std::string_view kNulInPathMessage = "file name contained an unexpected NUL byte";

struct FileError {
  enum class Stage {
    Open,      // refused path, or opening / creating failed
    Read,      // a read failed
    Write,     // a write, the sync or the closing of a written file failed
    Replace,   // the written temporary file could not be renamed over the target
    TooLarge,  // the file holds more bytes than the reader takes
  };
  Stage stage;
  int os_error;         // the errno value; 0 for a refused path
  std::string message;  // strerror text of os_error, kNulInPathMessage, kNoReaderMessage or kStoppedMessage

  bool refused_path() const noexcept { return os_error == 0; }
};

inline constexpr std::string_view kNotRegularFileMessage = "not a regular file";
// The messages of an output file written in place that nothing reads (ENXIO when it is opened) and
// of one whose write was given up at a stop signal (ECANCELED).
inline constexpr std::string_view kNoReaderMessage = "nothing has it open for reading";
inline constexpr std::string_view kStoppedMessage = "given up at a stop signal while it waited for its reader";

// The file's whole content.
tl::expected<std::string, FileError> read_file(std::string_view path);

// The whole content of a regular file of at most `max_bytes` bytes. The open does not wait (a
// FIFO's open would wait for a writer), and anything but a regular file is refused before a byte
// is read: a directory with EISDIR at Stage::Read (as read_file meets it), a FIFO, socket or device
// (/dev/zero) at Stage::Open with os_error 0 and kNotRegularFileMessage. A larger file, or one that grows past the
// limit while it is read, is Stage::TooLarge (EFBIG) and nothing of it is kept.
tl::expected<std::string, FileError> read_regular_file(std::string_view path, std::uint64_t max_bytes);

// Creates or truncates the file (permissions 0666 before the umask) and writes `bytes` whole, in
// one go from one buffer.
tl::expected<void, FileError> write_file(std::string_view path, std::string_view bytes);

// ---- output files --------------------------------------------------------------------------------

// One output file of the program (timing statistics, report, scheduler record, state dumps). The
// bytes go to a temporary file beside the target, and only once every byte is written, synced
// and the file closed without error is it renamed over the target: a reader finds the whole new
// file or the previous one, never a cut one. A target that exists and is no regular file (a
// FIFO, a terminal, /dev/null) is written in place, since there is nothing to rename over; a
// symbolic link is followed (follow_final_links), so that the file it names is replaced, or
// created when the link dangles, and the link stays. A replaced file keeps its permission bits; a new one gets 0666 before the umask.
//
// Every failure of an output file is also noted process-wide (output_failure_noted). Where no
// temporary file can be made beside the target (a directory the process may not write in) but the
// target exists, the target is written in place.
class OutputFile {
 public:
  // A target written in place is opened without blocking and written without waiting for ever: a
  // FIFO (or device) that nothing has open for reading fails at once with ENXIO
  // (kNoReaderMessage); one whose reader does not drain it is waited for until a stop signal
  // comes (interrupt_output_waits), and then fails with ECANCELED (kStoppedMessage). With
  // `wait_for_reader` the open waits for a reader instead (the log, which is opened at start-up).
  static tl::expected<OutputFile, FileError> create(std::string_view path, bool wait_for_reader = false);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Without a successful commit the temporary file is removed and the target left as it was.
  ~OutputFile();

  tl::expected<void, FileError> append(std::string_view bytes);
  // Syncs, closes and renames into place. The file is finished either way.
  tl::expected<void, FileError> commit();

  // For a file that stays open and goes on growing (the log): renames the temporary file into
  // place now, without a sync, and keeps the descriptor; from then on the file is written in place
  // and the destructor only closes it. Does nothing for a file written in place from the start.
  // On failure the file is left as it was (still temporary).
  tl::expected<void, FileError> publish();

  // The descriptor the bytes go to (-1 once the file is finished).
  int descriptor() const noexcept { return fd_; }

 private:
  OutputFile(int fd, std::string target, std::string temp) noexcept
      : fd_(fd), target_(std::move(target)), temp_(std::move(temp)) {}
  void abandon() noexcept;
  tl::expected<void, FileError> fail(FileError::Stage stage, int err);

  int fd_;
  std::string target_;
  std::string temp_;  // empty when the target is written in place
};

// A stop signal came (async-signal-safe: the stop handlers call it): a write of an output file
// that waits for its reader gives up, and so does every later one that would wait, until
// rearm_output_waits.
void interrupt_output_waits() noexcept;
// Stop signals that came before this call no longer end such waits (called when the run has ended
// and the shutdown outputs begin, so that the signal that ended the run does not cut them short).
void rearm_output_waits() noexcept;

// Removes the temporary file of every OutputFile still being written and lets no new one start:
// exit_process calls it, so that a process that ends while a file is written (a snapshot taken
// while the run ends) leaves neither a cut target nor a temporary file behind. A writer then
// waiting to create or commit its file waits until the process is gone.
void remove_unfinished_output_files() noexcept;

// The path with its final symbolic links followed, a link to a link and a dangling link included:
// the name that opening `path` with O_CREAT creates or replaces. A relative link target is taken
// from the link's directory. A path that is no link comes back unchanged; after 40 links the last
// one is given as it stands (opening it then fails with ELOOP).
std::string follow_final_links(std::string_view path);

// Removes the temporary files that an OutputFile of `path` left behind in a process that no longer
// exists (one killed outright while it wrote): the hidden ".{name}.{pid}-{n}.tmp" beside the file
// (beside its link's target for a link), whose process id names no live process. With `numbered`
// the temporary files of "{path}.1", "{path}.2", ... go too (the state dump's snapshots). Those of
// a live process, this one included, stay. Returns how many were removed.
std::size_t remove_stale_output_temps(std::string_view path, bool numbered = false);

// `bytes` whole as the output file `path` (OutputFile::create, append, commit).
tl::expected<void, FileError> write_output_file(std::string_view path, std::string_view bytes);

// Whether some output of this process could not be written: an OutputFile failed, or a caller
// noted a failure of its own (an output that never reached an OutputFile). Never cleared.
void note_output_failure() noexcept;
bool output_failure_noted() noexcept;

// An output file that could not be written: its path and the error ("{description} (os error
// {code})", or kNulInPathMessage). Every failure of an OutputFile is kept this way, and a caller
// whose output failed before it reached an OutputFile keeps its own with note_output_failure; the
// process says each on standard error before it ends, whatever its log shows.
struct OutputFailure {
  std::string path;
  std::string error;
  bool said = false;  // already said on standard error by whoever met it
};
void note_output_failure(std::string_view path, std::string_view error);
// The failure text of a FileError, as OutputFailure::error gives it.
std::string output_error_text(const FileError& error);
// The failures of `path` have been said on standard error already.
void output_failure_said(std::string_view path);
// The failures kept so far and not yet said, oldest first; they count as said from now on. At most
// the first 64 are kept (the rest only counts).
std::vector<OutputFailure> take_unsaid_output_failures();
// How many failures were noted, and how many output files were committed, so far by the calling
// thread: a caller can tell whether a step that may write one file wrote it, failed, or wrote
// nothing, whatever other threads write meanwhile.
std::uint64_t output_failures_on_this_thread() noexcept;
std::uint64_t output_files_committed_on_this_thread() noexcept;

// Standard output lost a write: the first failure's errno value is kept, and it counts as an
// output failure (note_output_failure). The log writes no line after it (base/log); whoever else
// writes to standard output notes its failures here too.
void note_stdout_error(int os_error) noexcept;
// The errno value of the first lost write to standard output, or 0.
int stdout_write_error() noexcept;

// An unnamed scratch file in `directory` for reading and writing, gone when its descriptor is
// closed (O_TMPFILE, or a file unlinked at once where the file system has no O_TMPFILE).
tl::expected<int, FileError> open_scratch_file(const std::string& directory);

}  // namespace quarn_core::base
