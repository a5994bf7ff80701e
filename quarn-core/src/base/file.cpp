#include "base/file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

namespace quarn_core::base {

namespace {

FileError os_failure(FileError::Stage stage, int err) {
  // Two cases of output files written in place, in words that say what happened.
  if (err == ECANCELED && stage == FileError::Stage::Write) return FileError{stage, err, std::string(kStoppedMessage)};
  if (err == ENXIO && stage == FileError::Stage::Open) return FileError{stage, err, std::string(kNoReaderMessage)};
  return FileError{stage, err, std::strerror(err)};
}

tl::expected<int, FileError> open_path(std::string_view path, int flags) {
  if (path.find('\0') != std::string_view::npos) {
    return tl::unexpected(FileError{FileError::Stage::Open, 0, std::string(kNulInPathMessage)});
  }
  const std::string owned(path);
  int fd;
  do {
    fd = ::open(owned.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return tl::unexpected(os_failure(FileError::Stage::Open, errno));
  return fd;
}

std::atomic<std::uint32_t> stop_signals_seen{0};
std::atomic<std::uint32_t> stop_signals_before{0};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "a signal handler counts stop signals");

// How often a write that waits for room looks whether it is to give up.
constexpr int kWaitPollMillis = 50;

// Waits until `fd` (opened without blocking) takes bytes again: 0, or ECANCELED once a stop signal
// has come since rearm_output_waits, or the error of the wait.
int wait_writable(int fd) {
  for (;;) {
    if (stop_signals_seen.load(std::memory_order_relaxed) != stop_signals_before.load(std::memory_order_relaxed)) {
      return ECANCELED;
    }
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, kWaitPollMillis);
    if (n < 0 && errno != EINTR) return errno;
    if (n > 0) return 0;  // room, or an error the next write reports (EPIPE once the reader left)
  }
}

// Writes all of `bytes`; the errno value of the failure, or 0. A descriptor opened without
// blocking (a FIFO, a device) that is full is waited for (wait_writable).
int write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        if (const int err = wait_writable(fd); err != 0) return err;
        continue;
      }
      return errno;
    }
    if (written == 0) return EIO;  // no progress and no error: give up rather than spin
    done += static_cast<std::size_t>(written);
  }
  return 0;
}

