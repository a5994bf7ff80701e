/*
 * Turns queued datagrams into "$network" completions. process_packets takes what is queued at the
 * moment, first gives slots to parked frames that now lie inside the window, then runs the extract
 * and ID functions on each datagram and hands it to admit_or_park. FrameLock decides under the
 * pending-packet mutex, from a per-frame state byte, whether a packet is discarded, parked or
 * given a slot. Admitter then acts with the lock released, relocking it only to claim the packet's
 * index in the slot's record. Completions for Active slots are collected in one batch, which the
 * execution strategy resolves at the end of the pass.
 */
#include "runtime/packet_processing.hpp"

#include "async_recorder.hpp"
#include "base/fatal.hpp"
#include "base/log.hpp"
#include "debug.hpp"
#include "runtime/arg_resolution.hpp"
#include "runtime/resolution_strategy.hpp"
#include "runtime/scheduling.hpp"
#include "runtime/slot_management.hpp"
#include "time_buffer/time_buffer.hpp"

#include <fmt/format.h>
#include <quarn_types/text_forms.hpp>

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace quarn_core::runtime {

using time_buffer::Duration;
using time_buffer::TimeStamp;

namespace {

// ---- timing ------------------------------------------------------------------------------------

unsigned __int128 ns_between(Instant from, Instant to) noexcept {
  // A reversed or equal pair gives 0 rather than wrapping around in the unsigned result.
  if (to <= from) return 0;
  return static_cast<unsigned __int128>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count());
}

// ---- counters ----------------------------------------------------------------------------------

PacketAdmission& admission_of(SharedData& shared) {
  // Every caller needs the state set up by install_packet_admission first; a runtime without it
  // stops here with a fatal error instead of dereferencing null.
  PacketAdmission* a = shared.network_infra->admission.get();
  if (a == nullptr) base::fatal("packet admission is not set up for this runtime");
  return *a;
}

// Counts one discarded datagram (or `n`); the first of each kind in the run logs one WARN.
void discard(PacketAdmission& a, PacketDiscard kind, std::uint64_t frame, std::string_view detail,
             std::uint64_t n = 1) {
  const auto k = static_cast<std::size_t>(kind);
  a.discards[k].fetch_add(n, std::memory_order_relaxed);
  // DroppedFrame discards are only counted, never warned about here, because drop_frame logs its
  // own WARN for the frame.
  if (kind == PacketDiscard::DroppedFrame) return;  // the frame's drop has its own WARN
  // exchange returns the previous flag, so only the first thread to raise it for this kind logs;
  // the count above is added either way.
  if (a.warned[k].exchange(true, std::memory_order_relaxed)) return;
  QUARN_LOG(base::Level::Warn, kPacketProcessingTarget, "packet discarded",
            {{"reason", std::string(to_string(kind))},
             {"frame", fmt::to_string(frame)},
             {"detail", std::string(detail)},
             {"note", "further packets of this kind are counted without a message"}});
}

// ---- frame decisions (under the pending-packet mutex) -------------------------------------------

struct Parked {
  CmTypes value;
  Instant received_at;
  std::size_t core_id;
};

// Where a packet of a frame goes.
struct Decision {
  // Discard is the default, so a Decision that decide returns early means the packet has already
  // been counted and needs nothing more.
  enum Kind { Discard, Parked, Slot } kind = Discard;
  std::size_t slot = 0;
  // Set when assign_frame_to_available_slot has just handed out the slot, so its initial nodes
  // still have to be dispatched (Admitter::activate).
  bool newly_active = false;
  std::vector<PendingPacket> taken;  // the frame's parked packets, to be admitted before this one
};

// Holds the pending-packet mutex from construction, through a unique_lock, and guards the frame
// states, slot records and pending map. unlock and relock let Admitter run user functions and
// placement without the mutex. The destructor releases the mutex only if it is still held.
class FrameLock {
 public:
  explicit FrameLock(SharedData& shared)
      : shared_(shared), a_(admission_of(shared)), lock_(shared.network_infra->pending_packets.mutex) {}

  PacketAdmission& admission() { return a_; }
  // unique_lock throws when it does not own the mutex, so each unlock must follow the
  // constructor's lock or a relock.
  void unlock() { lock_.unlock(); }
  void relock() { lock_.lock(); }

  // The frame's state; frames at or beyond max_frames are never tracked (the caller discards them).
  std::uint8_t& state(std::uint64_t frame) { return a_.frame_state[frame]; }

  // Whether slot s still holds `frame` (the completion resets `frame_id` after it advanced the
  // generation; a frame whose slot was given to another frame has completed).
  bool slot_holds(std::size_t s, std::uint64_t frame) {
    // Both must agree. The admission record can still name the frame after the slot's counters
    // have moved on (completion resets frame_id), so this seq_cst read tells a real duplicate or
    // surplus packet apart from one whose frame has just finished.
    return a_.slot_indexes[s].frame == frame && shared_.slot(s).frame_id.load(std::memory_order_seq_cst) == frame;
  }

  // Decides for a packet of `frame`; `in_window` says whether the frame may take a slot now.
  Decision decide(std::uint64_t frame, bool in_window) {
    Decision d;
    std::uint8_t& st = state(frame);
    // Checks run in order: dropped, finished, in a slot, then a free slot or parking. A dropped or
    // finished byte is never changed here, so a late packet cannot bring its frame back.
    if (st == PacketAdmission::kDropped) {
      discard(a_, PacketDiscard::DroppedFrame, frame, "");
      return d;
    }
    if (st == PacketAdmission::kFinished) {
      discard(a_, PacketDiscard::FinishedFrame, frame, "a packet arrived after its frame completed");
      return d;
    }
    if ((st & PacketAdmission::kInSlot) != 0) {
      // The low six bits of the state byte hold the slot number, so the slot numbers stored this
      // way run from 0 to 63; kInSlot|5 reads back as slot 5.
      const std::size_t s = st & 0x3F;
      // The slot record now names another frame, so this frame completed and its slot was reused;
      // its byte is settled to kFinished on the spot.
      if (a_.slot_indexes[s].frame != frame) {
        st = PacketAdmission::kFinished;
        discard(a_, PacketDiscard::FinishedFrame, frame, "a packet arrived after its frame completed");
        return d;
      }
      d.kind = Decision::Slot;
      d.slot = s;
      return d;
    }
    // Only a frame inside the window tries for a slot; one inside the window that finds no free
    // slot is parked like one outside it.
    if (in_window) {
      if (auto assigned = assign_frame_to_available_slot(shared_, frame)) {
        take_slot(frame, assigned->slot);
        d.kind = Decision::Slot;
        d.slot = assigned->slot;
        d.newly_active = assigned->newly_active;
        // A frame that was parked takes its parked packets with it, so act numbers them before the
        // current packet, in the order they were parked.
        if (st == PacketAdmission::kParked) d.taken = take_parked(frame);
        st = static_cast<std::uint8_t>(PacketAdmission::kInSlot | assigned->slot);
        return d;
      }
    }
    d.kind = Decision::Parked;
    return d;
  }

  // Slot s now holds `frame`: the frame it held before has completed; its index record restarts.
  void take_slot(std::uint64_t frame, std::size_t s) {
    PacketAdmission::SlotIndexes& rec = a_.slot_indexes[s];
    // Taking the same frame again keeps its index record, so indexes already claimed are not
    // cleared.
    if (rec.frame == frame) return;
    // The previous frame becomes finished only while its byte still points at this slot; the
    // bounds check skips a record frame outside frame_state, such as one for a slot that never
    // held a frame.
    if (rec.frame < a_.frame_state.size()) {
      std::uint8_t& old = a_.frame_state[rec.frame];
      if (old == (PacketAdmission::kInSlot | s)) old = PacketAdmission::kFinished;
    }
    rec.frame = frame;
    // Resetting arrivals and every bitmap word leaves indexes 0 .. packets per frame - 1 unclaimed
    // for the new frame.
    rec.arrivals = 0;
    std::fill(rec.seen.begin(), rec.seen.end(), 0);
  }

  std::vector<PendingPacket> take_parked(std::uint64_t frame) {
    auto& map = shared_.network_infra->pending_packets.value;
    const auto it = map.find(frame);
    if (it == map.end()) return {};
    std::vector<PendingPacket> out = std::move(it->second);
    map.erase(it);
    // parked_packets is the fill level that park checks against capacity, so it drops by exactly
    // the number of packets handed over.
    shared_.network_infra->parked_packets.fetch_sub(out.size(), std::memory_order_seq_cst);
    return out;
  }

  // Parks a packet of a frame that holds no slot (unseen or parked); may evict the highest
  // parked frame first.
  void park(std::uint64_t frame, CmTypes value, Instant received_at, std::size_t core_id) {
    NetworkInfra& net = *shared_.network_infra;
    auto& map = net.pending_packets.value;
    const std::uint64_t capacity = saturating_capacity();
    // At capacity, the highest frame among those parked and this one is dropped. For example, with
    // frames 7 and 9 parked and a packet of 8 arriving, frame 9's packets are released and 8 is
    // parked; a packet of frame 12 would drop frame 12 itself.
    if (net.parked_packets.load(std::memory_order_seq_cst) >= capacity) {
      const std::uint64_t highest = map.empty() ? frame : std::max(map.rbegin()->first, frame);
      std::uint64_t released = 0;
      if (auto it = map.find(highest); it != map.end()) {
        released = it->second.size();
        net.parked_packets.fetch_sub(released, std::memory_order_seq_cst);
        map.erase(it);
      }
      if (highest == frame) ++released;  // this packet goes with its frame
      drop_frame(highest, released);
      if (highest == frame) return;
    }
    map[frame].push_back(PendingPacket{std::move(value), received_at, core_id});
    net.parked_packets.fetch_add(1, std::memory_order_seq_cst);
    // The state is set after the push, so decide and the re-injection loop in process_packets find
    // the frame as parked.
    state(frame) = PacketAdmission::kParked;
  }

 private:
  // Returns slots x packets per frame, for example 4 x 10 = 40 packets. On overflow it returns the
  // largest uint64 rather than a wrapped small value that would make park evict at once.
  std::uint64_t saturating_capacity() const {
    const std::uint64_t slots = shared_.config.slots;
    const std::uint64_t ppf = a_.frame_packets;
    std::uint64_t out = 0;
    if (__builtin_mul_overflow(slots, ppf, &out)) return ~std::uint64_t{0};
    return out;
  }

  // Records the drop: the released packets count as DroppedFrame discards. For a frame inside
  // frame_dropped, the exchange lets only the first drop add to the completed and dropped totals
  // and log.
  void drop_frame(std::uint64_t frame, std::uint64_t released) {
    NetworkInfra& net = *shared_.network_infra;
    state(frame) = PacketAdmission::kDropped;
    if (released > 0) discard(a_, PacketDiscard::DroppedFrame, frame, "", released);
    if (frame < net.frame_dropped.size() && net.frame_dropped[frame].exchange(true, std::memory_order_seq_cst)) {
      return;
    }
    // A dropped frame adds to frames_completed, which moves the window end (frames_completed +
    // slots) forward just as a computed frame does.
    shared_.telemetry->frames_completed.fetch_add(1, std::memory_order_seq_cst);
    const std::size_t total = net.dropped_frames.fetch_add(1, std::memory_order_seq_cst) + 1;
    QUARN_LOG(base::Level::Warn, kPacketProcessingTarget, "frame dropped",
              {{"frame", fmt::to_string(frame)},
               {"total_dropped", fmt::to_string(total)},
               {"reason", "pending-frame buffer full"}});
  }

  SharedData& shared_;
  PacketAdmission& a_;
  std::unique_lock<std::mutex> lock_;
};

// ---- admission of a packet whose frame holds a slot ---------------------------------------------

class Admitter {
 public:
  // index_fn_ stays null unless an index function with a bound function exists; without one,
  // packets are numbered by arrival.
  Admitter(SharedData& shared, const IndexFunction* index_function, bool& slot_cache_dirty,
           std::vector<Completion>& batch, std::size_t core, std::size_t thread_index, std::size_t timing_slot)
      : shared_(shared),
        a_(admission_of(shared)),
        index_fn_(index_function != nullptr && index_function->function ? index_function : nullptr),
        dirty_(slot_cache_dirty),
        batch_(batch),
        core_(core),
        thread_index_(thread_index),
        timing_slot_(timing_slot) {}

  // Acts on a decision made under `lock` (still held): parks, discards, or admits the frame's
  // taken parked packets and this one. Leaves the lock released.
  void act(FrameLock& lock, Decision d, std::uint64_t frame, CmTypes value, Instant received_at, std::size_t core_id,
           const std::optional<TimeStamp>& assign_started) {
    // Must be entered with the lock held; every path releases it before returning. For a slot, the
    // lock is released before activation and numbering, so dispatch and the index function run
    // without the mutex.
    if (d.kind == Decision::Discard) {
      lock.unlock();
      return;
    }
    if (d.kind == Decision::Parked) {
      lock.park(frame, std::move(value), received_at, core_id);
      lock.unlock();
      return;
    }
    lock.unlock();
    file_step_time(shared_, timing_slot_, "Slot Assignment", assign_started);
    // Activation comes before any packet is placed, so the cache is marked dirty and the slot's
    // initial nodes are dispatched before its first completion is handed on.
    if (d.newly_active) activate(d.slot, frame);
    for (PendingPacket& p : d.taken) {
      print_debug("Thread {} -- Re-injecting parked packet for frame {}", thread_index_, frame);
      number_and_place(lock, frame, d.slot, std::move(p.value), p.received_at, p.core_id);
    }
    number_and_place(lock, frame, d.slot, std::move(value), received_at, core_id);
  }

  void activate(std::size_t s, std::uint64_t frame) {
    dirty_ = true;
    const std::vector<NodeInfo> tasks = initial_nodes(*shared_.graph, {s});
    if (tasks.empty()) return;
    print_debug("Slot {} newly activated (frame {}), spawning {} initial nodes", s, frame, tasks.size());
    dispatch_nodes(shared_, tasks, core_, timing_slot_);
  }

  // Numbers the packet, claims its index for the frame and hands its completion on.
  void number_and_place(FrameLock& lock, std::uint64_t frame, std::size_t s, CmTypes value, Instant received_at,
                        std::size_t core_id) {
    // The index function runs before the lock is taken again. A result that is not a number
    // discards the packet without touching the slot record.
    std::optional<std::uint64_t> given;
    if (index_fn_ != nullptr) {
      const CmTypes result = call_index_function(value, s);
      given = index_conversion(result);
      if (!given) {
        discard(a_, PacketDiscard::IndexNotNumber, frame, quarn_types::debug_string(result));
        return;
      }
    }
    const std::uint64_t ppf = a_.frame_packets;
    std::uint64_t index = 0;
    {
      // The caller must have left the lock released; both act and the re-injection loop unlock
      // before calling here.
      lock.relock();
      PacketAdmission::SlotIndexes& rec = a_.slot_indexes[s];
      PacketDiscard refused{};
      bool ok = true;
      // While the lock was free, the slot may have been handed to another frame, which means this
      // frame completed.
      if (rec.frame != frame) {
        ok = false;
        refused = PacketDiscard::FinishedFrame;
      } else if (given) {
        index = *given;
        if (index >= ppf) {
          ok = false;
          refused = PacketDiscard::IndexOutOfRange;
        } else {
          // The bitmap uses word index/64 and bit index%64, so index 70 sets bit 6 of word 1.
          std::uint64_t& word = rec.seen[index / 64];
          const std::uint64_t bit = std::uint64_t{1} << (index % 64);
          if ((word & bit) != 0) {
            ok = false;
            // A repeated bit counts as a duplicate only while the slot still holds the frame;
            // otherwise the frame has completed and the packet is late.
            refused = lock.slot_holds(s, frame) ? PacketDiscard::DuplicateIndex : PacketDiscard::FinishedFrame;
          } else {
            word |= bit;
          }
        }
      } else {
        // Without an index function, packets are numbered 0, 1, 2 ... as they reach this point;
        // with 3 packets per frame, the fourth (index 3) is surplus.
        index = rec.arrivals;
        if (index >= ppf) {
          ok = false;
          refused = lock.slot_holds(s, frame) ? PacketDiscard::SurplusPacket : PacketDiscard::FinishedFrame;
        } else {
          ++rec.arrivals;
        }
      }
      // The lock is released before logging or placement, so discard WARNs and the slot-state
      // locks in place are never taken under the pending-packet mutex.
      lock.unlock();
      if (!ok) {
        // FinishedFrame and SurplusPacket both report the packets per frame as their detail.
        const std::string detail =
            refused == PacketDiscard::IndexOutOfRange  ? fmt::format("index {} of {} packets per frame", index, ppf)
            : refused == PacketDiscard::DuplicateIndex ? fmt::format("index {} seen before", index)
                                                       : fmt::format("{} packets per frame", ppf);
        discard(a_, refused, frame, detail);
        return;
      }
    }
    place(frame, s, index, std::move(value), received_at, core_id);
  }

 private:
  // The arguments are the extracted value followed by the results of the function's unconditional
  // args, read for slot s at index 0. Conditional args are skipped, and an arg with no result adds
  // nothing.
  CmTypes call_index_function(const CmTypes& value, std::size_t s) {
    ArgList args;
    args.push_back(value);
    bool stale = false;
    for (const Arg& arg : index_fn_->args) {
      if (arg.condition) continue;
      if (auto got = collect_arg_result(arg, 0, 0, 0, s, 0, shared_.view, stale)) {
        for (CmTypes& v : *got) args.push_back(std::move(v));
      }
    }
    return (*index_fn_->function)(args.data(), args.size());
  }

  // The packet is the frame's: its completion goes to the batch (Active slot) or waits in the
  // slot's buffer (Buffering); the frame counts as received with its last packet.
  void place(std::uint64_t frame, std::size_t s, std::uint64_t index, CmTypes value, Instant received_at,
             std::size_t core_id) {
    SlotData& sd = *shared_.slot_data;
    SlotCounters& c = shared_.slot(s);
    NodeInfo info;
    info.slot = s;
    info.index = index;
    info.count = 1;
    info.source_index = 0;
    // The completion carries count 1 and the claimed packet index, so each admitted packet fills
    // exactly one instance of the frame's "$network" node.
    info.generation = 0;
    info.node_id = 0;
    info.is_post = false;
    {
      // The slot cannot complete before this completion is resolved (its index is still owed),
      // so it is Active or Buffering here; the state lock orders this with a hand-over.
      std::shared_lock states(sd.slot_states.mutex);
      if (sd.slot_states.value[s] == SlotState::Buffering) {
        std::unique_lock buffered(sd.buffered_packets.mutex);
        sd.buffered_packets.value[s].emplace_back(info, std::move(value));
      } else {
        batch_.emplace_back(info, std::move(value));
      }
    }
    // admitted counts packets whether their completion went to the batch or to the slot's buffer.
    a_.admitted.fetch_add(1, std::memory_order_relaxed);

    Telemetry& tel = *shared_.telemetry;
    if (tel.recorder && record_flag(shared_, s)) {
      // The record spans 10 000 ns from the receive time, measured from the telemetry start.
      const unsigned __int128 start = ns_between(tel.start, received_at);
      submit_runtime_record(tel, start, start + 10000, shared_.config.slots + shared_.config.system_threads, core_id,
                            index, 0);
    }

    // Only the packet that brings the count exactly to the packets per frame goes on; with 8 per
    // frame, the 8th fetch_add returns 7 and reaches the claim.
    const std::uint64_t count = c.packet_count.fetch_add(1, std::memory_order_seq_cst) + 1;
    if (count != a_.frame_packets) return;
    // packet_complete is a one-time claim: of the threads that might get here for the slot, only
    // one counts the frame as received.
    if (c.packet_complete.exchange(true, std::memory_order_seq_cst)) {
      print_debug("Thread {} -- Slot {} completion already claimed by another thread", thread_index_, s);
      return;
    }
    print_debug("Thread {} -- All {} packets received for slot {} | pending_tasks={}, pending_cond={}", thread_index_,
                a_.frame_packets, s, c.pending_tasks.load(), c.pending_cond_tasks.load());
    NetworkInfra& net = *shared_.network_infra;
    const std::size_t received = net.frames_received.fetch_add(1, std::memory_order_seq_cst) + 1;
    // Frames received counts frames whose last packet was admitted, not frames computed; reaching
    // max_frames tells the receivers to stop.
    if (received >= shared_.config.max_frames) {
      QUARN_LOG(base::Level::Info, kPacketProcessingTarget, "all frames received, receivers will shut down",
                {{"frames", fmt::to_string(shared_.config.max_frames)},
                 {"packets_per_frame", fmt::to_string(a_.frame_packets)}});
      net.receive_finished->store(true, std::memory_order_seq_cst);
    }
    (void)frame;
  }

  SharedData& shared_;
  PacketAdmission& a_;
  const IndexFunction* index_fn_;
  bool& dirty_;
  std::vector<Completion>& batch_;
  std::size_t core_;
  std::size_t thread_index_;
  std::size_t timing_slot_;
};

// Null when there is no network section or no index function.
const IndexFunction* index_function_of(const SharedData& shared) {
  const auto& net = shared.graph->network_config;
  if (!net || !net->index_function) return nullptr;
  return &*net->index_function;
}

// Frames at or beyond max_frames are discarded before any lock is taken, so they never index
// frame_state, which has max_frames entries.
bool beyond_max_frames(SharedData& shared, std::uint64_t frame) {
  if (frame < shared.config.max_frames) return false;
  discard(admission_of(shared), PacketDiscard::BeyondMaxFrames, frame,
          fmt::format("max_frames is {}", shared.config.max_frames));
  return true;
}

void admit_or_park(SharedData& shared, std::uint64_t frame, bool in_window, CmTypes value, Instant received_at,
                   std::size_t core_id, bool& slot_cache_dirty, std::vector<Completion>& batch, std::size_t core,
                   std::size_t thread_index, std::size_t timing_slot) {
  if (beyond_max_frames(shared, frame)) return;
  // The stamp is taken before FrameLock is built, so the Slot Assignment time includes waiting for
  // the pending-packet mutex.
  const std::optional<TimeStamp> started = step_stamp(shared);
  Admitter admitter(shared, index_function_of(shared), slot_cache_dirty, batch, core, thread_index, timing_slot);
  FrameLock lock(shared);
  Decision d = lock.decide(frame, in_window);
  admitter.act(lock, std::move(d), frame, std::move(value), received_at, core_id, started);
}

// The thread's list of drained packets, kept between passes.
std::vector<PacketMessage>& drain_list() {
  // The list is thread_local and cleared rather than rebuilt, so each resolution thread keeps its
  // buffer capacity from pass to pass.
  static thread_local std::vector<PacketMessage> list;
  return list;
}

}  // namespace

