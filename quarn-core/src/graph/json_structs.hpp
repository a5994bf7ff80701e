#pragma once
// Reader records of the graph file: the shape of the JSON text, field by field, before any
// meaning is given to it (graph_gen does that). Every record is read from an object (keys in
// any order, unknown keys skipped) or from an array (one element per field, in declaration
// order). The readers check JSON types only.

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>
#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_reader.hpp"
#include "graph/graph_struct.hpp"
#include "quarn_types/cm_types.hpp"
#include "quarn_types/custom_error.hpp"

namespace quarn_core {

// ---- load context and load errors -----------------------------------------------------------

// Object name -> object number ("$index" -> 0, "$workers" -> 1, then every init object).
using ObjectNames = absl::flat_hash_map<std::string, std::size_t>;
// Node name -> node id ("$network" when there is a network section, then the nodes so far).
using NodeNames = absl::flat_hash_map<std::string, std::uint16_t>;

// Why a graph could not be loaded. The display form (`message()`) is the error's text; the debug
// form (`debug()`) tells the kind as well.
class LoadError {
 public:
  enum class Kind : std::uint8_t {
    Io,       // the file could not be read (os_code() holds errno, 0 for non-UTF-8 bytes)
    Json,     // the reader of the graph file refused the text
    Message,  // a plain message of the loader
    Custom,   // a value parser's error, passed on unchanged
  };

  static LoadError io(std::string message, int os_code);
  static LoadError json(base::JsonError error);
  static LoadError message(std::string text);
  static LoadError custom(std::string details);
  static LoadError custom(const quarn_types::CustomError& error) { return custom(error.details); }

  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return text_; }
  int os_code() const noexcept { return os_code_; }
  const std::optional<base::JsonError>& json_error() const noexcept { return json_; }

  // "Message"                                    a plain message, quoted and escaped
  // JsonError { message: "...", line: 1, column: 2 }
  // CustomError { details: "..." }
  // Io { code: 2, message: "..." }
  std::string debug() const;

  bool operator==(const LoadError&) const = default;

 private:
  LoadError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  int os_code_ = 0;
  std::optional<base::JsonError> json_;
};

// The count rule: an init object's first value read as a number. Unsigned integers give their
// value, signed ones when not negative, 128-bit ones their low 64 bits (I128 when not negative);
// every other kind is refused.
std::optional<std::uint64_t> count_of(const quarn_types::CmTypes& value) noexcept;

// A count or the name of a variable. A JSON integer from 0 to 2^64 - 1 is a count; a JSON
// string, whatever it holds, is a variable name ("4" names a variable).
struct Factor {
  std::variant<std::uint64_t, std::string> value;

  Factor() = default;
  Factor(std::uint64_t count) : value(count) {}           // NOLINT(google-explicit-constructor)
  Factor(std::string name) : value(std::move(name)) {}    // NOLINT(google-explicit-constructor)
  Factor(const char* name) : value(std::string(name)) {}  // NOLINT(google-explicit-constructor)

  bool is_count() const noexcept { return value.index() == 0; }
  std::uint64_t count() const { return std::get<0>(value); }
  const std::string& name() const { return std::get<1>(value); }
  bool operator==(const Factor&) const = default;

  // The number this factor stands for: a count as it is, "$workers" the worker count, any other
  // name the first value of the init object of that name by the count rule. A name that is not
  // an object, or an object whose value is no count, is a fatal error; an object without
  // instances is a load error.
  tl::expected<std::uint64_t, LoadError> resolve(const InitObjects& objects, const ObjectNames& names,
                                                 std::uint64_t workers) const;
};

struct ArgInit {
  std::string type;
  std::string value;
  bool operator==(const ArgInit&) const = default;
};

struct InitJson {
  std::string name;
  std::optional<Factor> factor;
  std::vector<ArgInit> args;
  std::optional<std::string> function;
  bool operator==(const InitJson&) const = default;
};

struct PredJson {
  std::string name;
  std::string indexes;
  std::optional<Factor> group_by;
  bool operator==(const PredJson&) const = default;
};

struct ConditionJson {
  std::string operation;
  std::string value;
  std::string value_type;
  bool operator==(const ConditionJson&) const = default;
};

struct ArgJson {
  std::string type;
  std::optional<std::string> value;
  std::optional<ConditionJson> condition;
  std::optional<PredJson> predecessor;
  bool operator==(const ArgJson&) const = default;
};

struct NodeConditionJson {
  std::string operation;
  std::string value;
  std::string value_type;
  std::string function;
  std::vector<ArgJson> args;
  bool operator==(const NodeConditionJson&) const = default;
};

struct LoopJson {
  std::string name;
  std::optional<Factor> factor;
  bool operator==(const LoopJson&) const = default;
};

struct NodeJson {
  std::string name;
  std::optional<Factor> factor;
  std::string function;
  std::optional<LoopJson> loop;
  std::optional<std::vector<ArgJson>> loop_args;
  std::vector<ArgJson> args;
  std::optional<Factor> group_size;
  std::optional<NodeConditionJson> condition;
  std::optional<std::string> priority;
  std::optional<std::string> use_workers;
  bool operator==(const NodeJson&) const = default;
};

struct IndexFunctionJson {
  std::string function;
  std::vector<ArgJson> args;
  bool operator==(const IndexFunctionJson&) const = default;
};

inline constexpr std::uint64_t kDefaultBufferDepth = 128;

struct NetworkConfigJson {
  std::string socket_type;
  Factor num_sockets;
  Factor packet_length;
  Factor frame_packets;  // also read under the key "stream_packets"
  std::uint64_t buffer_depth = kDefaultBufferDepth;
  std::string address;
  Factor start_port;
  std::string extract_packet_func;
  std::string id_function;
  IndexFunctionJson index_function;
  bool operator==(const NetworkConfigJson&) const = default;
};

struct GraphFile {
  std::vector<InitJson> initializations;
  std::vector<NodeJson> nodes;
  std::optional<std::vector<NodeJson>> post_nodes;
  std::optional<NetworkConfigJson> network_config;
  bool operator==(const GraphFile&) const = default;
};

// Reads a whole graph file: white space, one GraphFile, white space. The first error ends
// reading; nothing of the partly read tree is returned.
tl::expected<GraphFile, base::JsonError> read_graph_file(std::string_view text);

// Reads one record of type R as a whole text (for any of the record types above).
template <class R>
tl::expected<R, base::JsonError> read_json(std::string_view text);

}  // namespace quarn_core

template <>
struct fmt::formatter<quarn_core::LoadError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quarn_core::LoadError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

template <>
struct quarn_types::DebugForm<quarn_core::LoadError> {
  static void write(std::string& out, const quarn_core::LoadError& e) { out += e.debug(); }
};
