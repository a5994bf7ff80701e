#pragma once
// Benchmark support: the usable cores (read once, with logging cut to errors) and a oneTBB arena
// whose threads are pinned like our workers, so that both sides of a comparison run on the same
// cores.

#include "base/log.hpp"
#include "base/thread.hpp"
#include "sched/core_alloc.hpp"

#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_scheduler_observer.h>

#include <cstddef>
#include <vector>

namespace quarn_bench {

inline const std::vector<std::size_t>& usable_cores() {
  static const std::vector<std::size_t> cores = [] {
    quarn_core::base::set_log_filter("error", false);
    // The benchmark thread stays unpinned: oneTBB sizes its worker limit from the affinity
    // of the thread that first uses it.
    return quarn_core::base::process_affinity_cpus();
  }();
  return cores;
}

// The usable CPU at position `pos`; with fewer CPUs than positions they wrap round (threads share
// cores).
inline std::size_t cpu_at(std::size_t pos) {
  const std::vector<std::size_t>& cores = usable_cores();
  return cores[pos % cores.size()];
}

// oneTBB: an arena of `workers` worker slots (none kept for the caller), the thread in slot i
// pinned to the CPU of our worker i (the same core split), so that both run on the same cores.
class PinnedArena {
 public:
  explicit PinnedArena(int workers)
      : cores_(worker_cpus(static_cast<std::size_t>(workers))), arena_(workers, 0), observer_(arena_, cores_) {}
  tbb::task_arena& arena() { return arena_; }

 private:
  static std::vector<std::size_t> worker_cpus(std::size_t workers) {
    const auto split = quarn_core::allocate_cores_from(usable_cores(), 0, 1, 0, workers);
    std::vector<std::size_t> cpus;
    for (std::size_t i = 0; i < split.worker_threads; ++i) cpus.push_back(split.cores[split.worker_core_start + i]);
    return cpus;
  }
  class Pinner final : public tbb::task_scheduler_observer {
   public:
    Pinner(tbb::task_arena& a, const std::vector<std::size_t>& cpus) : tbb::task_scheduler_observer(a), cpus_(cpus) {
      observe(true);
    }
    ~Pinner() override { observe(false); }
    void on_scheduler_entry(bool) override {
      const int slot = tbb::this_task_arena::current_thread_index();
      if (slot >= 0 && static_cast<std::size_t>(slot) < cpus_.size()) {
        (void)quarn_core::base::pin_current_thread(cpus_[static_cast<std::size_t>(slot)]);
      }
    }

   private:
    const std::vector<std::size_t>& cpus_;
  };
  std::vector<std::size_t> cores_;
  tbb::task_arena arena_;
  Pinner observer_;
};

// Drives the per-slot flow-graph copies of a peer run: with `chain` every copy is started once and
// triggers itself again until the monitor's count is reached (a frame in flight per copy); else
// copy 0 runs `total` times from this thread, one frame at a time.
template <class Copies>
void drive_copies(Copies& copies, bool chain, std::size_t total) {
  if (chain) {
    for (auto& c : copies) c->start();
    for (auto& c : copies) c->graph().wait_for_all();
    return;
  }
  for (std::size_t k = 0; k < total; ++k) {
    copies[0]->start();
    copies[0]->graph().wait_for_all();
  }
}

}  // namespace quarn_bench
