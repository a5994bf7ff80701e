// The quarn-core program run as a subprocess in a temporary directory: whole runs, their log,
// the shutdown output files, the errors the program reports with their exit statuses, SIGUSR1
// snapshots, and UDP input on loopback.

#include "program_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <quarn_testing/files.hpp>
#include <quarn_testing/temp_dir.hpp>
#include <quarn_testing/watchdog.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quarn_testing::read_file;
using quarn_testing::TempDir;

using quarn_core::testing::ChildLimits;
using quarn_core::testing::kProgram;
using quarn_core::testing::Program;
using quarn_core::testing::Result;
using quarn_core::testing::run_program;
constexpr const char* kBridge = QUARN_BRIDGE_PATH;

// ---- graphs --------------------------------------------------------------------------------------

constexpr std::string_view kChain = R"({
  "nodes": [
    {"name": "A", "factor": 4, "function": "noop", "args": []},
    {"name": "B", "factor": 2, "function": "noop",
     "args": [{"type": "$res", "predecessor": {"name": "A", "indexes": "0-1"}}]},
    {"name": "C", "factor": 1, "function": "noop",
     "args": [{"type": "$res", "predecessor": {"name": "B", "indexes": "0"}}]}
  ]
})";

// A graph fed by UDP datagrams; with the built-in registry its extract and ID functions can only
// be `noop`, so every packet that arrives is skipped and no frame ever completes.
std::string network_graph(std::size_t sockets, std::size_t start_port, std::string_view id_function = "noop") {
  return fmt::format(
      R"({{"network_config": {{"socket_type": "udp", "num_sockets": {}, "packet_length": 8, "frame_packets": 2,)"
      R"( "address": "127.0.0.1", "start_port": {}, "extract_packet_func": "noop", "id_function": "{}",)"
      R"( "index_function": {{"function": "noop", "args": []}}}},)"
      R"( "nodes": [{{"name": "sink", "factor": 1, "function": "noop",)"
      R"( "args": [{{"type": "$res", "predecessor": {{"name": "$network", "indexes": "0-1"}}}}]}}]}})",
      sockets, start_port, id_function);
}

