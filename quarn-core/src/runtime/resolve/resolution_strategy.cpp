#include "runtime/resolve/resolution_strategy.hpp"

#include "runtime/resolve/batch_resolution.hpp"
#include "runtime/exec/scheduling.hpp"
#include "runtime/slots/slot_account.hpp"
#include "runtime/state/thread_locals.hpp"

#include <array>
#include <bit>

namespace quarn_core::runtime {

void MultiSlotBatchStrategy::drive_batch(ResolveCtx& shared, std::vector<Completion>& batch, const ThreadCtx& thread,
                                         unsigned __int128 batch_start_ns) {
  if (batch.empty()) return;

  // The frame slots of the batch (at most 64) and the in-flight units their completions hold.
  // Completions of the post slot hold nothing: the post slot has no counters.
  std::uint64_t held = 0;
  std::array<std::uint64_t, 64> units{};
  for (const Completion& item : batch) {
    const NodeInfo& c = item.first;
    if (c.is_post || c.slot >= shared.config.slots) continue;
    held |= std::uint64_t{1} << c.slot;
    if (holds_in_flight_unit(shared, c)) ++units[c.slot];
  }
  SlotHoldSet holds(shared);
  holds.hold_mask(held);

  {
    auto bufs = borrow_batch_inner_bufs();
    process_batch_inner(shared, batch, thread, *bufs);
  }

  Telemetry& tel = *shared.telemetry;
  if (tel.recorder) {
    bool wanted = !shared.config.record_frame.has_value();
    for (std::uint64_t m = held; !wanted && m != 0; m &= m - 1) {
      const auto s = static_cast<std::size_t>(std::countr_zero(m));
      wanted = shared.slot(s).frame_id.load(std::memory_order_acquire) == *shared.config.record_frame;
    }
    if (wanted)
      submit_runtime_record(tel, batch_start_ns, ns_since_start(tel), thread.timing_slot, thread.worker_id, 0,
                            kBatchTaskId);
  }

  // Every ready task has been dispatched (and counted in flight); only now may the slots complete.
  holds.release_units(units);
}

}  // namespace quarn_core::runtime
