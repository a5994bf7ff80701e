/*
 * Binds a contiguous range of UDP ports and runs the receiver threads that read them.
 * try_bind_udp_socket_range resolves and binds each port through bind_one, switches the socket to
 * blocking mode, asks for the receive buffer, then reads back what the kernel granted;
 * bind_udp_socket_range turns its error into a fatal one. spawn_receiver_thread moves a
 * ReceiverConfig into a new thread running multi_socket_receiver_loop. That loop batches
 * non-blocking reads over its slice of sockets and offers full-length datagrams to the packet
 * sender. It shares drop, short-datagram and drained counters with packet admission through the
 * config's shared pointers. kernel_drops and drain_socket query or empty a socket and are used by
 * the end-of-run report.
 */
#include "runtime/net/network.hpp"

#include "base/fatal.hpp"
#include "base/log.hpp"
#include "base/spin.hpp"

#include <fmt/format.h>
#include <quarn_types/text_forms.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

namespace quarn_core {

namespace {

// Used for every OS failure in this file, so error strings and log fields carry both the strerror
// text and the raw errno.
std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

base::Level constexpr kInfo = base::Level::Info;
base::Level constexpr kWarn = base::Level::Warn;

// Binds one socket to the first address of `host`:`port` that accepts it.
tl::expected<NetworkSocket, std::string> bind_one(std::string_view address, std::size_t port) {
  // The text keeps the address as given, brackets included, and is used only in error messages.
  const std::string text = fmt::format("{}:{}", address, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  // AI_NUMERICSERV keeps the decimal port from being looked up as a service name; AI_PASSIVE asks
  // for addresses meant for bind.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // Bracketed IPv6 literals ("[::1]") are given to the resolver without their brackets.
  std::string host(address);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string service = fmt::to_string(port);
  // rc is a getaddrinfo code, not an errno, so its text comes from gai_strerror.
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    return tl::unexpected(fmt::format("Failed to bind UDP socket {}: {}", text, ::gai_strerror(rc)));
  }
  // Reported only when no candidate set errno; otherwise the error shows the errno of the last
  // failed socket or bind call.
  int last_error = EADDRNOTAVAIL;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    // SOCK_CLOEXEC keeps the descriptor from being inherited by programs started through exec.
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
    // The address list is freed on both this path and the exhausted one; the descriptor now
    // belongs to the returned NetworkSocket.
    return NetworkSocket(fd);
  }
  ::freeaddrinfo(found);
  return tl::unexpected(fmt::format("Failed to bind UDP socket {}: {}", text, os_error_text(last_error)));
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
    // Ports are bound in order; on the first failure its error is returned and the sockets bound
    // so far go out of scope with the vector.
    auto bound = bind_one(address, start_port + i);
    if (!bound) return tl::unexpected(std::move(bound.error()));
    const int fd = bound->fd();
    const int flags = ::fcntl(fd, F_GETFL);
    // Clears O_NONBLOCK so the socket is blocking; the receiver loop still passes MSG_DONTWAIT on
    // each read, and the waiting is done in poll().
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      return tl::unexpected(fmt::format("Failed to set blocking mode: {}", os_error_text(errno)));
    }
    // The option takes a C int: the low 32 bits of the size (the builder refuses larger sizes).
    const int size = static_cast<int>(static_cast<std::uint32_t>(recv_buf_bytes));
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
      const int err = errno;
      QUARN_LOG(kWarn, kNetworkTarget, "failed to set SO_RCVBUF",
                {{"size", fmt::to_string(recv_buf_bytes)}, {"error", os_error_text(err)}});
    }
    sockets.push_back(std::move(*bound));
  }
  // The kernel caps the size silently (net.core.rmem_max): what the sockets got is what counts.
  std::size_t given = recv_buf_bytes;
  for (const NetworkSocket& sock : sockets) {
    if (auto got = effective_receive_buffer(sock)) given = std::min(given, *got);
  }
  if (num_sockets > 0 && given < recv_buf_bytes) {
    QUARN_LOG(kWarn, kNetworkTarget, "receive buffer smaller than asked",
              {{"asked", fmt::to_string(recv_buf_bytes)},
               {"given", fmt::to_string(given)},
               {"note", "raise net.core.rmem_max to get the size asked"}});
  }
  QUARN_LOG(kInfo, kNetworkTarget, "bound UDP sockets",
            {{"start_port", fmt::to_string(start_port)},
             {"end_port", fmt::to_string(start_port + num_sockets - 1)},
             {"address", std::string(address)},
             {"recv_buf_mb", fmt::to_string(given / 1048576)},
             {"recv_buf_bytes", fmt::to_string(given)}});
  return sockets;
}

