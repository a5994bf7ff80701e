#pragma once
// A frame slot's state: its life-cycle state, its counter words with the protocol of a slot's
// frame, the per-(slot, node) tagged words, the input gate's held lists and the slot tables.

#include "base/fatal.hpp"
#include "base/locked.hpp"
#include "base/spin.hpp"
#include "base/spin_shared_mutex.hpp"
#include "runtime/slots/frame_window.hpp"
#include "runtime/state/graph_cache.hpp"
#include "runtime/state/thread_locals.hpp"
#include "runtime/state/types.hpp"

#include <absl/container/flat_hash_map.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn_core::runtime {

enum class SlotState : std::uint8_t { Active = 0, Buffering = 1, Inactive = 2 };

std::string_view to_string(SlotState s) noexcept;        // "Active", "Buffering", "Inactive"
std::string_view to_lower_string(SlotState s) noexcept;  // "active", "buffering", "inactive"

// A completion carried to batch resolution, with the result it brings (packets) or none.
using Completion = std::pair<NodeInfo, std::optional<CmTypes>>;

inline constexpr std::uint64_t kNoFrame = std::numeric_limits<std::uint64_t>::max();

// The counters of one slot.
//
// Protocol of a slot's frame, as the engine uses these words:
//  - `generation` (low 32 bits) is advanced (seq_cst fetch_add) at four places, each the one
//    thread that owns the slot's frame change at that moment:
//      1. completion (resolve/frame_completion.cpp, `complete`): the holder of the slot's completion
//         claim, after it has read `pending_tasks`, `pending_cond_tasks`, `processing_count` and
//         `in_flight` all 0 twice around the claim (a resolution thread or, in a run of one slot,
//         the worker that finished the frame);
//      2. activation of an Inactive slot with a new frame (slots/slot_management.cpp), by the
//         thread that assigned it the frame, under the `slot_states` lock;
//      3. hand-over of a Buffering slot to Active (resolve/frame_completion.cpp), under the
//         `slot_states` lock, before the slot reads Active;
//      4. abandonment of a frame that lacks packets (net/packet_processing.cpp), under the
//         `running_frames` and `slot_states` locks.
//    Every task is stamped with it at dispatch and compared with it before it runs and before its
//    completion is resolved; a mismatch drops the task without touching any counter of the slot
//    but its own `in_flight` unit.
//  - `in_flight` counts the tasks handed to the scheduler and not yet resolved. Dispatch raises it
//    (seq_cst) before the task is enqueued, and the task's resolver lowers it (seq_cst) only after
//    it has handed every successor it released to dispatch, which raised their own units first.
//    So from a task's dispatch to the end of its resolution the count never reads 0 while work of
//    that task remains, whichever thread reads it and in whatever order the other words are read:
//    a frame cannot be judged complete while one of its tasks is queued, running or resolving.
//    A pool worker may carry the units of tasks it resolved and give them back later, all at once,
//    or hand them on to tasks it sends (resolve/worker_step.hpp): the count then reads high for
//    longer, never low, and only the decrement that takes it to 0 leads to a completion check.
//    Under such a carry it may also hold back the dependency decrements those tasks owe one
//    successor and apply them as one step before the last carried unit leaves: the carried units
//    keep the generation from moving until then (resolve/worker_step.hpp).
//  - `processing_count` holds a slot open around work that holds no in-flight unit: a batch
//    resolution, packet admission, a hand-over's dispatch. A worker's resolution of its own task
//    takes no hold: the task's unit covers it (resolve/worker_step.hpp). `needs_check` is set
//    after a hold is lowered and where an in-flight unit is given back, so that the next slot
//    check looks at the slot again.
//  - `pending_tasks` / `pending_cond_tasks` count down the frame's task instances; they are reset
//    with swaps by the completer, before the claim is released.
// All read-modify-writes here are seq_cst: the check reads four words and must see a single
// order of their changes with the generation advance.
// Every write of these words is made through slots/slot_account.hpp (while a frame runs) and
// slots/slot_frame.hpp (when the slot's frame changes).
struct alignas(base::kCacheLine) SlotCounters {
  // Read by every dispatch and task; written once per frame.
  std::atomic<std::uint64_t> generation{0};
  std::atomic<std::uint64_t> frame_id{kNoFrame};
  // Tasks in the slot's held list (runtime/exec/input_gate.hpp); written under the list's lock, read by
  // every resolution of a stored result.
  std::atomic<std::uint32_t> held{0};
  // Written by every completion of the slot.
  alignas(base::kCacheLine) std::atomic<std::uint64_t> pending_tasks{0};
  std::atomic<std::uint64_t> pending_cond_tasks{0};
  std::atomic<std::uint64_t> processing_count{0};
  std::atomic<std::uint64_t> in_flight{0};
  std::atomic<bool> needs_check{false};
  // Packet admission.
  alignas(base::kCacheLine) std::atomic<std::uint64_t> packet_count{0};
  std::atomic<bool> packet_complete{false};

