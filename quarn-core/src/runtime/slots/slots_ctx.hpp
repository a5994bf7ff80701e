#pragma once
// What the slot part sees of the run: the run's base (state/run_base.hpp), the per-slot counters
// and tables (`SlotData`, slot_state.hpp) and the bell the resolution threads sleep on.

#include "base/doorbell.hpp"
#include "base/fatal.hpp"
#include "runtime/slots/slot_state.hpp"
#include "runtime/state/run_base.hpp"

#include <cstddef>
#include <memory>
#include <optional>

namespace quarn_core::runtime {

struct SlotsCtx : RunBase {
  std::optional<SlotData> slot_data;
  // Idle resolution threads sleep on it; whoever publishes work for them rings it: a worker that
  // queues a completion or marks a slot for a check (where no worker completes frames), a
  // completer that gives a check back, and the receivers after queueing packets. Shared with the
  // receivers, which may run until they are joined.
  std::shared_ptr<base::Doorbell> resolution_bell = std::make_shared<base::Doorbell>();

  // Short hands for the hot path.
  SlotCounters& slot(std::size_t s) noexcept { return (*slot_data)[s]; }
  // The same, for an index that comes with a task: past the slots is a fatal error.
  SlotCounters& checked_slot(std::size_t s) {
    base::check_index(s, config.slots);
    return slot(s);
  }

 protected:
  using RunBase::RunBase;
  ~SlotsCtx() = default;
};

}  // namespace quarn_core::runtime
