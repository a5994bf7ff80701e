/*
 * Checks the graph file reader's typed records. read_json<R> parses a text straight into one
 * record type, and read_graph_file parses a whole GraphFile; each returns the record or a
 * JsonError carrying a message, a line and a column. The parameterized ReaderErrorText suite looks
 * up a reader by record name in readers() and compares exact messages, grouped by missing fields,
 * duplicates, factors, types, array shapes and top-level syntax. Network config cases start from
 * the complete text kNet and alter one field through net_with or net_without. The plain tests
 * cover accepted forms, defaults, aliases, unknown keys, escapes, error order, error positions and
 * the nesting limit.
 */
#include "graph/json_structs.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quarn_core {
namespace {

using base::JsonError;

// The error of reading `text` as R, or nullopt when it reads.
template <class R>
std::optional<JsonError> error_of(std::string_view text) {
  // The result tests true on success, and then the record is dropped and nullopt returned;
  // otherwise its error is copied out.
  auto r = read_json<R>(text);
  if (r) return std::nullopt;
  return r.error();
}

using Reader = std::function<std::optional<JsonError>(std::string_view)>;

// Maps each record name used by the error cases to the reader of that type. The function-local
// static is built once, at the first call, and shared by every case.
const std::map<std::string, Reader>& readers() {
  static const std::map<std::string, Reader> m = {
      {"GraphFile", error_of<GraphFile>},
      {"NodeJson", error_of<NodeJson>},
      {"LoopJson", error_of<LoopJson>},
      {"ArgJson", error_of<ArgJson>},
      {"PredJson", error_of<PredJson>},
      {"ConditionJson", error_of<ConditionJson>},
      {"NodeConditionJson", error_of<NodeConditionJson>},
      {"InitJson", error_of<InitJson>},
      {"ArgInit", error_of<ArgInit>},
      {"NetworkConfigJson", error_of<NetworkConfigJson>},
      {"IndexFunctionJson", error_of<IndexFunctionJson>},
  };
  return m;
}

// A complete NetworkConfigJson with every required field and no buffer_depth. The edit helpers
// below rely on each key appearing once, and on commas occurring at the top level only between
// fields.
constexpr const char* kNet = R"({"socket_type":"udp","num_sockets":2,"packet_length":64,"frame_packets":8,)"
                             R"("address":"127.0.0.1","start_port":9000,"extract_packet_func":"noop",)"
                             R"("id_function":"noop","index_function":{"function":"noop","args":[]}})";

// record names an entry in readers(). text is a std::string because the network cases compute it
// at instantiation.
struct ErrorCase {
  const char* record;
  std::string text;
  const char* message;
};

class ReaderErrorText : public ::testing::TestWithParam<ErrorCase> {};

// The message must match exactly, and to_string must append the position in the fixed form.
TEST_P(ReaderErrorText, GivesTheExactMessage) {
  const ErrorCase& c = GetParam();
  // at throws for a record name that is not in the map, so such a case fails rather than reading
  // with the wrong type.
  const auto err = readers().at(c.record)(c.text);
  ASSERT_TRUE(err.has_value()) << c.text;
  EXPECT_EQ(err->message, c.message) << c.text;
  // Every error, the fixed texts included, ends with its position.
  EXPECT_EQ(err->to_string(), fmt::format("{} at line {} column {}", c.message, err->line, err->column));
}

// Trace with frame_packets: the needle "frame_packets": is found, the scan steps past 8 to the
// next comma, and the key with its value is replaced while the comma is kept. For index_function,
// the depth count steps over the inner object's braces and stops at kNet's final brace. The key
// must be present in kNet.
std::string net_with(std::string_view replace_key, std::string_view with) {
  // Replaces `"key":value` (value up to the next comma or closing brace at depth 0) in kNet.
  std::string s = kNet;
  const std::string needle = fmt::format("\"{}\":", replace_key);
  const auto at = s.find(needle);
  auto end = at + needle.size();
  int depth = 0;
  for (; end < s.size(); ++end) {
    const char ch = s[end];
    if (ch == '{' || ch == '[') ++depth;
    // A closing bracket met at depth 0 belongs to the enclosing object, so the scan stops before
    // it; at a deeper level it closes a nested value.
    if (ch == '}' || ch == ']') {
      if (depth == 0) break;
      --depth;
    }
    if (ch == ',' && depth == 0) break;
  }
  // Replaces everything from the key's opening quote up to the stopping comma or brace, that
  // character not included.
  s.replace(at, end - at, std::string(with));
  return s;
}

// Removes `"key":value` and the comma after it.
std::string net_without(std::string_view key) {
  // Emptying a middle key leaves ",," behind. Emptying socket_type, the first key, leaves "{,",
  // and emptying index_function, the last, leaves ",}". Each branch removes the one surplus comma.
  std::string s = net_with(key, "");
  const auto at = s.find(",,");
  if (at != std::string::npos) return s.erase(at, 1);
  if (s.find("{,") != std::string::npos) return s.erase(s.find("{,") + 1, 1);
  const auto tail = s.rfind(",}");
  return s.erase(tail, 1);
}

// Each record reports the first required field it lacks. Keys match case-sensitively, so "Name" is
// an unknown key and name is still missing.
INSTANTIATE_TEST_SUITE_P(
    MissingFields, ReaderErrorText,
    ::testing::Values(
        ErrorCase{"GraphFile", "{}", "missing field `nodes`"},
        ErrorCase{"GraphFile", R"({"initializations":[]})", "missing field `nodes`"},
        ErrorCase{"NodeJson", "{}", "missing field `name`"},  // name before function
        ErrorCase{"NodeJson", R"({"Name":"a","function":"f","args":[]})", "missing field `name`"},
        ErrorCase{"NodeJson", R"({"name":"a","args":[]})", "missing field `function`"},
        ErrorCase{"NodeJson", R"({"name":"a","function":"f"})", "missing field `args`"},
        ErrorCase{"LoopJson", R"({"factor":2})", "missing field `name`"},
        ErrorCase{"ArgJson", R"({"value":"1"})", "missing field `type`"},
        ErrorCase{"PredJson", R"({"indexes":"0"})", "missing field `name`"},
        ErrorCase{"PredJson", R"({"name":"a"})", "missing field `indexes`"},
        ErrorCase{"ConditionJson", R"({"value":"1","value_type":"i32"})", "missing field `operation`"},
        ErrorCase{"ConditionJson", R"({"operation":"Eq","value_type":"i32"})", "missing field `value`"},
        ErrorCase{"ConditionJson", R"({"operation":"Eq","value":"1"})", "missing field `value_type`"},
        ErrorCase{"NodeConditionJson", R"({"operation":"Eq","value":"1","value_type":"i32","args":[]})",
                  "missing field `function`"},
        ErrorCase{"NodeConditionJson", R"({"operation":"Eq","value":"1","value_type":"i32","function":"f"})",
                  "missing field `args`"},
        ErrorCase{"InitJson", R"({"args":[]})", "missing field `name`"},
        ErrorCase{"InitJson", R"({"name":"n"})", "missing field `args`"},
        ErrorCase{"ArgInit", R"({"value":"1"})", "missing field `type`"},
        ErrorCase{"ArgInit", R"({"type":"i32"})", "missing field `value`"},
        ErrorCase{"IndexFunctionJson", R"({"args":[]})", "missing field `function`"},
        ErrorCase{"IndexFunctionJson", R"({"function":"f"})", "missing field `args`"},
        ErrorCase{"NetworkConfigJson", net_without("socket_type"), "missing field `socket_type`"},
        ErrorCase{"NetworkConfigJson", net_without("num_sockets"), "missing field `num_sockets`"},
        ErrorCase{"NetworkConfigJson", net_without("packet_length"), "missing field `packet_length`"},
        ErrorCase{"NetworkConfigJson", net_without("frame_packets"), "missing field `frame_packets`"},
        ErrorCase{"NetworkConfigJson", net_without("address"), "missing field `address`"},
        ErrorCase{"NetworkConfigJson", net_without("start_port"), "missing field `start_port`"},
        ErrorCase{"NetworkConfigJson", net_without("extract_packet_func"), "missing field `extract_packet_func`"},
        ErrorCase{"NetworkConfigJson", net_without("id_function"), "missing field `id_function`"},
        ErrorCase{"NetworkConfigJson", net_without("index_function"), "missing field `index_function`"}));

// stream_packets is read into the same field as frame_packets, so any two of the pair in one
// object count as a duplicate, which is always reported as frame_packets.
INSTANTIATE_TEST_SUITE_P(
    Duplicates, ReaderErrorText,
    ::testing::Values(
        ErrorCase{"NodeJson", R"({"name":"a","name":"b","function":"f","args":[]})", "duplicate field `name`"},
        // A field given as null counts as present.
        ErrorCase{"NodeJson", R"({"name":"a","factor":null,"factor":2,"function":"f","args":[]})",
                  "duplicate field `factor`"},
        ErrorCase{"GraphFile", R"({"nodes":[],"nodes":[]})", "duplicate field `nodes`"},
        ErrorCase{"NetworkConfigJson", net_with("frame_packets", R"("frame_packets":8,"stream_packets":8)"),
                  "duplicate field `frame_packets`"},
        ErrorCase{"NetworkConfigJson", net_with("frame_packets", R"("stream_packets":8,"frame_packets":8)"),
                  "duplicate field `frame_packets`"},
        ErrorCase{"NetworkConfigJson", net_with("frame_packets", R"("stream_packets":8,"stream_packets":8)"),
                  "duplicate field `frame_packets`"},
        // The duplicate is seen before its value: a broken value after it does not matter.
        ErrorCase{"NodeJson", R"({"name":"a","name":tru)", "duplicate field `name`"}));

// The message for any value that a Factor field refuses.
constexpr const char* kFactorText = "data did not match any variant of untagged enum Factor";

// From these cases and FactorKinds, a Factor reads only a non-negative integer that fits in 64
// bits, or a string. Floats (even whole ones), negatives, booleans, arrays, objects and 2^64 are
// refused. group_by, num_sockets and start_port follow the same rule.
INSTANTIATE_TEST_SUITE_P(
    Factors, ReaderErrorText,
    ::testing::Values(ErrorCase{"NodeJson", R"({"name":"a","factor":4.0,"function":"f","args":[]})", kFactorText},
                      ErrorCase{"NodeJson", R"({"name":"a","factor":-1,"function":"f","args":[]})", kFactorText},
                      ErrorCase{"NodeJson", R"({"name":"a","factor":true,"function":"f","args":[]})", kFactorText},
                      ErrorCase{"NodeJson", R"({"name":"a","factor":[1],"function":"f","args":[]})", kFactorText},
                      ErrorCase{"NodeJson", R"({"name":"a","factor":{"n":1},"function":"f","args":[]})", kFactorText},
                      ErrorCase{"NodeJson", R"({"name":"a","factor":18446744073709551616,"function":"f","args":[]})",
                                kFactorText},
                      ErrorCase{"LoopJson", R"({"name":"l","factor":1e3})", kFactorText},
                      ErrorCase{"PredJson", R"({"name":"a","indexes":"0","group_by":false})", kFactorText},
                      ErrorCase{"InitJson", R"({"name":"n","factor":0.5,"args":[]})", kFactorText},
                      // The network counts are not optional: null is refused.
                      ErrorCase{"NetworkConfigJson", net_with("num_sockets", R"("num_sockets":null)"), kFactorText},
                      ErrorCase{"NetworkConfigJson", net_with("start_port", R"("start_port":-5)"), kFactorText}));

// Messages name what was found and what was expected. Integers and booleans appear in backticks,
// strings in double quotes, and containers and null by kind only. buffer_depth is a plain unsigned
// field: -1 is an invalid value, a number past 2^64 - 1 is an invalid type, and null is refused
// although the key itself may be left out.
INSTANTIATE_TEST_SUITE_P(
    TypesAndValues, ReaderErrorText,
    ::testing::Values(
        ErrorCase{"ArgJson", R"({"type":"i32","value":5})", "invalid type: integer `5`, expected a string"},
        ErrorCase{"ArgJson", R"({"type":["i32"]})", "invalid type: array, expected a string"},
        ErrorCase{"ArgJson", R"({"type":"i32","condition":"x"})",
                  R"(invalid type: string "x", expected struct ConditionJson)"},
        ErrorCase{"NodeJson", R"({"name":null,"function":"f","args":[]})", "invalid type: null, expected a string"},
        ErrorCase{"NodeJson", R"({"name":"a","function":"f","args":null})", "invalid type: null, expected an array"},
        ErrorCase{"NodeJson", R"({"name":"a","function":"f","args":{}})", "invalid type: object, expected an array"},
        ErrorCase{"GraphFile", R"({"initializations":null,"nodes":[]})", "invalid type: null, expected an array"},
        ErrorCase{"GraphFile", R"({"nodes":[5]})", "invalid type: integer `5`, expected struct NodeJson"},
        ErrorCase{"GraphFile", "5", "invalid type: integer `5`, expected struct GraphFile"},
        ErrorCase{"GraphFile", "\"g\"", R"(invalid type: string "g", expected struct GraphFile)"},
        ErrorCase{"NetworkConfigJson", net_with("index_function", R"("index_function":null)"),
                  "invalid type: null, expected struct IndexFunctionJson"},
        ErrorCase{"NetworkConfigJson", net_with("address", R"("address":"a","buffer_depth":null)"),
                  "invalid type: null, expected an unsigned 64-bit integer"},
        ErrorCase{"NetworkConfigJson", net_with("address", R"("address":"a","buffer_depth":-1)"),
                  "invalid value: integer `-1`, expected an unsigned 64-bit integer"},
        ErrorCase{"NetworkConfigJson", net_with("address", R"("address":"a","buffer_depth":18446744073709551616)"),
                  "invalid type: number `18446744073709551616`, expected an unsigned 64-bit integer"},
        ErrorCase{"NetworkConfigJson", net_with("address", R"("address":"a","buffer_depth":"1")"),
                  R"(invalid type: string "1", expected an unsigned 64-bit integer)"}));

// A record may also be an array holding its fields in declaration order. Too short an array
// reports the index of the first needed element it lacks. A GraphFile array may stop before its
// first, defaulted element, so [] reports 1, the same as [[]]. Optional elements still need a
// null, so the 9-element NodeJson is refused. Too long an array gives trailing characters.
INSTANTIATE_TEST_SUITE_P(
    ArrayShapes, ReaderErrorText,
    ::testing::Values(
        ErrorCase{"NodeJson", R"(["src", null, "noop", null, null, [], null, null, null])",
                  "invalid length 9, expected struct NodeJson with 10 elements"},
        ErrorCase{"NodeJson", R"(["src", null, "noop", null, null, [], null, null, null, null, null])",
                  "trailing characters"},
        ErrorCase{"GraphFile", "[]", "invalid length 1, expected struct GraphFile with 4 elements"},
        ErrorCase{"GraphFile", "[[]]", "invalid length 1, expected struct GraphFile with 4 elements"},
        ErrorCase{"GraphFile", "[[],[],null]", "invalid length 3, expected struct GraphFile with 4 elements"},
        ErrorCase{"LoopJson", R"(["l"])", "invalid length 1, expected struct LoopJson with 2 elements"},
        ErrorCase{"ArgJson", R"(["i32", null, null])", "invalid length 3, expected struct ArgJson with 4 elements"},
        ErrorCase{"PredJson", R"(["a", "0"])", "invalid length 2, expected struct PredJson with 3 elements"},
        ErrorCase{"ConditionJson", R"(["Eq"])", "invalid length 1, expected struct ConditionJson with 3 elements"},
        ErrorCase{"NodeConditionJson", R"(["Eq","1","i32","f"])",
                  "invalid length 4, expected struct NodeConditionJson with 5 elements"},
        ErrorCase{"InitJson", R"(["n", null, []])", "invalid length 3, expected struct InitJson with 4 elements"},
        ErrorCase{"ArgInit", "[]", "invalid length 0, expected struct ArgInit with 2 elements"},
        ErrorCase{"ArgInit", R"(["a","b","c"])", "trailing characters"},
        ErrorCase{"IndexFunctionJson", R"(["f"])",
                  "invalid length 1, expected struct IndexFunctionJson with 2 elements"},
        // buffer_depth takes its default when the array ends there, then address is needed.
        ErrorCase{"NetworkConfigJson", R"(["udp", 1, 2, 3])",
                  "invalid length 5, expected struct NetworkConfigJson with 10 elements"},
        ErrorCase{"NetworkConfigJson", R"(["udp", 1, 2, 3, null])",
                  "invalid type: null, expected an unsigned 64-bit integer"}));

// Syntax errors outside any record's fields. Blank input counts as empty, and values under the
// unknown key x are checked even though they are not kept.
INSTANTIATE_TEST_SUITE_P(
    TopLevel, ReaderErrorText,
    ::testing::Values(ErrorCase{"GraphFile", "", "end of input while parsing a value"},
                      ErrorCase{"GraphFile", " \n\t ", "end of input while parsing a value"},
                      ErrorCase{"GraphFile", R"({"nodes":[]} {})", "trailing characters"},
                      ErrorCase{"GraphFile", R"({"nodes":[]} x)", "trailing characters"},
                      ErrorCase{"GraphFile", R"({"nodes":[})", "expected value"},
                      ErrorCase{"GraphFile", R"({"nodes":[],})", "trailing comma"},
                      ErrorCase{"GraphFile", R"({"nodes" [])", "expected `:`"},
                      ErrorCase{"GraphFile", R"({nodes:[]})", "key must be a string"},
                      ErrorCase{"GraphFile", R"({"nodes":[]}})", "trailing characters"},
                      ErrorCase{"GraphFile", R"({"nodes":[],"x":1e400})", "number out of range"},
                      ErrorCase{"GraphFile", R"({"nodes":[],"x":"\q"})", "invalid escape"},
                      ErrorCase{"GraphFile", "{\"nodes\":[],\"x\":\"a\x01\"}", "control character in string"},
                      ErrorCase{"GraphFile", "{\"nodes\":[],\"x\":\"\xC0\x80\"}", "invalid UTF-8 in string"}));

// nodes is the only required key. The optional parts left out come back empty or unset, and a node
// without factor keeps it unset.
TEST(GraphFileReader, SmallestFileReads) {
  auto g = read_graph_file(R"({"nodes":[{"name":"src","function":"noop","args":[]}]})");
  ASSERT_TRUE(g) << g.error().to_string();
  ASSERT_EQ(g->nodes.size(), 1u);
  EXPECT_EQ(g->nodes[0].name, "src");
  EXPECT_EQ(g->nodes[0].function, "noop");
  EXPECT_TRUE(g->nodes[0].args.empty());
  EXPECT_FALSE(g->nodes[0].factor.has_value());
  EXPECT_TRUE(g->initializations.empty());
  EXPECT_FALSE(g->post_nodes.has_value());
  EXPECT_FALSE(g->network_config.has_value());
}

TEST(GraphFileReader, ArrayShapeEqualsObjectShape) {
  // The same node in array form, with nulls filling every optional element, and in object form;
  // the two records must compare equal.
  auto arr = read_json<NodeJson>(R"(["src", null, "noop", null, null, [], null, null, null, null])");
  auto obj = read_json<NodeJson>(R"({"name":"src","function":"noop","args":[]})");
  ASSERT_TRUE(arr) << arr.error().to_string();
  ASSERT_TRUE(obj);
  EXPECT_EQ(*arr, *obj);

  // A whole GraphFile as an array: initializations first, the node list second, then two nulls.
  // The node's factor 4 is read as an integer factor.
  auto whole = read_graph_file(R"([[], [["src", 4, "noop", null, null, [], null, null, null, null]], null, null])");
  ASSERT_TRUE(whole) << whole.error().to_string();
  ASSERT_EQ(whole->nodes.size(), 1u);
  EXPECT_EQ(whole->nodes[0].factor, Factor(std::uint64_t{4}));
}

TEST(GraphFileReader, NullMeansAbsentForOptionalKeys) {
  // post_nodes and network_config given as null are unset, exactly as when they are left out.
  auto g = read_graph_file(R"({"nodes":[],"post_nodes":null,"network_config":null})");
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->post_nodes.has_value());
  EXPECT_FALSE(g->network_config.has_value());
  // Every optional NodeJson key given as null must yield the same record as a default NodeJson
  // with only name and function set.
  auto n = read_json<NodeJson>(R"({"name":"a","factor":null,"function":"f","loop":null,"loop_args":null,"args":[],)"
                               R"("group_size":null,"condition":null,"priority":null,"use_workers":null})");
  ASSERT_TRUE(n) << n.error().to_string();
  NodeJson expected;
  expected.name = "a";
  expected.function = "f";
  EXPECT_EQ(*n, expected);
  // An empty post-node list is present.
  auto e = read_graph_file(R"({"nodes":[],"post_nodes":[]})");
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->post_nodes.has_value());
  EXPECT_TRUE(e->post_nodes->empty());
}

