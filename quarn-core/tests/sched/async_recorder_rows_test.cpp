// The rows a recorded run writes: a task's queue-wait row ends where its execution row starts.
// A run with the record through the runtime builder and the pool scheduler (one worker), whose
// record file is read back and checked row by row. The worker keeps a task it released to run
// next in the same job (a continuation), as a run without the record does: each such task still
// has its own execution row, job id and queue-wait row.

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <quarn_testing/cpus.hpp>
#include <quarn_testing/temp_dir.hpp>
#include <quarn_testing/watchdog.hpp>
#include "base/thread.hpp"
#include "graph/graph_gen.hpp"
#include "runtime/run/runtime.hpp"
#include "sched/async_recorder.hpp"
#include "sched/scheduler.hpp"
#include "sched/work_stealing/pool_scheduler.hpp"

namespace quarn_core {
namespace {

using Clock = std::chrono::steady_clock;

struct Row {
  std::uint64_t slot = 0, job_id = 0;
  unsigned long long start_ns = 0, end_ns = 0;
  std::uint64_t worker = 0, task_id = 0, index = 0;
};

std::vector<Row> read_rows(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // header
  std::vector<Row> rows;
  while (std::getline(in, line)) {
    Row r;
    char c = 0;
    std::istringstream fields(line);
    fields >> r.slot >> c >> r.job_id >> c >> r.start_ns >> c >> r.end_ns >> c >> r.worker >> c >> r.task_id >> c >>
        r.index;
    rows.push_back(r);
  }
  return rows;
}

constexpr const char* kFanGraph = R"({"nodes": [
      {"name": "a", "function": "noop", "args": []},
      {"name": "b", "function": "noop", "factor": 4,
       "args": [{"type": "$dep", "predecessor": {"name": "a", "indexes": "0"}}]},
      {"name": "c", "function": "noop",
       "args": [{"type": "$dep", "predecessor": {"name": "b", "indexes": "0-3"}}]}]})";

// The graphs, the tasks of a frame, and how many of them a worker keeps each frame at least.
struct Case {
  const char* name;
  const char* graph;
  std::size_t tasks;
  std::size_t kept;
  std::optional<std::size_t> record_frame;  // only this frame recorded
};
const Case kCases[] = {
    // A chain of three `noop` nodes joined by ordering edges, and a fan of four instances between:
    // `a` releases the four `b`s and keeps the last; the last `b` to end keeps `c`.
    {"fan", kFanGraph, 6, 2, std::nullopt},
    // Eight, four and four instances; each `C` reads its own `B` (one to one): on one worker a
    // release of them goes out as one bulk task, whose instances are tasks of the record.
    {"bulk", R"({"nodes": [
      {"name": "A", "factor": 8, "function": "noop", "args": []},
      {"name": "B", "factor": 4, "function": "noop",
       "args": [{"type": "$res", "predecessor": {"name": "A", "indexes": "0-3"}}]},
      {"name": "C", "factor": 4, "function": "noop",
       "args": [{"type": "$res", "predecessor": {"name": "B", "indexes": "0"}}]}]})",
     16, 0, std::nullopt},
    // Only frame 101 recorded: each of its tasks has its rows and a job id of its own, whichever
    // job it runs in, and every job is counted once.
    {"one_frame", kFanGraph, 6, 0, 101},
};

class RecordedRows : public ::testing::TestWithParam<Case> {};

