// The built quarn-core program on generated graph files of every shape the graph file allows
// (quarn_testing/random_graphs.hpp, with "noop" functions) across the option matrix: 1, 2 and 4
// workers, 1 to 3 resolution threads, 1, 2 and 4 slots, the pool (standard and FIFO) and the
// custom scheduler, barrier coalescing, inline continuation, no fan-out bulk, slot priority, and a
// few frame counts. Each run must end within its time-out with status 0 and every frame completed,
// or be refused at load with status 101 and a message (counted apart).
//
// The fixtures in fixtures/hang/ (the issue graphs and minimal shapes) run on 1, 2 and 4 workers in
// each mode; every generated graph that ever failed (fixtures/hang/generated/: seed<N>.txt with the
// option sets it failed with, the first of which runs again on seed<N>-w<W>.json) runs again.
// To keep a failing graph of a campaign, copy its seed<N>.txt and seed<N>-w<W>.json there.
//
// Known hangs (fixtures/hang/expected_hangs.txt) are skipped. The long campaign (make stress) sets
// QUARN_CAMPAIGN_SEED and QUARN_CAMPAIGN_COUNT; QUARN_CAMPAIGN_ALL=1 also runs graphs of listed
// shapes (their failures are then reported, not failed); QUARN_CAMPAIGN_SAVE names the folder
// where failing graphs are written (default: campaign-failures in the working directory).

#include "program_process.hpp"

#include <gtest/gtest.h>
#include <quarn_testing/expected_hangs.hpp>
#include <quarn_testing/random_graphs.hpp>
#include <quarn_testing/temp_dir.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace gen = quarn_testing::graphs;
using quarn_core::testing::Result;
using quarn_core::testing::run_program;

constexpr const char* kBridge = QUARN_BRIDGE_PATH;
const fs::path kFixtures = fs::path(QUARN_SOURCE_DIR) / "quarn-core/tests/fixtures/hang";

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v == nullptr ? fallback : std::strtoull(v, nullptr, 10);
}

struct Options {
  std::size_t workers = 1;
  std::size_t threads = 1;
  std::size_t slots = 1;
  std::size_t frames = 1;
  std::vector<std::string> flags;

  std::vector<std::string> args(const std::string& graph) const {
    std::vector<std::string> a{"--json",           graph,
                               "--dylib",          kBridge,
                               "--workers",        std::to_string(workers),
                               "--slots",          std::to_string(slots),
                               "--system-threads", std::to_string(threads),
                               "--max-frames",     std::to_string(frames)};
    a.insert(a.end(), flags.begin(), flags.end());
    return a;
  }
  std::string text() const {
    return fmt::format("--workers {} --system-threads {} --slots {} --max-frames {}{}{}", workers, threads, slots,
                       frames, flags.empty() ? "" : " ", fmt::join(flags, " "));
  }
};

// The j-th option set of graph `seed`.
Options options_of(std::uint64_t seed, std::size_t j) {
  std::mt19937_64 rng(seed * 1000003 + j);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  static constexpr std::size_t kWorkers[] = {1, 2, 4};
  static constexpr std::size_t kSlots[] = {1, 2, 4};
  static constexpr std::size_t kFrames[] = {1, 2, 3, 5, 8};
  Options o;
  o.workers = kWorkers[pick(3)];
  o.threads = 1 + pick(3);
  o.slots = kSlots[pick(3)];
  o.frames = kFrames[pick(5)];
  const std::size_t sched = pick(3);
  if (sched == 1) o.flags.push_back("--custom");
  if (sched == 2) o.flags.push_back("--fifo");
  if (pick(3) == 0) o.flags.push_back("--coalesce-barriers");
  if (pick(3) == 0) o.flags.push_back("--inline-continuation");
  if (pick(3) == 0) o.flags.push_back("--no-fanout-bulk");
  if (pick(6) == 0) o.flags.push_back("--slot-priority");
  return o;
}

enum class Outcome { Passed, Refused, Failed };

struct Verdict {
  Outcome outcome;
  std::string why;
};

// Whether the run ended as a finished run (status 0, every frame counted) or a refusal at load
// (status 101 with a message).
Verdict judge(const Result& r, std::size_t frames) {
  if (r.status == -1) return {Outcome::Failed, "did not end within its time-out"};
  if (r.status == 101 && !r.err.empty() && r.err.find("terminate called") == std::string::npos) {
    return {Outcome::Refused, r.err.substr(0, r.err.find('\n'))};
  }
  if (r.status != 0) return {Outcome::Failed, fmt::format("status {}: {}", r.status, r.err.substr(0, 300))};
  // The last completion names the frame limit and the frames counted.
  const std::string done = fmt::format("max={} completed={} ", frames, frames);
  if (r.out.find(done) == std::string::npos) {
    return {Outcome::Failed, fmt::format("status 0 without \"{}\" in the log", done)};
  }
  return {Outcome::Passed, ""};
}

