/*
 * Exercises the JSON graph loader: from_json for files and from_json_str for text, together with
 * its parts. These are the network section and its "$network" pseudo-node, node, argument and
 * post-node parsing, the index grammar of parse_indexes, and Factor::resolve. Fixture files cover
 * whole graphs and their error messages. The other tests build JSON with the nodes_graph and
 * network helpers and compare either the loaded Graph or the exact error text. Load failures come
 * back as an error value with a kind, a message and a debug form, while counts that cannot be
 * resolved throw base::FatalError, which fatal_of turns into its message.
 */
#include "graph/graph_gen.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>

#include <quarn_testing/files.hpp>
#include <quarn_testing/graphs.hpp>
#include <quarn_testing/log_events.hpp>
#include <quarn_testing/thrown.hpp>
#include "base/fatal.hpp"
#include "base/log.hpp"
#include "graph/func_reg.hpp"

namespace quarn_core {
namespace {

using quarn_types::CmTypes;
using quarn_types::debug_string;

using quarn_testing::fixture;
using quarn_testing::load_error;
using quarn_testing::LogEvent;
using ::testing::Contains;

// Runs body and returns the message of the base::FatalError it throws, so fatal paths can be
// compared as plain strings.
std::string fatal_of(const std::function<void()>& body) {
  return quarn_testing::message_thrown<base::FatalError>(body);
}

// Wraps a nodes array in a document with one init object n holding Usize 4. The ArgumentValues
// test shows that n becomes init object 2. extra is pasted straight after the nodes array, so it
// must begin with a comma, as network() output does.
std::string nodes_graph(std::string_view nodes, std::string_view extra = "") {
  return fmt::format(R"({{"initializations": [{{"name": "n", "args": [{{"type": "usize", "value": "4"}}]}}],
                         "nodes": {}{}}})",
                     nodes, extra);
}

// A network section (as `, "network_config": {...}`) with some keys replaced; an empty
// replacement leaves the key out.
std::string network(const std::map<std::string, std::string>& over = {}) {
  // A complete, valid UDP section with frame_packets 8. That is why the "$network" pseudo-node in
  // PseudoNodeComesFirst has factor 8.
  const std::vector<std::pair<std::string, std::string>> defaults = {
      {"socket_type", R"("udp")"},
      {"num_sockets", "2"},
      {"packet_length", "64"},
      {"frame_packets", "8"},
      {"address", R"("0.0.0.0")"},
      {"start_port", "9000"},
      {"extract_packet_func", R"("noop")"},
      {"id_function", R"("noop")"},
      {"index_function", R"({"function": "noop", "args": []})"},
  };
  std::string body;
  for (const auto& [key, value] : defaults) {
    const auto it = over.find(key);
    // An override replaces a default's value but cannot add a key that has no default. The Table
    // test splices stream_packets in by hand for that reason.
    const std::string& v = it == over.end() ? value : it->second;
    if (v.empty()) continue;
    // Only the first key written gets no leading ", ", so skipping keys never leaves a stray
    // comma.
    body += fmt::format(R"({}"{}": {})", body.empty() ? "" : ", ", key, v);
  }
  return fmt::format(R"(, "network_config": {{{}}})", body);
}

// ---- fixtures ---------------------------------------------------------------------------------

TEST(GraphLoading, MinimalFile) {
  // The capture collects the debug line that the loader emits when the file has no network
  // section.
  base::LogCapture cap;
  auto spec = from_json(fixture("minimal.json"), 4);
  ASSERT_TRUE(spec) << spec.error().message();
  const Graph& g = spec->graph;
  ASSERT_EQ(g.nodes.size(), 1u);
  EXPECT_EQ(g.nodes[0].id, 0);
  EXPECT_EQ(g.nodes[0].name, "src");
  EXPECT_EQ(g.nodes[0].factor, 1u);
  EXPECT_FALSE(g.post_nodes);
  EXPECT_FALSE(g.network_config);
  // Even this one-node file yields two init_objects entries.
  EXPECT_EQ(spec->init_objects.size(), 2u);
  EXPECT_THAT(cap.events(), Contains(LogEvent(base::Level::Debug, "quarn_core::graph_gen",
                                              "no network_config found, skipping network receiver setup")));
}

TEST(GraphLoading, ArrayShapeNode) {
  auto spec = from_json(fixture("array_node.json"), 4);
  ASSERT_TRUE(spec) << spec.error().message();
  const Graph& g = spec->graph;
  ASSERT_EQ(g.nodes.size(), 2u);
  EXPECT_EQ(g.nodes[0].factor, 2u);
  EXPECT_EQ(g.nodes[0].priority, kPriorityHigh);
  ASSERT_TRUE(g.nodes[1].args[0].predecessor);
  EXPECT_EQ(g.nodes[1].args[0].predecessor->indexes, (std::vector<std::int64_t>{0, 1}));
  // The argument's value is the predecessor's node id, Res(0), while the predecessor record keeps
  // the list of indexes.
  EXPECT_EQ(debug_string(g.nodes[1].args[0].value), "Res(0)");
}

TEST(GraphLoading, ChainPrintsAsExpected) {
  auto spec = from_json(fixture("chain.json"), 4);
  ASSERT_TRUE(spec) << spec.error().message();
  // graph_text prints each node as id, quoted name and factor, then the post nodes, the initial
  // nodes and the successor lists. Here only A has no predecessor.
  EXPECT_EQ(spec->graph.graph_text(),
            "Graph:\n"
            "  0: \"A\" (8)\n"
            "  1: \"B\" (4)\n"
            "  2: \"C\" (4)\n"
            "No post nodes.\n"
            "Initial Nodes: [0]\n"
            "Successors: [[1], [2]]\n");
  EXPECT_EQ(spec->graph.nodes[1].args[0].predecessor->indexes, (std::vector<std::int64_t>{0, 1, 2, 3}));
  EXPECT_EQ(spec->graph.nodes[2].args[0].predecessor->indexes, (std::vector<std::int64_t>{0}));
  // The example graph that `make run` uses is the same chain.
  auto example = from_json(quarn_testing::source_path("examples/chain.json"), 4);
  ASSERT_TRUE(example) << example.error().message();
  EXPECT_EQ(example->graph.graph_text(), spec->graph.graph_text());
}

