#pragma once
// Packet admission and parking, and the packet pass of the resolution threads.
//
// The packet pass takes every datagram queued at the moment, runs the network section's extract
// function on the bytes and its ID function on the result to learn the frame number, and admits
// the packet (its frame lies inside the window of frames that may be in flight) or parks it.
// An admitted packet becomes one completed instance of the pseudo-node "$network" of its frame's
// slot, numbered by the index function or by its arrival within the frame.
//
// What may happen to a frame is decided under one lock, the pending-packet mutex: whether a
// packet is discarded, parked or admitted, which slot the frame gets, and which parked frame is
// evicted when the pending-frame buffer is full. A frame's state there moves
//   unseen -> parked -> in a slot -> finished, or unseen/parked -> dropped,
// and a finished or dropped frame never takes a slot again. The packet indexes of the frame a
// slot holds are claimed under the same lock in a per-slot bitmap, so each index 0 .. packets
// per frame - 1 counts exactly once per frame: an index at or beyond the packets per frame, a
// duplicate, and (without index function) a packet beyond the frame's packet count are
// discarded. Every discarded datagram is counted in exactly one counter of `PacketAdmission`.

#include "graph/graph_struct.hpp"
#include "runtime/net/network_state.hpp"
#include "runtime/slots/slot_cache.hpp"
#include "runtime/state/thread_ctx.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_core::runtime {

inline constexpr std::string_view kPacketProcessingTarget = "quarn_core::runtime::packet_processing";

// Why a datagram was not admitted.
enum class PacketDiscard : std::uint8_t {
  ShortDatagram,    // shorter than the packet length (counted by the receivers)
  BeyondMaxFrames,  // its frame is at or beyond max_frames
  FinishedFrame,    // its frame has already completed (a late or repeated packet)
  DroppedFrame,     // its frame was dropped (evicted, given up, or never seen in time)
  IndexOutOfRange,  // the index function gave an index at or beyond the packets per frame
  DuplicateIndex,   // the index function gave an index the frame already has
  SurplusPacket,    // without index function: more packets than the frame has
  IdNotNumber,      // the ID function's result is no frame number (and not None)
  IndexNotNumber,   // the index function's result is no packet index
  LateFrame,        // its frame lies so far behind the newest frames that nothing is known of it
  LeftAtEnd,        // still queued (packet queue or socket) when the run ended
  StrayEvicted,     // a parked packet of a frame far ahead of the window, evicted from the full
                    // pending-frame buffer (its frame is not dropped: its packets may come again)
  // (A full packet queue is counted per socket by the receivers, in `NetworkInfra.socket_drops`.)
};
inline constexpr std::size_t kPacketDiscardKinds = 12;

std::string_view to_string(PacketDiscard d) noexcept;

// Why a frame was dropped (counted as finished but not computed).
enum class FrameDrop : std::uint8_t {
  PendingFull,     // evicted from the full pending-frame buffer
  PacketsMissing,  // held a slot or was parked without all its packets, and was given up
  NoPacket,        // no packet of it arrived while newer frames completed
};
inline constexpr std::size_t kFrameDropKinds = 3;

std::string_view to_string(FrameDrop d) noexcept;

// Admission state of one run, kept in `NetworkInfra.admission`.
//
// Giving up on a frame. UDP loses datagrams, so a frame may never get all its packets. Once
// `slots` frames newer than a frame have all their packets (in slots or parked), that frame is
// given up when it still lacks packets: held in a slot, the slot is abandoned (its generation
// advances, as at completion, so that the frame's tasks and waits go stale; once nothing of the
// frame is queued, running or resolving its counters are reset, its result store cleared and the
// slot freed for the next frame); parked, its packets are released; never seen, it is counted.
// Each such frame counts as finished and as dropped. The bound is a frame distance, not a time:
// it needs no clock and no setting, it never gives up a frame while fewer than `slots` newer
// frames have arrived whole (so a frame is not dropped because the pipeline is slow, only because
// traffic has moved past it), and it is what keeps the run going: when every slot holds a frame
// that lacks a packet, the newer frames that arrive whole are parked, and the `slots`-th of them
// frees the oldest slot. The last frames of a run have fewer than `slots` frames after them: a
// frame in a slot is given up as well once none of its packets came for `kQuietFor` while a
// newer frame has been seen, or, with slot priority, while it is Active and keeps Buffering
// frames from running (see below).
//
// Frame records are a window, not one entry per frame number: the frames that hold slots
// (`slot_indexes`), the parked frames (the pending map), the finished and dropped frames at or
// above `forget_below` (`done`), and the `slots` newest frames that arrived whole. A packet of a
// frame below `swept` that none of these know is discarded as late.
struct PacketAdmission {
  PacketAdmission(std::size_t slots, std::uint64_t frame_packets);

