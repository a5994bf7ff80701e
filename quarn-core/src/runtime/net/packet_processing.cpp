#include "runtime/net/packet_processing.hpp"

#include "base/debug.hpp"
#include "base/fatal.hpp"
#include "base/futex.hpp"
#include "base/log.hpp"
#include "runtime/exec/arg_resolution.hpp"
#include "runtime/exec/result_map.hpp"
#include "runtime/exec/scheduling.hpp"
#include "runtime/net/network_init.hpp"
#include "runtime/resolve/dependency_counter.hpp"
#include "runtime/resolve/frame_completion.hpp"
#include "runtime/resolve/resolution_strategy.hpp"
#include "runtime/slots/slot_account.hpp"
#include "runtime/slots/slot_frame.hpp"
#include "runtime/slots/slot_management.hpp"
#include "sched/async_recorder.hpp"
#include "timing/time_buffer/time_buffer.hpp"

#include <fmt/format.h>
#include <quarn_types/text_forms.hpp>

#include <algorithm>
#include <bit>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <tuple>
#include <utility>

namespace quarn_core::runtime {

using time_buffer::Duration;
using time_buffer::TimeStamp;

namespace {

// ---- timing ------------------------------------------------------------------------------------

unsigned __int128 ns_between(Instant from, Instant to) noexcept {
  if (to <= from) return 0;
  return static_cast<unsigned __int128>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count());
}

// ---- counters and admission messages -----------------------------------------------------------

PacketAdmission& admission_of(NetCtx& shared) {
  PacketAdmission* a = shared.network_infra->admission.get();
  if (a == nullptr) base::fatal("packet admission is not set up for this runtime");
  return *a;
}

// Counts one discarded datagram (or `n`); the first of each kind in the run logs one WARN. Under
// the pending-packet mutex it is written once the mutex is released (`FrameLock` keeps the thread's
// log events meanwhile, base::DeferredLogs).
void discard(PacketAdmission& a, PacketDiscard kind, std::uint64_t frame, std::string_view detail,
             std::uint64_t n = 1) {
  const auto k = static_cast<std::size_t>(kind);
  a.discards[k].fetch_add(n, std::memory_order_relaxed);
  if (kind == PacketDiscard::DroppedFrame) return;  // the frame's drop has its own WARN
  if (a.warned[k].exchange(true, std::memory_order_relaxed)) return;
  QUARN_LOG(base::Level::Warn, kPacketProcessingTarget, "packet discarded",
            {{"reason", std::string(to_string(kind))},
             {"frame", fmt::to_string(frame)},
             {"detail", std::string(detail)},
             {"note", "further packets of this kind are counted without a message"}});
}

// ---- frame decisions (under the pending-packet mutex) -------------------------------------------

// Where a packet of a frame goes.
struct Decision {
  enum Kind { Discard, Parked, Slot } kind = Discard;
  std::size_t slot = 0;
  bool newly_active = false;
  std::vector<PendingPacket> taken;  // the frame's parked packets, to be admitted before this one
};

class FrameLock {
 public:
  explicit FrameLock(NetCtx& shared)
      : shared_(shared), a_(admission_of(shared)), lock_(shared.network_infra->pending_packets.mutex) {}
  ~FrameLock() {
    if (lock_.owns_lock()) lock_.unlock();
    logs_.pause();
  }

  PacketAdmission& admission() { return a_; }
  void unlock() {
    lock_.unlock();
    logs_.pause();
  }
  void relock() {
    logs_.resume();
    lock_.lock();
  }

  // Whether slot s still holds `frame` (the completion resets `frame_id` after it advanced the
  // generation; a frame whose slot was given to another frame has completed).
  bool slot_holds(std::size_t s, std::uint64_t frame) {
    return a_.slot_indexes[s].frame == frame && shared_.slot(s).frame_id.load(std::memory_order_seq_cst) == frame;
  }

  bool parked(std::uint64_t frame) const { return shared_.network_infra->pending_packets.value.contains(frame); }
  bool parked_whole(std::uint64_t frame) const {
    const auto& map = shared_.network_infra->pending_packets.value;
    const auto it = map.find(frame);
    return it != map.end() && it->second.size() >= a_.frame_packets;
  }
  // Whether a frame between the oldest unfinished one and `frame` has not been seen at all.
  bool older_unseen(std::uint64_t frame) const {
    const std::uint64_t completed = shared_.telemetry->frames_completed.load(std::memory_order_seq_cst);
    for (std::uint64_t f = std::max(completed, a_.swept); f < frame; ++f) {
      if (!known(f)) return true;
    }
    return false;
  }

  // Decides for a packet of `frame`; `in_window` says whether the frame may take a slot now.
  // `index` is the packet's index where it is known before the frame holds a slot.
  Decision decide(std::uint64_t frame, bool in_window, std::optional<std::uint64_t> index = std::nullopt) {
    Decision d;
    saw(frame, index);
    if (const auto it = a_.done.find(frame); it != a_.done.end()) {
      if (it->second == PacketAdmission::kDropped) {
        discard(a_, PacketDiscard::DroppedFrame, frame, "");
      } else {
        discard(a_, PacketDiscard::FinishedFrame, frame, "a packet arrived after its frame completed");
      }
      return d;
    }
    for (std::size_t s = 0; s < a_.slot_indexes.size(); ++s) {
      if (a_.slot_indexes[s].frame != frame) continue;
      if (!slot_holds(s, frame)) {
        mark_done(frame, PacketAdmission::kFinished);
        discard(a_, PacketDiscard::FinishedFrame, frame, "a packet arrived after its frame completed");
        return d;
      }
      d.kind = Decision::Slot;
      d.slot = s;
      return d;
    }
    const bool is_parked = parked(frame);
    if (!is_parked && frame < a_.swept) {
      discard(a_, PacketDiscard::LateFrame, frame, fmt::format("frames below {} are no longer tracked", a_.swept));
      return d;
    }
    if (in_window) {
      if (auto assigned = assign_frame_to_available_slot(shared_, frame)) {
        take_slot(frame, assigned->slot);
        d.kind = Decision::Slot;
        d.slot = assigned->slot;
        d.newly_active = assigned->newly_active;
        if (is_parked) d.taken = take_parked(frame);
        return d;
      }
    }
    d.kind = Decision::Parked;
    return d;
  }

