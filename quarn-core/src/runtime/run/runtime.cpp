#include "runtime/run/runtime.hpp"

#include "base/debug.hpp"
#include "base/fatal.hpp"
#include "base/futex.hpp"
#include "base/log.hpp"
#include "runtime/exec/scheduling.hpp"
#include "runtime/net/packet_processing.hpp"
#include "runtime/run/reporting.hpp"
#include "runtime/resolve/frame_completion.hpp"
#include "sched/custom_scheduler/custom_scheduler.hpp"
#include "sched/scheduler.hpp"
#include "timing/time_buffer/time_buffer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <thread>

namespace quarn_core::runtime {

namespace {

using Clock = std::chrono::steady_clock;

time_buffer::Duration elapsed_since(Clock::time_point start) {
  const auto d = Clock::now() - start;
  if (d.count() <= 0) return {};
  return time_buffer::Duration::from_nanos(
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()));
}

void log_run(base::Level level, std::string_view message) { QUARN_LOG(level, kRuntimeLogTarget, std::string(message)); }

// The end line of a run whose frames all finished (`completed` of them): every such run logs it,
// whether the poll found the count or the resolution threads ended on it by themselves.
void log_frames_finished(const Engine& s, std::size_t completed) {
  // Dropped frames count as finished: the run is complete only when none was dropped.
  const std::size_t dropped = s.network_infra->dropped_frames.load(std::memory_order_seq_cst);
  if (dropped == 0) {
    log_run(base::Level::Info, "All frames completed, exiting");
  } else {
    QUARN_LOG(base::Level::Info, kRuntimeLogTarget, "All frames finished, some dropped, exiting",
              {{"computed", fmt::to_string(completed - std::min(completed, dropped))},
               {"dropped", fmt::to_string(dropped)}});
  }
}

}  // namespace

bool RunStop::request(int signal_number) noexcept {
  std::uint32_t none = 0;
  if (!signal_.compare_exchange_strong(none, static_cast<std::uint32_t>(signal_number), std::memory_order_seq_cst)) {
    return false;
  }
  base::futex_wake(signal_, INT_MAX);
  return true;
}

int RunStop::requested() const noexcept { return static_cast<int>(signal_.load(std::memory_order_seq_cst)); }

void RunStop::wait_for(std::chrono::nanoseconds timeout) noexcept {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (requested() == 0) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return;
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer runs a signal handler that arrives outside an intercepted call only at the
    // thread's next intercepted call, and a raw futex sleep is none: the request would then wait
    // for the whole timeout. Short sleeps let the clock read between them run the handler.
    const Clock::time_point slice = std::min(deadline, now + std::chrono::milliseconds(20));
    base::futex_wait(signal_, 0, &slice);
#else
    base::futex_wait(signal_, 0, &deadline);
#endif
  }
}

std::string signal_name(int signal_number) {
  const char* abbrev = ::sigabbrev_np(signal_number);
  return abbrev != nullptr ? fmt::format("SIG{}", abbrev) : fmt::to_string(signal_number);
}

