#pragma once
// The quarn-core program run as a subprocess, for the tests that run the built program: its
// standard output and standard error read through pipes, its exit status, a time limit after
// which it is killed. Needs QUARN_PROGRAM_PATH, the path of the built program.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace quarn_core::testing {

inline constexpr const char* kProgram = QUARN_PROGRAM_PATH;

// What the started program may not exceed, and where its standard output goes. With a file-size
// limit a write that would make a regular file larger raises SIGXFSZ, which the program ignores,
// and fails with EFBIG, as a full disk fails it.
struct ChildLimits {
  std::optional<rlim_t> file_size;
  // Standard output into this file (such as /dev/full) instead of the pipe.
  std::optional<std::string> stdout_path;
  // Standard output into a pipe whose reading end is closed before the program starts.
  bool stdout_reader_closed = false;
  // The stack size limits (ulimit -s) the program starts with.
  std::optional<rlimit> stack;
  // The log filter variable's value (QUARN_LOG), instead of none.
  std::optional<std::string> log_filter;
  // More environment variables, "NAME=value" each.
  std::vector<std::string> env;
};

// A started program with its standard output and standard error read through pipes. The
// process is killed and reaped when the object goes while it still runs.
class Program {
 public:
  // Starts the program with `args` in the directory `cwd`, without the log filter variable in
  // its environment (so that the filter is the program's own fallback).
  Program(const std::vector<std::string>& args, const std::filesystem::path& cwd, ChildLimits limits = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).starts_with("QUARN_LOG=")) continue;
      env.emplace_back(*e);
    }
    if (limits.log_filter) env.push_back("QUARN_LOG=" + *limits.log_filter);
    env.insert(env.end(), limits.env.begin(), limits.env.end());
    std::vector<char*> argv{const_cast<char*>(kProgram)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string dir = cwd.string();

    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
    int stdout_fd = out[1];
    if (limits.stdout_path) {
      stdout_fd = ::open(limits.stdout_path->c_str(), O_WRONLY | O_CLOEXEC);
      if (stdout_fd < 0) std::abort();
    }
    if (limits.stdout_reader_closed) {
      ::close(out[0]);
      out[0] = -1;
    }
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      if (limits.stack && ::setrlimit(RLIMIT_STACK, &*limits.stack) != 0) ::_exit(127);
      if (limits.file_size) {
        const rlimit limit{*limits.file_size, *limits.file_size};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(127);
      }
      ::dup2(stdout_fd, STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      ::execve(kProgram, argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    if (stdout_fd != out[1]) ::close(stdout_fd);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }

  ~Program() {
    if (status_) return;
    ::kill(pid_, SIGKILL);
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
    close_pipes();
  }

  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

  // Reads what is there until `pred` holds or the deadline passes; whether it held.
  template <class Pred>
  bool read_until(Pred&& pred, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline || !read_some(deadline)) return pred();
    }
    return true;
  }

  bool wait_for_out(std::string_view text, std::chrono::seconds limit = std::chrono::seconds(30)) {
    return read_until([&] { return out_.find(text) != std::string::npos; }, limit);
  }
  bool wait_for_err(std::string_view text, std::chrono::seconds limit = std::chrono::seconds(30)) {
    return read_until([&] { return err_.find(text) != std::string::npos; }, limit);
  }

  // Reads both streams to their end and reaps the process: its exit status, or 128 + the signal
  // that ended it; -1 when it did not end in time (it is then killed).
  int wait(std::chrono::seconds limit = std::chrono::seconds(40)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out_fd_ >= 0 || err_fd_ >= 0) {
      if (std::chrono::steady_clock::now() > deadline || !read_some(deadline)) break;
    }
    if (out_fd_ >= 0 || err_fd_ >= 0) {
      ::kill(pid_, SIGKILL);
      int raw = 0;
      ::waitpid(pid_, &raw, 0);
      close_pipes();
      status_ = -1;
      return -1;
    }
    int raw = 0;
    rusage usage{};
    ::wait4(pid_, &raw, 0, &usage);
    peak_rss_kib_ = static_cast<std::size_t>(usage.ru_maxrss);
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return *status_;
  }

  // The largest resident set the ended process had, in KiB, as its kernel counters give it.
  std::size_t peak_rss_kib() const { return peak_rss_kib_; }

 private:
  // One poll of both pipes; false when there is nothing left to read or the deadline passed.
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (out_fd_ < 0 && err_fd_ < 0) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 100)));
    if (n < 0) return errno == EINTR;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(got));
      } else {
        ::close(fds[i].fd);
        (i == 0 ? out_fd_ : err_fd_) = -1;
      }
    }
    return true;
  }

  void close_pipes() {
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
    out_fd_ = err_fd_ = -1;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<int> status_;
  std::size_t peak_rss_kib_ = 0;
};

struct Result {
  int status;
  std::string out;
  std::string err;
};

// Runs the program to its end (within `limits`): -1 as the status when it did not end within `limit` (it is then
// killed).
inline Result run_program(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                          std::chrono::seconds limit = std::chrono::seconds(40), ChildLimits limits = {}) {
  Program p(args, cwd, limits);
  const int status = p.wait(limit);
  return Result{status, p.out(), p.err()};
}

}  // namespace quarn_core::testing
