/*
 * Tests parse_args, the command-line parser behind the program. It covers defaults, the separate
 * and the "=" forms of each option, hidden aliases, bounds for each kind of value, and usage
 * errors, which exit with status 2 on stderr and carry a message, the usage line and a hint. It
 * also covers refusing run files that are one file: outputs that coincide, an output over an input
 * (including through links), and --dump-state snapshots. --help and --version leave with status 0
 * on stdout, and reading a field as the wrong kind is fatal. The error side of the result is a
 * ParseExit with status, stream and text, so it also carries these status-0 exits.
 */
#include "bin/args.hpp"

#include "base/fatal.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <quarn_testing/temp_dir.hpp>
#include <quarn_testing/thrown.hpp>

#include <filesystem>
#include <fstream>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace quarn_core::bin {
namespace {

using Argv = std::vector<std::string>;
using quarn_testing::TempDir;

tl::expected<Args, ParseExit> parse(Argv args) {
  // The program name takes argv[0]'s place, so each test list holds only options.
  args.insert(args.begin(), "quarn-core");
  return parse_args(std::span<const std::string>(args));
}

// The two required options followed by `more`.
Argv with_required(Argv more) {
  // The required options come first, so a case that adds another --json hits the "given more than
  // once" rule.
  Argv args{"--json", "g.json", "--dylib", "bridge.so"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

Args parsed(Argv args) {
  auto r = parse(std::move(args));
  // A refusal is recorded as a non-fatal failure with its status and text. A default Args is
  // returned so the field checks that follow fail on values instead of aborting.
  if (!r) ADD_FAILURE() << "unexpected exit " << r.error().status << ": " << r.error().text;
  return r.value_or(Args{});
}

// Every usage error and the help text must contain this line.
constexpr std::string_view kUsage = "Usage: quarn-core [OPTIONS] --json FILE --dylib FILE";
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

TEST(ArgsTest, OnlyRequiredOptionsGiveEveryDefault) {
  const Args a = parsed(with_required({}));
  EXPECT_EQ(a.json, "g.json");
  EXPECT_EQ(a.dylib, "bridge.so");
  EXPECT_EQ(a.workers, 1u);
  EXPECT_EQ(a.core_offset, 1u);
  EXPECT_EQ(a.system_threads, 1u);
  EXPECT_EQ(a.receiver_threads, 1u);
  EXPECT_EQ(a.max_runtime, 0u);
  EXPECT_EQ(a.output, "stdout");
  EXPECT_FALSE(a.fifo);
  EXPECT_FALSE(a.custom);
  EXPECT_FALSE(a.inits);
  EXPECT_FALSE(a.debug);
  EXPECT_EQ(a.slots, 1u);
  EXPECT_EQ(a.max_frames, 1u);
  EXPECT_EQ(a.timing, std::nullopt);
  EXPECT_EQ(a.dump_state, std::nullopt);
  EXPECT_FALSE(a.record);
  EXPECT_EQ(a.record_frame, std::nullopt);
  EXPECT_FALSE(a.use_rdtsc);
  EXPECT_EQ(a.batching_size, 1u);
  EXPECT_EQ(a.batching_limit, 10u);
  EXPECT_FALSE(a.slot_priority);
  EXPECT_FALSE(a.coalesce_barriers);
  EXPECT_FALSE(a.inline_continuation);
  EXPECT_FALSE(a.no_fanout_bulk);
  EXPECT_EQ(a.exclude_frames, 0u);
  EXPECT_EQ(a.report, std::nullopt);
  EXPECT_EQ(a.batch_queue_capacity, 65536u);
  EXPECT_EQ(a.spin_iterations, 32u);
  EXPECT_EQ(a.sched_flush_threshold, 32u);
  EXPECT_EQ(a.socket_recv_buf_bytes, 16777216u);
  EXPECT_EQ(a.recv_pool_size, 1024u);
  EXPECT_EQ(a.spin_wait_spin_iters, 64u);
  EXPECT_EQ(a.spin_wait_yield_iters, 256u);
  EXPECT_EQ(a.spin_wait_park_ns, 100u);
  EXPECT_EQ(a.resolution_strategy, "multi-slot-batch");

  // Args must compare equal to a record built only from its own member defaults plus the two
  // required paths. A default changed in the option table but not in the record, or the other way
  // round, fails here.
  Args defaults;
  defaults.json = "g.json";
  defaults.dylib = "bridge.so";
  EXPECT_EQ(a, defaults) << "the record's own defaults match the option table";
}

TEST(ArgsTest, EveryOptionLandsInItsOwnField) {
  // Distinct values, half in the separate form and half after '=', in an order unlike the table's.
  const Args a = parsed({"--resolution-strategy",
                         "other",
                         "--spin-wait-park-ns=35",
                         "--spin-wait-yield-iters",
                         "34",
                         "--spin-wait-spin-iters=33",
                         "--recv-pool-size",
                         "32",
                         "--socket-recv-buf-bytes=31",
                         "--sched-flush-threshold",
                         "30",
                         "--spin-iterations=29",
                         "--batch-queue-capacity",
                         "28",
                         "--report=r.json",
                         "--exclude-frames",
                         "26",
                         "--no-fanout-bulk",
                         "--inline-continuation",
                         "--coalesce-barriers",
                         "--slot-priority",
                         "--batching-limit=21",
                         "--batching-size",
                         "20",
                         "--use-rdtsc",
                         "--record-frame=18",
                         "--record",
                         "--dump-state",
                         "d.json",
                         "--timing=t.txt",
                         "--max-frames",
                         "14",
                         "--slots=13",
                         "--debug",
                         "--inits",
                         "--custom",
                         "--fifo",
                         "--output=o.log",
                         "--max-runtime",
                         "7",
                         "--receiver-threads=6",
                         "--system-threads",
                         "5",
                         "--core-offset=4",
                         "--workers",
                         "3",
                         "--dylib=b.so",
                         "--json",
                         "j.json"});
  // Each number equals the option's place in the table (json 1, dylib 2, workers 3 up to
  // spin-wait-park-ns 35), so a value landing in a neighbour's field shows as off by one.
  EXPECT_EQ(a.json, "j.json");
  EXPECT_EQ(a.dylib, "b.so");
  EXPECT_EQ(a.workers, 3u);
  EXPECT_EQ(a.core_offset, 4u);
  EXPECT_EQ(a.system_threads, 5u);
  EXPECT_EQ(a.receiver_threads, 6u);
  EXPECT_EQ(a.max_runtime, 7u);
  EXPECT_EQ(a.output, "o.log");
  EXPECT_TRUE(a.fifo);
  EXPECT_TRUE(a.custom);
  EXPECT_TRUE(a.inits);
  EXPECT_TRUE(a.debug);
  EXPECT_EQ(a.slots, 13u);
  EXPECT_EQ(a.max_frames, 14u);
  EXPECT_EQ(a.timing, "t.txt");
  EXPECT_EQ(a.dump_state, "d.json");
  EXPECT_TRUE(a.record);
  EXPECT_EQ(a.record_frame, 18u);
  EXPECT_TRUE(a.use_rdtsc);
  EXPECT_EQ(a.batching_size, 20u);
  EXPECT_EQ(a.batching_limit, 21u);
  EXPECT_TRUE(a.slot_priority);
  EXPECT_TRUE(a.coalesce_barriers);
  EXPECT_TRUE(a.inline_continuation);
  EXPECT_TRUE(a.no_fanout_bulk);
  EXPECT_EQ(a.exclude_frames, 26u);
  EXPECT_EQ(a.report, "r.json");
  EXPECT_EQ(a.batch_queue_capacity, 28u);
  EXPECT_EQ(a.spin_iterations, 29u);
  EXPECT_EQ(a.sched_flush_threshold, 30u);
  EXPECT_EQ(a.socket_recv_buf_bytes, 31u);
  EXPECT_EQ(a.recv_pool_size, 32u);
  EXPECT_EQ(a.spin_wait_spin_iters, 33u);
  EXPECT_EQ(a.spin_wait_yield_iters, 34u);
  EXPECT_EQ(a.spin_wait_park_ns, 35u);
  EXPECT_EQ(a.resolution_strategy, "other");
}

TEST(ArgsTest, HiddenAliasesFillTheFieldsOfTheirOptions) {
  // The aliases work in both forms and fill the same fields as --max-frames, --record-frame and
  // --exclude-frames. Help leaves them out, and the duplicate check counts each alias together
  // with its option.
  const Args a = parsed(with_required({"--max-streams", "5", "--record-stream=3", "--exclude-streams", "2"}));
  EXPECT_EQ(a.max_frames, 5u);
  EXPECT_EQ(a.record_frame, 3u);
  EXPECT_EQ(a.exclude_frames, 2u);
}

// Args added after the required ones, a check on the parsed record, and a label printed when the
// check fails.
struct Accepted {
  Argv more;
  std::function<bool(const Args&)> holds;
  const char* what;
};

TEST(ArgsTest, ValuesAtTheLimitsOfTheirKindsAreAccepted) {
  // Each kind takes up to its own maximum: 4294967295 for u32 and 18446744073709551615 for u64 and
  // for words. Some options have tighter caps: 65536, 4096 thread counts, a 1048576 capacity and
  // 60000000000 ns. A value just past u32, 4294967296, still fits a u64 field. Zero passes
  // wherever no lower bound applies. Text values are taken byte for byte, and after '=' they may
  // start with a hyphen, hold another '=' or be empty.
  const std::vector<Accepted> cases = {
      {{"--spin-wait-spin-iters", "4294967295"},
       [](const Args& a) { return a.spin_wait_spin_iters == 4294967295u; },
       "u32 max"},
      {{"--spin-iterations", "65536"}, [](const Args& a) { return a.spin_iterations == 65536u; }, "spin bound"},
      {{"--batching-size", "65536"}, [](const Args& a) { return a.batching_size == 65536u; }, "batching bound"},
      {{"--recv-pool-size", "65536"}, [](const Args& a) { return a.recv_pool_size == 65536u; }, "pool bound"},
      {{"--spin-wait-park-ns", "60000000000"},
       [](const Args& a) { return a.spin_wait_park_ns == 60000000000u; },
       "park bound"},
      {{"--spin-wait-yield-iters=0"}, [](const Args& a) { return a.spin_wait_yield_iters == 0u; }, "u32 zero"},
      {{"--spin-wait-park-ns", "4294967296"},
       [](const Args& a) { return a.spin_wait_park_ns == 4294967296u; },
       "u64 past u32"},
      {{"--max-runtime", "18446744073709551615"}, [](const Args& a) { return a.max_runtime == kU64Max; }, "u64 max"},
      {{"--max-frames=18446744073709551615"}, [](const Args& a) { return a.max_frames == kU64Max; }, "word max"},
      {{"--record-frame", "0"}, [](const Args& a) { return a.record_frame == 0u; }, "optional word zero"},
      {{"--record-frame", "18446744073709551615"},
       [](const Args& a) { return a.record_frame == kU64Max; },
       "optional word max"},
      {{"--workers", "4096"}, [](const Args& a) { return a.workers == 4096u; }, "workers bound"},
      {{"--system-threads", "4096"}, [](const Args& a) { return a.system_threads == 4096u; }, "system threads bound"},
      {{"--receiver-threads", "4096"},
       [](const Args& a) { return a.receiver_threads == 4096u; },
       "receiver threads bound"},
      {{"--workers", "0"}, [](const Args& a) { return a.workers == 0u; }, "workers zero is left to later checks"},
      {{"--batch-queue-capacity", "1048576"},
       [](const Args& a) { return a.batch_queue_capacity == 1048576u; },
       "capacity bound"},
      {{"--batch-queue-capacity", "0"},
       [](const Args& a) { return a.batch_queue_capacity == 0u; },
       "capacity zero is left to the build"},
      {{"--slots", "007"}, [](const Args& a) { return a.slots == 7u; }, "leading zeros are decimal"},
      {{"--output", "-"}, [](const Args& a) { return a.output == "-"; }, "a lone hyphen is a value"},
      {{"--output=-x"}, [](const Args& a) { return a.output == "-x"; }, "the equals form carries a hyphen"},
      {{"--output=--fifo"},
       [](const Args& a) { return a.output == "--fifo" && !a.fifo; },
       "the equals form carries an option's name as text"},
      {{"--output=a=b"}, [](const Args& a) { return a.output == "a=b"; }, "split at the first equals sign"},
      {{"--output="}, [](const Args& a) { return a.output.empty(); }, "the equals form carries an empty text"},
      {{"--timing", "[a,b]"}, [](const Args& a) { return a.timing == "[a,b]"; }, "brackets are plain text"},
      {{"--report", "with space, and comma"},
       [](const Args& a) { return a.report == "with space, and comma"; },
       "blanks and commas are plain text"},
      {{"--dump-state", "\xC3\xA9t\xC3\xA9.json"},
       [](const Args& a) { return a.dump_state == "\xC3\xA9t\xC3\xA9.json"; },
       "UTF-8 text"},
      {{"--output", "./stdout"}, [](const Args& a) { return a.output == "./stdout"; }, "taken unchanged"},
      {{"--resolution-strategy", "multi-slot"},
       [](const Args& a) { return a.resolution_strategy == "multi-slot"; },
       "strategy judged later"},
  };
  for (const auto& c : cases) {
    // Each case is parsed with the required options in front.
    const Args a = parsed(with_required(c.more));
    EXPECT_TRUE(c.holds(a)) << c.what;
  }
  // The required options take the same rules: an empty text after '=' for --json, and a lone
  // hyphen as the --dylib path.
  EXPECT_EQ(parsed({"--json=", "--dylib", "-"}).json, "");
}

struct Refused {
  Argv args;
  // A piece of text that must appear somewhere in the exit's message.
  std::string key;  // part of the message
};

TEST(ArgsTest, UsageErrorsEndWithStatus2OnStandardErrorWithUsageAndHint) {
  // "-1" and "-.5" given as a separate value count as option-like, so the option reports a missing
  // value. After '=' the same text is a value, and "-1" is then not a decimal number. A number
  // beyond u64, such as 99999999999999999999999, is reported against the option's bound, not as
  // bad text. A repeat is refused even when its value is the same. An invalid byte is shown
  // escaped as \x{..}. An error to the left of --help wins over it.
  const std::vector<Refused> cases = {
      {{}, "the following required options were not provided: --json, --dylib"},
      {{"--json", "g.json"}, "the following required option was not provided: --dylib"},
      {{"--dylib", "b.so", "--fifo"}, "the following required option was not provided: --json"},
      {with_required({"--workers", "abc"}), "invalid value 'abc' for '--workers': expected a decimal number"},
      {with_required({"--workers", "1.5"}), "invalid value '1.5' for '--workers': expected a decimal number"},
      {with_required({"--workers=+1"}), "invalid value '+1' for '--workers': expected a decimal number"},
      {with_required({"--workers=0x10"}), "invalid value '0x10' for '--workers': expected a decimal number"},
      {with_required({"--workers", " 1"}), "invalid value ' 1' for '--workers': expected a decimal number"},
      {with_required({"--workers="}), "invalid value '' for '--workers': expected a decimal number"},
      {with_required({"--max-runtime", "-1"}), "option '--max-runtime' needs a value MAX_RUNTIME"},
      {with_required({"--max-runtime=-1"}), "invalid value '-1' for '--max-runtime': expected a decimal number"},
      {with_required({"--spin-iterations", "4294967296"}),
       "invalid value '4294967296' for '--spin-iterations': at most 65536"},
      {with_required({"--spin-wait-yield-iters", "4294967296"}),
       "invalid value '4294967296' for '--spin-wait-yield-iters': at most 4294967295"},
      {with_required({"--spin-iterations", "65537"}), "invalid value '65537' for '--spin-iterations': at most 65536"},
      {with_required({"--batching-size", "18446744073709551615"}),
       "invalid value '18446744073709551615' for '--batching-size': at most 65536"},
      {with_required({"--recv-pool-size", "65537"}), "invalid value '65537' for '--recv-pool-size': at most 65536"},
      {with_required({"--spin-wait-park-ns", "18446744073709551615"}),
       "invalid value '18446744073709551615' for '--spin-wait-park-ns': at most 60000000000"},
      {with_required({"--max-runtime", "18446744073709551616"}),
       "invalid value '18446744073709551616' for '--max-runtime': at most 18446744073709551615"},
      {with_required({"--record-frame=18446744073709551616"}),
       "invalid value '18446744073709551616' for '--record-frame': at most 18446744073709551615"},
      {with_required({"--workers", "4097"}), "invalid value '4097' for '--workers': at most 4096"},
      {with_required({"--system-threads", "4097"}), "invalid value '4097' for '--system-threads': at most 4096"},
      {with_required({"--receiver-threads", "4097"}), "invalid value '4097' for '--receiver-threads': at most 4096"},
      {with_required({"--workers", "99999999999999999999999"}),
       "invalid value '99999999999999999999999' for '--workers': at most 4096"},
      {with_required({"--batch-queue-capacity", "1048577"}),
       "invalid value '1048577' for '--batch-queue-capacity': at most 1048576"},
      {with_required({"--max-streams", "x"}), "invalid value 'x' for '--max-streams': expected a decimal number"},
      {with_required({"--fifo", "--fifo"}), "option '--fifo' given more than once"},
      {with_required({"--workers", "1", "--workers", "2"}), "option '--workers' given more than once"},
      {with_required({"--workers", "1", "--workers", "1"}), "option '--workers' given more than once"},
      {with_required({"--json", "g.json"}), "option '--json' given more than once"},
      {with_required({"--max-frames", "1", "--max-streams", "2"}),
       "option '--max-streams' (the same as '--max-frames') given more than once"},
      {with_required({"--fifo=true"}), "option '--fifo' takes no value"},
      {with_required({"--record="}), "option '--record' takes no value"},
      {with_required({"--bogus"}), "unknown option '--bogus'"},
      {with_required({"--bogus=1"}), "unknown option '--bogus'"},
      {with_required({"--Workers", "1"}), "unknown option '--Workers'"},
      {with_required({"--work", "1"}), "unknown option '--work'"},
      {with_required({"-w"}), "unknown option '-w'"},
      {with_required({"graph.json"}), "unexpected argument 'graph.json'"},
      {with_required({"-"}), "unexpected argument '-'"},
      {with_required({"--"}), "unexpected argument '--'"},
      {with_required({"--output"}), "option '--output' needs a value FILE"},
      {with_required({"--output", "--fifo"}), "option '--output' needs a value FILE"},
      {with_required({"--output", "-.5"}), "option '--output' needs a value FILE"},
      {with_required({"--output", "\xFFx"}), "argument \"\\x{ff}x\" is not valid UTF-8"},
      {{"--json=\xC3", "--help"}, "argument \"--json=\\x{c3}\" is not valid UTF-8"},
      {with_required({"\xFF", "--help"}), "argument \"\\x{ff}\" is not valid UTF-8"},
      {with_required({"--help=1"}), "option '--help' takes no value"},
      {with_required({"--bogus", "--help"}), "unknown option '--bogus'"},
  };
  // Every refusal must leave with status 2 on stderr and contain its key, the usage line and the
  // "--help" hint.
  for (const auto& c : cases) {
    const auto r = parse(c.args);
    ASSERT_FALSE(r.has_value()) << c.key;
    EXPECT_EQ(r.error().status, 2) << c.key;
    EXPECT_EQ(r.error().stream, OutStream::Stderr) << c.key;
    EXPECT_NE(r.error().text.find(c.key), std::string::npos) << r.error().text;
    EXPECT_NE(r.error().text.find(kUsage), std::string::npos) << r.error().text;
    EXPECT_NE(r.error().text.find("--help"), std::string::npos) << r.error().text;
  }
}

// Two outputs on one file would leave one of them lost; an output on an input is created (and
// truncated) before the input is read.
TEST(ArgsTest, RunFilesThatAreOneFileAreAUsageError) {
  TempDir dir("quarn-args");
  const std::string graph = (dir / "g.json").string();
  std::ofstream(graph) << "{}";
  // A symbolic link and a hard link both name the --json file by another path, so the check must
  // find the one file behind different texts.
  ASSERT_EQ(::symlink(graph.c_str(), (dir / "link.json").c_str()), 0);
  ASSERT_EQ(::link(graph.c_str(), (dir / "hard.json").c_str()), 0);
  // Links whose targets do not exist yet name those targets.
  ASSERT_EQ(::symlink("t.txt", (dir / "dangling.json").c_str()), 0);
  ASSERT_EQ(::symlink("dangling.json", (dir / "chained.json").c_str()), 0);
  // A link given as an absolute path, to the place where --record will write beside x.txt.
  ASSERT_EQ(::symlink((dir / "x_sched.csv").c_str(), (dir / "absolute.log").c_str()), 0);
  std::filesystem::create_directory(dir / "sub");
  // Resolved from `sub`, "../g.json" leads back to the --json file.
  ASSERT_EQ(::symlink("../g.json", (dir / "sub" / "up.json").c_str()), 0);
  // An existing snapshot name that is a link to another output.
  ASSERT_EQ(::symlink("late.txt", (dir / "snap.json.3").c_str()), 0);
  const std::string d = dir.path().string();
  // Builds a run whose --json is the real graph and whose --dylib is a path in `dir` that does not
  // exist.
  auto in_dir = [&](Argv more) {
    Argv args{"--json", graph, "--dylib", d + "/bridge.so"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  // The record is written beside --timing with "_sched" and ".csv" in place of the extension:
  // timing t.txt gives t_sched.csv. --dump-state s makes snapshots s.1, s.2 and so on. The last
  // case shows a snapshot number counts against the --json file too: dump-state g.json writes
  // g.json.2, which is the input here.
  const std::vector<Refused> refused = {
      {in_dir({"--timing", d + "/x", "--report", d + "/x"}), "'--timing' and '--report' name the same file '"},
      {in_dir({"--output", d + "/x", "--timing", d + "/x"}), "'--output' and '--timing' name the same file '"},
      {in_dir({"--report", d + "/x", "--dump-state", d + "/./x"}),
       "'--report' and '--dump-state' name the same file '" + d + "/./x'"},
      {in_dir({"--dump-state", d + "/sub/../x", "--output", d + "/x"}), "'--output' and '--dump-state' name the same"},
      {in_dir({"--output", graph}), "'--output' would write over the '--json' file '" + graph + "'"},
      {in_dir({"--report", d + "/link.json"}), "'--report' would write over the '--json' file"},
      {in_dir({"--timing", d + "/hard.json"}), "'--timing' would write over the '--json' file"},
      {in_dir({"--dump-state", d + "/bridge.so"}), "'--dump-state' would write over the '--dylib' file"},
      // The record goes beside the statistics as "{label}_sched.csv".
      {in_dir({"--timing", d + "/t.txt", "--record", "--report", d + "/t_sched.csv"}),
       "'--report' and '--record' name the same file '" + d + "/t_sched.csv'"},
      {in_dir({"--timing", d + "/t.txt", "--report", d + "/dangling.json"}),
       "'--timing' and '--report' name the same file '" + d + "/dangling.json'"},
      {in_dir({"--report", d + "/chained.json", "--output", d + "/t.txt"}), "'--output' and '--report' name the same"},
      {in_dir({"--timing", d + "/x.txt", "--record", "--output", d + "/absolute.log"}),
       "'--output' and '--record' name the same file '" + d + "/x_sched.csv'"},
      {in_dir({"--timing", d + "/sub/up.json"}), "'--timing' would write over the '--json' file"},
      // The numbered snapshots of --dump-state are outputs too.
      {in_dir({"--timing", d + "/snap.json.1", "--dump-state", d + "/snap.json"}),
       "'--timing' and the '--dump-state' snapshot 'snap.json.1' name the same file '" + d + "/snap.json.1'"},
      {in_dir({"--dump-state", d + "/sub/../snap.json", "--output", d + "/sub/../snap.json.12"}),
       "'--output' and the '--dump-state' snapshot 'snap.json.12' name the same file"},
      {in_dir({"--report", d + "/late.txt", "--dump-state", d + "/snap.json"}),
       "'--report' and the '--dump-state' snapshot 'snap.json.3' name the same file '" + d + "/late.txt'"},
      {{"--json", d + "/g.json.2", "--dylib", d + "/bridge.so", "--dump-state", d + "/g.json"},
       "the '--dump-state' snapshot 'g.json.2' would write over the '--json' file '" + d + "/g.json.2'"},
  };
  // A case that was accepted is reported by its key and skipped, so one miss does not hide the
  // rest.
  for (const auto& c : refused) {
    const auto r = parse(c.args);
    if (r.has_value()) {
      ADD_FAILURE() << "accepted: " << c.key;
      continue;
    }
    EXPECT_EQ(r.error().status, 2) << c.key;
    EXPECT_NE(r.error().text.find(c.key), std::string::npos) << r.error().text;
    EXPECT_NE(r.error().text.find(kUsage), std::string::npos) << r.error().text;
  }
  // Distinct files, and files that are no regular files (writing them replaces nothing), pass.
  const std::vector<Argv> accepted = {
      in_dir({"--timing", d + "/t.txt", "--report", d + "/r.json", "--dump-state", d + "/s.json", "--output",
              d + "/o.log", "--record"}),
      in_dir({"--timing", "/dev/null", "--report", "/dev/null", "--output", "/dev/null"}),
      in_dir({"--timing", d + "/t.txt", "--record", "--report", d + "/t.csv"}),
      in_dir({"--output", "stdout", "--report", d + "/stdout"}),
      // Names no snapshot takes: a leading zero, no number, the stem without its dot.
      in_dir({"--dump-state", d + "/snap.json", "--timing", d + "/snap.json.01", "--report", d + "/snap.json.x",
              "--output", d + "/snap.json1"}),
  };
  for (const Argv& args : accepted) {
    const auto r = parse(args);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
  }
}

// The exact layout is the program name and a colon before the message, then the usage line, then
// the hint, each ending with a newline.
TEST(ArgsTest, UsageErrorTextIsMessageUsageLineAndHint) {
  const auto r = parse({"--json", "g.json"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text,
            "quarn-core: the following required option was not provided: --dylib\n"
            "Usage: quarn-core [OPTIONS] --json FILE --dylib FILE\n"
            "Run with --help for more information.\n");
}

TEST(ArgsTest, VersionPrintsNameAndVersionWithStatus0) {
  // --version or -V wins even when the required options are missing and ahead of a later unknown
  // option, in either spelling.
  for (const Argv& args :
       {Argv{"--version"}, Argv{"-V"}, Argv{"--workers", "2", "--version", "--bogus"}, with_required({"-V"})}) {
    const auto r = parse(args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, 0);
    EXPECT_EQ(r.error().stream, OutStream::Stdout);
    EXPECT_EQ(r.error().text, "quarn-core 1.2.0\n");
  }
}

TEST(ArgsTest, HelpListsEveryOptionInTableOrderAndNoAlias) {
  // The first of an error, --help and --version from the left wins.
  for (const Argv& args : {Argv{"--help"}, Argv{"-h"}, Argv{"--help", "--bogus"}, Argv{"--help", "--workers=x"},
                           Argv{"-h", "\xFF"}, with_required({"--help"})}) {
    const auto r = parse(args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, 0);
    EXPECT_EQ(r.error().stream, OutStream::Stdout);
    EXPECT_EQ(r.error().text, help_text());
  }
  const std::string help = help_text();
  EXPECT_NE(help.find("Low-latency streaming task-graph runtime for MIMO consumer-producer pipelines"),
            std::string::npos);
  EXPECT_NE(help.find(kUsage), std::string::npos);
  // "--record " keeps its trailing space so it cannot match the start of "--record-frame".
  const std::vector<std::string> options = {"--json FILE",
                                            "--dylib FILE",
                                            "--workers CORES=1",
                                            "--core-offset CORE_OFFSET=1",
                                            "--system-threads SYSTEM_THREADS=1",
                                            "--receiver-threads RECEIVER_THREADS=1",
                                            "--max-runtime MAX_RUNTIME=0",
                                            "--output FILE=stdout",
                                            "--fifo",
                                            "--custom",
                                            "--inits",
                                            "--debug",
                                            "--slots SLOTS=1",
                                            "--max-frames MAX_FRAMES=1",
                                            "--timing FILE",
                                            "--dump-state FILE",
                                            "--record ",
                                            "--record-frame FRAME_ID",
                                            "--use-rdtsc",
                                            "--batching-size BATCHING_SIZE=1",
                                            "--batching-limit BATCHING_LIMIT=10",
                                            "--slot-priority",
                                            "--coalesce-barriers",
                                            "--inline-continuation",
                                            "--no-fanout-bulk",
                                            "--exclude-frames EXCLUDE_FRAMES=0",
                                            "--report FILE",
                                            "--batch-queue-capacity N=65536",
                                            "--spin-iterations N=32",
                                            "--sched-flush-threshold N=32",
                                            "--socket-recv-buf-bytes BYTES=16777216",
                                            "--recv-pool-size N=1024",
                                            "--spin-wait-spin-iters N=64",
                                            "--spin-wait-yield-iters N=256",
                                            "--spin-wait-park-ns NS=100",
                                            "--resolution-strategy STRATEGY=multi-slot-batch"};
  // The table has 36 options, so a list that lost or gained one fails here first.
  ASSERT_EQ(options.size(), 36u);
  std::size_t at = 0;
  for (const auto& o : options) {
    // Each search starts just past the previous match, so an entry found only earlier in the text
    // counts as out of order.
    const auto found = help.find(o, at);
    ASSERT_NE(found, std::string::npos) << o << " missing or out of order in\n" << help;
    at = found + o.size();
  }
  for (const char* alias : {"--max-streams", "--record-stream", "--exclude-streams"})
    EXPECT_EQ(help.find(alias), std::string::npos) << alias;
  // The bounds of the options whose values size a table, a loop or a wait.
  EXPECT_NE(help.find("At most 4096"), std::string::npos);
  EXPECT_NE(help.find("ring-buffer (at most 1048576)"), std::string::npos);
  EXPECT_NE(help.find("batch before processing (at most 65536)"), std::string::npos);
  EXPECT_NE(help.find("resolution threads (at most 65536)"), std::string::npos);
  EXPECT_NE(help.find("per receiver thread (at most 65536)"), std::string::npos);
  EXPECT_NE(help.find("in nanoseconds (at most 60000000000)"), std::string::npos);
  EXPECT_NE(help.find("while the run is live \u2014 useful for diagnosing wedged runs"), std::string::npos);
  EXPECT_NE(help.find("Spin iterations before blocking recv in resolution threads"), std::string::npos);
}

TEST(ArgsTest, ReadingAFieldUnderAnotherKindIsFatal) {
  // check_field_kind passes when the kind asked for matches the field's declared kind. On a
  // mismatch it throws base::FatalError naming both kinds: workers is declared a word,
  // spin_wait_park_ns a u64 and fifo a flag.
  EXPECT_NO_THROW(detail::check_field_kind("workers", ValueKind::Word));
  EXPECT_NO_THROW(detail::check_field_kind("spin_wait_park_ns", ValueKind::U64));
  EXPECT_EQ(
      quarn_testing::message_thrown<base::FatalError>([] { detail::check_field_kind("workers", ValueKind::U32); }),
      "Mismatch between definition and access of `workers`. declared as word, read as u32");
  EXPECT_EQ(quarn_testing::message_thrown<base::FatalError>([] { detail::check_field_kind("fifo", ValueKind::Text); }),
            "Mismatch between definition and access of `fifo`. declared as flag, read as text");
}

TEST(ArgsTest, ArgcArgvFormParsesLikeTheList) {
  // The argc/argv form also takes the program name as its first element and must give the same
  // result as the list form.
  const char* argv[] = {"quarn-core", "--json", "g.json", "--dylib", "b.so", "--workers=9"};
  const auto r = parse_args(6, argv);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->workers, 9u);
}

}  // namespace
}  // namespace quarn_core::bin
