#pragma once
// Setting up the network side of a runtime: the checks of the network section against the run's
// settings, the binding of its sockets, the queues and counters that go with them, and the start
// of the receiver threads.
//
// The builder calls, in this order: check_network_config, bind_udp_socket_range (through
// bind_network), then, once the state exists, install_network. The run loop calls
// spawn_receivers before it starts the resolution threads.

#include "base/thread.hpp"
#include "graph/build_error.hpp"
#include "graph/graph.hpp"
#include "graph/graph_compiled.hpp"
#include "runtime/net/network_state.hpp"

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_core::runtime {

// The log target of the runtime's threads, the receivers' set-up included.
inline constexpr std::string_view kThreadingTarget = "quarn_core::runtime::threading";

// Capacity of the packet queue: the larger of 4 x the packets per frame and 65536.
std::size_t packet_queue_capacity(std::uint64_t frame_packets) noexcept;

// Refuses, with a BuildError, a network section the run cannot serve: an extract or ID function
// the registry does not hold, a packet length or packets per frame of 0, a port range past 65535,
// a receive-buffer size beyond the socket option's int, no receiver thread for its sockets, and
// a node that reads "$network" through a window reaching beyond the packets of a frame (it would
// wait forever). `windows` is the compiled graph's window table.
tl::expected<void, BuildError> check_network_config(const GraphNetworkConfig& cfg, const Graph& graph,
                                                    const PredTable<PredWindow>& windows, std::size_t receiver_threads,
                                                    std::size_t recv_buf_bytes);

// The checks, then the sockets: one per port, bound at the section's address (a bind failure is
// a fatal error).
tl::expected<std::vector<NetworkSocket>, BuildError> bind_network(const GraphNetworkConfig& cfg, const Graph& graph,
                                                                  const PredTable<PredWindow>& windows,
                                                                  std::size_t receiver_threads,
                                                                  std::size_t recv_buf_bytes);

// Puts the bound sockets into the state with one drop counter and one buffer-return queue
// (capacity `recv_pool_size`) each, and sets up packet admission. Called before any runtime
// thread starts.
void install_network(NetCtx& shared, std::vector<NetworkSocket> sockets);

// Starts the receiver threads of the graph's network section: one "rx-{socket}" per socket when
// there are at least as many receiver threads as sockets, else "rx-multi-{t}" threads that each
// poll a contiguous group of sockets. On a failed start the threads already started are detached
// and the error returned.
tl::expected<std::vector<base::Thread>, std::string> spawn_receivers(const std::shared_ptr<NetCtx>& shared);

// At the end of a run, once the receivers have stopped: counts the datagrams left in the sockets
// and the packet queue (discard "still queued at the end"), logs the kernel's drops per socket
// (its receive queue overflowed) and the discard counters.
void report_network_end(NetCtx& shared);

}  // namespace quarn_core::runtime