tl::expected<void, RuntimeError> QuarnRt::run_impl(RunUntil* run_until, RunStop* stop) {
  Engine& s = *shared;
  const RuntimeConfig& cfg = s.config;
  const auto& timing = s.telemetry->timing;

  // 1. The resolution threads' timing slots, before any thread starts.
  if (timing) {
    for (std::size_t i = 0; i < cfg.system_threads; ++i) timing->start_slot_processing(cfg.slots + i);
  }

  // 2. Receivers.
  std::vector<base::Thread> receivers;
  if (s.graph->network_config) {
    auto started = spawn_receiver_threads(shared);
    if (!started) return tl::unexpected(std::move(started.error()));
    receivers = std::move(*started);
  } else {
    QUARN_LOG(base::Level::Debug, kThreadingTarget, "No network_config present - skipping network receiver setup");
  }

  // 3. Resolution threads.
  auto resolvers = spawn_resolution_threads(shared);
  if (!resolvers) {
    for (base::Thread& t : receivers) t.detach();
    return tl::unexpected(std::move(resolvers.error()));
  }
  print_debug("{} Resolution threads spawned", cfg.system_threads);

  // 4. The run's start instant.
  const Clock::time_point start = Clock::now();
  log_run(base::Level::Debug, "Max runtime check started");

  // 5 - 7. Polling, shutdown, post nodes. A stop request alone polls for the end of the frames
  // every 10 ms, so that it can end the run at any moment, and when the frames end first the run
  // goes on as without it: no shutdown flag, no post nodes. A request cuts every wait short.
  const bool end_condition = run_until != nullptr || cfg.max_runtime.has_value();
  bool end_logged = false;  // the line that says why the run ended
  if (end_condition || stop != nullptr) {
    const auto interval =
        run_until != nullptr || !cfg.max_runtime ? std::chrono::milliseconds(10) : std::chrono::milliseconds(10'000);
    bool shut_down = true;
    for (;;) {
      if (stop != nullptr) {
        stop->wait_for(interval);
      } else {
        std::this_thread::sleep_for(interval);
      }
      if (const int signal_number = stop != nullptr ? stop->requested() : 0; signal_number != 0) {
        QUARN_LOG(base::Level::Info, kRuntimeLogTarget, "Stop signal received, exiting",
                  {{"signal", signal_name(signal_number)}});
        end_logged = true;
        break;
      }
      const std::size_t completed = s.telemetry->frames_completed.load(std::memory_order_seq_cst);
      if (cfg.max_runtime && elapsed_since(start).secs > *cfg.max_runtime) {
        log_run(base::Level::Info, "Max runtime reached, exiting");
        end_logged = true;
        break;
      }
      if (completed >= cfg.max_frames) {
        shut_down = end_condition;
        log_frames_finished(s, completed);
        end_logged = true;
        break;
      }
      if (run_until != nullptr && *run_until) {
        RunStatus status;
        status.elapsed = elapsed_since(start);
        status.frames_completed = completed;
        status.max_frames = cfg.max_frames;
        status.active_slots =
            static_cast<std::uint32_t>(std::popcount(s.slot_data->active_bitmap.load(std::memory_order_seq_cst)));
        if ((*run_until)(status)) {
          log_run(base::Level::Info, "run_until predicate satisfied, exiting");
          end_logged = true;
          break;
        }
      }
    }
    if (shut_down) {
      s.shutdown->store(true, std::memory_order_seq_cst);
      // A worker may be completing a frame it counted already; the post nodes come after it.
      wait_for_worker_completers(s);
      log_run(base::Level::Info, "Shutdown flag set - signaling resolution threads to exit");
      log_run(base::Level::Debug, "Processing possible post-nodes");
      schedule_post_nodes(s, *registry_);
    }
  }

  // 8. Join the resolution threads.
  for (base::Thread& t : *resolvers) {
    auto joined = t.join();
    if (!joined) base::fatal("{}", joined.error());
  }

  // The last frames may have been counted by workers that are still releasing their slots.
  wait_for_worker_completers(s);
  // Without a poll the resolution threads ended by themselves once every frame had finished.
  if (!end_logged) {
    const std::size_t completed = s.telemetry->frames_completed.load(std::memory_order_seq_cst);
    if (completed >= cfg.max_frames) log_frames_finished(s, completed);
  }

  // 9. Receivers.
  shutdown_receiver_threads(s, receivers);
  if (s.graph->network_config) log_frame_counts(s);

  // 10. Close the timing slots.
  if (timing) {
    for (std::size_t i = 0; i < cfg.system_threads; ++i) (void)timing->finish_slot_processing(cfg.slots + i);
  }

  finish_scheduler();
  return {};
}

void QuarnRt::finish_scheduler() {
  Engine& s = *shared;
  SchedulerImpl* sched = s.scheduler.get();
  if (sched == nullptr) return;
  // Nobody resolves completions any more: every wait and every full completion queue gives up
  // at shutdown, so the tasks still queued or running drain without blocking.
  s.shutdown->store(true, std::memory_order_seq_cst);
  // A queued closure holds a handle of the state and every task writes its span only when it
  // ends: wait until each task the scheduler was given has finished.
  while (sched->total_completed() < sched->total_spawned()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  // Custom workers run node tasks on this state: stop and join them here, on the run's thread,
  // rather than wherever the last handle happens to be released. The pool's threads hold
  // nothing of the state once their tasks are done.
  if (custom_scheduler::CustomScheduler* custom = sched->custom()) custom->shutdown();
}

void QuarnRt::write_json_report(std::string_view path, std::size_t exclude_frames) const {
  runtime::write_json_report(*shared, path, exclude_frames);
}

void QuarnRt::write_runtime_record() const { runtime::write_runtime_record(*shared); }

}  // namespace quarn_core::runtime
