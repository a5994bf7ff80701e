/*
 * Gives NetworkSocket sole ownership of its descriptor, closed on move-assignment and destruction,
 * and builds NetworkInfra around a bounded packet queue with fresh shared flags and empty socket
 * lists.
 */
#include "runtime/net/network_state.hpp"

#include <unistd.h>

#include <utility>

namespace quarn_core::runtime {

NetworkSocket& NetworkSocket::operator=(NetworkSocket&& o) noexcept {
  if (this != &o) {
    // The descriptor held before is closed first; -1 means none, so a moved-from socket closes
    // nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

NetworkSocket::~NetworkSocket() {
  if (fd_ >= 0) ::close(fd_);
}

// A capacity of 0 is raised to 1.
NetworkInfra::NetworkInfra(std::size_t packet_capacity)
    : NetworkInfra(base::bounded<PacketMessage>(packet_capacity == 0 ? 1 : packet_capacity)) {}

NetworkInfra::NetworkInfra(std::pair<base::Sender<PacketMessage>, base::Receiver<PacketMessage>> queue)
    : receive_finished(std::make_shared<std::atomic<bool>>(false)),
      packet_tx(std::move(queue.first)),
      packet_rx(std::move(queue.second)),
      sockets(std::make_shared<std::vector<NetworkSocket>>()),
      socket_drops(std::make_shared<std::vector<std::atomic<std::uint64_t>>>()) {}

}  // namespace quarn_core::runtime