TEST(GraphLoading, FullFile) {
  base::LogCapture cap;
  // Loaded with 6 workers, and init_objects has 6 entries.
  auto spec = from_json(fixture("full.json"), 6);
  ASSERT_TRUE(spec) << spec.error().message();
  const Graph& g = spec->graph;
  const auto& objs = spec->init_objects;
  ASSERT_EQ(objs.size(), 6u);
  EXPECT_EQ(debug_string(objs[4]), "[F64(0.5), F64(0.5), F64(0.5)]");
  EXPECT_EQ(debug_string(objs[5]), "[None, None]");

  // Network section and its pseudo-node.
  ASSERT_TRUE(g.network_config);
  const GraphNetworkConfig& net = *g.network_config;
  EXPECT_EQ(net.socket_type, SocketType::Udp);
  EXPECT_EQ(net.address, "127.0.0.1");
  EXPECT_EQ(net.frame_packets, 4u);
  EXPECT_EQ(net.num_sockets, 2u);
  EXPECT_EQ(net.packet_length, 1024u);
  EXPECT_EQ(net.start_port, 9000u);
  EXPECT_EQ(net.buffer_depth, 128u);
  EXPECT_EQ(net.extract_packet_func, find_function("noop"));
  EXPECT_FALSE(net.id_function);  // "frame_id" is not in the registry
  ASSERT_TRUE(net.index_function);
  EXPECT_EQ(net.index_function->function, find_function("noop"));
  EXPECT_EQ(debug_string(net.index_function->args.at(0).value), "Ref(0)");
  // Four nodes: the "$network" pseudo-node at id 0 followed by the three nodes of the file.
  ASSERT_EQ(g.nodes.size(), 4u);
  EXPECT_EQ(g.nodes[0].name, "$network");
  EXPECT_EQ(g.nodes[0].factor, 4u);
  // The pseudo-node has no function name and no arguments. Its factor 4 equals the section's
  // frame_packets.
  EXPECT_EQ(g.nodes[0].function, "");
  EXPECT_TRUE(g.nodes[0].args.empty());

  const Node& decode = g.nodes[1];
  EXPECT_EQ(decode.factor, 4u);
  EXPECT_EQ(decode.args[0].predecessor->node, 0);
  EXPECT_EQ(decode.args[0].predecessor->indexes, (std::vector<std::int64_t>{0, 1, 2, 3}));  // 0-n, n exclusive
  EXPECT_EQ(debug_string(decode.args[1].value), "Ref(4)");
  EXPECT_EQ(decode.priority, kPriorityHigh);
  ASSERT_TRUE(decode.use_workers);
  EXPECT_EQ(*decode.use_workers, WorkerRangeSpec::range(WorkerRange{0, 2}));

  const Node& filter = g.nodes[2];
  EXPECT_EQ(filter.group_size, std::optional<std::uint64_t>(1));
  // A negative index is kept as written in a predecessor list.
  EXPECT_EQ(filter.args[0].predecessor->indexes, (std::vector<std::int64_t>{0, -1}));
  EXPECT_EQ(filter.args[0].predecessor->group_by, std::optional<std::uint64_t>(2));
  ASSERT_TRUE(filter.args[1].condition);
  EXPECT_EQ(filter.args[1].condition->operation, ConditionOp::Gt);
  EXPECT_EQ(debug_string(filter.args[1].condition->value), "I32(0)");
  EXPECT_EQ(debug_string(filter.args[1].value), "I32(7)");
  ASSERT_TRUE(filter.condition);
  EXPECT_EQ(filter.condition->function, "noop");
  EXPECT_EQ(filter.condition->operation, ConditionOp::Eq);
  EXPECT_EQ(debug_string(filter.condition->value), "Bool(true)");
  EXPECT_EQ(debug_string(filter.condition->args.at(0).value), "Ref(1)");
  ASSERT_TRUE(filter.loop);
  EXPECT_EQ(filter.loop->name, "refine");
  EXPECT_EQ(filter.loop->factor, 3u);
  EXPECT_EQ(debug_string(filter.loop_args->at(0).value), "Dep(1)");
  EXPECT_EQ(filter.priority, kPriorityLow);
  // A bare number in use_workers reads as a worker count, while the decode node's range form reads
  // as WorkerRange{0, 2}.
  EXPECT_EQ(*filter.use_workers, WorkerRangeSpec::count(2));

  const Node& sink = g.nodes[3];
  EXPECT_EQ(debug_string(sink.args[0].value), "Barrier(\"2\")");
  EXPECT_EQ(debug_string(sink.args[1].value), "Ref(5)");

  // No node is initial: decode is fed by "$network", and each later node is fed by the one before
  // it.
  EXPECT_EQ(g.initial_nodes, std::vector<NodeId>{});
  EXPECT_EQ(g.successors, (std::vector<std::vector<NodeId>>{{1}, {2}, {3}}));
  EXPECT_EQ(g.condition_nodes.size(), 1u);
  EXPECT_TRUE(g.condition_nodes.contains(2));
  // The single entry {1} matches filter, the only condition node, whose args[1] carries the
  // argument condition.
  EXPECT_EQ(g.get_condition_indexes(), (std::vector<std::vector<std::size_t>>{{1}}));

  ASSERT_TRUE(g.post_nodes);
  ASSERT_EQ(g.post_nodes->size(), 2u);
  EXPECT_EQ((*g.post_nodes)[0].name, "report");
  // Post-node ids count from 0 within the post-node list, separately from the main graph's ids.
  EXPECT_EQ((*g.post_nodes)[1].id, 1);
  EXPECT_EQ((*g.post_nodes)[1].function, "flush_all");  // bound only when the post nodes run

  // The network section is announced with its fields.
  EXPECT_THAT(cap.events(),
              Contains(LogEvent(base::Level::Info, "quarn_core::graph_gen", "network configuration parsed",
                                {{"socket_type", "Udp"},
                                 {"num_sockets", "2"},
                                 {"packet_length", "1024"},
                                 {"buffer_depth", "128"},
                                 {"address", "127.0.0.1"},
                                 {"start_port", "9000"},
                                 {"extract_packet_func", "noop"}})));
}

// Names a fixture under the fixture directory and the exact message its load must fail with.
struct FileErrorCase {
  const char* file;
  const char* message;
};

class ErrorFixture : public ::testing::TestWithParam<FileErrorCase> {};