  const std::uint64_t frame_packets;
  // How many packets the pending-frame buffer holds before it evicts (`park_capacity_for`).
  std::uint64_t park_capacity = 0;

  // Under `NetworkInfra.pending_packets.mutex`:
  std::map<std::uint64_t, std::uint8_t> done;  // kFinished or kDropped
  std::uint64_t forget_below = 0;
  std::set<std::uint64_t> newest_whole;  // at most `slots` entries
  std::uint64_t swept = 0;               // frames below are served, held, parked, or given up
  struct SlotIndexes {
    std::uint64_t frame = kNoFrame;   // the frame whose indexes are recorded
    std::uint64_t arrivals = 0;       // packets numbered by arrival so far
    std::uint64_t claimed = 0;        // indexes claimed
    std::vector<std::uint64_t> seen;  // one bit per packet index
    bool abandoning = false;          // the frame is given up; the slot is freed once idle
    bool claim_held = false;          // the abandonment holds the slot's completion claim
    Instant last_packet{};            // the latest packet of the frame (or when it took the slot)
  };
  std::vector<SlotIndexes> slot_indexes;
  // The highest frame number a packet has named (frames beyond max_frames included).
  std::optional<std::uint64_t> newest_seen;
  // Per socket, the highest frame a packet from it named and when that packet arrived. Receivers
  // run apart (one may be held off its core for milliseconds while the others go on), so the
  // newest frames can be whole while a packet of an older one still waits behind a lagging
  // receiver: a frame is given up for being overtaken only once every socket that has carried
  // packets within `kQuietFor` has carried one of a newer frame.
  struct SocketMark {
    std::optional<std::uint64_t> newest;
    Instant last{};
  };
  std::vector<SocketMark> sockets;
  // The highest frame number that was not far ahead (`kStrayMargin`) of the admission window when
  // it had brought two of its packets (one where a frame has one; any datagram of a frame beyond
  // max_frames): traffic that has moved past the older frames. A lone datagram ahead of the
  // others, near or far, is not counted here, so it starts no frame's quiet clock.
  std::optional<std::uint64_t> newest_near;
  // A frame this many frames (or `slots`, when more) past the window's end is far ahead.
  static constexpr std::uint64_t kStrayMargin = 16;
  // Frames inside the window of which no packet has come while a newer frame has (`newest_near`),
  // and since when: such a frame is dropped ("no packet arrived") once it has been missing for
  // `kQuietFor`, as a frame in a slot that lacks packets is given up.
  std::map<std::uint64_t, Instant> missing_since;

  // Late, not lost. Receivers run apart and may be held off their cores; a packet of a frame
  // about to be given up may still wait in a socket or in the packet queue. Before any frame is
  // given up, the packet pass waits until every socket has been read empty (`socket_drained`,
  // raised by its receiver after a read that found nothing more, once what it read is queued)
  // twice since the wait began, then until every packet queued by then has been taken from the
  // queue (`taken`), then until every pass that took some of them has admitted them (the pass
  // tickets). Only frames whose reasons still hold then are given up. Without receivers (packets
  // queued by hand) the sockets are not waited for.
  std::vector<std::atomic<std::uint64_t>> socket_drained;
  std::atomic<bool> receivers_running{false};
  std::atomic<std::uint64_t> taken{0};  // packets taken from the packet queue by passes
  struct LateGate {
    int phase = 0;  // 0 idle, 1 waiting for the sockets, 2 for the queue, 3 for the passes
    std::vector<std::uint64_t> drained_at;
    std::uint64_t queued_bound = 0;
    std::uint64_t ticket = 0;
    std::vector<std::uint64_t> frames;  // the frames to be given up when the wait began, sorted
    std::uint64_t limit = 0;            // and the overtaking limit then
  };
  LateGate late_gate;  // under the pending-packet mutex

