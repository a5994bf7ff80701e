#pragma once
// The runtime's task descriptor: one task is one node, one slot and a run of instances.

#include <quarn_types/text_forms.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace quarn_core::buffers {

struct NodeInfo {
  std::size_t slot = 0;          // slot of the in-flight frame (post slot for post-node tasks)
  std::size_t index = 0;         // first instance index
  std::size_t count = 0;         // consecutive instances: below 2 a single task, else a bulk task
  std::size_t source_index = 0;  // predecessor instance whose completion released the task
  std::uint32_t generation = 0;  // slot generation the task belongs to
  std::uint16_t node_id = 0;
  bool is_post = false;  // a post-node task
  // Settled without running: a result it reads belongs to an instance that did not run in its
  // frame (a failed condition, or an instance settled the same way). Its results are marked as
  // absent and its completion is resolved like any other, so its frame completes.
  bool skipped = false;

  bool is_bulk() const noexcept { return count >= 2; }

  friend bool operator==(const NodeInfo&, const NodeInfo&) = default;
};

}  // namespace quarn_core::buffers

// NodeInfo { slot: 0, index: 3, count: 1, source_index: 0, generation: 2, node_id: 5, is_post: false }
template <>
struct quarn_types::DebugForm<quarn_core::buffers::NodeInfo> {
  static void write(std::string& out, const quarn_core::buffers::NodeInfo& n) {
    quarn_types::DebugRecord(out, "NodeInfo")
        .field("slot", n.slot)
        .field("index", n.index)
        .field("count", n.count)
        .field("source_index", n.source_index)
        .field("generation", n.generation)
        .field("node_id", n.node_id)
        .field("is_post", n.is_post)
        .finish();
  }
};
