// Loading and compilation bind from the registry they are given; the built-in one stays the
// default.
#include <gtest/gtest.h>

#include <quarn_testing/thrown.hpp>
#include <string>

#include "base/fatal.hpp"
#include "graph/graph_gen.hpp"
#include "../runtime/test_registry.hpp"

namespace quarn_core {
namespace {

// Init object w has two instances built by identity from $index, and node A calls sum with a
// condition that calls identity. The built-in registry holds only noop, so this text loads only
// when a registry with those functions is given.
constexpr const char* kGraph = R"({
  "initializations": [{"name": "w", "factor": 2, "function": "identity",
                        "args": [{"type": "usize", "value": "$index"}]}],
  "nodes": [
    {"name": "A", "factor": 2, "function": "sum", "args": [{"type": "$ref", "value": "w"}],
     "condition": {"operation": "Eq", "value": "true", "value_type": "bool", "function": "identity", "args": []}}
  ]})";

// The worker callback returns 0 for every use_workers spec. A null registry leaves
// options.registry at its default, which the second test shows is the built-in registry.
GraphCompiled compile_with(GraphSpec spec, const FunctionRegistry* registry) {
  CompileOptions options;
  if (registry != nullptr) options.registry = registry;
  return compile_graph(
      std::move(spec), [](const WorkerRangeSpec*) { return std::size_t{0}; }, options);
}

TEST(FunctionRegistrySeam, LoadingAndCompilationBindFromTheGivenRegistry) {
  // Loading runs the initialization functions, so identity must already be resolvable at load time
  // and not just at compile time.
  auto spec = from_json_str(kGraph, 2, testing::test_registry());
  ASSERT_TRUE(spec.has_value());
  ASSERT_EQ(spec->init_objects.size(), 3u);
  EXPECT_EQ(spec->init_objects[2][1].as_usize(), 1u);  // identity ran for each instance
  const GraphCompiled c = compile_with(std::move(*spec), &testing::test_registry());
  EXPECT_EQ(c.node_cache[0].node_fn, &testing::detail::sum);
  ASSERT_TRUE(c.node_cache[0].condition.has_value());
  EXPECT_EQ(c.node_cache[0].condition->condition_fn, &testing::detail::identity);
}

TEST(FunctionRegistrySeam, TheBuiltInRegistryStaysTheDefault) {
  const auto loaded = from_json_str(kGraph, 2);
  // Without a registry argument, loading reports the unknown initialization function as an error
  // value, not a throw.
  ASSERT_FALSE(loaded.has_value());
  EXPECT_NE(fmt::format("{}", loaded.error()).find("Function 'identity' not found in registry"), std::string::npos);

  auto spec = from_json_str(R"({"nodes": [{"name": "A", "factor": 1, "function": "sum", "args": []}]})", 1,
                            testing::test_registry());
  ASSERT_TRUE(spec.has_value());
  // A spec loaded with the test registry still fails to compile against the default registry, and
  // it fails by throwing base::FatalError for the missing node function sum.
  EXPECT_EQ(quarn_testing::message_thrown<base::FatalError>([&] { compile_with(std::move(*spec), nullptr); }),
            "Function 'sum' not found in registry");
  EXPECT_EQ(builtin_registry().find("noop"), &noop);
  EXPECT_FALSE(builtin_registry().find("sum").has_value());
}

}  // namespace
}  // namespace quarn_core
