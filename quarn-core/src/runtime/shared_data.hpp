#pragma once
// The root of all runtime state, shared by every runtime thread behind one shared handle:
// the run's settings, the graph and its compiled tables (`GraphCache`), the per-slot counters and
// tables (`SlotData`), the network side (`NetworkInfra`), the queues, scheduler and shared engines
// (`ExecCtx`) and the telemetry (`Telemetry`).
//
// After construction the settings, the graph and the graph cache never change; everything else
// is atomic or behind one of the locks named at its field. Lock order: `completion_order` before
// `running_frames` before `slot_states`, `buffered_packets` last; `pending_packets` and each `buffer_return_rx` entry
// are taken alone.

#include "base/channel.hpp"
#include "base/spin.hpp"
#include "base/test_hooks.hpp"
#include "buffers/node_info.hpp"
#include "graph.hpp"
#include "graph_gen.hpp"
#include "runtime/arg_resolution.hpp"
#include "runtime/node_cache.hpp"
#include "runtime/successor_arena.hpp"
#include "runtime/thread_locals.hpp"
#include "scheduler_types.hpp"

#include <quarn_types/cm_types.hpp>
#include <quarn_types/text_forms.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn_core {
class SchedulerImpl;
class AsyncRecorder;
class DependencyCounter;
namespace time_buffer {
class TimeBufferManager;
}
namespace buffers {
class LockFreeResultMap;
}
}  // namespace quarn_core