  void saw(std::uint64_t frame, std::optional<std::uint64_t> index = std::nullopt) {
    if (!a_.newest_seen || *a_.newest_seen < frame) a_.newest_seen = frame;
    if (!far_ahead(frame)) {
      // Within max_frames a frame counts once it has brought two packets (`count_near`); the
      // datagrams beyond it only say that traffic has got there.
      if (frame >= shared_.config.max_frames) note_near(frame);
      return;
    }
    // Far ahead: counted per frame, so that a frame that came whole while far ahead is known
    // from a stray (see PacketAdmission::kSilentFor). Where the packet's index is known, each
    // index counts once and one out of range not at all: copies of one packet make no frame whole.
    if (index && *index >= a_.frame_packets) return;
    PacketAdmission::FarFrame& far = a_.far_packets[frame];
    bool counts = true;
    if (index) {
      if (far.seen.empty()) far.seen.assign(static_cast<std::size_t>((a_.frame_packets + 63) / 64), 0);
      std::uint64_t& word = far.seen[static_cast<std::size_t>(*index / 64)];
      const std::uint64_t bit = std::uint64_t{1} << (*index % 64);
      counts = (word & bit) == 0;
      word |= bit;
    }
    if (counts && ++far.packets == a_.frame_packets && (!a_.newest_far_whole || *a_.newest_far_whole < frame)) {
      a_.newest_far_whole = frame;
    }
    if (a_.far_packets.size() > PacketAdmission::kFarFrames) a_.far_packets.erase(a_.far_packets.begin());
  }
  // The frame, not far ahead of the window, now holds `packets` packets (distinct indexes): from
  // two on (one where a frame has one packet) it counts as a newer frame seen. A lone datagram
  // ahead of the others (a stray, a copy sent early) does not: it says nothing of the frames
  // before it, which the sender may simply not have sent yet.
  void count_near(std::uint64_t frame, std::uint64_t packets) {
    if (packets < std::min<std::uint64_t>(2, a_.frame_packets) || far_ahead(frame)) return;
    note_near(frame);
  }
  void note_near(std::uint64_t frame) {
    if (!a_.newest_near || *a_.newest_near < frame) a_.newest_near = frame;
  }
  void saw_on(std::size_t socket, std::uint64_t frame, Instant at) {
    if (socket >= a_.sockets.size()) return;
    PacketAdmission::SocketMark& m = a_.sockets[socket];
    if (!m.newest || *m.newest < frame) m.newest = frame;
    m.last = std::max(m.last, at);
  }
  // A pass took datagrams received from `earliest` to `latest` (see PacketAdmission::kSilentFor).
  void arrived(Instant earliest, Instant latest) {
    if (!a_.last_arrival || earliest - *a_.last_arrival >= PacketAdmission::kQuietFor) a_.resumed_at = earliest;
    if (!a_.last_arrival || *a_.last_arrival < latest) a_.last_arrival = latest;
  }
  // Whether no datagram has come for `kQuietFor` and none waits in the packet queue.
  bool input_silent(Instant now) const {
    return a_.last_arrival && now - *a_.last_arrival >= PacketAdmission::kQuietFor &&
           shared_.network_infra->packet_rx.len() == 0;
  }
  // Whether something last heard of at `t` has been quiet long enough to be given up: for
  // `kQuietFor` of heard input, or for as long as the input has been silent for `kSilentFor`.
  bool quiet_since(Instant t, Instant now, bool silent) const {
    // Silent: nothing has come since the last datagram, so nothing of it either.
    if (silent) return now - *a_.last_arrival >= PacketAdmission::kSilentFor;
    return now - std::max(t, a_.resumed_at) >= PacketAdmission::kQuietFor;
  }

  // Frames below this have been passed on every socket that carried packets within kQuietFor.
  std::uint64_t passed_on_every_socket(Instant now) const {
    std::uint64_t cap = ~std::uint64_t{0};
    for (const PacketAdmission::SocketMark& m : a_.sockets) {
      if (m.newest && now - m.last < PacketAdmission::kQuietFor) cap = std::min(cap, *m.newest);
    }
    return cap;
  }

  // Slot s now holds `frame`: the frame it held before has completed; its index record restarts.
  void take_slot(std::uint64_t frame, std::size_t s) {
    PacketAdmission::SlotIndexes& rec = a_.slot_indexes[s];
    if (rec.frame == frame) return;
    if (rec.frame != kNoFrame) mark_done(rec.frame, PacketAdmission::kFinished);
    rec.frame = frame;
    rec.arrivals = 0;
    rec.claimed = 0;
    std::fill(rec.seen.begin(), rec.seen.end(), 0);
    rec.last_packet = std::chrono::steady_clock::now();
  }

  std::vector<PendingPacket> take_parked(std::uint64_t frame) {
    auto& map = shared_.network_infra->pending_packets.value;
    const auto it = map.find(frame);
    if (it == map.end()) return {};
    std::vector<PendingPacket> out = std::move(it->second);
    map.erase(it);
    shared_.network_infra->parked_packets.fetch_sub(out.size(), std::memory_order_seq_cst);
    return out;
  }

  // Parks a packet of a frame that holds no slot (unseen or parked); may evict the highest
  // parked frame first. A packet whose index is known already (`index`) is discarded here when
  // the index is out of range or one of the frame's parked packets has it: a frame's parked list
  // then holds one packet per index, and its length says whether the frame is whole.
  void park(std::uint64_t frame, CmTypes value, std::optional<std::uint64_t> index, Instant received_at,
            std::size_t core_id) {
    NetworkInfra& net = *shared_.network_infra;
    auto& map = net.pending_packets.value;
    if (index) {
      if (*index >= a_.frame_packets) {
        discard(a_, PacketDiscard::IndexOutOfRange, frame,
                fmt::format("index {} of {} packets per frame", *index, a_.frame_packets));
        return;
      }
      if (const auto it = map.find(frame); it != map.end()) {
        const bool seen =
            std::any_of(it->second.begin(), it->second.end(), [&](const PendingPacket& p) { return p.index == index; });
        if (seen) {
          discard(a_, PacketDiscard::DuplicateIndex, frame, fmt::format("index {} seen before", *index));
          return;
        }
      }
    }
    const std::uint64_t capacity = a_.park_capacity;
    // Packets of frames far ahead of the window (strays) go first, without their frames: nothing
    // says those frames were lost, and their packets may come again in time.
    while (net.parked_packets.load(std::memory_order_seq_cst) >= capacity && !map.empty() &&
           far_ahead(map.rbegin()->first) && map.rbegin()->first > frame) {
      const auto it = std::prev(map.end());
      const std::uint64_t released = it->second.size();
      net.parked_packets.fetch_sub(released, std::memory_order_seq_cst);
      discard(a_, PacketDiscard::StrayEvicted, it->first, "the pending-frame buffer is full", released);
      map.erase(it);
    }
    if (net.parked_packets.load(std::memory_order_seq_cst) >= capacity && far_ahead(frame)) {
      discard(a_, PacketDiscard::StrayEvicted, frame, "the pending-frame buffer is full");
      return;
    }
    if (net.parked_packets.load(std::memory_order_seq_cst) >= capacity) {
      const std::uint64_t highest = map.empty() ? frame : std::max(map.rbegin()->first, frame);
      std::uint64_t released = 0;
      if (auto it = map.find(highest); it != map.end()) {
        released = it->second.size();
        net.parked_packets.fetch_sub(released, std::memory_order_seq_cst);
        map.erase(it);
      }
      if (highest == frame) ++released;  // this packet goes with its frame
      if (released > 0) discard(a_, PacketDiscard::DroppedFrame, highest, "", released);
      drop_frame(highest, FrameDrop::PendingFull);
      if (highest == frame) return;
    }
    std::vector<PendingPacket>& list = map[frame];
    list.push_back(PendingPacket{std::move(value), received_at, core_id, index});
    net.parked_packets.fetch_add(1, std::memory_order_seq_cst);
    count_near(frame, list.size());
    if (list.size() == a_.frame_packets) arrived_whole(frame);
  }

  // Whether the frame lies `slots` frames (at least `kStrayMargin`) or more past the admission
  // window's end: too far for a burst of lost frames to explain.
  bool far_ahead(std::uint64_t frame) const {
    const std::uint64_t slots = shared_.config.slots;
    const std::uint64_t completed = shared_.telemetry->frames_completed.load(std::memory_order_seq_cst);
    std::uint64_t near_end = 0;
    if (__builtin_add_overflow(completed, slots + std::max(slots, PacketAdmission::kStrayMargin), &near_end)) {
      return false;
    }
    return frame >= near_end;
  }

  // The frame has all its packets (claimed in its slot, or parked).
  void arrived_whole(std::uint64_t frame) {
    const std::size_t keep = std::max<std::size_t>(shared_.config.slots, 1);
    a_.newest_whole.insert(frame);
    while (a_.newest_whole.size() > keep) a_.newest_whole.erase(a_.newest_whole.begin());
    a_.review.store(true, std::memory_order_seq_cst);
  }

