#pragma once
// Records of a loaded graph: nodes, their arguments, predecessors and conditions, and the
// network section. Plain owned values; graph_gen fills them, compilation and the runtime read them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_types/cm_types.hpp"
#include "quarn_types/text_forms.hpp"
#include "worker_range.hpp"

namespace quarn_core {

using quarn_types::CmTypes;
using quarn_types::NodeFunction;

// Node ids are 16-bit: a graph holds at most 65536 nodes, "$network" included.
using NodeId = std::uint16_t;

// Name of the pseudo-node that stands for the received packets (node 0 with a network section).
inline constexpr std::string_view kNetworkNodeName = "$network";

// Socket kinds of the network section.
enum class SocketType : std::uint8_t { Udp };

// Comparison of a condition; the codes are part of what the runtime reads.
enum class ConditionOp : std::uint8_t { Eq = 0, Neq = 1, Gt = 2, Lt = 3 };

// Priority codes: 0 is served first by the custom scheduler.
inline constexpr std::uint8_t kPriorityHigh = 0;
inline constexpr std::uint8_t kPriorityNormal = 1;
inline constexpr std::uint8_t kPriorityLow = 2;

// The node whose results feed an argument.
struct Predecessor {
  NodeId node = 0;
  // The predecessor instances (or offsets) the argument takes, in the order written.
  std::vector<std::int64_t> indexes;
  std::optional<std::uint64_t> group_by;
};

struct ArgCondition {
  ConditionOp operation = ConditionOp::Eq;
  CmTypes value;  // the value compared with
};

struct Arg {
  // The constant, or a marker: Ref names an init object, Res and Dep a predecessor node by id,
  // Barrier marks a barrier argument.
  CmTypes value;
  std::optional<ArgCondition> condition;
  std::optional<Predecessor> predecessor;
};

// A node-level condition: `function` is called with `args` and its result compared with `value`.
struct NodeCondition {
  std::string function;
  std::vector<Arg> args;
  CmTypes value;
  ConditionOp operation = ConditionOp::Eq;
};

struct NodeLoop {
  std::string name;
  std::uint64_t factor = 1;
};

struct Node {
  NodeId id = 0;  // position in the graph's nodes (or post nodes)
  std::string name;
  std::string function;  // bound through the function registry by compilation
  std::vector<Arg> args;
  std::optional<std::vector<Arg>> loop_args;
  std::uint64_t factor = 1;  // instances per frame
  std::optional<std::uint64_t> group_size;
  std::optional<NodeLoop> loop;
  std::optional<NodeCondition> condition;
  std::uint8_t priority = kPriorityNormal;
  std::optional<WorkerRangeSpec> use_workers;
};

// The network index function: a bound function (absent when the registry lacks the name) and its
// arguments.
struct IndexFunction {
  std::optional<NodeFunction> function;
  std::vector<Arg> args;
};

// The network section as loaded; shared read-only by the receiver and resolution threads.
struct GraphNetworkConfig {
  SocketType socket_type = SocketType::Udp;
  std::string address;
  std::uint64_t start_port = 0;
  std::uint64_t num_sockets = 0;
  std::uint64_t packet_length = 0;  // bytes of one datagram
  std::uint64_t frame_packets = 0;  // packets per frame
  std::uint64_t buffer_depth = 0;
  std::optional<NodeFunction> extract_packet_func;  // absent when unbound
  std::optional<NodeFunction> id_function;          // absent when unbound
  std::optional<IndexFunction> index_function;      // always filled by the loader
};

std::string_view to_string(SocketType t) noexcept;
std::string_view to_string(ConditionOp op) noexcept;

}  // namespace quarn_core

template <>
struct quarn_types::DebugForm<quarn_core::SocketType> {
  static void write(std::string& out, quarn_core::SocketType t) { out += quarn_core::to_string(t); }
};

template <>
struct quarn_types::DebugForm<quarn_core::ConditionOp> {
  static void write(std::string& out, quarn_core::ConditionOp op) { out += quarn_core::to_string(op); }
};
