/*
 * Tests how init objects are loaded from a graph's JSON "initializations" list into
 * `init_objects`. Two placeholder entries always come first, so declared objects start at index 2,
 * and a repeated name resolves to the later index. An object without a function copies its first
 * parsed argument into every instance. An object with a registry function stores one result per
 * instance. Load errors come back through the returned error, while a factor naming an unknown or
 * non-integer variable throws `base::FatalError`. Limits apply both to the count of init objects
 * and to their total instances.
 */
#include "graph/obj_gen.hpp"

#include <gtest/gtest.h>

#include <quarn_testing/graphs.hpp>
#include <quarn_testing/log_events.hpp>
#include <quarn_testing/thrown.hpp>
#include "base/fatal.hpp"
#include "base/log.hpp"
#include "graph/graph_gen.hpp"

namespace quarn_core {
namespace {

using quarn_types::CmTypes;

// Builds a graph document around the given initialization entries; the doubled braces are `fmt`
// escapes for literal JSON braces, and `nodes` defaults to an empty node list.
std::string graph_with_inits(std::string_view inits, std::string_view nodes = "[]") {
  return fmt::format(R"({{"initializations": [{}], "nodes": {}}})", inits, nodes);
}

using quarn_testing::load_error;

// Renders a whole instance vector as one string, such as "[Usize(5), Usize(5)]", so that each test
// can compare all instances in a single assertion.
std::string debug_of(const std::vector<CmTypes>& values) { return quarn_types::debug_string(values); }

// A graph with no initializations still gets the two placeholder entries holding Usize(0) and
// Usize(1).
TEST(InitObjects, PlaceholdersComeFirst) {
  auto spec = from_json_str(R"({"nodes": []})", 4);
  ASSERT_TRUE(spec);
  ASSERT_EQ(spec->init_objects.size(), 2u);
  EXPECT_EQ(debug_of(spec->init_objects[0]), "[Usize(0)]");
  EXPECT_EQ(debug_of(spec->init_objects[1]), "[Usize(1)]");
}

TEST(InitObjects, WithoutFunctionEveryInstanceHoldsTheFirstValue) {
  auto spec = from_json_str(
      graph_with_inits(
          R"({"name": "n", "factor": 3, "args": [{"type": "usize", "value": "5"}, {"type": "bad", "value": "x"}]},
                          {"name": "s", "args": [{"type": "String", "value": " hi "}]},
                          {"name": "none", "factor": 0, "args": [{"type": "i32", "value": "1"}]})",
          R"([{"name": "a", "factor": "n", "function": "noop", "args": []}])"),
      4);
  ASSERT_TRUE(spec) << spec.error().message();
  // Two placeholders plus the three declared objects n, s and none give 5 entries.
  ASSERT_EQ(spec->init_objects.size(), 5u);
  // Factor 3 repeats the first argument three times; the second argument, with type "bad", is
  // never parsed, so it raises no error.
  EXPECT_EQ(debug_of(spec->init_objects[2]), "[Usize(5), Usize(5), Usize(5)]");
  // A String value keeps its leading and trailing spaces.
  EXPECT_EQ(debug_of(spec->init_objects[3]), R"([String(" hi ")])");
  // Factor 0 yields an empty instance vector rather than a failure.
  EXPECT_TRUE(spec->init_objects[4].empty());
  EXPECT_EQ(spec->graph.nodes[0].factor, 5u);  // a count by name reads the first instance
}

// Checks that a function's result becomes every instance, and that objects are logged in
// declaration order, including those with no instances.
TEST(InitObjects, WithFunctionEveryInstanceIsItsResult) {
  base::LogCapture cap;
  auto spec = from_json_str(graph_with_inits(R"({"name": "base", "args": [{"type": "i32", "value": "1"}]},
                          {"name": "st", "factor": 2, "function": "noop",
                           "args": [{"type": "usize", "value": "$index"}, {"type": "usize", "value": "$workers"},
                                    {"type": "whatever", "value": "base"}, {"type": "f64", "value": "2.5"}]},
                          {"name": "zero", "factor": 0, "function": "noop", "args": [{"type": "u8", "value": "bad"}]})"),
                            4);
  ASSERT_TRUE(spec) << spec.error().message();
  // "st" is index 3: placeholders 0 and 1, "base" 2; noop returns None for each of its 2
  // instances, and "$index", "$workers" and a name reference are all accepted as usize/any
  // arguments.
  EXPECT_EQ(debug_of(spec->init_objects[3]), "[None, None]");
  EXPECT_TRUE(spec->init_objects[4].empty());  // no instance, so its arguments are never made
  EXPECT_EQ(
      quarn_testing::messages_of(cap.events(), "quarn_core::debug"),
      (std::vector<std::string>{"Initializing object: base", "Initializing object: st", "Initializing object: zero"}));
}

// With the placeholders at 0 and 1, the two "n" entries land at 2 and 3, and both the factor
// lookup and the $ref take the second one.
TEST(InitObjects, RepeatedNameRefersToTheLaterObject) {
  auto spec = from_json_str(
      graph_with_inits(
          R"({"name": "n", "args": [{"type": "usize", "value": "2"}]},
                          {"name": "n", "args": [{"type": "usize", "value": "6"}]})",
          R"([{"name": "a", "factor": "n", "function": "noop", "args": [{"type": "$ref", "value": "n"}]}])"),
      4);
  ASSERT_TRUE(spec);
  // The node's factor comes from the later "n" (6), not the earlier one (2).
  EXPECT_EQ(spec->graph.nodes[0].factor, 6u);
  EXPECT_EQ(quarn_types::debug_string(spec->graph.nodes[0].args[0].value), "Ref(3)");
}

