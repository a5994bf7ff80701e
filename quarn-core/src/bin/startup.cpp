#include "bin/startup.hpp"

#include "sched/async_recorder.hpp"
#include "base/fatal.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "bin/args.hpp"

#include <Python.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace quarn_core::bin {
namespace {

std::string os_error_text(int code) {
  return fmt::format("{} (os error {})", std::system_category().message(code), code);
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

// ---- logger ------------------------------------------------------------------------------------

base::LogConfig logging_config_for(const Args& args) {
  return base::LogConfig{.debug = args.debug, .colour = args.output == "stdout"};
}

void install_logger(const Args& args) {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) base::fatal("Unable to install global subscriber");
  base::init_logging(logging_config_for(args));
}

// ---- standard output ---------------------------------------------------------------------------

StdoutRedirect StdoutRedirect::to_file(const std::string& path) {
  if (has_nul(path)) base::fatal("Failed to create output file: {}", os_error_text(EINVAL));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) base::fatal("Failed to create output file: {}", os_error_text(errno));
  QUARN_LOG(base::Level::Debug, kMainTarget, "output file opened");
  // What is already buffered belongs to the old standard output.
  base::flush_logging();
  std::fflush(stdout);
  const int saved = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  if (saved < 0) {
    const int e = errno;
    ::close(fd);
    base::fatal("Failed to redirect stdout: {}", os_error_text(e));
  }
  if (::dup2(fd, STDOUT_FILENO) < 0 || ::fcntl(STDOUT_FILENO, F_SETFD, 0) < 0) {
    const int e = errno;
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(fd);
    base::fatal("Failed to redirect stdout: {}", os_error_text(e));
  }
  return StdoutRedirect(fd, saved);
}

StdoutRedirect::StdoutRedirect(StdoutRedirect&& other) noexcept : file_fd_(other.file_fd_), saved_fd_(other.saved_fd_) {
  other.file_fd_ = -1;
  other.saved_fd_ = -1;
}

void StdoutRedirect::restore() noexcept {
  if (saved_fd_ < 0) return;
  base::flush_logging();
  std::fflush(stdout);
  (void)::dup2(saved_fd_, STDOUT_FILENO);
  (void)::fcntl(STDOUT_FILENO, F_SETFD, 0);
  (void)::close(saved_fd_);
  (void)::close(file_fd_);
  saved_fd_ = -1;
  file_fd_ = -1;
}

std::optional<StdoutRedirect> redirect_stdout_for(const std::string& output) {
  if (output == "stdout") return std::nullopt;
  return StdoutRedirect::to_file(output);
}

// ---- Python ------------------------------------------------------------------------------------

std::optional<PythonVersion> parse_python_version(std::string_view text) {
  auto number = [&](std::string_view& rest) -> std::optional<std::uint8_t> {
    std::uint8_t v = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    if (ec != std::errc{} || end == rest.data()) return std::nullopt;
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    return v;
  };
  std::string_view rest = text;
  const auto major = number(rest);
  if (!major || rest.empty() || rest.front() != '.') return std::nullopt;
  rest.remove_prefix(1);
  const auto minor = number(rest);
  if (!minor) return std::nullopt;
  return PythonVersion{*major, *minor};
}

PythonVersion start_python() {
  if (Py_IsInitialized() == 0) {
    Py_InitializeEx(0);
    (void)PyEval_SaveThread();
  }
  const PyGILState_STATE gil = PyGILState_Ensure();
  const std::string text = Py_GetVersion();
  PyGILState_Release(gil);
  const auto version = parse_python_version(text);
  if (!version) base::fatal("Unexpected Python version text '{}'", text);
  return *version;
}

// ---- bridge version check ----------------------------------------------------------------------

std::uint32_t expected_bridge_word(PythonVersion running) {
  return (std::uint32_t{running.major} << 24) | (std::uint32_t{running.minor} << 16);
}

std::string bridge_mismatch_message(PythonVersion running, std::uint32_t word) {
  return fmt::format(
      "quarn: Python bridge ABI mismatch!\n"
      "  Binary expects: Python {}.{} (GIL_DISABLED={})\n"
      "  Bridge reports: Python {}.{} (GIL_DISABLED={})\n"
      "Rebuild the bridge with the same Python interpreter used to build this binary,\n"
      "or pass python_interpreter= matching the bridge's Python version to app.build().\n",
      running.major, running.minor, 0, (word >> 24) & 0xFFu, (word >> 16) & 0xFFu, (word >> 15) & 1u);
}