int open_retrying(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Files are read this much at a time, straight into the text that holds them.
constexpr std::size_t kReadPiece = 64 * 1024;

std::atomic<bool> output_failed{false};
thread_local std::uint64_t failures_here = 0;
thread_local std::uint64_t commits_here = 0;

// The directory part and the name of a path ("." for a bare name).
std::pair<std::string, std::string> split_path(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// A temporary file's name is ".{name}.{pid}-{n}.tmp", the name cut to this length.
constexpr std::size_t kTempNameRoom = NAME_MAX - 48;

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The process id in the temporary name `entry` of an output file named `stem` (or, with
// `numbered`, "{stem}.{n}"), or 0 when `entry` is no such name.
pid_t temp_owner(std::string_view entry, std::string_view stem, bool numbered) {
  constexpr std::string_view kSuffix = ".tmp";
  if (!entry.starts_with('.') || !entry.ends_with(kSuffix)) return 0;
  entry = entry.substr(1, entry.size() - 1 - kSuffix.size());
  const auto dash = entry.rfind('-');
  if (dash == std::string_view::npos || !all_digits(entry.substr(dash + 1))) return 0;
  entry = entry.substr(0, dash);
  const auto dot = entry.rfind('.');
  if (dot == std::string_view::npos || !all_digits(entry.substr(dot + 1)) || entry.size() - dot > 11) return 0;
  const long pid = std::strtol(std::string(entry.substr(dot + 1)).c_str(), nullptr, 10);
  std::string_view name = entry.substr(0, dot);
  if (name != stem) {
    const auto number = name.rfind('.');
    if (!numbered || number == std::string_view::npos || name.substr(0, number) != stem ||
        !all_digits(name.substr(number + 1))) {
      return 0;
    }
  }
  return pid > 0 && pid <= std::numeric_limits<pid_t>::max() ? static_cast<pid_t>(pid) : 0;
}

// Temporary names of this process, unique within it.
std::atomic<std::uint64_t> temp_counter{0};

// The temporary files of output files being written. Never destroyed: the process may end while
// detached threads write.
struct LiveTemps {
  std::mutex mutex;
  std::vector<std::string> paths;
  bool closed = false;  // the process is ending: no new temporary file
};
LiveTemps& live_temps() {
  static auto* temps = new LiveTemps;
  return *temps;
}

void forget_temp(std::vector<std::string>& paths, const std::string& temp) {
  const auto it = std::find(paths.begin(), paths.end(), temp);
  if (it != paths.end()) paths.erase(it);
}

}  // namespace

tl::expected<std::string, FileError> read_file(std::string_view path) {
  const auto fd = open_path(path, O_RDONLY);
  if (!fd) return tl::unexpected(fd.error());
  // Read straight into the text: no buffer on the stack, which may be small (ulimit -s).
  std::string text;
  std::size_t filled = 0;
  for (;;) {
    if (text.size() - filled < kReadPiece) text.resize(filled + kReadPiece);
    const ssize_t got = ::read(*fd, text.data() + filled, kReadPiece);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
      continue;
    }
    if (got == 0) break;
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(*fd);
    return tl::unexpected(os_failure(FileError::Stage::Read, err));
  }
  ::close(*fd);
  text.resize(filled);
  return text;
}

tl::expected<std::string, FileError> read_regular_file(std::string_view path, std::uint64_t max_bytes) {
  const auto fd = open_path(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return tl::unexpected(fd.error());
  struct Closer {
    int fd;
    ~Closer() { (void)::close(fd); }
  } closer{*fd};
  struct stat st {};
  if (::fstat(*fd, &st) != 0) return tl::unexpected(os_failure(FileError::Stage::Open, errno));
  // A directory opens for reading and fails at the first read, as read_file finds it.
  if (S_ISDIR(st.st_mode)) return tl::unexpected(os_failure(FileError::Stage::Read, EISDIR));
  if (!S_ISREG(st.st_mode)) {
    return tl::unexpected(FileError{FileError::Stage::Open, 0, std::string(kNotRegularFileMessage)});
  }
  const auto too_large = [] { return tl::unexpected(os_failure(FileError::Stage::TooLarge, EFBIG)); };
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_bytes) return too_large();
  // Read straight into the text: no buffer on the stack, which may be small (ulimit -s). One byte
  // more than the limit is asked for, so that a file that grew past it is seen.
  std::string text;
  std::size_t filled = 0;
  for (;;) {
    const std::uint64_t left = max_bytes - filled;
    const std::size_t room = left >= kReadPiece ? kReadPiece : static_cast<std::size_t>(left) + 1;
    if (text.size() - filled < room) text.resize(std::max(filled + room, static_cast<std::size_t>(size)));
    const ssize_t got = ::read(*fd, text.data() + filled, room);
    if (got > 0) {
      if (static_cast<std::uint64_t>(got) > max_bytes - filled) return too_large();
      filled += static_cast<std::size_t>(got);
      continue;
    }
    if (got == 0) {
      text.resize(filled);
      return text;
    }
    if (errno == EINTR) continue;
    return tl::unexpected(os_failure(FileError::Stage::Read, errno));
  }
}

tl::expected<void, FileError> write_file(std::string_view path, std::string_view bytes) {
  const auto fd = open_path(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!fd) return tl::unexpected(fd.error());
  int err = write_all(*fd, bytes);
  if (::close(*fd) != 0 && err == 0) err = errno;
  if (err != 0) return tl::unexpected(os_failure(FileError::Stage::Write, err));
  return {};
}

// ---- output files --------------------------------------------------------------------------------

tl::expected<OutputFile, FileError> OutputFile::create(std::string_view path, bool wait_for_reader) {
  auto refused = [path](FileError e) {
    note_output_failure(path, output_error_text(e));
    return tl::unexpected(std::move(e));
  };
  if (path.find('\0') != std::string_view::npos) {
    return refused(FileError{FileError::Stage::Open, 0, std::string(kNulInPathMessage)});
  }
  std::string target(path);
  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  auto [dir, name] = split_path(target);
  if ((exists && !S_ISREG(existing.st_mode)) || name.empty()) {
    // Nothing to rename over (or no name to put beside): written in place, as a stream. A
    // directory fails here with the system's own error. Opened without blocking: a FIFO nobody
    // reads fails at once (ENXIO) instead of holding the process in its open.
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | (wait_for_reader ? 0 : O_NONBLOCK);
    const int fd = open_retrying(target.c_str(), flags, 0666);
    if (fd < 0) return refused(os_failure(FileError::Stage::Open, errno));
    return OutputFile(fd, std::move(target), {});
  }
  if (const std::string followed = follow_final_links(target); followed != target) {
    target = followed;
    std::tie(dir, name) = split_path(target);
  }
  // Hidden beside the target, on the same file system, so that the rename replaces it at once.
  const std::string_view stem = std::string_view(name).substr(0, kTempNameRoom);
  LiveTemps& live = live_temps();
  const std::lock_guard lock(live.mutex);
  if (live.closed) return refused(os_failure(FileError::Stage::Open, ECANCELED));
  for (;;) {
    std::string temp = fmt::format("{}/.{}.{}-{}.tmp", dir, stem, ::getpid(), temp_counter.fetch_add(1));
    const int fd = open_retrying(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0) {
      const int err = errno;
      if (err == EEXIST) continue;
      if ((err == EACCES || err == EPERM) && exists) {
        // The directory takes no new name, the file itself may still be writable.
        const int in_place = open_retrying(target.c_str(), O_WRONLY | O_TRUNC, 0666);
        if (in_place >= 0) return OutputFile(in_place, std::move(target), {});
      }
      return refused(os_failure(FileError::Stage::Open, err));
    }
    if (exists) (void)::fchmod(fd, existing.st_mode & 07777);
    live.paths.push_back(temp);
    return OutputFile(fd, std::move(target), std::move(temp));
  }
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), target_(std::move(other.target_)), temp_(std::move(other.temp_)) {}

OutputFile::~OutputFile() { abandon(); }

void OutputFile::abandon() noexcept {
  if (fd_ < 0) return;
  (void)::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) {
    LiveTemps& live = live_temps();
    const std::lock_guard lock(live.mutex);
    (void)::unlink(temp_.c_str());
    forget_temp(live.paths, temp_);
  }
}

