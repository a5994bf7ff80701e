#pragma once
// The loop of a resolution thread: it carries frames forward. Resolution thread 0 first gives
// the first frames their slots and dispatches their initial nodes (once per runtime); then every
// resolution thread repeats, until shutdown or until the completed frames reach the maximum:
// take the queued packets (network side), take a batch of task completions, drop the stale ones
// and resolve the rest, check the slots for completed frames. The loop never blocks.

#include "runtime/slots/slot_cache.hpp"
#include "runtime/run/engine.hpp"
#include "runtime/state/thread_ctx.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace quarn_core::runtime {

inline constexpr std::string_view kResolutionLoopTarget = "quarn_core::runtime::resolution_loop";

// Runs the loop of resolution thread `thread_index` on core position `core` (the system core
// start + the thread index), filing its own durations under `timing_slot`. Returns when the
// loop ends; releases its handle of the state then.
void resolution(std::shared_ptr<Engine> shared, std::size_t core, std::size_t thread_index,
                std::size_t timing_slot);

// Resolution thread 0's first step: the first frames get their slots (frame 0 alone with slot
// priority, else frames 0 .. slots - 1) and the initial nodes of every assigned slot are
// dispatched. Done at most once per runtime: only the caller that claims `ResolveCtx.init_claimed`
// does it; whether this call did.
bool initial_preparation(ResolveCtx& shared, const ThreadCtx& thread);

// The completions taken in one intake: up to `batching_size` without waiting; when none was
// there, up to `spin_iterations` pause-and-retry rounds, and after the first completion found so
// up to `batching_size` - 1 more (with a batching size of 0: until the queue is empty).
void take_completions(ResolveCtx& shared, std::vector<NodeInfo>& out);

// The per-batch cache of slot generations: each slot's generation is read at most once per batch.
class GenerationCache {
 public:
  void clear() noexcept { filled_ = 0; }
  // The generation of frame slot `slot` (< 64), read from the state on the first look.
  std::uint32_t get(const SlotsCtx& shared, std::size_t slot) noexcept;

 private:
  std::array<std::uint32_t, 64> generations_{};
  std::uint64_t filled_ = 0;
};

// Turns received completions into one batch for the strategy: completions of frame slots whose
// generation is current are kept; stale ones are dropped (giving back the in-flight unit they
// hold); post-node completions, whose slot lies beyond the frame slots, resolve nothing and are
// dropped.
void filter_completions(SlotsCtx& shared, const std::vector<NodeInfo>& received, GenerationCache& cache,
                        std::vector<Completion>& batch);

// What a resolution thread owns: who it is, the slots it checks, its per-batch generations, the
// completions of its last intake and its own copy of the graph's condition-index table.
struct ResolutionThread : ThreadCtx {
  SlotCache slots;
  GenerationCache generations;
  std::vector<NodeInfo> received;
  CondIndexTable own_cond_indexes;
};

}  // namespace quarn_core::runtime
