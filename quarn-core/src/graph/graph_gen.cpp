#include "graph/graph_gen.hpp"

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <new>
#include <span>
#include <stdexcept>
#include <string_view>

#include "base/debug.hpp"
#include "base/fatal.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "graph/func_reg.hpp"
#include "quarn_types/parsers.hpp"
#include "sched/scheduler.hpp"

namespace quarn_core {

using quarn_types::CmTypes;

namespace {

constexpr std::string_view kTarget = "quarn_core::graph_gen";
constexpr std::size_t kMaxNodes = std::size_t{std::numeric_limits<NodeId>::max()} + 1;

tl::unexpected<LoadError> error(std::string text) { return tl::unexpected(LoadError::message(std::move(text))); }

// ---- text helpers -------------------------------------------------------------------------

// The Unicode lower case of a UTF-8 text (full case mapping, no locale). The texts of a graph
// file are valid UTF-8, which the JSON reader guarantees.
std::string unicode_lower(std::string_view text) {
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  int32_t len16 = 0;
  u_strFromUTF8(nullptr, 0, &len16, text.data(), static_cast<int32_t>(text.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string(text);
  std::u16string utf16(static_cast<std::size_t>(len16), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8(utf16.data(), len16, nullptr, text.data(), static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return std::string(text);
  std::u16string lower(utf16.size() * 3 + 1, u'\0');
  status = U_ZERO_ERROR;
  const int32_t lower_len = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), utf16.data(),
                                         static_cast<int32_t>(utf16.size()), "", &status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out(static_cast<std::size_t>(lower_len) * 3 + 1, '\0');
  int32_t out_len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, lower.data(), lower_len, &status);
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<std::size_t>(out_len));
  return out;
}

// An optional sign (both signs when `allow_minus`, else only "+") and one or more ASCII digits,
// within the signed 64-bit range.
std::optional<std::int64_t> parse_integer(std::string_view t, bool allow_minus) noexcept {
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || (allow_minus && t.front() == '-'))) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  // Accumulate negatively so that INT64_MIN is reachable.
  std::int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_sub_overflow(v, c - '0', &v)) return std::nullopt;
  }
  if (negative) return v;
  if (v == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return -v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// ---- index grammar ------------------------------------------------------------------------

// An init object's count as an index (the count rule, and it must fit a signed 64-bit index).
enum class ObjectCount : std::uint8_t { Ok, Missing, Empty, Refused };

ObjectCount object_index(std::string_view name, const LoadContext& ctx, std::int64_t& out) {
  const auto it = ctx.object_names.find(absl::string_view(name.data(), name.size()));
  if (it == ctx.object_names.end() || it->second >= ctx.objects.size()) return ObjectCount::Missing;
  const std::vector<CmTypes>& values = ctx.objects[it->second];
  if (values.empty()) return ObjectCount::Empty;
  const auto n = count_of(values.front());
  if (!n || *n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return ObjectCount::Refused;
  out = static_cast<std::int64_t>(*n);
  return ObjectCount::Ok;
}

// One bound of a range: a literal (inclusive) or an object's count (exclusive as an end).
tl::expected<std::int64_t, LoadError> range_bound(std::string_view text, std::string_view pred_name, bool is_end,
                                                  const LoadContext& ctx) {
  const char* what = is_end ? "end" : "start";
  if (auto v = parse_integer(text, false)) return *v;
  std::int64_t n = 0;
  switch (object_index(text, ctx, n)) {
    case ObjectCount::Ok: return is_end ? n - 1 : n;  // n >= 0, so no overflow
    case ObjectCount::Missing:
      return error(fmt::format("Invalid range {} '{}' in predecessor '{}'", what, text, pred_name));
    case ObjectCount::Empty:
      return error(fmt::format("Range {} '{}' names an init object with no instances", what, text));
    case ObjectCount::Refused: break;
  }
  return error(fmt::format("Range {} '{}' is not a valid non-negative integer", what, text));
}

}  // namespace

tl::expected<std::vector<std::int64_t>, LoadError> parse_indexes(std::string_view text, std::string_view pred_name,
                                                                 LoadContext& ctx) {
  std::vector<std::int64_t> out;
  if (text.find(',') != std::string_view::npos) {
    for (std::string_view piece : split(text, ',')) {
      const std::string_view p = quarn_types::trim_whitespace(piece);
      const auto v = parse_integer(p, true);
      if (!v) return error(fmt::format("Invalid index '{}' in predecessor '{}'", p, pred_name));
      out.push_back(*v);
    }
    return out;
  }
  if (text.find('-') != std::string_view::npos) {
    const std::vector<std::string_view> parts = split(text, '-');
    auto start = range_bound(parts[0], pred_name, false, ctx);
    if (!start) return tl::unexpected(std::move(start.error()));
    auto last = range_bound(parts[1], pred_name, true, ctx);
    if (!last) return tl::unexpected(std::move(last.error()));
    if (*last < *start) return out;
    // start >= 0 and last >= start, so the difference fits.
    const std::uint64_t length = static_cast<std::uint64_t>(*last - *start) + 1;
    // One list never names more instances than a frame can hold.
    if (length > kMaxInstancesPerFrame) {
      return error(fmt::format("Range '{}' in predecessor '{}' holds {} indexes, more than the limit of {}", text,
                               pred_name, length, kMaxInstancesPerFrame));
    }
    if (length > kMaxRangeIndexes - ctx.range_indexes) {
      return error(
          fmt::format("Range '{}' in predecessor '{}' takes the graph past the limit of {} range indexes "
                      "in all",
                      text, pred_name, kMaxRangeIndexes));
    }
    ctx.range_indexes += length;
    out.reserve(length);
    for (std::int64_t i = *start;; ++i) {
      out.push_back(i);
      if (i == *last) break;
    }
    return out;
  }
  if (auto v = parse_integer(text, false)) {
    out.push_back(*v);
    return out;
  }
  std::int64_t n = 0;
  switch (object_index(text, ctx, n)) {
    case ObjectCount::Ok: out.push_back(n); return out;
    case ObjectCount::Missing: return error(fmt::format("Invalid index '{}' in predecessor '{}'", text, pred_name));
    case ObjectCount::Empty: return error(fmt::format("Index ref '{}' names an init object with no instances", text));
    case ObjectCount::Refused: break;
  }
  return error(fmt::format("Index ref '{}' is not a valid non-negative integer", text));
}

std::optional<ConditionOp> parse_condition_op(std::string_view text) noexcept {
  if (text == "Eq") return ConditionOp::Eq;
  if (text == "Neq") return ConditionOp::Neq;
  if (text == "Gt") return ConditionOp::Gt;
  if (text == "Lt") return ConditionOp::Lt;
  return std::nullopt;
}

std::uint8_t parse_priority(const std::optional<std::string>& text) noexcept {
  if (text && *text == "high") return kPriorityHigh;
  if (text && *text == "low") return kPriorityLow;
  return kPriorityNormal;
}

tl::expected<Arg, LoadError> parse_arg(const ArgJson& json, LoadContext& ctx) {
  Arg arg;
  if (json.condition) {
    const auto op = parse_condition_op(json.condition->operation);
    if (!op) return error(fmt::format("Invalid condition operation '{}'", json.condition->operation));
    auto v = quarn_types::string_to_cmtype(json.condition->value_type, json.condition->value);
    if (!v) return tl::unexpected(LoadError::custom(v.error()));
    arg.condition = ArgCondition{*op, std::move(*v)};
  }

  if (json.predecessor) {
    const PredJson& pred = *json.predecessor;
    const auto it = ctx.node_names.find(pred.name);
    if (it == ctx.node_names.end()) return error(fmt::format("Unknown predecessor node '{}'", pred.name));
    const NodeId id = it->second;
    auto indexes = parse_indexes(pred.indexes, pred.name, ctx);
    if (!indexes) return tl::unexpected(std::move(indexes.error()));
    std::optional<std::uint64_t> group_by;
    if (pred.group_by) {
      auto g = pred.group_by->resolve(ctx.objects, ctx.object_names, ctx.workers);
      if (!g) return tl::unexpected(std::move(g.error()));
      group_by = *g;
    }
    auto v = quarn_types::string_to_cmtype(json.type, fmt::to_string(id));
    if (!v) return tl::unexpected(LoadError::custom(v.error()));
    arg.value = std::move(*v);
    arg.predecessor = Predecessor{id, std::move(*indexes), group_by};
  } else if (!json.value) {
    arg.value = CmTypes::None();
  } else {
    const auto it = ctx.object_names.find(*json.value);
    auto v = it != ctx.object_names.end() ? quarn_types::string_to_cmtype(json.type, fmt::to_string(it->second))
                                          : quarn_types::string_to_cmtype(json.type, *json.value);
    if (!v) return tl::unexpected(LoadError::custom(v.error()));
    arg.value = std::move(*v);
  }

  // A reference must name an init object that has a value to give.
  if (const auto k = arg.value.as_ref()) {
    if (*k >= ctx.objects.size()) {
      return error(fmt::format("Argument of type '{}' refers to init object {}, which does not exist", json.type, *k));
    }
    if (ctx.objects[*k].empty()) {
      return error(
          fmt::format("Argument of type '{}' refers to init object {}, which has no instances", json.type, *k));
    }
  }
  return arg;
}

namespace {

tl::expected<std::vector<Arg>, LoadError> parse_args(const std::vector<ArgJson>& list, LoadContext& ctx) {
  std::vector<Arg> out;
  out.reserve(list.size());
  for (const ArgJson& a : list) {
    auto arg = parse_arg(a, ctx);
    if (!arg) return tl::unexpected(std::move(arg.error()));
    out.push_back(std::move(*arg));
  }
  return out;
}

tl::expected<std::uint64_t, LoadError> resolve_or_one(const std::optional<Factor>& f, const LoadContext& ctx) {
  if (!f) return 1;
  return f->resolve(ctx.objects, ctx.object_names, ctx.workers);
}

}  // namespace

tl::expected<Node, LoadError> parse_single_node(const NodeJson& json, LoadContext& ctx) {
  Node node;
  auto args = parse_args(json.args, ctx);
  if (!args) return tl::unexpected(std::move(args.error()));
  node.args = std::move(*args);

  if (json.loop_args) {
    auto loop_args = parse_args(*json.loop_args, ctx);
    if (!loop_args) return tl::unexpected(std::move(loop_args.error()));
    node.loop_args = std::move(*loop_args);
  }

  auto factor = resolve_or_one(json.factor, ctx);
  if (!factor) return tl::unexpected(std::move(factor.error()));
  node.factor = *factor;

  if (json.group_size) {
    auto g = json.group_size->resolve(ctx.objects, ctx.object_names, ctx.workers);
    if (!g) return tl::unexpected(std::move(g.error()));
    node.group_size = *g;
  }

  if (json.loop) {
    auto loop_factor = resolve_or_one(json.loop->factor, ctx);
    if (!loop_factor) return tl::unexpected(std::move(loop_factor.error()));
    node.loop = NodeLoop{json.loop->name, *loop_factor};
  }

  if (json.condition) {
    const NodeConditionJson& c = *json.condition;
    const auto op = parse_condition_op(c.operation);
    if (!op) return error(fmt::format("Invalid condition operation '{}'", c.operation));
    auto value = quarn_types::string_to_cmtype(c.value_type, c.value);
    if (!value) return error(fmt::format("Failed to parse condition value '{}': {}", c.value, value.error().details));
    auto cond_args = parse_args(c.args, ctx);
    if (!cond_args) return tl::unexpected(std::move(cond_args.error()));
    node.condition = NodeCondition{c.function, std::move(*cond_args), std::move(*value), *op};
  }

  node.priority = parse_priority(json.priority);

  if (json.use_workers) {
    auto spec = WorkerRangeSpec::parse(*json.use_workers);
    if (!spec) return error(fmt::format("Invalid use_workers spec '{}': {}", *json.use_workers, spec.error()));
    node.use_workers = *spec;
  }

  node.name = json.name;
  node.function = json.function;
  node.id = 0;
  return node;
}

tl::expected<GraphNetworkConfig, LoadError> parse_network_config(const NetworkConfigJson& json, LoadContext& ctx) {
  const std::string socket_type = unicode_lower(json.socket_type);
  if (socket_type != "udp") {
    return error(fmt::format("Unsupported socket type '{}'. Only 'udp' is currently supported.", socket_type));
  }
  GraphNetworkConfig cfg;
  cfg.socket_type = SocketType::Udp;
  const auto resolve = [&](const Factor& f) { return f.resolve(ctx.objects, ctx.object_names, ctx.workers); };
  auto num_sockets = resolve(json.num_sockets);
  if (!num_sockets) return tl::unexpected(std::move(num_sockets.error()));
  auto packet_length = resolve(json.packet_length);
  if (!packet_length) return tl::unexpected(std::move(packet_length.error()));
  auto frame_packets = resolve(json.frame_packets);
  if (!frame_packets) return tl::unexpected(std::move(frame_packets.error()));
  cfg.num_sockets = *num_sockets;
  cfg.packet_length = *packet_length;
  cfg.frame_packets = *frame_packets;
  cfg.buffer_depth = json.buffer_depth;

  if (const auto it = ctx.object_names.find(json.address); it != ctx.object_names.end()) {
    const std::vector<CmTypes>& values = ctx.objects.at(it->second);
    if (values.empty()) {
      return error(fmt::format("Network address '{}' names an init object with no instances", json.address));
    }
    auto text = values.front().as_string();
    if (!text) return error("Network address must be a String type in init_objects");
    cfg.address = std::move(*text);
  } else {
    cfg.address = json.address;
  }

  auto start_port = resolve(json.start_port);
  if (!start_port) return tl::unexpected(std::move(start_port.error()));
  cfg.start_port = *start_port;
  // The sockets bind consecutive ports from start_port on; all of them must be ports.
  constexpr std::uint64_t kMaxPort = 65535;
  if (cfg.start_port > kMaxPort || (cfg.num_sockets > 0 && cfg.num_sockets - 1 > kMaxPort - cfg.start_port)) {
    return error(fmt::format("Network ports from {} for {} sockets run past port {}", cfg.start_port, cfg.num_sockets,
                             kMaxPort));
  }
  // Every receive buffer holds one packet; no longer datagram can arrive (the 16-bit UDP length
  // counts the 8-byte header too).
  if (cfg.packet_length > kMaxPacketLength) {
    return error(fmt::format("Network packet_length {} is beyond the {} bytes a UDP datagram carries",
                             cfg.packet_length, kMaxPacketLength));
  }

  cfg.extract_packet_func = ctx.registry->find(json.extract_packet_func);
  cfg.id_function = ctx.registry->find(json.id_function);
  IndexFunction index;
  index.function = ctx.registry->find(json.index_function.function);
  auto args = parse_args(json.index_function.args, ctx);
  if (!args) return tl::unexpected(std::move(args.error()));
  index.args = std::move(*args);
  cfg.index_function = std::move(index);

  QUARN_LOG(base::Level::Info, kTarget, "network configuration parsed",
            {{"socket_type", quarn_types::debug_string(cfg.socket_type)},
             {"num_sockets", fmt::to_string(cfg.num_sockets)},
             {"packet_length", fmt::to_string(cfg.packet_length)},
             {"buffer_depth", fmt::to_string(cfg.buffer_depth)},
             {"address", cfg.address},
             {"start_port", fmt::to_string(cfg.start_port)},
             {"extract_packet_func", json.extract_packet_func}});
  return cfg;
}

Node network_node(const GraphNetworkConfig& config) {
  Node n;
  n.id = 0;
  n.name = std::string(kNetworkNodeName);
  n.factor = config.frame_packets;
  n.priority = kPriorityNormal;
  return n;
}

namespace {

tl::expected<void, LoadError> check_name(const NodeJson& json) {
  if (json.name == kNetworkNodeName) {
    return error(fmt::format("Node name '{}' is reserved for the network pseudo-node", kNetworkNodeName));
  }
  return {};
}

}  // namespace

tl::expected<std::vector<Node>, LoadError> parse_post_nodes(const std::vector<NodeJson>& json, LoadContext& ctx) {
  if (json.size() > kMaxNodes) {
    return error(fmt::format("Too many post nodes: a graph holds at most {} post nodes", kMaxNodes));
  }
  std::vector<Node> out;
  out.reserve(json.size());
  for (const NodeJson& j : json) {
    print_debug("Adding post-node: {}", j.name);
    if (auto ok = check_name(j); !ok) return tl::unexpected(std::move(ok.error()));
    auto node = parse_single_node(j, ctx);
    if (!node) return tl::unexpected(std::move(node.error()));
    node->id = static_cast<NodeId>(out.size());
    out.push_back(std::move(*node));
  }
  return out;
}

namespace {

// Res and Dep values name nodes by id; without a predecessor nothing has checked that id yet.
tl::expected<void, LoadError> check_node_refs(const std::vector<Arg>& args, std::size_t node_count,
                                              std::string_view owner) {
  for (const Arg& a : args) {
    const auto id = a.value.as_res() ? a.value.as_res() : a.value.as_dep();
    if (id && *id >= node_count) {
      return error(
          fmt::format("{} has an argument that refers to node {}, but the graph has {} nodes", owner, *id, node_count));
    }
  }
  return {};
}

tl::expected<void, LoadError> check_node_refs(const Node& n, std::size_t node_count, std::string_view kind) {
  const std::string owner = fmt::format("{} '{}'", kind, n.name);
  if (auto r = check_node_refs(n.args, node_count, owner); !r) return r;
  if (n.loop_args) {
    if (auto r = check_node_refs(*n.loop_args, node_count, owner); !r) return r;
  }
  if (n.condition) {
    if (auto r = check_node_refs(n.condition->args, node_count, owner); !r) return r;
  }
  return {};
}

tl::expected<GraphSpec, LoadError> load_text(std::string_view text, std::uint64_t workers,
                                             const FunctionRegistry& registry) {
  auto file = read_graph_file(text);
  if (!file) return tl::unexpected(LoadError::json(std::move(file.error())));

  LoadContext ctx = LoadContext::with_placeholders(workers);
  ctx.registry = &registry;
  if (auto ok = build_init_objects(file->initializations, ctx); !ok) return tl::unexpected(std::move(ok.error()));

  Graph graph;
  if (file->network_config) {
    auto cfg = parse_network_config(*file->network_config, ctx);
    if (!cfg) return tl::unexpected(std::move(cfg.error()));
    graph.set_network_config(*cfg);
  } else {
    QUARN_LOG(base::Level::Debug, kTarget, "no network_config found, skipping network receiver setup");
  }
  if (graph.network_config) {
    ctx.node_names.insert_or_assign(std::string(kNetworkNodeName), NodeId{0});
    graph.add_node(network_node(*graph.network_config));
  }

  if (graph.nodes.size() + file->nodes.size() > kMaxNodes) {
    return error(
        fmt::format("Too many nodes: a graph holds at most {} nodes, \"{}\" included", kMaxNodes, kNetworkNodeName));
  }
  for (const NodeJson& j : file->nodes) {
    if (auto ok = check_name(j); !ok) return tl::unexpected(std::move(ok.error()));
    auto node = parse_single_node(j, ctx);
    if (!node) return tl::unexpected(std::move(node.error()));
    const auto id = static_cast<NodeId>(graph.nodes.size());
    ctx.node_names.insert_or_assign(node->name, id);
    node->id = id;
    graph.add_node(std::move(*node));
  }

  if (file->post_nodes) {
    auto posts = parse_post_nodes(*file->post_nodes, ctx);
    if (!posts) return tl::unexpected(std::move(posts.error()));
    // The key was given: the graph has a post-node list, even an empty one.
    graph.post_nodes.emplace();
    for (Node& p : *posts) graph.add_post_node(std::move(p));
  }

  const std::size_t n = graph.nodes.size();
  for (const Node& node : graph.nodes) {
    if (auto ok = check_node_refs(node, n, "Node"); !ok) return tl::unexpected(std::move(ok.error()));
  }
  if (graph.post_nodes) {
    for (const Node& node : *graph.post_nodes) {
      if (auto ok = check_node_refs(node, n, "Post node"); !ok) return tl::unexpected(std::move(ok.error()));
    }
  }
  if (graph.network_config && graph.network_config->index_function) {
    if (auto ok = check_node_refs(graph.network_config->index_function->args, n, "The network index function"); !ok) {
      return tl::unexpected(std::move(ok.error()));
    }
  }

  return GraphSpec{std::move(graph), std::move(ctx.objects)};
}

tl::expected<GraphSpec, LoadError> read_and_load(std::string_view path, std::uint64_t workers,
                                                 const FunctionRegistry& registry);

}  // namespace

tl::expected<GraphSpec, LoadError> from_json_str(std::string_view text, std::uint64_t workers,
                                                 const FunctionRegistry& registry) {
  return base::fatal_on_exhaustion("Out of memory while loading the graph",
                                   [&] { return load_text(text, workers, registry); });
}

tl::expected<GraphSpec, LoadError> from_json(std::string_view path, std::uint64_t workers,
                                             const FunctionRegistry& registry) {
  return base::fatal_on_exhaustion("Out of memory while loading the graph",
                                   [&] { return read_and_load(path, workers, registry); });
}

namespace {

tl::expected<GraphSpec, LoadError> read_and_load(std::string_view path, std::uint64_t workers,
                                                 const FunctionRegistry& registry) {
  // Only a regular file is read (a FIFO or a device such as /dev/zero would block or never end),
  // and only up to the size limit.
  auto read = base::read_regular_file(path, kMaxGraphFileBytes);
  if (!read) {
    const base::FileError& e = read.error();
    if (e.stage == base::FileError::Stage::Open) {
      return error(fmt::format("Cannot open graph file '{}': {}", path, e.message));
    }
    if (e.stage == base::FileError::Stage::TooLarge) {
      return error(
          fmt::format("Graph file '{}' is larger than the limit of {} bytes (1 GiB)", path, kMaxGraphFileBytes));
    }
    return tl::unexpected(LoadError::io(e.message, e.os_error));
  }
  const std::string text = std::move(*read);
  if (!base::is_valid_utf8(text)) return tl::unexpected(LoadError::io("stream did not contain valid UTF-8", 0));
  return load_text(text, workers, registry);
}

}  // namespace

// ---- compilation ----------------------------------------------------------------------------
using runtime::ArgCacheBuild;
using runtime::NodeCacheEntry;
using runtime::NodeConditionCache;
using runtime::SuccEdge;

bool arg_templates_disabled_by_env() { return std::getenv("QUARN_DISABLE_ARG_TEMPLATES") != nullptr; }

GraphCompiled GraphSpec::compile(const SchedulerImpl& scheduler, const FunctionRegistry& registry) && {
  CompileOptions options;
  options.registry = &registry;
  return compile_graph(
      std::move(*this), [&scheduler](const WorkerRangeSpec* spec) { return scheduler.get_affinity_group(spec); },
      options);
}

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

NodeFunction bind_function(const std::string& name, const FunctionRegistry& registry) {
  const std::optional<NodeFunction> f = registry.find(name);
  if (!f) base::fatal("Function '{}' not found in registry", name);
  return *f;
}

const Node& node_at(std::span<const Node> nodes, std::size_t id, const Node& owner) {
  if (id >= nodes.size()) base::fatal("Node '{}' names predecessor {}, which does not exist", owner.name, id);
  return nodes[id];
}

// The successor list of node x; empty beyond the end of the lists.
std::span<const NodeId> successors_of(const Graph& g, std::size_t x) {
  if (x >= g.successors.size()) return {};
  return g.successors[x];
}

std::uint64_t checked_total(std::uint64_t total, const Node& node) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(total, node.factor, &sum)) {
    base::fatal("Tasks per frame exceed {} at node '{}' (factor {})", std::numeric_limits<std::uint64_t>::max(),
                node.name, node.factor);
  }
  return sum;
}