tl::expected<void, FileError> OutputFile::fail(FileError::Stage stage, int err) {
  abandon();
  FileError e = os_failure(stage, err);
  note_output_failure(target_, output_error_text(e));
  return tl::unexpected(std::move(e));
}

tl::expected<void, FileError> OutputFile::append(std::string_view bytes) {
  if (fd_ < 0) return fail(FileError::Stage::Write, EBADF);
  if (const int err = write_all(fd_, bytes); err != 0) return fail(FileError::Stage::Write, err);
  return {};
}

tl::expected<void, FileError> OutputFile::commit() {
  if (fd_ < 0) return fail(FileError::Stage::Write, EBADF);
  // A file system may report a full disk only when the data goes out (delayed allocation,
  // network file systems): sync before the name changes hands.
  if (!temp_.empty() && ::fsync(fd_) != 0) return fail(FileError::Stage::Write, errno);
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) {
    const int err = errno;
    if (!temp_.empty()) {
      LiveTemps& live = live_temps();
      const std::lock_guard lock(live.mutex);
      (void)::unlink(temp_.c_str());
      forget_temp(live.paths, temp_);
    }
    FileError e = os_failure(FileError::Stage::Write, err);
    note_output_failure(target_, output_error_text(e));
    return tl::unexpected(std::move(e));
  }
  if (!temp_.empty()) {
    LiveTemps& live = live_temps();
    const std::lock_guard lock(live.mutex);
    forget_temp(live.paths, temp_);
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
      const int err = errno;
      (void)::unlink(temp_.c_str());
      FileError e = os_failure(FileError::Stage::Replace, err);
      note_output_failure(target_, output_error_text(e));
      return tl::unexpected(std::move(e));
    }
  }
  ++commits_here;
  return {};
}

tl::expected<void, FileError> OutputFile::publish() {
  if (fd_ < 0) return fail(FileError::Stage::Write, EBADF);
  if (temp_.empty()) return {};
  LiveTemps& live = live_temps();
  const std::lock_guard lock(live.mutex);
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    FileError e = os_failure(FileError::Stage::Replace, errno);
    note_output_failure(target_, output_error_text(e));
    return tl::unexpected(std::move(e));
  }
  forget_temp(live.paths, temp_);
  temp_.clear();
  return {};
}

void interrupt_output_waits() noexcept { stop_signals_seen.fetch_add(1, std::memory_order_relaxed); }

void rearm_output_waits() noexcept {
  stop_signals_before.store(stop_signals_seen.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

void remove_unfinished_output_files() noexcept {
  LiveTemps& live = live_temps();
  // Held until the process is gone: a writer that comes later waits rather than leave a file.
  live.mutex.lock();
  live.closed = true;
  for (const std::string& temp : live.paths) (void)::unlink(temp.c_str());
  live.paths.clear();
}

std::string follow_final_links(std::string_view path) {
  std::string current(path);
  if (current.find('\0') != std::string::npos) return current;
  constexpr int kMaxLinks = 40;  // the kernel's own limit on a path's links
  for (int i = 0; i < kMaxLinks; ++i) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
    const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n < 0) return current;
    if (static_cast<std::size_t>(n) == target.size() && st.st_size <= 0) return current;  // cut short
    target.resize(static_cast<std::size_t>(n));
    if (target.empty()) return current;
    if (target.front() == '/') {
      current = std::move(target);
    } else {
      const auto slash = current.rfind('/');
      current = slash == std::string::npos ? std::move(target) : current.substr(0, slash + 1) + target;
    }
  }
  return current;
}

