#pragma once
// The command line of the quarn-core program: the option record `Args` and its parser.
//
// The options are declared on CLI11, which gives the help and version texts and holds the parsed
// values. CLI11 alone is looser than this program's command line (it takes "--fifo=false", turns
// "0x10" into 16, lets "--output --fifo" give "--fifo" as the output path and takes the argument
// after an empty "--json="), so a thin layer of ours reads the argument list first and refuses,
// left to right: arguments that are not valid UTF-8, unknown options, a value for a flag, a
// missing value (a separate argument that begins with '-' and has more characters is never a
// value), an option given twice, and a value that is not a strict decimal number of its kind.
// It also maps the hidden aliases onto their options, so that CLI11 never lists them. Last, two
// of the run's files that are one (two outputs, or an output and an input) are a usage error
// (output_path_clash, bin/startup.hpp).
//
// `parse_args` never ends the process: it gives the parsed record, or the text to print, its
// stream and the exit status (0 for --help and --version, 2 for a usage error).

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_core::bin {

// One field per option, in the order of the option table (which is also the help order). A
// default-constructed record holds the table's defaults (the required texts empty); the parser
// itself takes the defaults from the table, and a test keeps the two equal.
struct Args {
  std::string json = {};
  std::string dylib = {};
  std::size_t workers = 1;
  std::size_t core_offset = 1;
  std::size_t system_threads = 1;
  std::size_t receiver_threads = 1;
  std::uint64_t max_runtime = 0;
  std::string output = "stdout";
  bool fifo = false;
  bool custom = false;
  bool inits = false;
  bool debug = false;
  std::size_t slots = 1;
  std::size_t max_frames = 1;
  std::optional<std::string> timing = {};
  std::optional<std::string> dump_state = {};
  bool record = false;
  std::optional<std::size_t> record_frame = {};
  bool use_rdtsc = false;
  std::size_t batching_size = 1;
  std::uint64_t batching_limit = 10;
  bool slot_priority = false;
  bool coalesce_barriers = false;
  bool inline_continuation = false;
  bool no_fanout_bulk = false;
  std::size_t exclude_frames = 0;
  std::optional<std::string> report = {};
  std::size_t batch_queue_capacity = 65536;
  std::uint32_t spin_iterations = 32;
  std::size_t sched_flush_threshold = 32;
  std::size_t socket_recv_buf_bytes = 16777216;
  std::size_t recv_pool_size = 1024;
  std::uint32_t spin_wait_spin_iters = 64;
  std::uint32_t spin_wait_yield_iters = 256;
  std::uint64_t spin_wait_park_ns = 100;
  std::string resolution_strategy = "multi-slot-batch";

  friend bool operator==(const Args&, const Args&) = default;
};

// Largest accepted --workers, --system-threads and --receiver-threads: a worker range allocates one
// map entry per worker and the task recorder one queue per thread, so an absurd count would end in
// an allocation failure instead of a usage error.
inline constexpr std::size_t kMaxWorkers = 4096;
// Largest accepted --batch-queue-capacity: the completion queue is allocated (and every cell
// written) whole before the run, 48 bytes a completion, so the maximum keeps start-up within
// about a second and 50 MB; a frame never holds more than this many instances anyway.
inline constexpr std::size_t kMaxBatchQueueCapacity = std::size_t{1} << 20;
// Largest accepted --batching-size: every resolution thread reserves room for one intake of that
// many completions (the default completion queue holds as many).
inline constexpr std::size_t kMaxBatchingSize = std::size_t{1} << 16;
// Largest accepted --spin-iterations: a resolution thread that finds no completion spins that many
// rounds before it checks its slots, so a frame whose last work needs no completion waits that
// long to complete (about 5 ms at this bound, minutes at the u32 maximum).
inline constexpr std::uint32_t kMaxSpinIterations = std::uint32_t{1} << 16;
// Largest accepted --spin-wait-park-ns (one minute): nothing wakes a parked wait for a result
// early, so each park delays the waiting task by up to that long, and a deadline near the u64
// maximum would lie beyond what the clock can express.
inline constexpr std::uint64_t kMaxSpinWaitParkNs = 60'000'000'000;
// Largest accepted --recv-pool-size: each receiver thread allocates that many packet buffers per
// socket, and each socket's buffer-return queue holds as many.
inline constexpr std::size_t kMaxRecvPoolSize = std::size_t{1} << 16;

inline constexpr std::string_view kProgramName = "quarn-core";
inline constexpr std::string_view kProgramVersion = "1.2.0";
inline constexpr std::string_view kAboutText =
    "Low-latency streaming task-graph runtime for MIMO consumer-producer pipelines";

enum class OutStream { Stdout, Stderr };

// What `main` prints and the status it ends with, when parsing does not give an `Args`.
struct ParseExit {
  int status;        // 0 after --help or --version, 2 after a usage error
  OutStream stream;  // standard output for help and version, standard error for usage errors
  std::string text;  // ends with a line feed
};

inline constexpr int kUsageExitStatus = 2;

// Parses an argument list whose first element is the program name.
tl::expected<Args, ParseExit> parse_args(std::span<const std::string> argv);
tl::expected<Args, ParseExit> parse_args(int argc, const char* const* argv);

// The help text (what --help prints).
std::string help_text();

// The kinds of option values.
enum class ValueKind { Text, OptionalText, Word, OptionalWord, U64, U32, Flag };

namespace detail {
// Checks that the field `field` (snake case) was declared with `kind`; reading a field under
// another kind is a fatal error "Mismatch between definition and access of `{}`. {}". Every
// field of `Args` is read through it; exposed for tests.
void check_field_kind(std::string_view field, ValueKind kind);
}  // namespace detail

}  // namespace quarn_core::bin