  // Gives up the frames that `slots` newer frames have overtaken (see PacketAdmission). Whether a
  // slot was freed (the caller's slot cache is then out of date).
  bool give_up_overtaken(Instant now) {
    bool freed = false;
    bool pending = false;
    const std::size_t keep = std::max<std::size_t>(shared_.config.slots, 1);
    // Frames below `limit` have been overtaken by `slots` whole frames (0: not yet), counting
    // only what passes that began before the limit was seen have admitted.
    const std::uint64_t found = a_.newest_whole.size() >= keep ? *a_.newest_whole.begin() : 0;
    if (found > a_.seen_limit && a_.seen_limit <= a_.swept) {
      a_.seen_limit = found;
      a_.seen_ticket = a_.pass_tickets.load(std::memory_order_seq_cst);
    }
    std::uint64_t limit = a_.swept;
    if (a_.seen_limit > a_.swept && older_passes_done(a_.seen_ticket)) {
      limit = std::max(a_.swept, std::min(a_.seen_limit, passed_on_every_socket(now)));
    }
    if (found > limit) pending = true;  // look again once the older passes are done
    // Quiet frames are judged only while no pass holds packets that could belong to them.
    const bool passes_idle = older_passes_done(a_.pass_tickets.load(std::memory_order_seq_cst));
    const bool silent = input_silent(now);
    if (silent && a_.newest_far_whole && (!a_.newest_near || *a_.newest_near < *a_.newest_far_whole)) {
      a_.newest_near = a_.newest_far_whole;
    }
    const std::uint64_t held_back = frames_held_back();
    // The frames that would be given up now: in slots, and never seen.
    std::vector<std::pair<std::size_t, std::uint64_t>> in_slots;
    for (std::size_t s = 0; s < a_.slot_indexes.size(); ++s) {
      PacketAdmission::SlotIndexes& rec = a_.slot_indexes[s];
      if (rec.abandoning) continue;
      const std::uint64_t f = shared_.slot(s).frame_id.load(std::memory_order_seq_cst);
      if (f == kNoFrame) continue;
      if (rec.frame == f && rec.claimed >= a_.frame_packets) continue;  // whole: it computes
      const bool overtaken_or_blocking =
          (a_.newest_near && *a_.newest_near > f) || (s < 64 && ((held_back >> s) & 1) != 0);
      const bool quiet =
          passes_idle && rec.frame == f && overtaken_or_blocking && quiet_since(rec.last_packet, now, silent);
      if (f >= limit && !quiet) continue;
      in_slots.emplace_back(s, f);
    }
    std::vector<std::uint64_t> missing = missing_frames(now, passes_idle, silent);
    std::vector<std::uint64_t> parked_quiet = quiet_parked_frames(now, passes_idle, silent);
    if (!in_slots.empty() || !missing.empty() || !parked_quiet.empty() || limit > a_.swept) {
      std::vector<std::uint64_t> frames = missing;
      frames.insert(frames.end(), parked_quiet.begin(), parked_quiet.end());
      for (const auto& [s, f] : in_slots) frames.push_back(f);
      std::sort(frames.begin(), frames.end());
      PacketAdmission::LateGate& g = a_.late_gate;
      if (g.phase == 0) {
        g.frames = frames;
        g.limit = limit;
      }
      if (!late_gate_open()) {
        // A packet of these frames may still wait behind a receiver: look again later.
        in_slots.clear();
        missing.clear();
        parked_quiet.clear();
        limit = a_.swept;
        pending = true;
      } else {
        // The wait covered what was on its way when it began: only the frames that were to be
        // given up then are given up now; the others wait for the next one.
        auto covered = [&](std::uint64_t f) { return std::binary_search(g.frames.begin(), g.frames.end(), f); };
        const std::size_t before = in_slots.size() + missing.size() + parked_quiet.size();
        std::erase_if(in_slots, [&](const auto& p) { return !covered(p.second); });
        std::erase_if(missing, [&](std::uint64_t f) { return !covered(f); });
        std::erase_if(parked_quiet, [&](std::uint64_t f) { return !covered(f); });
        const std::uint64_t asked = limit;
        if (limit > g.limit) limit = std::max(a_.swept, g.limit);
        if (in_slots.size() + missing.size() + parked_quiet.size() != before || limit != asked) pending = true;
      }
    }
    for (const auto& [s, f] : in_slots) {
      take_slot(f, s);
      a_.slot_indexes[s].abandoning = true;
      mark_done(f, PacketAdmission::kDropped);
    }
    for (std::size_t s = 0; s < a_.slot_indexes.size(); ++s) {
      if (!a_.slot_indexes[s].abandoning) continue;
      if (finish_abandon(s)) {
        freed = true;
      } else {
        pending = true;
      }
    }
    for (const std::uint64_t f : missing) {
      a_.missing_since.erase(f);
      drop_frame(f, FrameDrop::NoPacket);
    }
    for (const std::uint64_t f : parked_quiet) give_up_parked(f);
    if (limit > a_.swept) {
      give_up_parked_below(limit);
      count_unseen_below(limit);
      a_.swept = limit;
      a_.missing_since.erase(a_.missing_since.begin(), a_.missing_since.lower_bound(limit));
      if (a_.swept > PacketAdmission::kMemory) {
        a_.forget_below = a_.swept - PacketAdmission::kMemory;
        a_.done.erase(a_.done.begin(), a_.done.lower_bound(a_.forget_below));
      }
    }
    a_.review.store(pending, std::memory_order_seq_cst);
    return freed;
  }

  // Frames inside the window, older than the newest near frame, of which no packet has come: each
  // is clocked from when it was first found so, and returned once it has been quiet for long
  // enough (`quiet_since`) while no pass holds packets.
  std::vector<std::uint64_t> missing_frames(Instant now, bool passes_idle, bool silent) {
    std::vector<std::uint64_t> out;
    if (!a_.newest_near) return out;
    const std::uint64_t slots = shared_.config.slots;
    const std::uint64_t completed = shared_.telemetry->frames_completed.load(std::memory_order_seq_cst);
    std::uint64_t window_end = 0;
    if (__builtin_add_overflow(completed, slots, &window_end)) window_end = ~std::uint64_t{0};
    const std::uint64_t upto = std::min({window_end, *a_.newest_near, std::uint64_t{shared_.config.max_frames}});
    // The scan is bounded: frames further back are swept by the overtaking rule.
    constexpr std::uint64_t kScan = 4096;
    const std::uint64_t from = upto > kScan ? std::max(a_.swept, upto - kScan) : a_.swept;
    for (std::uint64_t f = from; f < upto; ++f) {
      if (known(f)) {
        a_.missing_since.erase(f);
        continue;
      }
      const auto [it, fresh] = a_.missing_since.try_emplace(f, now);
      if (!fresh && passes_idle && quiet_since(it->second, now, silent)) out.push_back(f);
    }
    return out;
  }

  // Parked frames that lack packets and have gone quiet (`quiet_since` their latest packet) while
  // a newer frame has been seen: they are given up in the same review as the frames in the slots,
  // not one slot's worth per review, each behind another wait for late packets (a run of frames
  // that lack packets would otherwise take one review per frame on one slot).
  std::vector<std::uint64_t> quiet_parked_frames(Instant now, bool passes_idle, bool silent) {
    std::vector<std::uint64_t> out;
    if (!passes_idle || !a_.newest_near) return out;
    // The map may hold thousands of frames while the run catches up: it is looked through at the
    // pace of the quiet check, not on every review (one per frame that arrives whole).
    if (now < a_.next_parked_scan) return out;
    a_.next_parked_scan = now + PacketAdmission::kQuietFor / 4;
    for (const auto& [f, list] : shared_.network_infra->pending_packets.value) {
      if (f >= *a_.newest_near) break;
      if (list.empty() || list.size() >= a_.frame_packets) continue;  // whole: it takes a slot in turn
      Instant last{};
      for (const PendingPacket& p : list) last = std::max(last, p.received_at);
      if (quiet_since(last, now, silent)) out.push_back(f);
    }
    return out;
  }

  // Whether anything of the frame has been seen: finished or dropped, parked, or in a slot.
  bool known(std::uint64_t frame) const {
    if (a_.done.contains(frame) || parked(frame)) return true;
    for (std::size_t s = 0; s < a_.slot_indexes.size(); ++s) {
      if (a_.slot_indexes[s].frame == frame || shared_.slot(s).frame_id.load(std::memory_order_seq_cst) == frame) {
        return true;
      }
    }
    return false;
  }