// Factor values are read through LoopJson, whose factor is optional.
TEST(GraphFileReader, FactorKinds) {
  auto f = [](std::string_view v) {
    // On a failed read the lambda returns nullopt, after EXPECT_TRUE has recorded the failure, so
    // the comparisons below still run.
    auto n = read_json<LoopJson>(fmt::format(R"({{"name":"l","factor":{}}})", v));
    EXPECT_TRUE(n) << v;
    return n ? n->factor : std::nullopt;
  };
  EXPECT_EQ(f("4"), Factor(std::uint64_t{4}));
  // Zero reads as a valid factor; the reader sets no lower bound.
  EXPECT_EQ(f("0"), Factor(std::uint64_t{0}));
  EXPECT_EQ(f("18446744073709551615"), Factor(std::uint64_t{18446744073709551615u}));
  EXPECT_EQ(f("\"4\""), Factor("4"));  // a text is always a variable name
  EXPECT_EQ(f("\"\""), Factor(""));
  EXPECT_EQ(f("null"), std::nullopt);
}

// stream_packets given alone fills frame_packets.
TEST(GraphFileReader, StreamPacketsIsFramePackets) {
  // buffer_depth is left out here, so it takes its default of 128.
  auto a = read_json<NetworkConfigJson>(net_with("frame_packets", R"("stream_packets":16)"));
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(a->frame_packets, Factor(std::uint64_t{16}));
  EXPECT_EQ(a->buffer_depth, 128u);  // absent: the default
  // Inserting buffer_depth right after address also checks that the neighbouring fields still read
  // unchanged.
  auto b = read_json<NetworkConfigJson>(net_with("address", R"("address":"h","buffer_depth":7)"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->buffer_depth, 7u);
  EXPECT_EQ(b->address, "h");
  EXPECT_EQ(b->index_function.function, "noop");
}

// Unknown keys may hold any valid value and may repeat, as x does three times, without a duplicate
// error; duplicate checks apply to known fields only.
TEST(GraphFileReader, UnknownKeysAreSkippedAtEveryLevel) {
  auto g = read_graph_file(
      R"({"x":{"a":[1,{"b":null}]},"nodes":[{"name":"a","extra":[[],{}],"function":"f","args":[)"
      R"({"type":"i32","value":"1","note":"hi","predecessor":null,"z":1.5e3}]}],"x":true,"x":"again"})");
  ASSERT_TRUE(g) << g.error().to_string();
  ASSERT_EQ(g->nodes.size(), 1u);
  EXPECT_EQ(g->nodes[0].args.at(0).value, "1");
}

TEST(GraphFileReader, KeysAndTextsAreUnescaped) {
  // The escape in the key is decoded before matching, so the key reads as name. In the value, the
  // surrogate pair becomes one four-byte UTF-8 sequence.
  auto n = read_json<NodeJson>(R"({"n\u0061me":"a\tb\u00e9\ud83d\ude00","function":"f","args":[]})");
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(n->name, "a\tb\xC3\xA9\xF0\x9F\x98\x80");
}

// Errors are reported in reading order: whichever problem the reader meets first in the text wins.
TEST(GraphFileReader, FirstErrorWinsOverLaterSyntaxError) {
  // The missing name is found at the node's closing brace, before the broken tail.
  auto a = read_graph_file(R"({"nodes":[{"function":"f","args":[]}], "x": tru)");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message, "missing field `name`");
  // A type error comes before a later syntax error in the same object.
  auto b = read_graph_file(R"({"nodes":[{"name":1,"function":"f","args":[}]})");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message, "invalid type: integer `1`, expected a string");
  // A syntax error inside a skipped value is still found.
  auto c = read_graph_file(R"({"skip":[1,2,,3],"nodes":{}})");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "expected value");
}

