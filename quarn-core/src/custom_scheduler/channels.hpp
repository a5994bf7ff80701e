#pragma once
// The custom scheduler's queued message `Job` and its queue set `ChannelSet`: three unbounded
// multi-producer queues, priority 0 served first.

#include "base/channel.hpp"
#include "buffers/node_info.hpp"
#include "scheduler_types.hpp"

#include <quarn_types/cm_types.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>

namespace quarn_core::custom_scheduler {

using quarn_types::NodeFunction;

// One typed node task, travelling by value (no allocation per node task).
struct NodeTaskDesc {
  unsigned __int128 enqueue_ns = 0;  // ns from the run's start to dispatch (0 if the clock read earlier)
  std::uint64_t job_id = 0;          // set by CustomScheduler::spawn_node
  NodeFunction func = nullptr;
  buffers::NodeInfo info{};
  bool record = false;  // this task is to be recorded
};

// A one-shot task with its job id. Released unrun (a job still queued at shutdown), the task
// does nothing.
struct BoxedJob {
  NodeTaskClosure task;
  std::uint64_t job_id = 0;
  std::optional<TaskMeta> meta;  // present only when the task is to be recorded
};

// The message on the queues: a node task (run by the node executor) or a boxed task.
using Job = std::variant<NodeTaskDesc, BoxedJob>;

inline constexpr std::size_t kPriorities = 3;

// Queue index of a priority: 0 and 1 are their own queues, anything else goes to queue 2.
constexpr std::size_t priority_queue(std::uint8_t priority) noexcept {
  return priority < kPriorities - 1 ? priority : kPriorities - 1;
}

class ChannelSet {
 public:
  // Creates the three empty queues.
  ChannelSet();

  ChannelSet(const ChannelSet&) = delete;
  ChannelSet& operator=(const ChannelSet&) = delete;

  // Sends on the queue of the priority; never blocks. A job that cannot be sent (every receiver
  // gone) is released and false returned.
  bool send(std::uint8_t priority, Job job);

  std::array<base::Sender<Job>, kPriorities> senders;
  std::array<base::Receiver<Job>, kPriorities> receivers;

 private:
  struct Queues;
  explicit ChannelSet(Queues queues);
};

}  // namespace quarn_core::custom_scheduler
