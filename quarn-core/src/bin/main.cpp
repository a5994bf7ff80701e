// The quarn-core program: one run of a graph file from the command line.
//
// Everything runs on the main thread in a fixed order: the signal handlers and the stack limit
// (before main, in a pre-init function), options, logger, standard-output redirection, the
// embedded Python and the bridge's version check, the graph, the resolution strategy, recorder
// and scheduler, compilation, the runtime build, the state-dump watcher, the run, the shutdown
// outputs, the runtime's release and the restoration of standard output. Errors the program reports itself end it with status 1, usage errors with
// 2, fatal errors on this thread with 101, and a run that could not write an output the user
// asked for (standard output included) with 74; every way out flushes the logger and standard
// output and ends with _Exit, since detached threads may still be running.

#include "base/fatal.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "bin/args.hpp"
#include "bin/process_start.hpp"
#include "bin/startup.hpp"
#include "bin/state_dump_watcher.hpp"
#include "bin/stop_signals.hpp"
#include "graph/graph_gen.hpp"
#include "runtime/run/dump.hpp"
#include "runtime/run/runtime.hpp"
#include "runtime/run/engine.hpp"
#include "sched/async_recorder.hpp"
#include "sched/scheduler.hpp"
#include "sched/worker_range.hpp"
#include "timing/time_buffer/time_buffer.hpp"
#include "timing/utils_rdtsc.hpp"

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quarn_core::bin {
namespace {

using base::Level;

// One write, so that a multi-line message stays whole.
void write_stderr(std::string_view text) {
  std::fflush(stdout);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void write_stdout(std::string_view text) {
  base::flush_logging();
  if (base::stdout_write_error() != 0) return;
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    base::note_stdout_error(errno != 0 ? errno : EIO);
  }
}

std::size_t saturating_add(std::size_t a, std::size_t b) {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

void print_inits(const GraphSpec& spec) {
  std::string out = "\n";
  out += spec.graph.graph_text();
  out += "\nInitialized Objects:\n";
  for (std::size_t i = 0; i < spec.init_objects.size(); ++i) {
    out += fmt::format("  {}: {}\n", i, quarn_types::debug_string(spec.init_objects[i]));
  }
  out += "\n";
  write_stdout(out);
}

// The distinct worker specifications of the nodes, then of the post nodes.
absl::flat_hash_set<WorkerRangeSpec> worker_specs(const Graph& graph) {
  absl::flat_hash_set<WorkerRangeSpec> specs;
  for (const Node& node : graph.nodes) {
    if (node.use_workers) specs.insert(*node.use_workers);
  }
  if (graph.post_nodes) {
    for (const Node& node : *graph.post_nodes) {
      if (node.use_workers) specs.insert(*node.use_workers);
    }
  }
  return specs;
}

// From the scheduler's set-up to the shutdown outputs.
int run_graph(const Args& args, GraphSpec spec, std::optional<StdoutRedirect>& redirect) {
  const std::size_t receiver_threads = spec.graph.network_config ? args.receiver_threads : 0;

  std::shared_ptr<AsyncRecorder> recorder;
  const std::string record_path = scheduler_record_path(args.timing);
  if (args.record) {
    const std::size_t queues = saturating_add(saturating_add(args.workers, args.system_threads), receiver_threads);
    // The records wait beside the record file, on the file system that is to hold them.
    recorder = std::make_shared<AsyncRecorder>(queues, 1000, directory_of(record_path));
  }

  const auto start = std::chrono::steady_clock::now();

  std::optional<WorkerAffinityConfig> affinity;
  if (const auto specs = worker_specs(spec.graph); !specs.empty()) {
    QUARN_LOG(Level::Info, kMainTarget, "detected unique worker specs", {{"count", fmt::to_string(specs.size())}});
    for (const WorkerRangeSpec& ws : specs) {
      QUARN_LOG(Level::Debug, kMainTarget, "worker spec", {{"ws", fmt::to_string(ws)}});
    }
    affinity = WorkerAffinityConfig::from_worker_specs(specs, args.workers);
  }

  SchedulerConfig config;
  config.affinity = std::move(affinity);
  config.start = start;
  config.core_offset = args.core_offset;
  config.workers = args.workers;
  config.recorder = recorder;
  config.system_threads = args.system_threads;
  config.receiver_threads = receiver_threads;
  config.batching_size = args.batching_size;
  config.batching_limit = static_cast<std::size_t>(args.batching_limit);
  config.hook = nullptr;
  config.record = args.record;
  config.kind = scheduler_kind_from_flags(args.fifo, args.custom);
  auto scheduler = std::make_shared<SchedulerImpl>(create_scheduler(std::move(config)));

  if (const std::optional<std::size_t> core = scheduler->main_core()) {
    (void)base::pin_current_thread(*core);
    QUARN_LOG(Level::Info, kMainTarget, "pinned main thread", {{"core", fmt::to_string(*core)}});
  }

  GraphCompiled compiled = std::move(spec).compile(*scheduler);

  runtime::QuarnRtBuilder builder;
  builder.max_runtime = args.max_runtime == 0 ? std::nullopt : std::optional<std::uint64_t>(args.max_runtime);
  builder.record_frame = args.record_frame;
  builder.slots = args.slots;
  builder.max_frames = args.max_frames;
  builder.system_threads = args.system_threads;
  builder.receiver_threads = receiver_threads;
  builder.workers = args.workers;
  builder.core_offset = args.core_offset;
  builder.receiver_core_offset = 0;
  builder.recv_pool_size = args.recv_pool_size;
  builder.spin_wait_park_ns = args.spin_wait_park_ns;
  builder.spin_wait_spin_iters = args.spin_wait_spin_iters;
  builder.spin_wait_yield_iters = args.spin_wait_yield_iters;
  builder.batching_size = args.batching_size;
  builder.sched_flush_threshold = args.sched_flush_threshold;
  builder.spin_iterations = args.spin_iterations;
  builder.slot_priority = args.slot_priority;
  builder.coalesce_barriers = args.coalesce_barriers;
  builder.inline_continuation = args.inline_continuation;
  builder.single_slot = args.slots == 1;
  builder.no_fanout_bulk = args.no_fanout_bulk;
  builder.scheduler = std::move(scheduler);
  builder.compiled = std::move(compiled);
  builder.start = start;
  builder.batch_queue_capacity = args.batch_queue_capacity;
  builder.socket_recv_buf_bytes = args.socket_recv_buf_bytes;
  builder.recorder = std::move(recorder);
  builder.timing = args.timing.has_value();
  builder.exclude_frames = args.exclude_frames;
  builder.use_rdtsc = args.use_rdtsc;
  builder.record = args.record;

  auto built = std::move(builder).build();
  if (!built) {
    write_stderr(fmt::format("Config error: {}\n", built.error()));
    return kReportedErrorExitStatus;
  }
  std::optional<runtime::QuarnRt> rt(std::move(*built));
  // Dropped before the runtime is released, so that the release shuts the runtime down.
  std::shared_ptr<runtime::Engine> shared = rt->shared;

  if (args.dump_state) {
    // on_sigusr1 has been the handler since the start; a request raised before now gives the
    // first snapshot.
    auto watcher =
        spawn_state_dump_watcher(*args.dump_state, [state = shared] { return runtime::StateDumper::dump(*state); });
    if (!watcher) base::fatal("failed to spawn state-dump watcher: {}", watcher.error());
    watcher->detach();
  }

  // Start-up has succeeded: the log replaces the previous --output file only now.
  if (redirect) redirect->publish();

  if (auto ran = rt->run_impl(nullptr, &stop_request()); !ran) {
    write_stderr(fmt::format("Runtime error: {}\n", ran.error().to_string()));
    return kReportedErrorExitStatus;
  }
  // The signal that ended the run (if one did) does not cut the outputs short; a later one does.
  base::rearm_output_waits();

  if (args.dump_state) {
    if (const auto failure = write_final_state_dump(*args.dump_state, runtime::StateDumper::dump(*shared))) {
      write_stderr(*failure);
    }
  }

  if (args.timing) {
    const std::string label = timing_label(*args.timing);
    if (const auto& timing = shared->telemetry->timing) {
      timing->print_stats(label, std::string_view(*args.timing), args.exclude_frames);
    }
  }

  if (args.record) {
    // The recorder the scheduler was given, written here rather than through the scheduler so
    // that a failure is an ERROR naming the file and counts against the exit status.
    if (const auto& rec = shared->telemetry->recorder) {
      (void)write_scheduler_record(*rec, record_path,
                                   scheduler_kind_from_flags(args.fifo, args.custom) == SchedulerKind::Custom);
    }
    rt->write_runtime_record();
  }

  if (args.report) {
    // Without --timing there is nothing to report and no file is expected. With it, a report
    // that was neither written nor failed (and logged) was left out for want of frames: the run
    // says so and counts it as an output not written.
    const std::uint64_t committed = base::output_files_committed_on_this_thread();
    const std::uint64_t failures = base::output_failures_on_this_thread();
    rt->write_json_report(*args.report, args.exclude_frames);
    if (args.timing && base::output_files_committed_on_this_thread() == committed &&
        base::output_failures_on_this_thread() == failures) {
      base::note_output_failure();
      write_stderr(fmt::format("quarn: no report written to {}: no frame was timed after the {} excluded\n",
                               *args.report, args.exclude_frames));
    }
  }

  // The release shuts the runtime down (with --dump-state the watcher keeps it alive); what it
  // logs still goes into the --output file, which is checked once the last line is out.
  shared.reset();
  rt.reset();
  const std::optional<std::string> log_failure = log_write_failure(redirect, args.output);
  if (redirect) redirect->restore();
  if (log_failure) write_stderr(*log_failure);
  if (const std::string lines = unsaid_output_failures(); !lines.empty()) write_stderr(lines);
  return base::output_failure_noted() ? kOutputNotWrittenExitStatus : 0;
}

int program_main(int argc, char** argv) {
  // The signal handlers are in place already (quarn_pre_init, below).
  auto parsed = parse_args(argc, argv);
  if (!parsed) {
    const ParseExit& exit = parsed.error();
    if (exit.stream == OutStream::Stdout) {
      std::fwrite(exit.text.data(), 1, exit.text.size(), stdout);
    } else {
      write_stderr(exit.text);
    }
    return exit.status;
  }
  const Args args = std::move(*parsed);

  install_logger(args);
  remove_stale_temporaries(args);
  std::optional<StdoutRedirect> redirect = redirect_stdout_for(args.output);

  const PythonVersion python = start_python();
  if (auto checked = check_python_bridge_abi(args.dylib, python); !checked) {
    write_stderr(checked.error().message);
    return kReportedErrorExitStatus;
  }
  publish_plugin_lib(args.dylib);

  QUARN_LOG(Level::Debug, kMainTarget, "starting graph initialization");
  auto spec = from_json(args.json, args.workers);
  if (!spec) base::fatal("Failed to parse graph from JSON file: {}", spec.error().debug());
  QUARN_LOG(Level::Debug, kMainTarget, "graph initialized");
  if (args.inits) print_inits(*spec);
  QUARN_LOG(Level::Debug, kMainTarget, "objects initialized");

  // Calibrated here, while this is the only thread of the run.
  if (args.use_rdtsc) (void)RDTSC_FREQ_GHZ.get();

  if (auto strategy = check_resolution_strategy(args.resolution_strategy); !strategy) {
    write_stderr(strategy.error());
    return kReportedErrorExitStatus;
  }

  return run_graph(args, std::move(*spec), redirect);
}

}  // namespace
}  // namespace quarn_core::bin

// Runs before every initialiser of the program and of its libraries (the interpreter's included)
// and before main: the dynamic loader calls the program's pre-init functions first, once it has
// mapped and relocated the libraries. The signal handlers go in first, so that a stop signal or
// SIGUSR1 from then on is a request and never ends the process; only the time the kernel and the
// loader take before this (a few milliseconds, see README) remains.
extern "C" void quarn_pre_init(int /*argc*/, char** /*argv*/, char** /*envp*/) {
  quarn_core::bin::install_process_signals();
  quarn_core::bin::prepare_stack();
}
__attribute__((section(".preinit_array"), used)) static void (*const kPreInit)(int, char**, char**) = quarn_pre_init;

int main(int argc, char** argv) {
  quarn_core::base::run_main([&] { return quarn_core::bin::program_main(argc, argv); });
}
