#pragma once
// Per-slot, per-node dependency state: one generation-tagged counter word per group of instances
// and one generation-tagged sent mark per instance.
//
// Protocol. Every word holds a slot generation in its upper 32 bits and a count (or mark) in the
// lower 32. A word whose generation is not the caller's counts as fresh (the group's start count,
// or "not sent"), so nothing is reset between frames. Counter words and marks are only changed by
// seq_cst compare-exchange loops (a full barrier each), except `reset_sent`, a seq_cst store of a
// zero mark. The zero crossing of a counter (a decrement that finds it between 1 and the amount)
// happens in exactly one successful exchange per group and generation, and the mark exchange from
// "not sent in g" to (g, 1) succeeds for exactly one caller per instance and generation; together
// they give one release per instance and generation, whatever the number of callers.
//
// Why a compare-exchange where a count only goes down (also for the one-instance exact count of
// the workers' short walk, `step_single`): the word carries the generation, and the first
// decrement of a frame must replace whatever an older frame left in it (a frame abandoned part
// way, a stale caller's count) by the new frame's start count less its amount, in the one atomic
// step that every other decrement of that frame orders itself after. A fetch_sub cannot write
// the tag, and resetting the words at a frame's start would cost a pass over every node of the
// slot per frame. The order stays seq_cst: on x86-64 a locked read-modify-write is a full
// barrier whatever order it is given (the same `lock cmpxchg`), so a weaker order saves nothing
// there, while the full-scan flag and the input gate's ordering are argued with it.
//
// Layout. A slot holds one entry per node, so the entry is kept to 32 bytes (two to a cache line,
// packed per slot in node order): the count word of a node with one group, the mark of a node
// with one instance, and what the short path of a one-instance node reads (its count per frame
// and flags) live in the entry itself, so most nodes need no other memory. A node with several
// instances or groups keeps its shape and arrays in a `Wide` part of its own: an array of counter
// words when there are several groups, each on a cache line of its own so that completions of
// different groups do not contend, and an array of marks when there are several instances.
//
// Progressive release scans only the instances that one decrement newly made ready: the instances
// ready at a count form a prefix of the group, every count value of a generation is left by
// exactly one successful exchange, so the exchange current → next owns the instances between the
// prefixes of `current` and `next` (all of the prefix for the generation's first exchange and for
// an exchange that finds the count at 0). That
// holds while only progressive decrements change the entry; the first target decrement,
// re-arm or mark reset sets `full_scan` (seq_cst, before its own exchange) and from then on every
// progressive decrement scans its whole ready prefix. A progressive decrement reads the flag
// after its exchange: an exchange that came earlier in the counter's order published the flag.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/spin.hpp"
#include "graph/graph_struct.hpp"
#include "runtime/state/counter_checks.hpp"

namespace quarn_core::buffers {

// Words: generation in the upper half, count or mark in the lower half.
constexpr std::uint64_t make_word(std::uint32_t generation, std::uint32_t low) noexcept {
  return (std::uint64_t{generation} << 32) | low;
}
constexpr std::uint32_t word_generation(std::uint64_t w) noexcept { return static_cast<std::uint32_t>(w >> 32); }
constexpr std::uint32_t word_count(std::uint64_t w) noexcept { return static_cast<std::uint32_t>(w); }

struct alignas(base::kCacheLine) PaddedCounter {
  std::atomic<std::uint64_t> word{0};
};

class alignas(32) NodeDependencyEntry {
 public:
  NodeDependencyEntry() = default;
  // The entry of `node`, whose instances need `total` dependency decrements per frame.
  NodeDependencyEntry(const Node& node, std::uint64_t total);
  // Moves the words as they are; only while the table is built, before any other thread sees it.
  NodeDependencyEntry(NodeDependencyEntry&& other) noexcept;
  NodeDependencyEntry& operator=(NodeDependencyEntry&&) = delete;

  // Releases into `ready` (emptied first) the instances this decrement of `amount` made ready in
  // generation `generation`: of group `group` only (nothing when it is out of range), or of every
  // group. Barrier, target or progressive readiness, by the node's kind and `target`. Whether
  // this decrement took the node's one count from exactly `amount` to 0 (progressive readiness of
  // a node with a single group): every counted completion of the frame has then come in.
  bool decrease_and_get_ready_into(std::uint32_t generation, std::optional<std::size_t> group, std::uint32_t amount,
                                   std::optional<std::size_t> target, std::vector<std::size_t>& ready);
  // The node's count is exact (graph/node_cache.hpp `inputs_follow_count`: one count, the sum of
  // its predecessors' factors, no target decrement, no re-arm, no condition anywhere): no
  // decrement ever finds it at 0 and no full scan is ever asked for, so the ranges that
  // progressive releases own never overlap and are released without sent marks.
  void count_exactly() noexcept { exact_ = true; }

