/*
 * Parses the command line in two passes. A tokenizer of its own checks every argument against the
 * option table (valid UTF-8, a known name or alias, a value where one is needed, no repeats,
 * numbers in range) and throws UsageError at the first problem. Only after that are the checked
 * options handed to CLI11 in one plain form, and CLI11 collects the values and builds the help
 * text from the same table. Every option, given or defaulted, is then stored under its field name
 * and read into Args, and each read checks that the field's declared kind matches the kind it is
 * read as. A UsageError becomes a ParseExit with kUsageExitStatus on stderr, while --help and
 * --version give status 0 on stdout.
 */
#include "bin/args.hpp"

#include "bin/startup.hpp"

#include "base/fatal.hpp"
#include "quarn_types/text_forms.hpp"
#include "quarn_types/utf8.hpp"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <map>
#include <memory>

namespace quarn_core::bin {
namespace {

// One row of the option table. The row drives tokenize, the CLI11 registration, the default values
// and the number checks.
struct OptionDef {
  std::string_view name;        // long name with its leading "--"
  std::string_view value_name;  // empty for a flag
  ValueKind kind;
  std::optional<std::string_view> default_text;  // parsed like a given value
  bool required;
  std::string_view alias;  // hidden alias, accepted and never listed; empty when none
  std::string_view help;
  // Example: the --workers row passes kMaxWorkers, so a value above it is refused even though it
  // fits in a size_t.
  std::uint64_t max = 0;  // largest accepted number; 0: the kind's own range
};

using K = ValueKind;
constexpr std::nullopt_t kNone = std::nullopt;

// The option table, in the program's order.
const std::array<OptionDef, 36> kOptions{{
    {"--json", "FILE", K::Text, kNone, true, "", ""},
    {"--dylib", "FILE", K::Text, kNone, true, "", ""},
    {"--workers", "CORES", K::Word, "1", false, "", "At most 4096", kMaxWorkers},
    {"--core-offset", "CORE_OFFSET", K::Word, "1", false, "", ""},
    {"--system-threads", "SYSTEM_THREADS", K::Word, "1", false, "",
     "Number of threads for resolution operation (at most 4096)", kMaxWorkers},
    {"--receiver-threads", "RECEIVER_THREADS", K::Word, "1", false, "", "At most 4096", kMaxWorkers},
    {"--max-runtime", "MAX_RUNTIME", K::U64, "0", false, "", ""},
    {"--output", "FILE", K::Text, "stdout", false, "", ""},
    {"--fifo", "", K::Flag, kNone, false, "", "Enable fifo scheduler"},
    {"--custom", "", K::Flag, kNone, false, "", "Enable custom lock-free priority scheduler"},
    {"--inits", "", K::Flag, kNone, false, "", "Print Initializations to stdout"},
    {"--debug", "", K::Flag, kNone, false, "", "Enable Debug Printing"},
    {"--slots", "SLOTS", K::Word, "1", false, "", "Concurrent in-flight frames"},
    {"--max-frames", "MAX_FRAMES", K::Word, "1", false, "--max-streams", "Total frames to process"},
    {"--timing", "FILE", K::OptionalText, kNone, false, "", "Enable timing"},
    {"--dump-state", "FILE", K::OptionalText, kNone, false, "",
     "Write a runtime state snapshot (JSON) to FILE at shutdown; on Unix, SIGUSR1 additionally writes numbered "
     "snapshots (FILE.1, FILE.2, ...) while the run is live \u2014 useful for diagnosing wedged runs"},
    {"--record", "", K::Flag, kNone, false, "", "Enable scheduler recording"},
    {"--record-frame", "FRAME_ID", K::OptionalWord, kNone, false, "--record-stream",
     "Record only a specific frame (memory optimization)"},
    {"--use-rdtsc", "", K::Flag, kNone, false, "", "Use rdtsc for timing"},
    {"--batching-size", "BATCHING_SIZE", K::Word, "1", false, "",
     "Number of completed tasks to batch before processing (at most 65536)", kMaxBatchingSize},
    {"--batching-limit", "BATCHING_LIMIT", K::U64, "10", false, "", "Maximum time to wait for batch in microseconds"},
    {"--slot-priority", "", K::Flag, kNone, false, "",
     "Enable slot-priority processing (process slots sequentially with automatic round-robin for better cache "
     "locality)"},
    {"--coalesce-barriers", "", K::Flag, kNone, false, "",
     "Coalesce barrier fan-outs into bulk tasks (min(N, workers) tasks instead of N). Only enable for fine-grained "
     "workloads where per-task compute << spawn overhead (e.g. wavefront). Disabled by default to avoid serialising "
     "coarse-grained tasks (MIMO, PageRank)."},
    {"--inline-continuation", "", K::Flag, kNone, false, "",
     "Reserve one ready successor for inline execution on the completing worker thread instead of spawning via the "
     "scheduler. Eliminates scheduler round-trip for chain-dominant graphs (factor=1 chains). Disabled by default; "
     "must NOT enable for coarse-grained workloads (MIMO) where serialising a successor increases latency."},
    {"--no-fanout-bulk", "", K::Flag, kNone, false, "",
     "Disable 1:1 fanout-bulk dispatch (Upgrade 5). Produces bit-identical output to the per-cell path. Use for "
     "correctness verification."},
    {"--exclude-frames", "EXCLUDE_FRAMES", K::Word, "0", false, "--exclude-streams",
     "Number of initial frames to exclude from timing statistics (for steady-state measurement)"},
    {"--report", "FILE", K::OptionalText, kNone, false, "", "Write JSON performance report to FILE"},
    {"--batch-queue-capacity", "N", K::Word, "65536", false, "",
     "Capacity of the lock-free task-completion ring-buffer (at most 1048576)", kMaxBatchQueueCapacity},
    {"--spin-iterations", "N", K::U32, "32", false, "",
     "Spin iterations before blocking recv in resolution threads (at most 65536)", kMaxSpinIterations},
    {"--sched-flush-threshold", "N", K::Word, "32", false, "",
     "Flush accumulated successors to workers every N items during batch processing"},
    {"--socket-recv-buf-bytes", "BYTES", K::Word, "16777216", false, "",
     "UDP socket kernel receive buffer size in bytes"},
    {"--recv-pool-size", "N", K::Word, "1024", false, "",
     "Pre-allocated packet buffer pool size per receiver thread (at most 65536)", kMaxRecvPoolSize},
    {"--spin-wait-spin-iters", "N", K::U32, "64", false, "",
     "spin_wait: iterations of spin_loop() before switching to yield_now()"},
    {"--spin-wait-yield-iters", "N", K::U32, "256", false, "",
     "spin_wait: iterations of yield_now() before switching to park_timeout()"},
    {"--spin-wait-park-ns", "NS", K::U64, "100", false, "",
     "spin_wait: park_timeout duration in nanoseconds (at most 60000000000)", kMaxSpinWaitParkNs},
    {"--resolution-strategy", "STRATEGY", K::Text, "multi-slot-batch", false, "",
     "Resolution strategy to use. Available: multi-slot-batch"},
}};

// The help formatter and with_usage both use this line, so --help and every error message show the
// same usage.
constexpr std::string_view kUsageLine = "Usage: quarn-core [OPTIONS] --json FILE --dylib FILE";

// A usage error on its way out of the parser; its text is the message without the usage line.
struct UsageError {
  std::string message;
};

// Example: "--max-frames" becomes "max_frames". The name must start with "--", because two
// characters are dropped without a check.
std::string field_name(std::string_view option) {
  std::string out(option.substr(2));
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

// An alias finds its main row: "--max-streams" gives the --max-frames row. Aliases are never
// registered with CLI11, which only ever sees def->name.
const OptionDef* find_option(std::string_view name) {
  for (const auto& def : kOptions)
    if (def.name == name || (!def.alias.empty() && def.alias == name)) return &def;
  return nullptr;
}

// A linear search that rebuilds each row's field name; nullptr when the field is unknown.
const OptionDef* find_field(std::string_view field) {
  for (const auto& def : kOptions)
    if (field_name(def.name) == field) return &def;
  return nullptr;
}

// The range used when a row's max is 0. Word kinds are bounded by size_t so that the later cast to
// size_t cannot cut the value.
std::uint64_t kind_max(ValueKind kind) {
  switch (kind) {
    case ValueKind::U32: return std::numeric_limits<std::uint32_t>::max();
    case ValueKind::Word:
    case ValueKind::OptionalWord: return std::numeric_limits<std::size_t>::max();
    default: return std::numeric_limits<std::uint64_t>::max();
  }
}

bool is_number_kind(ValueKind kind) {
  return kind == ValueKind::Word || kind == ValueKind::OptionalWord || kind == ValueKind::U64 || kind == ValueKind::U32;
}

// Strict decimal: ASCII digits only (no sign, blank, base prefix or fraction), within the range.
std::uint64_t parse_number(const OptionDef& def, std::string_view shown_name, std::string_view text) {
  // Rejects "", "+5", " 5", "0x10" and "1.5" with their own message, before from_chars could stop
  // early at a non-digit.
  const bool digits_only =
      !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits_only)
    throw UsageError{fmt::format("invalid value '{}' for '{}': expected a decimal number", text, shown_name)};
  const std::uint64_t max = def.max != 0 ? def.max : kind_max(def.kind);
  std::uint64_t value = 0;
  // Too many digits for 64 bits gives result_out_of_range, and that is reported like any value
  // above max. Example: "99999999999999999999" for --max-runtime gets "at most
  // 18446744073709551615".
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > max)
    throw UsageError{fmt::format("invalid value '{}' for '{}': at most {}", text, shown_name, max)};
  return value;
}

std::string with_usage(std::string_view message) {
  return fmt::format("{}: {}\n{}\nRun with --help for more information.\n", kProgramName, message, kUsageLine);
}

// CLI11's formatter with this program's usage line (CLI11's own names no required option).
class HelpFormatter : public CLI::Formatter {
 public:
  // CLI11 passes the app and name; both are ignored and the fixed line is returned.
  std::string make_usage(const CLI::App*, std::string) const override { return std::string(kUsageLine) + "\n"; }
};

// Help and defaults come from the table; -V/--version is registered only so that help lists it,
// because tokenize answers --version before CLI11 parses anything.
std::unique_ptr<CLI::App> build_command() {
  auto app = std::make_unique<CLI::App>(std::string(kAboutText), std::string(kProgramName));
  app->formatter(std::make_shared<HelpFormatter>());
  app->set_version_flag("-V,--version", fmt::format("{} {}", kProgramName, kProgramVersion),
                        "Print version information and exit");
  for (const auto& def : kOptions) {
    CLI::Option* opt =
        def.kind == ValueKind::Flag ? app->add_flag(std::string(def.name)) : app->add_option(std::string(def.name));
    opt->description(std::string(def.help));
    if (def.kind != ValueKind::Flag) {
      opt->type_name(std::string(def.value_name));
      if (def.default_text) opt->default_str(std::string(*def.default_text));
    }
    if (def.required) opt->required();
  }
  return app;
}

// A flag's token has no value; every other token has its value here, and a number's value has
// already been checked.
struct Token {
  const OptionDef* def;
  std::optional<std::string> value;
};

enum class Early { None, Help, Version };

// Reads the argument list left to right; the first error, --help or --version wins.
Early tokenize(std::span<const std::string> argv, std::vector<Token>& tokens) {
  // Each argument is checked for UTF-8 before it is compared or printed; an invalid one is shown
  // in escaped form by write_debug_str.
  auto checked = [&](std::size_t i) -> const std::string& {
    if (!quarn_types::is_valid_utf8(argv[i])) {
      std::string shown;
      quarn_types::write_debug_str(shown, argv[i]);
      throw UsageError{fmt::format("argument {} is not valid UTF-8", shown)};
    }
    return argv[i];
  };
  // Index 0 is the program name and is skipped.
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = checked(i);
    // --help or --version ends the scan at once: arguments after them are never checked, while any
    // error before them has already thrown.
    if (arg == "-h" || arg == "--help") return Early::Help;
    if (arg == "-V" || arg == "--version") return Early::Version;
    // Only something after "--" counts as a long option. A bare "--" has size 2 and falls through
    // to the "unexpected argument" error, because the unknown-option test excludes it.
    if (arg.size() > 2 && arg.starts_with("--")) {
      const auto eq = arg.find('=');
      const std::string name = arg.substr(0, eq);
      // "--help=x" needs its own refusal because find_option does not know --help or --version.
      if (name == "--help" || name == "--version") throw UsageError{fmt::format("option '{}' takes no value", name)};
      const OptionDef* def = find_option(name);
      if (def == nullptr) throw UsageError{fmt::format("unknown option '{}'", name)};
      Token token{def, std::nullopt};
      if (def->kind == ValueKind::Flag) {
        if (eq != std::string::npos) throw UsageError{fmt::format("option '{}' takes no value", name)};
      } else if (eq != std::string::npos) {
        token.value = arg.substr(eq + 1);
      } else if (i + 1 < argv.size() && !(argv[i + 1].size() > 1 && argv[i + 1].front() == '-')) {
        token.value = checked(++i);
      } else {
        throw UsageError{
            fmt::format("option '{0}' needs a value {1} (a value that begins with '-' is given as "
                        "{0}=VALUE)",
                        name, def->value_name)};
      }
      // A repeat is caught under any spelling: "--max-frames 2 --max-streams 3" gives "option
      // '--max-streams' (the same as '--max-frames') given more than once".
      for (const Token& seen : tokens) {
        if (seen.def != def) continue;
        if (name != def->name)
          throw UsageError{fmt::format("option '{}' (the same as '{}') given more than once", name, def->name)};
        throw UsageError{fmt::format("option '{}' given more than once", name)};
      }
      // Checked here so that the error names the spelling the user typed, alias included; the
      // result is thrown away and parsed again in read_args.
      if (token.value && is_number_kind(def->kind)) (void)parse_number(*def, name, *token.value);
      tokens.push_back(std::move(token));
      continue;
    }
    // No positional arguments are accepted: "-x" is an unknown option and any bare word is
    // unexpected.
    if (arg.size() > 1 && arg.front() == '-' && arg != "--") throw UsageError{fmt::format("unknown option '{}'", arg)};
    throw UsageError{fmt::format("unexpected argument '{}'", arg)};
  }
  return Early::None;
}