namespace quarn_core::runtime {

class ResolutionStrategy;
struct PacketAdmission;

using buffers::NodeInfo;
using quarn_types::CmTypes;
using Instant = std::chrono::steady_clock::time_point;

// ---- race points -------------------------------------------------------------------------------
// Named places between two steps of a lock-free protocol, for base::TestHook<RacePoint>.

enum class RacePoint : std::uint8_t {
  InFlightRaised,      // dispatch: the slot's in-flight count is raised, the generation not yet read
  BeforeStaleCheck,    // execution/resolution: about to compare the task's generation with the slot's
  ResultStored,        // execution: the result is stored, the completion not yet resolved
  BeforeInFlightDrop,  // resolution: successors dispatched, the in-flight count not yet lowered
  SentMarkReset,       // re-arm: the sent mark is reset, the dependency count not yet raised
  SlotReleased,        // slot check: a completed slot is released, its next frame not yet started
  WorkerCompleting,    // worker: announced as a completer, the shutdown flag read clear, no claim yet
  FrameCounted,        // completion: the frame is counted, the slot not yet released
  SlotHandedOver,      // slot priority: a Buffering slot is Active and unlocked, its tasks not yet queued
  ReadsMissing,        // input gate: a task was found to miss a read, it is not held yet
  TaskHeld,            // input gate: a task is in its slot's held list, its reads not yet looked at again
  PacketPlaced,        // admission: a packet's completion is in the batch or the slot's buffer
};

#define QUARN_RACE_HOOKS QUARN_TEST_HOOKS
inline void race_point(RacePoint p) noexcept { base::TestHook<RacePoint>::at(p); }

// ---- settings ----------------------------------------------------------------------------------

struct RuntimeConfig {
  std::optional<std::uint64_t> max_runtime;  // whole seconds; absent for 0
  std::optional<std::size_t> record_frame;   // the only frame whose tasks are recorded
  std::size_t slots = 1;                     // frame slots, 1 to 64
  std::size_t max_frames = 1;
  std::size_t system_threads = 1;  // resolution threads, from the core split
  std::size_t receiver_threads = 0;
  std::size_t workers = 1;
  std::size_t core_offset = 0;           // first resolution core
  std::size_t receiver_core_offset = 0;  // first receiver core
  std::size_t recv_pool_size = 0;
  std::uint64_t spin_wait_park_ns = 100;
  std::uint32_t spin_wait_spin_iters = 64;
  std::uint32_t spin_wait_yield_iters = 256;
  std::size_t batching_size = 0;
  std::uint64_t batching_limit = 0;  // kept; read by nothing
  std::size_t sched_flush_threshold = 32;
  std::uint32_t spin_iterations = 0;
  bool slot_priority = false;
  bool coalesce_barriers = false;
  bool inline_continuation = false;
  bool single_slot = true;  // slots == 1
  bool no_fanout_bulk = false;
  // The worker that finishes a frame completes it (runtime/slot_lifecycle.hpp). The builder turns
  // it on for runs of one slot; tests choose.
  bool worker_completion = true;
};

// ---- records -----------------------------------------------------------------------------------

enum class SlotState : std::uint8_t { Active = 0, Buffering = 1, Inactive = 2 };

std::string_view to_string(SlotState s) noexcept;        // "Active", "Buffering", "Inactive"
std::string_view to_lower_string(SlotState s) noexcept;  // "active", "buffering", "inactive"

// One received datagram, moved from a receiver thread to the resolution threads.
struct PacketMessage {
  quarn_types::ByteBuffer data;  // the packet; its buffer goes back to its receiver after use
  Instant received_at{};
  std::size_t socket_id = 0;  // socket s listens on start port + s
  std::size_t core_id = 0;    // the receiving thread's index into the usable-core list
};

// A bound UDP socket that owns its descriptor and closes it when released.
class NetworkSocket {
 public:
  NetworkSocket() = default;
  explicit NetworkSocket(int fd) noexcept : fd_(fd) {}
  NetworkSocket(NetworkSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  NetworkSocket& operator=(NetworkSocket&& o) noexcept;
  NetworkSocket(const NetworkSocket&) = delete;
  NetworkSocket& operator=(const NetworkSocket&) = delete;
  ~NetworkSocket();

  int fd() const noexcept { return fd_; }

 private:
  int fd_ = -1;
};

// One parked packet of a frame outside the admission window.
struct PendingPacket {
  CmTypes value;
  Instant received_at{};
  std::size_t core_id = 0;
};

// A value behind a reader-writer lock.
template <class T>
struct RwLocked {
  mutable std::shared_mutex mutex;
  T value;
};

// A value behind a mutex.
template <class T>
struct Locked {
  mutable std::mutex mutex;
  T value;
};

// A completion carried to batch resolution, with the result it brings (packets) or none.
using Completion = std::pair<NodeInfo, std::optional<CmTypes>>;

// ---- groups ------------------------------------------------------------------------------------

struct GraphCache {
  std::vector<NodeCacheEntry> node_cache;  // by node id
  SuccessorArena successor_arena;
  // The compiled predecessor tables, each behind its own handle: windows, group_by (read by
  // argument resolution), fixed offsets.
  std::shared_ptr<const PredTable<PredWindow>> pred_windows;
  std::shared_ptr<const PredTable<std::uint64_t>> pred_group_by;
  std::shared_ptr<const PredTable<std::int64_t>> pred_offsets;
  InitObjects init_objects;
  std::size_t total_tasks_per_frame = 0;
  std::size_t total_cond_tasks_per_frame = 0;
  // The graph's condition-index table (Graph::get_condition_indexes), for the workers that
  // evaluate the condition of a task the input gate held; set by SharedData::create.
  std::vector<std::vector<std::size_t>> condition_indexes;
};

// Moves the compiled per-node tables, predecessor tables, init objects and totals out of
// `compiled` (its graph and dependency counts stay).
GraphCache make_graph_cache(GraphCompiled& compiled);

inline constexpr std::uint64_t kNoFrame = std::numeric_limits<std::uint64_t>::max();

// The counters of one slot.
//
// Protocol of a slot's frame, as the engine uses these words:
//  - `generation` (low 32 bits) is advanced only by the thread that holds the slot's completion
//    claim, after it has read `pending_tasks`, `pending_cond_tasks`, `processing_count` and
//    `in_flight` all 0 twice around the claim. Every task is stamped with it at dispatch and
//    compared with it before it runs and before its completion is resolved; a mismatch drops the
//    task without touching any counter of the slot but its own `in_flight` unit.
//  - `in_flight` counts the tasks handed to the scheduler and not yet resolved. Dispatch raises it
//    (seq_cst) before the task is enqueued, and the task's resolver lowers it (seq_cst) only after
//    it has handed every successor it released to dispatch, which raised their own units first.
//    So from a task's dispatch to the end of its resolution the count never reads 0 while work of
//    that task remains, whichever thread reads it and in whatever order the other words are read:
//    a frame cannot be judged complete while one of its tasks is queued, running or resolving.
//  - `processing_count` is raised around every resolution and `needs_check` set after it is
//    lowered, so that the next slot check looks at the slot again.
//  - `pending_tasks` / `pending_cond_tasks` count down the frame's task instances; they are reset
//    with swaps by the completer, before the claim is released.
// All read-modify-writes here are seq_cst: the check reads four words and must see a single
// order of their changes with the generation advance.
struct alignas(base::kCacheLine) SlotCounters {
  // Read by every dispatch and task; written once per frame.
  std::atomic<std::uint64_t> generation{0};
  std::atomic<std::uint64_t> frame_id{kNoFrame};
  // Tasks in the slot's held list (runtime/input_gate.hpp); written under the list's lock, read by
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

// One generation-tagged word per (slot, node): generation in the high 32 bits, count in the low.
// Every change is a seq_cst compare-exchange loop that writes the caller's generation: a word
// tagged with another generation reads as fresh, so nothing is reset between frames, and the
// winner of each exchange is the one caller that saw the value it replaced (fan-out arrivals are
// counted once; the arrival that reaches the successor's factor is the only one that releases).
class SlotNodeWords {
 public:
  SlotNodeWords() = default;
  SlotNodeWords(std::size_t slots, std::size_t nodes) : nodes_(nodes), words_(slots * nodes) {}
  std::atomic<std::uint64_t>& at(std::size_t slot, std::size_t node) noexcept { return words_[slot * nodes_ + node]; }
  const std::atomic<std::uint64_t>& at(std::size_t slot, std::size_t node) const noexcept {
    return words_[slot * nodes_ + node];
  }
  std::size_t nodes() const noexcept { return nodes_; }
  std::size_t size() const noexcept { return words_.size(); }

