#pragma once
// What a worker holds of one slot between the tasks it runs (worker protocol:
// runtime/resolve/worker_step.hpp): the pending counts of completions it deferred, the in-flight
// units of finished tasks it carries, and the one decrement it gathers under them. One per thread.
//
//  - Deferred pending counts. The completed instances of this worker's chain of continuations
//    not yet counted off their slot's pending tasks: counted before the unit that covers them
//    leaves this thread (`count_deferred_pending`).
//  - Carried units. A pool worker whose own queues still hold jobs, or whose run of tasks has
//    another to run here, keeps the unit of a task that released nothing instead of giving it
//    back (`end_task`), with the others it carries for the same slot. The tasks it sends next for
//    the slot take carried units instead of a new count (`take_units`); what is left goes back
//    with one read-modify-write (pending counts first, then the units) when its own queues look
//    empty at a give-back, when a task of another slot or a post task starts here (`begin`), or in
//    the pool's idle step (`idle_step`), before the thread steals, searches, sleeps or ends. While
//    it carries any, the slot data's `carriers` counts this thread: the state is not released
//    under a carry.
//  - The gathered decrement. A task of a wide join's predecessor (one count-only edge to a
//    successor whose exact count takes many decrements a frame) that finishes while this worker
//    carries units of its slot adds its amount to the one decrement gathered here (`gather`) and
//    its unit joins the carry. The decrement is applied as one step of its amount before anything
//    could overtake it: before any other resolution on this worker (`begin`), before the last
//    carried unit is handed on (`take_units` leaves one), and first in every give-back. The units
//    of the tasks whose decrements are gathered are carried until then, so the frame cannot
//    complete and the generation cannot move, and the successor cannot be released early: its
//    count needs that amount.
//
// Every step on a worker goes through `begin` first: it is the one place where a carry of
// another slot goes back and where a gathered decrement is applied ahead of the step.

#include "runtime/resolve/resolve_context.hpp"
#include "runtime/slots/slot_account.hpp"
#include "sched/work_stealing/pool.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

namespace quarn_core::runtime {

class WorkerCarry {
 public:
  // `begin`'s step, beside the node ids: a resolution towards several successors, or one of any
  // other kind; a task about to run, nothing resolved yet (a gathered decrement waits).
  static constexpr std::uint32_t kAnySucc = std::uint32_t{std::numeric_limits<NodeId>::max()} + 1;
  static constexpr std::uint32_t kTaskStart = kAnySucc + 1;

  // This thread's carry.
  static WorkerCarry& mine() noexcept { return t_mine_; }

  // Every task this worker runs and every resolution it makes starts here, for slot `slot`
  // (the run's slots or above: a post task, of no slot) and towards `succ` (a resolution's one
  // successor, kAnySucc, or kTaskStart). A carry of another slot goes back: its units may be that
  // slot's last, and nothing of that slot need follow here. A gathered decrement of another
  // successor is applied (kTaskStart keeps it): no resolution overtakes it.
  [[gnu::always_inline]] void begin(std::size_t slot, std::uint32_t succ) {
    if (k_.units != 0 && (slot != k_.index || (k_.gathered != 0 && succ != k_.succ && succ != kTaskStart))) [[unlikely]]
      settle_before(slot);
  }

  // Defers the count of `n` completed instances of slot `c` off its pending tasks, to be counted
  // with the next unit that leaves this thread.
  [[gnu::always_inline]] void defer_pending_done(SlotCounters& c, std::uint64_t n) noexcept {
    if (done_slot_ != &c) count_deferred_pending();
    done_slot_ = &c;
    done_ += n;
  }
  // Counts what was deferred (before a unit leaves this thread).
  [[gnu::always_inline]] void count_deferred_pending() noexcept {
    if (done_ == 0) return;
    count_pending_done(*done_slot_, done_);
    done_ = 0;
    done_slot_ = nullptr;
  }

  // Adds a task's unit to a carry of slot `slot`; whether there is one (`end_task` with more work
  // here, without the rest of its cases).
  [[gnu::always_inline]] bool add_unit(std::size_t slot) noexcept {
    if (k_.units == 0 || k_.index != slot) return false;
    ++k_.units;
    return true;
  }

  // Whether this worker carries a unit of slot `c` (which then covers the completions deferred).
  bool carries(const SlotCounters& c) const noexcept { return k_.units != 0 && k_.slot == &c; }

  // Takes `n` carried units of slot `c` for tasks about to be sent, when this worker carries that
  // many of it (one more while it holds a gathered decrement, which a unit must cover); whether it
  // did. A carry that reaches 0 ends.
  bool take_units(SlotCounters& c, std::uint64_t n) noexcept {
    if (k_.slot != &c || k_.units < n + (k_.gathered != 0 ? 1 : 0)) return false;
    k_.units -= n;
    if (k_.units == 0) end_carry();
    return true;
  }

