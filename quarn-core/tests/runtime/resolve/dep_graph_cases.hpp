#pragma once
// Graphs of dependency-only nodes with one instance each: with exact counts most of their tasks
// take the workers' short path (runtime/resolve/worker_step.cpp). Shared by the tests that run
// them on real schedulers and the test that compares the short path with the general walk.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_core::runtime::testing {

struct GraphCase {
  std::string name;
  std::string json;
  std::vector<std::size_t> factors;  // per tag
  std::uint64_t sink_sum;            // sum of the last tag's results per frame
};

inline std::string graph_of(const std::vector<std::string>& nodes) {
  std::string out = R"({"nodes": [)";
  for (std::size_t i = 0; i < nodes.size(); ++i) out += (i ? ", " : "") + nodes[i];
  return out + "]}";
}

// A one-instance node that reads its predecessors only for ordering ("$dep") and passes fixed
// arguments (its tag and instance 0): with exact counts the workers take their short path for it
// (the plain call and the short walk, runtime/resolve/successor_release.hpp).
inline std::string dep_node(std::size_t tag, std::string_view name, const std::vector<std::string>& preds) {
  std::string args = fmt::format(R"([{{"type": "usize", "value": "{}"}}, {{"type": "usize", "value": "0"}})", tag);
  for (const std::string& p : preds) {
    args += fmt::format(R"(, {{"type": "$dep", "predecessor": {{"name": "{}", "indexes": "0"}}}})", p);
  }
  return fmt::format(R"({{"name": "{}", "factor": 1, "function": "tick", "args": {}]}})", name, args);
}

// Graphs of dependency-only nodes, one instance each (every node returns 1); `factors` holds the
// runs per frame of each tag.
inline std::vector<GraphCase> dep_graph_cases() {
  std::vector<GraphCase> out;
  {
    std::vector<std::string> nodes{dep_node(0, "n0", {})};
    for (std::size_t k = 1; k < 8; ++k)
      nodes.push_back(dep_node(k, fmt::format("n{}", k), {fmt::format("n{}", k - 1)}));
    out.push_back({"dep_chain", graph_of(nodes), std::vector<std::size_t>(8, 1), 1});
  }
  {
    // A binary tree of depth 3, then its four leaves joined.
    std::vector<std::string> nodes{dep_node(0, "t0", {})};
    for (std::size_t k = 1; k < 7; ++k)
      nodes.push_back(dep_node(k, fmt::format("t{}", k), {fmt::format("t{}", (k - 1) / 2)}));
    nodes.push_back(dep_node(7, "join", {"t3", "t4", "t5", "t6"}));
    out.push_back({"dep_tree_join", graph_of(nodes), std::vector<std::size_t>(8, 1), 1});
  }
  {
    // A source with 17 successors (one more than a short walk takes, all of tag 1) that all end
    // in one sink.
    std::vector<std::string> nodes{dep_node(0, "src", {})};
    std::vector<std::string> mids;
    for (std::size_t k = 1; k <= 17; ++k) {
      mids.push_back(fmt::format("m{}", k));
      nodes.push_back(dep_node(1, mids.back(), {"src"}));
    }
    nodes.push_back(dep_node(2, "sink", mids));
    out.push_back({"dep_wide", graph_of(nodes), {1, 17, 1}, 1});
  }
  {
    // Walks over several edges whose successors wait for one predecessor or for several: s -> {a,
    // b}; a -> {c, d}; b -> {d, e}; {c, d, e} -> z. a's and b's walks each release one successor
    // and step the other's count.
    out.push_back(
        {"dep_crossed",
         graph_of({dep_node(0, "s", {}), dep_node(1, "a", {"s"}), dep_node(2, "b", {"s"}), dep_node(3, "c", {"a"}),
                   dep_node(4, "d", {"a", "b"}), dep_node(5, "e", {"b"}), dep_node(6, "z", {"c", "d", "e"})}),
         std::vector<std::size_t>(7, 1), 1});
  }
  return out;
}

}  // namespace quarn_core::runtime::testing