  // Whether every packet that could be on its way to admission when the wait began has been
  // admitted (see PacketAdmission::LateGate). Each call moves the wait on as far as it can; an
  // open gate closes again for the next decision.
  bool late_gate_open() {
    PacketAdmission::LateGate& g = a_.late_gate;
    const bool sockets = a_.receivers_running.load(std::memory_order_seq_cst) && !a_.socket_drained.empty();
    if (g.phase == 0) {
      g.drained_at.clear();
      if (sockets) {
        for (const auto& d : a_.socket_drained) g.drained_at.push_back(d.load(std::memory_order_seq_cst));
      }
      g.phase = 1;
    }
    if (g.phase == 1) {
      for (std::size_t s = 0; s < g.drained_at.size(); ++s) {
        const std::uint64_t v = a_.socket_drained[s].load(std::memory_order_seq_cst);
        if (v != ~std::uint64_t{0} && v < g.drained_at[s] + 2) return false;
      }
      const std::uint64_t queued = shared_.network_infra->packet_rx.len();
      g.queued_bound = a_.taken.load(std::memory_order_seq_cst) + queued;
      g.phase = 2;
    }
    if (g.phase == 2) {
      if (a_.taken.load(std::memory_order_seq_cst) < g.queued_bound) return false;
      g.ticket = a_.pass_tickets.load(std::memory_order_seq_cst);
      g.phase = 3;
    }
    if (!older_passes_done(g.ticket)) return false;
    g.phase = 0;
    return true;
  }

  // With slot priority only the Active slots run; a frame in one of them that lacks packets holds
  // back every Buffering frame, whatever their numbers: a newer frame can take the free Active slot
  // while older ones are still parked, and may be the newest the sender sends until frames
  // complete. The Active slots (bit per slot) while some slot buffers a frame, else 0.
  std::uint64_t frames_held_back() const {
    if (!shared_.config.slot_priority) return 0;
    SlotData& sd = *shared_.slot_data;
    std::shared_lock states(sd.slot_states.mutex);
    std::uint64_t active = 0;
    bool buffering = false;
    for (std::size_t s = 0; s < sd.slot_states.value.size() && s < 64; ++s) {
      const SlotState state = sd.slot_states.value[s];
      if (state == SlotState::Active) active |= std::uint64_t{1} << s;
      buffering = buffering || state == SlotState::Buffering;
    }
    return buffering ? active : 0;
  }

  // Whether no packet pass that began at or before `ticket` still holds packets.
  bool older_passes_done(std::uint64_t ticket) const {
    for (const auto& t : a_.in_pass) {
      const std::uint64_t v = t.load(std::memory_order_seq_cst);
      if (v != 0 && v <= ticket) return false;
    }
    return true;
  }

 private:
  void mark_done(std::uint64_t frame, std::uint8_t state) {
    if (frame < a_.forget_below) return;
    a_.done.insert_or_assign(frame, state);
  }

  // Frees slot s of its given-up frame once nothing of the frame is queued, running or resolving;
  // until then every call advances the slot's generation again, so that whatever was resolved
  // in between goes stale as well. The slot's completion claim is held from the first call to the
  // last, so that the completion check leaves the slot alone.
  bool finish_abandon(std::size_t s) {
    PacketAdmission::SlotIndexes& rec = a_.slot_indexes[s];
    DependencyCounter& deps = *shared_.dep_counter;
    if (!rec.claim_held) {
      if (!deps.try_complete_slot(s)) return false;
      rec.claim_held = true;
    }
    SlotData& sd = *shared_.slot_data;
    SlotCounters& c = shared_.slot(s);
    const GraphCache& cache = *shared_.graph_cache;
    const std::uint64_t frame = rec.frame;
    {
      // The locks a hand-over takes: a Buffering slot handed over meanwhile is raised before they
      // are released, so it reads busy here.
      std::unique_lock frames(sd.running_frames.mutex);
      std::unique_lock states(sd.slot_states.mutex);
      advance_generation(c);
      if (c.processing_count.load(std::memory_order_seq_cst) != 0 || c.in_flight.load(std::memory_order_seq_cst) != 0) {
        return false;
      }
      reset_counters(c, cache);
      const SlotState old = release_locked(shared_, s).old;
      if (old == SlotState::Active) freed_active_.push_back(s);
      clear_buffered_packets(sd, s);
      print_debug("Abandoned frame {} in slot {} (had state: {})", frame, s, to_string(old));
    }
    if (const auto& timing = shared_.telemetry->timing) (void)timing->finish_slot_processing(s);
    shared_.result_map->reinit_slot(s);
    rec.frame = kNoFrame;
    rec.arrivals = 0;
    rec.claimed = 0;
    std::fill(rec.seen.begin(), rec.seen.end(), 0);
    rec.abandoning = false;
    rec.claim_held = false;
    deps.unmark_slot_completed(s);
    drop_frame(frame, FrameDrop::PacketsMissing);
    return true;
  }

  void give_up_parked(std::uint64_t f) {
    NetworkInfra& net = *shared_.network_infra;
    auto& map = net.pending_packets.value;
    const auto it = map.find(f);
    if (it == map.end()) return;
    const std::uint64_t released = it->second.size();
    net.parked_packets.fetch_sub(released, std::memory_order_seq_cst);
    map.erase(it);
    discard(a_, PacketDiscard::DroppedFrame, f, "", released);
    drop_frame(f, FrameDrop::PacketsMissing);
  }

  void give_up_parked_below(std::uint64_t limit) {
    NetworkInfra& net = *shared_.network_infra;
    auto& map = net.pending_packets.value;
    for (auto it = map.begin(); it != map.end() && it->first < limit;) {
      if (it->second.size() >= a_.frame_packets) {
        ++it;  // whole: it takes a slot when one is free
        continue;
      }
      const std::uint64_t f = it->first;
      const std::uint64_t released = it->second.size();
      net.parked_packets.fetch_sub(released, std::memory_order_seq_cst);
      it = map.erase(it);
      discard(a_, PacketDiscard::DroppedFrame, f, "", released);
      drop_frame(f, FrameDrop::PacketsMissing);
    }
  }

  // Counts the frames in [swept, limit) that nothing knows of: no packet of them arrived.
  void count_unseen_below(std::uint64_t limit) {
    const std::uint64_t from = a_.swept;
    std::set<std::uint64_t> seen_frames;
    for (auto it = a_.done.lower_bound(from); it != a_.done.end() && it->first < limit; ++it) {
      seen_frames.insert(it->first);
    }
    for (const auto& [f, list] : shared_.network_infra->pending_packets.value) {
      if (f >= from && f < limit) seen_frames.insert(f);
    }
    for (std::size_t s = 0; s < a_.slot_indexes.size(); ++s) {
      for (const std::uint64_t f :
           {shared_.slot(s).frame_id.load(std::memory_order_seq_cst), a_.slot_indexes[s].frame}) {
        if (f >= from && f < limit) seen_frames.insert(f);
      }
    }
    const std::uint64_t unseen = (limit - from) - seen_frames.size();
    if (unseen == 0) return;
    std::uint64_t first = from;
    for (std::uint64_t f : seen_frames) {
      if (f != first) break;
      ++first;
    }
    NetworkInfra& net = *shared_.network_infra;
    shared_.telemetry->frames_completed.fetch_add(unseen, std::memory_order_seq_cst);
    const std::size_t total = net.dropped_frames.fetch_add(unseen, std::memory_order_seq_cst) + unseen;
    note_drop(first, FrameDrop::NoPacket, unseen, total);
  }

  // Counts `frame` as finished and dropped. Each caller drops a frame at most once: an evicted or
  // given-up frame is marked dropped and never parked or placed again.
  void drop_frame(std::uint64_t frame, FrameDrop why) {
    mark_done(frame, PacketAdmission::kDropped);
    NetworkInfra& net = *shared_.network_infra;
    shared_.telemetry->frames_completed.fetch_add(1, std::memory_order_seq_cst);
    const std::size_t total = net.dropped_frames.fetch_add(1, std::memory_order_seq_cst) + 1;
    note_drop(frame, why, 1, total);
  }

