/*
 * Tests the file helpers against a real temporary directory and real devices. read_file and
 * write_file report each failure as a FileError whose stage (Open, Read, Write, TooLarge) and
 * errno show where and why it failed. Output files go through OutputFile: bytes land in a
 * dot-named temporary file beside the final target of any links, and replace the target only on
 * commit. An abandoned, failed or interrupted write therefore leaves the previous file and no
 * temporary one, while devices and FIFOs are written in place. Output failures are recorded until
 * they are taken once, and remove_stale_output_temps sweeps up temporary files left by processes
 * that have ended.
 */
#include "base/file.hpp"

#include "base/fatal.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <quarn_testing/temp_dir.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quarn_core::base {
namespace {

using quarn_testing::TempDir;

TEST(File, WriteCreatesOrTruncatesAndReadGivesTheBytesBack) {
  TempDir dir("quarn-file");
  const std::string path = (dir / "out.bin").string();
  // An embedded NUL, a newline and a 200,000-byte tail check that the contents survive byte for
  // byte, however large.
  const std::string bytes = std::string("a\0b\n", 4) + std::string(200'000, 'x');
  ASSERT_TRUE(write_file(path, bytes).has_value());
  EXPECT_EQ(read_file(path).value(), bytes);
  // A shorter write must truncate; otherwise the old 200,004 bytes would still show behind
  // "short".
  ASSERT_TRUE(write_file(path, "short").has_value());
  EXPECT_EQ(read_file(path).value(), "short");
  // An empty write still leaves the file in place, now holding zero bytes.
  ASSERT_TRUE(write_file(path, "").has_value());
  EXPECT_EQ(read_file(path).value(), "");
}

TEST(File, PathWithNulByteIsRefusedNotCutShort) {
  TempDir dir("quarn-file");
  const std::string cut = (dir / "a").string();
  const std::string with_nul = cut + std::string("\0b", 2);
  // The read error is wrapped in a FileError so that both failures go through the same checks. A
  // path with a NUL byte is refused outright, since a system call would only see the part before
  // the NUL.
  for (const auto& failure : {write_file(with_nul, "x").error(), FileError(read_file(with_nul).error())}) {
    EXPECT_EQ(failure.stage, FileError::Stage::Open);
    EXPECT_TRUE(failure.refused_path());
    EXPECT_EQ(failure.message, "file name contained an unexpected NUL byte");
  }
  // Had the NUL cut the path short, dir/a would exist now.
  EXPECT_FALSE(read_file(cut).has_value()) << "nothing was created at the cut-short path";
}

TEST(File, FailuresCarryTheirStageAndErrno) {
  TempDir dir("quarn-file");
  const auto missing = read_file((dir / "missing").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().stage, FileError::Stage::Open);
  EXPECT_EQ(missing.error().os_error, ENOENT);
  EXPECT_EQ(missing.error().message, "No such file or directory");

  const auto no_dir = write_file((dir / "no" / "file").string(), "x");
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(no_dir.error().stage, FileError::Stage::Open);
  EXPECT_EQ(no_dir.error().os_error, ENOENT);

  // Opening a directory read-only succeeds, so the failure only appears at the read, with EISDIR.
  const auto directory = read_file(dir.path().string());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().stage, FileError::Stage::Read);
  EXPECT_EQ(directory.error().os_error, EISDIR);
  EXPECT_FALSE(directory.error().refused_path());

  // /dev/full opens fine and fails every write with ENOSPC, which puts the failure at the Write
  // stage.
  const auto full = write_file("/dev/full", "x");
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().stage, FileError::Stage::Write);
  EXPECT_EQ(full.error().os_error, ENOSPC);
}

// ---- output files --------------------------------------------------------------------------------

namespace fs = std::filesystem;

