#pragma once
// The built runtime `QuarnRt` with its run loop, and its configuration record `QuarnRtBuilder`.
//
// The run starts the resolution threads (and the receiver threads of a network section), waits
// for the end of the run where an end condition is configured, raises the shutdown flag, runs
// the post nodes once, joins the threads and closes the resolution threads' timing slots. Before
// it returns it lets every task the scheduler was given finish and stops the scheduler's workers
// from the calling thread, so that nothing runs against the state once the run is over and the
// scheduler record holds every span.

#include "graph/build_error.hpp"
#include "graph/func_reg.hpp"
#include "graph/graph_compiled.hpp"
#include "runtime/run/engine.hpp"
#include "runtime/run/threading.hpp"
#include "timing/time_buffer/buffer.hpp"

#include <tl/expected.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_core {
class AsyncRecorder;
class SchedulerImpl;
}  // namespace quarn_core

namespace quarn_core::runtime {

inline constexpr std::string_view kRuntimeLogTarget = "quarn_core::runtime";

// What the stop predicate sees on every poll.
struct RunStatus {
  time_buffer::Duration elapsed;  // since the run loop's start instant
  std::size_t frames_completed = 0;
  std::size_t max_frames = 0;
  std::uint32_t active_slots = 0;  // set bits of the active-slot bitmap
};

// true ends the run. Called on the run's thread only.
using RunUntil = std::function<bool(const RunStatus&)>;

// A request to end the run early, the way the maximum runtime ends it, with the number of the
// signal that asked for it. Making the request is async-signal-safe (one atomic exchange and one
// futex wake), so a signal handler makes it; the run loop waits on it between its polls.
class RunStop {
 public:
  constexpr RunStop() noexcept = default;
  RunStop(const RunStop&) = delete;
  RunStop& operator=(const RunStop&) = delete;

  // Records `signal_number` (non-zero) and wakes the run loop. True for the first request; a
  // later one changes nothing and gives false.
  bool request(int signal_number) noexcept;
  // The signal number of the first request, or 0 before any.
  int requested() const noexcept;
  // Sleeps for `timeout`, or less when a request is (or was already) made.
  void wait_for(std::chrono::nanoseconds timeout) noexcept;

 private:
  std::atomic<std::uint32_t> signal_{0};
};

// "SIGINT" for 2 and so on; the number in decimal for a signal without a name.
std::string signal_name(int signal_number);

class QuarnRt {
 public:
  QuarnRt(std::shared_ptr<Engine> shared, const FunctionRegistry* registry = &builtin_registry())
      : shared(std::move(shared)), registry_(registry) {}

  // The run. `run_until`, when given, is polled every 10 ms; without it a maximum runtime is
  // polled every 10 s; with neither the run ends when the resolution threads have completed
  // every frame. A request on `stop` ends the run at once, as the maximum runtime would (the
  // shutdown flag, then the post nodes); without a request it changes nothing. Called once per
  // runtime.
  tl::expected<void, RuntimeError> run_impl(RunUntil* run_until = nullptr, RunStop* stop = nullptr);

  // The JSON performance report (only with a timing front) and the scheduler-record note.
  void write_json_report(std::string_view path, std::size_t exclude_frames) const;
  void write_runtime_record() const;

  std::shared_ptr<Engine> shared;

 private:
  // After the run: every task the scheduler was given has finished and the scheduler's workers
  // are stopped (custom workers joined from this thread).
  void finish_scheduler();

  const FunctionRegistry* registry_;
};

// The runtime's configuration, filled field by field and consumed by `build`: the run's settings
// (RuntimeConfig, with their defaults) and what the build takes apart.
struct QuarnRtBuilder : RuntimeConfig {
  GraphCompiled compiled;
  std::shared_ptr<SchedulerImpl> scheduler;
  std::shared_ptr<AsyncRecorder> recorder;
  std::chrono::steady_clock::time_point start{};
  std::size_t batch_queue_capacity = 65536;
  std::size_t socket_recv_buf_bytes = 16777216;
  bool timing = false;
  // With timing: the first frames to finish that the statistics leave out (the store folds each
  // frame in as it finishes, so this is fixed before the run).
  std::uint64_t exclude_frames = 0;
  bool use_rdtsc = false;
  bool record = false;
  // Where post-node functions are looked up (the compiled graph's nodes are already bound).
  const FunctionRegistry* registry = &builtin_registry();

  // Validates the slot count and the completion-queue capacity, takes the thread counts and core
  // starts from the scheduler's core split and creates every piece of runtime state.
  tl::expected<QuarnRt, BuildError> build() &&;
};

}  // namespace quarn_core::runtime