  void note_drop(std::uint64_t frame, FrameDrop why, std::uint64_t n, std::size_t total) {
    const auto k = static_cast<std::size_t>(why);
    a_.frames_dropped[k].fetch_add(n, std::memory_order_relaxed);
    if (a_.drop_warned[k].exchange(true, std::memory_order_relaxed)) return;
    QUARN_LOG(base::Level::Warn, kPacketProcessingTarget, "frame dropped",
              {{"frame", fmt::to_string(frame)},
               {"total_dropped", fmt::to_string(total)},
               {"reason", std::string(to_string(why))},
               {"note", "further frames dropped for this reason are counted without a message"}});
  }

  NetCtx& shared_;
  PacketAdmission& a_;
  // Opened before the mutex is taken and paused after it is released (declared before it).
  base::DeferredLogs logs_;
  std::unique_lock<std::mutex> lock_;

 public:
  // The slots given up while Active by this lock's holder (a hand-over follows with slot priority).
  std::vector<std::size_t> freed_active_;
};

// ---- admission of a packet whose frame holds a slot ---------------------------------------------

constexpr std::size_t kNoSocket = ~std::size_t{0};

// A packet whose frame is known, on its way to admission.
struct Arrival {
  std::uint64_t frame;
  bool in_window;  // the frame may take a slot now
  CmTypes value;
  Instant received_at;
  std::size_t core_id;
  std::size_t socket = kNoSocket;
  std::optional<std::uint64_t> index{};  // given before the lock (an index function of the packet alone)
  bool refused = false;                  // its index is no number: discarded
};

class Admitter {
 public:
  Admitter(NetCtx& shared, const IndexFunction* index_function, bool& slot_cache_dirty, std::vector<Completion>& batch,
           const ThreadCtx& thread, SlotHoldSet* holds)
      : shared_(shared),
        holds_(holds),
        a_(admission_of(shared)),
        index_fn_(index_function != nullptr && index_function->function ? index_function : nullptr),
        packet_only_(index_fn_ != nullptr && std::all_of(index_fn_->args.begin(), index_fn_->args.end(),
                                                         [](const Arg& arg) { return arg.condition.has_value(); })),
        dirty_(slot_cache_dirty),
        batch_(batch),
        thread_(thread) {}

  // Admits a batch of identified packets, in order, taking the pending-packet mutex once to decide
  // for all of them (and once more to claim the indexes the index function gives, when there is
  // one): parked and discarded packets are settled under it, the others are held in their slots.
  // Then, with no lock held, the newly active slots dispatch their initial nodes, and the packets
  // are numbered and placed.
  void admit(std::vector<Arrival>& arrivals) {
    if (arrivals.empty()) {
      if (!beyond_.empty() || span_) {
        FrameLock lock(shared_);
        for (const std::uint64_t f : beyond_) lock.saw(f);
        if (span_) lock.arrived(span_->first, span_->second);
      }
      return;
    }
    const std::optional<TimeStamp> started = step_stamp(shared_);
    // An index function that reads nothing but the packet gives each packet its index now, with no
    // lock held: a packet to be parked is then parked under its index (see `park`), and none is
    // asked for again.
    if (packet_only_) {
      for (Arrival& p : arrivals) {
        const CmTypes result = call_index_function(p.value, 0);
        p.index = index_conversion(result);
        if (!p.index) {
          p.refused = true;
          discard(a_, PacketDiscard::IndexNotNumber, p.frame, quarn_types::debug_string(result));
        }
      }
    }
    std::vector<Claim> claims;
    claims.reserve(arrivals.size());
    std::vector<std::pair<std::size_t, std::uint64_t>> activated;
    std::vector<std::pair<std::uint64_t, std::size_t>> reinjected;  // frame, packets
    FrameLock lock(shared_);
    for (const std::uint64_t f : beyond_) lock.saw(f);
    if (span_) lock.arrived(span_->first, span_->second);
    for (Arrival& p : arrivals) {
      lock.saw_on(p.socket, p.frame, p.received_at);
      if (p.refused) continue;
      Decision d = lock.decide(p.frame, p.in_window, p.index);
      if (d.kind == Decision::Discard) continue;
      if (d.kind == Decision::Parked) {
        lock.park(p.frame, std::move(p.value), p.index, p.received_at, p.core_id);
        continue;
      }
      hold(d.slot);
      if (d.newly_active) activated.emplace_back(d.slot, p.frame);
      if (!d.taken.empty()) reinjected.emplace_back(p.frame, d.taken.size());
      for (PendingPacket& t : d.taken) {
        claims.push_back(Claim{p.frame, d.slot, std::move(t.value), t.received_at, t.core_id, 0, false, t.index});
      }
      claims.push_back(Claim{p.frame, d.slot, std::move(p.value), p.received_at, p.core_id, 0, false, p.index});
    }
    settle(lock, claims, activated, started);
    log_reinjected(reinjected);
  }

  // Debug lines for the parked packets a pass re-injected (written once the lock is released).
  void log_reinjected(const std::vector<std::pair<std::uint64_t, std::size_t>>& reinjected) const {
    for (const auto& [frame, n] : reinjected) {
      print_debug("Thread {} -- Re-injecting {} parked packets for frame {}", thread_.thread_index, n, frame);
    }
  }

  // Gives the parked frames `frames` (ascending, inside the window) slots, under one lock, until
  // no slot is free, and admits their packets.
  void reinject(const std::vector<std::uint64_t>& frames) {
    const std::optional<TimeStamp> started = step_stamp(shared_);
    std::vector<Claim> claims;
    std::vector<std::pair<std::size_t, std::uint64_t>> activated;
    std::vector<std::pair<std::uint64_t, std::size_t>> reinjected;  // frame, packets
    FrameLock lock(shared_);
    for (std::uint64_t f : frames) {
      if (!lock.parked(f)) continue;
      // With slot priority the slots hand over in the order they were given, so a frame that
      // still lacks packets (a datagram that came early, parked beyond the window) waits until
      // every frame before it has been seen: given a slot now, it would go Active ahead of them
      // and be given up before the rest of its packets come.
      if (shared_.config.slot_priority && !lock.parked_whole(f) && lock.older_unseen(f)) continue;
      auto assigned = assign_frame_to_available_slot(shared_, f);
      if (!assigned) break;  // no slot is free: the later frames wait as well
      lock.take_slot(f, assigned->slot);
      std::vector<PendingPacket> taken = lock.take_parked(f);
      hold(assigned->slot);
      reinjected.emplace_back(f, taken.size());
      if (assigned->newly_active) activated.emplace_back(assigned->slot, f);
      for (PendingPacket& t : taken) {
        claims.push_back(Claim{f, assigned->slot, std::move(t.value), t.received_at, t.core_id, 0, false, t.index});
      }
    }
    settle(lock, claims, activated, started);
    log_reinjected(reinjected);
  }

  // A packet of `frame` (at or beyond max_frames) was discarded: traffic has reached it.
  void saw_beyond(std::uint64_t frame) { beyond_.push_back(frame); }

  // The pass took datagrams received from `earliest` to `latest`.
  void took(Instant earliest, Instant latest) { span_.emplace(earliest, latest); }

  // Keeps slot s from completing or being freed until the pass has resolved what it handed the
  // slot (called under the pending-packet mutex).
  void hold(std::size_t s) {
    if (holds_ != nullptr) holds_->hold(s);
  }

  void activate(std::size_t s, std::uint64_t frame) {
    dirty_ = true;
    const std::vector<NodeInfo> tasks = initial_nodes(*shared_.graph, {s});
    if (tasks.empty()) return;
    print_debug("Slot {} newly activated (frame {}), spawning {} initial nodes", s, frame, tasks.size());
    dispatch_nodes(shared_, tasks, thread_);
  }