// The entry of one node, before the flags that look at other nodes.
NodeCacheEntry node_entry(const Graph& g, const Node& node, const InitObjects& objects,
                          const absl::flat_hash_map<NodeId, std::uint64_t>& cond_position,
                          const std::vector<bool>& initial, const FunctionRegistry& registry) {
  print_debug("Creating node cache entry for node {} name {}", node.id, node.name);
  NodeCacheEntry e;
  e.name = node.name;
  e.function_name = node.function;
  e.factor = node.factor;
  e.priority = kPriorityNormal;

  if (node.name == kNetworkNodeName) {
    // The received packets: no arguments, no call; the default function stands in.
    e.node_fn = CmTypes::default_pointer();
    return e;
  }

  const std::size_t n = g.nodes.size();
  runtime::check_arg_references(node.name, node.args, n, objects);
  if (node.condition) runtime::check_arg_references(node.name, node.condition->args, n, objects);

  ArgCacheBuild built = runtime::build_arg_cache(node.args, objects, /*skip_conditioned=*/true, node.name);
  e.pred_index_counts = runtime::pred_index_count_list(built.pred_index_counts);
  e.args = std::move(built.entry);

  if (const auto it = cond_position.find(node.id); it != cond_position.end()) {
    e.cond_index = it->second;
    e.condition_task = true;
  }
  e.initial = initial[node.id];

  e.node_fn = bind_function(node.function, registry);
  if (node.condition) {
    NodeConditionCache c;
    c.args = runtime::build_arg_cache(node.condition->args, objects, /*skip_conditioned=*/false, node.name).entry;
    c.expected = node.condition->value;
    c.condition_fn = bind_function(node.condition->function, registry);
    c.operation = node.condition->operation;
    e.condition = std::move(c);
  }
  return e;
}