fs::path save_dir() {
  const char* d = std::getenv("QUARN_CAMPAIGN_SAVE");
  return d != nullptr ? fs::path(d) : fs::current_path() / "campaign-failures";
}

// ---- the generated campaign ----------------------------------------------------------------------

// The seeds are split into kCampaignParts cases of consecutive seeds, so that ctest runs them
// apart (in parallel, each within its own time limit); together they run every seed once.
constexpr std::uint64_t kCampaignParts = 7;

class GeneratedCampaign : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(GeneratedCampaign, GeneratedGraphsFinishEveryFrameOnEveryOptionSet) {
  const std::uint64_t part = GetParam();
  const std::uint64_t all_first = env_number("QUARN_CAMPAIGN_SEED", 1);
  const std::uint64_t all_count = env_number("QUARN_CAMPAIGN_COUNT", 70);
  const std::uint64_t first = all_first + all_count * part / kCampaignParts;
  const std::uint64_t count = all_first + all_count * (part + 1) / kCampaignParts - first;
  if (count == 0) GTEST_SKIP() << "no seed falls in this part";
  const std::size_t per_graph = env_number("QUARN_CAMPAIGN_OPTIONS", 3);
  const auto limit = std::chrono::seconds(env_number("QUARN_CAMPAIGN_TIMEOUT", 10));
  const bool all = env_number("QUARN_CAMPAIGN_ALL", 0) != 0;
  const auto& known = quarn_testing::ExpectedHangs::get();
  quarn_testing::TempDir dir("quarn-campaign");

  std::map<std::string, std::size_t> tally;
  std::map<std::string, std::pair<std::size_t, std::size_t>> by_tag;  // runs, failures
  std::map<std::string, std::size_t> refusals;
  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t seed = first; seed < first + count; ++seed) {
    // Small graphs (a few shapes each), so that most graphs hold no shape of the known list.
    const gen::Graph g = gen::generate(seed, gen::of_size(8));
    const auto listed = known.tag(g.tags);
    if (listed && !all) {
      tally["skipped (known hang shape)"] += per_graph;
      continue;
    }
    for (std::size_t j = 0; j < per_graph; ++j) {
      const Options o = options_of(seed, j);
      const std::string json = gen::to_json(g, false, o.workers);
      const fs::path graph = dir / fmt::format("g{}-{}.json", seed, j);
      std::ofstream(graph) << json;
      const Verdict v = judge(run_program(o.args(graph.string()), dir.path(), limit), o.frames);
      for (const std::string& t : g.tags) {
        ++by_tag[t].first;
        by_tag[t].second += v.outcome == Outcome::Failed;
      }
      if (v.outcome == Outcome::Passed) {
        ++tally["passed"];
        continue;
      }
      if (v.outcome == Outcome::Refused) {
        ++tally["refused at load"];
        ++refusals[v.why];
        continue;
      }
      const fs::path saved = save_dir();
      fs::create_directories(saved);
      std::ofstream(saved / fmt::format("seed{}-w{}.json", seed, o.workers)) << json;
      std::ofstream(saved / fmt::format("seed{}.txt", seed), std::ios::app)
          << o.text() << "\n  " << v.why << "\n  shapes: " << fmt::format("{}", fmt::join(g.tags, " ")) << "\n";
      if (listed) {
        ++tally["failed, known hang shape"];
        continue;
      }
      ++tally["failed"];
      ADD_FAILURE() << "graph seed " << seed << " ("
                    << (saved / fmt::format("seed{}-w{}.json", seed, o.workers)).string() << ") with " << o.text()
                    << ": " << v.why << "\nshapes: " << fmt::format("{}", fmt::join(g.tags, " ")) << "\n"
                    << json;
    }
  }
  const auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fmt::print("campaign: seeds {}..{}, {} option sets each, {:.1f} s\n", first, first + count - 1, per_graph, secs);
  for (const auto& [what, n] : tally) fmt::print("  {}: {}\n", what, n);
  for (const auto& [why, n] : refusals) fmt::print("  refused {}x: {}\n", n, why);
  fmt::print("  by shape (runs, failures):");
  for (const auto& [t, rf] : by_tag) fmt::print(" {}={}/{}", t, rf.first, rf.second);
  fmt::print("\n");
}

INSTANTIATE_TEST_SUITE_P(ProgramCampaign, GeneratedCampaign, ::testing::Range<std::uint64_t>(0, kCampaignParts),
                         [](const ::testing::TestParamInfo<std::uint64_t>& info) {
                           return fmt::format("part{}", info.param);
                         });