std::string write(const TempDir& dir, std::string_view name, std::string_view text) {
  const fs::path path = dir / name;
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

std::vector<std::string> with_graph(const std::string& graph, std::vector<std::string> more = {},
                                    const std::string& dylib = kBridge) {
  std::vector<std::string> args{"--json", graph, "--dylib", dylib};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

std::size_t count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// Every data line of a record file has the seven numbers; the number of lines.
std::size_t valid_record_rows(const std::string& csv) {
  EXPECT_TRUE(csv.starts_with("slot,job_id,start_ns,end_ns,worker,task_id,index\n")) << csv.substr(0, 200);
  EXPECT_TRUE(csv.ends_with("\n"));
  const std::regex row("[0-9]+,[0-9]+,[0-9]+,[0-9]+,[0-9]+,[0-9]+,[0-9]+");
  std::size_t rows = 0;
  for (std::size_t start = csv.find('\n') + 1; start < csv.size();) {
    const std::size_t end = csv.find('\n', start);
    if (!std::regex_match(csv.substr(start, end - start), row)) ADD_FAILURE() << csv.substr(start, end - start);
    ++rows;
    start = end + 1;
  }
  return rows;
}

// ---- whole runs ----------------------------------------------------------------------------------

TEST(ProgramRunTest, SmallGraphRunsToMaxFramesAndEndsWithStatusZero) {
  quarn_testing::Watchdog watchdog(120s);
  TempDir dir("quarn-program");
  const std::string graph = write(dir, "chain.json", kChain);
  const Result r = run_program(with_graph(graph, {"--max-frames", "12", "--slots", "3", "--workers", "2"}), dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("main: Strategy: multi-slot-batch (default)"), std::string::npos) << r.out;
  // Colour is on for --output stdout, also into a pipe.
  EXPECT_NE(r.out.find("\x1b["), std::string::npos);
  EXPECT_EQ(count(r.out, "slot completed, max frames reached"), 3u) << r.out;
  EXPECT_NE(r.out.find("max=12 completed=12 active=0"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("detected unique worker specs"), std::string::npos) << "no node names worker specs";
}

TEST(ProgramRunTest, WorkerSpecsOfNodesAndPostNodesAreGatheredOnce) {
  quarn_testing::Watchdog watchdog(120s);
  TempDir dir("quarn-program");
  const std::string graph = write(dir, "specs.json", R"({"nodes": [
    {"name": "A", "factor": 4, "function": "noop", "args": [], "use_workers": "0-1"},
    {"name": "B", "factor": 2, "function": "noop", "use_workers": "0-1",
     "args": [{"type": "$res", "predecessor": {"name": "A", "indexes": "0-1"}}]}],
    "post_nodes": [{"name": "P", "factor": 1, "function": "noop", "args": [], "use_workers": "2"}]})");
  for (const char* scheduler : {"--fifo", "--custom"}) {
    const Result r =
        run_program(with_graph(graph, {"--workers", "3", "--max-frames", "4", "--debug", scheduler}), dir.path());
    ASSERT_EQ(r.status, 0) << scheduler << "\n" << r.err;
    EXPECT_NE(r.out.find("main: detected unique worker specs count=2"), std::string::npos) << r.out;
    EXPECT_EQ(count(r.out, "main: worker spec ws="), 2u) << r.out;
    EXPECT_NE(r.out.find("main: worker spec ws=workers 0-1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("max=4 completed=4 active=0"), std::string::npos) << r.out;
  }
}

TEST(ProgramRunTest, OutputFileReceivesTheLogAndTheInitsPrinting) {
  quarn_testing::Watchdog watchdog(120s);
  TempDir dir("quarn-program");
  const std::string graph = write(dir, "chain.json", kChain);
  const Result r = run_program(with_graph(graph, {"--output", "run.log", "--debug", "--inits"}), dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // Only the line written before the redirection stays on the inherited standard output.
  EXPECT_EQ(count(r.out, "\n"), 1u) << r.out;
  EXPECT_NE(r.out.find("main: output file opened"), std::string::npos) << r.out;

  const std::string log = read_file(dir / "run.log");
  EXPECT_EQ(log.find("\x1b["), std::string::npos) << "no colour in a file";
  EXPECT_NE(log.find("main: Python bridge ABI verified abi=0x030A0000"), std::string::npos) << log;
  EXPECT_NE(log.find("quarn_core::runtime::slot_management: slot completed, max frames reached"), std::string::npos);
  // The graph and its init objects come between the log lines around them.
  const auto initialized = log.find("main: graph initialized");
  const auto printed = log.find("\nInitialized Objects:\n  0: [Usize(0)]\n  1: [Usize(1)]\n\n");
  const auto objects = log.find("main: objects initialized");
  ASSERT_NE(printed, std::string::npos) << log;
  EXPECT_LT(initialized, log.find("Graph:"));
  EXPECT_LT(printed, objects);
}

TEST(ProgramRunTest, OutputNamedDotSlashStdoutIsAFile) {
  quarn_testing::Watchdog watchdog(120s);
  TempDir dir("quarn-program");
  const std::string graph = write(dir, "chain.json", kChain);
  const Result r = run_program(with_graph(graph, {"--output", "./stdout"}), dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(read_file(dir / "stdout").find("main: Strategy: multi-slot-batch (default)"), std::string::npos);
}

TEST(ProgramRunTest, ShutdownOutputsAreWrittenInTheirFormats) {
  quarn_testing::Watchdog watchdog(120s);
  TempDir dir("quarn-program");
  const std::string graph = write(dir, "chain.json", kChain);
  const Result r =
      run_program(with_graph(graph, {"--max-frames", "20", "--slots", "2", "--workers", "2", "--timing", "stats.txt",
                                     "--report", "report.json", "--record", "--dump-state", "state.json"}),
                  dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  // Timing statistics under the label of the timing path.
  const std::string stats = read_file(dir / "stats.txt");
  EXPECT_TRUE(stats.starts_with("Time Statistics for stats.txt\n")) << stats;
  EXPECT_NE(stats.find("Total Frames Processed: 20"), std::string::npos) << stats;
  EXPECT_NE(stats.find("Task 'A'"), std::string::npos) << stats;

  // The JSON report.
  const auto report = nlohmann::json::parse(read_file(dir / "report.json"));
  EXPECT_EQ(report.at("summary").at("total_frames"), 20);
  for (const char* key : {"bottleneck_hints", "critical_path", "optimization_suggestions", "per_node",
                          "resource_utilization", "summary"}) {
    EXPECT_TRUE(report.contains(key)) << key;
  }
  EXPECT_EQ(report.at("critical_path").at("nodes_sample"), nlohmann::json({"A", "B", "C"}));

  // The scheduler record beside the timing file: at least every node instance of every frame ran once.
  EXPECT_GE(valid_record_rows(read_file(dir / "stats_sched.csv")), 20u * 7u);

  // The final state dump.
  const auto state = nlohmann::json::parse(read_file(dir / "state.json"));
  EXPECT_EQ(state.at("progress").at("frames_completed"), 20);
  EXPECT_EQ(state.at("progress").at("shutdown"), true);
  EXPECT_EQ(state.at("config").at("max_frames"), 20);
  EXPECT_EQ(state.at("slot_data").at("slots").size(), 2u);
  EXPECT_NE(r.out.find("main: runtime state dumped path=state.json"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(dir / "state.json.1")) << "no snapshot without SIGUSR1";
}

TEST(ProgramRunTest, SchedulerRecordPathFollowsTheTimingPath) {
  quarn_testing::Watchdog watchdog(120s);
  struct Case {
    std::vector<std::string> options;
    const char* record;
  };
  const Case cases[] = {
      {{"--timing", "t.txt"}, "t_sched.csv"},
      {{"--timing", "out/a.b.c"}, "out/a_sched.csv"},
      {{}, "scheduler_record.csv"},
  };
  for (const Case& c : cases) {
    TempDir dir("quarn-program");
    fs::create_directory(dir / "out");
    const std::string graph = write(dir, "chain.json", kChain);
    std::vector<std::string> options = c.options;
    options.push_back("--record");
    const Result r = run_program(with_graph(graph, options), dir.path());
    ASSERT_EQ(r.status, 0) << c.record << "\n" << r.err;
    EXPECT_TRUE(read_file(dir / c.record).starts_with("slot,job_id,")) << c.record;
    std::size_t csv_files = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) csv_files += e.path().extension() == ".csv";
    EXPECT_EQ(csv_files, 1u) << c.record;
  }
}

// ---- errors --------------------------------------------------------------------------------------

// A directory with the example chain and graph files that fail to load.
struct StartFiles {
  TempDir dir{"quarn-program"};
  std::string chain = write(dir, "chain.json", kChain);
  std::string broken = write(dir, "broken.json", "{\"nodes\": [");
  std::string unknown_fn =
      write(dir, "unknown.json", R"({"nodes": [{"name": "A", "factor": 1, "function": "square", "args": []}]})");
  std::string missing = (dir / "missing.json").string();
};

TEST(ProgramErrorTest, EachErrorEndsWithItsTextAndStatus) {
  quarn_testing::Watchdog watchdog(120s);
  StartFiles files;
  const TempDir& dir = files.dir;
  const std::string &chain = files.chain, &broken = files.broken, &unknown_fn = files.unknown_fn,
                    &missing = files.missing;
  const std::string unbound_id = write(dir, "unbound.json", network_graph(0, 40000, "frame_of"));
  fs::create_directory(dir / "a_directory");

  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string err;    // standard error exactly, or
    std::string start;  // its beginning when `err` is empty
  };
  const Case cases[] = {
      {"missing graph file", with_graph(missing), 101, "",
       fmt::format("Failed to parse graph from JSON file: \"Cannot open graph file '{}': ", missing)},
      {"broken graph", with_graph(broken), 101, "", "Failed to parse graph from JSON file: JsonError { message: "},
      {"node function not in the registry", with_graph(unknown_fn), 101, "Function 'square' not found in registry\n",
       ""},
      {"unknown strategy", with_graph(chain, {"--resolution-strategy", "multi-slot", "--dump-state", "never.json"}), 1,
       "Unknown resolution strategy 'multi-slot'. Available: multi-slot-batch\n", ""},
      {"dylib that is no library", with_graph(chain, {}, chain), 1, "",
       fmt::format("quarn: failed to pre-load bridge dylib for ABI check: {}: ", chain)},
      {"bridge of another Python", with_graph(chain, {}, TEST_BRIDGE_WRONG), 1,
       "quarn: Python bridge ABI mismatch!\n"
       "  Binary expects: Python 3.10 (GIL_DISABLED=0)\n"
       "  Bridge reports: Python 3.11 (GIL_DISABLED=0)\n"
       "Rebuild the bridge with the same Python interpreter used to build this binary,\n"
       "or pass python_interpreter= matching the bridge's Python version to app.build().\n",
       ""},
      {"bridge without the interpreter lock", with_graph(chain, {}, TEST_BRIDGE_NOGIL), 1, "",
       "quarn: Python bridge ABI mismatch!\n"
       "  Binary expects: Python 3.10 (GIL_DISABLED=0)\n"
       "  Bridge reports: Python 3.10 (GIL_DISABLED=1)\n"},
      {"zero slots", with_graph(chain, {"--slots", "0", "--dump-state", "never.json"}), 1,
       "Config error: invalid config: slots must be >= 1 (got 0)\n", ""},
      {"network ID function not in the registry", with_graph(unbound_id), 1,
       "Config error: invalid config: network id_function is not in the function registry; frames could not be told "
       "apart\n",
       ""},
      {"usage error", {"--json", chain}, 2, "", "quarn-core: "},
      {"library without a version word passes", with_graph(chain, {}, TEST_BRIDGE_NONE), 0, "", ""},
      {"report without timing writes nothing", with_graph(chain, {"--report", "never.json"}), 0, "", ""},
      {"final dump that cannot be written", with_graph(chain, {"--dump-state", "a_directory"}), 74,
       "state dump to a_directory failed: Is a directory (os error 21)\n", ""},
      {"empty dylib path", with_graph(chain, {"--dump-state", "never.json"}, ""), 1,
       "quarn: failed to pre-load bridge dylib for ABI check: the path is empty\n", ""},
      {"output on the graph file", with_graph(chain, {"--output", chain, "--dump-state", "never.json"}), 2, "",
       fmt::format("quarn-core: '--output' would write over the '--json' file '{}'\nUsage: ", chain)},
      {"two outputs on one file", with_graph(chain, {"--timing", "never.json", "--report", "never.json"}), 2, "",
       "quarn-core: '--timing' and '--report' name the same file 'never.json'\nUsage: "},
  };
  for (const Case& c : cases) {
    const Result r = run_program(c.args, dir.path());
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
    if (!c.err.empty() || c.start.empty()) {
      EXPECT_EQ(r.err, c.err) << c.what;
    } else {
      EXPECT_TRUE(r.err.starts_with(c.start)) << c.what << "\n" << r.err;
    }
    // Nothing of the shutdown outputs is written on the way out of an error.
    EXPECT_FALSE(fs::exists(dir / "never.json")) << c.what;
  }
  EXPECT_EQ(read_file(chain), kChain) << "the graph file is never written";
}

std::set<std::string> names_in(const fs::path& dir);

// The --output file is replaced only once start-up has succeeded: a start that fails leaves the
// previous log whole, and nothing beside it; a run that starts replaces it.
TEST(ProgramErrorTest, AFailedStartKeepsThePreviousLog) {
  quarn_testing::Watchdog watchdog(120s);
  StartFiles files;
  const TempDir& dir = files.dir;
  const std::string &chain = files.chain, &broken = files.broken, &unknown_fn = files.unknown_fn,
                    &missing = files.missing;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {"dylib that is no library", with_graph(chain, {}, chain), 1},
      {"bridge of another Python", with_graph(chain, {}, TEST_BRIDGE_WRONG), 1},
      {"missing graph file", with_graph(missing), 101},
      {"broken graph", with_graph(broken), 101},
      {"unknown strategy", with_graph(chain, {"--resolution-strategy", "multi-slot"}), 1},
      {"node function not in the registry", with_graph(unknown_fn), 101},
      {"zero slots", with_graph(chain, {"--slots", "0"}), 1},
  };
  const std::string previous = "the previous run's log\n";
  for (const Case& c : cases) {
    write(dir, "run.log", previous);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--output", "run.log", "--debug", "--inits"});
    const Result r = run_program(args, dir.path());
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
    EXPECT_NE(r.err, "") << c.what;
    EXPECT_EQ(read_file(dir / "run.log"), previous) << c.what;
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"broken.json", "chain.json", "run.log", "unknown.json"}))
        << c.what;
  }
  const Result started = run_program(with_graph(chain, {"--output", "run.log"}), dir.path());
  ASSERT_EQ(started.status, 0) << started.err;
  EXPECT_NE(read_file(dir / "run.log").find("slot completed, max frames reached"), std::string::npos);
}

// A stack limit the main thread cannot run in is refused with a line, not a SIGSEGV; a soft limit
// that the hard one lets rise is raised, and threads get a stack of their own size, not the 16 KiB
// the process started with.
TEST(ProgramErrorTest, ASmallStackLimitIsRaisedOrRefusedWithALine) {
  quarn_testing::Watchdog watchdog(120s);
  TempDir dir("quarn-program");
  const std::string chain = write(dir, "chain.json", kChain);
  const std::vector<std::string> options{"--max-frames", "20", "--workers", "2", "--timing", "t.txt", "--record"};
  // Not 16 KiB: there the dynamic loader itself may run out of stack before any of the program's
  // code runs, depending on the size of the environment (seen in CI's clone: status 139).
  constexpr rlim_t kLimitsKib[] = {32, 64};
  for (const rlim_t kib : kLimitsKib) {
    SCOPED_TRACE(kib);
    ChildLimits hard;
    hard.stack = rlimit{kib * 1024, kib * 1024};
    const Result r = run_program(with_graph(chain, options), dir.path(), std::chrono::seconds(40), hard);
    EXPECT_EQ(r.status, 101) << r.err;
    EXPECT_EQ(r.err, fmt::format("quarn: the stack size limit is {} KiB (ulimit -s), below the 128 KiB the program "
                                 "needs to run\n",
                                 kib));
    for (const char* custom : {"", "--custom"}) {
      ChildLimits soft;
      soft.stack = rlimit{kib * 1024, RLIM_INFINITY};
      std::vector<std::string> more = options;
      if (*custom != '\0') more.push_back(custom);
      const Result ran = run_program(with_graph(chain, more), dir.path(), std::chrono::seconds(40), soft);
      EXPECT_EQ(ran.status, 0) << custom << " " << ran.err;
    }
  }
  ChildLimits enough;
  enough.stack = rlimit{128 * 1024, 128 * 1024};
  EXPECT_EQ(run_program(with_graph(chain, options), dir.path(), std::chrono::seconds(40), enough).status, 0);
}

// A frame count is no memory size: nothing is kept per frame number, with or without a network
// section.
TEST(ProgramErrorTest, AHugeFrameCountRunsWithOrWithoutANetwork) {
  quarn_testing::Watchdog watchdog(60s);
  TempDir dir("quarn-program");
  const std::string chain = write(dir, "chain.json", kChain);
  const Result plain = run_program(
      with_graph(chain, {"--max-frames", "1000000000000000", "--max-runtime", "1", "--workers", "1"}), dir.path());
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_NE(plain.out.find("Max runtime reached, exiting"), std::string::npos) << plain.out;
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's allocator ends the process on such a request
  const std::string net = write(dir, "net.json", network_graph(0, 40000));
  // The packet pass keeps a window of frames in flight, not an entry per frame number.
  const Result fed =
      run_program(with_graph(net, {"--max-frames", "1000000000000000", "--max-runtime", "1"}), dir.path());
  EXPECT_EQ(fed.status, 0) << fed.err;
  EXPECT_NE(fed.out.find("Max runtime reached, exiting"), std::string::npos) << fed.out;
#endif
}

TEST(ProgramErrorTest, PreLoadFailureComesBeforeTheGraphIsRead) {
  quarn_testing::Watchdog watchdog(120s);
  TempDir dir("quarn-program");
  const Result r = run_program(with_graph((dir / "missing.json").string(), {}, (dir / "no.so").string()), dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("quarn: failed to pre-load bridge dylib for ABI check: ")) << r.err;
  EXPECT_EQ(r.err.find("Failed to parse graph"), std::string::npos) << r.err;
}

// ---- outputs on a full disk ----------------------------------------------------------------------

// A place with little room. Where a file system can be mounted, a 16 KiB tmpfs: a write that does
// not fit fails with ENOSPC. Elsewhere an ordinary directory, and the program runs with a file-size
// limit of 8 KiB: a write that would grow a file past it fails with EFBIG, which is what a disk
// that fills does to a file being written.
class SmallDisk {
 public:
  explicit SmallDisk(const TempDir& dir) : path_(dir / "disk") {
    fs::create_directory(path_);
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16k") == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const fs::path& path() const { return path_; }
  ChildLimits limits() const {
    ChildLimits limits;
    if (!mounted_) limits.file_size = 8192;
    return limits;
  }
  // The system's text for the failure a write meets here.
  std::string error_text() const { return std::strerror(mounted_ ? ENOSPC : EFBIG); }

 private:
  fs::path path_;
  bool mounted_ = false;
};

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// A hundred independent nodes: each output of a run of 64 frames in 64 slots is larger than the
// room the small disk leaves.
std::string hundred_nodes() {
  std::string nodes;
  for (int i = 0; i < 100; ++i) {
    nodes +=
        fmt::format(R"({}{{"name": "N{:02}", "factor": 1, "function": "noop", "args": []}})", i == 0 ? "" : ",", i);
  }
  return fmt::format(R"({{"nodes": [{}]}})", nodes);
}

TEST(ProgramOutputTest, AnOutputThatDoesNotFitLeavesThePreviousFileAndEndsWithStatus74) {
  quarn_testing::Watchdog watchdog(120s);
  struct Case {
    const char* what;
    std::vector<std::string> options;
    const char* file;           // the output on the small disk; an older version lies there
    const char* error_message;  // what the ERROR line (or the standard-error line) says
  };
  const Case cases[] = {
      {"timing statistics", {"--timing", "stats.txt"}, "stats.txt", "Unable to write file: "},
      {"JSON report",
       {"--timing", "{outside}/stats.txt", "--report", "report.json"},
       "report.json",
       "failed to write JSON report"},
      {"scheduler record", {"--record"}, "scheduler_record.csv", "main: failed to write records"},
      {"custom scheduler's record",
       {"--record", "--custom"},
       "scheduler_record.csv",
       "main: failed to write scheduler records"},
      {"final state dump", {"--dump-state", "state.json"}, "state.json", "state dump to state.json failed: "},
      {"--output log",
       {"--output", "run.log", "--debug"},
       nullptr,
       "quarn: the log could not be written whole to run.log: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir("quarn-program");
    const std::string graph = write(dir, "hundred.json", hundred_nodes());
    fs::create_directory(dir / "outside");
    SmallDisk disk(dir);
    if (c.file != nullptr) std::ofstream(disk.path() / c.file) << "previous";
    std::vector<std::string> options{"--max-frames", "64", "--slots", "64", "--workers", "2"};
    for (const std::string& o : c.options) {
      options.push_back(std::regex_replace(o, std::regex("\\{outside\\}"), (dir / "outside").string()));
    }
    const Result r = run_program(with_graph(graph, options), disk.path(), std::chrono::seconds(40), disk.limits());
    EXPECT_EQ(r.status, 74) << r.err;
    const std::string said = r.out + r.err;
    EXPECT_NE(said.find(c.error_message), std::string::npos)
        << said.substr(said.size() > 4000 ? said.size() - 4000 : 0);
    if (c.file == nullptr) {
      EXPECT_NE(r.err.find(std::string(c.error_message) + disk.error_text() + " (os error "), std::string::npos)
          << r.err;
    } else {
      EXPECT_EQ(read_file(disk.path() / c.file), "previous") << "no cut file";
      EXPECT_EQ(names_in(disk.path()), std::set<std::string>{c.file}) << "nothing else left behind";
      // One line names the failure, the file and the system's error.
      std::istringstream lines(said);
      bool named = false;
      for (std::string line; std::getline(lines, line) && !named;) {
        named = line.find(c.error_message) != std::string::npos && line.find(c.file) != std::string::npos &&
                line.find(disk.error_text()) != std::string::npos;
      }
      EXPECT_TRUE(named) << said.substr(said.size() > 4000 ? said.size() - 4000 : 0);
    }
    // With the log off, standard error alone still names the file and the system's error (the
    // log itself then writes nothing that could fail).
    if (c.file == nullptr) continue;
    ChildLimits quiet = disk.limits();
    quiet.log_filter = "off";
    const Result off = run_program(with_graph(graph, options), disk.path(), std::chrono::seconds(40), quiet);
    EXPECT_EQ(off.status, 74) << off.err;
    EXPECT_EQ(off.out, "");
    std::istringstream lines(off.err);
    bool named = false;
    for (std::string line; std::getline(lines, line) && !named;) {
      named = line.find(c.file) != std::string::npos && line.find(disk.error_text()) != std::string::npos;
    }
    EXPECT_TRUE(named) << "QUARN_LOG=off: " << off.err;
    EXPECT_EQ(count(off.err, "\n"), 1u) << "one line per failure: " << off.err;
  }
}

// ---- degenerate and oversized input ----------------------------------------------------------------

// Each graph file (quarn-core/tests/fixtures/inputs/) and option set either runs its frames and
// ends with status 0, or ends at once with its error text and status; none hangs or aborts.
TEST(ProgramInputTest, DegenerateAndOversizedInputEndsWithItsErrorOrRuns) {
  quarn_testing::Watchdog watchdog(120s);
  TempDir dir("quarn-program");
  const std::string usage_tail =
      "\nUsage: quarn-core [OPTIONS] --json FILE --dylib FILE\nRun with --help for more information.\n";
  const std::string never_fires = "its barrier awaits no predecessor completion per frame, so it never fires";
  const std::string beyond = "takes a frame past the limit of 1048576 instances: the nodes before it hold 0\n";
  struct Case {
    const char* graph;
    std::vector<std::string> options;
    int status;
    std::string err;  // standard error exactly; with status 0 the run completes --max-frames 20
  };
  const std::vector<std::string> many = {"--max-frames", "20", "--slots", "4", "--system-threads", "2"};
  const std::vector<std::string> priority = {"--max-frames", "20", "--slots", "3", "--slot-priority"};
  const Case cases[] = {
      {"empty", many, 0, ""},
      {"empty", priority, 0, ""},
      {"only_factor_zero", many, 0, ""},
      {"only_factor_zero", priority, 0, ""},
      {"factor_zero_chain", many, 0, ""},
      {"barrier_group_by_1",
       {},
       101,
       "Node 'N' can never complete its instances 0-0: they need 8 predecessor completions per frame and the edges "
       "into the node deliver 1\n"},
      {"barrier_group_by_9", {}, 101, "Node 'N' can never complete its instances 0-0: " + never_fires + "\n"},
      {"barrier_group_by_1000", {}, 101, "Node 'N' can never complete its instances 0-0: " + never_fires + "\n"},
      {"barrier_window_beyond",
       {},
       101,
       "Node 'N' can never complete its instances 4-4: they need 2 predecessor completions per frame and the edges "
       "into the node deliver 0\n"},
      {"barrier_on_factor_zero", {}, 101, "Node 'N' waits for predecessor 'P', which has no instances (factor 0)\n"},
      {"conditioned_dep_on_factor_zero",
       {},
       101,
       "Node 'N' waits for predecessor 'P', which has no instances (factor 0)\n"},
      {"factor_2_32", {}, 101, "Node 'A' (factor 4294967296) " + beyond},
      {"factor_2_32_predecessor", {}, 101, "Node 'A' (factor 4294967296) " + beyond},
      {"factor_u64_max", {}, 101, "Node 'A' (factor 18446744073709551615) " + beyond},
      {"factor_16m", {}, 101, "Node 'A' (factor 16777216) " + beyond},
      {"grouped_read_beyond",
       {},
       101,
       "Node 'B' instance 1 reads an instance of predecessor 'A' outside its 2 instances (group_size 1, index 0)\n"},
      {"node_condition",
       {"--batching-size", "0", "--spin-iterations", "0"},
       1,
       "Config error: invalid config: batching_size and spin_iterations are both 0: no completion would ever be "
       "taken from the queue\n"},
      {"node_condition", {"--max-frames", "20", "--batching-size", "0"}, 0, ""},
      {"node_condition", {"--max-frames", "20", "--spin-iterations", "0"}, 0, ""},
      {"node_condition",
       {"--spin-iterations", "4294967295"},
       2,
       "quarn-core: invalid value '4294967295' for '--spin-iterations': at most 65536" + usage_tail},
      {"node_condition",
       {"--batching-size", "18446744073709551615"},
       2,
       "quarn-core: invalid value '18446744073709551615' for '--batching-size': at most 65536" + usage_tail},
      {"node_condition",
       {"--batching-size", "2147483647"},
       2,
       "quarn-core: invalid value '2147483647' for '--batching-size': at most 65536" + usage_tail},
      {"node_condition",
       {"--spin-wait-park-ns", "18446744073709551615"},
       2,
       "quarn-core: invalid value '18446744073709551615' for '--spin-wait-park-ns': at most 60000000000" + usage_tail},
      {"node_condition",
       {"--recv-pool-size", "18446744073709551615"},
       2,
       "quarn-core: invalid value '18446744073709551615' for '--recv-pool-size': at most 65536" + usage_tail},
      {"network_packet_length",
       {},
       101,
       "Failed to parse graph from JSON file: \"Network packet_length 1099511627776 is beyond the 65527 bytes a UDP "
       "datagram carries\"\n"},
      {"network_receive_pools",
       {},
       1,
       "Config error: invalid config: the receive buffer pools of 200 sockets, 1024 buffers of 65527 bytes each, "
       "exceed the limit of 4294967296 bytes\n"},
  };
  for (const Case& c : cases) {
    const std::string graph = fmt::format("{}/quarn-core/tests/fixtures/inputs/{}.json", QUARN_SOURCE_DIR, c.graph);
    const std::string what = fmt::format("{} {}", c.graph, fmt::join(c.options, " "));
    Program p(with_graph(graph, c.options), dir.path());
    const int status = p.wait(30s);
    EXPECT_EQ(status, c.status) << what << "\n" << p.err();
    EXPECT_EQ(p.err(), c.err) << what;
    if (c.status == 0) {
      EXPECT_EQ(count(p.out(), "slot completed"), 20u) << what << "\n" << p.out();
    }
  }
}

// ---- stop signals ---------------------------------------------------------------------------------

// kChain with one post node.
std::string chain_with_post_node() {
  std::string graph(kChain);
  graph.insert(graph.rfind('}'), R"(, "post_nodes": [{"name": "P", "factor": 1, "function": "noop", "args": []}])");
  return graph;
}

TEST(ProgramSignalTest, AStopSignalAfterFramesHaveRunEndsTheRunWithEveryOutput) {
  quarn_testing::Watchdog watchdog(200s);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR2}) {
    const std::string name = std::string("SIG") + ::sigabbrev_np(signal_number);
    SCOPED_TRACE(name);
    TempDir dir("quarn-program");
    const std::string graph = write(dir, "chain.json", chain_with_post_node());
    Program p(with_graph(graph, {"--max-frames", "1000000000000", "--workers", "2", "--timing", "stats.txt", "--report",
                                 "report.json", "--record", "--dump-state", "state.json", "--debug"}),
              dir.path());
    ASSERT_TRUE(p.wait_for_out(" completed=20 ")) << p.out().substr(0, 4000) << p.err();
    ASSERT_EQ(::kill(p.pid(), signal_number), 0);
    ASSERT_EQ(p.wait(), 0) << p.err();
    EXPECT_EQ(p.err(), "");
    EXPECT_EQ(count(p.out(), "quarn_core::runtime: Stop signal received, exiting signal=" + name + "\n"), 1u);
    // As at the maximum runtime: the shutdown flag, then the post nodes.
    const auto stopped = p.out().find("Shutdown flag set - signaling resolution threads to exit");
    ASSERT_NE(stopped, std::string::npos);
    EXPECT_NE(p.out().find("quarn_core::debug: All post-nodes completed", stopped), std::string::npos);

    const std::string stats = read_file(dir / "stats.txt");
    std::smatch frames;
    ASSERT_TRUE(std::regex_search(stats, frames, std::regex("Total Frames Processed: ([0-9]+)\n"))) << stats;
    EXPECT_GE(std::stoull(frames[1]), 20u);
    const auto report = nlohmann::json::parse(read_file(dir / "report.json"));
    EXPECT_GE(report.at("summary").at("total_frames").get<std::size_t>(), 20u);
    const auto state = nlohmann::json::parse(read_file(dir / "state.json"));
    EXPECT_EQ(state.at("progress").at("shutdown"), true);
    EXPECT_GE(state.at("progress").at("frames_completed").get<std::size_t>(), 20u);
    EXPECT_GE(valid_record_rows(read_file(dir / "stats_sched.csv")), 20u * 7u);
  }
}

// A FIFO that this test holds open for reading but never reads, filled to the brim: a program that
// writes into it waits for room for good.
class FullFifo {
 public:
  explicit FullFifo(const fs::path& path) {
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    reader_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(reader_, 0);
    EXPECT_GE(writer_, 0);
    const std::string block(4096, 'x');
    while (::write(writer_, block.data(), block.size()) > 0) {
    }
  }
  ~FullFifo() {
    ::close(reader_);
    ::close(writer_);
  }
  FullFifo(const FullFifo&) = delete;
  FullFifo& operator=(const FullFifo&) = delete;

 private:
  int reader_ = -1;
  int writer_ = -1;
};

// Whether the process waits in a poll (the output writer waiting for room in a FIFO).
bool waits_in_poll(pid_t pid) {
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid))) {
    std::ifstream syscall(task.path() / "syscall");
    std::string number;
    syscall >> number;
    if (number == std::to_string(SYS_poll) || number == std::to_string(SYS_ppoll)) return true;
  }
  return false;
}