  // A packet of a frame that holds a slot, to be numbered and placed.
  struct Claim {
    std::uint64_t frame;
    std::size_t slot;
    CmTypes value;
    Instant received_at;
    std::size_t core_id;
    std::uint64_t index;
    bool ok;                                   // its index is claimed: it is placed
    std::optional<std::uint64_t> known_index;  // given before the frame took its slot
  };

  // Numbers and places the claims (the mutex is held by `lock` on entry and released on return):
  // without an index function each takes the next arrival number of its frame at once, and so
  // does each whose index was given before the lock; the newly active slots then dispatch their
  // initial nodes; for the others the function runs outside the lock (it may read the frame's
  // results) and what it gives is claimed under one more lock for all.
  void settle(FrameLock& lock, std::vector<Claim>& claims,
              const std::vector<std::pair<std::size_t, std::uint64_t>>& activated,
              const std::optional<TimeStamp>& started) {
    bool ask = false;  // some claim waits for the index function
    for (Claim& c : claims) {
      if (index_fn_ == nullptr) {
        claim(lock, c, std::nullopt);
      } else if (c.known_index) {
        claim(lock, c, c.known_index);
      } else {
        ask = true;
      }
    }
    lock.unlock();
    file_step_time(shared_, thread_.timing_slot, "Slot Assignment", started);
    for (const auto& [slot, frame] : activated) activate(slot, frame);
    if (ask) {
      std::vector<std::optional<std::uint64_t>> given(claims.size());
      for (std::size_t i = 0; i < claims.size(); ++i) {
        if (claims[i].known_index) continue;
        const CmTypes result = call_index_function(claims[i].value, claims[i].slot);
        given[i] = index_conversion(result);
        if (!given[i]) discard(a_, PacketDiscard::IndexNotNumber, claims[i].frame, quarn_types::debug_string(result));
      }
      lock.relock();
      for (std::size_t i = 0; i < claims.size(); ++i) {
        if (given[i]) claim(lock, claims[i], given[i]);
      }
      lock.unlock();
    }
    for (Claim& c : claims) {
      if (c.ok) place(c.frame, c.slot, c.index, std::move(c.value), c.received_at, c.core_id);
    }
  }

  // Claims the packet's index for its frame (under the pending-packet mutex): the index the index
  // function gave, or the next arrival number. A refused packet is counted as discarded.
  void claim(FrameLock& lock, Claim& c, std::optional<std::uint64_t> given) {
    const std::uint64_t ppf = a_.frame_packets;
    PacketAdmission::SlotIndexes& rec = a_.slot_indexes[c.slot];
    const std::uint64_t frame = c.frame;
    std::uint64_t index = 0;
    PacketDiscard refused{};
    bool ok = true;
    if (rec.frame != frame || rec.abandoning) {
      ok = false;
      refused = rec.abandoning ? PacketDiscard::DroppedFrame : PacketDiscard::FinishedFrame;
    } else if (given) {
      index = *given;
      if (index >= ppf) {
        ok = false;
        refused = PacketDiscard::IndexOutOfRange;
      } else {
        std::uint64_t& word = rec.seen[index / 64];
        const std::uint64_t bit = std::uint64_t{1} << (index % 64);
        if ((word & bit) != 0) {
          ok = false;
          refused = lock.slot_holds(c.slot, frame) ? PacketDiscard::DuplicateIndex : PacketDiscard::FinishedFrame;
        } else {
          word |= bit;
        }
      }
    } else {
      index = rec.arrivals;
      if (index >= ppf) {
        ok = false;
        refused = lock.slot_holds(c.slot, frame) ? PacketDiscard::SurplusPacket : PacketDiscard::FinishedFrame;
      } else {
        ++rec.arrivals;
      }
    }
    c.index = index;
    c.ok = ok;
    if (ok) {
      rec.last_packet = std::max(rec.last_packet, c.received_at);
      lock.count_near(frame, ++rec.claimed);
      if (rec.claimed == ppf) lock.arrived_whole(frame);
      return;
    }
    const std::string detail = refused == PacketDiscard::IndexOutOfRange
                                   ? fmt::format("index {} of {} packets per frame", index, ppf)
                               : refused == PacketDiscard::DuplicateIndex ? fmt::format("index {} seen before", index)
                                                                          : fmt::format("{} packets per frame", ppf);
    discard(a_, refused, frame, detail);
  }

 private:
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
    info.generation = 0;
    info.node_id = 0;
    info.is_post = false;
    // The packet is counted before its completion can reach anyone: a Buffering slot's list is
    // taken by the hand-over under the write lock of the slot states, and the frame may then
    // complete at once; a count raised after that would land on the slot's next occupancy.
    std::uint64_t count = 0;
    bool completes = false;
    {
      // The slot cannot complete before this completion is resolved (the pass holds it), so it
      // is Active or Buffering here; the state lock orders this with a hand-over.
      std::shared_lock states(sd.slot_states.mutex);
      std::tie(count, completes) = count_packet(c, a_.frame_packets);
      if (sd.slot_states.value[s] == SlotState::Buffering) {
        buffer_packet(sd, s, Completion(info, std::move(value)));
      } else {
        batch_.emplace_back(info, std::move(value));
      }
    }
    race_point(RacePoint::PacketPlaced);
    a_.admitted.fetch_add(1, std::memory_order_relaxed);

    Telemetry& tel = *shared_.telemetry;
    if (tel.recorder && record_flag(shared_, s)) {
      const unsigned __int128 start = ns_between(tel.start, received_at);
      submit_runtime_record(tel, start, start + 10000, shared_.config.slots + shared_.config.system_threads, core_id,
                            index, 0);
    }

    if (count != a_.frame_packets) return;
    if (!completes) {
      print_debug("Thread {} -- Slot {} completion already claimed by another thread", thread_.thread_index, s);
      return;
    }
    print_debug("Thread {} -- All {} packets received for slot {} | pending_tasks={}, pending_cond={}",
                thread_.thread_index, a_.frame_packets, s, c.pending_tasks.load(), c.pending_cond_tasks.load());
    NetworkInfra& net = *shared_.network_infra;
    const std::size_t received = net.frames_received.fetch_add(1, std::memory_order_seq_cst) + 1;
    if (received >= shared_.config.max_frames) {
      QUARN_LOG(base::Level::Info, kPacketProcessingTarget, "all frames received, receivers will shut down",
                {{"frames", fmt::to_string(shared_.config.max_frames)},
                 {"packets_per_frame", fmt::to_string(a_.frame_packets)}});
      net.receive_finished->store(true, std::memory_order_seq_cst);
    }
    (void)frame;
  }

  NetCtx& shared_;
  SlotHoldSet* holds_;
  std::vector<std::uint64_t> beyond_;  // one per packet
  std::optional<std::pair<Instant, Instant>> span_;
  PacketAdmission& a_;
  const IndexFunction* index_fn_;
  bool packet_only_;  // the index function reads nothing but the packet
  bool& dirty_;
  std::vector<Completion>& batch_;
  ThreadCtx thread_;
};

const IndexFunction* index_function_of(const RunBase& shared) {
  const auto& net = shared.graph->network_config;
  if (!net || !net->index_function) return nullptr;
  return &*net->index_function;
}

bool beyond_max_frames(NetCtx& shared, std::uint64_t frame) {
  if (frame < shared.config.max_frames) return false;
  discard(admission_of(shared), PacketDiscard::BeyondMaxFrames, frame,
          fmt::format("max_frames is {}", shared.config.max_frames));
  return true;
}

void admit_or_park(NetCtx& shared, std::uint64_t frame, bool in_window, CmTypes value, Instant received_at,
                   std::size_t core_id, bool& slot_cache_dirty, std::vector<Completion>& batch, const ThreadCtx& thread,
                   SlotHoldSet* holds) {
  if (beyond_max_frames(shared, frame)) return;
  Admitter admitter(shared, index_function_of(shared), slot_cache_dirty, batch, thread, holds);
  std::vector<Arrival> one;
  one.push_back(Arrival{frame, in_window, std::move(value), received_at, core_id});
  admitter.admit(one);
}

