/*
 * Starts and stops the run's threads. Each resolution thread is spawned through a process-wide
 * spawner, pinned to a CPU picked from the scheduler's usable cores, and then runs the resolution
 * loop. Receiver threads come from the network setup; at the end they are joined after the
 * shutdown flag is raised, and the socket and frame drops are logged. When a spawn fails, the
 * threads already started are detached and the error is returned.
 */
#include "runtime/run/threading.hpp"

#include "base/fatal.hpp"
#include "base/log.hpp"
#include "sched/custom_scheduler/custom_scheduler.hpp"
#include "base/debug.hpp"
#include "runtime/net/network_init.hpp"
#include "runtime/net/packet_processing.hpp"
#include "runtime/run/resolution_loop.hpp"
#include "sched/scheduler.hpp"
#include "sched/work_stealing/pool_scheduler.hpp"

#include <fmt/format.h>

#include <utility>

namespace quarn_core::runtime {

namespace {

// The default spawner, which passes the options and body straight to base::Thread::spawn.
tl::expected<base::Thread, std::string> spawn_thread(base::ThreadOptions options, absl::AnyInvocable<void() &&> body) {
  return base::Thread::spawn(std::move(options), std::move(body));
}

}  // namespace

std::string RuntimeError::to_string() const { return fmt::format("{}", *this); }

// A function-local static, so every caller shares one spawner. It is returned by non-const
// reference, so it can be reassigned before threads are spawned, and each resolution thread is
// created through it.
ThreadSpawner& runtime_thread_spawner() noexcept {
  static ThreadSpawner spawner = &spawn_thread;
  return spawner;
}

// The scheduler's CPU list: the pool's core split or the custom scheduler's cores. It is empty
// with no scheduler or any other kind, and then cpu_at maps each position to itself.
std::vector<std::size_t> usable_cores(const ExecCtx& shared) {
  const SchedulerImpl* sched = shared.scheduler.get();
  if (sched == nullptr) return {};
  if (const work_stealing::PoolScheduler* pool = sched->pool()) return pool->core_split().cores;
  if (const custom_scheduler::CustomScheduler* custom = sched->custom()) return custom->usable_cores();
  return {};
}

// Example: with cores {4, 6}, position 1 gives CPU 6; position 3 is past the list and gives CPU 3.
std::size_t cpu_at(const std::vector<std::size_t>& cores, std::size_t position) noexcept {
  return position < cores.size() ? cores[position] : position;
}

void resolution_thread_main(std::shared_ptr<Engine> shared, std::size_t timing_slot, std::size_t core,
                            std::size_t cpu, std::size_t thread_index) {
  // A failed pin is only logged; the thread still runs its loop unpinned.
  if (!base::pin_current_thread(cpu)) {
    QUARN_LOG(base::Level::Warn, kThreadingTarget, "failed to pin resolution thread",
              {{"thread_id", fmt::to_string(thread_index)}, {"core", fmt::to_string(cpu)}});
  } else {
    QUARN_LOG(base::Level::Debug, kThreadingTarget, "resolution thread pinned",
              {{"thread_id", fmt::to_string(thread_index)},
               {"core", fmt::to_string(cpu)},
               {"slot", fmt::to_string(timing_slot)}});
  }
  // The handle is moved into the loop, which releases it when the loop returns.
  resolution(std::move(shared), core, thread_index, timing_slot);
}

tl::expected<std::vector<base::Thread>, RuntimeError> spawn_resolution_threads(
    const std::shared_ptr<Engine>& shared) {
  const RuntimeConfig& cfg = shared->config;
  const std::vector<std::size_t> cores = usable_cores(*shared);
  std::vector<base::Thread> threads;
  threads.reserve(cfg.system_threads);
  for (std::size_t i = 0; i < cfg.system_threads; ++i) {
    // Resolution threads' timing slots follow the frame slots: with 8 slots, thread 0 files under
    // 8 and thread 1 under 9. With core_offset 2 their core positions are 2 and 3.
    const std::size_t timing_slot = cfg.slots + i;
    const std::size_t core = cfg.core_offset + i;
    const std::size_t cpu = cpu_at(cores, core);
    auto thread = runtime_thread_spawner()(base::ThreadOptions{.name = fmt::format("resolution-{}", i)},
                                           [state = shared, timing_slot, core, cpu, i]() mutable {
                                             resolution_thread_main(std::move(state), timing_slot, core, cpu, i);
                                           });
    // Threads spawned before the failure are detached, not joined, so returning the error does not
    // wait on them.
    if (!thread) {
      // The threads already started keep running on their own.
      for (base::Thread& t : threads) t.detach();
      return tl::unexpected(RuntimeError(std::move(thread.error())));
    }
    threads.push_back(std::move(*thread));
  }
  return threads;
}

tl::expected<std::vector<base::Thread>, RuntimeError> spawn_receiver_threads(
    const std::shared_ptr<Engine>& shared) {
  auto started = spawn_receivers(shared);
  if (!started) return tl::unexpected(RuntimeError(std::move(started.error())));
  return std::move(*started);
}

void shutdown_receiver_threads(NetCtx& shared, std::vector<base::Thread>& receivers) {
  if (receivers.empty()) return;
  QUARN_LOG(base::Level::Info, kThreadingTarget, "shutting down receiver threads",
            {{"count", fmt::to_string(receivers.size())}});
  // The flag is raised before the joins, and a failed join ends the process through base::fatal.
  shared.shutdown->store(true, std::memory_order_seq_cst);
  for (std::size_t idx = 0; idx < receivers.size(); ++idx) {
    auto joined = receivers[idx].join();
    if (!joined) base::fatal("{}", joined.error());
    QUARN_LOG(base::Level::Debug, kThreadingTarget, "receiver thread shut down", {{"idx", fmt::to_string(idx)}});
  }
  if (shared.graph->network_config) {
    std::uint64_t total = 0;
    const auto& drops = *shared.network_infra->socket_drops;
    // The per-socket drop counters are summed; each non-zero one is logged, then the total.
    for (std::size_t s = 0; s < drops.size(); ++s) {
      const std::uint64_t d = drops[s].load(std::memory_order_seq_cst);
      total += d;
      if (d != 0) {
        QUARN_LOG(base::Level::Warn, kThreadingTarget, "packets dropped",
                  {{"socket_id", fmt::to_string(s)}, {"drops", fmt::to_string(d)}});
      }
    }
    if (total != 0) {
      QUARN_LOG(base::Level::Warn, kThreadingTarget, "total packets dropped across all sockets",
                {{"total_drops", fmt::to_string(total)}});
    } else {
      QUARN_LOG(base::Level::Info, kThreadingTarget, "no packets dropped");
    }
    report_network_end(shared);
  }
  // Frame drops are read from network_infra and logged whenever any were counted.
  const std::size_t dropped = shared.network_infra->dropped_frames.load(std::memory_order_seq_cst);
  if (dropped != 0) {
    QUARN_LOG(base::Level::Warn, kThreadingTarget, "frames dropped (no available slots)",
              {{"dropped_frames", fmt::to_string(dropped)}, {"reasons", frame_drop_reasons(shared)}});
  }
}

}  // namespace quarn_core::runtime