tl::expected<void, BridgeCheckFailure> check_python_bridge_abi(const std::string& dylib_path, PythonVersion running) {
  constexpr std::string_view kPrefix = "quarn: failed to pre-load bridge dylib for ABI check: ";
  if (has_nul(dylib_path))
    return tl::unexpected(BridgeCheckFailure{fmt::format("{}path contains a NUL byte\n", kPrefix)});
  if (dylib_path.empty()) return tl::unexpected(BridgeCheckFailure{fmt::format("{}the path is empty\n", kPrefix)});
  void* handle = ::dlopen(dylib_path.c_str(), RTLD_LAZY);
  if (handle == nullptr) {
    const char* err = ::dlerror();
    return tl::unexpected(BridgeCheckFailure{
        fmt::format("{}{}\n", kPrefix, err != nullptr ? err : "dlopen failed, but system did not report the error")});
  }
  // The library is closed again whatever the outcome; the process only reads its word.
  struct Closer {
    void* handle;
    ~Closer() { (void)::dlclose(handle); }
  } closer{handle};

  (void)::dlerror();
  void* symbol = ::dlsym(handle, std::string(kBridgeAbiSymbol).c_str());
  if (symbol == nullptr) return {};
  using AbiFn = std::uint32_t (*)();
  const std::uint32_t word = reinterpret_cast<AbiFn>(symbol)();
  if (word != expected_bridge_word(running))
    return tl::unexpected(BridgeCheckFailure{bridge_mismatch_message(running, word)});
  QUARN_LOG(base::Level::Debug, kMainTarget, "Python bridge ABI verified", {{"abi", fmt::format("0x{:08X}", word)}});
  return {};
}

void publish_plugin_lib(const std::string& dylib_path) { ::setenv("PLUGIN_LIB", dylib_path.c_str(), 1); }

// ---- resolution strategy -----------------------------------------------------------------------

tl::expected<void, std::string> check_resolution_strategy(const std::string& strategy) {
  if (strategy == "multi-slot-batch") {
    QUARN_LOG(base::Level::Info, kMainTarget, "Strategy: multi-slot-batch (default)");
    return {};
  }
  return tl::unexpected(fmt::format("Unknown resolution strategy '{}'. Available: multi-slot-batch\n", strategy));
}

// ---- shutdown output paths ---------------------------------------------------------------------

std::string timing_label(std::string_view timing_path) {
  const auto slash = timing_path.rfind('/');
  return std::string(slash == std::string_view::npos ? timing_path : timing_path.substr(slash + 1));
}

std::string scheduler_record_path(const std::optional<std::string>& timing_path) {
  constexpr std::string_view kDefault = "scheduler_record.csv";
  if (!timing_path) return std::string(kDefault);
  const std::filesystem::path timing(*timing_path);
  // "" and "/" have no parent directory to put the record in.
  if (timing.empty() || !timing.has_relative_path()) return std::string(kDefault);
  const std::string label = timing_label(*timing_path);
  const std::string name = fmt::format("{}_sched.csv", std::string_view(label).substr(0, label.find('.')));
  const std::filesystem::path dir = timing.parent_path();
  return dir.empty() ? name : (dir / name).string();
}

std::string directory_of(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return std::string(slash == 0 ? path.substr(0, 1) : path.substr(0, slash));
}

std::optional<std::string> write_final_state_dump(const std::string& path, std::string_view json) {
  const auto written = write_whole_file(path, json);
  if (!written) return fmt::format("state dump to {} failed: {}\n", path, written.error());
  QUARN_LOG(base::Level::Info, kMainTarget, "runtime state dumped", {{"path", path}});
  return std::nullopt;
}

bool write_scheduler_record(const AsyncRecorder& recorder, const std::string& path) {
  if (auto written = recorder.write_to_csv(path); !written) {
    QUARN_LOG(base::Level::Error, kMainTarget, "failed to write records",
              {{"path", path}, {"error", fmt::to_string(written.error())}});
    return false;
  }
  return true;
}

// ---- the --output log --------------------------------------------------------------------------

std::optional<std::string> log_write_failure(const std::optional<StdoutRedirect>& redirect, const std::string& output) {
  if (!redirect) return std::nullopt;
  base::flush_logging();
  std::fflush(stdout);
  if (std::ferror(stdout) == 0) return std::nullopt;
  base::note_output_failure();
  return fmt::format("quarn: the log could not be written whole to {}\n", output);
}

// ---- files -------------------------------------------------------------------------------------

tl::expected<void, std::string> write_whole_file(const std::string& path, std::string_view text) {
  if (auto written = base::write_output_file(path, text); !written) {
    const base::FileError& e = written.error();
    return tl::unexpected(os_error_text(e.refused_path() ? EINVAL : e.os_error));
  }
  return {};
}

}  // namespace quarn_core::bin
