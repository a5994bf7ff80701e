/*
 * Tests the graph's node tables and helpers. add_node derives the initial nodes, the successor
 * lists and the condition nodes from each node's predecessor arguments. add_post_node keeps a
 * separate list with its own id count, and graph_text and print_graph render all of it.
 * set_network_config stores its own copy of a record, and find_pred_index wraps an instance plus
 * an offset into a factor. Nodes come from make_node with an id, a name, a factor and arguments
 * built by res, whose first number names the predecessor node. Ids must be added in order 0, 1, 2,
 * and a LogCapture must exist before the calls whose debug lines it reads back.
 */
#include "graph/graph.hpp"

#include <gtest/gtest.h>

#include <quarn_testing/graphs.hpp>
#include <quarn_testing/log_events.hpp>
#include "base/log.hpp"
#include "graph/func_reg.hpp"

namespace quarn_core {
namespace {

using quarn_types::CmTypes;

using quarn_testing::make_node;
using quarn_testing::res;

// Keeps only the events logged under the quarn_core::debug target, so other log output cannot
// disturb the exact comparisons.
std::vector<std::string> debug_messages(const base::LogCapture& cap) {
  return quarn_testing::messages_of(cap.events(), "quarn_core::debug");
}

TEST(GraphAddNode, BuildsInitialNodesAndSuccessors) {
  base::LogCapture cap;
  Graph g;
  g.add_node(make_node(0, "a", 8));
  g.add_node(make_node(1, "b", 4, {res(0, {0}), res(0, {1})}));  // same pred twice
  g.add_node(make_node(2, "c", 4, {res(1, {0}), res(0, {0})}));
  // Node 0 has no predecessors, so it is the only initial node. successors is indexed by
  // predecessor id: node 1 appears once under 0 although it names 0 twice, and node 2 is listed
  // under both 0 and 1.
  EXPECT_EQ(g.initial_nodes, (std::vector<NodeId>{0}));
  EXPECT_EQ(g.successors, (std::vector<std::vector<NodeId>>{{1, 2}, {2}}));
  EXPECT_TRUE(g.condition_nodes.empty());
  // Only initial nodes log a debug line, giving name, id and factor, so nodes 1 and 2 add nothing.
  EXPECT_EQ(debug_messages(cap), (std::vector<std::string>{"Adding initial node: a with id 0 and factor 8"}));
}

TEST(GraphAddNode, ExtendsSuccessorListsToTheHighestPredecessor) {
  Graph g;
  // Five nodes without predecessors leave successors empty; the table grows only when some node
  // names a predecessor.
  for (NodeId i = 0; i < 5; ++i) g.add_node(make_node(i, fmt::format("n{}", i)));
  g.add_node(make_node(5, "x", 1, {res(0, {0})}));
  ASSERT_EQ(g.successors.size(), 1u);
  // Naming node 3 resizes the table to four lists, so ids 1 and 2 get empty lists rather than
  // staying absent.
  g.add_node(make_node(6, "y", 1, {res(3, {0})}));
  EXPECT_EQ(g.successors, (std::vector<std::vector<NodeId>>{{5}, {}, {}, {6}}));
}

TEST(GraphAddNode, LoopAndConditionPredecessorsDoNotCount) {
  Graph g;
  g.add_node(make_node(0, "a"));
  Node n = make_node(1, "b");
  // Both the loop arguments and the node condition refer to node 0, yet neither makes 0 a
  // predecessor, so node 1 stays initial and no successor list is created.
  n.loop_args = std::vector<Arg>{res(0, {0})};
  n.condition = NodeCondition{"noop", {res(0, {0})}, CmTypes::Bool(true), ConditionOp::Eq};
  g.add_node(std::move(n));
  EXPECT_EQ(g.initial_nodes, (std::vector<NodeId>{0, 1}));
  EXPECT_TRUE(g.successors.empty());
  // Its node condition makes it a condition node with no conditioned arguments.
  ASSERT_EQ(g.condition_nodes.size(), 1u);
  EXPECT_EQ(g.get_condition_indexes(), (std::vector<std::vector<std::size_t>>{{}}));
}

TEST(GraphAddNode, NetworkPseudoNodeIsNeitherInitialNorPrinted) {
  base::LogCapture cap;
  Graph g;
  g.add_node(make_node(0, "$network", 8));
  EXPECT_EQ(g.nodes.size(), 1u);
  EXPECT_TRUE(g.initial_nodes.empty());
  EXPECT_TRUE(debug_messages(cap).empty());
}

TEST(GraphAddNode, ConditionIndexesFollowTheSetWalk) {
  Graph g;
  g.add_node(make_node(0, "a"));
  auto conditioned = [](Arg a) {
    a.condition = ArgCondition{ConditionOp::Gt, CmTypes::I32(0)};
    return a;
  };
  // Node 1 has conditioned arguments at positions 1 and 2, node 2 at position 0 and node 3 none,
  // so only nodes 1 and 2 become condition nodes.
  g.add_node(make_node(1, "b", 1, {res(0, {0}), conditioned(res(0, {0})), conditioned(res(0, {0}))}));
  g.add_node(make_node(2, "c", 1, {conditioned(res(1, {0}))}));
  g.add_node(make_node(3, "d", 1, {res(1, {0})}));
  const auto lists = g.get_condition_indexes();
  ASSERT_EQ(lists.size(), 2u);
  std::size_t k = 0;
  // The lists follow the iteration order of condition_nodes, which the test does not assume, so
  // each list is matched against the id met at the same step.
  for (NodeId id : g.condition_nodes) {
    if (id == 1) {
      EXPECT_EQ(lists[k], (std::vector<std::size_t>{1, 2}));
    } else {
      EXPECT_EQ(id, 2);
      EXPECT_EQ(lists[k], (std::vector<std::size_t>{0}));
    }
    ++k;
  }
  EXPECT_EQ(g.get_condition_indexes(), lists);  // the same walk every time
}

TEST(GraphAddNode, ACopyWalksItsConditionNodesInTheSameOrder) {
  // Compilation numbers the condition nodes by one walk of the set; the runtime picks lists from
  // get_condition_indexes, possibly of a copy of the graph. Both walks must agree.
  Graph g;
  g.add_node(make_node(0, "src"));
  for (NodeId id = 1; id <= 64; ++id) {
    // Each node gets id % 4 plain arguments before its conditioned one, so its list is {id % 4};
    // node 6, for example, gives {2}. The differing lists make any change of walk order visible.
    std::vector<Arg> args(id % 4, res(0, {0}));
    Arg conditioned = res(0, {0});
    conditioned.condition = ArgCondition{ConditionOp::Eq, CmTypes::I32(id)};
    args.push_back(conditioned);
    g.add_node(make_node(id, "n" + std::to_string(id), 1, std::move(args)));
  }
  const std::vector<NodeId> walk(g.condition_nodes.begin(), g.condition_nodes.end());
  const auto lists = g.get_condition_indexes();
  // Four copies, each of which must walk its set in the original's order and yield the original's
  // lists.
  const std::vector<Graph> copies(4, g);
  for (const Graph& copy : copies) {
    EXPECT_EQ(std::vector<NodeId>(copy.condition_nodes.begin(), copy.condition_nodes.end()), walk);
    EXPECT_EQ(copy.get_condition_indexes(), lists);
  }
}

TEST(GraphAddNode, WrongIdsAreFatal) {
  Graph g;
  try {
    // A node's id must equal the current node count, so the first node must be 0, and id 1 on an
    // empty graph is fatal with exactly this assertion text.
    g.add_node(make_node(1, "a"));
    FAIL() << "no fatal error";
  } catch (const base::FatalError& e) {
    EXPECT_EQ(e.message(), "assertion failed: node.id as usize == self.nodes.len()");
  }
  try {
    // Post node ids are counted against the post list, not the graph, so the first post node must
    // also be 0. After post node 0, a second 0 fails because 1 is expected.
    g.add_post_node(make_node(1, "p"));
    FAIL() << "no fatal error";
  } catch (const base::FatalError& e) {
    EXPECT_EQ(e.message(), "assertion failed: node.id == 0");
  }
  g.add_post_node(make_node(0, "p"));
  try {
    g.add_post_node(make_node(0, "q"));
    FAIL() << "no fatal error";
  } catch (const base::FatalError& e) {
    EXPECT_EQ(e.message(), "assertion failed: node.id as usize == post_nodes.len()");
  }
  g.add_post_node(make_node(1, "q"));
  // Two post nodes are held although post_nodes was never set beforehand, so add_post_node creates
  // the list when it is absent.
  EXPECT_EQ(g.post_nodes->size(), 2u);
  // Post nodes take no part in the graph's tables.
  EXPECT_TRUE(g.initial_nodes.empty());
}

TEST(GraphPrint, GoldenText) {
  Graph g;
  g.add_node(make_node(0, "a", 8));
  g.add_node(make_node(1, "b", 4, {res(0, {0})}));
  // The quotes inside the name come out backslash-escaped within the quoted name, and each node
  // line ends with its factor in parentheses.
  g.add_node(make_node(2, "filter \"x\"", 4, {res(1, {0}), res(0, {0})}));
  EXPECT_EQ(g.graph_text(),
            "Graph:\n"
            "  0: \"a\" (8)\n"
            "  1: \"b\" (4)\n"
            "  2: \"filter \\\"x\\\"\" (4)\n"
            "No post nodes.\n"
            "Initial Nodes: [0]\n"
            "Successors: [[1, 2], [2]]\n");
  // An empty but present post list prints its header with no lines, unlike an absent one, which
  // prints No post nodes.
  g.post_nodes.emplace();
  EXPECT_EQ(g.graph_text(),
            "Graph:\n  0: \"a\" (8)\n  1: \"b\" (4)\n  2: \"filter \\\"x\\\"\" (4)\n"
            "Post Nodes:\nInitial Nodes: [0]\nSuccessors: [[1, 2], [2]]\n");
  g.add_post_node(make_node(0, "p", 2));
  EXPECT_NE(g.graph_text().find("Post Nodes:\n  0: \"p\" (2)\nInitial"), std::string::npos);

  Graph empty;
  // With no nodes, both tables print as empty brackets.
  EXPECT_EQ(empty.graph_text(), "Graph:\nNo post nodes.\nInitial Nodes: []\nSuccessors: []\n");
}

TEST(GraphPrint, PrintsToStandardOutput) {
  Graph g;
  g.add_node(make_node(0, "a"));
  ::testing::internal::CaptureStdout();
  g.print_graph();
  // Flushes stdout so that text still sitting in the buffer reaches the capture before it is read
  // back.
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), g.graph_text());
}

