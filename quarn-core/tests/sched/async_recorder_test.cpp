#include "sched/async_recorder.hpp"

#include "base/file.hpp"
#include "base/log.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <map>
#include <quarn_testing/files.hpp>
#include <quarn_testing/log_events.hpp>
#include <quarn_testing/temp_dir.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace quarn_core {
namespace {

namespace fs = std::filesystem;
using base::Level;

constexpr std::string_view kHeader = "slot,job_id,start_ns,end_ns,worker,task_id,index\n";
constexpr std::string_view kTarget = "quarn_core::async_recorder";

using quarn_testing::HasLogFields;
using quarn_testing::LogEvent;
using quarn_testing::read_file;
using quarn_testing::TempDir;
using ::testing::AllOf;
using ::testing::ElementsAre;

// Installs queue `q` of the recorder on this thread for the test's duration.
class RecordingThread {
 public:
  RecordingThread(const AsyncRecorder& rec, std::size_t q) { set_worker_recorder(rec.sender_for(q)); }
  ~RecordingThread() { set_worker_recorder(std::nullopt); }
};

std::vector<base::Event> events_of(const base::LogCapture& cap, std::string_view message) {
  return quarn_testing::events_of(cap.events(), kTarget, message);
}

constexpr unsigned __int128 kMaxU128 = ~static_cast<unsigned __int128>(0);

struct OneRecordCase {
  const char* name;
  Record record;
  std::string line;
};

TEST(AsyncRecorder, OneRecordFileIsTheHeaderAndOneLineExactly) {
  const OneRecordCase cases[] = {
      {"plain", Record{.start_ns = 1000, .end_ns = 2500, .slot = 0, .job_id = 5, .worker = 3, .index = 2, .task_id = 7},
       "0,5,1000,2500,3,7,2\n"},
      {"queue wait of node 1",
       Record{.start_ns = 0,
              .end_ns = 1,
              .slot = 4,
              .job_id = 0,
              .worker = 1,
              .index = 0,
              .task_id = static_cast<std::uint16_t>(~(3u * 1u))},
       "4,0,0,1,1,65532,0\n"},
      {"widest values",
       Record{.start_ns = kMaxU128,
              .end_ns = kMaxU128,
              .slot = UINT64_MAX,
              .job_id = UINT64_MAX,
              .worker = UINT64_MAX,
              .index = UINT64_MAX,
              .task_id = UINT16_MAX},
       "18446744073709551615,18446744073709551615,340282366920938463463374607431768211455,"
       "340282366920938463463374607431768211455,18446744073709551615,65535,18446744073709551615\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "record.csv";
    base::LogCapture cap;
    auto rec = std::make_shared<AsyncRecorder>(2, 100);
    {
      RecordingThread rt(*rec, 1);
      submit_record(c.record);
    }
    ASSERT_TRUE(rec->write_to_csv(path.string()));
    EXPECT_EQ(read_file(path), std::string(kHeader) + c.line);
    EXPECT_THAT(events_of(cap, "records written"),
                ElementsAre(AllOf(LogEvent(Level::Info, std::string(kTarget), "records written"),
                                  HasLogFields({{"total_written", "1"}, {"path", path.string()}}))));
  }
}

TEST(AsyncRecorder, NoRecordsWritesNoFileAndLeavesAnOldOneAlone) {
  TempDir dir;
  const auto path = dir / "record.csv";
  { std::ofstream(path) << "old content"; }
  for (std::size_t queues : {std::size_t{0}, std::size_t{3}}) {
    SCOPED_TRACE(queues);
    base::LogCapture cap;
    AsyncRecorder rec(queues, 100);
    ASSERT_TRUE(rec.write_to_csv(path.string()));
    EXPECT_EQ(events_of(cap, "no records to write").size(), 1u);
    EXPECT_TRUE(events_of(cap, "records written").empty());
    EXPECT_EQ(read_file(path), "old content");
  }
}

TEST(AsyncRecorder, SecondWriteFindsNothingAndKeepsTheFirstFile) {
  TempDir dir;
  AsyncRecorder rec(1, 100);
  {
    RecordingThread rt(rec, 0);
    submit_record(Record{.slot = 2, .job_id = 1});
  }
  ASSERT_TRUE(rec.write_to_csv((dir / "a.csv").string()));
  base::LogCapture cap;
  ASSERT_TRUE(rec.write_to_csv((dir / "a.csv").string()));
  EXPECT_EQ(events_of(cap, "no records collected").size(), 1u);
  EXPECT_EQ(read_file(dir / "a.csv"), std::string(kHeader) + "2,1,0,0,0,0,0\n");
}

TEST(AsyncRecorder, RefusedPathLosesNoRecords) {
  TempDir dir;
  AsyncRecorder rec(1, 100);
  {
    RecordingThread rt(rec, 0);
    submit_record(Record{.slot = 1, .job_id = 9});
  }
  using namespace std::string_literals;
  const std::string with_nul = (dir / "a").string() + "\0b.csv"s;
  auto r = rec.write_to_csv(with_nul);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RecordWriteError::Kind::InvalidInput);
  EXPECT_EQ(fmt::to_string(r.error()), "file name contained an unexpected NUL byte");
  EXPECT_FALSE(fs::exists(dir / "a"));

  r = rec.write_to_csv((dir / "missing" / "x.csv").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RecordWriteError::Kind::Os);
  EXPECT_EQ(fmt::to_string(r.error()), "No such file or directory (os error 2)");

  ASSERT_TRUE(rec.write_to_csv((dir / "ok.csv").string()));
  EXPECT_EQ(read_file(dir / "ok.csv"), std::string(kHeader) + "1,9,0,0,0,0,0\n");
}

TEST(AsyncRecorder, RowsOfOneSlotStandTogetherInSendOrderPerQueue) {
  TempDir dir;
  AsyncRecorder rec(2, 100);
  // Two "threads" (queues) interleave records of slots 3 and 8.
  for (std::uint64_t i = 0; i < 300; ++i) {
    RecordingThread rt(rec, i % 2);
    submit_record(Record{.slot = (i % 3 == 0) ? 3u : 8u, .job_id = i, .worker = i % 2});
  }
  ASSERT_TRUE(rec.write_to_csv((dir / "r.csv").string()));
  std::istringstream in(read_file(dir / "r.csv"));
  std::string line;
  std::getline(in, line);
  std::vector<std::uint64_t> slot_order;
  std::uint64_t last_job[2][2] = {};  // [slot 3/8][queue]
  bool seen[2][2] = {};               // [slot 3/8][queue]
  std::size_t lines = 0;
  while (std::getline(in, line)) {
    std::uint64_t slot, job, start, end, worker, task, index;
    char c;
    std::istringstream ls(line);
    ls >> slot >> c >> job >> c >> start >> c >> end >> c >> worker >> c >> task >> c >> index;
    ASSERT_TRUE(ls) << line;
    if (slot_order.empty() || slot_order.back() != slot) slot_order.push_back(slot);
    // Within one slot, the records of one queue keep their send order.
    const int s = slot == 3 ? 0 : 1;
    if (seen[s][worker]) {
      EXPECT_GT(job, last_job[s][worker]);
    }
    seen[s][worker] = true;
    last_job[s][worker] = job;
    ++lines;
  }
  EXPECT_EQ(lines, 300u);
  EXPECT_EQ(slot_order.size(), 2u) << "each slot's rows form one group";
}

// The records wait on disk, not in memory, and the file is what grouping them in memory gave:
// each slot's lines in one block, in collection order, across many scratch-file chunks per slot.
// (The order of the blocks is the hash map's, which is no fixed order.)
TEST(AsyncRecorder, EachSlotIsOneBlockOfItsRecordsInCollectionOrder) {
  TempDir dir;
  AsyncRecorder rec(2, 100, dir.path().string());
  std::map<std::uint64_t, std::string> expected;  // slot -> its block
  constexpr std::uint64_t kRecords = 40'000;      // several 32 KiB chunks for each slot
  for (std::uint64_t i = 0; i < kRecords; ++i) {
    const Record r{.start_ns = i * 1000,
                   .end_ns = i * 1000 + 999 + (static_cast<unsigned __int128>(i) << 70),
                   .slot = (i * 7) % 5 + (i % 3 == 0 ? 64 : 0),
                   .job_id = i,
                   .worker = i % 2,
                   .index = i * 13,
                   .task_id = static_cast<std::uint16_t>(i)};
    expected[r.slot] +=
        fmt::format("{},{},{},{},{},{},{}\n", r.slot, r.job_id, r.start_ns, r.end_ns, r.worker, r.task_id, r.index);
    RecordingThread rt(rec, 0);  // one queue: collection order is send order
    submit_record(r);
  }
  const auto path = dir / "record.csv";
  ASSERT_TRUE(rec.write_to_csv(path.string()));
  const std::string text = read_file(path);
  ASSERT_TRUE(text.starts_with(kHeader));
  std::map<std::uint64_t, std::string> blocks;
  std::size_t runs = 0;
  std::uint64_t previous = UINT64_MAX;
  for (std::size_t at = kHeader.size(); at < text.size();) {
    const std::size_t end = text.find('\n', at) + 1;
    const std::uint64_t slot = std::stoull(text.substr(at, text.find(',', at) - at));
    if (slot != previous) ++runs;
    previous = slot;
    blocks[slot] += text.substr(at, end - at);
    at = end;
  }
  EXPECT_EQ(runs, expected.size()) << "one block per slot";
  EXPECT_TRUE(blocks == expected) << "each block holds its slot's records in collection order";
  // Only the record file is left; the scratch files had no name.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// Every field of a line in plain decimal, as the one-format-string form gives it, at every length:
// each power of ten and the value below it, the widest 64-bit values, and 128-bit times at, below
// and above 2^64 up to the widest.
TEST(AsyncRecorder, CsvLinesAreThePlainDecimalFormOfEachField) {
  std::vector<unsigned __int128> values = {0, 1, 2, 7};
  unsigned __int128 p = 1;
  for (int digits = 1; digits <= 39; ++digits) {
    p *= 10;
    values.push_back(p - 1);
    if (digits < 39) values.push_back(p);
  }
  const unsigned __int128 two64 = static_cast<unsigned __int128>(1) << 64;
  for (const unsigned __int128 v : {two64 - 1, two64, two64 + 1, two64 * 2 - 1, static_cast<unsigned __int128>(1) << 127,
                                    kMaxU128 - 1, kMaxU128}) {
    values.push_back(v);
  }
  auto reference = [](const Record& r) {
    return fmt::format("{},{},{},{},{},{},{}\n", r.slot, r.job_id, r.start_ns, r.end_ns, r.worker, r.task_id, r.index);
  };
  std::size_t checked = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Each value in every field (cut to the field's width), beside a neighbour in the others.
    const unsigned __int128 v = values[i];
    const unsigned __int128 w = values[(i * 7 + 3) % values.size()];
    const auto u64 = [](unsigned __int128 x) { return static_cast<std::uint64_t>(x); };
    const auto u16 = [](unsigned __int128 x) { return static_cast<std::uint16_t>(x); };
    for (const Record& r : {Record{.start_ns = v, .end_ns = w, .slot = u64(v), .job_id = u64(w), .worker = u64(v),
                                   .index = u64(w), .task_id = u16(v)},
                            Record{.start_ns = w, .end_ns = v, .slot = u64(w), .job_id = u64(v), .worker = u64(w),
                                   .index = u64(v), .task_id = u16(w)}}) {
      char line[kMaxRecordLine];
      const char* end = format_record_line(r, line);
      ASSERT_EQ(std::string(static_cast<const char*>(line), end), reference(r));
      ++checked;
    }
  }
  const Record widest{.start_ns = kMaxU128, .end_ns = kMaxU128, .slot = UINT64_MAX, .job_id = UINT64_MAX,
                      .worker = UINT64_MAX, .index = UINT64_MAX, .task_id = UINT16_MAX};
  char line[kMaxRecordLine];
  EXPECT_EQ(static_cast<std::size_t>(format_record_line(widest, line) - line), kMaxRecordLine);
  EXPECT_GT(checked, 150u);
}

// The scratch rows keep every value exactly, whatever it is: times that go back within a slot, an
// end before its start, job ids that fall, differences of 2^63 and more, times past 2^64 (wide rows)
// between narrow ones, the widest values; across the scratch file's chunks, the pieces it is read
// back in (a row cut between two) and the rows still buffered at the end.
TEST(AsyncRecorder, ScratchRowsGiveEveryValueBackExactly) {
  TempDir dir;
  RecordSpill spill(dir.path().string());
  std::map<std::uint64_t, std::string> expected;  // slot -> its lines
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  auto next = [&] {  // xorshift64*
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1DULL;
  };
  // A value of 1 to 64 random bits, often small.
  auto any = [&] { return next() >> (next() % 64); };
  constexpr std::size_t kRows = 300'000;  // slot 0 alone fills several read pieces
  unsigned __int128 t = 1'000'000;
  std::uint64_t job = 0;
  for (std::size_t i = 0; i < kRows; ++i) {
    const std::uint64_t kind = next() % 16;
    Record r{.start_ns = t, .end_ns = t + next() % 500, .slot = i % 4 == 0 ? 7u : 0u, .job_id = job++,
             .worker = next() % 5, .index = next() % 64, .task_id = static_cast<std::uint16_t>(next())};
    t += next() % 300;
    switch (kind) {
      case 0: r.start_ns = t - next() % 100'000; break;                 // back in time
      case 1: r.end_ns = r.start_ns - next() % 1'000; break;            // ends before it starts
      case 2: r.job_id = any(); r.worker = any(); r.index = any(); break;  // any width
      case 3: r.start_ns = any(); r.end_ns = UINT64_MAX; break;         // differences of 2^63 and more
      case 4: r.start_ns = (static_cast<unsigned __int128>(any()) << 64) | next(); break;  // wide
      case 5: r.end_ns = kMaxU128 - next() % 3; break;                  // wide
      case 6: r = Record{.start_ns = kMaxU128, .end_ns = kMaxU128, .slot = r.slot, .job_id = UINT64_MAX,
                         .worker = UINT64_MAX, .index = UINT64_MAX, .task_id = UINT16_MAX};
        break;
      case 7: r = Record{.slot = r.slot}; break;  // all zero
      default: break;
    }
    spill.append(r);
    expected[r.slot] +=
        fmt::format("{},{},{},{},{},{},{}\n", r.slot, r.job_id, r.start_ns, r.end_ns, r.worker, r.task_id, r.index);
  }
  // A slot whose rows never reached its scratch file.
  spill.append(Record{.start_ns = 5, .end_ns = 6, .slot = UINT64_MAX, .job_id = 1});
  expected[UINT64_MAX] = "18446744073709551615,1,5,6,0,0,0\n";

  const auto path = dir / "record.csv";
  const auto written = write_record_csv(path.string(), spill);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, static_cast<std::int64_t>(kRows + 1));
  const std::string text = read_file(path);
  ASSERT_TRUE(text.starts_with(kHeader));
  std::map<std::uint64_t, std::string> blocks;
  for (std::size_t at = kHeader.size(); at < text.size();) {
    const std::size_t end = text.find('\n', at) + 1;
    blocks[std::stoull(text.substr(at, text.find(',', at) - at))] += text.substr(at, end - at);
    at = end;
  }
  ASSERT_EQ(blocks.size(), expected.size());
  for (const auto& [slot, lines] : expected) {
    SCOPED_TRACE(slot);
    // The first line that differs, rather than megabytes of text.
    const std::string& got = blocks[slot];
    const auto [a, b] = std::mismatch(lines.begin(), lines.end(), got.begin(), got.end());
    const auto line_at = [](const std::string& s, std::string::const_iterator it) {
      const std::size_t from = s.rfind('\n', static_cast<std::size_t>(it - s.begin()) - (it == s.begin() ? 0 : 1));
      const std::size_t start = from == std::string::npos ? 0 : from + 1;
      return s.substr(start, s.find('\n', start) - start);
    };
    if (a != lines.end() || b != got.end()) {
      ADD_FAILURE() << "expected line: " << line_at(lines, a) << "\nwritten line:  " << line_at(got, b);
    }
  }
}

// A scratch file that cannot hold the records (here: its directory is gone) loses them, so the
// record file is not written at all rather than short, and the failure counts against the run.
TEST(AsyncRecorder, AScratchFileThatFailsLeavesNoRecordFile) {
  TempDir dir;
  fs::create_directory(dir / "scratch");
  AsyncRecorder rec(1, 100, (dir / "scratch").string());
  fs::remove(dir / "scratch");
  {
    RecordingThread rt(rec, 0);
    for (std::uint64_t i = 0; i < 1000; ++i) submit_record(Record{.slot = 1, .job_id = i});
  }
  const auto path = dir / "record.csv";
  { std::ofstream(path) << "old content"; }
  const auto written = rec.write_to_csv(path.string());
  ASSERT_FALSE(written);
  EXPECT_EQ(fmt::to_string(written.error()), "No such file or directory (os error 2)");
  EXPECT_EQ(read_file(path), "old content");
  EXPECT_TRUE(base::output_failure_noted());
}

TEST(AsyncRecorder, RecordsWithoutASenderOrAfterReleaseAreDropped) {
  EXPECT_FALSE(has_worker_recorder());
  submit_record(Record{});  // nothing installed: dropped silently

  std::optional<RecordSender> kept;
  {
    AsyncRecorder rec(1, 100);
    EXPECT_FALSE(rec.sender_for(1).has_value());
    kept = rec.sender_for(0);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->send(Record{}));
  }
  EXPECT_FALSE(kept->send(Record{})) << "the collector is gone";
  set_worker_recorder(kept);
  EXPECT_TRUE(has_worker_recorder());
  submit_record(Record{});
  set_worker_recorder(std::nullopt);
}

