#pragma once
// UDP input: one bound socket per port of a contiguous range, and the receiver threads that read
// them. A receiver reads each datagram into a pooled buffer of the packet length (shorter
// datagrams are rejected, longer ones cut to that length), stamps it and offers it to the packet
// queue without waiting; a full queue counts a drop for the socket. Buffers come back from the
// resolution threads on one return queue per socket.
//
// Receives never block: a socket is read with MSG_DONTWAIT, and "nothing waiting" (EAGAIN) and an
// interrupted call (EINTR, e.g. a SIGUSR1 for a state snapshot) both mean "try again on the next
// pass". A pass that found nothing on any of its sockets pauses for about a microsecond before
// the next one; a kernel receive time-out cannot express that (it is rounded up to a scheduler
// tick).

#include "base/channel.hpp"
#include "base/thread.hpp"
#include "runtime/shared_data.hpp"

#include <quarn_types/cm_types.hpp>
#include <tl/expected.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_core {

using runtime::NetworkSocket;
using runtime::PacketMessage;

inline constexpr std::string_view kNetworkTarget = "quarn_core::network";

// Binds one UDP socket per port start_port .. start_port + num_sockets - 1 at `address` (an IP
// literal or a name for the resolver), in port order, in blocking mode, each with the receive
// buffer `recv_buf_bytes` (a refusal only logs WARN "failed to set SO_RCVBUF"). The error is
// "Failed to bind UDP socket {address}:{port}: {reason}" or "Failed to set blocking mode: {reason}";
// sockets bound before the failure are closed.
tl::expected<std::vector<NetworkSocket>, std::string> try_bind_udp_socket_range(std::string_view address,
                                                                                std::size_t start_port,
                                                                                std::size_t num_sockets,
                                                                                std::size_t recv_buf_bytes);

// The same; a failure is a fatal error with that text.
std::vector<NetworkSocket> bind_udp_socket_range(std::string_view address, std::size_t start_port,
                                                 std::size_t num_sockets, std::size_t recv_buf_bytes);

// What one receiver thread works with. The socket range is start .. end (end excluded; empty when
// start >= end); `return_receivers` are the buffer-return queues of the range's sockets, in order.
struct ReceiverConfig {
  std::string name;
  std::size_t packet_length = 0;
  std::size_t pool_size = 0;
  std::shared_ptr<std::atomic<bool>> shutdown;
  std::optional<base::Sender<PacketMessage>> sender;  // present
  std::shared_ptr<std::vector<NetworkSocket>> sockets;
  std::shared_ptr<std::vector<std::atomic<std::uint64_t>>> drops;
  // Datagrams shorter than the packet length, over all sockets.
  std::shared_ptr<std::atomic<std::uint64_t>> short_datagrams;
  std::size_t thread_id = 0;
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t core = 0;  // position in the usable-core list
  std::vector<base::Receiver<quarn_types::ByteBuffer>> return_receivers;
};

// Starts one named thread (default stack size) running `multi_socket_receiver_loop`.
tl::expected<base::Thread, std::string> spawn_receiver_thread(ReceiverConfig config);

// The receiver thread's body; returns on the shutdown flag or after a receive error.
void multi_socket_receiver_loop(ReceiverConfig config);

}  // namespace quarn_core