std::vector<NetworkSocket> bind_udp_socket_range(std::string_view address, std::size_t start_port,
                                                 std::size_t num_sockets, std::size_t recv_buf_bytes) {
  auto sockets = try_bind_udp_socket_range(address, start_port, num_sockets, recv_buf_bytes);
  if (!sockets) base::fatal("{}", sockets.error());
  return std::move(*sockets);
}

std::optional<std::size_t> effective_receive_buffer(const NetworkSocket& socket) noexcept {
  int value = 0;
  socklen_t len = sizeof value;
  // A negative value is treated as unreadable rather than converted to a huge size_t.
  if (::getsockopt(socket.fd(), SOL_SOCKET, SO_RCVBUF, &value, &len) != 0 || value < 0) return std::nullopt;
  // Linux stores twice the requested size, so halving returns to request units: a 2 MiB request
  // within rmem_max reads back 4 MiB and yields 2 MiB.
  return static_cast<std::size_t>(value) / 2;
}

std::optional<std::uint64_t> kernel_drops(const NetworkSocket& socket) noexcept {
  std::array<std::uint32_t, SK_MEMINFO_VARS> info{};
  socklen_t len = sizeof info;
  // The length check makes sure the kernel filled the array at least up to the drops slot before
  // that slot is read.
  if (::getsockopt(socket.fd(), SOL_SOCKET, SO_MEMINFO, info.data(), &len) != 0 ||
      len < (SK_MEMINFO_DROPS + 1) * sizeof(std::uint32_t)) {
    return std::nullopt;
  }
  return info[SK_MEMINFO_DROPS];
}

std::uint64_t drain_socket(const NetworkSocket& socket, std::size_t limit) noexcept {
  std::array<std::uint8_t, 1> sink{};
  // Each recv into this 1-byte buffer with MSG_TRUNC removes one whole datagram, however long. The
  // loop stops at limit or at the first failure, EAGAIN on an empty queue included, so n counts
  // datagrams, not bytes.
  std::uint64_t n = 0;
  while (n < limit && ::recv(socket.fd(), sink.data(), sink.size(), MSG_DONTWAIT | MSG_TRUNC) >= 0) ++n;
  return n;
}

tl::expected<base::Thread, std::string> spawn_receiver_thread(ReceiverConfig config) {
  base::ThreadOptions options;
  options.name = config.name;
  // The config is moved into the closure; mutable lets the closure move it on into the loop, which
  // owns it for the thread's life.
  return base::Thread::spawn(std::move(options),
                             [cfg = std::move(config)]() mutable { multi_socket_receiver_loop(std::move(cfg)); });
}

namespace {

// How many datagrams one recvmmsg call may take from a socket.
constexpr std::size_t kReceiveBatch = 64;
// Empty passes over the thread's sockets before it blocks in poll(); a pass costs about a
// microsecond per socket, so a receiver stays hot for bursts a few tens of microseconds apart.
constexpr std::size_t kSpinPasses = 64;
// The longest a blocked receiver waits before it looks at the shutdown flag again.
constexpr int kPollMillis = 10;

void warn_once(const std::shared_ptr<std::atomic<bool>>& flag, std::string message, std::vector<base::Field> fields) {
  // A null flag means no shared once-per-run state, so every call logs; otherwise exchange(true)
  // returns the old value, and only the first caller across all threads sees false and logs.
  if (flag && flag->exchange(true, std::memory_order_relaxed)) return;
  fields.push_back({"note", "further datagrams of this kind are counted and reported at shutdown"});
  QUARN_LOG(kWarn, kNetworkTarget, std::move(message), std::move(fields));
}

}  // namespace

