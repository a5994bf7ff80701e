#pragma once
// Argument resolution: the values that one argument of one node instance contributes to the node
// function's argument list — constants, init-object values, the instance index, the worker count,
// predecessor results read from the result store (waited for when not stored yet), a None
// placeholder for an ordering-only dependency, nothing for a barrier — and the gathering of a whole
// argument list from a node's precomputed argument cache.
//
// Waiting. A missing result is polled with a counter n from 1: pause while n is below the spin
// threshold, yield while below the yield threshold, then park for the park time before every
// further look-up. The wait reads the shutdown flag and the bound slot's generation word with
// acquire loads each round; it ends when the value is stored (the result store's tag protocol
// publishes it), at shutdown, or when the bound slot's frame is gone. Nothing wakes a parked
// waiter early: the park is a futex wait with a deadline on a word no one writes.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sched/node_info.hpp"
#include "runtime/exec/result_map.hpp"
#include "graph/graph_compiled.hpp"
#include "graph/graph_struct.hpp"
#include "quarn_types/cm_types.hpp"
#include "graph/node_cache.hpp"
#include "runtime/state/thread_locals.hpp"

namespace quarn_core::runtime {

// Per node id, per predecessor node id: the group_by of the node's argument from that predecessor.
using GroupByTable = PredTable<std::uint64_t>;

// The 64-bit generation word of each frame slot (generation in the low 32 bits), wherever the
// shared state keeps them: a plain array or a member of a padded per-slot record.
class GenerationWords {
 public:
  GenerationWords() = default;
  explicit GenerationWords(std::span<const std::atomic<std::uint64_t>> words) noexcept
      : base_(words.empty() ? nullptr : reinterpret_cast<const unsigned char*>(words.data())),
        stride_(sizeof(std::atomic<std::uint64_t>)),
        count_(words.size()) {}
  template <class T>
  GenerationWords(std::span<const T> items, std::atomic<std::uint64_t> T::*member) noexcept
      : base_(items.empty() ? nullptr : reinterpret_cast<const unsigned char*>(&(items.data()->*member))),
        stride_(sizeof(T)),
        count_(items.size()) {}

  std::size_t size() const noexcept { return count_; }
  // The generation of `slot` (low 32 bits of its word); the slot must be below size().
  std::uint32_t generation(std::size_t slot) const noexcept {
    const auto* w = reinterpret_cast<const std::atomic<std::uint64_t>*>(base_ + slot * stride_);
    return static_cast<std::uint32_t>(w->load(std::memory_order_acquire));
  }

