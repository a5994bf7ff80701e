#pragma once
// Records of a loaded graph: nodes, their arguments, predecessors and conditions, and the
// network section. Plain owned values; graph_gen fills them, compilation and the runtime read them.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn_types/cm_types.hpp"
#include "quarn_types/text_forms.hpp"
#include "sched/worker_range.hpp"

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

// The values of one init object, one per instance: an immutable list shared by reference, so
// that every argument cache that refers to the object holds the same list, not a copy of it.
// Reads like a `const std::vector<CmTypes>`.
class ObjectValues {
 public:
  ObjectValues() = default;
  ObjectValues(std::vector<CmTypes> values)  // NOLINT(google-explicit-constructor): a list is an object's values
      : values_(std::make_shared<const std::vector<CmTypes>>(std::move(values))) {}
  ObjectValues(std::initializer_list<CmTypes> values) : ObjectValues(std::vector<CmTypes>(values)) {}

  const std::vector<CmTypes>& values() const noexcept { return values_ ? *values_ : no_values(); }
  operator const std::vector<CmTypes>&() const noexcept { return values(); }  // NOLINT

  std::size_t size() const noexcept { return values().size(); }
  bool empty() const noexcept { return values().empty(); }
  const CmTypes& front() const { return values().front(); }
  const CmTypes& operator[](std::size_t i) const { return values()[i]; }
  const CmTypes* data() const noexcept { return values().data(); }
  auto begin() const noexcept { return values().begin(); }
  auto end() const noexcept { return values().end(); }
  // Whether both hold the very same list (not merely equal values).
  bool shares(const ObjectValues& other) const noexcept { return values_ == other.values_; }

  friend bool operator==(const ObjectValues& a, const ObjectValues& b) { return a.values() == b.values(); }

 private:
  static const std::vector<CmTypes>& no_values() noexcept {
    static const std::vector<CmTypes> none;
    return none;
  }
  std::shared_ptr<const std::vector<CmTypes>> values_;
};

// Init objects: object k holds one value per instance. Objects 0 and 1 are the placeholders of
// "$index" and "$workers"; the graph's own objects follow from 2.
using InitObjects = std::vector<ObjectValues>;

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

template <>
struct quarn_types::DebugForm<quarn_core::ObjectValues> {
  static void write(std::string& out, const quarn_core::ObjectValues& v) {
    quarn_types::DebugForm<std::vector<quarn_types::CmTypes>>::write(out, v.values());
  }
};