// Every fixture listed below must fail to load with its own message. JSON syntax and schema
// failures carry a line and a column, and semantic failures carry plain text.
TEST_P(ErrorFixture, FailsWithItsMessage) {
  auto spec = from_json(fixture(GetParam().file), 4);
  ASSERT_FALSE(spec);
  EXPECT_EQ(spec.error().message(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ErrorFixture,
    ::testing::Values(
        FileErrorCase{"errors/empty.json", "end of input while parsing a value at line 2 column 1"},
        FileErrorCase{"errors/duplicate_field.json", "duplicate field `name` at line 1 column 34"},
        FileErrorCase{"errors/missing_name.json", "missing field `name` at line 1 column 44"},
        FileErrorCase{"errors/truncated.json", "end of input while parsing an array at line 2 column 1"},
        FileErrorCase{"errors/forward_reference.json", "Unknown predecessor node 'b'"},
        FileErrorCase{"errors/reserved_name.json", "Node name '$network' is reserved for the network pseudo-node"},
        FileErrorCase{"errors/tcp_socket.json", "Unsupported socket type 'tcp'. Only 'udp' is currently supported."},
        FileErrorCase{"errors/port_range.json", "Network ports from 65533 for 4 sockets run past port 65535"}));

// ---- files and paths --------------------------------------------------------------------------

TEST(GraphLoading, FileErrors) {
  // A path that cannot be opened gives the system error text after the path. The debug form is
  // that same message in quotes.
  auto missing = from_json("/nonexistent/graph.json", 4);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Cannot open graph file '/nonexistent/graph.json': No such file or directory");
  EXPECT_EQ(missing.error().debug(), "\"Cannot open graph file '/nonexistent/graph.json': No such file or directory\"");

  // The string is 11 bytes with a NUL after "graph". It is rejected as a file name, and the
  // message repeats the name as given.
  const std::string with_nul("graph\0.json", 11);
  auto nul = from_json(with_nul, 4);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(),
            fmt::format("Cannot open graph file '{}': file name contained an unexpected NUL byte", with_nul));

  // A directory can be named as a graph file, but the load fails with an Io error. The debug form
  // shows the OS error code 21 next to the message.
  auto dir = from_json(fixture("errors"), 4);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().kind(), LoadError::Kind::Io);
  EXPECT_EQ(dir.error().message(), "Is a directory");
  EXPECT_EQ(dir.error().debug(), "Io { code: 21, message: \"Is a directory\" }");

  // Writes a file whose JSON string holds the byte 0xff, which is invalid UTF-8. The load reports
  // it as an Io error, not a JSON error.
  const std::string bad = ::testing::TempDir() + "/graph_not_utf8.json";
  {
    std::ofstream out(bad, std::ios::binary);
    out << "{\"nodes\": [], \"x\": \"\xff\"}";
  }
  auto not_utf8 = from_json(bad, 4);
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().kind(), LoadError::Kind::Io);
  EXPECT_EQ(not_utf8.error().message(), "stream did not contain valid UTF-8");
}

TEST(GraphLoading, ErrorKindsAndDebugForms) {
  // An empty object lacks the required nodes field. It is a Json kind error whose debug form
  // separates message, line and column, and formatting the error prints just its message.
  auto json = from_json_str("{}", 4);
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().kind(), LoadError::Kind::Json);
  EXPECT_EQ(json.error().message(), "missing field `nodes` at line 1 column 3");
  EXPECT_EQ(json.error().debug(), "JsonError { message: \"missing field `nodes`\", line: 1, column: 3 }");
  EXPECT_EQ(fmt::format("{}", json.error()), json.error().message());

  // A value that its declared type cannot parse gives a Custom kind error, with no position
  // information.
  auto custom =
      from_json_str(nodes_graph(R"([{"name": "a", "function": "noop", "args": [{"type": "i8", "value": "x"}]}])"), 4);
  ASSERT_FALSE(custom);
  EXPECT_EQ(custom.error().kind(), LoadError::Kind::Custom);
  EXPECT_EQ(custom.error().message(), "invalid i8: 'x'");
  EXPECT_EQ(custom.error().debug(), "CustomError { details: \"invalid i8: 'x'\" }");
}

// ---- network section -------------------------------------------------------------------------

TEST(NetworkSection, PseudoNodeComesFirst) {
  // The "$network" pseudo-node takes id 0 and factor 8 from frame_packets, so the first node of
  // the file becomes id 1. It can be named as a predecessor like any node.
  auto spec = from_json_str(
      nodes_graph(
          R"([{"name": "a", "function": "noop", "args": [{"type": "$res", "predecessor": {"name": "$network", "indexes": "0-7"}}]}])",
          network()),
      4);
  ASSERT_TRUE(spec) << spec.error().message();
  const Graph& g = spec->graph;
  ASSERT_EQ(g.nodes.size(), 2u);
  EXPECT_EQ(g.nodes[0].id, 0);
  EXPECT_EQ(g.nodes[0].name, "$network");
  EXPECT_EQ(g.nodes[0].factor, 8u);
  EXPECT_EQ(g.nodes[0].priority, kPriorityNormal);
  EXPECT_EQ(g.nodes[1].id, 1);
  EXPECT_TRUE(g.initial_nodes.empty());  // neither "$network" nor a node fed by it
  EXPECT_EQ(g.successors, (std::vector<std::vector<NodeId>>{{1}}));
}

