#pragma once
// How a resolution thread resolves a batch of completions. One implementation exists
// ("multi-slot-batch").

#include "runtime/resolve/resolve_context.hpp"
#include "runtime/state/thread_ctx.hpp"

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace quarn_core::runtime {

class ResolutionStrategy {
 public:
  virtual ~ResolutionStrategy() = default;

  // Resolves one batch on `thread`; the batch is consumed (left empty). `batch_start_ns` is the
  // time the caller began the batch, in ns since the run's start instant.
  virtual void drive_batch(ResolveCtx& shared, std::vector<Completion>& batch, const ThreadCtx& thread,
                           unsigned __int128 batch_start_ns) = 0;
  virtual std::size_t flush_threshold() const = 0;
  virtual std::string_view name() const = 0;
};

inline constexpr std::string_view kMultiSlotBatchName = "multi-slot-batch";

// Batches that may hold completions of several slots: every slot of the batch is held open
// (`processing_count`) while its completions are counted, its successors released, conditions
// evaluated and the ready tasks dispatched in flushes; then each completion's in-flight unit is
// given back, the hold lowered and `needs_check` set. Stateless.
class MultiSlotBatchStrategy final : public ResolutionStrategy {
 public:
  void drive_batch(ResolveCtx& shared, std::vector<Completion>& batch, const ThreadCtx& thread,
                   unsigned __int128 batch_start_ns) override;
  // 8; batch resolution itself flushes every `sched_flush_threshold` tasks.
  std::size_t flush_threshold() const override { return 8; }
  std::string_view name() const override { return kMultiSlotBatchName; }
};

}  // namespace quarn_core::runtime