TEST_P(RecordedRows, EveryTaskHasItsRowsAndQueueWaitEndsWhereExecutionStarts) {
  const Case& tc = GetParam();
  quarn_testing::Watchdog watchdog;
  quarn_testing::TempDir dir;
  constexpr std::size_t kFrames = 200;
  constexpr std::size_t kSlots = 2;
  const auto start = Clock::now();
  auto recorder = std::make_shared<AsyncRecorder>(2, 1000, dir.path().string());
  work_stealing::PoolScheduler::Options o;
  o.usable_cores = quarn_testing::cores_within(base::process_affinity_cpus(), 2);
  o.system_threads = 1;
  o.workers = 1;
  o.record = true;
  o.recorder = recorder;
  o.start = start;
  auto sched = std::make_shared<SchedulerImpl>(std::make_unique<work_stealing::PoolScheduler>(std::move(o)));
  auto spec = from_json_str(tc.graph, 1);
  ASSERT_TRUE(spec.has_value());
  runtime::QuarnRtBuilder b;
  b.compiled = compile_graph(
      std::move(*spec), [&](const WorkerRangeSpec* w) { return sched->get_affinity_group(w); }, CompileOptions{});
  b.scheduler = sched;
  b.slots = kSlots;
  b.max_frames = kFrames;
  b.start = start;
  b.record = true;
  b.record_frame = tc.record_frame;
  b.recorder = recorder;
  auto rt = std::move(b).build();
  ASSERT_TRUE(rt.has_value());
  ASSERT_TRUE(rt->run_impl(nullptr).has_value());
  // The run returns once its last frame is complete; the job that completed it may still be
  // ending (its execution row sent, then its count). Every job is counted once it is over.
  const work_stealing::PoolScheduler& pool = *sched->pool();
  for (const auto deadline = Clock::now() + std::chrono::seconds(30); pool.pending() != 0 && Clock::now() < deadline;) {
    std::this_thread::yield();
  }
  const auto path = dir.path() / "record.csv";
  ASSERT_TRUE(recorder->write_to_csv(path.string()).has_value());

  // The worker's rows of each frame slot, in the order it sent them: a task's queue-wait row (sent
  // as it starts) and then its execution row (sent as its job ends). Dispatch and batch rows are
  // filed under the resolution threads' slots.
  const std::vector<Row> rows = read_rows(path);
  std::map<std::uint64_t, std::vector<Row>> by_slot;
  for (const Row& r : rows) {
    if (r.slot < kSlots) by_slot[r.slot].push_back(r);
  }
  const auto queue_wait_id = [](std::uint64_t node) { return ~(3u * static_cast<unsigned>(node)) & 0xFFFFu; };
  std::size_t pairs = 0;
  for (const auto& [slot, list] : by_slot) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      const Row& ex = list[i];
      if (ex.task_id > 2) continue;  // not an execution row (nodes 0 to 2 execute)
      ASSERT_GT(i, 0u) << "an execution row follows its task's queue-wait row";
      const Row& qw = list[i - 1];
      ASSERT_EQ(qw.task_id, queue_wait_id(ex.task_id)) << "slot " << slot << " row " << i;
      EXPECT_EQ(qw.index, ex.index);
      EXPECT_LE(qw.start_ns, qw.end_ns);
      EXPECT_EQ(qw.end_ns, ex.start_ns) << "node " << ex.task_id << " index " << ex.index;
      EXPECT_LE(ex.start_ns, ex.end_ns);
      ++pairs;
    }
  }
  const std::size_t frames = tc.record_frame ? 1 : kFrames;
  EXPECT_EQ(pairs, frames * tc.tasks);

  // Job ids: every execution row has its own, and together they are the scheduler's ids, dense
  // from 0, every one of them counted as finished, and each a task in the worker's metrics.
  std::vector<std::uint64_t> job_ids;
  std::size_t kept = 0;  // tasks that waited in no queue: their queue-wait row has no length
  for (const auto& [slot, list] : by_slot) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i].task_id > 2) continue;
      job_ids.push_back(list[i].job_id);
      if (list[i - 1].start_ns == list[i - 1].end_ns) ++kept;
    }
  }
  std::sort(job_ids.begin(), job_ids.end());
  ASSERT_EQ(job_ids.size(), frames * tc.tasks);
  EXPECT_EQ(pool.pending(), 0u);
  EXPECT_EQ(pool.completed(), pool.next_job_id());
  if (tc.record_frame) {
    EXPECT_EQ(std::adjacent_find(job_ids.begin(), job_ids.end()), job_ids.end()) << "unique";
    return;
  }
  for (std::size_t i = 0; i < job_ids.size(); ++i) ASSERT_EQ(job_ids[i], i) << "dense and unique";
  EXPECT_EQ(pool.next_job_id(), job_ids.size());
  ASSERT_NE(pool.metrics(), nullptr);
  EXPECT_EQ(pool.metrics()->tasks_completed(0), job_ids.size());
  EXPECT_GE(kept, kFrames * tc.kept) << "the record keeps the run's continuations";
}

INSTANTIATE_TEST_SUITE_P(Graphs, RecordedRows, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarn_core
