#include "runtime/resolve/batch_resolution.hpp"

#include "base/fatal.hpp"
#include "runtime/exec/result_map.hpp"
#include "base/debug.hpp"
#include "runtime/exec/scheduling.hpp"
#include "runtime/resolve/successor_release.hpp"
#include "runtime/slots/slot_account.hpp"

#include <fmt/format.h>
#include <quarn_types/text_forms.hpp>

#include <algorithm>
#include <string>

namespace quarn_core::runtime {

namespace {

// Whether debug lines are wanted; their arguments that cost a text are built only then.
bool debug_on() noexcept { return base::log_enabled(base::Level::Debug, kDebugTarget); }

// "[(3, 0), (3, 1)]": the (node id, index) pairs of the tasks.
std::string scheduled_text(const std::vector<NodeInfo>& tasks) {
  std::string out = "[";
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (i != 0) out += ", ";
    fmt::format_to(std::back_inserter(out), "({}, {})", tasks[i].node_id, tasks[i].index);
  }
  out += ']';
  return out;
}

}  // namespace

namespace {

// How a batch releases the successors of its completions (successor_release.hpp).
struct BatchRules {
  // Conditional edges are honoured: a batch is where conditions are evaluated (the successors of a
  // node with a node-conditioned successor are always resolved here).
  static constexpr bool kConditions = true;
  // A target edge to a successor without instances releases nothing and is skipped: it has no
  // target instance. (Worker-side resolution decrements it without a target; kept apart, see
  // WorkerRules.)
  static constexpr bool kSkipZeroTargetEdge = true;
  // Every released task passes the input gate; batches are off the per-task path, where skipping
  // the gate's reads pays.
  static constexpr bool kGateSkipOnCompleteCount = false;
  // The resolution thread writes its steps to the debug log (SUCC_FILTER, COND_CHECK, DECREMENT).
  static constexpr bool kDebugLines = true;

  std::size_t workers;

  // A one-to-one fan-out of n instances goes out as min(workers, n) bulk tasks (at least 1).
  // (Worker-side resolution sizes a cheap node's parts by its measured work; kept apart, see
  // WorkerRules.)
  std::size_t fanout_parts(NodeId /*succ*/, std::size_t n) const noexcept {
    return std::max<std::size_t>(1, std::min<std::size_t>(workers, n));
  }
  // One task per released instance: batches build no bulk tasks.
  void build(std::vector<NodeInfo>& out, NodeInfo proto, const std::vector<std::size_t>& ready) const {
    for (std::size_t i : ready) {
      proto.index = i;
      out.push_back(proto);
    }
  }
};

class BatchResolver {
 public:
  BatchResolver(ResolveCtx& shared, const ThreadCtx& thread, BatchInnerBuffers& bufs)
      : shared_(shared), cfg_(shared.config), thread_(thread), bufs_(bufs), rules_{cfg_.workers} {}

  void run(std::vector<Completion>& batch) {
    bufs_.pending_dispatch.clear();
    for (Completion& item : batch) {
      resolve(item.first, item.second);
      if (bufs_.pending_dispatch.size() >= cfg_.sched_flush_threshold) flush();
    }
    batch.clear();
    if (!bufs_.pending_dispatch.empty()) flush();
  }

 private:
  void flush() {
    dispatch_nodes(shared_, bufs_.pending_dispatch, thread_);
    bufs_.pending_dispatch.clear();
  }

  void resolve(const NodeInfo& c, std::optional<CmTypes>& value) {
    if (c.is_post) {
      if (value) shared_.result_map->set(c, std::move(*value));
      return;
    }
    SlotCounters& sc = shared_.checked_slot(c.slot);
    const bool carried = value.has_value();
    if (carried) {
      shared_.result_map->set(c, std::move(*value));
      // The slot was raised before this result was stored: a read-modify-write of its processing
      // count now orders the store before this resolution's look at the held tasks (input_gate.hpp).
      touch_hold(sc);
    }

    const NodeCacheEntry& e = shared_.checked_node(c.node_id);
    const std::uint64_t prev = count_done(shared_, sc, c.slot, e, 1);
    if (e.condition_task && (prev < 11 || prev % 100 == 0)) {
      print_debug("COND task completed: slot={}, node_id={} ({}), prev_pending_cond={}, new={}", c.slot, c.node_id,
                  e.name, prev, prev == 0 ? 0 : prev - 1);
    }

    bufs_.ready_tasks.clear();
    const std::uint32_t g = sc.current_generation();
    // A stored result may complete the reads of held tasks.
    const Completed done{c.slot, c.node_id, c.index, 1, g, carried || e.store_result};
    release_successors(shared_, done, rules_, ReleaseBufs{bufs_.ready_indices, bufs_.run_ready, bufs_.released, bufs_.also},
                       bufs_.ready_tasks, thread_.conditions());

    bufs_.pending_dispatch.insert(bufs_.pending_dispatch.end(), bufs_.ready_tasks.begin(), bufs_.ready_tasks.end());
    if (debug_on()) {
      print_debug("Thread {} -- Processed node {} in slot {}, scheduled: {}", thread_.thread_index, c.node_id, c.slot,
                  scheduled_text(bufs_.ready_tasks));
    }
  }

  ResolveCtx& shared_;
  const RuntimeConfig& cfg_;
  ThreadCtx thread_;
  BatchInnerBuffers& bufs_;
  BatchRules rules_;
};

}  // namespace

bool holds_in_flight_unit(const RunBase& shared, const NodeInfo& completion) noexcept {
  if (completion.is_post || completion.slot >= shared.config.slots) return false;
  const bool network_node = shared.graph->network_config != nullptr && completion.node_id == 0;
  return !network_node;
}

void process_batch_inner(ResolveCtx& shared, std::vector<Completion>& batch, const ThreadCtx& thread,
                         BatchInnerBuffers& bufs) {
  BatchResolver(shared, thread, bufs).run(batch);
}

}  // namespace quarn_core::runtime