// A one-to-one follower of its only result predecessor.
bool is_one_to_one(std::span<const Node> nodes, const Node& node, const NodeCacheEntry& e) {
  if (!e.resolve_on_worker || e.condition_task || node.name == kNetworkNodeName) return false;
  const Arg* only = nullptr;
  std::size_t results = 0;
  for (const Arg& arg : node.args) {
    if (arg.value.is(quarn_types::CmTag::Barrier)) return false;
    if (arg.value.is(quarn_types::CmTag::Res)) {
      ++results;
      only = &arg;
    }
  }
  if (results != 1 || !only->predecessor) return false;
  const Node& pred = node_at(nodes, only->predecessor->node, node);
  return node.factor == pred.factor && node.factor > 1;
}

// Argument templates stay off for a node that reads several predecessor instances through
// one result argument, unless their number is the node's factor.
bool keeps_arg_templates(const Node& node, const NodeCacheEntry& e) {
  if (node.name == kNetworkNodeName) return false;
  return std::none_of(e.args.res_preds.begin(), e.args.res_preds.end(), [&](const runtime::ResPredCache& r) {
    return !r.is_dep && r.indexes.size() >= 2 && r.indexes.size() != node.factor;
  });
}

[[noreturn]] void window_end_fatal(const Node& node, const Node& pred, std::int64_t last) {
  base::fatal(
      "Node '{}' reads predecessor '{}' through a window up to instance {}, beyond the last instance a successor edge "
      "can hold ({})",
      node.name, pred.name, last, runtime::kNoWindow - 2);
}