  // A frame that lacks packets in a slot is also given up when none of its packets came for
  // `kQuietFor` while a newer frame has been seen and no packet pass holds packets: fewer than
  // `slots` frames follow the last frames of a run, so the distance alone would leave a loss
  // among them holding its slot for good. With slot priority an Active frame is also given up
  // after a quiet spell while other slots buffer frames: they wait for it, whatever their
  // numbers (a newer frame can go Active while older ones are parked, and a sender that paces
  // itself by completed frames sends nothing newer). The slots are looked at this often for it.
  static constexpr std::chrono::milliseconds kQuietFor{100};
  std::atomic<std::int64_t> next_quiet_check{0};  // steady-clock nanoseconds
  Instant next_parked_scan{};                      // under the pending-packet mutex

  // A quiet spell counts only while the source is heard. When no datagram at all has come for
  // `kQuietFor`, the source has stopped, paused or been held off its core (a loaded machine can
  // hold a sending thread for longer than a frame's quiet spell); that is not loss of the frames
  // it was sending. So while datagrams come, a frame's quiet time runs from its last packet or
  // from when the input last came back after such a silence, whichever is later; while the input
  // is silent, frames are given up only once it has been silent for `kSilentFor` (the end of a
  // run, or a source that waits for frames to complete before it sends more). And once the input
  // is silent, every frame seen counts as a newer frame seen, those seen far ahead of the window
  // included: a flood whose frames came while they were far ahead (evicted as strays,
  // or parked beyond the window) would otherwise leave the frames in the window with no newer
  // frame to give them up by, and the run would never reach max_frames. While datagrams come, a
  // stray changes nothing, and a stray does not count even then: only a frame that came whole while
  // far ahead does (`newest_far_whole`, from the packets counted per far frame, at most
  // `kFarFrames` frames, the highest kept). Under the pending-packet mutex:
  static constexpr std::chrono::milliseconds kSilentFor{500};
  static constexpr std::size_t kFarFrames = 256;
  struct FarFrame {
    std::uint64_t packets = 0;        // one per packet index where the index is known
    std::vector<std::uint64_t> seen;  // the indexes seen (one bit each), where known
  };
  std::map<std::uint64_t, FarFrame> far_packets;  // frame seen far ahead -> its packets
  std::optional<std::uint64_t> newest_far_whole;
  std::optional<Instant> last_arrival;  // the receive time of the latest datagram a pass took
  Instant resumed_at{};                 // the first datagram after the latest silence (or ever)

  // Set when a frame arrives whole or a slot is being abandoned: the packet pass then looks for
  // frames to give up.
  std::atomic<bool> review{false};

  // Packets taken from the queue but not yet admitted must not be overtaken by packets another
  // thread took later: a limit found by a review (`seen_limit`, noted with the pass ticket of that
  // moment) is acted on only once every packet pass that began before it has admitted its
  // packets. `in_pass[t]` holds the ticket of thread t's pass while it holds packets, else 0.
  std::atomic<std::uint64_t> pass_tickets{0};
  std::array<std::atomic<std::uint64_t>, 64> in_pass{};
  std::uint64_t seen_limit = 0;   // under the pending-packet mutex
  std::uint64_t seen_ticket = 0;  // under the pending-packet mutex

  // Counters, read at any time.
  std::array<std::atomic<std::uint64_t>, kPacketDiscardKinds> discards{};
  std::array<std::atomic<bool>, kPacketDiscardKinds> warned{};
  std::array<std::atomic<std::uint64_t>, kFrameDropKinds> frames_dropped{};
  std::array<std::atomic<bool>, kFrameDropKinds> drop_warned{};
  std::atomic<std::uint64_t> admitted{0};
  std::atomic<bool> queue_full_warned{false};

  static constexpr std::uint8_t kFinished = 2;
  static constexpr std::uint8_t kDropped = 3;
  // Finished and dropped marks are kept this many frames below `swept`.
  static constexpr std::uint64_t kMemory = 1024;

