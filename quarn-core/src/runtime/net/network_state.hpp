#pragma once
// The network side's state: received datagrams on their way to admission, the bound sockets, the
// packets parked for frames outside the admission window, and the receivers' buffer pools; and
// the network side's context, `NetCtx`.

#include "base/channel.hpp"
#include "base/locked.hpp"
#include "runtime/resolve/resolve_context.hpp"
#include "runtime/state/types.hpp"

#include <quarn_types/text_forms.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace quarn_core::runtime {

struct PacketAdmission;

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
  // Its packet index, where the index function reads nothing but the packet and so could give it
  // before the frame held a slot; none otherwise (it is given when the frame takes one).
  std::optional<std::uint64_t> index{};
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
  // (runtime/net/packet_processing.hpp); set up with the sockets.
  std::shared_ptr<PacketAdmission> admission;
};

// What the network side sees of the run: resolution's context (`ResolveCtx`,
// resolve/resolve_context.hpp) and the network state. The root `Engine` (run/engine.hpp)
// derives from it.
class NetCtx : public ResolveCtx {
 public:
  std::optional<NetworkInfra> network_infra;

 protected:
  using ResolveCtx::ResolveCtx;
  ~NetCtx() = default;
};

}  // namespace quarn_core::runtime
