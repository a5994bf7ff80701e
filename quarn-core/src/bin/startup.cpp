#include "bin/startup.hpp"

#include "base/fatal.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "bin/args.hpp"
#include "sched/async_recorder.hpp"

#include <Python.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace quarn_core::bin {
namespace {

std::string os_error_text(int code) {
  return fmt::format("{} (os error {})", std::system_category().message(code), code);
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Why the file at `path` is no whole ELF shared object that the loader could map, or nullopt.
// The loader maps the file's segments straight from the file: a segment past the file's end
// (a cut copy) faults with SIGBUS on first touch instead of failing the load, and a FIFO blocks
// its open. The file is opened without waiting and must be a regular file whose header, program
// header table, loadable segments and section header table all lie within it.
std::optional<std::string> elf_image_fault(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;  // the loader reports it in its own words
  struct Closer {
    int fd;
    ~Closer() { (void)::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode))
    return S_ISDIR(st.st_mode) ? std::nullopt : std::optional<std::string>("not a regular file");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  auto read_at = [&](void* into, std::size_t length, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < length) {
      const ssize_t got =
          ::pread(fd, static_cast<char*>(into) + done, length - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      done += static_cast<std::size_t>(got);
    }
    return true;
  };
  // Whether [offset, offset + count * entry) lies within the file, without overflow.
  auto within = [&](std::uint64_t offset, std::uint64_t count, std::uint64_t entry) {
    if (offset > size) return false;
    return count == 0 || entry <= (size - offset) / count;
  };
  unsigned char ident[EI_NIDENT] = {};
  if (size < EI_NIDENT || !read_at(ident, EI_NIDENT, 0) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) {
    return std::nullopt;  // not ELF at all: the loader says "invalid ELF header"
  }
  if (ident[EI_CLASS] != ELFCLASS64) return std::nullopt;  // the loader refuses a wrong class itself
  Elf64_Ehdr header{};
  if (size < sizeof header || !read_at(&header, sizeof header, 0)) {
    return fmt::format("truncated ELF image: {} bytes, shorter than its {}-byte header", size, sizeof header);
  }
  if (header.e_phnum != 0 && header.e_phentsize != sizeof(Elf64_Phdr))
    return std::string("malformed ELF program header table");
  if (!within(header.e_phoff, header.e_phnum, sizeof(Elf64_Phdr))) {
    return fmt::format("truncated ELF image: its program headers lie past the end of the {}-byte file", size);
  }
  for (std::uint16_t i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment{};
    if (!read_at(&segment, sizeof segment, header.e_phoff + std::uint64_t{i} * sizeof segment)) {
      return std::string("unreadable ELF program header");
    }
    if (segment.p_type == PT_LOAD && !within(segment.p_offset, 1, segment.p_filesz)) {
      return fmt::format("truncated ELF image: a loadable segment ends past the end of the {}-byte file", size);
    }
  }
  if (header.e_shnum != 0 && !within(header.e_shoff, header.e_shnum, header.e_shentsize)) {
    return fmt::format("truncated ELF image: its section headers lie past the end of the {}-byte file", size);
  }
  return std::nullopt;
}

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
  // A FIFO is waited for until something reads it, as the log of a program usually is.
  auto file = base::OutputFile::create(path, /*wait_for_reader=*/true);
  if (!file) base::fatal("Failed to create output file: {}", base::output_error_text(file.error()));
  const int fd = file->descriptor();
  QUARN_LOG(base::Level::Debug, kMainTarget, "output file opened");
  // What is already buffered belongs to the old standard output.
  base::flush_logging();
  std::fflush(stdout);
  const int saved = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  if (saved < 0) base::fatal("Failed to redirect stdout: {}", os_error_text(errno));
  if (::dup2(fd, STDOUT_FILENO) < 0 || ::fcntl(STDOUT_FILENO, F_SETFD, 0) < 0) {
    const int e = errno;
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    base::fatal("Failed to redirect stdout: {}", os_error_text(e));
  }
  return StdoutRedirect(std::move(*file), saved);
}

StdoutRedirect::StdoutRedirect(StdoutRedirect&& other) noexcept
    : file_(std::exchange(other.file_, std::nullopt)), saved_fd_(std::exchange(other.saved_fd_, -1)) {}

void StdoutRedirect::publish() {
  if (!file_) return;
  if (auto published = file_->publish(); !published) {
    base::fatal("Failed to create output file: {}", base::output_error_text(published.error()));
  }
}

void StdoutRedirect::restore() noexcept {
  if (saved_fd_ < 0) return;
  base::flush_logging();
  std::fflush(stdout);
  (void)::dup2(saved_fd_, STDOUT_FILENO);
  (void)::fcntl(STDOUT_FILENO, F_SETFD, 0);
  (void)::close(saved_fd_);
  saved_fd_ = -1;
  file_.reset();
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
  // A name without a slash is looked up on the loader's search path, not here.
  if (dylib_path.find('/') != std::string::npos) {
    if (auto fault = elf_image_fault(dylib_path)) {
      return tl::unexpected(BridgeCheckFailure{fmt::format("{}{}: {}\n", kPrefix, dylib_path, *fault)});
    }
  }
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

namespace {

struct RunFile {
  std::string_view option;
  std::string path;
  bool output;
};

// What a path names: the existing file's device and inode, and the place it resolves to (every
// symbolic link followed, a dangling final one included, "." and ".." taken away).
struct FileIdentity {
  std::optional<std::pair<dev_t, ino_t>> inode;
  std::filesystem::path resolved;
  bool special = false;  // an existing file that is not a regular one
};

// The absolute, lexically clean form of `path` with the symbolic links of its directories followed
// (as far as they exist); the last component is left as it is.
std::filesystem::path resolved_parent_and_name(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  absolute = absolute.lexically_normal();
  const std::filesystem::path name = absolute.filename();
  if (name.empty() || name == "." || name == "..") {
    const std::filesystem::path whole = std::filesystem::weakly_canonical(absolute, ec);
    return ec ? absolute : whole.lexically_normal();
  }
  const std::filesystem::path parent = std::filesystem::weakly_canonical(absolute.parent_path(), ec);
  return (ec ? absolute.parent_path() : parent.lexically_normal()) / name;
}

FileIdentity identify(const std::string& path) {
  FileIdentity id;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    id.inode.emplace(st.st_dev, st.st_ino);
    id.special = !S_ISREG(st.st_mode);
  }
  // Where a write would land: the final links followed first, then the directories resolved.
  id.resolved = resolved_parent_and_name(base::follow_final_links(path));
  return id;
}

bool same_file(const FileIdentity& a, const FileIdentity& b) {
  if (a.inode && b.inode) return *a.inode == *b.inode;
  return a.resolved == b.resolved;
}

// Whether `name` is "{stem}.{n}" for a snapshot number n (decimal, from 1, no leading zero).
bool is_snapshot_name(std::string_view name, std::string_view stem) {
  if (name.size() < stem.size() + 2 || !name.starts_with(stem) || name[stem.size()] != '.') return false;
  const std::string_view number = name.substr(stem.size() + 1);
  if (number.front() == '0') return false;
  return std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The numbered snapshots "{P}.1", "{P}.2", ... of the --dump-state path P: the directory they are
// created in (P's own directory, resolved; P itself is not followed, the snapshots are names of
// their own), their stem, and the identities of those that exist already (one may be a link).
struct SnapshotFamily {
  std::filesystem::path directory;
  std::string stem;
  std::vector<std::pair<std::string, FileIdentity>> existing;

  static SnapshotFamily of(const std::string& base_path) {
    SnapshotFamily family;
    const std::filesystem::path where = resolved_parent_and_name(base_path);
    family.directory = where.parent_path();
    family.stem = where.filename().string();
    std::error_code ec;
    for (std::filesystem::directory_iterator it(family.directory, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!is_snapshot_name(name, family.stem)) continue;
      const std::string path = (std::filesystem::path(base_path).parent_path() / name).string();
      family.existing.emplace_back(name, identify(path.empty() ? name : path));
    }
    return family;
  }

  // The snapshot that names the same file as `id`, if one does.
  std::optional<std::string> member_naming(const FileIdentity& id) const {
    if (id.special) return std::nullopt;
    for (const auto& [name, member] : existing) {
      if (!member.special && same_file(member, id)) return name;
    }
    if (id.resolved.parent_path() == directory && is_snapshot_name(id.resolved.filename().string(), stem)) {
      return id.resolved.filename().string();
    }
    return std::nullopt;
  }
};

}  // namespace

std::optional<std::string> output_path_clash(const Args& args) {
  std::vector<RunFile> files{{"--json", args.json, false}, {"--dylib", args.dylib, false}};
  if (args.output != "stdout") files.push_back({"--output", args.output, true});
  if (args.timing) files.push_back({"--timing", *args.timing, true});
  if (args.report) files.push_back({"--report", *args.report, true});
  if (args.dump_state) files.push_back({"--dump-state", *args.dump_state, true});
  if (args.record) files.push_back({"--record", scheduler_record_path(args.timing), true});
  std::vector<FileIdentity> ids;
  ids.reserve(files.size());
  for (const RunFile& f : files) ids.push_back(has_nul(f.path) || f.path.empty() ? FileIdentity{} : identify(f.path));
  for (std::size_t later = 0; later < files.size(); ++later) {
    if (!files[later].output || files[later].path.empty() || ids[later].special) continue;
    for (std::size_t earlier = 0; earlier < later; ++earlier) {
      if (files[earlier].path.empty() || ids[earlier].special || !same_file(ids[earlier], ids[later])) continue;
      if (!files[earlier].output) {
        return fmt::format("'{}' would write over the '{}' file '{}'", files[later].option, files[earlier].option,
                           files[later].path);
      }
      return fmt::format("'{}' and '{}' name the same file '{}'", files[earlier].option, files[later].option,
                         files[later].path);
    }
  }
  // A SIGUSR1 snapshot is an output too, on a name of its own beside the --dump-state file.
  if (args.dump_state && !args.dump_state->empty() && !has_nul(*args.dump_state)) {
    const SnapshotFamily snapshots = SnapshotFamily::of(*args.dump_state);
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (files[i].path.empty() || files[i].option == "--dump-state") continue;
      const auto snapshot = snapshots.member_naming(ids[i]);
      if (!snapshot) continue;
      if (!files[i].output) {
        return fmt::format("the '--dump-state' snapshot '{}' would write over the '{}' file '{}'", *snapshot,
                           files[i].option, files[i].path);
      }
      return fmt::format("'{}' and the '--dump-state' snapshot '{}' name the same file '{}'", files[i].option,
                         *snapshot, files[i].path);
    }
  }
  return std::nullopt;
}

void remove_stale_temporaries(const Args& args) {
  auto clean = [](const std::string& path, bool numbered) {
    if (const std::size_t count = base::remove_stale_output_temps(path, numbered); count > 0) {
      QUARN_LOG(base::Level::Debug, kMainTarget, "stale temporary files removed",
                {{"path", path}, {"count", fmt::to_string(count)}});
    }
  };
  if (args.output != "stdout") clean(args.output, false);
  if (args.timing) clean(*args.timing, false);
  if (args.report) clean(*args.report, false);
  if (args.dump_state) clean(*args.dump_state, true);
  if (args.record) clean(scheduler_record_path(args.timing), false);
}

std::string directory_of(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return std::string(slash == 0 ? path.substr(0, 1) : path.substr(0, slash));
}

std::optional<std::string> write_final_state_dump(const std::string& path, std::string_view json) {
  const auto written = write_whole_file(path, json);
  if (!written) {
    base::output_failure_said(path);
    return fmt::format("state dump to {} failed: {}\n", path, written.error());
  }
  QUARN_LOG(base::Level::Info, kMainTarget, "runtime state dumped", {{"path", path}});
  return std::nullopt;
}

bool write_scheduler_record(const AsyncRecorder& recorder, const std::string& path, bool custom_scheduler) {
  if (auto written = recorder.write_to_csv(path); !written) {
    QUARN_LOG(base::Level::Error, kMainTarget,
              custom_scheduler ? "failed to write scheduler records" : "failed to write records",
              {{"path", path}, {"error", fmt::to_string(written.error())}});
    return false;
  }
  return true;
}

// ---- the --output log --------------------------------------------------------------------------

std::optional<std::string> log_write_failure(const std::optional<StdoutRedirect>& redirect, const std::string& output) {
  base::flush_logging();
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) base::note_stdout_error(errno != 0 ? errno : EIO);
  const int error = base::stdout_write_error();
  if (error == 0) return std::nullopt;
  return fmt::format("quarn: the log could not be written whole to {}: {}\n",
                     redirect ? std::string_view(output) : std::string_view("standard output"), os_error_text(error));
}

std::string unsaid_output_failures() {
  std::string lines;
  for (const base::OutputFailure& f : base::take_unsaid_output_failures()) {
    lines += fmt::format("quarn: {} was not written: {}\n", f.path, f.error);
  }
  return lines;
}

// ---- files -------------------------------------------------------------------------------------

tl::expected<void, std::string> write_whole_file(const std::string& path, std::string_view text) {
  if (auto written = base::write_output_file(path, text); !written) {
    const base::FileError& e = written.error();
    return tl::unexpected(e.refused_path() ? os_error_text(EINVAL) : base::output_error_text(e));
  }
  return {};
}

}  // namespace quarn_core::bin