 private:
  const unsigned char* base_ = nullptr;
  std::size_t stride_ = 0;
  std::size_t count_ = 0;
};

// --spin-wait-spin-iters, --spin-wait-yield-iters, --spin-wait-park-ns.
struct WaitSettings {
  std::uint32_t spin_iters = 64;
  std::uint32_t yield_iters = 256;
  std::uint64_t park_ns = 100;
};

// Counts of the back-off steps that waits took (for observation in tests; optional).
struct WaitStats {
  std::atomic<std::uint64_t> pauses{0};
  std::atomic<std::uint64_t> yields{0};
  std::atomic<std::uint64_t> parks{0};
};

// What resolution reads of the shared runtime state.
struct ResolutionView {
  const buffers::LockFreeResultMap* result_map = nullptr;
  std::span<const Node> nodes;             // factor and group_size per node id
  const GroupByTable* group_by = nullptr;  // null: no entries
  const InitObjects* init_objects = nullptr;
  std::size_t workers = 0;
  const std::atomic<bool>* shutdown = nullptr;
  GenerationWords generations;  // per frame slot
  bool single_slot = false;     // exactly one frame slot
  WaitSettings wait{};
  WaitStats* stats = nullptr;
};

// A wait bound to a slot's frame: it is abandoned when the slot's generation moves on.
struct WaitBinding {
  std::size_t slot = 0;
  std::uint32_t generation = 0;
};

// The result of (slot, node_id, index) of `key` into `out`: at once when stored, else after
// waiting. False when the wait was abandoned: at shutdown (sets `stale`), or when the bound slot's
// generation changed (sets `stale`, except in single-slot mode).
bool spin_wait_for_result(const ResolutionView& view, const buffers::NodeInfo& key, std::optional<WaitBinding> binding,
                          bool& stale, quarn_types::CmTypes& out);

// One Res argument's predecessor and the owning node, as the predecessor-instance rule needs them.
// In group mode (the owner has a non-zero group_size) instance i reads the predecessor instance
// (i / group_size) × stride + offset, where the stride is the predecessor's group_size, else the
// argument's own group_by, else the group_by table's entry for (owner, predecessor), else the
// group_by of another argument of the owner that reads the same predecessor, else the
// predecessor's factor. The table holds the group_by of only one argument per predecessor (the
// one dependency counting takes), so an owner reading a predecessor through a plain argument
// first and a group_by argument after it still reads by groups. An instance outside the
// predecessor's range is a fatal error: no result would ever arrive for it.
struct PredFetch {
  NodeId pred = 0;
  std::uint64_t pred_factor = 0;
  std::optional<std::uint64_t> pred_group_size;
  std::span<const std::int64_t> offsets;
  NodeId owner = 0;
  std::optional<std::uint64_t> owner_group_size;
  std::uint64_t owner_factor = 0;         // the factor given for the source-instance rule
  std::optional<std::uint64_t> group_by;  // the argument's own group_by, when known
  bool consecutive = false;               // offsets are a run, each one above the one before
};

// The fetch of a cached Res argument (its cache record holds no group_by of its own). Inline:
// every read of a task's argument gathering builds one.
inline PredFetch pred_fetch_of(const ResPredCache& rp) noexcept {
  PredFetch f;
  f.pred = rp.pred;
  f.pred_factor = rp.pred_factor;
  f.pred_group_size = rp.pred_group_size;
  f.offsets = rp.indexes;
  f.owner = rp.node;
  f.owner_group_size = rp.group_size;
  f.owner_factor = rp.factor;
  f.consecutive = rp.consecutive;
  return f;
}

// Group mode (one offset, a non-zero owner group_size): the predecessor instance that instance
// `index` reads by the rule above; nullopt outside group mode or outside the predecessor's
// instances. Execution reads by it, and the check whether a released instance's inputs are
// stored looks at the same instance. No allocation, no lock.
std::optional<std::size_t> grouped_pred_instance(const PredFetch& f, std::size_t index,
                                                 const ResolutionView& view) noexcept;

// The predecessor values one Res argument gives instance `index` (released by predecessor
// instance `source_index`) of slot `slot`; nullopt when it gives none or a wait was abandoned.
std::optional<ArgList> fetch_res_results(const PredFetch& fetch, std::size_t slot, std::size_t index,
                                         std::size_t source_index, std::optional<WaitBinding> binding,
                                         const ResolutionView& view, bool& stale);

// The values argument `arg` of node `owner` gives instance `index` of slot `slot`; nullopt for
// none. `factor` is used only by the source-instance rule. Waits are not bound to a generation.
std::optional<ArgList> collect_arg_result(const Arg& arg, NodeId owner, std::size_t index, std::uint64_t factor,
                                          std::size_t slot, std::size_t source_index, const ResolutionView& view,
                                          bool& stale);

enum class Gathered { Ready, Stale };

// Builds the whole argument list of task `task` (its slot, index, source_index and generation)
// in `list` from `cache`: the constants, then the run-time values. Stale: the task must be given
// up (its frame is gone, or shutdown); the list is then cleared.
Gathered gather_task_args(const ResolutionView& view, const buffers::NodeInfo& task, const ArgCacheEntry& cache,
                          std::size_t workers, ArgList& list);

// What the instances of one bulk task read before: the predecessor instance each of the first
// result arguments took its single value from. A later instance that reads the same one finds
// the value still in the list (node functions take their arguments as const, and results are
// stored once per frame), so it is not fetched again. Valid while the list keeps its length: a
// list that a multi-value argument grew is reloaded, and the memo forgotten with it.
struct ReadMemo {
  static constexpr std::size_t kArgs = 8;
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::array<std::size_t, kArgs> instance;
  ReadMemo() { forget(); }
  void forget() noexcept { instance.fill(kNone); }
};

// The run-time values only (init objects, index, workers, Dep, Res), written into a list that
// already holds the constants (an argument template, or a bulk task's list) for instance
// `task.index`. Stale as above, but the list is left as it is. With `memo`, single-value reads
// of the instance the previous call read for the same argument are skipped (see ReadMemo).
Gathered fill_task_args(const ResolutionView& view, const buffers::NodeInfo& task, const ArgCacheEntry& cache,
                        std::size_t workers, ArgList& list, ReadMemo* memo = nullptr);

// The argument-list gathering with the call: borrows the thread's ARG_BUF, gathers the
// arguments of `task`, calls `f` on them, and leaves ARG_BUF empty. nullopt when the task turned
// stale (f is not called).
std::optional<quarn_types::CmTypes> gather_and_call(const ResolutionView& view, const buffers::NodeInfo& task,
                                                    const ArgCacheEntry& cache, std::size_t workers,
                                                    quarn_types::NodeFunction f);

// Whether `cache` has run-time values at all (else the constants are the whole list).
inline bool has_runtime_args(const ArgCacheEntry& cache) noexcept {
  return !cache.multi_ref_positions.empty() || !cache.index_positions.empty() || !cache.workers_positions.empty() ||
         !cache.result_positions.empty();
}

// Whether every instance of the node gets the same run-time values: no instance index, no init
// object read by index, and every result read is of one value of a predecessor with one instance
// (outside group mode). The instances of a bulk task then share the list the first one gathered.
inline bool same_args_for_every_instance(const ArgCacheEntry& cache) noexcept {
  if (!cache.index_positions.empty() || !cache.multi_ref_positions.empty()) return false;
  for (const ResPredCache& r : cache.res_preds) {
    if (r.is_dep) continue;
    if (r.pred_factor != 1 || r.indexes.size() != 1 || (r.group_size && *r.group_size != 0)) return false;
  }
  return true;
}

}  // namespace quarn_core::runtime
