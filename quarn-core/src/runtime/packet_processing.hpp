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

#include "graph_struct.hpp"
#include "runtime/shared_data.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace quarn_core::runtime {

inline constexpr std::string_view kPacketProcessingTarget = "quarn_core::runtime::packet_processing";

// Why a datagram was not admitted.
enum class PacketDiscard : std::uint8_t {
  ShortDatagram,    // shorter than the packet length (counted by the receivers)
  BeyondMaxFrames,  // its frame is at or beyond max_frames
  FinishedFrame,    // its frame has already completed (a late or repeated packet)
  DroppedFrame,     // its frame was evicted from the full pending-frame buffer
  IndexOutOfRange,  // the index function gave an index at or beyond the packets per frame
  DuplicateIndex,   // the index function gave an index the frame already has
  SurplusPacket,    // without index function: more packets than the frame has
  IdNotNumber,      // the ID function's result is no frame number (and not None)
  IndexNotNumber,   // the index function's result is no packet index
};
inline constexpr std::size_t kPacketDiscardKinds = 9;

std::string_view to_string(PacketDiscard d) noexcept;

// Admission state of one run, kept in `NetworkInfra.admission`.
struct PacketAdmission {
  PacketAdmission(std::size_t slots, std::size_t max_frames, std::uint64_t frame_packets);

  const std::uint64_t frame_packets;

  // Under `NetworkInfra.pending_packets.mutex`:
  // per frame below max_frames: kUnseen, kParked, kFinished, kDropped or kInSlot | slot.
  std::vector<std::uint8_t> frame_state;
  struct SlotIndexes {
    std::uint64_t frame = kNoFrame;   // the frame whose indexes are recorded
    std::uint64_t arrivals = 0;       // packets numbered by arrival so far
    std::vector<std::uint64_t> seen;  // one bit per packet index
  };
  std::vector<SlotIndexes> slot_indexes;

  // Counters, read at any time.
  std::array<std::atomic<std::uint64_t>, kPacketDiscardKinds> discards{};
  std::array<std::atomic<bool>, kPacketDiscardKinds> warned{};
  std::atomic<std::uint64_t> admitted{0};

  static constexpr std::uint8_t kUnseen = 0;
  static constexpr std::uint8_t kParked = 1;
  static constexpr std::uint8_t kFinished = 2;
  static constexpr std::uint8_t kDropped = 3;
  static constexpr std::uint8_t kInSlot = 0x80;  // | slot (below 64)

  std::uint64_t count(PacketDiscard d) const noexcept {
    return discards[static_cast<std::size_t>(d)].load(std::memory_order_relaxed);
  }
  std::uint64_t total_discarded() const noexcept;
  // The receivers' counter of short datagrams (shares this state's lifetime).
  static std::shared_ptr<std::atomic<std::uint64_t>> short_datagram_counter(
      const std::shared_ptr<PacketAdmission>& admission);
};

// Sets up `shared.network_infra->admission` for `frame_packets` packets per frame.
void install_packet_admission(SharedData& shared, std::uint64_t frame_packets);

// A value of the ID or index function as a number: non-negative I8 .. I64 and I128 (low 64
// bits), U8 .. U64, Usize and U128 (low 64 bits); nothing for any other value.
std::optional<std::uint64_t> index_conversion(const CmTypes& value) noexcept;

// Admits a packet of `frame` (inside the window): finds or assigns its slot (a newly active slot
// gets its initial nodes dispatched and `slot_cache_dirty` set), numbers it, and appends its
// "$network" completion to `batch` (Active slot) or to the slot's buffered packets (Buffering).
// Parks it when no slot is free; discards it (counted) when its frame is at or beyond max_frames,
// finished or dropped, or its index is out of range, a duplicate or surplus.
void admit_packet(SharedData& shared, std::uint64_t frame, CmTypes value, Instant received_at, std::size_t core_id,
                  bool& slot_cache_dirty, std::vector<Completion>& batch, std::size_t core, std::size_t thread_index,
                  std::size_t timing_slot);

// Parks a packet of `frame` until its frame can be served; when the pending-frame buffer holds
// slots x packets per frame packets, the highest parked frame (or this one) is dropped first and
// counted as completed. Discards packets of finished and dropped frames and of frames at or
// beyond max_frames. A frame that already holds a slot is admitted instead (never dropped).
void park_pending_packet(SharedData& shared, std::uint64_t frame, CmTypes value, Instant received_at,
                         std::size_t core_id, bool& slot_cache_dirty, std::vector<Completion>& batch, std::size_t core,
                         std::size_t thread_index, std::size_t timing_slot);

// One packet pass of a resolution thread: re-injects parked frames that fell inside the window,
// takes the packets queued at this moment, extracts, identifies and admits or parks each of
// them, then resolves the admitted packets of Active slots in one batch.
void process_packets(SharedData& shared, std::size_t core, std::size_t thread_index, std::size_t timing_slot,
                     const std::vector<std::vector<std::size_t>>& condition_indexes, bool& slot_cache_dirty);

// Logs the discard counters of the run (WARN per non-zero counter); nothing when all are 0.
void log_packet_discards(const SharedData& shared);

}  // namespace quarn_core::runtime
