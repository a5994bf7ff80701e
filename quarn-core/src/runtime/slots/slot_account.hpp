#pragma once
// The counter words a dispatch or a resolution changes while a slot's frame runs (their protocol
// is in slot_state.hpp): the in-flight units, the hold a resolution keeps on its slot
// (`processing_count`), the frame's task counts, the needs-check flag, and the per-(slot, node)
// fan-out and spawn words. Every such write of the runtime goes through here; the frame changes
// (generation, reset, release, assignment) are in slot_frame.hpp.

#include "runtime/slots/slots_ctx.hpp"
#include "runtime/state/counter_checks.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace quarn_core::runtime {

// The place of slot counters `c` for a counter check (state/counter_checks.hpp): "slot 0 frame 12".
inline auto place_of(const SlotCounters& c) noexcept {
  return [&c] { return counter_place(&c); };
}

// Takes `n` off `word`, a counter of slot `c` named `counter` that never goes below 0 (checked
// where the checks are compiled in); the value before.
[[gnu::always_inline]] inline std::uint64_t take_from(std::atomic<std::uint64_t>& word, std::uint64_t n,
                                                      std::string_view counter, const SlotCounters& c) noexcept {
  const std::uint64_t before = word.fetch_sub(n, std::memory_order_seq_cst);
  check_taken(counter, before, n, place_of(c));
  return before;
}

// Whether the workers complete the frames they finish (no network section, no slot priority, and
// not switched off for a test).
bool completes_on_workers(const SlotsCtx& shared) noexcept;

// Counts `n` tasks of the slot in flight and returns the slot's generation. Counted before the
// generation is read and before any of them is queued: from here until their resolution the slot
// cannot complete, so the generation read here stays the tasks' frame.
inline std::uint32_t count_in_flight(SlotsCtx& shared, std::size_t slot, std::uint64_t n) {
  SlotCounters& c = shared.slot(slot);
  c.in_flight.fetch_add(n, std::memory_order_seq_cst);
  race_point(RacePoint::InFlightRaised);
  return c.current_generation();
}

// Lowers the slot's in-flight count for `n` tasks whose completions have been resolved, or that
// were dropped as stale. Post-node tasks (slot beyond the frame slots) are never counted.
inline void finish_in_flight(SlotsCtx& shared, std::size_t slot, std::uint64_t n = 1) noexcept {
  if (slot < shared.config.slots) {
    SlotCounters& c = shared.slot(slot);
    (void)take_from(c.in_flight, n, "in-flight count", c);
  }
}

// Gives back `n` units of a frame slot (one task's, or those a worker carried); the units left.
inline std::uint64_t give_back_in_flight(SlotCounters& c, std::uint64_t n = 1) noexcept {
  return take_from(c.in_flight, n, "in-flight count", c) - n;
}

// Sets the slot's needs-check flag after this thread's counter changes. A flag still set has not
// been consumed yet: the check that consumes it (a seq_cst swap) comes after this seq_cst load,
// so it reads the counters as this thread left them, and the store can be skipped.
// Where the workers complete frames the check is theirs (a resolution thread that resolves a
// batch is awake anyway); elsewhere a resolution thread asleep is rung for it.
inline void mark_needs_check(SlotsCtx& shared, SlotCounters& c) noexcept {
  if (c.needs_check.load(std::memory_order_seq_cst)) return;
  c.needs_check.store(true, std::memory_order_seq_cst);
  if (!completes_on_workers(shared)) shared.resolution_bell->ring();
}

// Takes the slot's needs-check flag for a check; whether it was set. A flag that reads clear is
// left alone: the exchange would take the slot's busiest line from the workers on every pass.
inline bool consume_needs_check(SlotCounters& c) noexcept {
  if (!c.needs_check.load(std::memory_order_seq_cst)) return false;
  return c.needs_check.exchange(false, std::memory_order_seq_cst);
}

// Sets the needs-check flag without ringing: the setter is a resolution thread, awake anyway.
inline void set_needs_check(SlotCounters& c) noexcept { c.needs_check.store(true, std::memory_order_seq_cst); }

// Counts one admitted packet of the slot's frame: the count so far, and whether this packet is
// the one that makes the frame's `frame_packets` (true once per frame).
inline std::pair<std::uint64_t, bool> count_packet(SlotCounters& c, std::uint64_t frame_packets) noexcept {
  const std::uint64_t count = c.packet_count.fetch_add(1, std::memory_order_seq_cst) + 1;
  return {count, count == frame_packets && !c.packet_complete.exchange(true, std::memory_order_seq_cst)};
}

// Holds the slot open around one resolution (`processing_count`), and lets it go.
inline void hold_slot(SlotCounters& c) noexcept { c.processing_count.fetch_add(1, std::memory_order_seq_cst); }
inline void unhold_slot(SlotCounters& c) noexcept {
  (void)take_from(c.processing_count, 1, "hold count", c);
}

// A read-modify-write of the slot's hold that changes nothing: it orders a result stored before it
// ahead of the held-task scan that follows it (exec/input_gate.hpp).
inline void touch_hold(SlotCounters& c) noexcept { c.processing_count.fetch_add(0, std::memory_order_seq_cst); }

