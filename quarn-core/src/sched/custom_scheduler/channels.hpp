#pragma once
// The custom scheduler's queued message `Job` and its queue set `ChannelSet`: three unbounded
// multi-producer queues, priority 0 served first, and three local queues per serving worker.

#include "base/channel.hpp"
#include "base/test_hooks.hpp"
#include "base/wake_word.hpp"
#include "sched/node_info.hpp"
#include "sched/scheduler_types.hpp"

#include <quarn_types/cm_types.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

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

// The word one custom worker sleeps on: kAwake while it runs or polls, kAsleep while it waits for
// work, claimed once a spawner wakes it.
using WorkerWake = base::WakeWord;

// Named places of the wake-up protocol below, for base::TestHook<WakePoint>.
enum class WakePoint : std::uint8_t {
  JobPublished,    // send: the job is queued, the worker count not yet read
  TurnedIdle,      // worker: counted as idle, the last poll not yet made
  FoundWorkCount,  // worker: stopped counting as spinner, an idle worker not yet woken
};
inline void wake_point(WakePoint p) noexcept { base::TestHook<WakePoint>::at(p); }

// Where the jobs of a set wait. Besides the three shared queues (`senders` / `receivers`: any
// thread sends, the set's workers receive) each worker that serves the set has three queues of
// its own (local queues), one per priority: a worker that spawns into a set it serves sends on
// its own local queue, and takes from it first. A worker takes a job of one priority from, in
// this order: its own local queue, the shared queue, then the local queues of the set's other
// workers, where it takes about half of what it finds (up to kStealMax) in one claim, runs the
// first and keeps the rest on its own local queue. So a burst that a worker spawns stays on its
// queue and cache lines until other workers come for it, and they come for batches, not single
// jobs; the set's priorities stay strict as each priority is looked for everywhere before the
// next. Every kSharedFirst-th look of a worker at a queue (counted per queue) tries the shared
// queue before its own, so that a worker that keeps feeding its own queue (a chain of tasks, each
// spawning the next) does not leave jobs sent from elsewhere waiting behind it for ever. All
// queues are the unbounded channel's queue (base/channel.hpp); local queues are only pushed by
// their owner, so their tail stays on the owner's core.
//
// Looking at other workers' local queues costs a read of their lines: a poll skips that for a
// priority that no local queue of the set has ever held (`used_`, set before the first such
// push). The last look of a worker before it waits checks every queue regardless.
//
// Wake-up protocol between spawners and the idle workers that serve a set. One word, `state_`,
// counts the serving workers that spin (polling, high half) and that are idle (about to wait or
// waiting, low half). Workers change it with read-modify-writes; a spawner only reads it.
//  - A worker registers its WorkerWake with every set it serves once, before it ever waits
//    (add_server: a push-only list, compare-exchange with release; spawners walk it with acquire).
//  - A worker out of work counts itself as spinning (enter_spinning) and polls for a while. If it
//    finds a job it stops counting (spinner_found_work) and, when it was the last spinner while
//    others are idle, wakes one of them to spin in its place. Otherwise it stores kAsleep into its
//    word and turns from spinning to idle in one step (spinner_to_idle), polls once more, looking
//    at every queue of the set, and only then waits on its word while it reads kAsleep (with a
//    deadline). Back, it stores kAwake and stops counting (leave_idle).
//  - send() queues the job (on the shared queue or the sender's local one) and loads `state_`
//    (seq_cst); it wakes one idle worker (claims its word, then a futex wake) when it sees an idle worker and no
//    spinner. The worker's changes of `state_` are seq_cst read-modify-writes. Every queue of the set is the unbounded
//    channel's queue, which claims a message's cell with a seq_cst read-modify-write of its tail, and a receive that
//    finds a queue empty has read its tail with a seq_cst load (see base/channel.hpp). So the
//    spawner's claim and load and the worker's turn to idle and last poll of that very queue
//    are four seq_cst operations in one total order (a store-load pair, as in Dekker's
//    algorithm): either the spawner's load comes first, and then the worker's last poll, after
//    its own turn, sees the queued job; or the worker's turn comes first, and the spawner sees
//    it idle (and, the word being stored before, kAsleep) unless a spinner is counted. Such a
//    spinner's own change of `state_` comes after the spawner's load in that order: turning idle
//    it polls once more and sees the job; finding work, it wakes an idle worker, whose poll
//    comes after the waker's change (the word's compare-exchange synchronises with the woken
//    worker) and so sees the job. No fence is needed, and a spawner only reads the line of
//    `state_`, so a send does not pull it over in exclusive state while the workers are busy.
//    Jobs that a worker takes from another's local queue and keeps on its own are not sent
//    again: they were announced when first sent, and their new owner is awake and runs them
//    before it may wait (its own queue is the first it looks at).
class ChannelSet {
 public:
  // Not a worker of the set: sends go to the shared queues.
  static constexpr std::size_t kNoWorker = static_cast<std::size_t>(-1);
  // Most jobs one look at another worker's local queue takes.
  static constexpr std::size_t kStealMax = 16;
  // Every this many looks a worker tries the shared queue before its own local one.
  static constexpr std::uint32_t kSharedFirst = 64;