// Cases with an empty message must load, and the rest must fail with exactly that message. Socket
// types match without regard to case but are not trimmed, and the message shows them in lower case
// (TCP as tcp, ÜDP as üdp). start_port + num_sockets − 1 must stay at or below 65535: 65535 with 1
// socket passes, but 65535 with 2 fails. 65536 fails even with 0 sockets, and a socket count of
// 2^64 − 1 is reported without wrapping. packet_length may be at most 65527.
TEST(NetworkSection, Table) {
  struct Case {
    std::map<std::string, std::string> over;
    std::string message;  // "" when it loads
  };
  // An address that names an init object must name a String one, so "n" (a usize) fails, while
  // text that names no object is taken as it stands. The index function's $res may neither name
  // "$network" as a predecessor nor refer to a node id outside the graph, which here holds only
  // "$network".
  const Case cases[] = {
      {{{"socket_type", R"("UDP")"}}, ""},
      {{{"socket_type", R"("uDp")"}}, ""},
      {{{"socket_type", R"(" udp")"}}, "Unsupported socket type ' udp'. Only 'udp' is currently supported."},
      {{{"socket_type", R"("TCP")"}}, "Unsupported socket type 'tcp'. Only 'udp' is currently supported."},
      {{{"socket_type", R"("ÜDP")"}}, "Unsupported socket type 'üdp'. Only 'udp' is currently supported."},
      {{{"frame_packets", ""}, {"stream_packets", "8"}}, ""},
      {{{"address", R"("n")"}}, "Network address must be a String type in init_objects"},
      {{{"address", R"("not-an-object")"}}, ""},
      {{{"start_port", "65535"}, {"num_sockets", "1"}}, ""},
      {{{"start_port", "65535"}, {"num_sockets", "2"}}, "Network ports from 65535 for 2 sockets run past port 65535"},
      {{{"start_port", "65536"}, {"num_sockets", "0"}}, "Network ports from 65536 for 0 sockets run past port 65535"},
      {{{"start_port", "1"}, {"num_sockets", "18446744073709551615"}},
       "Network ports from 1 for 18446744073709551615 sockets run past port 65535"},
      {{{"packet_length", "65527"}}, ""},
      {{{"packet_length", "65528"}}, "Network packet_length 65528 is beyond the 65527 bytes a UDP datagram carries"},
      {{{"packet_length", "18446744073709551615"}},
       "Network packet_length 18446744073709551615 is beyond the 65527 bytes a UDP datagram carries"},
      {{{"index_function",
         R"({"function": "noop", "args": [{"type": "$res", "predecessor": {"name": "$network", "indexes": "0"}}]})"}},
       "Unknown predecessor node '$network'"},
      {{{"index_function", R"({"function": "noop", "args": [{"type": "$ref", "value": "99"}]})"}},
       "Argument of type '$ref' refers to init object 99, which does not exist"},
      {{{"index_function", R"({"function": "noop", "args": [{"type": "$res", "value": "3"}]})"}},
       "The network index function has an argument that refers to node 3, but the graph has 1 nodes"},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> over = c.over;
    std::string extra;
    // stream_packets has no default key in network(), so it is taken out of the overrides and
    // inserted by hand.
    if (const auto it = over.find("stream_packets"); it != over.end()) {
      extra = fmt::format(R"(, "stream_packets": {})", it->second);
      over.erase(it);
    }
    std::string net = network(over);
    // net ends with the section's closing brace, so inserting at size() − 1 places stream_packets
    // inside network_config. With frame_packets removed, stream_packets alone lets the section
    // load.
    net.insert(net.size() - 1, extra);
    const std::string text = nodes_graph("[]", net);
    auto spec = from_json_str(text, 4);
    if (c.message.empty()) {
      EXPECT_TRUE(spec) << text << ": " << (spec ? "" : spec.error().message());
    } else {
      ASSERT_FALSE(spec) << text;
      EXPECT_EQ(spec.error().message(), c.message) << text;
    }
  }
}

TEST(NetworkSection, AddressFromInitObject) {
  // Builds a document whose network address is the given text. extract_packet_func "decode" and
  // index function "idx" are names the built-in registry lacks.
  const auto with_address = [](std::string_view inits, std::string_view address) {
    return fmt::format(
        R"({{"initializations": [{}], "nodes": [], "network_config": {{"socket_type": "udp", "num_sockets": 1,
            "packet_length": 8, "frame_packets": 1, "address": "{}", "start_port": 9000,
            "extract_packet_func": "decode", "id_function": "noop", "index_function": {{"function": "idx", "args": []}}}}}})",
        inits, address);
  };
  auto named =
      from_json_str(with_address(R"({"name": "host", "args": [{"type": "String", "value": "10.0.0.1"}]})", "host"), 4);
  ASSERT_TRUE(named) << named.error().message();
  // The address names a String init object, so its first value is used in place of the name.
  EXPECT_EQ(named->graph.network_config->address, "10.0.0.1");
  // Unknown function names in the network section leave the function unset instead of failing the
  // load.
  EXPECT_FALSE(named->graph.network_config->extract_packet_func);  // not in the registry: unbound
  EXPECT_FALSE(named->graph.network_config->index_function->function);
  EXPECT_EQ(named->graph.network_config->id_function, find_function("noop"));

  auto literal =
      from_json_str(with_address(R"({"name": "host", "args": [{"type": "String", "value": "x"}]})", "127.0.0.1"), 4);
  ASSERT_TRUE(literal);
  EXPECT_EQ(literal->graph.network_config->address, "127.0.0.1");

  EXPECT_EQ(load_error(with_address(R"({"name": "host", "args": [{"type": "usize", "value": "1"}]})", "host")),
            "Network address must be a String type in init_objects");
  // An init object with factor 0 has no instances, so it cannot supply an address.
  EXPECT_EQ(
      load_error(with_address(R"({"name": "host", "factor": 0, "args": [{"type": "String", "value": "h"}]})", "host")),
      "Network address 'host' names an init object with no instances");
  // A Barrier is no String.
  EXPECT_EQ(load_error(with_address(R"({"name": "host", "args": [{"type": "$barrier", "value": "h"}]})", "host")),
            "Network address must be a String type in init_objects");
}

// ---- nodes, names and post nodes -------------------------------------------------------------

TEST(GraphLoading, ForwardAndRepeatedNames) {
  // A predecessor must be a node defined earlier, so a node cannot name itself. Names may repeat,
  // and a later reference binds to the latest node with that name: here the second "x", id 1.
  EXPECT_EQ(
      load_error(nodes_graph(
          R"([{"name": "a", "function": "noop", "args": [{"type": "$res", "predecessor": {"name": "a", "indexes": "0"}}]}])")),
      "Unknown predecessor node 'a'");
  auto spec = from_json_str(nodes_graph(R"([
      {"name": "x", "function": "noop", "args": []},
      {"name": "x", "factor": 3, "function": "noop", "args": []},
      {"name": "y", "function": "noop", "args": [{"type": "$res", "predecessor": {"name": "x", "indexes": "0"}}]}])"),
                            4);
  ASSERT_TRUE(spec) << spec.error().message();
  EXPECT_EQ(spec->graph.nodes.size(), 3u);
  EXPECT_EQ(spec->graph.nodes[2].args[0].predecessor->node, 1);  // the later "x"
}