// The edge from `pred` to `succ`. Every value must fit its 32-bit field as it is: a cut
// factor could become a modulus of 0, a cut window or offset would select other instances, and a
// window below 0 would never match, so that the successor never became ready.
SuccEdge make_edge(const Node& pred, const Node& succ, const NodeCacheEntry& succ_entry,
                   const std::optional<PredWindow>& window, const std::optional<std::uint64_t>& group_by,
                   const std::optional<std::int64_t>& offset) {
  SuccEdge edge;
  if (succ.factor > kU32Max) {
    base::fatal("Node '{}' has factor {}, beyond the largest factor a successor edge holds ({})", succ.name,
                succ.factor, kU32Max);
  }
  edge.modulus = static_cast<std::uint32_t>(succ.factor);
  if (window) {
    const auto [lo, hi] = *window;
    if (lo < 0) {
      base::fatal("Node '{}' reads predecessor '{}' through a window starting at {}; a window must not start below 0",
                  succ.name, pred.name, lo);
    }
    // hi is exclusive, and kNoWindow itself means no window.
    if (hi >= static_cast<std::int64_t>(runtime::kNoWindow)) window_end_fatal(succ, pred, hi - 1);
    edge.lo = static_cast<std::uint32_t>(lo);
    edge.hi = static_cast<std::uint32_t>(hi);
  }
  if (group_by) {
    if (*group_by > kU32Max) {
      base::fatal("Node '{}' groups predecessor '{}' by {}, beyond the largest group a successor edge holds ({})",
                  succ.name, pred.name, *group_by, kU32Max);
    }
    edge.group_div = static_cast<std::uint32_t>(*group_by);
  }
  if (offset) {
    constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
    if (*offset < lo || *offset > hi) {
      base::fatal(
          "Node '{}' reads predecessor '{}' at offset {}, outside the offsets a successor edge holds ({} to {})",
          succ.name, pred.name, *offset, lo, hi);
    }
    edge.offset = static_cast<std::int32_t>(*offset);
    edge.target = true;
  }
  edge.succ = succ.id;
  edge.cond = succ_entry.condition_task;
  edge.one_to_one = succ_entry.one_to_one;
  return edge;
}

}  // namespace