std::string_view to_string(PacketDiscard d) noexcept {
  switch (d) {
    case PacketDiscard::ShortDatagram: return "short datagram";
    case PacketDiscard::BeyondMaxFrames: return "frame beyond max_frames";
    case PacketDiscard::FinishedFrame: return "frame already completed";
    case PacketDiscard::DroppedFrame: return "frame dropped";
    case PacketDiscard::IndexOutOfRange: return "packet index out of range";
    case PacketDiscard::DuplicateIndex: return "duplicate packet index";
    case PacketDiscard::SurplusPacket: return "surplus packet";
    case PacketDiscard::IdNotNumber: return "ID function result is not a frame number";
    // IndexNotNumber leaves the switch and reaches the final return below.
    case PacketDiscard::IndexNotNumber: break;
  }
  return "index function result is not a packet index";
}

// frame_state starts with one kUnseen byte per frame below max_frames. Each slot's bitmap gets
// (packets + 63) / 64 words, for example 2 words for 100 packets.
PacketAdmission::PacketAdmission(std::size_t slots, std::size_t max_frames, std::uint64_t packets)
    : frame_packets(packets), frame_state(max_frames, kUnseen), slot_indexes(slots) {
  for (SlotIndexes& s : slot_indexes) s.seen.assign(static_cast<std::size_t>((packets + 63) / 64), 0);
}