  // Whether the entry is one instance under one count, without barrier (`decrease_single`).
  bool single() const noexcept { return single_; }
  // Whether the count is exact (`count_exactly`).
  bool exact() const noexcept { return exact_; }

  // One decrement of a `single()` entry's count by `amount`: the count before and after as
  // `generation` sees it, or `stale` (nothing changed) for a caller of an older generation than
  // the word's (see `decrement`). `amount` may be the decrements of several completions at once
  // (a worker's gathered step, resolve/worker_step.hpp): one exchange, so the count still passes
  // each value once and the step that leaves it at 0 is the one release of the generation.
  struct SingleStep {
    std::uint32_t current = 0;
    std::uint32_t next = 0;
    bool stale = false;
  };
  [[gnu::always_inline]] SingleStep step_single(std::uint32_t generation, std::uint32_t amount) noexcept {
    std::uint64_t w = own_count_.load(std::memory_order_acquire);
    for (;;) {
      if (static_cast<std::int32_t>(word_generation(w) - generation) > 0) return {0, 0, true};
      const std::uint32_t current = word_generation(w) == generation ? word_count(w) : deps_per_group_;
      const std::uint32_t next = current > amount ? current - amount : 0;
      if (own_count_.compare_exchange_weak(w, make_word(generation, next), std::memory_order_seq_cst,
                                           std::memory_order_acquire)) {
        check_exact_step(current, amount, generation);
        return {current, next, false};
      }
    }
  }

  // `decrease_and_get_ready_into(generation, nullopt, amount, nullopt, ready)` of a `single()`
  // entry, inline where the successor walk calls it: the instance is released by the decrement
  // that leaves the count at 0 (the progressive rules come down to that for one instance: its
  // ready prefix is the instance, the prefix before it is empty, or the scan is whole because the
  // count was at 0 already).
  [[gnu::always_inline]] bool decrease_single(std::uint32_t generation, std::uint32_t amount,
                                              std::vector<std::size_t>& ready) {
    ready.clear();
    const SingleStep step = step_single(generation, amount);
    if (step.stale || step.next != 0) return false;
    if (exact_) {
      ready.push_back(0);
    } else {
      claim(0, generation, ready);
    }
    return step.current == amount;
  }

  // Adds one dependency back to the group of instance `index`; the new count.
  std::uint32_t increment_dependency(std::size_t index, std::uint32_t generation);
  // Marks instance `index` as not sent in `generation` (nothing when out of range).
  void reset_sent(std::size_t index, std::uint32_t generation);

  // Raw words (state dumps, tests).
  std::uint64_t remaining_word(std::size_t group) const noexcept {
    return count_word(group).load(std::memory_order_acquire);
  }
  std::uint64_t sent_word(std::size_t index) const noexcept { return mark_word(index).load(std::memory_order_acquire); }
  // The count of `group` as generation `generation` sees it.
  std::uint32_t remaining(std::size_t group, std::uint32_t generation) const noexcept;
  // Whether instance `index` counts as sent in `generation`.
  bool is_sent(std::size_t index, std::uint32_t generation) const noexcept;

  std::size_t factor() const noexcept { return wide_ ? wide_->factor : 1; }
  std::size_t group_size() const noexcept { return wide_ ? wide_->group_size : 1; }
  std::size_t num_groups() const noexcept { return wide_ ? wide_->num_groups : 1; }
  std::uint32_t deps_per_group() const noexcept { return deps_per_group_; }
  std::size_t deps_per_instance() const noexcept { return wide_ ? wide_->deps_per_instance : deps_per_group_; }
  bool has_barrier() const noexcept { return has_barrier_; }
  bool is_condition() const noexcept { return is_condition_; }

  // NodeDependencyEntry { remaining_deps: [..], instances_sent: [..], factor: .., ... }
  void write_debug(std::string& out) const;