namespace {

// The graph's node ids that the phases below index with must lie inside the node list.
void check_node_ids(const Graph& g) {
  const std::size_t n = g.nodes.size();
  if (g.successors.size() > n) {
    base::fatal("successor lists for {} nodes in a graph of {} nodes", g.successors.size(), n);
  }
  for (const auto& list : g.successors) {
    for (NodeId s : list) {
      if (s >= n) base::fatal("successor {} beyond the {} nodes of the graph", s, n);
    }
  }
  for (NodeId id : g.initial_nodes) {
    if (id >= n) base::fatal("initial node {} beyond the {} nodes of the graph", id, n);
  }
}

// A frame's instances, and each post node's, must fit the tables every frame slot keeps per
// instance.
void check_instance_counts(const Graph& g) {
  std::uint64_t total = 0;
  for (const Node& node : g.nodes) {
    if (node.factor > kMaxInstancesPerFrame - total) {
      base::fatal("Node '{}' (factor {}) takes a frame past the limit of {} instances: the nodes before it hold {}",
                  node.name, node.factor, kMaxInstancesPerFrame, total);
    }
    total += node.factor;
  }
  if (!g.post_nodes) return;
  for (const Node& node : *g.post_nodes) {
    if (node.factor > kMaxInstancesPerFrame) {
      base::fatal("Post node '{}' has factor {}, beyond the limit of {} instances", node.name, node.factor,
                  kMaxInstancesPerFrame);
    }
  }
}

// A node with instances that names a predecessor without any would wait for completions or
// results that never come: its frames could never complete. A node of factor 0 waits for nothing.
void refuse_waits_for_empty_predecessors(std::span<const Node> nodes) {
  for (const Node& node : nodes) {
    if (node.factor == 0) continue;
    auto check = [&](const std::vector<Arg>& args) {
      for (const Arg& arg : args) {
        if (!arg.predecessor) continue;
        const Node& pred = node_at(nodes, arg.predecessor->node, node);
        if (pred.factor != 0) continue;
        base::fatal("Node '{}' waits for predecessor '{}', which has no instances (factor 0)", node.name, pred.name);
      }
    };
    check(node.args);
    if (node.condition) check(node.condition->args);
  }
}

// The entries, each with its argument caches, bound functions, condition position and initial flag.
std::vector<NodeCacheEntry> build_node_entries(const Graph& g, const InitObjects& objects,
                                               const FunctionRegistry& registry) {
  std::vector<bool> initial(g.nodes.size(), false);
  for (NodeId id : g.initial_nodes) initial[id] = true;
  // Positions in the walk of the condition nodes: the walk `get_condition_indexes` makes.
  absl::flat_hash_map<NodeId, std::uint64_t> cond_position;
  for (NodeId id : g.condition_nodes) cond_position.emplace(id, cond_position.size());

  std::vector<NodeCacheEntry> cache;
  cache.reserve(g.nodes.size());
  for (const Node& node : g.nodes) cache.push_back(node_entry(g, node, objects, cond_position, initial, registry));
  return cache;
}

// Successor counts and where single tasks resolve their successors. Conditions are evaluated where
// completions are resolved in batches, so a node that releases a condition node of either kind (a
// node condition, or a condition on one of its arguments) resolves there: every release of a
// condition node has its condition evaluated, whichever path made it.
void set_successor_counts_and_resolution(const Graph& g, std::vector<NodeCacheEntry>& cache) {
  for (std::size_t x = 0; x < cache.size(); ++x) {
    const std::span<const NodeId> succs = successors_of(g, x);
    cache[x].successor_count = succs.size();
    cache[x].resolve_on_worker = std::none_of(succs.begin(), succs.end(), [&](NodeId s) {
      const Node& succ = g.nodes[s];
      return succ.condition.has_value() ||
             std::any_of(succ.args.begin(), succ.args.end(), [](const Arg& a) { return a.condition.has_value(); });
    });
  }
}

// Results that some node reads, through its arguments or its node condition's arguments.
// A node that reads a result only in its condition is not a successor of that predecessor, and
// the result must be kept all the same, or the condition would wait for it forever.
void mark_stored_results(std::span<const Node> nodes, std::vector<NodeCacheEntry>& cache) {
  for (const Node& reader : nodes) {
    auto mark = [&](const std::vector<Arg>& args) {
      for (const Arg& arg : args) {
        if (!arg.value.is(quarn_types::CmTag::Res) || !arg.predecessor) continue;
        cache[node_at(nodes, arg.predecessor->node, reader).id].store_result = true;
      }
    };
    mark(reader.args);
    if (reader.condition) mark(reader.condition->args);
  }
}

// One-to-one followers, priorities and worker groups.
void set_dispatch_fields(std::span<const Node> nodes, std::vector<NodeCacheEntry>& cache,
                         AffinityLookup affinity_group) {
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    const Node& node = nodes[k];
    NodeCacheEntry& e = cache[k];
    e.one_to_one = is_one_to_one(nodes, node, e);
    e.priority = node.priority;
    e.affinity_group = affinity_group(node.use_workers ? &*node.use_workers : nullptr);
  }
}