  std::uint32_t current_generation() const noexcept {
    return static_cast<std::uint32_t>(generation.load(std::memory_order_seq_cst));
  }
  // No task of the frame is pending, resolving or in flight.
  bool idle() const noexcept {
    return pending_tasks.load() == 0 && pending_cond_tasks.load() == 0 && processing_count.load() == 0 &&
           in_flight.load() == 0;
  }
};

// One generation-tagged word per (slot, node) for the nodes that use one: generation in the high
// 32 bits, count in the low. Every change is a seq_cst compare-exchange loop that writes the
// caller's generation: a word tagged with another generation reads as fresh, so nothing is reset
// between frames, and the winner of each exchange is the one caller that saw the value it replaced
// (fan-out arrivals are counted once; the arrival that reaches the successor's factor is the only
// one that releases). Only the nodes named at construction have words (few nodes of a graph use
// them), so the table grows by 8 bytes per slot for each of those and by 4 bytes for every node.
class SlotNodeWords {
 public:
  SlotNodeWords() = default;
  // Words for every node k with `used[k]`, in each of `slots` slots.
  SlotNodeWords(std::size_t slots, const std::vector<bool>& used);
  // The word of (slot, node). A node without a word is a broken invariant (fatal error).
  std::atomic<std::uint64_t>& at(std::size_t slot, std::size_t node) { return words_[slot * columns_ + column(node)]; }
  const std::atomic<std::uint64_t>& at(std::size_t slot, std::size_t node) const {
    return words_[slot * columns_ + column(node)];
  }
  bool has(std::size_t node) const noexcept { return node < column_.size() && column_[node] != kNoColumn; }
  std::size_t size() const noexcept { return words_.size(); }

 private:
  static constexpr std::uint32_t kNoColumn = std::numeric_limits<std::uint32_t>::max();
  std::size_t column(std::size_t node) const {
    base::check_index(node, column_.size());
    const std::uint32_t c = column_[node];
    base::check_index(c, columns_);
    return c;
  }

  std::vector<std::uint32_t> column_;  // per node: its place in a slot's row, kNoColumn without a word
  std::size_t columns_ = 0;
  std::vector<std::atomic<std::uint64_t>> words_;  // one row of `columns_` words per slot
};

constexpr std::uint64_t tagged_word(std::uint32_t generation, std::uint32_t count) noexcept {
  return (std::uint64_t{generation} << 32) | count;
}
constexpr std::uint32_t word_generation(std::uint64_t word) noexcept { return static_cast<std::uint32_t>(word >> 32); }
constexpr std::uint32_t word_count(std::uint64_t word) noexcept { return static_cast<std::uint32_t>(word); }