 private:
  // One decrement: the count before and after as generation g sees them; `stale` when the word
  // already belongs to a newer generation (nothing was changed).
  struct Step {
    std::uint32_t current = 0;
    std::uint32_t next = 0;
    bool stale = false;
    bool fresh = false;  // the first exchange of this generation
  };
  Step decrement(std::size_t group, std::uint32_t g, std::uint32_t amount) noexcept;
  // Claims instance j for generation g; appends it to `ready` when this call won.
  void claim(std::size_t j, std::uint32_t g, std::vector<std::size_t>& ready) noexcept;
  // How many instances at the start of a group of `len` are ready at count r.
  std::size_t ready_prefix(std::uint32_t r, std::size_t len) const noexcept;
  void need_full_scan() noexcept;
  // A decrement of `amount` that found the count of generation `g` at `current`: on an exact
  // count (`count_exactly`) it is never more than the count (runtime/state/counter_checks.hpp).
  [[gnu::always_inline]] void check_exact_step(std::uint32_t current, std::uint32_t amount,
                                               std::uint32_t g) const noexcept {
    if constexpr (runtime::kCounterChecks) {
      if (exact_) {
        runtime::check_taken("exact dependency count", current, amount, [&] {
          return runtime::counter_place(this) + " generation " + std::to_string(g);
        });
      }
    }
  }
  // First instance and end of group i.
  std::size_t group_begin(std::size_t i) const noexcept { return i * group_size(); }
  std::size_t group_end(std::size_t i) const noexcept;
  // The counter word of group i and the mark of instance j, in the entry or in its arrays.
  std::atomic<std::uint64_t>& count_word(std::size_t i) noexcept {
    return wide_ && wide_->groups ? wide_->groups[i].word : own_count_;
  }
  const std::atomic<std::uint64_t>& count_word(std::size_t i) const noexcept {
    return wide_ && wide_->groups ? wide_->groups[i].word : own_count_;
  }
  std::atomic<std::uint64_t>& mark_word(std::size_t j) noexcept {
    return wide_ && wide_->marks ? wide_->marks[j] : own_mark_;
  }
  const std::atomic<std::uint64_t>& mark_word(std::size_t j) const noexcept {
    return wide_ && wide_->marks ? wide_->marks[j] : own_mark_;
  }

  // The shape and arrays of a node with other than one instance in one group (or a count per
  // frame beyond a count word); an entry without one has one instance, one group, and
  // `deps_per_group_` decrements per instance.
  struct Wide {
    std::uint64_t deps_per_instance = 0;
    std::uint32_t factor = 0;  // below 2^32: a graph's instances per frame are far fewer
    std::uint32_t group_size = 0;
    std::uint32_t num_groups = 1;
    std::unique_ptr<PaddedCounter[]> groups;              // num_groups words when there are several groups
    std::unique_ptr<std::atomic<std::uint64_t>[]> marks;  // factor marks when there are several instances
  };

  std::atomic<std::uint64_t> own_count_{0};  // the one group's word when there is one group
  std::atomic<std::uint64_t> own_mark_{0};   // the one instance's mark when there is one instance
  std::unique_ptr<Wide> wide_;
  std::uint32_t deps_per_group_ = 0;
  std::atomic<bool> full_scan_{false};
  bool has_barrier_ : 1 = false;
  bool is_condition_ : 1 = false;
  bool claim_on_fire_ : 1 = false;  // a condition of either kind: barrier releases claim sent marks
  bool exact_ : 1 = false;          // see count_exactly
  bool single_ : 1 = false;         // one instance, one group, no barrier: the short path of a progressive release
};

static_assert(sizeof(NodeDependencyEntry) == 32, "two entries to a cache line");

// Every slot's entries in one array, slot after slot: the entry of (slot, node id) is at
// slot * num_nodes + node id, so that finding it reads the map and the entry, nothing between.
// Built once, never resized.
struct NodeDepMap {
  std::vector<NodeDependencyEntry> entries;
  std::size_t num_slots = 0;
  std::size_t num_nodes = 0;

  // The entry of (slot, node), or null when either is out of range.
  NodeDependencyEntry* find(std::size_t slot, std::size_t node) noexcept {
    if (slot >= num_slots || node >= num_nodes) return nullptr;
    return &entries[slot * num_nodes + node];
  }
  // The entries of slot `s` (below `num_slots`), by node id.
  std::span<NodeDependencyEntry> slot(std::size_t s) noexcept { return {entries.data() + s * num_nodes, num_nodes}; }
  std::span<const NodeDependencyEntry> slot(std::size_t s) const noexcept {
    return {entries.data() + s * num_nodes, num_nodes};
  }

  // NodeDepMap { slots: [[..], ..] }
  void write_debug(std::string& out) const;
};

}  // namespace quarn_core::buffers