// Sorted so that the expected lists compare equal whatever order directory_iterator yields.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(OutputFile, ReplacesTheTargetWholeKeepingItsModeAndLeavesNoTemporaryFile) {
  TempDir dir("quarn-output");
  const fs::path target = dir / "out.txt";
  ASSERT_TRUE(write_output_file(target.string(), "first").has_value());
  EXPECT_EQ(read_file(target.string()).value(), "first");
  // A non-default mode on the old file must carry over to the replacement committed below.
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);

  auto file = OutputFile::create(target.string());
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->append(std::string(100'000, 'a')).has_value());
  ASSERT_TRUE(file->append("b").has_value());
  EXPECT_EQ(read_file(target.string()).value(), "first") << "nothing shows before the commit";
  ASSERT_TRUE(file->commit().has_value());
  EXPECT_EQ(read_file(target.string()).value(), std::string(100'000, 'a') + "b");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // Masking with 07777 keeps the permission and special bits and drops the file type.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The temporary file was renamed over the target, so only the target remains.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.txt"});

  {
    // Leaving this scope destroys the uncommitted OutputFile; the two checks after it show that
    // the written bytes are discarded and the temporary file is removed.
    auto abandoned = OutputFile::create(target.string());
    ASSERT_TRUE(abandoned.has_value());
    ASSERT_TRUE(abandoned->append("never").has_value());
  }
  EXPECT_EQ(read_file(target.string()).value(), std::string(100'000, 'a') + "b") << "no commit, no change";
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.txt"});
}

TEST(OutputFile, ALinkIsFollowedAndAFileThatIsNoRegularFileIsWrittenInPlace) {
  TempDir dir("quarn-output");
  fs::create_directory(dir / "real");
  ASSERT_TRUE(write_output_file((dir / "real" / "data.json").string(), "old").has_value());
  // The link text is relative, so it resolves against the link's own directory.
  fs::create_symlink("real/data.json", dir / "link.json");
  ASSERT_TRUE(write_output_file((dir / "link.json").string(), "new").has_value());
  // The link itself survives: the file behind it was replaced, not the link.
  EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
  EXPECT_EQ(read_file((dir / "real" / "data.json").string()).value(), "new");
  // The temporary file was created next to the real target and renamed there, which leaves nothing
  // else in real.
  EXPECT_EQ(names_in(dir / "real"), std::vector<std::string>{"data.json"});

  // A link whose target does not exist yet (through a second link) creates that target.
  fs::create_symlink("real/later.txt", dir / "dangling.txt");
  fs::create_symlink("dangling.txt", dir / "chained.txt");
  // Two hops are followed to a path that does not exist yet; the result is the path the write has
  // to create.
  EXPECT_EQ(follow_final_links((dir / "chained.txt").string()), (dir / "real/later.txt").string());
  ASSERT_TRUE(write_output_file((dir / "chained.txt").string(), "created").has_value());
  EXPECT_TRUE(fs::is_symlink(dir / "chained.txt"));
  EXPECT_TRUE(fs::is_symlink(dir / "dangling.txt"));
  EXPECT_EQ(read_file((dir / "real" / "later.txt").string()).value(), "created");
  EXPECT_EQ(names_in(dir / "real"), (std::vector<std::string>{"data.json", "later.txt"}));

  // A device stays the device (not replaced by a regular file, not even by root).
  ASSERT_TRUE(write_output_file("/dev/null", "discarded").has_value());
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  // Written in place, /dev/full fails at the Write stage just as write_file does.
  const auto full = write_output_file("/dev/full", "x");
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().stage, FileError::Stage::Write);
  EXPECT_EQ(full.error().os_error, ENOSPC);
}

TEST(OutputFile, FailuresKeepThePreviousFileAndAreNoted) {
  TempDir dir("quarn-output");
  const fs::path target = dir / "stats.txt";
  ASSERT_TRUE(write_output_file(target.string(), "previous").has_value());

  struct Case {
    const char* what;
    std::string path;
    FileError::Stage stage;
    int os_error;
  };
  fs::create_directory(dir / "a_directory");
  // Unlike read_file, an output to a directory fails at Open. A NUL path carries os_error 0
  // because it is refused without any system call.
  const Case cases[] = {
      {"missing directory", (dir / "no" / "x.txt").string(), FileError::Stage::Open, ENOENT},
      {"a directory", (dir / "a_directory").string(), FileError::Stage::Open, EISDIR},
      {"NUL byte", (dir / "x").string() + std::string("\0y", 2), FileError::Stage::Open, 0},
  };
  for (const Case& c : cases) {
    const auto r = write_output_file(c.path, "text");
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().stage, c.stage) << c.what;
    EXPECT_EQ(r.error().os_error, c.os_error) << c.what;
  }
  // Each failed write_output_file call is noted, so the flag is set after the loop.
  EXPECT_TRUE(output_failure_noted());

  // A file system that runs out of room part-way: the file-size limit cuts the write off after
  // 4 KiB, as a full disk would (with SIGXFSZ ignored the write fails with EFBIG instead).
  struct sigaction ignore {};
  // Ignoring SIGXFSZ keeps the process alive when a write passes the size limit; the write then
  // fails with EFBIG instead.
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous_action {};
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous_action), 0);
  rlimit previous_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous_limit), 0);
  rlimit small = previous_limit;
  // Only the soft limit is lowered, to 4096 bytes, so the 10,000-byte write below is cut off
  // part-way, as a full disk would do.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit and the handler are put back right after this call and before any assertion, since a
  // failed ASSERT returns from the test and would leave them set for the rest of the binary.
  const auto cut = write_output_file(target.string(), std::string(10'000, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &previous_limit);
  ::sigaction(SIGXFSZ, &previous_action, nullptr);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().stage, FileError::Stage::Write);
  EXPECT_EQ(cut.error().os_error, EFBIG);
  // The cut temporary file never replaced the target and was removed, as the directory listing
  // confirms.
  EXPECT_EQ(read_file(target.string()).value(), "previous");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a_directory", "stats.txt"}));
}

