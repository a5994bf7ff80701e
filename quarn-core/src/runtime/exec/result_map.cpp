#include "runtime/exec/result_map.hpp"

#include <bit>

#include "base/fatal.hpp"

namespace quarn_core::buffers {

using quarn_types::CmTag;
using quarn_types::CmTypes;

namespace {

// The shared box of every None result: set() points entries at it instead of allocating, and it is
// never released. At namespace scope rather than a function's static: every store and every reset
// of an entry compares against its address, and a function's static checks its guard each time.
CmTypes g_none_box;
CmTypes& none_sentinel() noexcept { return g_none_box; }

bool valid_scalar(std::uint64_t cp) noexcept { return cp < 0x110000 && (cp < 0xD800 || cp > 0xDFFF); }

// The inline word of a scalar value, by its store tag.
std::uint64_t encode(std::uint8_t tag, const CmTypes& v) noexcept {
  switch (tag) {
    case 1: return std::bit_cast<std::uint64_t>(*v.as_f64());
    case 2: return std::bit_cast<std::uint32_t>(*v.as_f32());
    case 3: return static_cast<std::uint64_t>(*v.as_i64());
    case 4: return *v.as_u64();
    case 5: return static_cast<std::uint64_t>(static_cast<std::int64_t>(*v.as_i32()));
    case 6: return *v.as_u32();
    case 7: return static_cast<std::uint64_t>(static_cast<std::int64_t>(*v.as_i16()));
    case 8: return *v.as_u16();
    case 9: return static_cast<std::uint64_t>(static_cast<std::int64_t>(*v.as_i8()));
    case 10: return *v.as_u8();
    case 11: return *v.as_bool() ? 1 : 0;
    case 12: return *v.as_usize();
    case 13: return static_cast<std::uint64_t>(*v.as_isize());
    case 14: return static_cast<std::uint64_t>(*v.as_char());
    default: return 0;
  }
}

CmTypes decode(std::uint8_t tag, std::uint64_t w) {
  switch (tag) {
    case 1: return CmTypes::F64(std::bit_cast<double>(w));
    case 2: return CmTypes::F32(std::bit_cast<float>(static_cast<std::uint32_t>(w)));
    case 3: return CmTypes::I64(static_cast<std::int64_t>(w));
    case 4: return CmTypes::U64(w);
    case 5: return CmTypes::I32(static_cast<std::int32_t>(static_cast<std::uint32_t>(w)));
    case 6: return CmTypes::U32(static_cast<std::uint32_t>(w));
    case 7: return CmTypes::I16(static_cast<std::int16_t>(static_cast<std::uint16_t>(w)));
    case 8: return CmTypes::U16(static_cast<std::uint16_t>(w));
    case 9: return CmTypes::I8(static_cast<std::int8_t>(static_cast<std::uint8_t>(w)));
    case 10: return CmTypes::U8(static_cast<std::uint8_t>(w));
    case 11: return CmTypes::Bool(w != 0);
    case 12: return CmTypes::Usize(w);
    case 13: return CmTypes::Isize(static_cast<std::int64_t>(w));
    case 14: return CmTypes::Char(valid_scalar(w & 0xFFFFFFFFu) ? static_cast<char32_t>(w & 0xFFFFFFFFu) : U'\0');
    default: base::fatal("internal error: entered unreachable code: invalid inline tag {}", tag);
  }
}

}  // namespace

std::uint8_t LockFreeResultMap::inline_tag(CmTag kind) noexcept {
  switch (kind) {
    case CmTag::F64: return 1;
    case CmTag::F32: return 2;
    case CmTag::I64: return 3;
    case CmTag::U64: return 4;
    case CmTag::I32: return 5;
    case CmTag::U32: return 6;
    case CmTag::I16: return 7;
    case CmTag::U16: return 8;
    case CmTag::I8: return 9;
    case CmTag::U8: return 10;
    case CmTag::Bool: return 11;
    case CmTag::Usize: return 12;
    case CmTag::Isize: return 13;
    case CmTag::Char: return 14;
    default: return kBoxed;
  }
}

LockFreeResultMap::LockFreeResultMap(std::span<const Node> nodes, std::size_t num_nodes, std::size_t num_slots)
    : num_nodes_(std::min(num_nodes, nodes.size())), num_slots_(num_slots) {
  node_offset_ = std::make_unique<std::size_t[]>(num_nodes_);
  node_count_ = std::make_unique<std::size_t[]>(num_nodes_);
  std::size_t total = 0;
  for (std::size_t k = 0; k < num_nodes_; ++k) {
    node_offset_[k] = total;
    node_count_[k] = nodes[k].factor;
    if (__builtin_add_overflow(total, nodes[k].factor, &total)) {
      base::fatal("Result store: the factors of {} nodes exceed the addressable entries", num_nodes_);
    }
  }
  per_slot_total_ = total;
  std::size_t entries = 0;
  if (__builtin_mul_overflow(total, num_slots_, &entries)) {
    base::fatal("Result store: {} slots of {} entries exceed the addressable entries", num_slots_, total);
  }
  boxes_ = std::make_unique<std::atomic<CmTypes*>[]>(entries);
  words_ = std::make_unique<std::atomic<std::uint64_t>[]>(entries);
  tags_ = std::make_unique<std::atomic<std::uint8_t>[]>(entries);
  written_ = std::make_unique<WrittenMark[]>(num_slots_);
}

LockFreeResultMap::~LockFreeResultMap() {
  // Every box, also one left under an inline tag by an inline write over a boxed entry.
  const std::size_t n = entry_total();
  for (std::size_t e = 0; e < n; ++e) release_box(boxes_[e].load(std::memory_order_acquire));
}

void LockFreeResultMap::release_box(CmTypes* box) noexcept {
  if (box != nullptr && box != &none_sentinel()) delete box;
}

bool LockFreeResultMap::holds_value(std::size_t e, std::uint8_t& tag) const noexcept {
  tag = tags_[e].load(std::memory_order_acquire);
  if (tag == kEmpty || tag == kSkipped) return false;
  return tag != kBoxed || boxes_[e].load(std::memory_order_acquire) != nullptr;
}

CmTypes LockFreeResultMap::value_of(std::size_t e, std::uint8_t tag) const {
  if (tag != kBoxed) return decode(tag, words_[e].load(std::memory_order_relaxed));
  const CmTypes* box = boxes_[e].load(std::memory_order_acquire);
  return box == &none_sentinel() ? CmTypes() : *box;
}

std::optional<CmTypes> LockFreeResultMap::get(const NodeInfo& key) const {
  if (key.slot >= num_slots_ || key.node_id >= num_nodes_ || key.index >= node_count_[key.node_id]) {
    return std::nullopt;
  }
  const std::size_t e = entry_index(key.slot, key.node_id, key.index);
  std::uint8_t tag = kEmpty;
  if (!holds_value(e, tag)) return std::nullopt;
  return value_of(e, tag);
}

bool LockFreeResultMap::get_run(std::size_t slot, std::size_t node, std::size_t first, std::size_t n,
                                CmTypes* out) const {
  if (slot >= num_slots_ || node >= num_nodes_ || first > node_count_[node] || n > node_count_[node] - first) {
    return false;
  }
  const std::size_t run = entry_index(slot, node, first);
  // All stored first, so that a missing one leaves `out` as it was; a stored entry stays stored
  // while its reader's task is in flight.
  std::uint8_t tag = kEmpty;
  for (std::size_t k = 0; k < n; ++k) {
    if (!holds_value(run + k, tag)) return false;
  }
  const CmTypes* none = &none_sentinel();
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint8_t t = tags_[run + k].load(std::memory_order_relaxed);
    // A None result over the None a reader's list kept from its last frame: nothing to write.
    if (t == kBoxed && boxes_[run + k].load(std::memory_order_acquire) == none) {
      if (!out[k].is_none()) out[k] = CmTypes();
      continue;
    }
    out[k] = value_of(run + k, t);
  }
  return true;
}