std::uint64_t PacketAdmission::total_discarded() const noexcept {
  std::uint64_t sum = 0;
  for (const auto& d : discards) sum += d.load(std::memory_order_relaxed);
  return sum;
}

std::shared_ptr<std::atomic<std::uint64_t>> PacketAdmission::short_datagram_counter(
    const std::shared_ptr<PacketAdmission>& admission) {
  // The aliasing shared_ptr points at the ShortDatagram counter but shares ownership of the whole
  // PacketAdmission, so the counter stays valid as long as a receiver holds it.
  return {admission, &admission->discards[static_cast<std::size_t>(PacketDiscard::ShortDatagram)]};
}

void install_packet_admission(SharedData& shared, std::uint64_t frame_packets) {
  shared.network_infra->admission =
      std::make_shared<PacketAdmission>(shared.config.slots, shared.config.max_frames, frame_packets);
}

// Types are tried in order, signed before unsigned. A negative signed value gives nothing, and the
// cast keeps a 128-bit value's low 64 bits, so a U128 of 2^64 + 5 gives 5.
std::optional<std::uint64_t> index_conversion(const CmTypes& v) noexcept {
  auto signed_value = [](std::int64_t x) -> std::optional<std::uint64_t> {
    if (x < 0) return std::nullopt;
    return static_cast<std::uint64_t>(x);
  };
  if (auto x = v.as_i8()) return signed_value(*x);
  if (auto x = v.as_i16()) return signed_value(*x);
  if (auto x = v.as_i32()) return signed_value(*x);
  if (auto x = v.as_i64()) return signed_value(*x);
  if (auto x = v.as_u8()) return *x;
  if (auto x = v.as_u16()) return *x;
  if (auto x = v.as_u32()) return *x;
  if (auto x = v.as_u64()) return *x;
  if (auto x = v.as_usize()) return *x;
  if (auto x = v.as_i128()) {
    if (*x < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*x);
  }
  if (auto x = v.as_u128()) return static_cast<std::uint64_t>(*x);
  return std::nullopt;
}

