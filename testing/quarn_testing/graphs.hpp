#pragma once
// Test helpers for graphs: nodes and arguments built in code (for the graph and dependency
// counting tests, which start after loading) and the loader's error text for a graph file text.
//
//   g.add_node(make_node(1, "b", 4, {res(0, {0, 1}), dep(2)}));

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/graph_gen.hpp"
#include "graph/graph_struct.hpp"

namespace quarn_testing {

// A node that runs the function "noop" `factor` times per frame with these arguments.
inline quarn_core::Node make_node(quarn_core::NodeId id, std::string name, std::uint64_t factor = 1,
                                  std::vector<quarn_core::Arg> args = {},
                                  std::optional<std::uint64_t> group_size = std::nullopt) {
  quarn_core::Node n;
  n.id = id;
  n.name = std::move(name);
  n.function = "noop";
  n.factor = factor;
  n.args = std::move(args);
  n.group_size = group_size;
  return n;
}

// An argument with a predecessor: `value` is its placeholder value (Res, Dep, Barrier).
inline quarn_core::Arg predecessor_arg(quarn_types::CmTypes value, quarn_core::NodeId pred,
                                       std::vector<std::int64_t> indexes,
                                       std::optional<std::uint64_t> group_by = std::nullopt) {
  quarn_core::Arg a;
  a.value = std::move(value);
  a.predecessor = quarn_core::Predecessor{pred, std::move(indexes), group_by};
  return a;
}

// The result of `pred` at these indexes.
inline quarn_core::Arg res(quarn_core::NodeId pred, std::vector<std::int64_t> indexes = {},
                           std::optional<std::uint64_t> group_by = std::nullopt) {
  return predecessor_arg(quarn_types::CmTypes::Res(pred), pred, std::move(indexes), group_by);
}

// A dependency on `pred` at these indexes (no value passed).
inline quarn_core::Arg dep(quarn_core::NodeId pred, std::vector<std::int64_t> indexes = {}) {
  return predecessor_arg(quarn_types::CmTypes::Dep(pred), pred, std::move(indexes));
}

// A barrier on `pred` at these indexes.
inline quarn_core::Arg barrier(quarn_core::NodeId pred, std::vector<std::int64_t> indexes = {},
                               std::optional<std::uint64_t> group_by = std::nullopt) {
  return predecessor_arg(quarn_types::CmTypes::Barrier(std::to_string(pred)), pred, std::move(indexes), group_by);
}

// The indexes lo..hi, both included.
inline std::vector<std::int64_t> index_range(std::int64_t lo, std::int64_t hi) {
  std::vector<std::int64_t> out;
  for (std::int64_t i = lo; i <= hi; ++i) out.push_back(i);
  return out;
}

// The loader's error message for a graph file text, or "<loaded>" when it loads.
inline std::string load_error(std::string_view text, std::uint64_t workers = 4) {
  auto spec = quarn_core::from_json_str(text, workers);
  if (spec) return "<loaded>";
  return spec.error().message();
}

}  // namespace quarn_testing