// Result records, argument templates and argument forms.
void build_result_records_and_templates(std::span<const Node> nodes, std::vector<NodeCacheEntry>& cache,
                                        bool templates_disabled) {
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    const Node& node = nodes[k];
    NodeCacheEntry& e = cache[k];
    e.args.res_preds = runtime::build_res_preds(node, node.args, /*skip_conditioned=*/true, nodes);
    if (node.condition && e.condition) {
      e.condition->args.res_preds =
          runtime::build_res_preds(node, node.condition->args, /*skip_conditioned=*/false, nodes);
    }
    e.use_arg_templates = !templates_disabled && keeps_arg_templates(node, e);
    e.arg_form = node.name == kNetworkNodeName ? runtime::ArgForm::Gathered : runtime::arg_form_of(e.args);
  }
}

struct PredTables {
  PredTable<PredWindow> windows;
  PredTable<std::uint64_t> group_by;
  PredTable<std::int64_t> offsets;
};

// Predecessor tables, each predecessor read through the argument that its dependency count
// comes from.
PredTables build_pred_tables(std::span<const Node> nodes) {
  PredTables t{PredTable<PredWindow>(nodes.size()), PredTable<std::uint64_t>(nodes.size()),
               PredTable<std::int64_t>(nodes.size())};
  for (const Node& node : nodes) {
    for (const CountedPredecessor& cp : counted_predecessors(node)) {
      const Node& pred = node_at(nodes, cp.pred, node);
      const Predecessor& p = *cp.arg->predecessor;
      const std::vector<std::int64_t>& idx = p.indexes;
      if (!idx.empty() && (p.group_by || is_contiguous_window(idx, node.factor, pred.factor))) {
        const auto [lo, hi] = std::minmax_element(idx.begin(), idx.end());
        if (*hi == std::numeric_limits<std::int64_t>::max()) window_end_fatal(node, pred, *hi);
        // Instances beyond the predecessor's factor never complete: the node would wait forever.
        if (!p.group_by && *hi >= 0 && static_cast<std::uint64_t>(*hi) >= pred.factor) {
          base::fatal("Node '{}' reads predecessor '{}' through the window {}-{}, beyond its {} instances", node.name,
                      pred.name, *lo, *hi, pred.factor);
        }
        t.windows.set(node.id, pred.id, PredWindow{*lo, *hi + 1});
      }
      if (p.group_by) t.group_by.set(node.id, pred.id, *p.group_by);
      // A barrier waits for its whole window or group; it never reads a single instance.
      if (!p.group_by && !cp.barrier && node.factor >= 2 && node.factor == pred.factor && idx.size() == 1) {
        t.offsets.set(node.id, pred.id, idx.front());
      }
    }
  }
  return t;
}