// Counts `n` condition-node completions (or failed conditions) off the slot's pending condition
// tasks, holding the count at 0 rather than wrapping; the first time in a run that it would have
// gone below 0 logs one WARN. Returns the count before the decrement.
std::uint64_t count_down_pending_cond(SlotsCtx& shared, std::size_t slot, std::uint64_t n);

// Whether a completion of node `e` counts off the slot's pending tasks (`count_done`): neither a
// condition node (pending condition tasks) nor an initial node (in no pending total).
inline bool counts_pending_tasks(const NodeCacheEntry& e) noexcept { return !e.condition_task && !e.initial; }

// Counts `n` completed instances off the slot's pending tasks.
inline void count_pending_done(SlotCounters& c, std::uint64_t n) noexcept {
  (void)take_from(c.pending_tasks, n, "pending tasks", c);
}

// Counts `n` completed instances of node `e` off slot `slot`'s frame (`c`): a condition node off
// the pending condition tasks, any other node but an initial one off the pending tasks. The
// count before the decrement (0 for an initial node).
inline std::uint64_t count_done(SlotsCtx& shared, SlotCounters& c, std::size_t slot, const NodeCacheEntry& e,
                                std::uint64_t n) {
  if (e.condition_task) return count_down_pending_cond(shared, slot, n);
  if (!e.initial) return take_from(c.pending_tasks, n, "pending tasks", c);
  return 0;
}

// Adds `n` one-to-one arrivals of `generation` to a successor's fan-out word (a word of another
// generation counts as 0; the count saturates at 2^32 - 1) with a seq_cst compare-exchange loop,
// and returns the arrivals of this generation so far, this call's included.
inline std::uint64_t add_fanout_arrivals(std::atomic<std::uint64_t>& word, std::uint32_t generation,
                                         std::uint64_t n) noexcept {
  std::uint64_t old = word.load(std::memory_order_seq_cst);
  for (;;) {
    const std::uint64_t before = word_generation(old) == generation ? word_count(old) : 0;
    const std::uint64_t sum = std::min<std::uint64_t>(before + n, 0xFFFFFFFFu);
    if (word.compare_exchange_weak(old, tagged_word(generation, static_cast<std::uint32_t>(sum)),
                                   std::memory_order_seq_cst)) {
      return before + n;
    }
  }
}

// Takes one spawn off a condition successor's remaining-spawns word for generation `g` (a word of
// another generation reads as `factor`; never below 0); the count before and after.
inline std::pair<std::uint32_t, std::uint32_t> take_spawn(std::atomic<std::uint64_t>& word, std::uint32_t g,
                                                          std::uint32_t factor) noexcept {
  std::uint64_t old = word.load(std::memory_order_seq_cst);
  std::uint32_t before = 0;
  std::uint32_t after = 0;
  for (;;) {
    before = word_generation(old) == g ? word_count(old) : factor;
    after = before == 0 ? 0 : before - 1;
    if (word.compare_exchange_weak(old, tagged_word(g, after), std::memory_order_seq_cst)) break;
  }
  return {before, after};
}

// The frame slots (below 64) one thread holds open while work it took for them is in its hands:
// each is held once, with one unit of `processing_count`, and let go with the needs-check flag
// set, so that the next slot check looks at it again. Whatever is still held when the set ends is
// let go then.
class SlotHoldSet {
 public:
  explicit SlotHoldSet(SlotsCtx& shared) noexcept : shared_(shared) {}
  SlotHoldSet(const SlotHoldSet&) = delete;
  SlotHoldSet& operator=(const SlotHoldSet&) = delete;
  ~SlotHoldSet() { release(); }

  // Holds slot s unless it is held already.
  void hold(std::size_t s) noexcept {
    const std::uint64_t bit = std::uint64_t{1} << s;
    if ((held_ & bit) != 0) return;
    hold_slot(shared_.slot(s));
    held_ |= bit;
  }
  // Holds every slot of `mask` not held yet, lowest first.
  void hold_mask(std::uint64_t mask) noexcept {
    for (std::uint64_t m = mask & ~held_; m != 0; m &= m - 1) hold(static_cast<std::size_t>(std::countr_zero(m)));
  }
  std::uint64_t held() const noexcept { return held_; }

  // Lets every held slot go: hold lowered, then the flag set.
  void release() noexcept {
    for (std::uint64_t m = held_; m != 0; m &= m - 1) {
      SlotCounters& c = shared_.slot(static_cast<std::size_t>(std::countr_zero(m)));
      unhold_slot(c);
      set_needs_check(c);
    }
    held_ = 0;
  }
  // The same after a batch resolution, which also gives back the in-flight units its completions
  // held (`units[s]` for slot s): hold lowered, then the units, then the flag.
  void release_units(const std::array<std::uint64_t, 64>& units) noexcept {
    for (std::uint64_t m = held_; m != 0; m &= m - 1) {
      const auto s = static_cast<std::size_t>(std::countr_zero(m));
      SlotCounters& c = shared_.slot(s);
      unhold_slot(c);
      race_point(RacePoint::BeforeInFlightDrop);
      if (units[s] != 0) finish_in_flight(shared_, s, units[s]);
      set_needs_check(c);
    }
    held_ = 0;
  }

 private:
  SlotsCtx& shared_;
  std::uint64_t held_ = 0;
};

}  // namespace quarn_core::runtime