// Post nodes may refer to main-graph nodes but not to one another.
TEST(GraphLoading, PostNodes) {
  // Post nodes may name every node, but not one another.
  auto spec =
      from_json_str(nodes_graph(R"([{"name": "a", "function": "noop", "args": []}])",
                                R"(, "post_nodes": [{"name": "p", "factor": 2, "function": "custom_fn", "args": [
                                            {"type": "$res", "predecessor": {"name": "a", "indexes": "0"}}]}])"),
                    4);
  ASSERT_TRUE(spec) << spec.error().message();
  ASSERT_EQ(spec->graph.post_nodes->size(), 1u);
  EXPECT_EQ(spec->graph.post_nodes->front().id, 0);
  EXPECT_EQ(spec->graph.post_nodes->front().factor, 2u);
  EXPECT_EQ(spec->graph.successors, std::vector<std::vector<NodeId>>{});  // post nodes have no edges
  EXPECT_EQ(spec->graph.initial_nodes, std::vector<NodeId>{0});

  base::LogCapture cap;
  // Loading stops at q, so only p and q log "Adding post-node" and r is never reached.
  EXPECT_EQ(load_error(nodes_graph(R"([])", R"(, "post_nodes": [
      {"name": "p", "function": "noop", "args": []},
      {"name": "q", "function": "noop", "args": [{"type": "$res", "predecessor": {"name": "p", "indexes": "0"}}]},
      {"name": "r", "function": "noop", "args": []}])")),
            "Unknown predecessor node 'p'");
  std::vector<std::string> debug;
  for (const auto& e : cap.events()) {
    if (e.target == "quarn_core::debug" && e.message.starts_with("Adding post-node")) debug.push_back(e.message);
  }
  EXPECT_EQ(debug, (std::vector<std::string>{"Adding post-node: p", "Adding post-node: q"}));

  EXPECT_EQ(load_error(nodes_graph("[]", R"(, "post_nodes": [{"name": "$network", "function": "noop", "args": []}])")),
            "Node name '$network' is reserved for the network pseudo-node");

  // An empty list is kept as an empty list; null is no list.
  auto empty = from_json_str(nodes_graph("[]", R"(, "post_nodes": [])"), 4);
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->graph.post_nodes);
  EXPECT_TRUE(empty->graph.post_nodes->empty());
  auto none = from_json_str(nodes_graph("[]", R"(, "post_nodes": null)"), 4);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->graph.post_nodes);
}

// A node id given by number must be below the node count of the main graph. This holds for node
// arguments, for condition arguments (70000 also exceeds 65535) and for post nodes, checked
// against the main graph's 0 nodes here.
TEST(GraphLoading, NodeReferencesAreChecked) {
  // A result or dependency given by number must name a node of the graph.
  EXPECT_EQ(load_error(nodes_graph(R"([{"name": "a", "function": "noop", "args": [{"type": "$res", "value": "1"}]}])")),
            "Node 'a' has an argument that refers to node 1, but the graph has 1 nodes");
  EXPECT_EQ(load_error(nodes_graph(R"([{"name": "a", "function": "noop", "args": [],
                                       "condition": {"operation": "Eq", "value": "1", "value_type": "i32", "function": "noop",
                                                     "args": [{"type": "$dep", "value": "70000"}]}}])")),
            "Node 'a' has an argument that refers to node 70000, but the graph has 1 nodes");
  EXPECT_EQ(
      load_error(nodes_graph(
          R"([])", R"(, "post_nodes": [{"name": "p", "function": "noop", "args": [{"type": "$res", "value": "0"}]}])")),
      "Post node 'p' has an argument that refers to node 0, but the graph has 0 nodes");
  // Naming a later node by number is allowed: it is no predecessor edge.
  auto later =
      from_json_str(nodes_graph(R"([{"name": "a", "function": "noop", "args": [{"type": "$res", "value": "1"}]},
                                             {"name": "b", "function": "noop", "args": []}])"),
                    4);
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_EQ(later->graph.initial_nodes, (std::vector<NodeId>{0, 1}));
}

// Ids run from 0 to 65535, so a graph holds at most 65536 nodes. The pseudo-node counts: 65535
// nodes plus "$network" load, but 65536 plus "$network" fail.
TEST(GraphLoading, AtMost65536Nodes) {
  auto many = [](std::size_t count, bool with_network) {
    std::string nodes;
    for (std::size_t i = 0; i < count; ++i) {
      if (i) nodes += ',';
      nodes += fmt::format(R"({{"name":"n{}","function":"noop","args":[]}})", i);
    }
    return fmt::format(R"({{"nodes":[{}]{}}})", nodes, with_network ? network() : "");
  };
  const std::string too_many = "Too many nodes: a graph holds at most 65536 nodes, \"$network\" included";
  auto full = from_json_str(many(65536, false), 1);
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->graph.nodes.back().id, 65535);
  EXPECT_EQ(load_error(many(65537, false)), too_many);
  EXPECT_TRUE(from_json_str(many(65535, true), 1));
  EXPECT_EQ(load_error(many(65536, true)), too_many);
}

// ---- index grammar ---------------------------------------------------------------------------

// A context with init objects n = [Usize 4], big = [U64 2^63], neg = [I32 -1], e (no instances),
// and "" = [Usize 2] (an object named by the empty text).
LoadContext index_context() {
  // Starts from with_placeholders(6), then appends n, big, neg and the empty object e. Each name
  // maps to the index its values get in ctx.objects, and insert_or_assign lets a later object take
  // over a name.
  LoadContext ctx = LoadContext::with_placeholders(6);
  const auto add = [&](std::string name, std::vector<CmTypes> values) {
    ctx.object_names.insert_or_assign(std::move(name), ctx.objects.size());
    ctx.objects.push_back(std::move(values));
  };
  add("n", {CmTypes::Usize(4)});
  add("big", {CmTypes::U64(std::uint64_t{1} << 63)});
  add("neg", {CmTypes::I32(-1)});
  add("e", {});
  return ctx;
}

