#pragma once
// UDP input: one bound socket per port of a contiguous range, and the receiver threads that read
// them. A receiver reads each datagram into a pooled buffer of the packet length (shorter
// datagrams are rejected, longer ones cut to that length), stamps it and offers it to the packet
// queue without waiting; a full queue counts a drop for the socket. Buffers come back from the
// resolution threads on one return queue per socket.
//
// A socket is read in batches (recvmmsg, up to 64 datagrams a call) with MSG_DONTWAIT; "nothing
// waiting" (EAGAIN) and an interrupted call (EINTR, e.g. a SIGUSR1 for a state snapshot) both mean
// "try again on the next pass". Buffers come from the socket's pool and go back to it when their
// datagram was not queued. A receiver that finds nothing for a short spin blocks in poll() on its
// sockets (at most 10 ms at a time, to look at the shutdown flag), so an idle receiver costs no
// core. Wrong-size datagrams and a full queue are counted, with one WARN per kind and run.

#include "base/channel.hpp"
#include "base/thread.hpp"
#include "runtime/net/network_state.hpp"

#include <quarn_types/cm_types.hpp>
#include <tl/expected.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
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
  // Set by the first WARN of each kind in the run (short datagram, full queue): one per run.
  std::shared_ptr<std::atomic<bool>> short_warned;
  std::shared_ptr<std::atomic<bool>> full_warned;
  // Called after a pass that queued packets (wakes resolution threads that sleep while idle).
  std::function<void()> wake;
  // Per socket (indexed by socket number), raised each time a read finds the socket empty, after
  // the datagrams read before it are queued; set to all ones when the thread stops reading it
  // after a receive error. Packet admission reads it to tell a late datagram from a lost one.
  std::shared_ptr<std::vector<std::atomic<std::uint64_t>>> drained;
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

// The size the kernel gave a socket's receive buffer, in the units SO_RCVBUF is asked in (Linux
// reports twice the asked size, the doubling being its bookkeeping), or nothing.
std::optional<std::size_t> effective_receive_buffer(const NetworkSocket& socket) noexcept;

// The datagrams the kernel dropped on the socket since it was created (its receive queue was
// full), or nothing when the kernel does not tell.
std::optional<std::uint64_t> kernel_drops(const NetworkSocket& socket) noexcept;

// Reads and releases the datagrams still waiting on the socket (at most `limit`); their count.
std::uint64_t drain_socket(const NetworkSocket& socket, std::size_t limit) noexcept;

}  // namespace quarn_core
