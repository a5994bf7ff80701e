#include "sched/core_alloc.hpp"

#include "base/fatal.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "quarn_types/text_forms.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quarn_core {

namespace {

constexpr std::string_view kTarget = "quarn_core::core_alloc";

}  // namespace

CoreAllocation allocate_cores_from(std::vector<std::size_t> cores, std::size_t core_offset, std::size_t system_threads,
                                   std::size_t receiver_threads, std::size_t worker_threads) {
  using base::Level;
  std::sort(cores.begin(), cores.end());
  const std::size_t h = cores.size();
  if (h < 2) base::fatal("Insufficient cores: need minimum 2 cores (1 system + 1 worker), found {}", h);

  // Sums of requested counts and the offset are taken in 128 bits: a sum too large for a machine
  // word simply does not fit.
  using u128 = unsigned __int128;
  const u128 total = u128{system_threads} + receiver_threads + worker_threads;
  const u128 with_offset = total + core_offset;
  const u128 available = h;

  CoreAllocation a;
  bool receivers_share = false;  // the receivers run on the workers' cores
  if (with_offset < available) {
    a.main_core = cores[core_offset];
    a.system_core_start = core_offset + 1;
    a.system_threads = system_threads;
    a.receiver_threads = receiver_threads;
    a.worker_threads = worker_threads;
  } else if (with_offset == available) {
    a.system_core_start = core_offset;
    a.system_threads = system_threads;
    a.receiver_threads = receiver_threads;
    a.worker_threads = worker_threads;
  } else if (total <= available) {
    QUARN_LOG(Level::Warn, kTarget, "cannot honor core_offset, using offset 0 instead",
              {{"core_offset", fmt::to_string(core_offset)}});
    a.system_core_start = 0;
    a.system_threads = system_threads;
    a.receiver_threads = receiver_threads;
    a.worker_threads = worker_threads;
  } else {
    // Over-subscription: one system thread, receivers up to half of the rest, workers the rest.
    // With a single core left, a requested receiver shares it with the worker: a receiver that
    // finds nothing blocks in poll() after a short spin, so the two can take turns, where no
    // receiver at all would leave every datagram unread.
    std::size_t receivers = std::min((h - 1) / 2, receiver_threads);
    if (receivers == 0 && receiver_threads > 0) {
      receivers = 1;
      receivers_share = true;
    }
    const std::size_t workers = std::max<std::size_t>(h - 1 - (receivers_share ? 0 : receivers), 1);
    QUARN_LOG(Level::Warn, kTarget, "over-subscription: scaling down thread counts",
              {{"requested", fmt::to_string(total)},
               {"available", fmt::to_string(h)},
               {"actual_system", "1"},
               {"actual_receivers", fmt::to_string(receivers)},
               {"actual_workers", fmt::to_string(workers)}});
    a.system_core_start = 0;
    a.system_threads = 1;
    a.receiver_threads = receivers;
    a.worker_threads = workers;
  }
  a.receiver_core_start = a.system_core_start + a.system_threads;
  a.worker_core_start = a.receiver_core_start + (receivers_share ? 0 : a.receiver_threads);

  if (a.system_core_start + a.system_threads > a.receiver_core_start) {
    base::fatal("Core allocation bug: system cores [{}..{}) overlap with receiver cores [{}..{})", a.system_core_start,
                a.system_core_start + a.system_threads, a.receiver_core_start,
                a.receiver_core_start + a.receiver_threads);
  }
  if (!receivers_share && a.receiver_core_start + a.receiver_threads > a.worker_core_start) {
    base::fatal("Core allocation bug: receiver cores [{}..{}) overlap with worker cores [{}..{})",
                a.receiver_core_start, a.receiver_core_start + a.receiver_threads, a.worker_core_start,
                a.worker_core_start + a.worker_threads);
  }
  // A split without a resolution thread or without a worker would start a runtime that can never
  // finish a frame.
  if (a.system_threads == 0 || a.worker_threads == 0) {
    base::fatal(
        "Invalid core allocation: need at least 1 system thread and 1 worker thread, got {} system "
        "and {} worker threads",
        a.system_threads, a.worker_threads);
  }
  a.cores = std::move(cores);
  return a;
}

CoreAllocation allocate_cores(std::size_t core_offset, std::size_t system_threads, std::size_t receiver_threads,
                              std::size_t worker_threads) {
  return allocate_cores_from(base::process_affinity_cpus(), core_offset, system_threads, receiver_threads,
                             worker_threads);
}

std::vector<base::Field> core_allocation_fields(const CoreAllocation& split) {
  return {{"available_cores", fmt::to_string(split.cores.size())},
          {"system_threads", fmt::to_string(split.system_threads)},
          {"system_core_start", fmt::to_string(split.system_core_start)},
          {"receiver_threads", fmt::to_string(split.receiver_threads)},
          {"receiver_core_start", fmt::to_string(split.receiver_core_start)},
          {"worker_threads", fmt::to_string(split.worker_threads)},
          {"worker_core_start", fmt::to_string(split.worker_core_start)},
          {"main_core", quarn_types::debug_string(split.main_core)}};
}

}  // namespace quarn_core
