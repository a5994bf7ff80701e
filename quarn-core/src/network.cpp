/*
 * Binds the UDP sockets of a port range and runs the receiver threads that read them. The binder
 * resolves each port on its own, keeps the first address that binds, then switches the socket to
 * blocking mode and sizes its receive buffer. Each receiver thread owns one buffer pool per socket
 * in its range and refills it from that socket's return queue. It polls its sockets in order with
 * non-blocking reads and hands full-length datagrams to the shared packet queue. It stops at the
 * shutdown flag or on the first receive error other than "nothing waiting" or an interrupt.
 */
#include "network.hpp"

#include "base/fatal.hpp"
#include "base/log.hpp"
#include "base/spin.hpp"

#include <fmt/format.h>
#include <quarn_types/text_forms.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace quarn_core {

namespace {

// Gives the system's message with the numeric code appended, so two errors with the same text can
// still be told apart.
std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

base::Level constexpr kInfo = base::Level::Info;
base::Level constexpr kWarn = base::Level::Warn;

// Binds one socket to the first address of `host`:`port` that accepts it.
tl::expected<NetworkSocket, std::string> bind_one(std::string_view address, std::size_t port) {
  const std::string text = fmt::format("{}:{}", address, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  // AI_PASSIVE lets an empty host resolve to the wildcard address, and AI_NUMERICSERV keeps the
  // port from going through a service-name lookup.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // Bracketed IPv6 literals ("[::1]") are given to the resolver without their brackets.
  std::string host(address);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string service = fmt::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    return tl::unexpected(fmt::format("Failed to bind UDP socket {}: {}", text, ::gai_strerror(rc)));
  }
  // Starts as EADDRNOTAVAIL so that a resolver answer with no entries still yields an error text.
  // Otherwise it holds the errno of the last candidate that failed.
  int last_error = EADDRNOTAVAIL;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    // SOCK_CLOEXEC keeps the descriptor from being inherited across an exec.
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_error = errno;
      continue;
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      last_error = errno;
      ::close(fd);
      continue;
    }
    ::freeaddrinfo(found);
    // The result list is freed before returning. The socket is then held by the NetworkSocket
    // wrapper.
    return NetworkSocket(fd);
  }
  ::freeaddrinfo(found);
  return tl::unexpected(fmt::format("Failed to bind UDP socket {}: {}", text, os_error_text(last_error)));
}

// Pauses for about `ns` nanoseconds without giving up the core.
void pause_for(std::chrono::nanoseconds ns) noexcept {
  // Busy-waits on the steady clock, so the thread keeps its core and wakes within about a
  // microsecond. A futex or sleep could be rounded up to a scheduler tick.
  const auto until = std::chrono::steady_clock::now() + ns;
  do {
    base::cpu_relax();
  } while (std::chrono::steady_clock::now() < until);
}

std::string range_text(std::size_t start, std::size_t end) { return fmt::format("{}..{}", start, end); }

}  // namespace

tl::expected<std::vector<NetworkSocket>, std::string> try_bind_udp_socket_range(std::string_view address,
                                                                                std::size_t start_port,
                                                                                std::size_t num_sockets,
                                                                                std::size_t recv_buf_bytes) {
  std::vector<NetworkSocket> sockets;
  sockets.reserve(num_sockets);
  for (std::size_t i = 0; i < num_sockets; ++i) {
    // Ports are taken in order. Socket i of the result is bound to start_port + i, and the
    // receiver's socket ids index into this same order.
    auto bound = bind_one(address, start_port + i);
    if (!bound) return tl::unexpected(std::move(bound.error()));
    const int fd = bound->fd();
    const int flags = ::fcntl(fd, F_GETFL);
    // The fd's other status flags are kept; only O_NONBLOCK is cleared. The loop's reads still
    // avoid blocking through MSG_DONTWAIT on each call.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      return tl::unexpected(fmt::format("Failed to set blocking mode: {}", os_error_text(errno)));
    }
    // The option takes a C int: the low 32 bits of the size (the builder refuses larger sizes).
    const int size = static_cast<int>(static_cast<std::uint32_t>(recv_buf_bytes));
    // A refused buffer size does not fail the bind. The socket runs with whatever size the kernel
    // grants.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
      const int err = errno;
      QUARN_LOG(kWarn, kNetworkTarget, "failed to set SO_RCVBUF",
                {{"size", fmt::to_string(recv_buf_bytes)}, {"error", os_error_text(err)}});
    }
    sockets.push_back(std::move(*bound));
  }
  QUARN_LOG(kInfo, kNetworkTarget, "bound UDP sockets",
            {{"start_port", fmt::to_string(start_port)},
             {"end_port", fmt::to_string(start_port + num_sockets - 1)},
             {"address", std::string(address)},
             {"recv_buf_mb", fmt::to_string(recv_buf_bytes / 1048576)}});
  return sockets;
}

std::vector<NetworkSocket> bind_udp_socket_range(std::string_view address, std::size_t start_port,
                                                 std::size_t num_sockets, std::size_t recv_buf_bytes) {
  auto sockets = try_bind_udp_socket_range(address, start_port, num_sockets, recv_buf_bytes);
  // base::fatal does not come back here, so the dereference below only runs on success.
  if (!sockets) base::fatal("{}", sockets.error());
  return std::move(*sockets);
}

tl::expected<base::Thread, std::string> spawn_receiver_thread(ReceiverConfig config) {
  base::ThreadOptions options;
  options.name = config.name;
  return base::Thread::spawn(std::move(options),
                             [cfg = std::move(config)]() mutable { multi_socket_receiver_loop(std::move(cfg)); });
}

