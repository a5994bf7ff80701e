// The task recorder's two costs away from the recording threads:
//
// - BM_Collect: what the collector pays per record to keep it (RecordSpill::append into the
//   per-slot scratch files, then a flush), in rows per second. The rows look like a run's: an
//   execution row and a queue-wait row per task, times a few hundred ns apart, 16 slots visited in
//   runs of `run` rows (the argument: 64 is a fan frame's worth from one worker, 4 a busy
//   interleaving of slots).
// - BM_WriteCsv: the stop: the record file written from a spill of 2 million such rows (read back,
//   formatted, written, synced and renamed into place), in rows per second.
// - BM_FormatLine: the formatting of the CSV lines alone, into a buffer that is emptied every
//   64 KiB; BM_FormatLine_fmt the same with the one format string per line it used before.
//
// The scratch files and the record file go to a directory under the system's temporary
// directory, removed at the end.
//
//   taskset -c 0-4 build/rel/recorder_bench

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "sched/async_recorder.hpp"

namespace {

using quarn_core::Record;
using quarn_core::RecordSpill;

constexpr std::uint64_t kSlots = 16;
constexpr std::uint64_t kRows = 2'000'000;

std::filesystem::path bench_dir() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / fmt::format("recorder_bench_{}", ::getpid());
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

// Row `n` of a run: task n / 2, its execution row then its queue-wait row.
Record row(std::uint64_t n, std::uint64_t run) {
  const std::uint64_t task = n / 2;
  const auto node = static_cast<std::uint16_t>(task % 4096);
  const bool wait = n % 2 == 1;
  const unsigned __int128 start = 1'000'000 + task * 150 + (wait ? 0 : 40);
  return Record{.start_ns = start,
                .end_ns = start + (wait ? 40 : 90 + task % 7),
                .slot = (n / run) % kSlots,
                .job_id = task,
                .worker = 1 + (n / run) % 4,
                .index = task % 64,
                .task_id = wait ? static_cast<std::uint16_t>(~(3u * node)) : node};
}

void BM_Collect(benchmark::State& state) {
  const auto run = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    RecordSpill spill(bench_dir().string());
    for (std::uint64_t n = 0; n < kRows; ++n) spill.append(row(n, run));
    spill.flush();
    if (spill.failure()) state.SkipWithError(spill.failure()->message.c_str());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_Collect)->Arg(64)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteCsv(benchmark::State& state) {
  RecordSpill spill(bench_dir().string());
  for (std::uint64_t n = 0; n < kRows; ++n) spill.append(row(n, 64));
  spill.flush();
  const std::string path = (bench_dir() / "record.csv").string();
  for (auto _ : state) {
    auto written = quarn_core::write_record_csv(path, spill);
    if (!written) state.SkipWithError(written.error().message.c_str());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_WriteCsv)->Unit(benchmark::kMillisecond)->UseRealTime();

// The line as the record file had it formatted before: one format string per line.
void BM_FormatLine_fmt(benchmark::State& state) {
  std::string text;
  text.reserve(64 * 1024 + 256);
  std::uint64_t n = 0;
  for (auto _ : state) {
    const Record r = row(n++, 64);
    fmt::format_to(std::back_inserter(text), "{},{},{},{},{},{},{}\n", r.slot, r.job_id, r.start_ns, r.end_ns,
                   r.worker, r.task_id, r.index);
    if (text.size() >= 64 * 1024) text.clear();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatLine_fmt);

void BM_FormatLine(benchmark::State& state) {
  std::string text(64 * 1024 + quarn_core::kMaxRecordLine, '\0');
  char* end = text.data();
  std::uint64_t n = 0;
  for (auto _ : state) {
    end = quarn_core::format_record_line(row(n++, 64), end);
    if (end >= text.data() + 64 * 1024) end = text.data();
    benchmark::DoNotOptimize(end);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatLine);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(bench_dir(), ec);
  return 0;
}