  std::uint64_t count(PacketDiscard d) const noexcept {
    return discards[static_cast<std::size_t>(d)].load(std::memory_order_relaxed);
  }
  std::uint64_t dropped(FrameDrop d) const noexcept {
    return frames_dropped[static_cast<std::size_t>(d)].load(std::memory_order_relaxed);
  }
  std::uint64_t total_discarded() const noexcept;
  // A receivers' counter (shares this state's lifetime).
  static std::shared_ptr<std::atomic<std::uint64_t>> discard_counter(const std::shared_ptr<PacketAdmission>& admission,
                                                                     PacketDiscard kind);
};

// Sets up `shared.network_infra->admission` for `frame_packets` packets per frame (and the
// sockets already installed).
void install_packet_admission(NetCtx& shared, std::uint64_t frame_packets);

// The pending-frame buffer's capacity in packets. It is there to carry frames that arrive while
// every slot is busy over the moments the run falls behind (a worker or resolution thread that
// waits for its core), so it is sized by memory, not by the slots: as many packets as the packet
// queue holds (the datagrams the run already lets wait between receivers and resolution
// threads), at most `kParkBytes` of packets of `packet_length` bytes, and never fewer than
// `slots` x `frame_packets`.
inline constexpr std::uint64_t kParkBytes = std::uint64_t{256} << 20;
std::uint64_t park_capacity_for(std::size_t slots, std::uint64_t frame_packets, std::size_t packet_length) noexcept;

// A value of the ID or index function as a number: non-negative I8 .. I64 and I128 (low 64
// bits), U8 .. U64, Usize and U128 (low 64 bits); nothing for any other value.
std::optional<std::uint64_t> index_conversion(const CmTypes& value) noexcept;

// Admits a packet of `frame` (inside the window): finds or assigns its slot (a newly active slot
// gets its initial nodes dispatched and `cache` marked dirty), numbers it, and appends its
// "$network" completion to `batch` (Active slot) or to the slot's buffered packets (Buffering).
// Parks it when no slot is free; discards it (counted) when its frame is at or beyond max_frames,
// finished or dropped, or its index is out of range, a duplicate or surplus.
void admit_packet(NetCtx& shared, std::uint64_t frame, CmTypes value, Instant received_at, std::size_t core_id,
                  SlotCache& cache, std::vector<Completion>& batch, const ThreadCtx& thread);

// Parks a packet of `frame` until its frame can be served; when the pending-frame buffer holds
// its capacity (`park_capacity_for`), the highest parked frame (or this one) is dropped first and
// counted as completed. Discards packets of finished and dropped frames and of frames at or
// beyond max_frames. A frame that already holds a slot is admitted instead (never dropped).
void park_pending_packet(NetCtx& shared, std::uint64_t frame, CmTypes value, Instant received_at, std::size_t core_id,
                         SlotCache& cache, std::vector<Completion>& batch, const ThreadCtx& thread);

// One packet pass of a resolution thread: gives up frames that newer frames have overtaken,
// re-injects parked frames that fell inside the window, takes the packets queued at this moment,
// extracts, identifies and admits or parks each of them, then resolves the admitted packets of
// Active slots in one batch. The number of packets taken.
std::size_t process_packets(NetCtx& shared, const ThreadCtx& thread, SlotCache& cache);

// Logs the discard counters of the run (WARN per non-zero counter); nothing when all are 0.
void log_packet_discards(const NetCtx& shared);

// Sleeps until a receiver queues packets or `deadline` passes (returns at once when packets are
// already queued).
void wait_for_packets(NetCtx& shared, std::chrono::steady_clock::time_point deadline);

// Logs the frames of the run: INFO "frames computed" with the counts computed and dropped, INFO
// "slot unfinished at the end" per slot that still holds a frame (with the counters, claim and
// bitmap bit that keep it from completing), and WARN "frames dropped" per reason with a non-zero
// count. Called once the resolution threads have been joined.
void log_frame_counts(const NetCtx& shared);

// The frames dropped per reason, as "pending-frame buffer full: 3, packets missing: 2" (the
// reasons with a non-zero count, in their order; empty when none was dropped).
std::string frame_drop_reasons(const NetCtx& shared);

// Counts the datagrams still in the packet queue (as LeftAtEnd) and releases them. Called once
// the receivers have stopped.
std::uint64_t count_left_in_queue(NetCtx& shared);

}  // namespace quarn_core::runtime
