#include "base/file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <tuple>
#include <utility>

namespace quarn_core::base {

namespace {

FileError os_failure(FileError::Stage stage, int err) { return FileError{stage, err, std::strerror(err)}; }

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

// Writes all of `bytes`; the errno value of the failure, or 0.
int write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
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

std::atomic<bool> output_failed{false};

// The directory part and the name of a path ("." for a bare name).
std::pair<std::string, std::string> split_path(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Temporary names of this process, unique within it.
std::atomic<std::uint64_t> temp_counter{0};

}  // namespace

tl::expected<std::string, FileError> read_file(std::string_view path) {
  const auto fd = open_path(path, O_RDONLY);
  if (!fd) return tl::unexpected(fd.error());
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t got = ::read(*fd, buf, sizeof buf);
    if (got > 0) {
      text.append(buf, static_cast<std::size_t>(got));
      continue;
    }
    if (got == 0) break;
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(*fd);
    return tl::unexpected(os_failure(FileError::Stage::Read, err));
  }
  ::close(*fd);
  return text;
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

tl::expected<OutputFile, FileError> OutputFile::create(std::string_view path) {
  auto refused = [](FileError e) {
    note_output_failure();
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
    // directory fails here with the system's own error.
    const int fd = open_retrying(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) return refused(os_failure(FileError::Stage::Open, errno));
    return OutputFile(fd, std::move(target), {});
  }
  if (exists) {
    struct stat link {};
    if (::lstat(target.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      const std::unique_ptr<char, decltype(&std::free)> real(::realpath(target.c_str(), nullptr), &std::free);
      if (real) {
        target = real.get();
        std::tie(dir, name) = split_path(target);
      }
    }
  }
  // Hidden beside the target, on the same file system, so that the rename replaces it at once.
  constexpr std::size_t kNameRoom = NAME_MAX - 48;
  const std::string_view stem = std::string_view(name).substr(0, kNameRoom);
  for (;;) {
    std::string temp = fmt::format("{}/.{}.{}-{}.tmp", dir, stem, ::getpid(), temp_counter.fetch_add(1));
    const int fd = open_retrying(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return refused(os_failure(FileError::Stage::Open, errno));
    }
    if (exists) (void)::fchmod(fd, existing.st_mode & 07777);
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
  if (!temp_.empty()) (void)::unlink(temp_.c_str());
}

tl::expected<void, FileError> OutputFile::fail(FileError::Stage stage, int err) {
  abandon();
  note_output_failure();
  return tl::unexpected(os_failure(stage, err));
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
    if (!temp_.empty()) (void)::unlink(temp_.c_str());
    note_output_failure();
    return tl::unexpected(os_failure(FileError::Stage::Write, err));
  }
  if (temp_.empty()) return {};
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    (void)::unlink(temp_.c_str());
    note_output_failure();
    return tl::unexpected(os_failure(FileError::Stage::Replace, err));
  }
  return {};
}

tl::expected<void, FileError> write_output_file(std::string_view path, std::string_view bytes) {
  auto file = OutputFile::create(path);
  if (!file) return tl::unexpected(std::move(file.error()));
  if (auto appended = file->append(bytes); !appended) return appended;
  return file->commit();
}

void note_output_failure() noexcept { output_failed.store(true, std::memory_order_relaxed); }

bool output_failure_noted() noexcept { return output_failed.load(std::memory_order_relaxed); }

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
