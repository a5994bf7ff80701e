#pragma once
// The result store: one cell per instance of every node in every slot, written by the task that
// computes the instance and read by the tasks and conditions that consume it, with no lock.
//
// Protocol. Each entry has three atomics: the inline word, the box pointer and the tag. A writer
// stores the value first (the word with a relaxed store, or the box by a seq_cst exchange) and the
// tag last with a release store; a reader loads the tag with acquire and only then the word or the
// box. A reader that sees a non-zero tag therefore sees the value that was published with it.
// `reinit_slot` empties a slot with plain release stores: the slot has no task in flight, and its
// next frame's tasks are handed out after it (through the queues, which order it before them).
// A slot that nothing was stored in since its last reset is left as it is: every write marks its
// slot written first (a relaxed flag, set once per frame), and that mark is ordered before the
// reset the way the entry's own stores are (the writer's in-flight unit is given back after it,
// and the reset follows the last unit); the reset clears the mark with the entries.
// Callers keep the contract that makes box release safe: an entry has one writer per frame, and
// `reinit_slot` runs only for a slot with no task in flight (no reader holds a box of it).
//
// The fourteen scalar kinds live in the word and never allocate. Every other kind is moved into a
// heap copy owned by the store; a None result points at one shared static None instead, so the
// many None-returning nodes allocate nothing either.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/spin.hpp"
#include "graph/graph_struct.hpp"
#include "quarn_types/cm_types.hpp"
#include "sched/node_info.hpp"

namespace quarn_core::buffers {

class LockFreeResultMap {
 public:
  // Store tags: 0 empty, 1 to 14 an inline scalar (see `inline_tag`), 0xFE settled without a
  // result (the instance did not run in this frame), 0xFF boxed.
  static constexpr std::uint8_t kEmpty = 0;
  static constexpr std::uint8_t kSkipped = 0xFE;
  static constexpr std::uint8_t kBoxed = 0xFF;

  // Entries for `num_slots` slots of the first `num_nodes` nodes of `nodes` (node id = position).
  LockFreeResultMap(std::span<const Node> nodes, std::size_t num_nodes, std::size_t num_slots);
  ~LockFreeResultMap();
  LockFreeResultMap(const LockFreeResultMap&) = delete;
  LockFreeResultMap& operator=(const LockFreeResultMap&) = delete;

  // The value of (slot, node_id, index) of `key`; nullopt when out of range or not written.
  std::optional<quarn_types::CmTypes> get(const NodeInfo& key) const;
  // The values of instances first .. first + n - 1 of (slot, node) into out[0 .. n - 1], when every
  // one of them is stored; otherwise (or out of range) writes nothing and gives false. One pass
  // over neighbouring entries for a reader of a run of instances.
  bool get_run(std::size_t slot, std::size_t node, std::size_t first, std::size_t n, quarn_types::CmTypes* out) const;
  // Stores `value` under (slot, node_id, index) of `key`. Out of range is a fatal error.
  void set(const NodeInfo& key, quarn_types::CmTypes value);
  // Marks (slot, node_id, index) of `key` as settled without a result; `get` then gives nullopt.
  // Out of range is a fatal error.
  void set_skipped(const NodeInfo& key);
  // Empties every entry of `slot`; other slots keep theirs. Out of range is a fatal error.
  void reinit_slot(std::size_t slot);

  std::size_t num_slots() const noexcept { return num_slots_; }
  std::size_t num_nodes() const noexcept { return num_nodes_; }
  std::size_t per_slot_total() const noexcept { return per_slot_total_; }
  std::size_t node_offset(std::size_t node) const noexcept { return node_offset_[node]; }
  std::size_t node_count(std::size_t node) const noexcept { return node_count_[node]; }
  // Entry number of (slot, node, index); the arguments must be in range.
  std::size_t entry_index(std::size_t slot, std::size_t node, std::size_t index) const noexcept {
    return slot * per_slot_total_ + node_offset_[node] + index;
  }
  std::size_t entry_total() const noexcept { return num_slots_ * per_slot_total_; }
  // The raw tag and inline word of an entry (state dumps and tests).
  std::uint8_t tag_at(std::size_t entry) const noexcept { return tags_[entry].load(std::memory_order_acquire); }
  std::uint64_t word_at(std::size_t entry) const noexcept { return words_[entry].load(std::memory_order_relaxed); }

  // The store tag of a value kind: 1 to 14 for the inline scalars, 0xFF for every other kind.
  static std::uint8_t inline_tag(quarn_types::CmTag kind) noexcept;

 private:
  static void release_box(quarn_types::CmTypes* box) noexcept;
  // Marks `slot` written (before an entry of it is).
  void mark_written(std::size_t slot) noexcept {
    std::atomic<bool>& w = written_[slot].written;
    if (!w.load(std::memory_order_relaxed)) w.store(true, std::memory_order_relaxed);
  }
  // Whether entry `e` holds a value; its tag, read with acquire, into `tag`.
  bool holds_value(std::size_t e, std::uint8_t& tag) const noexcept;
  // The value of an entry that holds one, by the tag `holds_value` read.
  quarn_types::CmTypes value_of(std::size_t e, std::uint8_t tag) const;

  // An entry's three atomics live in three arrays (17 bytes an entry, where a record of them
  // would be padded to 24): a slot holds one entry per instance of every node.
  std::unique_ptr<std::atomic<quarn_types::CmTypes*>[]> boxes_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> words_;
  std::unique_ptr<std::atomic<std::uint8_t>[]> tags_;
  // Per slot: something was stored in it since its last reset. Every store reads its slot's mark,
  // and each slot's reset and first store write it: a line of its own per slot, so that the stores
  // of one slot's frame do not miss on the marks the other slots' resets and first stores write.
  struct alignas(base::kCacheLine) WrittenMark {
    std::atomic<bool> written{false};
  };
  std::unique_ptr<WrittenMark[]> written_;
  std::unique_ptr<std::size_t[]> node_offset_;
  std::unique_ptr<std::size_t[]> node_count_;
  std::size_t per_slot_total_ = 0;
  std::size_t num_nodes_ = 0;
  std::size_t num_slots_ = 0;
};

}  // namespace quarn_core::buffers