  // Adds the decrement `amount` of a task of slot `c` (generation `g`, instance `index`) on
  // successor `succ` to the one gathered here (after `begin` towards `succ`); whether it was
  // gathered (this worker carries units of `c` to cover it). The caller's unit then joins the
  // carry through `end_task`.
  [[gnu::always_inline]] bool gather(SlotCounters& c, NodeId succ, std::uint32_t g, std::uint32_t amount,
                                     std::size_t index) {
    if (k_.units == 0 || k_.slot != &c) return false;
    check_gathered(succ, g, amount);
    k_.gathered += amount;
    k_.succ = succ;
    k_.g = g;
    k_.source = index;
    return true;
  }

  // A task's in-flight unit once it is done here (resolved or dropped as stale). With `more_here`
  // (more of this thread's work follows on it, and it runs `idle_step` before it looks anywhere
  // else: a pool thread) it joins the carry, or starts one where the workers complete frames and
  // other units of the slot are out; the caller then sets the idle step (`started`). Otherwise it
  // goes back at once with everything carried, which may complete the frame and, with
  // `may_keep`, hand back a task of the restarted frame (or of a gathered release) to run next.
  std::optional<NodeInfo> end_task(ResolveCtx& ctx, std::size_t slot, bool may_keep, bool more_here,
                                   bool* started = nullptr);

  // Gives back every unit carried (nothing when none), applying a gathered decrement first: a
  // task it releases takes one unit and is kept to run next (`may_keep`, where the node's keep
  // rule says so) or sent; outside any task (`in_task` false) once the run shuts down it is
  // dropped and its unit goes back with the others. Its last touch of the state is leaving the
  // slot data's `carriers`.
  std::optional<NodeInfo> give_back_all(bool may_keep, bool in_task);

  // The pool's idle step: what this worker carries goes back before it looks for other work.
  static void idle_step(void* arg, bool ending);

  // Gives back what this worker carries for `ctx` (the state about to be released).
  void settle(ResolveCtx& ctx);

  // What is carried (tests, checks).
  std::uint64_t units() const noexcept { return k_.units; }
  std::uint32_t gathered() const noexcept { return k_.gathered; }
  const ResolveCtx* state() const noexcept { return k_.ctx; }
  std::uint64_t deferred_pending() const noexcept { return done_; }

 private:
  // The units carried for one slot and the decrement gathered under them.
  struct Units {
    // Of slot `index` (`slot`) of `ctx`; all null and 0 without units.
    ResolveCtx* ctx = nullptr;
    SlotCounters* slot = nullptr;
    std::size_t index = 0;
    std::uint64_t units = 0;
    // `gathered` decrements of the exact count of `succ` in generation `g`, the last from
    // instance `source`. Held only while units are.
    std::uint32_t gathered = 0;
    std::uint32_t g = 0;
    NodeId succ = 0;
    std::size_t source = 0;
  };

  [[gnu::cold, gnu::noinline]] void settle_before(std::size_t slot);
  void check_gathered(NodeId succ, std::uint32_t g, std::uint32_t amount) const;
  // Applies the decrement gathered in `k` (units held) and empties it: the task it released.
  static std::optional<NodeInfo> apply_gathered(Units& k);
  // Applies it inside a task (which holds its own unit): a released task takes a carried unit
  // and is sent.
  void apply_gathered_in_task();
  // Takes one unit of `k` (checked); the units left.
  static std::uint64_t take_unit(Units& k) noexcept;
  // Ends the carry (all units handed on): empties it and leaves `carriers`.
  void end_carry() noexcept;

  static constinit thread_local WorkerCarry t_mine_;

  // Deferred pending counts: `done_` completed instances of slot `done_slot_`.
  SlotCounters* done_slot_ = nullptr;
  std::uint64_t done_ = 0;
  Units k_;
};

inline constinit thread_local WorkerCarry WorkerCarry::t_mine_;

// `give_back_unit` past a carry that simply goes on (`WorkerCarry::end_task`).
std::optional<NodeInfo> give_back_unit_slow(ResolveCtx& ctx, std::size_t slot, bool may_keep, bool more_here);

// Gives back a completed task's in-flight unit on this worker (`WorkerCarry::end_task` on a pool
// thread with its queues and run, elsewhere at once); with `may_keep` the task to run next, if
// the give-back completed the frame and hands one of the restarted frame's tasks to this worker.
std::optional<NodeInfo> give_back_unit(ResolveCtx& ctx, std::size_t slot, bool may_keep = false);

// `give_back_unit` at the end of a resolution that released nothing, inline where the unit joins
// a carry of its slot that goes on (a wide join's tasks, a tree's leaves).
[[gnu::always_inline]] inline std::optional<NodeInfo> give_back_resolved_unit(ResolveCtx& ctx, std::size_t slot,
                                                                              bool may_keep) {
  const bool more_here = work_stealing::work_follows_here() || !work_stealing::own_queues_look_empty();
  if (more_here && WorkerCarry::mine().add_unit(slot)) return std::nullopt;
  return give_back_unit_slow(ctx, slot, may_keep, more_here);
}

}  // namespace quarn_core::runtime