// Lists trim Unicode white space per entry and accept a + sign, leading zeros, duplicates and any
// order. In a range, a numeric end is inclusive, so "0-3" gives four indexes and "3-3" gives one.
// An end given by a name is exclusive: with n = 4, "0-n" gives 0..3, "n-6" gives 4, 5, 6 and "n-n"
// gives nothing. A start above the end, as in "4-2", gives an empty list. A lone name yields its
// value, so "n" gives {4}.
TEST(IndexGrammar, Readings) {
  struct Case {
    std::string text;
    std::vector<std::int64_t> expected;
  };
  const Case cases[] = {
      {"0", {0}},
      {"+2", {2}},
      {"007", {7}},
      {"0,1,2", {0, 1, 2}},
      {" 1 , -1 ", {1, -1}},
      {"\u00a01\u3000,\t-1\n", {1, -1}},  // Unicode white space is trimmed
      {"2,0,2", {2, 0, 2}},
      {"0,-1", {0, -1}},
      {"+3,-9223372036854775808", {3, INT64_MIN}},
      {"0-3", {0, 1, 2, 3}},
      {"3-3", {3}},
      {"4-2", {}},
      {"1-3-9", {1, 2, 3}},
      {"0-n", {0, 1, 2, 3}},
      {"n-6", {4, 5, 6}},
      {"n-n", {}},  // 4 up to 4, exclusive
      {"+1-+2", {1, 2}},
      {"n", {4}},
      {"$index", {0}},
      {"$workers", {1}},
      {"9223372036854775807", {INT64_MAX}},
  };
  // Each case gets a fresh context, so the range budget spent by earlier cases does not affect
  // later ones.
  for (const Case& c : cases) {
    LoadContext ctx = index_context();
    auto r = parse_indexes(c.text, "p", ctx);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
}

// Text holding one entry with no comma is not trimmed, so " 1" fails. "-1" is read as a range with
// an empty start, so negative numbers appear only inside lists. List entries may be neither ranges
// nor names. A name used as a range end or a single index must hold a non-negative integer that
// fits in int64: neg (−1) and big (2^63) both fail. A single list may hold at most 2^20 = 1048576
// indexes, so "0-1048576" with 1048577 is refused.
TEST(IndexGrammar, Errors) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"", "Invalid index '' in predecessor 'p'"},
      {"x", "Invalid index 'x' in predecessor 'p'"},
      {" 1", "Invalid index ' 1' in predecessor 'p'"},  // the single form is not trimmed
      {"9223372036854775808", "Invalid index '9223372036854775808' in predecessor 'p'"},
      {"1,2-3", "Invalid index '2-3' in predecessor 'p'"},
      {"1,", "Invalid index '' in predecessor 'p'"},
      {",1", "Invalid index '' in predecessor 'p'"},
      {"1,,2", "Invalid index '' in predecessor 'p'"},
      {"1,n", "Invalid index 'n' in predecessor 'p'"},  // no names in the list form
      {"1,+-2", "Invalid index '+-2' in predecessor 'p'"},
      {"-1", "Invalid range start '' in predecessor 'p'"},
      {" 0-3", "Invalid range start ' 0' in predecessor 'p'"},
      {"3-", "Invalid range end '' in predecessor 'p'"},
      {"x-3", "Invalid range start 'x' in predecessor 'p'"},
      {"0-x", "Invalid range end 'x' in predecessor 'p'"},
      {"neg-3", "Range start 'neg' is not a valid non-negative integer"},
      {"0-neg", "Range end 'neg' is not a valid non-negative integer"},
      {"big-3", "Range start 'big' is not a valid non-negative integer"},
      {"neg", "Index ref 'neg' is not a valid non-negative integer"},
      {"big", "Index ref 'big' is not a valid non-negative integer"},
      {"e", "Index ref 'e' names an init object with no instances"},
      {"e-3", "Range start 'e' names an init object with no instances"},
      {"0-e", "Range end 'e' names an init object with no instances"},
      // One list holds at most the instances of a frame.
      {"0-1048576", "Range '0-1048576' in predecessor 'p' holds 1048577 indexes, more than the limit of 1048576"},
      {"0-16777215", "Range '0-16777215' in predecessor 'p' holds 16777216 indexes, more than the limit of 1048576"},
      {"0-16777216", "Range '0-16777216' in predecessor 'p' holds 16777217 indexes, more than the limit of 1048576"},
      {"0-9223372036854775807",
       "Range '0-9223372036854775807' in predecessor 'p' holds 9223372036854775808 indexes, more than the limit of "
       "1048576"},
  };
  for (const Case& c : cases) {
    LoadContext ctx = index_context();
    auto r = parse_indexes(c.text, "p", ctx);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

// The context carries a budget across calls. Sixteen lists of 2^20 indexes spend all of 2^24 =
// 16777216, so even the one-index range "0-0" is then refused.
TEST(IndexGrammar, RangesShareOneBudgetPerLoad) {
  LoadContext ctx = index_context();
  // Sixteen lists of 2^20 entries, each at the limit of one list, spend the 2^24 of a load.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(parse_indexes(i % 2 == 0 ? "0-1048575" : "7-1048582", "p", ctx)) << i;
  auto r = parse_indexes("0-0", "q", ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Range '0-0' in predecessor 'q' takes the graph past the limit of 16777216 range indexes in all");
  // An empty range costs nothing.
  EXPECT_TRUE(parse_indexes("5-4", "q", ctx));
}

// Once an object is named by the empty text, "-1" reads as a range from that object's 2 to 1,
// which is empty. The empty text on its own yields {2}.
TEST(IndexGrammar, EmptyNameWhenAnObjectHasIt) {
  LoadContext ctx = index_context();
  ctx.object_names.insert_or_assign("", ctx.objects.size());
  ctx.objects.push_back({CmTypes::Usize(2)});
  auto r = parse_indexes("-1", "p", ctx);  // start "" names the object: 2 .. 1 is empty
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->empty());
  auto single = parse_indexes("", "p", ctx);
  ASSERT_TRUE(single);
  EXPECT_EQ(*single, std::vector<std::int64_t>{2});
}

// ---- Factor::resolve -------------------------------------------------------------------------

TEST(FactorResolve, EveryValueKind) {
  struct Case {
    const char* name;
    CmTypes value;
    std::optional<std::uint64_t> count;  // nullopt: refused (fatal)
  };
  const Case cases[] = {
      {"u8", CmTypes::U8(200), 200},
      {"u16", CmTypes::U16(60000), 60000},
      {"u32", CmTypes::U32(4000000000u), 4000000000u},
      {"u64", CmTypes::U64(UINT64_MAX), UINT64_MAX},
      {"usize", CmTypes::Usize(7), 7},
      {"i8", CmTypes::I8(5), 5},
      {"i8neg", CmTypes::I8(-5), std::nullopt},
      {"i16", CmTypes::I16(300), 300},
      {"i16neg", CmTypes::I16(-1), std::nullopt},
      {"i32", CmTypes::I32(0), 0},
      {"i32neg", CmTypes::I32(-1), std::nullopt},
      {"i64", CmTypes::I64(INT64_MAX), static_cast<std::uint64_t>(INT64_MAX)},
      {"i64neg", CmTypes::I64(-1), std::nullopt},
      {"u128", CmTypes::U128((static_cast<unsigned __int128>(1) << 64) + 9), 9},
      {"i128", CmTypes::I128((static_cast<__int128>(3) << 64) + 2), 2},
      {"i128neg", CmTypes::I128(-1), std::nullopt},
      {"isize", CmTypes::Isize(3), std::nullopt},
      {"f64", CmTypes::F64(2.0), std::nullopt},
      {"f32", CmTypes::F32(1.0f), std::nullopt},
      {"bool", CmTypes::Bool(true), std::nullopt},
      {"char", CmTypes::Char(U'4'), std::nullopt},
      {"string", CmTypes::String("4"), std::nullopt},
      {"ref", CmTypes::Ref(4), std::nullopt},
      {"none", CmTypes::None(), std::nullopt},
  };
  LoadContext ctx = LoadContext::with_placeholders(12);
  for (const Case& c : cases) {
    ctx.object_names.insert_or_assign(c.name, ctx.objects.size());
    // Each object holds the tested value followed by Usize(99). The 99 never appears in a result,
    // so only the first instance is read.
    ctx.objects.push_back({c.value.clone(), CmTypes::Usize(99)});
  }
  for (const Case& c : cases) {
    const Factor f{std::string(c.name)};
    if (c.count) {
      auto r = f.resolve(ctx.objects, ctx.object_names, ctx.workers);
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, *c.count) << c.name;
    } else {
      EXPECT_EQ(fatal_of([&] { (void)f.resolve(ctx.objects, ctx.object_names, ctx.workers); }),
                fmt::format("Variable '{}' found but does not contain a valid number", c.name));
    }
  }
  // A literal count resolves to itself, $workers to the context's 12 workers and $index to 0. A
  // name such as "4" is looked up, not parsed as a number, so it fails as not found.
  EXPECT_EQ(*Factor(std::uint64_t{5}).resolve(ctx.objects, ctx.object_names, ctx.workers), 5u);
  EXPECT_EQ(*Factor("$workers").resolve(ctx.objects, ctx.object_names, ctx.workers), 12u);
  EXPECT_EQ(*Factor("$index").resolve(ctx.objects, ctx.object_names, ctx.workers), 0u);
  EXPECT_EQ(fatal_of([&] { (void)Factor("4").resolve(ctx.objects, ctx.object_names, ctx.workers); }),
            "Variable '4' not found or does not contain a number");
}