// A FIFO written in place never holds the writer for good: with nothing reading it the file fails
// at once, and a reader that does not drain it is waited for only until a stop signal comes.
TEST(OutputFile, AFifoWithoutADrainingReaderFailsInsteadOfWaitingForever) {
  TempDir dir("quarn-output");
  const std::string fifo = (dir / "out.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // With no reader, the in-place open of the FIFO fails at once instead of blocking.
  const auto unread = write_output_file(fifo, "text");
  ASSERT_FALSE(unread.has_value());
  EXPECT_EQ(unread.error().stage, FileError::Stage::Open);
  // output_error_text appends the errno to the message as "(os error N)".
  EXPECT_EQ(output_error_text(unread.error()), "nothing has it open for reading (os error 6)");

  // This reader is opened but never read, so the 1 MiB write below fills the pipe and has to wait.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // Rearming here and again after the join brackets the interrupt, so it stops only this writer
  // and no later output wait.
  rearm_output_waits();
  std::optional<tl::expected<void, FileError>> written;
  std::thread writer([&] { written = write_output_file(fifo, std::string(1 << 20, 'x')); });
  interrupt_output_waits();  // the writer gives up whether it waits already or only later
  writer.join();
  rearm_output_waits();
  ::close(reader);
  ASSERT_TRUE(written.has_value());
  ASSERT_FALSE(written->has_value());
  EXPECT_EQ(written->error().stage, FileError::Stage::Write);
  EXPECT_EQ(output_error_text(written->error()),
            "given up at a stop signal while it waited for its reader (os error 125)");
  // A failed in-place write leaves the FIFO as a FIFO.
  EXPECT_TRUE(fs::is_fifo(fifo));
}

// A process killed while it wrote an output file leaves its temporary file; the next start removes
// it, and only it: not those of a live process, not other names.
TEST(OutputFile, TemporaryFilesOfProcessesThatAreGoneAreRemoved) {
  TempDir dir("quarn-output");
  // A child that exits at once and is reaped gives a process id with no running process behind it,
  // so temporary names carrying that id count as stale.
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  // The parent and this process are both alive, so their temporary files must be kept.
  const pid_t live = ::getppid();
  // Stale names take the form .<target name>.<pid>-<counter>.tmp; a numbered target also has a
  // number after the target name.
  const std::vector<std::string> stale = {
      fmt::format(".stats.txt.{}-0.tmp", gone),
      fmt::format(".stats.txt.{}-17.tmp", gone),
      fmt::format(".state.json.3.{}-2.tmp", gone),
  };
  // Each kept name breaks one part of the pattern: a live pid, another target name, a non-numeric
  // counter or snapshot number, or a missing leading dot.
  const std::vector<std::string> kept = {
      "stats.txt",
      fmt::format(".stats.txt.{}-0.tmp", live),
      fmt::format(".stats.txt.{}-0.tmp", ::getpid()),
      fmt::format(".other.txt.{}-0.tmp", gone),
      fmt::format(".stats.txt.{}-x.tmp", gone),
      fmt::format(".state.json.x.{}-2.tmp", gone),
      fmt::format("stats.txt.{}-0.tmp", gone),
  };
  for (const auto& name : stale) ASSERT_TRUE(write_file((dir / name).string(), "cut").has_value());
  for (const auto& name : kept) ASSERT_TRUE(write_file((dir / name).string(), "x").has_value());
  // Two of the stale names belong to stats.txt; the state.json one only matches in the numbered
  // form.
  EXPECT_EQ(remove_stale_output_temps((dir / "stats.txt").string()), 2u);
  EXPECT_EQ(remove_stale_output_temps((dir / "state.json").string()), 0u) << "snapshots only when numbered";
  // With numbered set, the name carrying .3. after state.json matches.
  EXPECT_EQ(remove_stale_output_temps((dir / "state.json").string(), /*numbered=*/true), 1u);
  std::vector<std::string> expected = kept;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir.path()), expected);
  // Beside a link's target, where the writer put them.
  fs::create_directory(dir / "real");
  fs::create_symlink("real/data.csv", dir / "link.csv");
  ASSERT_TRUE(write_file((dir / "real" / fmt::format(".data.csv.{}-0.tmp", gone)).string(), "cut").has_value());
  // The link is followed, and the sweep looks beside the link's target, where temporary files are
  // created.
  EXPECT_EQ(remove_stale_output_temps((dir / "link.csv").string()), 1u);
  EXPECT_TRUE(names_in(dir / "real").empty());
}