void multi_socket_receiver_loop(ReceiverConfig cfg) {
  using quarn_types::ByteBuffer;
  const std::size_t P = cfg.packet_length;
  const std::size_t start = cfg.start;
  const std::size_t end = cfg.end;
  // An empty or inverted range gives count 0; the loop then only sleeps and checks the shutdown
  // flag.
  const std::size_t count = start < end ? end - start : 0;

  // Pin to the CPU at our position in the usable-core list, when there is one.
  const std::vector<std::size_t> cores = base::process_affinity_cpus();
  // A core index beyond the usable list leaves the thread unpinned; a failed pin is ignored.
  if (cfg.core < cores.size()) (void)base::pin_current_thread(cores[cfg.core]);

  // A new buffer of capacity P, zero-filled and sized to P, used to prefill pools and to fill
  // slots the pool cannot.
  auto fresh_buffer = [P] {
    ByteBuffer b = ByteBuffer::with_capacity(P);
    if (P > 0) std::memset(b.data(), 0, P);
    b.set_size(P);
    return b;
  };
  // Each socket's pool starts with pool_size buffers; buffers handed downstream come back through
  // return_receivers[k].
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
  // first and last stamp the first and the latest accepted datagram; the shutdown log reports the
  // span between them.
  auto first = std::chrono::steady_clock::now();
  auto last = first;
  bool received_any = false;

  // One batch of receive slots, refilled from the socket's pool before each call.
  std::array<ByteBuffer, kReceiveBatch> bufs;
  std::array<iovec, kReceiveBatch> iov{};
  std::array<mmsghdr, kReceiveBatch> msgs{};
  std::vector<pollfd> fds(count);
  // The poll entries follow the slice order, so fds[k] is socket start + k.
  for (std::size_t k = 0; k < count; ++k) fds[k] = pollfd{sockets[start + k].fd(), POLLIN, 0};
  std::size_t empty_passes = 0;
  // A missing drained vector or an out-of-range socket number is ignored; each increment follows
  // the queuing of the datagrams read before it.
  auto mark_drained = [&cfg](std::size_t s) {
    if (cfg.drained && s < cfg.drained->size()) (*cfg.drained)[s].fetch_add(1, std::memory_order_seq_cst);
  };

  for (;;) {
    if (cfg.shutdown->load(std::memory_order_seq_cst)) {
      // Guarded so that a run with fewer than two accepted datagrams reports 0.
      const auto ns = last > first ? std::chrono::duration_cast<std::chrono::nanoseconds>(last - first).count() : 0;
      QUARN_LOG(kInfo, kNetworkTarget, "multi-socket receiver shutting down",
                {{"thread_id", fmt::to_string(cfg.thread_id)},
                 {"duration", quarn_types::duration_debug_ns(static_cast<std::uint64_t>(ns))}});
      return;
    }
    bool got_any = false;
    bool queued_any = false;
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t s = start + k;
      std::vector<ByteBuffer>& pool = pools[k];
      // Returned buffers go into the pool before the slots are refilled, so a steady flow reuses
      // them instead of allocating.
      if (k < cfg.return_receivers.size()) {
        while (auto back = cfg.return_receivers[k].try_recv()) pool.push_back(std::move(*back));
      }
      for (std::size_t i = 0; i < kReceiveBatch; ++i) {
        // A slot still holding a buffer of at least P bytes keeps it; otherwise buffers are popped
        // from the pool until one fits, and those too small are dropped.
        while (bufs[i].capacity() < P && !pool.empty()) {
          bufs[i] = std::move(pool.back());
          pool.pop_back();
        }
        // With the pool exhausted a new buffer is made, so a slow return path costs allocations,
        // not reads.
        if (bufs[i].capacity() < P) bufs[i] = fresh_buffer();
        bufs[i].set_size(P);
        iov[i] = iovec{bufs[i].data(), P};
        // The header is reset on every call because recvmmsg writes msg_len and flags into it.
        msgs[i] = mmsghdr{};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      // Reads up to 64 datagrams without waiting; the kernel cuts a datagram longer than P to P
      // bytes.
      const int n = ::recvmmsg(sockets[s].fd(), msgs.data(), kReceiveBatch, MSG_DONTWAIT, nullptr);
      if (n < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) {
          mark_drained(s);  // nothing waiting
          continue;
        }
        if (err == EINTR) continue;
        QUARN_LOG(base::Level::Error, kNetworkTarget, "recv error, exiting",
                  {{"thread_id", fmt::to_string(cfg.thread_id)},
                   {"socket_id", fmt::to_string(s)},
                   {"error", os_error_text(err)}});
        // Nothing more comes from this thread's sockets: nobody waits for them.
        if (cfg.drained) {
          for (std::size_t k2 = start; k2 < end && k2 < cfg.drained->size(); ++k2) {
            (*cfg.drained)[k2].store(~std::uint64_t{0}, std::memory_order_seq_cst);
          }
        }
        return;
      }
      // A read of zero datagrams is treated like EAGAIN.
      if (n == 0) {
        mark_drained(s);
        continue;
      }
      got_any = true;
      const auto t = std::chrono::steady_clock::now();
      for (int i = 0; i < n; ++i) {
        const std::size_t len = msgs[i].msg_len;
        // A datagram shorter than P is counted and warned about once, and is never queued.
        if (len < P) {
          // The buffer stays in its receive slot for the next call.
          if (cfg.short_datagrams) cfg.short_datagrams->fetch_add(1, std::memory_order_relaxed);
          warn_once(cfg.short_warned, "unexpected packet size",
                    {{"thread_id", fmt::to_string(cfg.thread_id)},
                     {"socket_id", fmt::to_string(s)},
                     {"size", fmt::to_string(len)},
                     {"packet_length", fmt::to_string(P)}});
          continue;
        }
        // The first accepted datagram sets first; each later one moves last.
        if (received_any) {
          last = t;
        } else {
          first = t;
        }
        received_any = true;
        PacketMessage msg;
        msg.data = std::move(bufs[i]);
        msg.received_at = t;
        msg.socket_id = s;
        msg.core_id = cfg.core;
        // try_send never waits; on success the buffer belongs to the consumer, and the slot is
        // refilled on the next call.
        auto sent = cfg.sender->try_send(std::move(msg));
        if (sent) {
          queued_any = true;
          continue;
        }
        // The queue is full: the buffer comes back with the refused message and is used again.
        bufs[i] = std::move(sent.error().second.data);
        (*cfg.drops)[s].fetch_add(1, std::memory_order_seq_cst);
        warn_once(cfg.full_warned, "channel full, packet dropped",
                  {{"thread_id", fmt::to_string(cfg.thread_id)}, {"socket_id", fmt::to_string(s)}});
      }
      // A short read took everything the socket held; its datagrams are queued now.
      if (static_cast<std::size_t>(n) < kReceiveBatch) mark_drained(s);
    }
    // One wake per pass, not per packet, and only when something was queued.
    if (queued_any && cfg.wake) cfg.wake();
    if (got_any) {
      empty_passes = 0;
      continue;
    }
    // Spin phase: with kSpinPasses at 64, passes 1 to 63 pause the CPU and rescan; the 64th empty
    // pass goes on to block.
    if (++empty_passes < kSpinPasses) {
      base::cpu_relax();
      continue;
    }
    // Idle: block until a socket has a datagram, or look at the shutdown flag again. A wait that
    // ended without a datagram leads straight to the next wait: an idle receiver does not spin
    // again every 10 ms.
    int ready = 0;
    if (count == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMillis));
    } else {
      // poll only reports readiness; the datagrams are read on the next pass. A poll error counts
      // as no readiness.
      ready = ::poll(fds.data(), fds.size(), kPollMillis);
    }
    // ready > 0 restarts the spin so a burst is read hot; otherwise empty_passes stays at 64, so
    // the next empty pass goes straight back to poll.
    empty_passes = ready > 0 ? 0 : kSpinPasses;
  }
}

}  // namespace quarn_core