  // Creates the three empty shared queues; no local queues.
  ChannelSet();
  ~ChannelSet();

  ChannelSet(const ChannelSet&) = delete;
  ChannelSet& operator=(const ChannelSet&) = delete;

  // Gives each of these workers (indexes below `workers`) local queues in this set; once, before
  // any job is sent or taken.
  void add_local_queues(std::span<const std::size_t> servers, std::size_t workers);

  // Sends on the queue of the priority (the local one of `worker` when it has one here, else the
  // shared one) and wakes one sleeping worker that serves the set; never blocks. `worker` must be
  // the calling thread's own worker index. A job that cannot be sent (every receiver of the
  // shared queue gone) is released and false returned.
  bool send(std::uint8_t priority, Job job, std::size_t worker = kNoWorker);
  // Sends the jobs, in this order, on the queue of the priority (chosen as send chooses) with one
  // claim of queue cells per block and one look at the idle workers, waking as many of them (up
  // to the number of jobs) as single sends would. Moves from every job sent; returns how many
  // were sent (fewer than all only once every receiver is gone; the others are left as they
  // were).
  std::size_t send_batch(std::uint8_t priority, std::span<Job> jobs, std::size_t worker = kNoWorker);

  // A job from queue `queue` (0 .. 2) for the calling worker `worker` (kNoWorker: only the
  // shared queue): its own local queue, the shared one, then the other workers' local queues
  // (those only when `everywhere` or the queue's priority was ever held locally).
  std::optional<Job> take(std::size_t queue, std::size_t worker, bool everywhere);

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
  // One worker's local queues, by queue index.
  struct Local {
    std::array<base::detail::ListQueue<Job>, kPriorities> queues;
    // The owner's looks at each queue so far (only the owner touches them). Counted per queue:
    // with one count for all queues, a worker whose every poll looks at the same number of
    // queues before it finds its own job would only ever try the shared queue first at the
    // queues that the count happens to land on, and a chain on its own queue could starve the
    // shared queue of that priority for ever.
    std::array<std::uint32_t, kPriorities> takes{};
  };
  explicit ChannelSet(Queues queues);
  // The local queues of `worker`, or nullptr.
  Local* local_of(std::size_t worker) const noexcept {
    return worker < local_index_.size() && local_index_[worker] != 0 ? locals_[local_index_[worker] - 1].get()
                                                                     : nullptr;
  }
  // Notes that `queue` holds a local job from now on.
  void mark_used(std::size_t queue) noexcept;
  // A share of another worker's local queue `queue`: the first job, the rest on `own`'s.
  std::optional<Job> steal(std::size_t queue, std::size_t worker, Local* own);
  // Wakes idle workers for `sent` jobs just queued, as that many single sends would.
  void wake_for(std::size_t sent) noexcept;
  // True when it woke a worker (false: none was asleep).
  bool wake_one() noexcept;

  static constexpr std::uint64_t kSpinner = std::uint64_t{1} << 32;  // low half: idle workers
  static constexpr std::uint64_t kIdleMask = kSpinner - 1;

  std::vector<std::unique_ptr<Local>> locals_;  // by position among the workers that have them
  std::vector<std::size_t> local_index_;        // by worker index: position in locals_ + 1, 0 for none
  std::atomic<Server*> servers_{nullptr};
  alignas(base::kCacheLine) std::atomic<std::uint32_t> used_{0};  // bit q: queue q ever held a local job
  alignas(base::kCacheLine) std::atomic<std::uint64_t> state_{0};
};

}  // namespace quarn_core::custom_scheduler