TEST(GraphFileReader, ErrorPositionsAreLineAndColumn) {
  const std::string text = "{\n  \"nodes\": [\n    {\"name\": 5}\n  ]\n}";
  auto g = read_graph_file(text);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message, "invalid type: integer `5`, expected a string");
  EXPECT_EQ(g.error().line, 3u);
  EXPECT_EQ(g.error().column, 15u);  // just past the 5, which was read
  EXPECT_EQ(g.error().to_string(), "invalid type: integer `5`, expected a string at line 3 column 15");

  // Missing fields lie just past the closing brace; columns count characters, not bytes.
  auto m = read_graph_file("{\"\xC3\xA9\":1}");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message, "missing field `nodes`");
  EXPECT_EQ(m.error().line, 1u);
  EXPECT_EQ(m.error().column, 8u);  // { " é " : 1 } and one past

  // At the end of the text the position is just past its last character.
  auto e = read_graph_file("{\"nodes\":\n[");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "end of input while parsing an array");
  EXPECT_EQ(e.error().line, 2u);
  EXPECT_EQ(e.error().column, 2u);
}

// Every reader error lies where reading stopped: just past a value, key or closing bracket that
// was read whole before it was refused, at a character that the syntax refuses, at an opening
// bracket that was only looked at, and just past the end at the end of the text.
TEST(GraphFileReader, EachErrorKindLiesWhereReadingStopped) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Traces: in the first case, [1,2,3] spans columns 32 to 38 and is read whole, giving 39. An
  // object under name is refused at its opening brace, column 19, without being read. The
  // duplicate name is reported at 30, just past its colon. The missing name is reported at 37,
  // just past the node's closing brace at 36.
  const std::vector<Case> cases = {
      {R"({"nodes":[{"name":"a","factor":[1,2,3],"function":"f","args":[]}]})",
       "data did not match any variant of untagged enum Factor at line 1 column 39"},
      {R"({"nodes":[{"name":"a","factor":4.0,"function":"f","args":[]}]})",
       "data did not match any variant of untagged enum Factor at line 1 column 35"},
      {R"({"nodes":[{"name":"a","factor":-1,"function":"f","args":[]}]})",
       "data did not match any variant of untagged enum Factor at line 1 column 34"},
      {R"({"nodes":[{"name":"a","factor":{"n":1},"function":"f","args":[]}]})",
       "data did not match any variant of untagged enum Factor at line 1 column 39"},
      {R"({"nodes":[{"name":"a","function":"f","args":[{"type":"i32","value":55}]}]})",
       "invalid type: integer `55`, expected a string at line 1 column 70"},
      {R"({"nodes":[{"name":"a","function":"f","args":"xy"}]})",
       "invalid type: string \"xy\", expected an array at line 1 column 49"},
      {R"({"nodes":[{"name":"a","function":"f","args":[],"loop":true}]})",
       "invalid type: boolean `true`, expected struct LoopJson at line 1 column 59"},
      {R"({"nodes":[{"name":{"x":1},"function":"f","args":[]}]})",
       "invalid type: object, expected a string at line 1 column 19"},
      {R"({"nodes":{"a":1}})", "invalid type: object, expected an array at line 1 column 10"},
      {R"("g")", "invalid type: string \"g\", expected struct GraphFile at line 1 column 4"},
      {"{\n  \"nodes\": 5}", "invalid type: integer `5`, expected an array at line 2 column 13"},
      {R"({"nodes":[{"name":"a","name":"b","function":"f","args":[]}]})", "duplicate field `name` at line 1 column 30"},
      {R"({"nodes":[{"function":"f","args":[]}]})", "missing field `name` at line 1 column 37"},
      {R"({"nodes":[["src",null,"noop"]]})",
       "invalid length 3, expected struct NodeJson with 10 elements at line 1 column 30"},
      {R"({"nodes":[["src",null,"noop",null,null,[],null,null,null,null,7]]})",
       "trailing characters at line 1 column 63"},
      {R"({"nodes":[]} x)", "trailing characters at line 1 column 14"},
      {R"({"nodes":[,]})", "expected value at line 1 column 11"},
      {R"({"nodes":[],"x":1e400})", "number out of range at line 1 column 22"},
      {R"({"nodes":[],"x":"\q"})", "invalid escape at line 1 column 19"},
      {R"({"nodes":[],"x":"\udc00"})", "lone trailing surrogate in unicode escape at line 1 column 24"},
      {R"({"nodes":[],"x":"\ud800x"})", "lone leading surrogate in unicode escape at line 1 column 24"},
      {R"({"nodes":[)", "end of input while parsing an array at line 1 column 11"},
  };
  for (const Case& c : cases) {
    auto g = read_graph_file(c.text);
    ASSERT_FALSE(g) << c.text;
    EXPECT_EQ(g.error().to_string(), c.error) << c.text;
  }
}

TEST(GraphFileReader, DeepNestingUnderUnknownKeyFailsCleanly) {
  std::string text = R"({"nodes":[],"deep":)";
  text.append(100000, '[');
  text.append(100000, ']');
  text += "}";
  auto g = read_graph_file(text);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message, "nesting deeper than 128 levels");
  EXPECT_EQ(g.error().line, 1u);

  // 128 levels in all (the top object and 127 arrays) read; one more does not.
  auto nested = [](std::size_t arrays) {
    std::string t = R"({"nodes":[],"deep":)";
    t.append(arrays, '[');
    t.append(arrays, ']');
    return t + "}";
  };
  // 127 arrays plus the top object make exactly 128 levels, which read; 128 arrays make 129
  // levels, which are refused.
  EXPECT_TRUE(read_graph_file(nested(127)));
  auto over = read_graph_file(nested(128));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "nesting deeper than 128 levels");
}

}  // namespace
}  // namespace quarn_core
