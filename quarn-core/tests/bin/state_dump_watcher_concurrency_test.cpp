/*
 * Checks the state dump triggered by SIGUSR1. on_sigusr1 sets the global DUMP_REQUESTED flag,
 * take_dump_request reports it and clears it, and SnapshotSequence writes each dump to the base
 * path with the next number appended. spawn_state_dump_watcher starts a thread named "state-dump"
 * that turns requests into snapshots built by the given callback. Each case installs the handler
 * itself, raises the signal in this process and sets the default handler back at the end.
 */
#include "bin/state_dump_watcher.hpp"

#include <gtest/gtest.h>
#include <quarn_testing/temp_dir.hpp>
#include <quarn_testing/watchdog.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace quarn_core::bin {
namespace {

// Whole file as raw bytes, or an empty string while the file cannot be opened, which the polling
// checks below read as not written yet.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(StateDumpWatcherTest, HandlerRaisesTheFlagAndOneTakeConsumesIt) {
  // The flag is global and lasts beyond each case, so it is cleared before the first take.
  DUMP_REQUESTED.store(false);
  EXPECT_FALSE(take_dump_request());
  ASSERT_NE(std::signal(SIGUSR1, on_sigusr1), SIG_ERR);
  // Several signals before a take give one request: the flag is not a counter.
  ASSERT_EQ(std::raise(SIGUSR1), 0);
  ASSERT_EQ(std::raise(SIGUSR1), 0);
  ASSERT_EQ(std::raise(SIGUSR1), 0);
  // The first take returns true and clears the flag; the second finds it clear.
  EXPECT_TRUE(take_dump_request());
  EXPECT_FALSE(take_dump_request());
  // The default handler is put back so on_sigusr1 does not stay installed after this case.
  std::signal(SIGUSR1, SIG_DFL);
}

TEST(StateDumpWatcherTest, SnapshotsAreNumberedAndAFailedOneUsesUpItsNumber) {
  quarn_testing::TempDir dir;
  const std::string base = (dir / "state.json").string();
  // Numbers start at 1, and each write_next uses one up whether it succeeds or not: the directory
  // at ".2" makes the second write fail, the third goes to ".3", and count() is 3.
  SnapshotSequence seq(base);
  EXPECT_EQ(seq.write_next("{\"n\":1}"), "[quarn] state snapshot written to " + base + ".1\n");
  std::filesystem::create_directory(base + ".2");
  EXPECT_EQ(seq.write_next("{\"n\":2}"), "[quarn] state snapshot failed: Is a directory (os error 21)\n");
  { std::ofstream(base + ".3") << "an older and longer snapshot text"; }
  // ".3" already holds a longer text, and the write truncates it to the new dump.
  EXPECT_EQ(seq.write_next("{\"n\":3}"), "[quarn] state snapshot written to " + base + ".3\n");
  EXPECT_EQ(seq.count(), 3u);
  EXPECT_EQ(read_file(base + ".1"), "{\"n\":1}");
  EXPECT_EQ(read_file(base + ".3"), "{\"n\":3}");
  // Nothing is written at the base path itself.
  EXPECT_FALSE(std::filesystem::exists(base));
}

// Looks through every thread of this process for one whose kernel name, the task's comm file
// without its trailing newline, equals name.
bool thread_named(std::string_view name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm = read_file(task.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == name) return true;
  }
  return false;
}

TEST(StateDumpWatcherTest, WatcherThreadWritesTheNextSnapshotAfterEachSignal) {
  quarn_testing::Watchdog watchdog;
  // The detached thread outlives this test: everything it reads it owns. It writes only on a
  // request, and none comes after the test.
  quarn_testing::TempDir dir;
  const std::string base = (dir / "state.json").string();
  // The counter lives in a shared_ptr captured by the callback, so it stays valid for the detached
  // thread after this case returns.
  auto dumps = std::make_shared<std::atomic<int>>(0);
  DUMP_REQUESTED.store(false);
  ASSERT_NE(std::signal(SIGUSR1, on_sigusr1), SIG_ERR);
  auto thread =
      spawn_state_dump_watcher(base, [dumps] { return "{\"dump\":" + std::to_string(dumps->fetch_add(1) + 1) + "}"; });
  ASSERT_TRUE(thread.has_value()) << thread.error();
  thread->detach();
  // Waits until the thread is running under its name before the first signal.
  EXPECT_TRUE(quarn_testing::eventually([] { return thread_named("state-dump"); }));

  ASSERT_EQ(std::raise(SIGUSR1), 0);
  ASSERT_TRUE(quarn_testing::eventually([&] { return std::filesystem::exists(base + ".1"); }));
  // The file can exist before its content is complete, so the content is polled on its own.
  ASSERT_TRUE(quarn_testing::eventually([&] { return read_file(base + ".1") == "{\"dump\":1}"; }));

  ASSERT_EQ(std::raise(SIGUSR1), 0);
  ASSERT_TRUE(quarn_testing::eventually([&] { return read_file(base + ".2") == "{\"dump\":2}"; }));
  // The snapshots went to ".1" and ".2"; the base path stays unwritten.
  EXPECT_FALSE(std::filesystem::exists(base));
  std::signal(SIGUSR1, SIG_DFL);
}

}  // namespace
}  // namespace quarn_core::bin