TEST(GraphNetworkConfig, SetKeepsADeepCopy) {
  Graph g;
  GraphNetworkConfig cfg;
  cfg.address = "127.0.0.1";
  cfg.frame_packets = 8;
  cfg.extract_packet_func = find_function("noop");
  cfg.index_function = IndexFunction{std::nullopt, {res(0, {0})}};
  g.set_network_config(cfg);
  // Changing the caller's record afterwards, including the args inside its index function, must
  // leave the stored record untouched.
  cfg.address = "changed";
  cfg.index_function->args.clear();
  ASSERT_TRUE(g.network_config);
  EXPECT_EQ(g.network_config->address, "127.0.0.1");
  EXPECT_EQ(g.network_config->index_function->args.size(), 1u);
  EXPECT_EQ(g.network_config->extract_packet_func, find_function("noop"));

  // The weak_ptr observes the stored record without keeping it alive, so it can show when the
  // graph lets go of it.
  std::weak_ptr<const GraphNetworkConfig> first = g.network_config;
  g.set_network_config(cfg);
  EXPECT_TRUE(first.expired());  // the earlier record is released
  EXPECT_EQ(g.network_config->address, "changed");
}

TEST(FindPredIndex, WrapsIntoTheFactor) {
  struct Case {
    std::int64_t instance, offset;
    std::uint64_t factor;
    std::int64_t expected;
  };
  // Each result is instance + offset wrapped into [0, factor). For example, 3 + 1 = 4 wraps to 0,
  // and -9 wraps to 3 because -9 + 12 = 3. The extreme cases are computed in 128 bits so that
  // their sums do not overflow. With factor 2^63, -1 wraps to 2^63 - 1, which is INT64_MAX.
  const Case cases[] = {
      {2, 1, 4, 3},
      {3, 1, 4, 0},
      {0, -1, 4, 3},
      {0, -9, 4, 3},
      {5, 0, 1, 0},
      {INT64_MAX, INT64_MAX, 10, static_cast<std::int64_t>((2 * static_cast<__int128>(INT64_MAX)) % 10)},
      {INT64_MIN, -1, 7, static_cast<std::int64_t>(((static_cast<__int128>(INT64_MIN) - 1) % 7 + 7) % 7)},
      {1, 2, UINT64_MAX, 3},
      {0, -1, std::uint64_t{1} << 63, INT64_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_pred_index(c.instance, c.offset, c.factor), c.expected)
        << c.instance << " " << c.offset << " " << c.factor;
  }
  try {
    // A zero factor is fatal, with a message pointing to the graph configuration.
    find_pred_index(1, 0, 0);
    FAIL() << "no fatal error";
  } catch (const base::FatalError& e) {
    EXPECT_EQ(e.message(), "Predecessor factor is 0 - check your graph configuration");
  }
}

}  // namespace
}  // namespace quarn_core