// The successor arena: every node's edges in the order of its successor list, one run per node.
runtime::SuccessorArena build_successor_arena(const Graph& g, const std::vector<NodeCacheEntry>& cache,
                                              const PredTables& t) {
  const std::span<const Node> nodes(g.nodes);
  runtime::SuccessorArena arena;
  std::size_t edge_total = 0;
  for (const auto& list : g.successors) edge_total += list.size();
  if (edge_total > kU32Max) base::fatal("{} successor edges exceed the {} an arena holds", edge_total, kU32Max);
  arena.edges.reserve(edge_total);
  arena.ranges.reserve(nodes.size());
  for (std::size_t x = 0; x < nodes.size(); ++x) {
    const auto start = static_cast<std::uint32_t>(arena.edges.size());
    for (NodeId s : successors_of(g, x)) {
      arena.edges.push_back(
          make_edge(nodes[x], nodes[s], cache[s], t.windows[s][x], t.group_by[s][x], t.offsets[s][x]));
    }
    arena.ranges.emplace_back(start, static_cast<std::uint32_t>(arena.edges.size()));
  }
  return arena;
}

// Nodes whose releases by a complete count need no look at their inputs. The count of such a
// node is one word for all its instances, and it is exactly the sum of its predecessors' factors,
// each predecessor counting through one edge without a fixed offset or a group: so the decrement
// that takes the count from the amount it subtracts to 0 comes after every instance of every
// predecessor has completed, and each stores its result before it counts. A graph with a
// condition anywhere is left out, since an instance that did not run must be seen as skipped by
// its readers; so are barrier nodes (their groups count on their own), one-to-one followers
// (released by arrivals, not the count), and readers of the network node (its packets are
// stored by admission).
// An edge whose index window leaves out some of its predecessor's instances needs no test of its
// own. Through an edge without offset or group, each instance of the predecessor inside the
// window decrements the count once per frame and the others not at all; so with such an edge
// among them the decrements of a frame add up to less than the sum of the factors. A count equal
// to that sum then never reaches 0: the release that skips the look never happens, and the
// node's last instance is never released (the runtime refuses such a graph when it is built,
// unless the node loops). What the mark changes besides, the exact count, rests only on the
// count going down, without target decrements or re-arms, which a window does not change.
void mark_inputs_follow_count(const Graph& g, const runtime::SuccessorArena& arena,
                              const std::vector<std::uint64_t>& dep_counts, std::vector<NodeCacheEntry>& cache) {
  const std::span<const Node> nodes(g.nodes);
  if (std::any_of(cache.begin(), cache.end(), [](const NodeCacheEntry& e) { return e.condition_task; })) return;
  // Per node: the sum of its predecessors' factors over plain edges, and whether any edge is not.
  std::vector<std::uint64_t> counted(nodes.size(), 0);
  std::vector<std::uint8_t> plain(nodes.size(), 1);
  std::vector<std::uint8_t> fed(nodes.size(), 0);  // some edge leads into it
  for (std::size_t x = 0; x < nodes.size(); ++x) {
    for (const runtime::SuccEdge& e : arena.edges_of(x)) {
      if (e.succ >= nodes.size()) continue;
      fed[e.succ] = 1;
      if (e.target || e.group_div != 0 || nodes[x].name == kNetworkNodeName) {
        plain[e.succ] = 0;
        continue;
      }
      counted[e.succ] += nodes[x].factor;
    }
  }
  for (std::size_t s = 0; s < nodes.size(); ++s) {
    const Node& node = nodes[s];
    const NodeCacheEntry& e = cache[s];
    if (!fed[s] || !plain[s] || e.one_to_one || node.name == kNetworkNodeName || s >= dep_counts.size()) continue;
    if (node.group_size && *node.group_size != 0 && *node.group_size < node.factor) continue;
    bool reads_fed = true;
    for (const Arg& arg : node.args) {
      if (arg.value.is(quarn_types::CmTag::Barrier)) reads_fed = false;
      if (!arg.value.is(quarn_types::CmTag::Res) || !arg.predecessor) continue;
      // Each predecessor it reads must be one of those that count.
      const std::size_t p = arg.predecessor->node;
      const auto edges = arena.edges_of(p);
      if (std::none_of(edges.begin(), edges.end(), [&](const runtime::SuccEdge& x) { return x.succ == s; })) {
        reads_fed = false;
      }
    }
    if (reads_fed && counted[s] == dep_counts[s]) cache[s].inputs_follow_count = true;
  }
}

