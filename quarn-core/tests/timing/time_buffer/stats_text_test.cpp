/*
 * Checks the text report that stats_text builds from a TimeBuffer, and the file that print_stats
 * writes from it. Stores are filled only through add_frame, so every frame starts at the same
 * instant and lasts exactly its given duration, which lets each expected figure be traced from the
 * entries. The golden test pins the full layout, and the edge cases pin which sections and lines
 * drop out. The last test checks that the file is truncated and that the two write failures are
 * logged.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <quarn_testing/files.hpp>
#include <quarn_testing/log_events.hpp>
#include <quarn_testing/temp_dir.hpp>

#include "base/log.hpp"
#include "store_builder.hpp"
#include "timing/time_buffer/buffer.hpp"

namespace quarn_core::time_buffer {
namespace {

using quarn_testing::LogEvent;
using quarn_testing::read_file;
using testing::add_frame;
using ::testing::ElementsAre;
using testing::Entry;
using testing::kRuntime;
using testing::us;

// Two frame slots and one system slot. The first frame to finish (slot 0's first) is the warm-up.
TimeBuffer golden_store() {
  // Slots 0 and 1 are workers and slot 2 is the system slot, as the header's ranges show; false
  // selects the Instant timing method rather than RDTSC.
  TimeBuffer buffer(3, 1, false, 1);
  // Excluded as warm-up, so 'cold', which appears only here, gets no task block; its 2000 µs still
  // count in Total Runtime (2.0 + 1.5 + 1.0 = 4.5 ms).
  add_frame(buffer, 0, us(2000), {{"b", 1, us(1000)}, {"cold", 1, us(50)}});
  // kRuntime entries are summarized as 'runtime' rather than W-n; 'Z' sorts before 'a' because
  // upper case comes first in byte order.
  add_frame(buffer, 1, us(1500), {{"b", 1, us(400)}, {"a", 2, us(300)}, {"Z", kRuntime, 12'345}});
  // 'b' now has 400, 600 and 200 µs: mean 400, population std sqrt((0 + 200² + 200²) / 3) =
  // 163.299 µs, and W-1 gets two runs totalling 600 µs.
  add_frame(buffer, 0, us(1000), {{"b", 2, us(600)}, {"a", 2, us(100)}, {"b", 1, us(200)}});
  // System-slot entries go only to the System Thread Tasks section, not to the frame count or the
  // per-task analysis; Batch Resolution's runs of 1 and 3 µs give avg 2 µs and std 1 µs.
  add_frame(
      buffer, 2, us(5000),
      {{"Batch Resolution", kRuntime, 1'000}, {"Slot Check", kRuntime, 500}, {"Batch Resolution", kRuntime, 3'000}});
  return buffer;
}

TEST(StatsText, GoldenTextOfASyntheticStore) {
  // Steady frames are 1500 and 1000 µs, giving avg 1.25 ms and std 250 µs; their compute is
  // 1612.345 µs, so 806.172 µs per frame, and 'Z' averages 12.345 / 2 = 6.172 µs per frame.
  const std::string expected =
      "Time Statistics for golden.txt\n"
      "Total Slots: 3\n"
      "Timing Method: Instant\n"
      "Worker Slots: 0..2, System Thread Slots: 2..3\n"
      "****************\n"
      "Aggregated Statistics (All Slots):\n"
      "  Total Frames Processed: 3\n"
      "  Frames per Slot: Slot 0: 2, Slot 1: 1\n"
      "  Excluded Frames (warm-up): 1 (Steady-state: 2 frames)\n"
      "  Total Runtime: 4.5000ms\n"
      "  Avg Time Per Frame: 1.2500ms (std: 250.0000µs)\n"
      "  Min/Max Per Frame: 1.0000ms / 1.5000ms\n"
      "  Total Compute Time: 1.6123ms\n"
      "  Avg Compute Time Per Frame: 806.1720µs\n"
      "****************\n"
      "Per-Task Analysis (Aggregated):\n"
      "  ****************\n"
      "  Task 'Z' - Workers: 1, Total Executions: 1\n"
      "    Timing - Avg/Frame: 6.1720µs, Avg/Task: 12.3450µs, Std: 0.0000ns, Min: 12.3450µs, Max: 12.3450µs, "
      "Total: 12.3450µs\n"
      "    Worker Summary: runtime: 1 (100.0%) - 12.3450µs\n"
      "  ****************\n"
      "  Task 'a' - Workers: 1, Total Executions: 2\n"
      "    Timing - Avg/Frame: 200.0000µs, Avg/Task: 200.0000µs, Std: 100.0000µs, Min: 100.0000µs, Max: 300.0000µs, "
      "Total: 400.0000µs\n"
      "    Worker Summary: W-2: 2 (100.0%) - 400.0000µs\n"
      "  ****************\n"
      "  Task 'b' - Workers: 2, Total Executions: 3\n"
      "    Timing - Avg/Frame: 600.0000µs, Avg/Task: 400.0000µs, Std: 163.2990µs, Min: 200.0000µs, Max: 600.0000µs, "
      "Total: 1.2000ms\n"
      "    Worker Summary: W-1: 2 (66.7%) - 600.0000µs, W-2: 1 (33.3%) - 600.0000µs\n"
      "****************\n"
      "System Thread Tasks (Slots 2..3):\n"
      "  Resolution Thread 0 (Slot 2):\n"
      "    Task 'Batch Resolution' - Executions: 2, Avg: 2.0000µs, Std: 1.0000µs, Min: 1.0000µs, Max: 3.0000µs, "
      "Total: 4.0000µs\n"
      "    Task 'Slot Check' - Executions: 1, Avg: 500.0000ns, Std: 0.0000ns, Min: 500.0000ns, Max: 500.0000ns, "
      "Total: 500.0000ns\n";
  EXPECT_EQ(stats_text(golden_store(), "golden.txt", 1), expected);
}

// The shape of the text for stores that are empty, fully excluded or odd.
TEST(StatsText, ShapeOfTheTextForEdgeStores) {
  // A factory rather than a store, so each case builds its buffer fresh; name labels failures,
  // label is the report title.
  struct Case {
    const char* name;
    std::function<TimeBuffer()> store;
    std::uint64_t exclude;
    std::string label;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no frame finished; the system section is still written",
       [] {
         // true selects RDTSC; only the system slot runs, so no worker frame finishes and the
         // aggregate lines after Frames per Slot are left out.
         TimeBuffer b(3, 1, true);
         add_frame(b, 2, us(10), {{"Slot Check", kRuntime, 500}});
         return b;
       },
       2, "",
       "Time Statistics for \n"
       "Total Slots: 3\n"
       "Timing Method: RDTSC\n"
       "Worker Slots: 0..2, System Thread Slots: 2..3\n"
       "****************\n"
       "Aggregated Statistics (All Slots):\n"
       "  Total Frames Processed: 0\n"
       "  Frames per Slot: Slot 0: 0, Slot 1: 0\n"
       "****************\n"
       "Per-Task Analysis (Aggregated):\n"
       "****************\n"
       "System Thread Tasks (Slots 2..3):\n"
       "  Resolution Thread 0 (Slot 2):\n"
       "    Task 'Slot Check' - Executions: 1, Avg: 500.0000ns, Std: 0.0000ns, Min: 500.0000ns, Max: 500.0000ns, "
       "Total: 500.0000ns\n"},
      {"no warm-up: one steady frame, an idle slot, a measured system slot without steps",
       [] {
         TimeBuffer b(3, 1, false);
         // 999,999,950 ns prints as 1000.0000ms because the figure is rounded to four decimals.
         add_frame(b, 1, 999'999'950, {{"t", 3, 999}});
         // A system-slot frame with no entries still gets its Resolution Thread header, with no
         // task lines under it.
         add_frame(b, 2, us(10));
         return b;
       },
       0, "x",
       "Time Statistics for x\n"
       "Total Slots: 3\n"
       "Timing Method: Instant\n"
       "Worker Slots: 0..2, System Thread Slots: 2..3\n"
       "****************\n"
       "Aggregated Statistics (All Slots):\n"
       "  Total Frames Processed: 1\n"
       "  Frames per Slot: Slot 0: 0, Slot 1: 1\n"
       "  Total Runtime: 1000.0000ms\n"
       "  Avg Time Per Frame: 1000.0000ms (std: 0.0000ns)\n"
       "  Min/Max Per Frame: 1000.0000ms / 1000.0000ms\n"
       "  Total Compute Time: 999.0000ns\n"
       "  Avg Compute Time Per Frame: 999.0000ns\n"
       "****************\n"
       "Per-Task Analysis (Aggregated):\n"
       "  ****************\n"
       "  Task 't' - Workers: 1, Total Executions: 1\n"
       "    Timing - Avg/Frame: 999.0000ns, Avg/Task: 999.0000ns, Std: 0.0000ns, Min: 999.0000ns, Max: 999.0000ns, "
       "Total: 999.0000ns\n"
       "    Worker Summary: W-3: 1 (100.0%) - 999.0000ns\n"
       "****************\n"
       "System Thread Tasks (Slots 2..3):\n"
       "  Resolution Thread 0 (Slot 2):\n"},
      {"everything excluded: frame figures over all frames, zero compute, no task blocks",
       [] {
         // No system slot, so the system section is absent entirely; the exclude count of 7
         // exceeds the two frames, so both are excluded.
         TimeBuffer b(2, 0, false, 7);
         add_frame(b, 0, us(1), {{"t", 0, 5}});
         add_frame(b, 1, us(3), {{"t", 0, 5}});
         return b;
       },
       7, "all",
       "Time Statistics for all\n"
       "Total Slots: 2\n"
       "Timing Method: Instant\n"
       "Worker Slots: 0..2, System Thread Slots: 2..2\n"
       "****************\n"
       "Aggregated Statistics (All Slots):\n"
       "  Total Frames Processed: 2\n"
       "  Frames per Slot: Slot 0: 1, Slot 1: 1\n"
       "  Excluded Frames (warm-up): 2 (Steady-state: 0 frames)\n"
       "  Total Runtime: 4.0000µs\n"
       "  Avg Time Per Frame: 2.0000µs (std: 1.0000µs)\n"
       "  Min/Max Per Frame: 1.0000µs / 3.0000µs\n"
       "  Total Compute Time: 0.0000ns\n"
       "  Avg Compute Time Per Frame: 0.0000ns\n"
       "****************\n"
       "Per-Task Analysis (Aggregated):\n"},
      {"more system slots than slots: every slot is a resolution thread",
       [] {
         // Five system slots are clamped to the two slots, leaving no worker slot, so Frames per
         // Slot is empty.
         TimeBuffer b(2, 5, false);
         // Only slot 1 finishes a frame and only it is listed, as Resolution Thread 1; slot 0,
         // never measured, gets no header.
         add_frame(b, 1, us(1), {{"Preparation", kRuntime, 7}});
         return b;
       },
       0, "s",
       "Time Statistics for s\n"
       "Total Slots: 2\n"
       "Timing Method: Instant\n"
       "Worker Slots: 0..0, System Thread Slots: 0..2\n"
       "****************\n"
       "Aggregated Statistics (All Slots):\n"
       "  Total Frames Processed: 0\n"
       "  Frames per Slot: \n"
       "****************\n"
       "Per-Task Analysis (Aggregated):\n"
       "****************\n"
       "System Thread Tasks (Slots 0..2):\n"
       "  Resolution Thread 1 (Slot 1):\n"
       "    Task 'Preparation' - Executions: 1, Avg: 7.0000ns, Std: 0.0000ns, Min: 7.0000ns, Max: 7.0000ns, "
       "Total: 7.0000ns\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stats_text(c.store(), c.label, c.exclude), c.expected) << c.name;
  }
}

// If slot 0's first frame were dropped instead, the 900 µs frame would stay and the max would read
// 900 µs with 510 µs of compute.
TEST(StatsText, WarmUpIsTheFirstFrameToFinishNotSlotZerosFirst) {
  TimeBuffer buffer(2, 0, false, 1);
  add_frame(buffer, 1, us(900), {{"t", 0, us(500)}});  // cold, finishes first
  add_frame(buffer, 0, us(100), {{"t", 0, us(10)}});
  add_frame(buffer, 1, us(100), {{"t", 0, us(10)}});
  const std::string text = stats_text(buffer, "w", 1);
  EXPECT_THAT(text, ::testing::HasSubstr("  Min/Max Per Frame: 100.0000µs / 100.0000µs\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("  Total Compute Time: 20.0000µs\n"));
}

TEST(StatsText, WorkerPercentagesRoundTiesToEven) {
  TimeBuffer buffer(1, 0, false);
  std::vector<Entry> entries;
  // 15 runs on worker 0 and one on worker 3 give 93.75% and 6.25%, which round to the even digit:
  // 93.8 and 6.2.
  for (int i = 0; i < 15; ++i) entries.push_back({"t", 0, 10});
  entries.push_back({"t", 3, 10});
  add_frame(buffer, 0, us(1), entries);
  EXPECT_THAT(stats_text(buffer, "p", 0),
              ::testing::HasSubstr("    Worker Summary: W-0: 15 (93.8%) - 150.0000ns, W-3: 1 (6.2%) - 10.0000ns\n"));
}

TEST(StatsFile, WritesTheTextAndLogsAnUnwritableFileWithoutThrowing) {
  const quarn_testing::TempDir dir("quarn_stats");
  const TimeBuffer buffer = golden_store();

  const auto path = dir / "stats.txt";
  { std::ofstream(path) << "old content that is longer than nothing at all, to be truncated"; }
  // Capture starts before the first write so the successful write can be shown to log nothing.
  base::LogCapture capture;
  buffer.print_stats("stats.txt", path.string(), 1);
  EXPECT_EQ(read_file(path), stats_text(buffer, "stats.txt", 1));
  EXPECT_TRUE(capture.events().empty());

  // The parent directory does not exist, so opening fails; the error is logged with the path and
  // print_stats does not throw.
  const std::string missing = (dir / "missing" / "stats.txt").string();
  buffer.print_stats("stats.txt", missing, 1);
  // A path with an embedded NUL is refused outright, and its logged event carries no path field.
  std::string with_nul = (dir / "nul").string();
  with_nul.push_back('\0');
  with_nul += "tail";
  buffer.print_stats("x", with_nul, 1);

  constexpr const char* kTarget = "quarn_core::time_buffer::buffer";
  EXPECT_THAT(
      capture.events(),
      ElementsAre(
          LogEvent(base::Level::Error, kTarget, "Unable to write file: No such file or directory", {{"path", missing}}),
          LogEvent(base::Level::Error, kTarget, "Unable to write file: file name contained an unexpected NUL byte")));
  EXPECT_FALSE(std::filesystem::exists(dir / "nul")) << "the path is refused, not cut short";
}

}  // namespace
}  // namespace quarn_core::time_buffer