// ---- nodes and arguments ---------------------------------------------------------------------

Node load_one(std::string_view node_json, std::uint64_t workers = 4) {
  auto spec = from_json_str(nodes_graph(fmt::format("[{}]", node_json)), workers);
  EXPECT_TRUE(spec) << node_json << ": " << (spec ? "" : spec.error().message());
  return spec ? spec->graph.nodes.back() : Node{};
}

TEST(NodeParsing, DefaultsAndCodes) {
  const Node plain = load_one(R"({"name": "a", "function": "f", "args": []})");
  // A node with no factor gets 1, and absent optional fields stay unset.
  EXPECT_EQ(plain.factor, 1u);
  EXPECT_FALSE(plain.loop);
  EXPECT_FALSE(plain.loop_args);
  EXPECT_FALSE(plain.group_size);
  EXPECT_FALSE(plain.condition);
  EXPECT_FALSE(plain.use_workers);
  EXPECT_EQ(plain.priority, kPriorityNormal);
  EXPECT_EQ(plain.function, "f");

  // Priority names match only in lower case: "High" falls back to the normal priority without an
  // error.
  EXPECT_EQ(load_one(R"({"name": "a", "function": "f", "args": [], "priority": "High"})").priority, kPriorityNormal);
  EXPECT_EQ(load_one(R"({"name": "a", "function": "f", "args": [], "priority": "high"})").priority, kPriorityHigh);
  EXPECT_EQ(load_one(R"({"name": "a", "function": "f", "args": [], "priority": "low"})").priority, kPriorityLow);
  EXPECT_EQ(load_one(R"({"name": "a", "function": "f", "args": [], "factor": 0})").factor, 0u);
  // "$workers" resolves to the worker count passed to the load (9 here), and "$index" resolves to
  // 0.
  EXPECT_EQ(load_one(R"({"name": "a", "function": "f", "args": [], "factor": "$workers"})", 9).factor, 9u);
  EXPECT_EQ(load_one(R"({"name": "a", "function": "f", "args": [], "factor": "$index"})").factor, 0u);
  EXPECT_EQ(load_one(R"({"name": "a", "function": "f", "args": [], "loop": {"name": "l"}})").loop->factor, 1u);
  EXPECT_EQ(load_one(R"({"name": "a", "function": "f", "args": [], "group_size": "n"})").group_size,
            std::optional<std::uint64_t>(4));
  // A use_workers count is trimmed before parsing.
  EXPECT_EQ(*load_one(R"({"name": "a", "function": "f", "args": [], "use_workers": " 3 "})").use_workers,
            WorkerRangeSpec::count(3));
}

