#pragma once
// What one instance of each node costs, measured while the run goes: the basis on which a
// release of many instances of a cheap node goes out as a few bulk tasks instead of one task per
// instance, when the run has not forced the choice with `coalesce_barriers` (one per worker).
//
// Why: a task costs a spawn, a queue hop and a resolution (a few hundred nanoseconds of worker
// time); an instance of a trivial function costs tens. Such a release goes out as few tasks as
// keep the work moving: one per `kChunkNs` of measured work, at most one per worker. A part that
// another worker must steal, perhaps after a wake-up, costs microseconds before it starts, so a
// release worth less than a chunk stays one task, run next by the worker that released it.
// A node whose instances take longer than `kCheapInstanceNs` is not cheap, but a task still costs
// it the same hundred-odd nanoseconds of the worker's time (a queue hop, the per-task resolution,
// a decrement of the successor's shared count): a tenth of a 1 us instance. Its release goes out
// in parts of about `kCostlyPartNs` of measured work each (`costly_parts`), at least one per
// worker: each part pays the task's cost once. A part is the most a worker holds once it has
// started it; the parts it has not started stay in its queue for the others to take, so a worker
// held off its core holds up no more than one part. A node whose instances take half a part or
// more keeps one task per instance.
//
// The same measure lets a worker keep one released task of a cheap node for itself and run it
// next, instead of queueing it (and perhaps waking a sleeping worker for it) and taking it back:
// only for nodes that any worker may run at normal priority, so that no worker range is left and
// no queued task of higher priority waits behind more than a cheap call.
//
// Measuring. A worker times one task in `kSampleEvery` (a counter of its own, no shared state):
// a single task's instance, or a bulk task as a whole divided by its instances, so that the
// estimate follows a node that gets slower after its releases went bulk. Each node keeps an
// exponentially weighted mean in a 4-byte word; the words lie side by side, so that the releases of
// a graph of many nodes read a few lines rather than a line per node. Writers do a relaxed load and
// store, not a read-modify-write, and store only when the mean moves: two samples at the same
// instant may lose one, and the mean is an estimate either way; a store (at most one per
// `kSampleEvery` tasks of a worker) may cost the readers of its neighbours' words a miss. Readers
// load it relaxed on every release; a node not yet sampled reads as not cheap.
//
// The choice changes nothing a run shows: the same instances run with the same inputs, and a frame
// completes when its last instance is resolved. It is only made when the run keeps no per-task
// statistics and no task record (those count tasks), which the caller decides (`RuntimeConfig`).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace quarn_core::runtime {

class NodeCosts {
 public:
  // Instances below this mean cost are cheap: far below the task overhead they would each pay.
  static constexpr std::uint32_t kCheapInstanceNs = 1000;
  // The work a bulk task should carry before a release is split for another worker.
  static constexpr std::uint64_t kChunkNs = 8000;
  // The work a part of a release of a node that is not cheap should carry (`costly_parts`).
  static constexpr std::uint64_t kCostlyPartNs = 8000;
  // A worker samples one task in this many.
  static constexpr std::uint32_t kSampleEvery = 32;

  // One entry per node; `any_worker[k]`: node k runs on every worker at normal priority.
  explicit NodeCosts(std::vector<bool> any_worker);

  // Whether a release of `node`'s instances may go out in bulk: its measured instance cost is
  // below `kCheapInstanceNs`. False for a node never measured and for an index out of range.
  bool cheap(std::size_t node) const noexcept {
    return node < nodes_ && means_[node].load(std::memory_order_relaxed) < kCheapInstanceNs;
  }

  // Whether a worker may run a released task of `node` itself, next: the node is cheap and any
  // worker may run it.
  bool may_run_inline(std::size_t node) const noexcept { return node < nodes_ && any_worker_[node] && cheap(node); }

  // Whether any worker may run `node` at normal priority, whatever it costs.
  bool any_worker(std::size_t node) const noexcept { return node < nodes_ && any_worker_[node]; }

  // How many bulk tasks a release of `instances` instances of `node` goes out as: one per
  // `kChunkNs` of its measured cost, at least 1 and at most `workers`.
  std::size_t bulk_parts(std::size_t node, std::size_t instances, std::size_t workers) const noexcept;

  // How many tasks a release of `instances` consecutive instances of `node`, measured at or above
  // `kCheapInstanceNs`, goes out as: one per `kCostlyPartNs` of its measured cost, at least one
  // per worker, and 0 (one task per instance) where the node is cheap or not measured, where an
  // instance costs half a part or more, or where there are no more instances than workers.
  std::size_t costly_parts(std::size_t node, std::size_t instances, std::size_t workers) const noexcept;

  // Adds a measurement: `instances` instances of `node` took `elapsed` in all.
  void record(std::size_t node, std::chrono::nanoseconds elapsed, std::size_t instances) noexcept;

  // The node's mean instance cost in ns, or `kUnknown` before its first measurement.
  std::uint32_t mean_ns(std::size_t node) const noexcept {
    return node < nodes_ ? means_[node].load(std::memory_order_relaxed) : kUnknown;
  }

  // Whether this worker should time the task it is about to run (one in `kSampleEvery`). Inline,
  // on a constant-initialised thread-local: every task asks.
  static bool sample_this_task() noexcept {
    if (sample_countdown_ != 0) {
      --sample_countdown_;
      return false;
    }
    sample_countdown_ = kSampleEvery - 1;
    return true;
  }

  static constexpr std::uint32_t kUnknown = UINT32_MAX;

 private:
  static inline constinit thread_local std::uint32_t sample_countdown_ = 0;

  std::size_t nodes_;
  std::unique_ptr<std::atomic<std::uint32_t>[]> means_;
  std::vector<bool> any_worker_;
};

}  // namespace quarn_core::runtime
