#include "runtime/runtime.hpp"

#include "base/fatal.hpp"
#include "base/log.hpp"
#include "custom_scheduler/custom_scheduler.hpp"
#include "debug.hpp"
#include "runtime/packet_processing.hpp"
#include "runtime/reporting.hpp"
#include "runtime/scheduling.hpp"
#include "scheduler.hpp"
#include "time_buffer/time_buffer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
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

}  // namespace

tl::expected<void, RuntimeError> QuarnRt::run_impl(RunUntil* run_until) {
  SharedData& s = *shared;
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

  // 5 - 7. Polling, shutdown, post nodes.
  if (run_until != nullptr || cfg.max_runtime) {
    const auto interval = run_until != nullptr ? std::chrono::milliseconds(10) : std::chrono::milliseconds(10'000);
    for (;;) {
      std::this_thread::sleep_for(interval);
      const std::size_t completed = s.telemetry->frames_completed.load(std::memory_order_seq_cst);
      if (cfg.max_runtime && elapsed_since(start).secs > *cfg.max_runtime) {
        log_run(base::Level::Info, "Max runtime reached, exiting");
        break;
      }
      if (completed >= cfg.max_frames) {
        // Dropped frames count as finished: the run is complete only when none was dropped.
        const std::size_t dropped = s.network_infra->dropped_frames.load(std::memory_order_seq_cst);
        if (dropped == 0) {
          log_run(base::Level::Info, "All frames completed, exiting");
        } else {
          QUARN_LOG(base::Level::Info, kRuntimeLogTarget, "All frames finished, some dropped, exiting",
                    {{"computed", fmt::to_string(completed - std::min(completed, dropped))},
                     {"dropped", fmt::to_string(dropped)}});
        }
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
          break;
        }
      }
    }
    s.shutdown->store(true, std::memory_order_seq_cst);
    log_run(base::Level::Info, "Shutdown flag set - signaling resolution threads to exit");
    log_run(base::Level::Debug, "Processing possible post-nodes");
    schedule_post_nodes(s, *registry_);
  }

  // 8. Join the resolution threads.
  for (base::Thread& t : *resolvers) {
    auto joined = t.join();
    if (!joined) base::fatal("{}", joined.error());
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
  SharedData& s = *shared;
  SchedulerImpl* sched = s.exec_ctx->scheduler.get();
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
