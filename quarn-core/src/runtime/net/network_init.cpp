/*
 * Validates the graph's network section, binds and installs its sockets with per-socket counters
 * and buffer-return queues, starts the receiver threads and writes the end-of-run accounting.
 * bind_network runs check_network_config before binding. install_network then fills NetworkInfra
 * and packet admission in NetCtx. spawn_receivers takes each socket's return receiver at most once
 * and hands slices of sockets, shared counters and the wake callback to receiver threads.
 * report_network_end drains what is left in the sockets and sums admitted, discarded, queue-full,
 * kernel-dropped and parked datagrams into one total.
 */
#include "runtime/net/network_init.hpp"

#include "base/log.hpp"
#include "runtime/net/network.hpp"
#include "runtime/net/packet_processing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <functional>
#include <mutex>

namespace quarn_core::runtime {

// Example: 1000 packets per frame gives 4000, raised to the floor 65536; 100000 gives 400000.
std::size_t packet_queue_capacity(std::uint64_t frame_packets) noexcept {
  constexpr std::uint64_t kFloor = 65536;
  // The channel takes at most 2^62 slots; a larger product would be refused there.
  constexpr std::uint64_t kCeiling = std::uint64_t{1} << 62;
  // Compared before multiplying so that 4 x frame_packets cannot overflow 64 bits; anything above
  // 2^60 gives the ceiling.
  const std::uint64_t four = frame_packets > kCeiling / 4 ? kCeiling : frame_packets * 4;
  return static_cast<std::size_t>(std::max(four, kFloor));
}

tl::expected<void, BuildError> check_network_config(const GraphNetworkConfig& cfg, const Graph& graph,
                                                    const PredTable<PredWindow>& windows, std::size_t receiver_threads,
                                                    std::size_t recv_buf_bytes) {
  // The checks run in a fixed order, and the first one that fails returns its message.
  auto fail = [](std::string text) { return tl::unexpected(BuildError(std::move(text))); };
  if (!cfg.extract_packet_func) {
    return fail("network extract_packet_func is not in the function registry; packets could not be read");
  }
  if (!cfg.id_function)
    return fail("network id_function is not in the function registry; frames could not be told apart");
  if (cfg.packet_length == 0) return fail("network packet_length must be >= 1 (got 0)");
  if (cfg.frame_packets == 0) return fail("network frame_packets must be >= 1 (got 0)");
  // Written so that start_port + num_sockets is never computed: start 65530 with 6 sockets ends at
  // 65535 and passes, while 7 sockets fail. Zero sockets only needs a start port within range.
  if (cfg.start_port > 65535 || (cfg.num_sockets > 0 && cfg.num_sockets - 1 > 65535 - cfg.start_port)) {
    return fail(
        fmt::format("network ports from {} for {} sockets run past port 65535", cfg.start_port, cfg.num_sockets));
  }
  // INT_MAX matches the narrowing in try_bind_udp_socket_range, which passes the size to SO_RCVBUF
  // as a C int.
  if (recv_buf_bytes > static_cast<std::size_t>(INT_MAX)) {
    return fail(
        fmt::format("socket receive buffer of {} bytes exceeds the {} bytes SO_RCVBUF takes", recv_buf_bytes, INT_MAX));
  }
  // Zero sockets with zero receiver threads is accepted.
  if (cfg.num_sockets > 0 && receiver_threads == 0) {
    return fail(fmt::format("the network section has {} sockets but no receiver thread runs (receiver_threads 0)",
                            cfg.num_sockets));
  }
  // A node that waits for packets of a frame beyond its last one never runs.
  for (std::size_t n = 0; n < graph.nodes.size() && n < windows.size(); ++n) {
    // Only column 0 of the window table is read here; a node with no window there is skipped.
    const std::optional<PredWindow> w = windows[n][0];
    if (!w) continue;
    const auto [lo, hi] = *w;
    // hi is the exclusive end and negative bounds also fail: with 8 packets per frame, [0, 8)
    // passes and [4, 9) fails, reported as packets 4 to 8.
    if (lo < 0 || hi < 0 || static_cast<std::uint64_t>(hi) > cfg.frame_packets) {
      return fail(fmt::format("node '{}' reads packets {} to {} of \"$network\", but a frame has {} packets (0 to {})",
                              graph.nodes[n].name, lo, hi - 1, cfg.frame_packets, cfg.frame_packets - 1));
    }
  }
  return {};
}

tl::expected<std::vector<NetworkSocket>, BuildError> bind_network(const GraphNetworkConfig& cfg, const Graph& graph,
                                                                  const PredTable<PredWindow>& windows,
                                                                  std::size_t receiver_threads,
                                                                  std::size_t recv_buf_bytes) {
  // A failed check returns its BuildError before any socket is bound.
  if (auto ok = check_network_config(cfg, graph, windows, receiver_threads, recv_buf_bytes); !ok) {
    return tl::unexpected(std::move(ok.error()));
  }
  // Bind failures are not returned as a BuildError; they are raised as fatal errors inside
  // bind_udp_socket_range.
  return bind_udp_socket_range(cfg.address, cfg.start_port, cfg.num_sockets, recv_buf_bytes);
}

void install_network(NetCtx& shared, std::vector<NetworkSocket> sockets) {
  NetworkInfra& net = *shared.network_infra;
  const std::size_t n = sockets.size();
  // The socket vector is shared so that every receiver config can hold it; the drop counters start
  // at zero, one per socket.
  net.sockets = std::make_shared<std::vector<NetworkSocket>>(std::move(sockets));
  net.socket_drops = std::make_shared<std::vector<std::atomic<std::uint64_t>>>(n);
  // Clearing first makes a repeated install replace the earlier queues instead of appending to
  // them.
  net.buffer_return_tx.clear();
  net.buffer_return_rx.clear();
  // A pool size of 0 still gets a one-slot return queue.
  const std::size_t pool = std::max<std::size_t>(shared.config.recv_pool_size, 1);
  for (std::size_t s = 0; s < n; ++s) {
    auto [tx, rx] = base::bounded<quarn_types::ByteBuffer>(pool);
    net.buffer_return_tx.push_back(std::move(tx));
    // Each receiving end sits behind a mutex in an optional so spawn_receivers can move it out
    // once; the sending ends stay in NetworkInfra for the return path.
    auto slot = std::make_unique<Locked<std::optional<base::Receiver<quarn_types::ByteBuffer>>>>();
    slot->value.emplace(std::move(rx));
    net.buffer_return_rx.push_back(std::move(slot));
  }
  const auto& cfg = shared.graph->network_config;
  // Without a network config, admission is set up with 0 packets per frame.
  install_packet_admission(shared, cfg ? cfg->frame_packets : 0);
}

tl::expected<std::vector<base::Thread>, std::string> spawn_receivers(const std::shared_ptr<NetCtx>& shared) {
  // Precondition: the graph has a network section and install_network has run for it.
  const GraphNetworkConfig& cfg = *shared->graph->network_config;
  NetworkInfra& net = *shared->network_infra;
  const std::size_t n = cfg.num_sockets;
  const std::size_t r = shared->config.receiver_threads;
  const std::size_t c0 = shared->config.receiver_core_offset;
  QUARN_LOG(base::Level::Info, kThreadingTarget, "initializing network receiver infrastructure",
            {{"num_sockets", fmt::to_string(n)}, {"buffer_depth", fmt::to_string(cfg.buffer_depth)}});
  // A socket count that differs from the config is fatal before any thread starts.
  if (net.sockets->size() != n) {
    base::fatal("Network config expected {} sockets but {} were allocated", n, net.sockets->size());
  }
  // DYLIB_PATH is only logged here, with a default shown when it is unset.
  const char* dylib = std::getenv("DYLIB_PATH");
  QUARN_LOG(base::Level::Info, kThreadingTarget, "spawning receiver threads",
            {{"receiver_threads", fmt::to_string(r)},
             {"receiver_offset", fmt::to_string(c0)},
             {"dylib", dylib != nullptr ? std::string(dylib) : std::string("./libnodefn.so")}});
  if (n > 0 && r == 0) base::fatal("the network section has {} sockets but no receiver thread", n);

  // Moving the receiver out leaves the slot empty, so a second take for the same socket is fatal.
  auto take_receiver = [&](std::size_t s) {
    auto& slot = *net.buffer_return_rx.at(s);
    std::lock_guard lock(slot.mutex);
    if (!slot.value) base::fatal("buffer_return_receivers already taken");
    base::Receiver<quarn_types::ByteBuffer> rx = std::move(*slot.value);
    slot.value.reset();
    return rx;
  };
  const auto short_counter = PacketAdmission::discard_counter(net.admission, PacketDiscard::ShortDatagram);
  // Aliasing shared_ptrs point at members of the admission object but share its ownership, so the
  // flags and the drained counters live as long as any receiver holds them.
  const std::shared_ptr<std::atomic<bool>> short_warned(
      net.admission, &net.admission->warned[static_cast<std::size_t>(PacketDiscard::ShortDatagram)]);
  const std::shared_ptr<std::atomic<bool>> full_warned(net.admission, &net.admission->queue_full_warned);
  std::function<void()> wake = [bell = shared->resolution_bell] { bell->ring(); };
  const std::shared_ptr<std::vector<std::atomic<std::uint64_t>>> drained(net.admission, &net.admission->socket_drained);
  // From here on a frame is given up only once the receivers have read their sockets empty.
  net.admission->receivers_running.store(n > 0, std::memory_order_seq_cst);
  auto config_for = [&](std::string name, std::size_t id, std::size_t start, std::size_t end) {
    ReceiverConfig rc;
    rc.name = std::move(name);
    rc.packet_length = cfg.packet_length;
    rc.pool_size = shared->config.recv_pool_size;
    rc.shutdown = shared->shutdown;
    rc.sender = net.packet_tx;
    rc.sockets = net.sockets;
    rc.drops = net.socket_drops;
    rc.short_datagrams = short_counter;
    rc.short_warned = short_warned;
    rc.full_warned = full_warned;
    rc.wake = wake;
    rc.drained = drained;
    rc.thread_id = id;
    rc.start = start;
    rc.end = end;
    // Core positions count up from receiver_core_offset by thread id; the loop uses them as
    // indexes into the usable-core list.
    rc.core = c0 + id;
    // Each socket's return receiver is moved into this config, so the slice's queues go to this
    // thread only.
    for (std::size_t s = start; s < end; ++s) rc.return_receivers.push_back(take_receiver(s));
    return rc;
  };

  std::vector<base::Thread> threads;
  auto start_one = [&](ReceiverConfig rc) -> tl::expected<void, std::string> {
    auto t = spawn_receiver_thread(std::move(rc));
    if (!t) {
      // The threads already running are detached, not joined, before the error is returned; they
      // run until the shutdown flag is set.
      for (base::Thread& started : threads) started.detach();
      return tl::unexpected(std::move(t.error()));
    }
    threads.push_back(std::move(*t));
    return {};
  };

  if (r < n) {
    QUARN_LOG(base::Level::Warn, kThreadingTarget, "receiver_threads < num_sockets, using round-robin polling",
              {{"receiver_threads", fmt::to_string(r)}, {"num_sockets", fmt::to_string(n)}});
    // Ceiling division gives contiguous slices: 10 sockets on 4 threads gives per 3 and slices
    // 0..3, 3..6, 6..9, 9..10. With 5 sockets on 4 threads, per is 2 and thread 3 gets start 6,
    // end 5, an empty slice, so its loop only sleeps.
    const std::size_t per = (n + r - 1) / r;
    for (std::size_t t = 0; t < r; ++t) {
      const std::size_t start = t * per;
      const std::size_t end = std::min((t + 1) * per, n);
      if (auto ok = start_one(config_for(fmt::format("rx-multi-{}", t), t, start, end)); !ok) {
        return tl::unexpected(std::move(ok.error()));
      }
      QUARN_LOG(base::Level::Debug, kThreadingTarget, "multi-socket receiver spawned",
                {{"thread_id", fmt::to_string(t)},
                 {"socket_range_display", fmt::format("{}..{}", start, end)},
                 {"core_id", fmt::to_string(c0 + t)}});
    }
  } else {
    QUARN_LOG(base::Level::Debug, kThreadingTarget, "using 1:1 thread-to-socket mapping");
    // One thread per socket, with the thread id equal to the socket number; receiver threads
    // beyond the socket count are not started.
    for (std::size_t s = 0; s < n; ++s) {
      if (auto ok = start_one(config_for(fmt::format("rx-{}", s), s, s, s + 1)); !ok) {
        return tl::unexpected(std::move(ok.error()));
      }
      QUARN_LOG(base::Level::Debug, kThreadingTarget, "receiver thread spawned",
                {{"socket_id", fmt::to_string(s)}, {"core_id", fmt::to_string(c0 + s)}});
    }
  }
  QUARN_LOG(base::Level::Info, kThreadingTarget, "network receiver infrastructure ready");
  return threads;
}

void report_network_end(NetCtx& shared) {
  NetworkInfra& net = *shared.network_infra;
  std::uint64_t kernel_total = 0;
  std::uint64_t left_in_sockets = 0;
  for (std::size_t s = 0; s < net.sockets->size(); ++s) {
    const NetworkSocket& sock = (*net.sockets)[s];
    // Bounded: a sender still sending cannot hold the shutdown here.
    left_in_sockets += drain_socket(sock, std::size_t{1} << 20);
    const std::optional<std::uint64_t> drops = kernel_drops(sock);
    // A socket the kernel cannot report on, or one with no drops, is left out of both the log and
    // the total.
    if (!drops || *drops == 0) continue;
    kernel_total += *drops;
    QUARN_LOG(base::Level::Warn, kThreadingTarget, "datagrams dropped by the kernel",
              {{"socket_id", fmt::to_string(s)}, {"drops", fmt::to_string(*drops)}});
  }
  if (kernel_total != 0) {
    QUARN_LOG(base::Level::Warn, kThreadingTarget, "total datagrams dropped by the kernel",
              {{"total_drops", fmt::to_string(kernel_total)},
               {"note", "the socket receive queues overflowed; see the receive buffer size"}});
  }
  // Datagrams still in the sockets are booked as LeftAtEnd discards so they appear in the discard
  // log and the total below.
  if (left_in_sockets != 0 && net.admission) {
    net.admission->discards[static_cast<std::size_t>(PacketDiscard::LeftAtEnd)].fetch_add(left_in_sockets,
                                                                                          std::memory_order_relaxed);
  }
  (void)count_left_in_queue(shared);
  // Logged after LeftAtEnd is added, so the discard counters include the drained datagrams.
  log_packet_discards(shared);
  if (!net.admission) return;
  // Every datagram of the right address is in one of these, so that their sum is what was sent.
  std::uint64_t queue_full = 0;
  // queue_full sums the per-socket counts that receivers raised when try_send refused a packet.
  for (const auto& d : *net.socket_drops) queue_full += d.load(std::memory_order_seq_cst);
  const std::uint64_t admitted = net.admission->admitted.load(std::memory_order_seq_cst);
  const std::uint64_t discarded = net.admission->total_discarded();
  const std::uint64_t parked = net.parked_packets.load(std::memory_order_seq_cst);
  QUARN_LOG(base::Level::Info, kThreadingTarget, "datagrams accounted",
            {{"admitted", fmt::to_string(admitted)},
             {"discarded", fmt::to_string(discarded)},
             {"queue_full", fmt::to_string(queue_full)},
             {"kernel_drops", fmt::to_string(kernel_total)},
             {"parked_at_end", fmt::to_string(parked)},
             {"total", fmt::to_string(admitted + discarded + queue_full + kernel_total + parked)}});
}

}  // namespace quarn_core::runtime