TEST(NodeParsing, ArgumentValues) {
  // A missing value gives None. A usize value that names n gives Usize(2), the same number that
  // $ref n gives as Ref(2), not n's content 4. $factor ignores its value and gives Ref(0).
  // Vec<i32> parses a comma list, and the None type ignores its value.
  const Node n = load_one(R"({"name": "a", "function": "f", "args": [
      {"type": "usize"},
      {"type": "usize", "value": "7"},
      {"type": "usize", "value": "n"},
      {"type": "$ref", "value": "n"},
      {"type": "$ref", "value": "$workers"},
      {"type": "$factor", "value": "anything"},
      {"type": "Vec<i32>", "value": "1, 2"},
      {"type": "None", "value": "x"}]})");
  std::vector<std::string> values;
  for (const Arg& a : n.args) values.push_back(debug_string(a.value));
  EXPECT_EQ(values, (std::vector<std::string>{"None", "Usize(7)", "Usize(2)", "Ref(2)", "Ref(1)", "Ref(0)",
                                              "VecCmt([I32(1), I32(2)])", "None"}));

  auto spec = from_json_str(nodes_graph(R"([
      {"name": "a", "function": "f", "args": []},
      {"name": "b", "function": "f", "args": []},
      {"name": "c", "function": "f", "args": []},
      {"name": "d", "function": "f", "args": [
         {"type": "$res", "value": "ignored", "predecessor": {"name": "c", "indexes": "0"}},
         {"type": "$dep", "predecessor": {"name": "a", "indexes": "0", "group_by": "n"}},
         {"type": "$barrier", "predecessor": {"name": "b", "indexes": "0-1"}},
         {"type": "i64", "value": "5", "condition": {"operation": "Lt", "value": "9", "value_type": "i64"}}]}])"),
                            4);
  // With a predecessor, $res takes c's id 2 and ignores its own value. group_by "n" resolves to 4.
  // $barrier keeps b's id as the text "1". Each of a, b and c gets d as its only successor.
  ASSERT_TRUE(spec) << spec.error().message();
  const Node& d = spec->graph.nodes[3];
  EXPECT_EQ(debug_string(d.args[0].value), "Res(2)");
  EXPECT_EQ(debug_string(d.args[1].value), "Dep(0)");
  EXPECT_EQ(d.args[1].predecessor->group_by, std::optional<std::uint64_t>(4));
  EXPECT_EQ(debug_string(d.args[2].value), "Barrier(\"1\")");
  EXPECT_EQ(d.args[3].condition->operation, ConditionOp::Lt);
  EXPECT_EQ(debug_string(d.args[3].condition->value), "I64(9)");
  EXPECT_EQ(spec->graph.successors, (std::vector<std::vector<NodeId>>{{3}, {3}, {3}}));
  // A condition on one argument is enough to make d a condition node.
  EXPECT_TRUE(spec->graph.condition_nodes.contains(3));
}

TEST(NodeParsing, Errors) {
  struct Case {
    std::string node;
    std::string message;
  };
  // Operation names are case-sensitive, so "eq" and "Gte" are both unknown. Condition values are
  // parsed with value_type. use_workers rejects 0 and a reversed range. The first argument that
  // fails stops the load, so "int" is reported before the bad i8. Loop arguments are parsed and
  // checked too, and $ref is checked for existence and for having instances.
  const Case cases[] = {
      {R"({"name": "a", "function": "f", "args": [{"type": "i32", "value": "1", "condition": {"operation": "eq", "value": "1", "value_type": "i32"}}]})",
       "Invalid condition operation 'eq'"},
      {R"({"name": "a", "function": "f", "args": [{"type": "i32", "value": "1", "condition": {"operation": "Eq", "value": "x", "value_type": "i32"}}]})",
       "invalid i32: 'x'"},
      {R"({"name": "a", "function": "f", "args": [], "condition": {"operation": "Gte", "value": "1", "value_type": "i32", "function": "noop", "args": []}})",
       "Invalid condition operation 'Gte'"},
      {R"({"name": "a", "function": "f", "args": [], "condition": {"operation": "Eq", "value": "1.5", "value_type": "i32", "function": "noop", "args": []}})",
       "Failed to parse condition value '1.5': invalid i32: '1.5'"},
      {R"({"name": "a", "function": "f", "args": [], "use_workers": "0"})",
       "Invalid use_workers spec '0': Worker count must be > 0"},
      {R"({"name": "a", "function": "f", "args": [], "use_workers": "7-3"})",
       "Invalid use_workers spec '7-3': Invalid range '7-3': start 7 > end 3"},
      {R"({"name": "a", "function": "f", "args": [{"type": "int", "value": "1"}, {"type": "i8", "value": "x"}]})",
       "Unable to parse type 'int' with value '1'"},
      {R"({"name": "a", "function": "f", "args": [{"type": "$res", "predecessor": {"name": "zz", "indexes": "0"}}]})",
       "Unknown predecessor node 'zz'"},
      {R"({"name": "a", "function": "f", "args": [{"type": "i32", "value": "1"}], "loop_args": [{"type": "u8", "value": "-1"}]})",
       "invalid u8: '-1'"},
      {R"({"name": "a", "function": "f", "args": [{"type": "$ref", "value": "7"}]})",
       "Argument of type '$ref' refers to init object 7, which does not exist"},
      {R"({"name": "a", "function": "f", "args": [{"type": "$ref", "value": "e"}]})",
       "Argument of type '$ref' refers to init object 3, which has no instances"},
      {R"({"name": "a", "function": "f", "args": [], "factor": "e"})",
       "Variable 'e' names an init object with no instances"},
  };
  for (const Case& c : cases) {
    // Every case sees n as init object 2 and e, with factor 0 and no instances, as init object 3,
    // which the $ref e message names.
    const std::string text = fmt::format(
        R"({{"initializations": [{{"name": "n", "args": [{{"type": "usize", "value": "4"}}]}},
                                 {{"name": "e", "factor": 0, "args": [{{"type": "usize", "value": "4"}}]}}],
            "nodes": [{}]}})",
        c.node);
    EXPECT_EQ(load_error(text), c.message) << c.node;
  }
}

// Unknown names used as a factor, group_size or loop factor throw base::FatalError instead of
// returning an error value.
TEST(NodeParsing, UnresolvableCountsAreFatal) {
  const auto node_fatal = [](std::string_view node) {
    return fatal_of([&] { (void)from_json_str(nodes_graph(fmt::format("[{}]", node)), 4); });
  };
  EXPECT_EQ(node_fatal(R"({"name": "a", "function": "f", "args": [], "factor": "missing"})"),
            "Variable 'missing' not found or does not contain a number");
  EXPECT_EQ(node_fatal(R"({"name": "a", "function": "f", "args": [], "group_size": "x"})"),
            "Variable 'x' not found or does not contain a number");
  EXPECT_EQ(node_fatal(R"({"name": "a", "function": "f", "args": [], "loop": {"name": "l", "factor": "y"}})"),
            "Variable 'y' not found or does not contain a number");
  // A group_by that names an f64 init object throws too, because a float is not accepted as a
  // count.
  EXPECT_EQ(fatal_of([] {
              (void)from_json_str(
                  R"({"initializations": [{"name": "f", "args": [{"type": "f64", "value": "2.0"}]}],
                      "nodes": [{"name": "a", "function": "f", "args": []},
                                {"name": "b", "function": "f", "args": [{"type": "$res", "predecessor": {"name": "a", "indexes": "0", "group_by": "f"}}]}]})",
                  4);
            }),
            "Variable 'f' found but does not contain a valid number");
}

}  // namespace
}  // namespace quarn_core