struct InitErrorCase {
  const char* inits;
  const char* message;
};

// Each case loads a graph that fails, and compares the load error's message text.
class InitObjectError : public ::testing::TestWithParam<InitErrorCase> {};

TEST_P(InitObjectError, FailsTheLoad) { EXPECT_EQ(load_error(graph_with_inits(GetParam().inits)), GetParam().message); }

INSTANTIATE_TEST_SUITE_P(
    Cases, InitObjectError,
    ::testing::Values(
        InitErrorCase{R"({"name": "x", "function": "make", "args": []})", "Function 'make' not found in registry"},
        InitErrorCase{R"({"name": "x", "function": "Noop", "args": []})", "Function 'Noop' not found in registry"},
        InitErrorCase{R"({"name": "x", "factor": 2, "function": "noop", "args": [{"type": "usize", "value": "-1"}]})",
                      "No init function for type 'usize' with value '-1': invalid usize: '-1'. Create an init "
                      "function to handle this type."},
        // Without a function the first value is taken literally: "$index" is no number.
        InitErrorCase{R"({"name": "x", "args": [{"type": "usize", "value": "$index"}]})",
                      "No init function for type 'usize' with value '$index': invalid usize: '$index'. Create an "
                      "init function to handle this type."},
        // With 0 instances the value is still parsed.
        InitErrorCase{R"({"name": "x", "factor": 0, "args": [{"type": "u8", "value": "256"}]})",
                      "No init function for type 'u8' with value '256': invalid u8: '256'. Create an init function "
                      "to handle this type."},
        InitErrorCase{R"({"name": "x", "args": []})",
                      "Init object 'x' has neither a function nor an argument to take its value from"},
        // An init function's argument naming an object without instances has no value to copy.
        InitErrorCase{R"({"name": "e", "factor": 0, "args": [{"type": "i32", "value": "1"}]},
                         {"name": "x", "function": "noop", "args": [{"type": "i32", "value": "e"}]})",
                      "Init object 'x' takes the value of 'e', an init object with no instances"},
        InitErrorCase{R"({"name": "e", "factor": 0, "args": [{"type": "i32", "value": "1"}]},
                         {"name": "x", "factor": "e", "args": [{"type": "i32", "value": "1"}]})",
                      "Variable 'e' names an init object with no instances"},
        InitErrorCase{R"({"name": "big", "factor": 16777217, "args": [{"type": "i32", "value": "1"}]})",
                      "Init object 'big' has 16777217 instances, which takes the init objects past the limit of "
                      "16777216 instances in all"}));

// Unlike the cases above, which return an error, a factor variable that cannot be read as a count
// throws `base::FatalError` out of `from_json_str`.
TEST(InitObjects, UnresolvableFactorIsFatal) {
  const auto fatal_of = [](std::string_view inits) {
    return quarn_testing::message_thrown<base::FatalError>([&] { (void)from_json_str(graph_with_inits(inits), 4); });
  };
  EXPECT_EQ(fatal_of(R"({"name": "x", "factor": "nope", "args": [{"type": "i32", "value": "1"}]})"),
            "Variable 'nope' not found or does not contain a number");
  // An f64 object is found by name but does not hold an integer count, so the message differs from
  // an unknown name.
  EXPECT_EQ(fatal_of(R"({"name": "f", "args": [{"type": "f64", "value": "2"}]},
                        {"name": "x", "factor": "f", "args": [{"type": "i32", "value": "1"}]})"),
            "Variable 'f' found but does not contain a valid number");
}

// Loads exactly `kMaxInitObjects` declared objects, then one more, to check the boundary on both
// sides.
TEST(InitObjects, AtMost65534) {
  // Generates `count` distinct names o0, o1, ..., each a single-instance u8, separated by commas.
  auto many = [](std::size_t count) {
    std::string inits;
    for (std::size_t i = 0; i < count; ++i) {
      if (i) inits += ',';
      inits += fmt::format(R"({{"name":"o{}","args":[{{"type":"u8","value":"1"}}]}})", i);
    }
    return graph_with_inits(inits);
  };
  auto ok = from_json_str(many(kMaxInitObjects), 1);
  ASSERT_TRUE(ok) << ok.error().message();
  // The two placeholders come on top of the declared objects.
  EXPECT_EQ(ok->init_objects.size(), kMaxInitObjects + 2);
  // One object past the maximum fails with a message stating the limit as 65534.
  EXPECT_EQ(load_error(many(kMaxInitObjects + 1)), "Too many init objects: a graph holds at most 65534 init objects");
}

}  // namespace
}  // namespace quarn_core