// The thread's list of drained packets, kept between passes.
std::vector<PacketMessage>& drain_list() {
  static thread_local std::vector<PacketMessage> list;
  return list;
}

// The thread's list of identified packets, kept between passes.
std::vector<Arrival>& arrival_list() {
  static thread_local std::vector<Arrival> list;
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
    case PacketDiscard::IndexNotNumber: return "index function result is not a packet index";
    case PacketDiscard::LateFrame: return "frame far behind the newest";
    case PacketDiscard::StrayEvicted: return "stray packet far ahead evicted";
    case PacketDiscard::LeftAtEnd: break;
  }
  return "still queued at the end";
}

std::string_view to_string(FrameDrop d) noexcept {
  switch (d) {
    case FrameDrop::PendingFull: return "pending-frame buffer full";
    case FrameDrop::PacketsMissing: return "packets missing";
    case FrameDrop::NoPacket: break;
  }
  return "no packet arrived";
}

PacketAdmission::PacketAdmission(std::size_t slots, std::uint64_t packets)
    : frame_packets(packets), slot_indexes(slots) {
  for (SlotIndexes& s : slot_indexes) s.seen.assign(static_cast<std::size_t>((packets + 63) / 64), 0);
}

std::uint64_t PacketAdmission::total_discarded() const noexcept {
  std::uint64_t sum = 0;
  for (const auto& d : discards) sum += d.load(std::memory_order_relaxed);
  return sum;
}

std::shared_ptr<std::atomic<std::uint64_t>> PacketAdmission::discard_counter(
    const std::shared_ptr<PacketAdmission>& admission, PacketDiscard kind) {
  return {admission, &admission->discards[static_cast<std::size_t>(kind)]};
}

std::uint64_t park_capacity_for(std::size_t slots, std::uint64_t frame_packets, std::size_t packet_length) noexcept {
  std::uint64_t floor = 0;
  if (__builtin_mul_overflow(std::uint64_t{slots}, frame_packets, &floor)) return ~std::uint64_t{0};
  const std::uint64_t by_memory = kParkBytes / std::max<std::uint64_t>(packet_length, 1);
  const std::uint64_t queue = packet_queue_capacity(frame_packets);
  return std::max(floor, std::min(queue, by_memory));
}

void install_packet_admission(NetCtx& shared, std::uint64_t frame_packets) {
  NetworkInfra& net = *shared.network_infra;
  net.admission = std::make_shared<PacketAdmission>(shared.config.slots, frame_packets);
  const auto& cfg = shared.graph->network_config;
  net.admission->park_capacity =
      park_capacity_for(shared.config.slots, frame_packets, cfg ? cfg->packet_length : std::size_t{1});
  const std::size_t sockets = net.sockets ? net.sockets->size() : 0;
  net.admission->sockets.resize(sockets);
  net.admission->socket_drained = std::vector<std::atomic<std::uint64_t>>(sockets);
}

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

void admit_packet(NetCtx& shared, std::uint64_t frame, CmTypes value, Instant received_at, std::size_t core_id,
                  SlotCache& cache, std::vector<Completion>& batch, const ThreadCtx& thread) {
  admit_or_park(shared, frame, /*in_window=*/true, std::move(value), received_at, core_id, cache.dirty, batch, thread,
                nullptr);
}

void park_pending_packet(NetCtx& shared, std::uint64_t frame, CmTypes value, Instant received_at, std::size_t core_id,
                         SlotCache& cache, std::vector<Completion>& batch, const ThreadCtx& thread) {
  admit_or_park(shared, frame, /*in_window=*/false, std::move(value), received_at, core_id, cache.dirty, batch, thread,
                nullptr);
}

