#pragma once
// Split of the usable CPU cores among the main thread, the resolution ("system") threads, the
// UDP receiver threads and the worker threads.

#include <cstddef>
#include <optional>
#include <vector>

namespace quarn_core {

namespace base {
struct Field;
}  // namespace base

struct CoreAllocation {
  std::optional<std::size_t> main_core;  // a CPU id, or none
  std::vector<std::size_t> cores;        // the usable CPU ids, ascending
  // The starts are positions in `cores`, not CPU ids. The three ranges follow each other.
  std::size_t system_core_start = 0;
  std::size_t system_threads = 0;
  std::size_t receiver_core_start = 0;
  std::size_t receiver_threads = 0;
  std::size_t worker_core_start = 0;
  std::size_t worker_threads = 0;

  // CPU id of worker i (i < worker_threads).
  std::size_t worker_core(std::size_t i) const { return cores.at(worker_core_start + i); }
};

// Splits the cores of the calling thread's affinity set. Fatal errors: fewer than 2 usable
// cores; a split without a system thread or without a worker thread.
CoreAllocation allocate_cores(std::size_t core_offset, std::size_t system_threads, std::size_t receiver_threads,
                              std::size_t worker_threads);

// The same split over a given list of usable cores (sorted here); no platform access.
CoreAllocation allocate_cores_from(std::vector<std::size_t> cores, std::size_t core_offset, std::size_t system_threads,
                                   std::size_t receiver_threads, std::size_t worker_threads);

// The split as the fields of a log event: available_cores, system_threads, system_core_start,
// receiver_threads, receiver_core_start, worker_threads, worker_core_start and main_core
// ("Some(3)" or "None").
std::vector<base::Field> core_allocation_fields(const CoreAllocation& split);

}  // namespace quarn_core
