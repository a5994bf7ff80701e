/*
 * Out-of-line slot-account helpers: the test for whether workers complete frames, and the
 * countdown of a slot's pending condition tasks, which clamps at 0 and warns once per run.
 */
#include "runtime/slots/slot_account.hpp"

#include "base/log.hpp"
#include "runtime/slots/slot_frame.hpp"

#include <fmt/format.h>

#include <string_view>

namespace quarn_core::runtime {

namespace {
constexpr std::string_view kRuntimeTarget = "quarn_core::runtime";
}  // namespace

bool completes_on_workers(const SlotsCtx& shared) noexcept {
  return shared.config.worker_completion && slots_restart_themselves(shared);
}

std::uint64_t count_down_pending_cond(SlotsCtx& shared, std::size_t slot, std::uint64_t n) {
  auto& word = shared.checked_slot(slot).pending_cond_tasks;
  std::uint64_t cur = word.load(std::memory_order_seq_cst);
  // A failed exchange reloads cur, and the clamped value is worked out again; for example, cur 2
  // and n 5 stores 0 and returns 2.
  while (!word.compare_exchange_weak(cur, cur >= n ? cur - n : 0, std::memory_order_seq_cst)) {
  }
  if (cur < n && !shared.slot_data->cond_underflow_warned.exchange(true, std::memory_order_relaxed)) {
    QUARN_LOG(base::Level::Warn, kRuntimeTarget, "pending condition tasks would fall below 0; held at 0",
              {{"slot", fmt::to_string(slot)}, {"pending", fmt::to_string(cur)}, {"decrement", fmt::to_string(n)}});
  }
  return cur;
}

}  // namespace quarn_core::runtime