// A task's two rows sent together (send_pair) come out as the two records, exactly, whatever
// their values: the small entry where they fit it, and whole records where a value, a gap or a
// job id's jump does not, or where the two are not one task's rows. Mixed with whole records and
// across many blocks of the lane, every slot keeps its rows in send order.
TEST(AsyncRecorder, PairsComeOutAsTheirTwoRecordsWhateverTheirValues) {
  constexpr std::uint64_t kU32 = 0xFFFF'FFFFu;
  const auto wait_of = [](const Record& exec, unsigned __int128 enqueue, std::uint64_t job) {
    return Record{.start_ns = enqueue,
                  .end_ns = exec.start_ns,
                  .slot = exec.slot,
                  .job_id = job,
                  .worker = exec.worker,
                  .index = exec.index,
                  .task_id = static_cast<std::uint16_t>(~(3u * exec.task_id))};
  };
  struct PairCase {
    const char* name;
    Record exec;
    unsigned __int128 enqueue;
    std::uint64_t wait_job;
  };
  const unsigned __int128 big = static_cast<unsigned __int128>(1) << 70;
  const PairCase cases[] = {
      {"small", {.start_ns = 5000, .end_ns = 5100, .slot = 3, .job_id = 10, .worker = 2, .index = 1, .task_id = 7},
       4000, 20},
      {"job ids going back",
       {.start_ns = 5200, .end_ns = 5300, .slot = 3, .job_id = 4, .worker = 2, .index = 0, .task_id = 0}, 5200, 2},
      {"largest that fit",
       {.start_ns = 5200 + kU32, .end_ns = 5200 + 2 * kU32, .slot = 255, .job_id = 4 + 0x7FFF'FFFFull,
        .worker = kU32, .index = kU32, .task_id = 65535},
       5200, 2 + 0x7FFF'FFFFull},
      {"a gap beyond 32 bits",
       {.start_ns = 1ull << 40, .end_ns = (1ull << 40) + 1, .slot = 3, .job_id = 5, .worker = 2, .index = 2,
        .task_id = 1},
       (1ull << 40) - 7, 3},
      {"job ids that jump", {.start_ns = 1ull << 40, .end_ns = (1ull << 40) + 2, .slot = 3, .job_id = 1ull << 50,
                             .worker = 2, .index = 2, .task_id = 1},
       (1ull << 40) - 3, 0},
      {"a wait job id that jumps", {.start_ns = 1ull << 40, .end_ns = (1ull << 40) + 2, .slot = 3,
                                    .job_id = (1ull << 50) + 1, .worker = 2, .index = 2, .task_id = 1},
       (1ull << 40) - 3, 1ull << 33},
      {"times beyond 64 bits",
       {.start_ns = big, .end_ns = big + 5, .slot = 3, .job_id = 6, .worker = 2, .index = 0, .task_id = 1}, big - 1,
       1},
      {"back to small after them",
       {.start_ns = 6000, .end_ns = 6001, .slot = 3, .job_id = 7, .worker = 2, .index = 0, .task_id = 1}, 5999, 2},
      {"slot of 9 bits", {.start_ns = 7000, .end_ns = 7001, .slot = 256, .job_id = 8, .worker = 2, .task_id = 1},
       6000, 3},
      {"index of 33 bits",
       {.start_ns = 7000, .end_ns = 7001, .slot = 3, .job_id = 9, .worker = 2, .index = kU32 + 1, .task_id = 1},
       6000, 4},
      {"worker of 33 bits",
       {.start_ns = 7000, .end_ns = 7001, .slot = 3, .job_id = 10, .worker = kU32 + 1, .task_id = 1}, 6000, 5},
      {"running longer than 32 bits",
       {.start_ns = 7000, .end_ns = 7001 + kU32, .slot = 3, .job_id = 11, .worker = 2, .task_id = 1}, 6000, 6},
      {"waiting longer than 32 bits",
       {.start_ns = 7000 + kU32 + 1, .end_ns = 7000 + kU32 + 2, .slot = 3, .job_id = 12, .worker = 2, .task_id = 1},
       7000, 7},
  };
  std::map<std::uint64_t, std::vector<std::string>> want;
  const auto line = [](const Record& r) {
    return fmt::format("{},{},{},{},{},{},{}", r.slot, r.job_id, r.start_ns, r.end_ns, r.worker, r.task_id, r.index);
  };
  TempDir dir;
  AsyncRecorder rec(1, 100, dir.path().string());
  const RecordSender sender = *rec.sender_for(0);
  // Rounds of every case, shifted in time and job ids, with a whole record between some, until
  // the lane has gone through several blocks (each entry at a block's end that does not fit it
  // moves to the next block).
  for (std::uint64_t round = 0; round < 400; ++round) {
    for (const PairCase& c : cases) {
      Record exec = c.exec;
      exec.start_ns += round * 10'000'000'000ull;  // 10 s a round: every round starts with a gap
      exec.end_ns += round * 10'000'000'000ull;
      exec.job_id += round * 100;
      const Record wait = wait_of(exec, c.enqueue + round * 10'000'000'000ull, c.wait_job + round * 100);
      ASSERT_TRUE(sender.send_pair(wait, exec)) << c.name;
      want[wait.slot].push_back(line(wait));
      want[exec.slot].push_back(line(exec));
    }
    if (round % 3 == 0) {
      const Record other{.start_ns = round, .end_ns = round + 1, .slot = 3, .job_id = round, .worker = 9,
                         .index = 0, .task_id = 0xFFFE};
      ASSERT_TRUE(sender.send(other));
      want[3].push_back(line(other));
    }
  }
  // Not one task's rows: each goes whole, as sent.
  const Record exec{.start_ns = 100, .end_ns = 200, .slot = 3, .job_id = 1, .worker = 2, .index = 4, .task_id = 5};
  const Record mismatched[] = {
      wait_of(exec, 50, 1),  // the one that matches, as a control
      [&] { Record w = wait_of(exec, 50, 1); w.slot = 4; return w; }(),
      [&] { Record w = wait_of(exec, 50, 1); w.worker = 3; return w; }(),
      [&] { Record w = wait_of(exec, 50, 1); w.index = 5; return w; }(),
      [&] { Record w = wait_of(exec, 50, 1); w.end_ns = 99; return w; }(),
      [&] { Record w = wait_of(exec, 50, 1); w.task_id = 5; return w; }(),
      [&] { Record w = wait_of(exec, 50, 1); w.start_ns = 101; return w; }(),
      [&] { Record e = exec; e.end_ns = 99; return wait_of(e, 50, 1); }(),
  };
  for (const Record& w : mismatched) {
    Record e = exec;
    if (w.end_ns == 99 && w.task_id != 5) e.end_ns = 99;  // the last: an execution ending before it starts
    ASSERT_TRUE(sender.send_pair(w, e));
    want[w.slot].push_back(line(w));
    want[e.slot].push_back(line(e));
  }
  ASSERT_TRUE(rec.write_to_csv((dir / "pairs.csv").string()));

  std::istringstream in(read_file(dir / "pairs.csv"));
  std::string text;
  std::getline(in, text);
  std::map<std::uint64_t, std::vector<std::string>> got;
  while (std::getline(in, text)) got[std::stoull(text.substr(0, text.find(',')))].push_back(text);
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [slot, lines] : want) {
    ASSERT_EQ(got[slot].size(), lines.size()) << "slot " << slot;
    for (std::size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(got[slot][i], lines[i]) << "slot " << slot << " row " << i;
  }
}

// The lanes follow the threads that record, not the queues asked for: a queue gets its first lane
// when it is handed to a thread or first sent on, and all lanes together stay within 64 MiB.
TEST(AsyncRecorder, OnlyQueuesInUseGetARing) {
  AsyncRecorder rec(4096 * 3 + 1, 100);
  EXPECT_EQ(rec.queues_in_use(), 0u);
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  const auto cores = static_cast<std::size_t>(CPU_COUNT(&set));
  // One lane a core, each 32 bytes a record (of those that fit the small entry), within the budget.
  EXPECT_LE(rec.queue_capacity() * 32 * cores, std::size_t{64} << 20);
  EXPECT_GE(rec.queue_capacity(), 512u);
  ASSERT_TRUE(rec.sender_for(7).has_value());
  EXPECT_EQ(rec.queues_in_use(), 1u);
  ASSERT_TRUE(rec.sender_for(7).has_value());
  EXPECT_EQ(rec.queues_in_use(), 1u) << "one lane for the thread it is handed to";
  EXPECT_TRUE(rec.senders()[9000].send(Record{.slot = 3}));
  EXPECT_EQ(rec.queues_in_use(), 2u);
  TempDir dir;
  ASSERT_TRUE(rec.write_to_csv((dir / "r.csv").string()));
  EXPECT_EQ(read_file(dir / "r.csv"), "slot,job_id,start_ns,end_ns,worker,task_id,index\n3,0,0,0,0,0,0\n");
  // Once the collector has ended no lane is made any more, and a send fails rather than wait.
  EXPECT_FALSE(rec.senders()[100].send(Record{}));
  EXPECT_FALSE(rec.sender_for(101)->send(Record{}));
  EXPECT_EQ(rec.queues_in_use(), 2u);
}

}  // namespace
}  // namespace quarn_core
