#include "runtime/resolve/worker_carry.hpp"

#include "runtime/exec/scheduling.hpp"
#include "runtime/resolve/frame_completion.hpp"
#include "runtime/resolve/successor_release.hpp"
#include "runtime/state/race_points.hpp"
#include "sched/work_stealing/pool.hpp"

#include <span>
#include <string>

namespace quarn_core::runtime {

namespace {

// Gives back `units` of slot `slot` (`c`) after the completions `carry` deferred. The thread that
// gives back the slot's last unit has it looked at again (a unit given back while others remain
// cannot leave the slot idle): a stale task may hold the last unit of the slot's current frame
// (it was dispatched while the frame before it completed); without the flag, the check that saw
// its unit would be the frame's last. When these were the slot's last units, the frame is
// completed here where the workers complete frames (frame_completion.hpp says who may). With
// `may_keep`, a completion here may hand back one initial task of the restarted frame for this
// worker to run next.
std::optional<NodeInfo> give_back_units(WorkerCarry& carry, ResolveCtx& ctx, SlotCounters& c, std::size_t slot,
                                        std::uint64_t units, bool may_keep) {
  carry.count_deferred_pending();
  const std::uint64_t left = give_back_in_flight(c, units);
  if (left != 0) return std::nullopt;
  mark_needs_check(ctx, c);
  if (completes_on_workers(ctx) && c.idle()) return complete_on_worker(ctx, slot, may_keep);
  return std::nullopt;
}

// This worker ends its carry: it leaves the slot data's `carriers` (checked: it was counted there).
void leave_carriers(ResolveCtx& ctx) noexcept {
  check_taken("carrying workers", ctx.slot_data->carriers.fetch_sub(1, std::memory_order_seq_cst), 1,
              [] { return std::string("the run's slot data"); });
}

}  // namespace

std::uint64_t WorkerCarry::take_unit(Units& k) noexcept {
  check_taken("carried units", k.units, 1, [&k] { return k.slot ? counter_place(k.slot) : std::string("no slot"); });
  return --k.units;
}

void WorkerCarry::end_carry() noexcept {
  ResolveCtx* ctx = k_.ctx;
  k_ = {};
  leave_carriers(*ctx);
}

void WorkerCarry::check_gathered(NodeId succ, std::uint32_t g, std::uint32_t amount) const {
  check_raised("gathered decrements", k_.gathered, amount, dep_row(*k_.ctx, k_.index)[succ].deps_per_group(),
               [&] { return counter_place(&dep_row(*k_.ctx, k_.index)[succ]) + " generation " + std::to_string(g); });
}

// The units held since the tasks were stale-checked kept the slot from completing, so k.g is
// still the slot's generation; the step's own tag check would drop it otherwise. The released
// task is let through by its complete count, or else by the input gate.
std::optional<NodeInfo> WorkerCarry::apply_gathered(Units& k) {
  const std::uint32_t amount = k.gathered;
  k.gathered = 0;
  race_point(RacePoint::BeforeGatheredStep);
  const ExactStep step = step_exact(dep_row(*k.ctx, k.index)[k.succ], false, k.g, amount);
  if (step == ExactStep::Nothing) return std::nullopt;
  const Completed done{k.index, k.succ, k.source, amount, k.g, false};
  NodeInfo task = released_single(done, k.succ);
  if (step == ExactStep::Gate && !admit_released_single(*k.ctx, task)) [[unlikely]]
    return std::nullopt;
  return task;
}

void WorkerCarry::apply_gathered_in_task() {
  std::optional<NodeInfo> released = apply_gathered(k_);
  if (!released) return;
  ResolveCtx& ctx = *k_.ctx;
  const std::uint32_t g = k_.g;
  if (take_unit(k_) == 0) end_carry();
  // The completions deferred for the slot stay covered by the running task's unit.
  send_counted(ctx, std::span<const NodeInfo>(&*released, 1), g);
}

void WorkerCarry::settle_before(std::size_t slot) {
  if (slot != k_.index) {
    (void)give_back_all(false, true);
    return;
  }
  apply_gathered_in_task();  // a gathered decrement towards another successor than the step's
}

std::optional<NodeInfo> WorkerCarry::give_back_all(bool may_keep, bool in_task) {
  Units k = k_;
  if (k.units == 0) return std::nullopt;
  k_ = {};
  std::optional<NodeInfo> kept;
  if (k.gathered != 0) {
    if (std::optional<NodeInfo> released = apply_gathered(k)) {
      ResolveCtx& ctx = *k.ctx;
      if (!in_task && ctx.is_shutdown()) {
        // Dropped: its unit goes back below.
      } else if (may_keep && keeps_released(ctx, ctx.node(released->node_id), released->node_id)) {
        kept = released;  // a continuation: the completions deferred stay with its unit
        take_unit(k);
      } else {
        count_deferred_pending();  // its unit leaves this thread
        send_counted(ctx, std::span<const NodeInfo>(&*released, 1), k.g);
        take_unit(k);
      }
    }
  }
  std::optional<NodeInfo> next;
  if (k.units != 0) next = give_back_units(*this, *k.ctx, *k.slot, k.index, k.units, may_keep && !kept);
  leave_carriers(*k.ctx);
  return kept ? kept : next;
}

std::optional<NodeInfo> WorkerCarry::end_task(ResolveCtx& ctx, std::size_t slot, bool may_keep, bool more_here,
                                              bool* started) {
  if (slot >= ctx.config.slots) {  // post-node tasks hold no unit
    count_deferred_pending();
    return std::nullopt;
  }
  begin(slot, kTaskStart);
  SlotCounters& c = ctx.slot(slot);
  if (k_.units != 0) {
    ++k_.units;
    if (more_here) return std::nullopt;
    return give_back_all(may_keep, true);
  }
  // A slot whose count reads 1 holds no unit but this one: it goes back at once, and the frame
  // completes here (its next frame's first task may run next on this worker, as `may_keep` asks)
  // instead of waiting for the worker's next task. Only a hint, read without ordering: while
  // others carry units the line stays shared and the read costs no transfer.
  if (more_here && c.in_flight.load(std::memory_order_relaxed) > 1 && completes_on_workers(ctx)) {
    ctx.slot_data->carriers.fetch_add(1, std::memory_order_seq_cst);
    k_ = Units{&ctx, &c, slot, 1};
    if (started != nullptr) *started = true;
    return std::nullopt;
  }
  return give_back_units(*this, ctx, c, slot, 1, may_keep);
}

void WorkerCarry::idle_step(void* /*arg*/, bool /*ending*/) {
  WorkerCarry& k = mine();
  if (k.k_.units == 0) return;
  race_point(RacePoint::BeforeIdleGiveBack);
  (void)k.give_back_all(false, false);
}

void WorkerCarry::settle(ResolveCtx& ctx) {
  if (k_.ctx == &ctx) (void)give_back_all(false, false);
}

// A pool worker whose own queues still hold jobs, or whose run of tasks (exec/scheduling.cpp) has
// another to run here after this one, keeps the unit with the others it carries for the slot,
// where the workers complete frames: the next of those jobs may send tasks of the slot, which then
// take carried units instead of counting new ones, and the slot's count line is written once for
// the run instead of once per task. Only a pool thread runs the idle step that ends a carry.
std::optional<NodeInfo> give_back_unit_slow(ResolveCtx& ctx, std::size_t slot, bool may_keep, bool more_here) {
  bool started = false;
  std::optional<NodeInfo> next = WorkerCarry::mine().end_task(ctx, slot, may_keep, more_here, &started);
  if (started) (void)work_stealing::set_idle_step({&WorkerCarry::idle_step, nullptr});
  return next;
}

std::optional<NodeInfo> give_back_unit(ResolveCtx& ctx, std::size_t slot, bool may_keep) {
  const bool more_here = work_stealing::work_follows_here() || !work_stealing::own_queues_look_empty();
  return give_back_unit_slow(ctx, slot, may_keep, more_here);
}

}  // namespace quarn_core::runtime