void LockFreeResultMap::set(const NodeInfo& key, CmTypes value) {
  if (key.slot >= num_slots_ || key.node_id >= num_nodes_) {
    base::fatal("Invalid node_info: slot={}, id={}", key.slot, key.node_id);
  }
  if (key.index >= node_count_[key.node_id]) {
    base::fatal("Index {} out of bounds for node {}", key.index, key.node_id);
  }
  mark_written(key.slot);
  const std::size_t e = entry_index(key.slot, key.node_id, key.index);
  const std::uint8_t tag = inline_tag(value.tag());
  if (tag != kBoxed) {
    words_[e].store(encode(tag, value), std::memory_order_relaxed);
    tags_[e].store(tag, std::memory_order_release);
    return;
  }
  if (value.is_none()) {
    // The shared None box stays in an entry from frame to frame (the slot's reset leaves it), so
    // a node that returns None finds it there and stores only the tag: no locked instruction on
    // the line its readers poll. One writer per entry and frame; the exchange is only for an
    // entry that held another box.
    CmTypes* none = &none_sentinel();
    if (boxes_[e].load(std::memory_order_relaxed) != none) {
      release_box(boxes_[e].exchange(none, std::memory_order_seq_cst));
    }
    tags_[e].store(kBoxed, std::memory_order_release);
    return;
  }
  CmTypes* box = new CmTypes(std::move(value));
  CmTypes* old = boxes_[e].exchange(box, std::memory_order_seq_cst);
  tags_[e].store(kBoxed, std::memory_order_release);
  release_box(old);
}

void LockFreeResultMap::set_skipped(const NodeInfo& key) {
  if (key.slot >= num_slots_ || key.node_id >= num_nodes_) {
    base::fatal("Invalid node_info: slot={}, id={}", key.slot, key.node_id);
  }
  if (key.index >= node_count_[key.node_id]) {
    base::fatal("Index {} out of bounds for node {}", key.index, key.node_id);
  }
  mark_written(key.slot);
  tags_[entry_index(key.slot, key.node_id, key.index)].store(kSkipped, std::memory_order_release);
}

void LockFreeResultMap::reinit_slot(std::size_t slot) {
  if (slot >= num_slots_) base::fatal("Slot {} out of bounds", slot);
  // Nothing stored since the last reset: every entry is as that reset (or the construction) left it.
  std::atomic<bool>& written = written_[slot].written;
  if (!written.load(std::memory_order_relaxed)) return;
  written.store(false, std::memory_order_relaxed);
  const std::size_t first = slot * per_slot_total_;
  for (std::size_t e = first; e < first + per_slot_total_; ++e) {
    // No task of the slot is in flight, so nothing writes these entries now: an empty entry
    // is skipped without a locked instruction, and the others are emptied with plain stores.
    if (tags_[e].load(std::memory_order_relaxed) != kEmpty) tags_[e].store(kEmpty, std::memory_order_release);
    // Also a box left under an inline tag: nothing else would release it before the store goes.
    // The shared None box stays: it is never released, and an empty tag hides it from readers.
    if (CmTypes* box = boxes_[e].load(std::memory_order_acquire); box != nullptr && box != &none_sentinel()) {
      boxes_[e].store(nullptr, std::memory_order_release);
      release_box(box);
    }
  }
}

}  // namespace quarn_core::buffers