// The parsed options: the given value or the default text of every option that has one.
using Values = std::map<std::string, std::optional<std::string>, std::less<>>;

// A kind mismatch or an unknown field is a programming error and ends the process through
// check_field_kind. A field without a value gives nullptr for the optional kinds and a usage error
// for the others.
const std::string* value_of(const Values& values, std::string_view field, ValueKind kind) {
  detail::check_field_kind(field, kind);
  const auto it = values.find(field);
  if (it == values.end() || !it->second) {
    if (kind == ValueKind::OptionalText || kind == ValueKind::OptionalWord) return nullptr;
    throw UsageError{fmt::format("The following required argument was not provided: {}", field)};
  }
  return &*it->second;
}

std::string read_text(const Values& v, std::string_view field) { return *value_of(v, field, ValueKind::Text); }

std::optional<std::string> read_optional_text(const Values& v, std::string_view field) {
  const std::string* s = value_of(v, field, ValueKind::OptionalText);
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

// find_field cannot return null here: the caller's value_of call is evaluated first, and its
// check_field_kind has already stopped the process on an unknown field.
std::uint64_t number(std::string_view field, const std::string& text) {
  const OptionDef& def = *find_field(field);
  return parse_number(def, def.name, text);
}

std::size_t read_word(const Values& v, std::string_view field) {
  // parse_number has bounded the value by size_t's range or a smaller row max, so the cast keeps
  // it whole.
  return static_cast<std::size_t>(number(field, *value_of(v, field, ValueKind::Word)));
}

std::optional<std::size_t> read_optional_word(const Values& v, std::string_view field) {
  const std::string* s = value_of(v, field, ValueKind::OptionalWord);
  return s ? std::optional<std::size_t>(static_cast<std::size_t>(number(field, *s))) : std::nullopt;
}

std::uint64_t read_u64(const Values& v, std::string_view field) {
  return number(field, *value_of(v, field, ValueKind::U64));
}

std::uint32_t read_u32(const Values& v, std::string_view field) {
  // The bound for a U32 row is uint32's range or the row's own max.
  return static_cast<std::uint32_t>(number(field, *value_of(v, field, ValueKind::U32)));
}

// parse_args stores every flag as "true" or "false", so a flag always has a value here.
bool read_flag(const Values& v, std::string_view field) {
  const std::string* s = value_of(v, field, ValueKind::Flag);
  return *s == "true";
}

// Each field string is checked against the table when it is read; a misspelled or wrongly typed
// field stops the process on every run, not only when the option is given.
Args read_args(const Values& v) {
  Args a;
  a.json = read_text(v, "json");
  a.dylib = read_text(v, "dylib");
  a.workers = read_word(v, "workers");
  a.core_offset = read_word(v, "core_offset");
  a.system_threads = read_word(v, "system_threads");
  a.receiver_threads = read_word(v, "receiver_threads");
  a.max_runtime = read_u64(v, "max_runtime");
  a.output = read_text(v, "output");
  a.fifo = read_flag(v, "fifo");
  a.custom = read_flag(v, "custom");
  a.inits = read_flag(v, "inits");
  a.debug = read_flag(v, "debug");
  a.slots = read_word(v, "slots");
  a.max_frames = read_word(v, "max_frames");
  a.timing = read_optional_text(v, "timing");
  a.dump_state = read_optional_text(v, "dump_state");
  a.record = read_flag(v, "record");
  a.record_frame = read_optional_word(v, "record_frame");
  a.use_rdtsc = read_flag(v, "use_rdtsc");
  a.batching_size = read_word(v, "batching_size");
  a.batching_limit = read_u64(v, "batching_limit");
  a.slot_priority = read_flag(v, "slot_priority");
  a.coalesce_barriers = read_flag(v, "coalesce_barriers");
  a.inline_continuation = read_flag(v, "inline_continuation");
  a.no_fanout_bulk = read_flag(v, "no_fanout_bulk");
  a.exclude_frames = read_word(v, "exclude_frames");
  a.report = read_optional_text(v, "report");
  a.batch_queue_capacity = read_word(v, "batch_queue_capacity");
  a.spin_iterations = read_u32(v, "spin_iterations");
  a.sched_flush_threshold = read_word(v, "sched_flush_threshold");
  a.socket_recv_buf_bytes = read_word(v, "socket_recv_buf_bytes");
  a.recv_pool_size = read_word(v, "recv_pool_size");
  a.spin_wait_spin_iters = read_u32(v, "spin_wait_spin_iters");
  a.spin_wait_yield_iters = read_u32(v, "spin_wait_yield_iters");
  a.spin_wait_park_ns = read_u64(v, "spin_wait_park_ns");
  a.resolution_strategy = read_text(v, "resolution_strategy");
  return a;
}

// Used only in the kind-mismatch message.
std::string_view kind_name(ValueKind kind) {
  switch (kind) {
    case ValueKind::Text: return "text";
    case ValueKind::OptionalText: return "optional text";
    case ValueKind::Word: return "word";
    case ValueKind::OptionalWord: return "optional word";
    case ValueKind::U64: return "u64";
    case ValueKind::U32: return "u32";
    case ValueKind::Flag: return "flag";
  }
  return "?";
}

}  // namespace