 private:
  std::size_t nodes_ = 0;
  std::vector<std::atomic<std::uint64_t>> words_;
};

constexpr std::uint64_t tagged_word(std::uint32_t generation, std::uint32_t count) noexcept {
  return (std::uint64_t{generation} << 32) | count;
}
constexpr std::uint32_t word_generation(std::uint64_t word) noexcept { return static_cast<std::uint32_t>(word >> 32); }
constexpr std::uint32_t word_count(std::uint64_t word) noexcept { return static_cast<std::uint32_t>(word); }

// The tasks of one slot that the input gate holds (runtime/input_gate.hpp).
struct alignas(base::kCacheLine) HeldList {
  std::mutex mutex;
  std::vector<HeldTask> tasks;
};

struct SlotData {
  // Builds the tables of `slots` slots: pending counters at the per-frame totals, every slot
  // Inactive without a frame, remaining spawns at the low 32 bits of each condition node's factor.
  SlotData(std::size_t slots, const GraphCache& cache);

  std::size_t slot_count() const noexcept { return counters.size(); }
  SlotCounters& operator[](std::size_t slot) noexcept { return counters[slot]; }
  const SlotCounters& operator[](std::size_t slot) const noexcept { return counters[slot]; }

  std::vector<SlotCounters> counters;  // one per slot
  alignas(base::kCacheLine) std::atomic<std::uint64_t> active_bitmap{0};
  std::atomic<std::size_t> last_assigned{0};
  // One above the highest frame number a slot has been given: a restarting slot takes its next
  // frame from here. Changed only under the write lock of `running_frames`.
  std::atomic<std::uint64_t> next_frame{0};
  SlotNodeWords remaining_spawns;
  SlotNodeWords fanout_counts;
  // Per slot, the tasks the input gate holds until the results they read are stored.
  std::vector<HeldList> held;
  RwLocked<std::vector<SlotState>> slot_states;
  RwLocked<std::vector<std::pair<std::uint64_t, std::size_t>>> running_frames;  // (frame, slot)
  RwLocked<std::vector<std::vector<Completion>>> buffered_packets;
  // Set by the first pending-condition decrement of the run that would have gone below 0.
  std::atomic<bool> cond_underflow_warned{false};
  // Workers inside the completion step (runtime/slot_lifecycle.hpp); the run loop waits for 0.
  alignas(base::kCacheLine) std::atomic<std::uint32_t> worker_completers{0};
  // Taken by a completer from its count of the other occupied slots to the release of its own;
  // before `running_frames` and `slot_states`.
  std::mutex completion_order;
};

struct NetworkInfra {
  // Without a network section: a packet queue of capacity 1 that nobody uses and empty lists.
  explicit NetworkInfra(std::size_t packet_capacity);
  explicit NetworkInfra(std::pair<base::Sender<PacketMessage>, base::Receiver<PacketMessage>> queue);