// After the first signal the program writes its outputs (the signal that ended the run does not
// cut them short); the final state dump goes into a FIFO whose reader never drains it, so the
// program waits there, and only the second signal ends it, at once.
TEST(ProgramSignalTest, ASecondSignalEndsTheProcessAtOnce) {
  quarn_testing::Watchdog watchdog(60s);
  TempDir dir("quarn-program");
  const std::string graph = write(dir, "idle.json", network_graph(0, 40000));
  FullFifo fifo(dir / "state.fifo");
  Program p(with_graph(graph, {"--dump-state", "state.fifo"}), dir.path());
  ASSERT_TRUE(p.wait_for_out("network receiver infrastructure ready")) << p.out() << p.err();
  ASSERT_EQ(::kill(p.pid(), SIGINT), 0);
  ASSERT_TRUE(p.wait_for_out("Stop signal received, exiting signal=SIGINT")) << p.out();
  const auto deadline = Clock::now() + 30s;
  while (!waits_in_poll(p.pid()) && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(waits_in_poll(p.pid())) << "never waited for room in the FIFO: " << p.err();
  ASSERT_EQ(::kill(p.pid(), SIGINT), 0);
  EXPECT_EQ(p.wait(), 128 + SIGINT) << p.out() << p.err();
}

// An output on a FIFO (or device) cannot hold the run's end: one that nothing reads fails at once,
// and a stop signal ends a wait for a reader that does not drain it. Either failure is an output
// not written (status 74, its line), and every other output is written.
TEST(ProgramOutputTest, AFifoOutputNeverHoldsTheEndOfTheRun) {
  quarn_testing::Watchdog watchdog(60s);
  {
    SCOPED_TRACE("nothing reads the FIFOs");
    TempDir dir("quarn-program");
    const std::string graph = write(dir, "chain.json", kChain);
    ASSERT_EQ(::mkfifo((dir / "stats.fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir / "state.fifo").c_str(), 0600), 0);
    const Result r = run_program(with_graph(graph, {"--max-frames", "5", "--timing", "stats.fifo", "--report",
                                                    "report.json", "--dump-state", "state.fifo"}),
                                 dir.path());
    EXPECT_EQ(r.status, 74) << r.err;
    EXPECT_EQ(r.err,
              "state dump to state.fifo failed: nothing has it open for reading (os error 6)\n"
              "quarn: stats.fifo was not written: nothing has it open for reading (os error 6)\n");
    EXPECT_TRUE(nlohmann::json::accept(read_file(dir / "report.json")));
  }
  {
    SCOPED_TRACE("the reader does not drain the FIFO");
    TempDir dir("quarn-program");
    const std::string graph = write(dir, "chain.json", kChain);
    FullFifo fifo(dir / "stats.fifo");
    Program p(with_graph(graph, {"--max-frames", "5", "--timing", "stats.fifo", "--report", "report.json"}),
              dir.path());
    ASSERT_TRUE(p.wait_for_out("slot completed, max frames reached")) << p.out() << p.err();
    const auto deadline = Clock::now() + 30s;
    while (!waits_in_poll(p.pid()) && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(waits_in_poll(p.pid())) << "never waited for room in the FIFO: " << p.err();
    ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
    EXPECT_EQ(p.wait(), 74) << p.err();
    EXPECT_EQ(p.err(),
              "quarn: stats.fifo was not written: given up at a stop signal while it waited for its reader (os error "
              "125)\n");
    EXPECT_TRUE(nlohmann::json::accept(read_file(dir / "report.json")));
  }
}

// A snapshot that cannot be written (a directory has its name) counts like any other output.
TEST(ProgramSignalTest, AFailedSnapshotEndsTheRunWithStatus74) {
  quarn_testing::Watchdog watchdog(60s);
  TempDir dir("quarn-program");
  const std::string graph = write(dir, "idle.json", network_graph(0, 40000));
  fs::create_directory(dir / "state.json.1");
  Program p(with_graph(graph, {"--dump-state", "state.json"}), dir.path());
  ASSERT_TRUE(p.wait_for_out("network receiver infrastructure ready")) << p.out() << p.err();
  ASSERT_EQ(::kill(p.pid(), SIGUSR1), 0);
  ASSERT_TRUE(p.wait_for_err("[quarn] state snapshot failed: Is a directory (os error 21)\n")) << p.err();
  ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
  EXPECT_EQ(p.wait(), 74) << p.err();
  EXPECT_EQ(nlohmann::json::parse(read_file(dir / "state.json")).at("progress").at("shutdown"), true);
}

// ---- signals during start-up ----------------------------------------------------------------------

// Whether the process waits in the open of a FIFO for its other end.
bool waits_in_fifo_open(pid_t pid) {
  std::ifstream wchan(fmt::format("/proc/{}/wchan", pid));
  std::string where;
  std::getline(wchan, where);
  return where == "wait_for_partner";
}

// The program is held in start-up, long before its runtime exists: its --output is a FIFO that is
// opened for reading only after the signal, so the signal arrives while the program waits in the
// open of that FIFO. A thread then reads the log from the FIFO to its end.
struct HeldAtStartUp {
  HeldAtStartUp(const TempDir& dir, const std::vector<std::string>& args, int signal_number)
      : fifo((dir / "log.fifo").string()), program(args, dir.path()) {
    const auto deadline = Clock::now() + 30s;
    while (!waits_in_fifo_open(program.pid()) && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(waits_in_fifo_open(program.pid())) << "never reached the open of its --output";
    EXPECT_EQ(::kill(program.pid(), signal_number), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    drain = std::thread([this, reader] {
      char buf[65536];
      for (ssize_t got; (got = ::read(reader, buf, sizeof buf)) > 0;) log_.append(buf, static_cast<std::size_t>(got));
      ::close(reader);
    });
  }
  ~HeldAtStartUp() {
    if (drain.joinable()) {
      program.wait(1s);  // ends the program (killed if it still runs), which ends the reading
      drain.join();
    }
  }
  HeldAtStartUp(const HeldAtStartUp&) = delete;
  HeldAtStartUp& operator=(const HeldAtStartUp&) = delete;

  // Everything the program has written into the FIFO; call once it has ended.
  const std::string& log() {
    if (drain.joinable()) drain.join();
    return log_;
  }

  std::string fifo;
  Program program;
  std::thread drain;

 private:
  std::string log_;
};

TEST(ProgramSignalTest, AStopSignalBeforeTheRunStartsEndsItAtOnceWithEveryOutput) {
  quarn_testing::Watchdog watchdog(120s);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    const std::string name = std::string("SIG") + ::sigabbrev_np(signal_number);
    SCOPED_TRACE(name);
    TempDir dir("quarn-program");
    const std::string graph = write(dir, "chain.json", chain_with_post_node());
    ASSERT_EQ(::mkfifo((dir / "log.fifo").c_str(), 0600), 0);
    HeldAtStartUp held(dir,
                       with_graph(graph, {"--output", "log.fifo", "--max-frames", "1000000000000", "--timing",
                                          "stats.txt", "--dump-state", "state.json", "--record"}),
                       signal_number);
    ASSERT_EQ(held.program.wait(), 0) << held.program.err();
    EXPECT_EQ(held.program.err(), "");
    const std::string log = held.log();
    EXPECT_EQ(count(log, "quarn_core::runtime: Stop signal received, exiting signal=" + name + "\n"), 1u) << log;
    EXPECT_TRUE(fs::exists(dir / "stats.txt"));
    EXPECT_EQ(nlohmann::json::parse(read_file(dir / "state.json")).at("progress").at("shutdown"), true);
  }
}

// The handlers are in place before any library's initialiser runs: a signal raised by one (a
// preloaded library's, which runs before the program's own libraries and main) is a request like
// any other and never ends the process by its default action.
TEST(ProgramSignalTest, ASignalWhileTheLibrariesAreInitialisedIsARequest) {
  quarn_testing::Watchdog watchdog(120s);
  TempDir dir("quarn-program");
  const std::string graph = write(dir, "chain.json", kChain);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR2, SIGUSR1, SIGPIPE}) {
    const std::string name = std::string("SIG") + ::sigabbrev_np(signal_number);
    SCOPED_TRACE(name);
    const bool stop = signal_number != SIGUSR1 && signal_number != SIGPIPE;
    ChildLimits early;
    // One push each: g++ 12 warns of a bound it gets wrong (array-bounds) on a braced list of
    // these two strings, for some lengths of the build path.
    early.env.push_back(fmt::format("LD_PRELOAD={}", TEST_BRIDGE_NONE));
    early.env.push_back(fmt::format("QUARN_TEST_RAISE_AT_LOAD={}", signal_number));
    // A stop signal ends an endless run at once; the others leave the run to its 20 frames.
    const Result r = run_program(
        with_graph(graph, {"--max-frames", stop ? "1000000000000" : "20", "--timing", "stats.txt", "--debug"}),
        dir.path(), std::chrono::seconds(60), early);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(count(r.out, "Stop signal received, exiting signal=" + name + "\n"), stop ? 1u : 0u)
        << r.out.substr(0, 3000);
    if (!stop) {
      EXPECT_EQ(count(r.out, "slot completed"), 20u);
    }
    EXPECT_TRUE(fs::exists(dir / "stats.txt"));
    fs::remove(dir / "stats.txt");
  }
}

// A run killed outright while it wrote an output (SIGKILL, a second stop signal) leaves the
// output's hidden temporary file; the next run with that output removes it.
TEST(ProgramSignalTest, TemporaryFilesOfAKilledRunGoAtTheNextStart) {
  quarn_testing::Watchdog watchdog(60s);
  TempDir dir("quarn-program");
  const std::string graph = write(dir, "chain.json", kChain);
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  for (const std::string name : {".stats.txt.{}-0.tmp", ".state.json.{}-3.tmp", ".state.json.7.{}-1.tmp",
                                 ".stats_sched.csv.{}-0.tmp", ".run.log.{}-0.tmp", ".report.json.{}-0.tmp"}) {
    write(dir, fmt::format(fmt::runtime(name), gone), "cut short");
  }
  write(dir, fmt::format(".elsewhere.txt.{}-0.tmp", gone), "not an output of this run");
  const Result r = run_program(with_graph(graph, {"--max-frames", "3", "--timing", "stats.txt", "--report",
                                                  "report.json", "--dump-state", "state.json", "--record",
                                                  "--output", "run.log"}),
                               dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(names_in(dir.path()),
            (std::set<std::string>{fmt::format(".elsewhere.txt.{}-0.tmp", gone), "chain.json", "report.json", "run.log",
                                   "state.json", "stats.txt", "stats_sched.csv"}));
}

// SIGUSR1 is the operator's snapshot signal: before the runtime exists it never ends the process.
// With --dump-state the first snapshot answers it; without, it is ignored and the run goes on.
TEST(ProgramSignalTest, SigusrOneBeforeTheRunStartsNeverEndsTheProcess) {
  quarn_testing::Watchdog watchdog(120s);
  {
    SCOPED_TRACE("with --dump-state");
    TempDir dir("quarn-program");
    const std::string graph = write(dir, "chain.json", kChain);
    ASSERT_EQ(::mkfifo((dir / "log.fifo").c_str(), 0600), 0);
    HeldAtStartUp held(
        dir, with_graph(graph, {"--output", "log.fifo", "--max-frames", "1000000000000", "--dump-state", "state.json"}),
        SIGUSR1);
    ASSERT_TRUE(held.program.wait_for_err("[quarn] state snapshot written to state.json.1\n")) << held.program.err();
    ASSERT_EQ(::kill(held.program.pid(), SIGTERM), 0);
    ASSERT_EQ(held.program.wait(), 0) << held.program.err();
    EXPECT_EQ(held.program.err(), "[quarn] state snapshot written to state.json.1\n");
    EXPECT_EQ(nlohmann::json::parse(read_file(dir / "state.json")).at("progress").at("shutdown"), true);
  }
  {
    SCOPED_TRACE("without --dump-state");
    TempDir dir("quarn-program");
    const std::string graph = write(dir, "chain.json", kChain);
    ASSERT_EQ(::mkfifo((dir / "log.fifo").c_str(), 0600), 0);
    HeldAtStartUp held(dir, with_graph(graph, {"--output", "log.fifo", "--max-frames", "20", "--debug"}), SIGUSR1);
    ASSERT_EQ(held.program.wait(), 0) << held.program.err();
    EXPECT_EQ(held.program.err(), "");
    EXPECT_EQ(count(held.log(), "slot completed"), 20u) << held.log();
  }
}

// ---- standard output that cannot be written ------------------------------------------------------

// A closed pipe (`quarn-core ... | head -1`) and a full device lose the log, not the run: the log
// stops, every output file is still written, and the status is 74 with a line naming the error.
// A file-size limit fails the --output log the same way, with EFBIG instead of SIGXFSZ.
TEST(ProgramOutputTest, ALostStandardOutputEndsWithStatus74AndEveryOtherOutput) {
  quarn_testing::Watchdog watchdog(120s);
  struct Case {
    const char* what;
    std::optional<rlim_t> file_size;
    std::optional<std::string> stdout_path;
    bool stdout_reader_closed;
    std::vector<std::string> options;
    std::string err;
  };
  const Case cases[] = {
      {"a pipe nobody reads",
       std::nullopt,
       std::nullopt,
       true,
       {},
       "quarn: the log could not be written whole to standard output: Broken pipe (os error 32)\n"},
      {"/dev/full",
       std::nullopt,
       "/dev/full",
       false,
       {},
       "quarn: the log could not be written whole to standard output: No space left on device (os error 28)\n"},
      {"a file-size limit on the --output file",
       8192,
       std::nullopt,
       false,
       {"--output", "run.log"},
       "quarn: the log could not be written whole to run.log: File too large (os error 27)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir("quarn-program");
    const std::string graph = write(dir, "chain.json", kChain);
    std::vector<std::string> options{"--debug",   "--max-frames", "40",    "--timing",
                                     "stats.txt", "--dump-state", "s.json"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    ChildLimits limits;
    limits.file_size = c.file_size;
    limits.stdout_path = c.stdout_path;
    limits.stdout_reader_closed = c.stdout_reader_closed;
    const Result r = run_program(with_graph(graph, options), dir.path(), 40s, limits);
    EXPECT_EQ(r.status, 74) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_NE(read_file(dir / "stats.txt").find("Total Frames Processed: 40\n"), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(read_file(dir / "s.json")).at("progress").at("frames_completed"), 40);
  }
}

// ---- inputs that never end --------------------------------------------------------------------------

// A graph file is read only from a regular file of at most 1 GiB, and a bridge only when it is a
// whole ELF image: a device, a FIFO or a cut copy is refused at once with its reason.
TEST(ProgramInputTest, AnInputThatIsNoWholeRegularFileIsRefusedAtOnce) {
  quarn_testing::Watchdog watchdog(120s);
  TempDir dir("quarn-program");
  const std::string chain = write(dir, "chain.json", kChain);
  const std::string fifo = (dir / "in.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = write(dir, "huge.json", "");
  ASSERT_EQ(::truncate(huge.c_str(), (off_t{1} << 30) + 1), 0);  // sparse: no disk is used
  const std::string bridge = read_file(kBridge);
  ASSERT_GT(bridge.size(), 65536u);

  const std::string graph_error = "Failed to parse graph from JSON file: \"";
  const std::string preload = "quarn: failed to pre-load bridge dylib for ABI check: ";
  struct Case {
    std::string what;
    std::vector<std::string> args;
    int status;
    std::string err;  // standard error exactly, or
    std::string contains;
  };
  std::vector<Case> cases = {
      {"graph from /dev/zero", with_graph("/dev/zero"), 101,
       graph_error + "Cannot open graph file '/dev/zero': not a regular file\"\n", ""},
      {"graph from a FIFO", with_graph(fifo), 101,
       graph_error + "Cannot open graph file '" + fifo + "': not a regular file\"\n", ""},
      {"graph past 1 GiB", with_graph(huge), 101,
       graph_error + "Graph file '" + huge + "' is larger than the limit of 1073741824 bytes (1 GiB)\"\n", ""},
      {"bridge from a FIFO", with_graph(chain, {}, fifo), 1, preload + fifo + ": not a regular file\n", ""},
  };
  for (const std::size_t cut :
       {std::size_t{64}, std::size_t{1024}, std::size_t{4096}, std::size_t{65536}, bridge.size() - 1}) {
    const std::string path = write(dir, fmt::format("cut{}.so", cut), std::string_view(bridge).substr(0, cut));
    cases.push_back({fmt::format("bridge cut to {} bytes", cut), with_graph(chain, {}, path), 1, "",
                     preload + path + ": truncated ELF image: "});
  }
  for (const Case& c : cases) {
    const Result r = run_program(c.args, dir.path(), 30s);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
    if (c.contains.empty()) {
      EXPECT_EQ(r.err, c.err) << c.what;
    } else {
      EXPECT_TRUE(r.err.starts_with(c.contains)) << c.what << "\n" << r.err;
    }
  }
}

// ---- a report without frames ------------------------------------------------------------------------

// A report that is asked for but has no frame to tell of is no silent success: the previous report
// stays, the run says why none was written, and the status is 74.
TEST(ProgramOutputTest, AReportWithoutATimedFrameIsAnOutputNotWritten) {
  quarn_testing::Watchdog watchdog(60s);
  TempDir dir("quarn-program");
  const std::string graph = write(dir, "chain.json", kChain);
  write(dir, "report.json", "previous");
  const Result r = run_program(with_graph(graph, {"--max-frames", "5", "--exclude-frames", "5", "--timing", "stats.txt",
                                                  "--report", "report.json"}),
                               dir.path());
  EXPECT_EQ(r.status, 74) << r.err;
  EXPECT_EQ(r.err, "quarn: no report written to report.json: no frame was timed after the 5 excluded\n");
  EXPECT_NE(r.out.find("no frames to report after exclusion"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(dir / "report.json"), "previous");
  EXPECT_TRUE(fs::exists(dir / "stats.txt"));
}

// ---- the record's memory --------------------------------------------------------------------------

// 600,000 spans recorded (an execution and a queue wait for each of 100,000 instances over three
// frames): held in memory they took 80 bytes each, 48 MB, before any growth of their lists. The
// program's peak resident set with the record stays within 24 MiB of its peak without one.
// The record's queues take memory for the threads that run, not for the threads asked for: at every
// thread-count maximum (4096 workers, resolution and receiver threads, of which a core split runs
// a few) the record adds at most its 64 MiB budget to the run's peak.
TEST(ProgramRecordTest, TheRecordsMemoryFollowsTheThreadsThatRun) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps its own quarantine";
#endif
  quarn_testing::Watchdog watchdog(120s);
  TempDir dir("quarn-program");
  const std::string graph = write(dir, "chain.json", kChain);
  const std::vector<std::string> options{"--max-frames",       "5",    "--workers", "4096", "--system-threads",
                                         "4096",               "--receiver-threads", "4096", "--slots", "64"};
  Program plain(with_graph(graph, options), dir.path());
  ASSERT_EQ(plain.wait(60s), 0) << plain.err();
  std::vector<std::string> recording = options;
  recording.push_back("--record");
  Program recorded(with_graph(graph, recording), dir.path());
  ASSERT_EQ(recorded.wait(60s), 0) << recorded.err();
  EXPECT_GT(valid_record_rows(read_file(dir / "scheduler_record.csv")), 0u);
  constexpr std::size_t kBudgetKib = 64 * 1024 + 8 * 1024;
  EXPECT_LT(recorded.peak_rss_kib(), plain.peak_rss_kib() + kBudgetKib)
      << "without the record " << plain.peak_rss_kib() << " KiB, with it " << recorded.peak_rss_kib() << " KiB";
}

TEST(ProgramRecordTest, ARecordOfManySpansKeepsThePeakMemoryFlat) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps its own quarantine";
#endif
  quarn_testing::Watchdog watchdog(120s);
  TempDir dir("quarn-program");
  const std::string graph = write(dir, "wide.json", R"({"nodes": [
    {"name": "A", "factor": 100000, "function": "noop", "args": []}]})");
  const std::vector<std::string> options{"--max-frames", "3", "--workers", "2"};
  Program plain(with_graph(graph, options), dir.path());
  ASSERT_EQ(plain.wait(60s), 0) << plain.err();
  std::vector<std::string> recording = options;
  recording.push_back("--record");
  Program recorded(with_graph(graph, recording), dir.path());
  ASSERT_EQ(recorded.wait(60s), 0) << recorded.err();

  const std::string csv = read_file(dir / "scheduler_record.csv");
  ASSERT_TRUE(csv.starts_with("slot,job_id,")) << csv.substr(0, 200);
  const std::size_t rows = count(csv, "\n") - 1;
  EXPECT_GE(rows, 600'000u);
  constexpr std::size_t kAllowanceKib = 24 * 1024;
  EXPECT_LT(recorded.peak_rss_kib(), plain.peak_rss_kib() + kAllowanceKib)
      << "without the record " << plain.peak_rss_kib() << " KiB, with " << rows << " spans recorded "
      << recorded.peak_rss_kib() << " KiB";
}

// ---- state snapshots on SIGUSR1 ----------------------------------------------------------------

// A graph fed from a network section without sockets gets no input, so the run lasts until the
// maximum runtime is noticed (the run loop looks every 10 s).
TEST(ProgramSnapshotTest, SignalsWithinOnePollGiveOneSnapshotAndTheRunEndsNormally) {
  quarn_testing::Watchdog watchdog(60s);
  TempDir dir("quarn-program");
  const std::string graph = write(dir, "idle.json", network_graph(0, 40000));
  Program p(with_graph(graph, {"--max-runtime", "1", "--dump-state", "state.json"}), dir.path());
  // The handler is installed before the run starts its threads.
  ASSERT_TRUE(p.wait_for_out("network receiver infrastructure ready")) << p.out() << p.err();

  for (int i = 0; i < 3; ++i) ASSERT_EQ(::kill(p.pid(), SIGUSR1), 0);
  ASSERT_TRUE(p.wait_for_err("[quarn] state snapshot written to state.json.1\n")) << p.err();
  ASSERT_EQ(::kill(p.pid(), SIGUSR1), 0);
  ASSERT_TRUE(p.wait_for_err("[quarn] state snapshot written to state.json.2\n")) << p.err();

  ASSERT_EQ(p.wait(), 0) << p.err();
  EXPECT_EQ(p.err(),
            "[quarn] state snapshot written to state.json.1\n"
            "[quarn] state snapshot written to state.json.2\n");
  EXPECT_NE(p.out().find("quarn_core::runtime: Max runtime reached, exiting"), std::string::npos) << p.out();
  for (const char* name : {"state.json.1", "state.json.2", "state.json"}) {
    const auto state = nlohmann::json::parse(read_file(dir / name));
    EXPECT_EQ(state.at("progress").at("frames_completed"), 0) << name;
    EXPECT_EQ(state.at("config").at("max_frames"), 1) << name;
  }
  EXPECT_EQ(nlohmann::json::parse(read_file(dir / "state.json")).at("progress").at("shutdown"), true);
  EXPECT_FALSE(fs::exists(dir / "state.json.3"));
}

// ---- UDP input -----------------------------------------------------------------------------------

// The first of `n` consecutive loopback UDP ports that are free right now.
std::size_t free_udp_ports(std::size_t n) {
  for (std::size_t base = 20000 + static_cast<std::size_t>(::getpid()) % 20000; base < 60000; base += 97) {
    std::vector<int> fds;
    bool free = true;
    for (std::size_t i = 0; i < n && free; ++i) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(static_cast<std::uint16_t>(base + i));
      at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      free = ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
      fds.push_back(fd);
    }
    for (int fd : fds) ::close(fd);
    if (free) return base;
  }
  ADD_FAILURE() << "no free port range";
  return 0;
}

void send_datagram(std::size_t port, std::string_view bytes) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

TEST(ProgramNetworkTest, DatagramsOnLoopbackReachTheRunAndAreSkippedWithoutAFrameNumber) {
  quarn_testing::Watchdog watchdog(60s);
  cpu_set_t usable;
  CPU_ZERO(&usable);
  // The core split of fewer than 3 CPUs leaves no receiver thread, and the program refuses a network
  // graph then (its own test covers that split).
  if (::sched_getaffinity(0, sizeof usable, &usable) == 0 && CPU_COUNT(&usable) < 3) {
    GTEST_SKIP() << "a network run needs 3 usable CPUs: a system thread, a receiver and a worker";
  }
  TempDir dir("quarn-program");
  const std::size_t port = free_udp_ports(2);
  ASSERT_NE(port, 0u);
  const std::string graph = write(dir, "net.json", network_graph(2, port));
  Program p(with_graph(graph, {"--max-runtime", "1", "--receiver-threads", "2", "--debug"}), dir.path());
  ASSERT_TRUE(p.wait_for_out("quarn_core::network: bound UDP sockets")) << p.out() << p.err();
  ASSERT_NE(p.out().find(fmt::format("start_port={} end_port={} address=127.0.0.1", port, port + 1)),
            std::string::npos);

  constexpr std::size_t kGood = 6;
  constexpr std::size_t kShort = 2;
  for (std::size_t i = 0; i < kGood; ++i) send_datagram(port + i % 2, "12345678");
  for (std::size_t i = 0; i < kShort; ++i) send_datagram(port + 1, "1234567");
  // Every datagram of the packet length is read and handed to the ID function, which gives no
  // frame number.
  ASSERT_TRUE(p.read_until([&] { return count(p.out(), "Skipping packet: ID function returned None") == kGood; }))
      << p.out();

  ASSERT_EQ(p.wait(), 0) << p.err();
  EXPECT_EQ(count(p.out(), "Skipping packet: ID function returned None"), kGood);
  EXPECT_NE(p.out().find("quarn_core::runtime: Max runtime reached, exiting"), std::string::npos);
  EXPECT_NE(p.out().find("quarn_core::runtime::threading: no packets dropped"), std::string::npos) << p.out();
  EXPECT_NE(p.out().find(fmt::format("packets discarded reason=short datagram count={}", kShort)), std::string::npos)
      << p.out();
  EXPECT_EQ(p.err(), "");
}

}  // namespace