namespace detail {
// base::fatal, not UsageError, because a mismatch means the table and the readers disagree,
// whatever the user typed.
void check_field_kind(std::string_view field, ValueKind kind) {
  const OptionDef* def = find_field(field);
  if (def == nullptr) base::fatal("Mismatch between definition and access of `{}`. {}", field, "no such option");
  if (def->kind != kind)
    base::fatal("Mismatch between definition and access of `{}`. {}", field,
                fmt::format("declared as {}, read as {}", kind_name(def->kind), kind_name(kind)));
}
}  // namespace detail

// Builds a fresh command each time; the text does not depend on any parse.
std::string help_text() { return build_command()->help(); }

tl::expected<Args, ParseExit> parse_args(std::span<const std::string> argv) {
  // Built before the try, so the Help case can use its help text.
  const auto app = build_command();
  try {
    std::vector<Token> tokens;
    switch (tokenize(argv, tokens)) {
      case Early::Help: return tl::unexpected(ParseExit{0, OutStream::Stdout, app->help()});
      case Early::Version:
        return tl::unexpected(ParseExit{0, OutStream::Stdout, fmt::format("{} {}\n", kProgramName, kProgramVersion)});
      case Early::None: break;
    }
    // All missing required options are named together, in table order: "the following required
    // options were not provided: --json, --dylib". This runs after the help check, so "--help"
    // works without them.
    std::vector<std::string_view> missing;
    for (const auto& def : kOptions) {
      if (!def.required) continue;
      if (std::none_of(tokens.begin(), tokens.end(), [&](const Token& t) { return t.def == &def; }))
        missing.push_back(def.name);
    }
    if (!missing.empty())
      throw UsageError{fmt::format("the following required option{} not provided: {}",
                                   missing.size() == 1 ? " was" : "s were", fmt::join(missing, ", "))};

    // Hand CLI11 the checked options in one plain form, in reverse order as it reads them. A
    // value always follows its option as a separate argument, which CLI11 takes unconditionally
    // (an empty value or one beginning with '-' included).
    std::vector<std::string> clean;
    // Within each token the value is pushed before the name, so once CLI11 reverses the list the
    // name comes first. Example: tokens [--json a, --fifo] give ["--fifo", "a", "--json"].
    for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) {
      if (it->value) clean.push_back(*it->value);
      clean.emplace_back(it->def->name);
    }
    app->parse(clean);

    Values values;
    for (const auto& def : kOptions) {
      // Looked up by main name; this is the only name CLI11 was given.
      const CLI::Option* opt = app->get_option(std::string(def.name));
      std::optional<std::string> value;
      if (def.kind == ValueKind::Flag) {
        // Flags are stored as text so that read_flag can read every flag the same way. An option
        // that is absent and has no default (such as --timing) stays nullopt.
        value = opt->count() > 0 ? "true" : "false";
      } else if (opt->count() > 0) {
        // At most one result, because repeats were refused in tokenize.
        value = opt->results().front();
      } else if (def.default_text) {
        value = std::string(*def.default_text);
      }
      values.emplace(field_name(def.name), std::move(value));
    }
    Args args = read_args(values);
    // A message from output_path_clash is reported like the parser's own usage errors.
    if (auto clash = output_path_clash(args)) throw UsageError{std::move(*clash)};
    return args;
  } catch (const UsageError& e) {
    return tl::unexpected(ParseExit{kUsageExitStatus, OutStream::Stderr, with_usage(e.message)});
  } catch (const CLI::ParseError& e) {
    // Not reached while the checks above hold; kept so that CLI11's own refusals stay usage errors.
    return tl::unexpected(ParseExit{kUsageExitStatus, OutStream::Stderr, with_usage(e.what())});
  }
}

// argv[0] is copied too; tokenize skips it.
tl::expected<Args, ParseExit> parse_args(int argc, const char* const* argv) {
  std::vector<std::string> list;
  list.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) list.emplace_back(argv[i]);
  return parse_args(std::span<const std::string>(list));
}

}  // namespace quarn_core::bin