std::size_t process_packets(NetCtx& shared, const ThreadCtx& thread, SlotCache& cache) {
  const std::size_t thread_index = thread.thread_index;
  const std::size_t timing_slot = thread.timing_slot;
  bool& slot_cache_dirty = cache.dirty;
  const auto& net_cfg = shared.graph->network_config;
  if (!net_cfg) return 0;
  NetworkInfra& net = *shared.network_infra;
  const GraphNetworkConfig& cfg = *net_cfg;
  if (!cfg.extract_packet_func || !cfg.id_function) {
    base::fatal("the network section's extract and ID functions must be bound");
  }
  PacketAdmission& a = admission_of(shared);
  Telemetry& tel = *shared.telemetry;

  // Frames that newer frames have overtaken, or that went quiet, are given up, and abandoned
  // slots freed once idle.
  const Instant now = std::chrono::steady_clock::now();
  const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::int64_t quiet_check = a.next_quiet_check.load(std::memory_order_relaxed);
  const bool look_for_quiet =
      now_ns >= quiet_check &&
      a.next_quiet_check.compare_exchange_strong(
          quiet_check, now_ns + std::chrono::nanoseconds(PacketAdmission::kQuietFor).count() / 4);
  if (look_for_quiet || a.review.load(std::memory_order_seq_cst)) {
    std::vector<std::size_t> freed_active;
    {
      FrameLock lock(shared);
      if (lock.give_up_overtaken(now)) slot_cache_dirty = true;
      freed_active = std::move(lock.freed_active_);
    }
    // With slot priority the Active frame given up hands the run over, as a completion would.
    if (shared.config.slot_priority) {
      for (std::size_t s : freed_active) {
        if (hand_over_after_release(shared, s, thread)) {
          slot_cache_dirty = true;
        }
      }
    }
  }

  // Everything queued now, and no more: a steady flood cannot hold the thread in this pass. The
  // pass's ticket is published before the packets are taken and withdrawn once they are admitted.
  std::atomic<std::uint64_t>& in_pass = a.in_pass[thread_index % a.in_pass.size()];
  const std::size_t queued = net.packet_rx.len();
  // (Parked packets re-injected below are in the pass's hands as well.)
  const bool reinject = net.parked_packets.load(std::memory_order_seq_cst) != 0;
  if (queued != 0 || reinject) {
    in_pass.store(a.pass_tickets.fetch_add(1, std::memory_order_seq_cst) + 1);
  }
  std::vector<PacketMessage>& drained = drain_list();
  drained.clear();
  for (std::size_t n = queued; n > 0; --n) {
    auto m = net.packet_rx.try_recv();
    if (!m) break;
    drained.push_back(std::move(*m));
  }
  if (!drained.empty()) a.taken.fetch_add(drained.size(), std::memory_order_seq_cst);
  const Instant drained_at = std::chrono::steady_clock::now();
  std::vector<Completion> batch;
  batch.reserve(drained.size());
  // The slots that one packet pass has handed work to (activation, placed packets) and not yet
  // resolved. Each is held open with one unit of `processing_count`, raised under the
  // pending-packet mutex, so that neither the completion check nor an abandonment can free the
  // slot while that work is still in the pass's hands; `release` lowers them after the pass's batch
  // has been resolved.
  SlotHoldSet holds(shared);

  // Parked frames that fell inside the window take slots now, in frame order.
  if (reinject) {
    const std::uint64_t window_end = tel.frames_completed.load(std::memory_order_seq_cst) + shared.config.slots;
    std::vector<std::uint64_t> frames;
    {
      std::lock_guard lock(net.pending_packets.mutex);
      for (const auto& [f, list] : net.pending_packets.value) {
        if (f >= window_end) break;
        frames.push_back(f);
      }
    }
    Admitter admitter(shared, index_function_of(shared), slot_cache_dirty, batch, thread, &holds);
    admitter.reinject(frames);
  }

  const bool timing = tel.timing != nullptr;
  std::vector<Arrival>& arrivals = arrival_list();
  arrivals.clear();
  Admitter admitter(shared, index_function_of(shared), slot_cache_dirty, batch, thread, &holds);
  if (!drained.empty()) {
    const auto [earliest, latest] = std::minmax_element(
        drained.begin(), drained.end(),
        [](const PacketMessage& x, const PacketMessage& y) { return x.received_at < y.received_at; });
    admitter.took(earliest->received_at, latest->received_at);
  }
  arrivals.reserve(drained.size());
  for (PacketMessage& m : drained) {
    if (timing) {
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
    if (id.is(quarn_types::CmTag::None)) {
      print_debug("Thread {} -- Skipping packet: ID function returned None", thread_index);
      continue;
    }
    const std::optional<std::uint64_t> frame = index_conversion(id);
    if (!frame) {
      discard(a, PacketDiscard::IdNotNumber, 0, quarn_types::debug_string(id));
      continue;
    }
    if (beyond_max_frames(shared, *frame)) {
      admitter.saw_beyond(*frame);
      continue;
    }
    const bool in_window = *frame < tel.frames_completed.load(std::memory_order_seq_cst) + shared.config.slots;
    arrivals.push_back(Arrival{*frame, in_window, std::move(value), m.received_at, m.core_id, socket});
  }
  // One lock for the admission decisions of everything taken.
  admitter.admit(arrivals);
  arrivals.clear();
  const std::size_t drained_count = drained.size();
  drained.clear();
  in_pass.store(0, std::memory_order_seq_cst);

  if (!batch.empty()) {
    const unsigned __int128 batch_start = ns_since_start(tel);
    const std::optional<TimeStamp> started = step_stamp(shared);
    shared.strategy->drive_batch(shared, batch, thread, batch_start);
    file_step_time(shared, timing_slot, "Batch Resolution", started);
  }
  holds.release();
  return drained_count;
}

void log_packet_discards(const NetCtx& shared) {
  const auto& a = shared.network_infra->admission;
  if (!a) return;
  for (std::size_t k = 0; k < kPacketDiscardKinds; ++k) {
    const std::uint64_t n = a->discards[k].load(std::memory_order_relaxed);
    if (n == 0) continue;
    QUARN_LOG(base::Level::Warn, kPacketProcessingTarget, "packets discarded",
              {{"reason", std::string(to_string(static_cast<PacketDiscard>(k)))}, {"count", fmt::to_string(n)}});
  }
}

void wait_for_packets(NetCtx& shared, std::chrono::steady_clock::time_point deadline) {
  PacketAdmission* a = shared.network_infra->admission.get();
  if (a == nullptr) {
    std::this_thread::sleep_until(deadline);
    return;
  }
  // The receivers ring the bell after a pass that queued packets (base/doorbell.hpp).
  const NetworkInfra& net = *shared.network_infra;
  shared.resolution_bell->wait(deadline, [&] { return net.packet_rx.len() != 0; });
}

namespace {

// Each slot that still holds a frame at the end, with the words that decide whether it can
// complete and that the state dump does not show (its keys are fixed): the in-flight count, the
// completion claim, the slot's bit in the active bitmap and its buffered packets. The resolution
// threads have been joined, and in a network run nothing else takes a completion claim, so the
// claim is read by taking it and giving it back.
void log_unfinished_slots(const NetCtx& shared) {
  const SlotData& sd = *shared.slot_data;
  std::vector<std::pair<std::size_t, SlotState>> held;
  {
    std::shared_lock states(sd.slot_states.mutex);
    for (std::size_t s = 0; s < sd.slot_states.value.size(); ++s) {
      if (sd.slot_states.value[s] != SlotState::Inactive) held.emplace_back(s, sd.slot_states.value[s]);
    }
  }
  for (const auto& [s, state] : held) {
    const SlotCounters& c = sd[s];
    const bool claimed = !shared.dep_counter->try_complete_slot(s);
    if (!claimed) shared.dep_counter->unmark_slot_completed(s);
    std::size_t buffered = 0;
    {
      std::shared_lock lock(sd.buffered_packets.mutex);
      buffered = sd.buffered_packets.value[s].size();
    }
    const std::uint64_t frame = c.frame_id.load(std::memory_order_seq_cst);
    const bool active_bit = s < 64 && ((sd.active_bitmap.load(std::memory_order_seq_cst) >> s) & 1) != 0;
    QUARN_LOG(base::Level::Info, kPacketProcessingTarget, "slot unfinished at the end",
              {{"slot", fmt::to_string(s)},
               {"state", std::string(to_lower_string(state))},
               {"frame", frame == kNoFrame ? std::string("none") : fmt::to_string(frame)},
               {"pending_tasks", fmt::to_string(c.pending_tasks.load())},
               {"pending_cond_tasks", fmt::to_string(c.pending_cond_tasks.load())},
               {"processing_count", fmt::to_string(c.processing_count.load())},
               {"in_flight", fmt::to_string(c.in_flight.load())},
               {"needs_check", c.needs_check.load() ? "true" : "false"},
               {"packet_count", fmt::to_string(c.packet_count.load())},
               {"completion_claimed", claimed ? "true" : "false"},
               {"active_bit", active_bit ? "true" : "false"},
               {"buffered_packets", fmt::to_string(buffered)}});
  }
}

}  // namespace

void log_frame_counts(const NetCtx& shared) {
  const std::uint64_t finished = shared.telemetry->frames_completed.load(std::memory_order_seq_cst);
  const std::uint64_t dropped = shared.network_infra->dropped_frames.load(std::memory_order_seq_cst);
  // Frames a run that was stopped leaves behind: in slots, not finished, and with packets parked
  // (those within max_frames; a parked frame beyond it cannot be).
  std::uint64_t in_slots = 0;
  {
    const SlotData& sd = *shared.slot_data;
    std::shared_lock frames(sd.running_frames.mutex);
    in_slots = sd.running_frames.value.size();
  }
  std::uint64_t parked = 0;
  {
    const auto& pending = shared.network_infra->pending_packets;
    std::lock_guard lock(pending.mutex);
    for (const auto& [f, list] : pending.value) parked += f < shared.config.max_frames;
  }
  QUARN_LOG(base::Level::Info, kPacketProcessingTarget, "frames computed",
            {{"computed", fmt::to_string(finished - std::min(finished, dropped))},
             {"dropped", fmt::to_string(dropped)},
             {"unfinished_in_slots", fmt::to_string(in_slots)},
             {"parked_at_end", fmt::to_string(parked)},
             {"max_frames", fmt::to_string(shared.config.max_frames)}});
  if (in_slots != 0) log_unfinished_slots(shared);
  const auto& a = shared.network_infra->admission;
  if (!a) return;
  for (std::size_t k = 0; k < kFrameDropKinds; ++k) {
    const std::uint64_t n = a->frames_dropped[k].load(std::memory_order_relaxed);
    if (n == 0) continue;
    QUARN_LOG(base::Level::Warn, kPacketProcessingTarget, "frames dropped",
              {{"reason", std::string(to_string(static_cast<FrameDrop>(k)))}, {"count", fmt::to_string(n)}});
  }
}

std::string frame_drop_reasons(const NetCtx& shared) {
  const auto& a = shared.network_infra->admission;
  std::string out;
  if (!a) return out;
  for (std::size_t k = 0; k < kFrameDropKinds; ++k) {
    const std::uint64_t n = a->frames_dropped[k].load(std::memory_order_relaxed);
    if (n == 0) continue;
    if (!out.empty()) out += ", ";
    out += fmt::format("{}: {}", to_string(static_cast<FrameDrop>(k)), n);
  }
  return out;
}

std::uint64_t count_left_in_queue(NetCtx& shared) {
  NetworkInfra& net = *shared.network_infra;
  std::uint64_t n = 0;
  while (net.packet_rx.try_recv()) ++n;
  if (n != 0 && net.admission) discard(*net.admission, PacketDiscard::LeftAtEnd, 0, "in the packet queue", n);
  return n;
}

}  // namespace quarn_core::runtime