std::size_t remove_stale_output_temps(std::string_view path, bool numbered) {
  if (path.find('\0') != std::string_view::npos || path.empty()) return 0;
  const std::string target = follow_final_links(path);
  const auto [dir, name] = split_path(target);
  if (name.empty()) return 0;
  const std::string_view stem = std::string_view(name).substr(0, kTempNameRoom);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(d)) {
    const pid_t owner = temp_owner(entry->d_name, stem, numbered);
    if (owner == 0 || owner == ::getpid()) continue;
    if (::kill(owner, 0) == 0 || errno != ESRCH) continue;  // alive, or not ours to judge
    if (::unlinkat(::dirfd(d), entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

tl::expected<void, FileError> write_output_file(std::string_view path, std::string_view bytes) {
  auto file = OutputFile::create(path);
  if (!file) return tl::unexpected(std::move(file.error()));
  if (auto appended = file->append(bytes); !appended) return appended;
  return file->commit();
}

void note_output_failure() noexcept {
  ++failures_here;
  output_failed.store(true, std::memory_order_relaxed);
}

bool output_failure_noted() noexcept { return output_failed.load(std::memory_order_relaxed); }

namespace {

constexpr std::size_t kKeptFailures = 64;

struct KeptFailures {
  std::mutex mutex;
  std::vector<OutputFailure> list;
};
// Never destroyed: a detached thread may note a failure while the process exits.
KeptFailures& kept_failures() {
  static auto* kept = new KeptFailures;
  return *kept;
}

}  // namespace

void note_output_failure(std::string_view path, std::string_view error) {
  note_output_failure();
  KeptFailures& kept = kept_failures();
  const std::lock_guard lock(kept.mutex);
  if (kept.list.size() < kKeptFailures) kept.list.push_back(OutputFailure{std::string(path), std::string(error)});
}

std::string output_error_text(const FileError& error) {
  if (error.refused_path()) return error.message;
  return fmt::format("{} (os error {})", error.message, error.os_error);
}

void output_failure_said(std::string_view path) {
  KeptFailures& kept = kept_failures();
  const std::lock_guard lock(kept.mutex);
  for (OutputFailure& f : kept.list) {
    if (f.path == path) f.said = true;
  }
}

std::vector<OutputFailure> take_unsaid_output_failures() {
  KeptFailures& kept = kept_failures();
  const std::lock_guard lock(kept.mutex);
  std::vector<OutputFailure> unsaid;
  for (OutputFailure& f : kept.list) {
    if (!f.said) unsaid.push_back(f);
    f.said = true;
  }
  return unsaid;
}

std::uint64_t output_failures_on_this_thread() noexcept { return failures_here; }

std::uint64_t output_files_committed_on_this_thread() noexcept { return commits_here; }

namespace {
std::atomic<int> stdout_error{0};
}  // namespace

void note_stdout_error(int os_error) noexcept {
  int none = 0;
  if (stdout_error.compare_exchange_strong(none, os_error, std::memory_order_relaxed)) note_output_failure();
}

int stdout_write_error() noexcept { return stdout_error.load(std::memory_order_relaxed); }

tl::expected<int, FileError> open_scratch_file(const std::string& directory) {
  if (directory.find('\0') != std::string::npos) {
    return tl::unexpected(FileError{FileError::Stage::Open, 0, std::string(kNulInPathMessage)});
  }
  int fd = open_retrying(directory.c_str(), O_RDWR | O_TMPFILE, 0600);
  if (fd >= 0) return fd;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return tl::unexpected(os_failure(FileError::Stage::Open, errno));
  }
  // A file system without unnamed files: a named one, unlinked at once.
  for (;;) {
    const std::string name = fmt::format("{}/.quarn-scratch.{}-{}", directory, ::getpid(), temp_counter.fetch_add(1));
    fd = open_retrying(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return tl::unexpected(os_failure(FileError::Stage::Open, errno));
    }
    (void)::unlink(name.c_str());
    return fd;
  }
}

}  // namespace quarn_core::base