// The tasks of one slot that the input gate holds (runtime/exec/input_gate.hpp), each under the
// result it waits for (`held_key`: predecessor and instance).
struct alignas(base::kCacheLine) HeldList {
  std::mutex mutex;
  absl::flat_hash_map<std::uint64_t, std::vector<HeldTask>> waiting;
};

constexpr std::uint64_t held_key(std::uint16_t pred, std::uint64_t instance) noexcept {
  return (std::uint64_t{pred} << 48) | (instance & ((std::uint64_t{1} << 48) - 1));
}

struct SlotData {
  // Builds the tables of `slots` slots: pending counters at the per-frame totals, every slot
  // Inactive without a frame, remaining spawns at the low 32 bits of each condition node's factor.
  SlotData(std::size_t slots, const GraphCache& cache);
  SlotData(const SlotData&) = delete;
  SlotData& operator=(const SlotData&) = delete;
  ~SlotData();

  std::size_t slot_count() const noexcept { return counters.size(); }
  SlotCounters& operator[](std::size_t slot) noexcept { return counters[slot]; }
  const SlotCounters& operator[](std::size_t slot) const noexcept { return counters[slot]; }

  std::vector<SlotCounters> counters;  // one per slot
  alignas(base::kCacheLine) std::atomic<std::uint64_t> active_bitmap{0};
  std::atomic<std::size_t> last_assigned{0};
  // One above the highest frame number a slot has been given: a restarting slot takes its next
  // frame from here. Changed under the write lock of `running_frames`, except where slots take
  // their next frames themselves: there a restart takes its frame with one compare-exchange and
  // no lock (runtime/resolve/frame_completion.cpp), and the number never passes `max_frames`.
  std::atomic<std::uint64_t> next_frame{0};
  SlotNodeWords remaining_spawns;
  SlotNodeWords fanout_counts;
  // Per slot, the tasks the input gate holds until the results they read are stored.
  std::vector<HeldList> held;
  // Taken by every frame completion, on whichever worker completes it: locks that never park
  // (base/spin_shared_mutex.hpp), so that a completer is not woken by a system call.
  RwLocked<std::vector<SlotState>, base::SpinSharedMutex> slot_states;
  // (frame, slot) of every slot that holds a frame, in the order they were given one. Where slots
  // take their next frames themselves (no network section, no slot priority), a restart leaves
  // the slot's pair as it is and gives the slot its next frame in its `frame_id` alone: there the
  // list tells which slots hold frames, and `running_frames_now` (slots/slot_frame.hpp) the frames.
  RwLocked<std::vector<std::pair<std::uint64_t, std::size_t>>, base::SpinSharedMutex> running_frames;
  // Where slots take their next frames themselves: the frames completed so far, counted by each
  // completion (the number it reports) before `Telemetry.frames_completed`.
  std::atomic<std::uint64_t> restart_completions{0};
  // Where slots take their next frames themselves: which frame numbers may start, and the slots
  // that wait for older frames to complete before theirs may (slots/frame_window.hpp).
  FrameWindow window;
  RwLocked<std::vector<std::vector<Completion>>> buffered_packets;
  // Set by the first pending-condition decrement of the run that would have gone below 0.
  std::atomic<bool> cond_underflow_warned{false};
  // Workers inside the completion step (runtime/resolve/frame_completion.hpp); the run loop waits for 0.
  alignas(base::kCacheLine) std::atomic<std::uint32_t> worker_completers{0};
  // Pool workers that carry in-flight units of finished tasks (runtime/resolve/worker_step.hpp):
  // each is counted from the first unit it keeps to the return of its last, and the state is not
  // released while one is (~Engine waits for 0 after the last task). Own line: changed once per
  // carry, not per task.
  alignas(base::kCacheLine) std::atomic<std::uint32_t> carriers{0};
  // Taken by a completer from its count of the other occupied slots to the release of its own;
  // before `running_frames` and `slot_states`.
  std::mutex completion_order;
};

}  // namespace quarn_core::runtime
