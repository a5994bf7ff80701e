#pragma once
// The custom scheduler's queued message `Job` and its queue set `ChannelSet`: three unbounded
// multi-producer queues, priority 0 served first.

#include "base/channel.hpp"
#include "base/test_hooks.hpp"
#include "buffers/node_info.hpp"
#include "scheduler_types.hpp"

#include <quarn_types/cm_types.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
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

// The futex word of one custom worker: kAwake while it runs or polls, kAsleep while it waits for
// work, kWoken once a spawner has claimed it for a wake-up.
struct WorkerWake {
  static constexpr std::uint32_t kAwake = 0;
  static constexpr std::uint32_t kAsleep = 1;
  static constexpr std::uint32_t kWoken = 2;
  std::atomic<std::uint32_t> word{kAwake};
};

// Named places of the wake-up protocol below, for base::TestHook<WakePoint>.
enum class WakePoint : std::uint8_t {
  JobPublished,    // send: the job is queued, the worker count not yet read
  TurnedIdle,      // worker: counted as idle, the last poll not yet made
  FoundWorkCount,  // worker: stopped counting as spinner, an idle worker not yet woken
};
inline void wake_point(WakePoint p) noexcept { base::TestHook<WakePoint>::at(p); }

// Wake-up protocol between spawners and the idle workers that serve a set. One word, `state_`,
// counts the serving workers that spin (polling, high half) and that are idle (about to wait or
// waiting, low half). Workers change it with read-modify-writes; a spawner only reads it.
//  - A worker registers its WorkerWake with every set it serves once, before it ever waits
//    (add_server: a push-only list, compare-exchange with release; spawners walk it with acquire).
//  - A worker out of work counts itself as spinning (enter_spinning) and polls for a while. If it
//    finds a job it stops counting (spinner_found_work) and, when it was the last spinner while
//    others are idle, wakes one of them to spin in its place. Otherwise it stores kAsleep into its
//    word and turns from spinning to idle in one step (spinner_to_idle), polls once more and only
//    then waits on its word while it reads kAsleep (with a deadline). Back, it stores kAwake and
//    stops counting (leave_idle).
//  - send() queues the job and loads `state_` (seq_cst); it wakes one idle worker
//    (compare-exchange of its word kAsleep -> kWoken, then a futex wake) when it sees an idle
//    worker and no spinner. The worker's changes of `state_` are seq_cst read-modify-writes.
//    The unbounded channel claims a message's cell with a seq_cst read-modify-write of its tail,
//    and a receive that finds the queue empty has read the tail with a seq_cst load (see
//    base/channel.hpp). So the spawner's claim and load and the worker's turn to idle and last
//    poll are four seq_cst operations in one total order (a store-load pair, as in Dekker's
//    algorithm): either the spawner's load comes first, and then the worker's last poll, after
//    its own turn, sees the queued job; or the worker's turn comes first, and the spawner sees
//    it idle (and, the word being stored before, kAsleep) unless a spinner is counted. Such a
//    spinner's own change of `state_` comes after the spawner's load in that order: turning idle
//    it polls once more and sees the job; finding work, it wakes an idle worker, whose poll
//    comes after the waker's change (the word's compare-exchange synchronises with the woken
//    worker) and so sees the job. No fence is needed, and a spawner only reads the line of
//    `state_`, so a send does not pull it over in exclusive state while the workers are busy.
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
  // Sends the jobs, in this order, on the queue of the priority with one claim of queue cells
  // per block and one look at the idle workers, waking as many of them (up to the number of
  // jobs) as single sends would. Moves from every job sent; returns how many were sent (fewer
  // than all only once every receiver is gone; the others are left as they were).
  std::size_t send_batch(std::uint8_t priority, std::span<Job> jobs);

  // A worker that serves this set, once, before it first waits.
  void add_server(std::shared_ptr<WorkerWake> wake);
  // The steps of a serving worker out of work, in this order: enter_spinning, then either
  // spinner_found_work, or (its word already kAsleep) spinner_to_idle and, back from waiting,
  // leave_idle.
  void enter_spinning() noexcept { state_.fetch_add(kSpinner, std::memory_order_seq_cst); }
  void spinner_found_work() noexcept;
  void spinner_to_idle() noexcept {
    state_.fetch_add(std::uint64_t{1} - kSpinner, std::memory_order_seq_cst);
    wake_point(WakePoint::TurnedIdle);
  }
  void leave_idle() noexcept { state_.fetch_sub(1, std::memory_order_seq_cst); }

  std::array<base::Sender<Job>, kPriorities> senders;
  std::array<base::Receiver<Job>, kPriorities> receivers;

 private:
  struct Queues;
  struct Server {
    std::shared_ptr<WorkerWake> wake;
    Server* next = nullptr;
  };
  explicit ChannelSet(Queues queues);
  // True when it woke a worker (false: none was asleep).
  bool wake_one() noexcept;

  static constexpr std::uint64_t kSpinner = std::uint64_t{1} << 32;  // low half: idle workers
  static constexpr std::uint64_t kIdleMask = kSpinner - 1;

  std::atomic<Server*> servers_{nullptr};
  alignas(base::kCacheLine) std::atomic<std::uint64_t> state_{0};
};

}  // namespace quarn_core::custom_scheduler