void multi_socket_receiver_loop(ReceiverConfig cfg) {
  using quarn_types::ByteBuffer;
  const std::size_t P = cfg.packet_length;
  const std::size_t start = cfg.start;
  const std::size_t end = cfg.end;
  // An inverted or empty range gives zero sockets. The loop then only checks the shutdown flag and
  // pauses.
  const std::size_t count = start < end ? end - start : 0;

  // Pin to the CPU at our position in the usable-core list, when there is one.
  const std::vector<std::size_t> cores = base::process_affinity_cpus();
  // cfg.core is an index into the process's allowed CPUs, not a CPU number. An index past the
  // list, or a failed pin, leaves the thread unpinned.
  if (cfg.core < cores.size()) (void)base::pin_current_thread(cores[cfg.core]);

  auto fresh_buffer = [P] {
    ByteBuffer b = ByteBuffer::with_capacity(P);
    // Zeroing means a reused buffer never shows bytes of an unrelated earlier allocation past what
    // recv writes.
    if (P > 0) std::memset(b.data(), 0, P);
    b.set_size(P);
    return b;
  };
  // pools[k] serves socket start + k. The same k indexes return_receivers.
  std::vector<std::vector<ByteBuffer>> pools(count);
  for (auto& pool : pools) {
    pool.reserve(cfg.pool_size);
    for (std::size_t i = 0; i < cfg.pool_size; ++i) pool.push_back(fresh_buffer());
  }

  QUARN_LOG(kInfo, kNetworkTarget, "multi-socket receiver thread started",
            {{"thread_id", fmt::to_string(cfg.thread_id)},
             {"socket_range", range_text(start, end)},
             {"core_id", fmt::to_string(cfg.core)}});

  const std::vector<NetworkSocket>& sockets = *cfg.sockets;
  // On shutdown, first and last measure the span between the first and the latest accepted packet.
  // last only moves from the second packet on, so with one packet last stays before first and the
  // logged duration is 0.
  auto first = std::chrono::steady_clock::now();
  auto last = first;
  bool received_any = false;

  for (;;) {
    if (cfg.shutdown->load(std::memory_order_seq_cst)) {
      const auto ns = last > first ? std::chrono::duration_cast<std::chrono::nanoseconds>(last - first).count() : 0;
      QUARN_LOG(kInfo, kNetworkTarget, "multi-socket receiver shutting down",
                {{"thread_id", fmt::to_string(cfg.thread_id)},
                 {"duration", quarn_types::duration_debug_ns(static_cast<std::uint64_t>(ns))}});
      return;
    }
    bool got_any = false;
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t s = start + k;
      std::vector<ByteBuffer>& pool = pools[k];
      if (k < cfg.return_receivers.size()) {
        while (auto back = cfg.return_receivers[k].try_recv()) pool.push_back(std::move(*back));
      }
      ByteBuffer buf;
      if (!pool.empty()) {
        buf = std::move(pool.back());
        pool.pop_back();
        // A pooled buffer may come back with a different size, so it is reset to the full packet
        // length before the read.
        buf.set_size(P);
      } else {
        buf = fresh_buffer();
      }
      // recv takes at most P bytes. A longer UDP datagram is cut to P and returns P, so it passes
      // the length check below; only shorter ones are rejected.
      const ssize_t n = ::recv(sockets[s].fd(), buf.data(), P, MSG_DONTWAIT);
      if (n < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
          // Nothing waiting. The buffer goes back on the pool: it never left this thread.
          pool.push_back(std::move(buf));
          continue;
        }
        QUARN_LOG(base::Level::Error, kNetworkTarget, "recv error, exiting",
                  {{"thread_id", fmt::to_string(cfg.thread_id)},
                   {"socket_id", fmt::to_string(s)},
                   {"error", os_error_text(err)}});
        return;
      }
      got_any = true;
      // For example, with P = 1024 a 600-byte datagram is counted, logged and its buffer reused,
      // and nothing reaches the queue.
      if (static_cast<std::size_t>(n) != P) {
        if (cfg.short_datagrams) cfg.short_datagrams->fetch_add(1, std::memory_order_relaxed);
        QUARN_LOG(kWarn, kNetworkTarget, "unexpected packet size",
                  {{"thread_id", fmt::to_string(cfg.thread_id)},
                   {"socket_id", fmt::to_string(s)},
                   {"size", fmt::to_string(n)},
                   {"packet_length", fmt::to_string(P)}});
        pool.push_back(std::move(buf));
        continue;
      }
      // The same timestamp serves as the packet's received_at and as the duration bookkeeping.
      const auto t = std::chrono::steady_clock::now();
      if (received_any) {
        last = t;
      } else {
        first = t;
      }
      received_any = true;
      PacketMessage msg;
      msg.data = std::move(buf);
      msg.received_at = t;
      msg.socket_id = s;
      msg.core_id = cfg.core;
      // try_send never waits. When the queue is full, only the per-socket drop counter records the
      // loss.
      if (!cfg.sender->try_send(std::move(msg))) {
        (*cfg.drops)[s].fetch_add(1, std::memory_order_seq_cst);
        QUARN_LOG(kWarn, kNetworkTarget, "channel full, packet dropped",
                  {{"thread_id", fmt::to_string(cfg.thread_id)}, {"socket_id", fmt::to_string(s)}});
      }
    }
    // Only a pass with no datagram on any socket pauses. A pass with traffic starts the next one
    // at once.
    if (!got_any) pause_for(std::chrono::microseconds(1));
  }
}

}  // namespace quarn_core