struct FrameTotals {
  std::uint64_t tasks = 0;
  std::uint64_t cond_tasks = 0;
  std::uint64_t max_factor = 1;
};

// Tasks per frame (neither initial nor condition tasks), condition tasks per frame, largest factor.
FrameTotals frame_totals(std::span<const Node> nodes, const std::vector<NodeCacheEntry>& cache) {
  FrameTotals t;
  t.max_factor = nodes.empty() ? 1 : 0;
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    const Node& node = nodes[k];
    if (cache[k].condition_task) {
      t.cond_tasks = checked_total(t.cond_tasks, node);
    } else if (!cache[k].initial) {
      t.tasks = checked_total(t.tasks, node);
    }
    t.max_factor = std::max(t.max_factor, node.factor);
  }
  return t;
}

GraphCompiled compile_phases(GraphSpec spec, AffinityLookup affinity_group, const CompileOptions& options) {
  const Graph& g = spec.graph;
  const std::span<const Node> nodes(g.nodes);
  check_node_ids(g);
  check_instance_counts(g);
  refuse_waits_for_empty_predecessors(nodes);

  std::vector<NodeCacheEntry> cache = build_node_entries(g, spec.init_objects, *options.registry);
  set_successor_counts_and_resolution(g, cache);
  mark_stored_results(nodes, cache);
  set_dispatch_fields(nodes, cache, affinity_group);
  build_result_records_and_templates(nodes, cache,
                                     options.arg_templates_disabled.value_or(arg_templates_disabled_by_env()));
  PredTables tables = build_pred_tables(nodes);
  runtime::SuccessorArena arena = build_successor_arena(g, cache, tables);
  const FrameTotals totals = frame_totals(nodes, cache);
  std::vector<std::uint64_t> dep_counts = g.dependency_count_vec();
  mark_inputs_follow_count(g, arena, dep_counts, cache);

  GraphCompiled out;
  out.dep_counts = std::move(dep_counts);
  out.node_cache = std::move(cache);
  out.successor_arena = std::move(arena);
  out.pred_windows = std::move(tables.windows);
  out.pred_group_by = std::move(tables.group_by);
  out.pred_offsets = std::move(tables.offsets);
  out.total_tasks_per_frame = totals.tasks;
  out.total_cond_tasks_per_frame = totals.cond_tasks;
  out.max_factor = totals.max_factor;
  out.node_count = nodes.size();
  out.graph = std::move(spec.graph);
  out.objects = std::move(spec.init_objects);
  return out;
}

}  // namespace

GraphCompiled compile_graph(GraphSpec spec, AffinityLookup affinity_group, const CompileOptions& options) {
  return base::fatal_on_exhaustion("Out of memory while compiling the graph",
                                   [&] { return compile_phases(std::move(spec), affinity_group, options); });
}

}  // namespace quarn_core
