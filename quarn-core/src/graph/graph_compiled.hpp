#pragma once
// The compiled graph: the tables the runtime reads for every task — one cache entry per node with
// its bound functions and argument caches, the flags that steer dispatch and resolution, the
// predecessor tables, the flat successor edges, the dependency counts and the per-frame task
// totals. Written once by compilation (graph/graph_gen.hpp), read-only afterwards. The runtime
// includes this header, not the loader's, so it does not compile the graph file's reader.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "graph/graph.hpp"
#include "graph/graph_struct.hpp"
#include "graph/node_cache.hpp"
#include "graph/successor_arena.hpp"

namespace quarn_core {

// Predecessor instances lo .. hi - 1.
using PredWindow = std::pair<std::int64_t, std::int64_t>;

// A table indexed first by the node that owns the argument, then by the predecessor id:
// `table[n][p]` is the entry of node n for predecessor p, absent where n has no such relation.
// Only the predecessors a node names are stored (sorted by id), so the table grows with the
// arguments of the graph, not with the square of its node count.
template <class T>
class PredTable {
 public:
  struct Entry {
    NodeId pred = 0;
    T value{};
    bool operator==(const Entry&) const = default;
  };

  // The entries of one node.
  class Row {
   public:
    Row() = default;
    explicit Row(std::span<const Entry> entries) : entries_(entries) {}
    // The entry for predecessor `pred`; absent beyond the node ids too.
    std::optional<T> operator[](std::size_t pred) const {
      const auto it = std::lower_bound(entries_.begin(), entries_.end(), pred,
                                       [](const Entry& e, std::size_t p) { return e.pred < p; });
      if (it == entries_.end() || it->pred != pred) return std::nullopt;
      return it->value;
    }
    std::span<const Entry> entries() const noexcept { return entries_; }

   private:
    std::span<const Entry> entries_;
  };

  PredTable() = default;
  explicit PredTable(std::size_t node_count) : rows_(node_count) {}

  std::size_t size() const noexcept { return rows_.size(); }  // the node count
  // The row of node `node`; empty beyond the node ids.
  Row operator[](std::size_t node) const {
    if (node >= rows_.size()) return Row{};
    return Row(rows_[node]);
  }
  // Sets (or overwrites) node `node`'s entry for predecessor `pred`; `node` must be below size().
  void set(std::size_t node, NodeId pred, T value) {
    std::vector<Entry>& row = rows_.at(node);
    const auto it = std::lower_bound(row.begin(), row.end(), pred, [](const Entry& e, NodeId p) { return e.pred < p; });
    if (it != row.end() && it->pred == pred) {
      it->value = std::move(value);
    } else {
      row.insert(it, Entry{pred, std::move(value)});
    }
  }
  // Entries in all.
  std::size_t entry_count() const noexcept {
    std::size_t total = 0;
    for (const auto& row : rows_) total += row.size();
    return total;
  }

  bool operator==(const PredTable&) const = default;

 private:
  std::vector<std::vector<Entry>> rows_;
};

struct GraphCompiled {
  Graph graph;
  std::vector<runtime::NodeCacheEntry> node_cache;  // entry k belongs to node k
  runtime::SuccessorArena successor_arena;
  PredTable<PredWindow> pred_windows;      // the window of P's instances that N's argument from P covers
  PredTable<std::uint64_t> pred_group_by;  // the group_by of N's argument from P
  PredTable<std::int64_t> pred_offsets;    // the single index of N's argument from P used as a fixed offset
  InitObjects objects;
  std::vector<std::uint64_t> dep_counts;         // per node
  std::uint64_t total_tasks_per_frame = 0;       // factors of the nodes neither initial nor condition tasks
  std::uint64_t total_cond_tasks_per_frame = 0;  // factors of the condition-task nodes
  std::uint64_t max_factor = 1;                  // the largest node factor, 1 without nodes
  std::uint64_t node_count = 0;
};

// The most instances one frame holds, summed over the nodes ("$network" included); also the
// largest factor of a post node. Every frame slot keeps a result cell, a sent mark and a share
// of the dependency counters per instance, and every instance is one task per frame: a graph
// beyond this would spend gigabytes and minutes on a frame, where it should be refused at once.
inline constexpr std::uint64_t kMaxInstancesPerFrame = std::uint64_t{1} << 20;

}  // namespace quarn_core