void admit_packet(SharedData& shared, std::uint64_t frame, CmTypes value, Instant received_at, std::size_t core_id,
                  bool& slot_cache_dirty, std::vector<Completion>& batch, std::size_t core, std::size_t thread_index,
                  std::size_t timing_slot) {
  // in_window true lets the frame try for a free slot.
  admit_or_park(shared, frame, /*in_window=*/true, std::move(value), received_at, core_id, slot_cache_dirty, batch,
                core, thread_index, timing_slot);
}

void park_pending_packet(SharedData& shared, std::uint64_t frame, CmTypes value, Instant received_at,
                         std::size_t core_id, bool& slot_cache_dirty, std::vector<Completion>& batch, std::size_t core,
                         std::size_t thread_index, std::size_t timing_slot) {
  // in_window false parks the packet, unless its frame already holds a slot, in which case decide
  // admits it there.
  admit_or_park(shared, frame, /*in_window=*/false, std::move(value), received_at, core_id, slot_cache_dirty, batch,
                core, thread_index, timing_slot);
}

void process_packets(SharedData& shared, std::size_t core, std::size_t thread_index, std::size_t timing_slot,
                     const std::vector<std::vector<std::size_t>>& condition_indexes, bool& slot_cache_dirty) {
  const auto& net_cfg = shared.graph->network_config;
  // Without a network section the pass does nothing.
  if (!net_cfg) return;
  NetworkInfra& net = *shared.network_infra;
  const GraphNetworkConfig& cfg = *net_cfg;
  if (!cfg.extract_packet_func || !cfg.id_function) {
    base::fatal("the network section's extract and ID functions must be bound");
  }
  PacketAdmission& a = admission_of(shared);
  Telemetry& tel = *shared.telemetry;

  // Everything queued now, and no more: a steady flood cannot hold the thread in this pass.
  std::vector<PacketMessage>& drained = drain_list();
  drained.clear();
  // len() is read once, and an empty try_recv ends the loop early; datagrams queued during the
  // loop wait for the next pass.
  for (std::size_t n = net.packet_rx.len(); n > 0; --n) {
    auto m = net.packet_rx.try_recv();
    if (!m) break;
    drained.push_back(std::move(*m));
  }
  const Instant drained_at = std::chrono::steady_clock::now();
  std::vector<Completion> batch;
  batch.reserve(drained.size());

  // Parked frames that fell inside the window take slots now, in frame order.
  if (net.parked_packets.load(std::memory_order_seq_cst) != 0) {
    // The window end is frames_completed + slots: with 5 frames completed and 4 slots, parked
    // frames below 9 may take slots.
    const std::uint64_t window_end = tel.frames_completed.load(std::memory_order_seq_cst) + shared.config.slots;
    std::vector<std::uint64_t> frames;
    {
      std::lock_guard lock(net.pending_packets.mutex);
      for (const auto& [f, list] : net.pending_packets.value) {
        // The pending map is ordered by frame, so the first frame at or past the window end ends
        // the scan.
        if (f >= window_end) break;
        frames.push_back(f);
      }
    }
    Admitter admitter(shared, index_function_of(shared), slot_cache_dirty, batch, core, thread_index, timing_slot);
    for (std::uint64_t f : frames) {
      FrameLock lock(shared);
      // The list was built under an earlier lock; a frame admitted or dropped since then is no
      // longer parked and is skipped.
      if (lock.state(f) != PacketAdmission::kParked) continue;
      const std::optional<TimeStamp> started = step_stamp(shared);
      auto assigned = assign_frame_to_available_slot(shared, f);
      if (!assigned) break;  // no slot is free: the later frames wait as well
      // The slot record is restarted, and the parked packets are taken, before the state byte
      // names the slot, all under this iteration's lock.
      lock.take_slot(f, assigned->slot);
      std::vector<PendingPacket> taken = lock.take_parked(f);
      lock.state(f) = static_cast<std::uint8_t>(PacketAdmission::kInSlot | assigned->slot);
      lock.unlock();
      file_step_time(shared, timing_slot, "Slot Assignment", started);
      print_debug("Thread {} -- Re-injecting {} parked packets for frame {}", thread_index, taken.size(), f);
      if (assigned->newly_active) admitter.activate(assigned->slot, f);
      for (PendingPacket& p : taken) {
        // Each call relocks only around the index claim and unlocks again, so the lock is released
        // when this iteration's FrameLock goes out of scope.
        admitter.number_and_place(lock, f, assigned->slot, std::move(p.value), p.received_at, p.core_id);
      }
    }
  }

  const bool timing = tel.timing != nullptr;
  for (PacketMessage& m : drained) {
    if (timing) {
      // Packet Received records how long the datagram waited between its receive time and this
      // drain, taken once for the whole pass.
      tel.timing->add_task_time(timing_slot, "Packet Received", kRuntimeStepWorker,
                                Duration::from_nanos_u128(ns_between(m.received_at, drained_at)));
    }
    const std::size_t socket = m.socket_id;
    CmTypes bytes = CmTypes::Bytes(std::move(m.data));
    std::optional<TimeStamp> started = step_stamp(shared);
    CmTypes value = (*cfg.extract_packet_func)(&bytes, 1);
    file_step_time(shared, timing_slot, "Packet Processing", started);
    // The buffer goes back to its receiver when the extract function kept no reference to it.
    if (auto buffer = bytes.try_take_bytes(); buffer && socket < net.buffer_return_tx.size()) {
      (void)net.buffer_return_tx[socket].try_send(std::move(*buffer));
    }

    started = step_stamp(shared);
    const CmTypes id = (*cfg.id_function)(&value, 1);
    file_step_time(shared, timing_slot, "ID Function", started);
    // A None ID skips the datagram without counting it in any discard counter.
    if (id.is(quarn_types::CmTag::None)) {
      print_debug("Thread {} -- Skipping packet: ID function returned None", thread_index);
      continue;
    }
    const std::optional<std::uint64_t> frame = index_conversion(id);
    if (!frame) {
      discard(a, PacketDiscard::IdNotNumber, 0, quarn_types::debug_string(id));
      continue;
    }
    // The window is checked for each packet against the current frames_completed, so frames
    // completing during the pass widen it for later packets.
    const bool in_window = *frame < tel.frames_completed.load(std::memory_order_seq_cst) + shared.config.slots;
    admit_or_park(shared, *frame, in_window, std::move(value), m.received_at, m.core_id, slot_cache_dirty, batch, core,
                  thread_index, timing_slot);
  }
  drained.clear();

  // The batch holds only Active slots' completions, since Buffering slots keep theirs in
  // buffered_packets. A single drive_batch call resolves everything admitted in this pass and in
  // the re-injection above.
  if (!batch.empty()) {
    const unsigned __int128 batch_start = ns_since_start(tel);
    const std::optional<TimeStamp> started = step_stamp(shared);
    shared.exec_ctx->strategy->drive_batch(shared, batch, core, thread_index, timing_slot, condition_indexes,
                                           batch_start);
    file_step_time(shared, timing_slot, "Batch Resolution", started);
  }
}

void log_packet_discards(const SharedData& shared) {
  const auto& a = shared.network_infra->admission;
  // Nothing is logged when the admission state was never installed. Otherwise there is one WARN
  // per kind with a non-zero count, in enum order.
  if (!a) return;
  for (std::size_t k = 0; k < kPacketDiscardKinds; ++k) {
    const std::uint64_t n = a->discards[k].load(std::memory_order_relaxed);
    if (n == 0) continue;
    QUARN_LOG(base::Level::Warn, kPacketProcessingTarget, "packets discarded",
              {{"reason", std::string(to_string(static_cast<PacketDiscard>(k)))}, {"count", fmt::to_string(n)}});
  }
}

}  // namespace quarn_core::runtime
