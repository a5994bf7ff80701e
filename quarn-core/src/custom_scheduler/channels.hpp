#pragma once
// The custom scheduler's queued message `Job` and its queue set `ChannelSet`: three unbounded
// multi-producer queues, priority 0 served first.

#include "base/channel.hpp"
#include "buffers/node_info.hpp"
#include "scheduler_types.hpp"

#include <quarn_types/cm_types.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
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

// Record metadata of a one-shot task; present only when the task is to be recorded.
struct JobMeta {
  std::size_t slot = 0;
  std::size_t index = 0;
  std::uint16_t task_id = 0;

  friend bool operator==(const JobMeta&, const JobMeta&) = default;
};

// A one-shot task with its job id. Released unrun (a job still queued at shutdown), the task
// does nothing.
struct BoxedJob {
  NodeTaskClosure task;
  std::uint64_t job_id = 0;
  std::optional<JobMeta> meta;
};

// The message on the queues: a node task (run by the node executor) or a boxed task.
using Job = std::variant<NodeTaskDesc, BoxedJob>;

inline constexpr std::size_t kPriorities = 3;

// Queue index of a priority: 0 and 1 are their own queues, anything else goes to queue 2.
constexpr std::size_t priority_queue(std::uint8_t priority) noexcept {
  return priority < kPriorities - 1 ? priority : kPriorities - 1;
}

// The futex word of one custom worker: kAwake while it runs or polls, kAsleep while it waits for
// work, kWoken once a spawner has claimed it for a wake-up.
struct WorkerWake {
  static constexpr std::uint32_t kAwake = 0;
  static constexpr std::uint32_t kAsleep = 1;
  static constexpr std::uint32_t kWoken = 2;
  std::atomic<std::uint32_t> word{kAwake};
};

// Wake-up protocol between spawners and the idle workers that serve a set.
//  - A worker registers its WorkerWake with every set it serves once, before it ever waits
//    (add_server: a push-only list, compare-exchange with release; spawners walk it with acquire).
//  - A worker out of work stores kAsleep into its word, then counts itself in `idle_` of each set
//    it serves (enter_idle, acq_rel read-modify-write), polls the queues once more and only then
//    waits on its word while it reads kAsleep (with a deadline). Back, it stores kAwake and leaves
//    the counts (leave_idle).
//  - send() queues the job, then reads `idle_` with a read-modify-write (acq_rel) that adds
//    nothing. In the modification order of `idle_` either that comes after a worker's
//    enter_idle, and the spawner sees the count and (acquiring it) the worker's kAsleep and
//    wakes a sleeper (compare-exchange kAsleep -> kWoken, then a futex wake); or it comes
//    before, and the worker's enter_idle reads from it, so the worker's last poll happens after
//    the send and finds the job. A plain load would not do: nothing would order it after the
//    queue's write. One sleeper is woken per send; a woken worker runs one job and polls again.
class ChannelSet {
 public:
  // Creates the three empty queues.
  ChannelSet();
  ~ChannelSet();

  ChannelSet(const ChannelSet&) = delete;
  ChannelSet& operator=(const ChannelSet&) = delete;

  // Sends on the queue of the priority and wakes one sleeping worker that serves the set; never
  // blocks. A job that cannot be sent (every receiver gone) is released and false returned.
  bool send(std::uint8_t priority, Job job);

  // A worker that serves this set, once, before it first waits.
  void add_server(std::shared_ptr<WorkerWake> wake);
  // A serving worker that is about to wait (its word already kAsleep), and back from waiting.
  void enter_idle() noexcept { idle_.fetch_add(1, std::memory_order_acq_rel); }
  void leave_idle() noexcept { idle_.fetch_sub(1, std::memory_order_acq_rel); }

  std::array<base::Sender<Job>, kPriorities> senders;
  std::array<base::Receiver<Job>, kPriorities> receivers;

 private:
  struct Queues;
  struct Server {
    std::shared_ptr<WorkerWake> wake;
    Server* next = nullptr;
  };
  explicit ChannelSet(Queues queues);
  void wake_one() noexcept;

  std::atomic<Server*> servers_{nullptr};
  alignas(64) std::atomic<std::uint32_t> idle_{0};
};

}  // namespace quarn_core::custom_scheduler