// Each failed output is kept with its path and error until it is said on standard error, once.
TEST(OutputFile, FailuresAreKeptUntilSaidOnce) {
  // take_unsaid_output_failures is first called to drain failures recorded by earlier tests, so
  // only this test's failures show below.
  TempDir dir("quarn-output");
  (void)take_unsaid_output_failures();
  const std::string missing = (dir / "no" / "t.txt").string();
  const std::string told = (dir / "no" / "state.json").string();
  ASSERT_FALSE(write_output_file(missing, "x").has_value());
  ASSERT_FALSE(write_output_file(told, "x").has_value());
  // Marking told as already reported drops it from the unsaid list.
  output_failure_said(told);
  // A failure can also be recorded by hand, with free-form text and no os error suffix.
  note_output_failure("r.csv", "its scratch file failed");
  const auto unsaid = take_unsaid_output_failures();
  // The failures come back in the order they were recorded.
  ASSERT_EQ(unsaid.size(), 2u);
  EXPECT_EQ(unsaid[0].path, missing);
  EXPECT_EQ(unsaid[0].error, "No such file or directory (os error 2)");
  EXPECT_EQ(unsaid[1].path, "r.csv");
  EXPECT_EQ(unsaid[1].error, "its scratch file failed");
  EXPECT_TRUE(take_unsaid_output_failures().empty()) << "said once";
}

TEST(ScratchFile, IsReadableAndWritableAndLeavesNoName) {
  TempDir dir("quarn-scratch");
  // The file is opened in the given directory but has no name there, as the empty listing below
  // shows. The caller owns the descriptor and closes it.
  const auto fd = open_scratch_file(dir.path().string());
  ASSERT_TRUE(fd.has_value());
  ASSERT_EQ(::write(*fd, "abc", 3), 3);
  char back[3];
  // pread at offset 0 reads the bytes back without depending on the file offset that write
  // advanced.
  ASSERT_EQ(::pread(*fd, back, 3, 0), 3);
  EXPECT_EQ(std::string(back, 3), "abc");
  EXPECT_TRUE(names_in(dir.path()).empty());
  ::close(*fd);
  const auto missing = open_scratch_file((dir / "missing").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().os_error, ENOENT);
}

