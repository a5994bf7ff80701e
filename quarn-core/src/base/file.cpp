#include "base/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
  std::size_t done = 0;
  int err = 0;
  while (done < bytes.size()) {
    const ssize_t written = ::write(*fd, bytes.data() + done, bytes.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (written == 0) {  // no progress and no error: give up rather than spin
      err = EIO;
      break;
    }
    done += static_cast<std::size_t>(written);
  }
  if (::close(*fd) != 0 && err == 0) err = errno;
  if (err != 0) return tl::unexpected(os_failure(FileError::Stage::Write, err));
  return {};
}

}  // namespace quarn_core::base
