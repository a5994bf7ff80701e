#pragma once
// The runtime's task descriptor: one task is one node, one slot and a run of instances.

#include <cstddef>
#include <cstdint>

namespace quarn_core::buffers {

struct NodeInfo {
  std::size_t slot = 0;          // slot of the in-flight frame (post slot for post-node tasks)
  std::size_t index = 0;         // first instance index
  std::size_t count = 0;         // consecutive instances: below 2 a single task, else a bulk task
  std::size_t source_index = 0;  // predecessor instance whose completion released the task
  std::uint32_t generation = 0;  // slot generation the task belongs to
  std::uint16_t node_id = 0;
  bool is_post = false;  // a post-node task

  bool is_bulk() const noexcept { return count >= 2; }

  friend bool operator==(const NodeInfo&, const NodeInfo&) = default;
};

}  // namespace quarn_core::buffers