// The graph file's reader: a regular file up to a limit, never a stream that blocks or never ends.
TEST(RegularFile, OnlyARegularFileWithinTheLimitIsRead) {
  TempDir dir("quarn-file");
  const std::string text = (dir / "g.json").string();
  ASSERT_TRUE(write_file(text, "0123456789").has_value());
  // The limit is inclusive: ten bytes pass a limit of 10 here and fail a limit of 9 below.
  EXPECT_EQ(read_regular_file(text, 10).value(), "0123456789");
  EXPECT_EQ(read_regular_file(text, 1u << 30).value(), "0123456789");
  const std::string empty = (dir / "empty").string();
  ASSERT_TRUE(write_file(empty, "").has_value());
  // An empty file passes even a zero limit.
  EXPECT_EQ(read_regular_file(empty, 0).value(), "");

  // A sparse file of 4 GiB is refused from its size: nothing of it is read.
  const std::string huge = (dir / "huge").string();
  ASSERT_TRUE(write_file(huge, "").has_value());
  // truncate makes a 4 GiB sparse file without writing data; it must be refused on its size alone.
  ASSERT_EQ(::truncate(huge.c_str(), off_t{1} << 32), 0);
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* what;
    std::string path;
    std::uint64_t limit;
    FileError::Stage stage;
    int os_error;
    const char* message;
  };
  // FIFOs and devices are refused at Open as not regular files, with os_error 0. A directory gets
  // through the open and fails at Read with EISDIR, as it does in read_file.
  const Case cases[] = {
      {"one byte past the limit", text, 9, FileError::Stage::TooLarge, EFBIG, "File too large"},
      {"a sparse file past the limit", huge, 1u << 30, FileError::Stage::TooLarge, EFBIG, "File too large"},
      {"a FIFO nobody writes", fifo, 1u << 30, FileError::Stage::Open, 0, "not a regular file"},
      {"an endless device", "/dev/zero", 1u << 30, FileError::Stage::Open, 0, "not a regular file"},
      {"a terminal-like device", "/dev/null", 1u << 30, FileError::Stage::Open, 0, "not a regular file"},
      {"a directory", dir.path().string(), 1u << 30, FileError::Stage::Read, EISDIR, "Is a directory"},
      {"a missing file", (dir / "missing").string(), 1u << 30, FileError::Stage::Open, ENOENT,
       "No such file or directory"},
      {"a NUL byte", text + std::string("\0x", 2), 1u << 30, FileError::Stage::Open, 0,
       "file name contained an unexpected NUL byte"},
  };
  for (const Case& c : cases) {
    const auto read = read_regular_file(c.path, c.limit);
    ASSERT_FALSE(read.has_value()) << c.what;
    EXPECT_EQ(read.error().stage, c.stage) << c.what;
    EXPECT_EQ(read.error().os_error, c.os_error) << c.what;
    EXPECT_EQ(read.error().message, c.message) << c.what;
  }
}

// A process that ends while an output file is being written (a snapshot taken as the run ends)
// leaves neither the temporary file nor a cut target; the previous target stays.
TEST(OutputFile, AProcessEndingMidWriteLeavesNoTemporaryFile) {
  TempDir dir("quarn-file");
  const std::string target = (dir / "state.json.1").string();
  ASSERT_TRUE(write_file(target, "previous").has_value());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto file = OutputFile::create(target);
    // Distinct exit codes tell which setup step failed in the child.
    if (!file || !file->append("half of a snapsh")) ::_exit(3);
    // Another file, already committed, is not touched.
    if (!write_output_file((dir / "whole.json").string(), "whole")) ::_exit(4);
    // exit_process must remove the open, uncommitted temporary file and leave both the committed
    // whole.json and the previous target untouched.
    exit_process(0);
  }
  int raw = 0;
  ASSERT_EQ(::waitpid(child, &raw, 0), child);
  ASSERT_TRUE(WIFEXITED(raw));
  ASSERT_EQ(WEXITSTATUS(raw), 0);
  // No temporary file remains, and the target still holds its previous content.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"state.json.1", "whole.json"}));
  EXPECT_EQ(read_file(target).value(), "previous");
}

// The race behind it: one thread writes snapshot after snapshot while the process ends on another.
// Whatever moment the end meets (creating, writing, syncing, renaming), the directory afterwards
// holds the target whole or not at all, and no temporary file.
TEST(OutputFile, AProcessEndingWhileAnotherThreadWritesLeavesNoTemporaryFile) {
  TempDir dir("quarn-file");
  const std::string target = (dir / "state.json").string();
  const std::string text(20'000, 's');
  // Forty rounds vary where the end of the process falls within a write.
  for (int round = 0; round < 40; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::atomic<int> written{0};
      std::thread writer([&] {
        for (;;) {
          (void)write_output_file(target, text);
          written.fetch_add(1);
        }
      });
      // Detached, the writer thread is still writing when exit_process runs.
      writer.detach();
      // End after a varying number of snapshots, at a varying point of the next one.
      while (written.load() < 1 + round % 3) std::this_thread::yield();
      // A busy wait of round × 500 fences shifts the end further into the next write each round;
      // round 10 spins 5,000 times.
      for (int spin = 0; spin < round * 500; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
      exit_process(0);
    }
    int raw = 0;
    ASSERT_EQ(::waitpid(child, &raw, 0), child);
    ASSERT_TRUE(WIFEXITED(raw)) << round;
    // Even when the end met the rename, the only name left is the target.
    ASSERT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"}) << "round " << round;
    // Every snapshot is the same 20,000 bytes, so a whole target reads back as exactly that text.
    EXPECT_EQ(read_file(target).value(), text) << round;
  }
}

}  // namespace
}  // namespace quarn_core::base