  std::shared_ptr<std::atomic<bool>> receive_finished;
  base::Sender<PacketMessage> packet_tx;
  base::Receiver<PacketMessage> packet_rx;
  std::shared_ptr<std::vector<NetworkSocket>> sockets;
  std::shared_ptr<std::vector<std::atomic<std::uint64_t>>> socket_drops;
  std::vector<base::Sender<quarn_types::ByteBuffer>> buffer_return_tx;
  std::vector<std::unique_ptr<Locked<std::optional<base::Receiver<quarn_types::ByteBuffer>>>>> buffer_return_rx;
  std::atomic<std::size_t> frames_received{0};
  std::atomic<std::size_t> dropped_frames{0};
  Locked<std::map<std::uint64_t, std::vector<PendingPacket>>> pending_packets;
  std::atomic<std::size_t> parked_packets{0};  // changed only under pending_packets' mutex
  // Per-frame admission state, per-slot packet indexes and discard counters of the packet pass
  // (runtime/packet_processing.hpp); set up with the sockets.
  std::shared_ptr<PacketAdmission> admission;
};

struct ExecCtx {
  // A completion queue of `completion_capacity` (at least 1) and empty handles.
  explicit ExecCtx(std::size_t completion_capacity);
  ExecCtx(std::pair<base::Sender<NodeInfo>, base::Receiver<NodeInfo>> queue);
  // The release order: the scheduler, the completion queue, the dependency counter, the result
  // store, the flag, the strategy.
  ~ExecCtx();

  std::shared_ptr<SchedulerImpl> scheduler;
  base::Sender<NodeInfo> completion_tx;
  base::Receiver<NodeInfo> completion_rx;
  std::shared_ptr<DependencyCounter> dep_counter;
  std::shared_ptr<buffers::LockFreeResultMap> result_map;
  std::atomic<std::uint64_t> init_claimed{0};
  std::shared_ptr<ResolutionStrategy> strategy;
  // Completions a worker gave up on because the run was shutting down and the queue stayed full.
  std::atomic<std::uint64_t> completion_drops{0};
  // Runs one typed node task on this state; the pool's node tasks point at it.
  NodeExecutor node_executor;
};

struct Telemetry {
  // The release order: the timing front, the recorder, the counters.
  ~Telemetry();

  std::shared_ptr<time_buffer::TimeBufferManager> timing;
  std::shared_ptr<AsyncRecorder> recorder;
  Instant start{};
  alignas(base::kCacheLine) std::atomic<std::size_t> jobs_recorded{0};
  alignas(base::kCacheLine) std::atomic<std::size_t> frames_completed{0};
};

// Everything the root is made of; see `SharedData::create`.
struct SharedDataParts {
  RuntimeConfig config;
  Graph graph;
  GraphCache graph_cache;
  std::shared_ptr<SchedulerImpl> scheduler;
  std::shared_ptr<DependencyCounter> dep_counter;
  std::shared_ptr<buffers::LockFreeResultMap> result_map;
  std::shared_ptr<ResolutionStrategy> strategy;
  std::size_t completion_capacity = 65536;
  std::size_t packet_capacity = 1;
  std::shared_ptr<time_buffer::TimeBufferManager> timing;
  std::shared_ptr<AsyncRecorder> recorder;
  Instant start{};
};

class SharedData {
 public:
  // Joins the parts into a new root. The slot tables are sized from `config.slots`. The state's
  // node executor is installed into a custom scheduler.
  static std::shared_ptr<SharedData> create(SharedDataParts parts);

  // Releases, in this order: graph, graph cache, slot data, shutdown flag, network side, execution
  // context (scheduler first), telemetry (timing front first). Node tasks reach this state through
  // a plain pointer: before anything is released every task the scheduler was given finishes and
  // a custom scheduler's workers are stopped.
  ~SharedData();

  SharedData(const SharedData&) = delete;
  SharedData& operator=(const SharedData&) = delete;

  const RuntimeConfig config;
  std::optional<Graph> graph;
  std::optional<GraphCache> graph_cache;
  std::optional<SlotData> slot_data;
  std::shared_ptr<std::atomic<bool>> shutdown;
  std::optional<NetworkInfra> network_infra;
  std::optional<ExecCtx> exec_ctx;
  std::optional<Telemetry> telemetry;
  // What argument resolution reads of the above, built once with the state.
  ResolutionView view;

  // Short hands for the hot path.
  SlotCounters& slot(std::size_t s) noexcept { return (*slot_data)[s]; }
  const NodeCacheEntry& node(std::size_t id) const noexcept { return graph_cache->node_cache[id]; }
  bool is_shutdown() const noexcept { return shutdown->load(std::memory_order_acquire); }

 private:
  explicit SharedData(RuntimeConfig config);
};

}  // namespace quarn_core::runtime