// One fixture case: skipped when the expected-hang list names it, else the program must finish
// every frame or refuse the graph at load.
void run_case(const std::string& name, const std::vector<std::string>& args, std::size_t frames) {
  if (const auto entry = quarn_testing::ExpectedHangs::get().case_name(name)) {
    GTEST_SKIP() << name << " is a known hang (expected_hangs.txt: " << *entry << ")";
  }
  quarn_testing::TempDir dir("quarn-fixture");
  const auto limit = std::chrono::seconds(env_number("QUARN_CAMPAIGN_TIMEOUT", 20));
  const Verdict v = judge(run_program(args, dir.path(), limit), frames);
  EXPECT_TRUE(v.outcome != Outcome::Failed)
      << name << " (" << fmt::format("{}", fmt::join(args, " ")) << "): " << v.why;
  if (v.outcome == Outcome::Refused) ::testing::Test::RecordProperty("refused", v.why);
}

// ---- the fixtures --------------------------------------------------------------------------------

struct Mode {
  const char* name;
  std::vector<std::string> flags;
};

const Mode kModes[] = {
    {"default", {}},          {"coalesce", {"--coalesce-barriers"}}, {"inline", {"--inline-continuation"}},
    {"custom", {"--custom"}}, {"nobulk", {"--no-fanout-bulk"}},
};

struct FixtureCase {
  std::string fixture;  // file name without ".json"
  std::size_t mode;
  std::size_t workers;
  std::string name() const { return fmt::format("{}/{}/w{}", fixture, kModes[mode].name, workers); }
};

void PrintTo(const FixtureCase& c, std::ostream* os) { *os << c.name(); }

std::vector<FixtureCase> fixture_cases() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(kFixtures))
    if (e.path().extension() == ".json") names.push_back(e.path().stem().string());
  std::sort(names.begin(), names.end());
  std::vector<FixtureCase> cases;
  for (const std::string& n : names)
    for (std::size_t m = 0; m < std::size(kModes); ++m)
      for (std::size_t w : {1u, 2u, 4u}) cases.push_back(FixtureCase{n, m, w});
  return cases;
}

class HangFixture : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(HangFixture, FinishesEveryFrameOrIsRefusedAtLoad) {
  const FixtureCase& c = GetParam();
  Options o;
  o.workers = c.workers;
  o.slots = 2;
  o.frames = 4;
  o.flags = kModes[c.mode].flags;
  run_case(c.name(), o.args((kFixtures / (c.fixture + ".json")).string()), o.frames);
}

// ---- generated graphs that failed once -------------------------------------------------------------

struct FailedRun {
  std::string seed;                 // "seed<N>"
  std::size_t line = 0;             // the option set's place in seed<N>.txt (the first one runs)
  std::vector<std::string> tokens;  // the options
  std::size_t workers = 1;
  std::size_t frames = 1;
  std::string name() const { return fmt::format("generated/{}/{}", seed, line); }
};

void PrintTo(const FailedRun& r, std::ostream* os) { *os << r.name(); }

std::vector<FailedRun> failed_runs() {
  std::vector<FailedRun> runs;
  const fs::path dir = kFixtures / "generated";
  if (!fs::exists(dir)) return runs;
  std::vector<fs::path> lists;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".txt") lists.push_back(e.path());
  std::sort(lists.begin(), lists.end());
  for (const fs::path& list : lists) {
    std::ifstream in(list);
    std::string line;
    std::size_t k = 0;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == ' ') continue;  // what the run gave, its shapes
      if (k > 0) break;                              // the first option set it failed with
      FailedRun r;
      r.seed = list.stem().string();
      r.line = k++;
      std::istringstream words(line);
      for (std::string w; words >> w;) r.tokens.push_back(w);
      for (std::size_t i = 0; i + 1 < r.tokens.size(); ++i) {
        if (r.tokens[i] == "--workers") r.workers = std::stoul(r.tokens[i + 1]);
        if (r.tokens[i] == "--max-frames") r.frames = std::stoul(r.tokens[i + 1]);
      }
      runs.push_back(std::move(r));
    }
  }
  return runs;
}

class GeneratedFailure : public ::testing::TestWithParam<FailedRun> {};

TEST_P(GeneratedFailure, FinishesEveryFrameWithTheOptionsItOnceFailedWith) {
  const FailedRun& r = GetParam();
  const fs::path graph = kFixtures / "generated" / fmt::format("{}-w{}.json", r.seed, r.workers);
  std::vector<std::string> args{"--json", graph.string(), "--dylib", kBridge};
  args.insert(args.end(), r.tokens.begin(), r.tokens.end());
  run_case(r.name(), args, r.frames);
}

std::string case_name(std::string n) {
  std::replace_if(
      n.begin(), n.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
  return n;
}

INSTANTIATE_TEST_SUITE_P(Hang, GeneratedFailure, ::testing::ValuesIn(failed_runs()),
                         [](const ::testing::TestParamInfo<FailedRun>& info) { return case_name(info.param.name()); });

INSTANTIATE_TEST_SUITE_P(Hang, HangFixture, ::testing::ValuesIn(fixture_cases()),
                         [](const ::testing::TestParamInfo<FixtureCase>& info) {
                           return case_name(info.param.name());
                         });

}  // namespace
