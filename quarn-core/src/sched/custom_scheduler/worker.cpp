#include "sched/custom_scheduler/worker.hpp"

#include "base/spin.hpp"
#include "sched/async_recorder.hpp"
#include "sched/worker_entry.hpp"

#include <array>
#include <optional>
#include <utility>

namespace quarn_core::custom_scheduler {

namespace {

using Clock = std::chrono::steady_clock;

// Longest single wait of an idle worker; it then checks the shutdown flag and polls again.
constexpr std::chrono::microseconds kWaitBound{500};

// The state this thread works for as a custom worker, and its worker index there.
struct CountingAs {
  const SharedWorkerState* shared = nullptr;
  std::size_t worker = 0;
};
thread_local CountingAs tl_counting{};

void finish_job(SharedWorkerState& shared) noexcept {
  const CountingAs& me = tl_counting;
  shared.completed.add(0, me.shared == &shared ? me.worker : shared.completed.owners());
}

}  // namespace

std::size_t current_worker(const SharedWorkerState& shared) noexcept {
  const CountingAs& me = tl_counting;
  return me.shared == &shared ? me.worker : ChannelSet::kNoWorker;
}

bool NodeExecutorCell::try_set(NodeExecutor executor) {
  auto owned = std::make_unique<const NodeExecutor>(std::move(executor));
  const NodeExecutor* expected = nullptr;
  if (cell_.compare_exchange_strong(expected, owned.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
    owned.release();
    return true;
  }
  return false;
}

void execute_boxed(SharedWorkerState& shared, BoxedJob job, bool has_recorder) {
  {
    // The task is released right after it ran, before the job counts as completed.
    NodeTaskClosure task = std::move(job.task);
    if (task) {
      if (job.meta && has_recorder) {
        run_recorded(shared.start,
                     Record{.slot = job.meta->slot,
                            .job_id = job.job_id,
                            .worker = WORKER_STATE.core_id,
                            .index = job.meta->index,
                            .task_id = job.meta->task_id},
                     std::move(task));
      } else {
        std::move(task)();
      }
    }
  }
  finish_job(shared);
}

void execute_node(SharedWorkerState& shared, NodeTaskDesc desc, bool has_recorder) {
  if (const NodeExecutor* executor = shared.node_executor.get()) {
    if (has_recorder && desc.record) {
      run_recorded(shared.start,
                   Record{.slot = desc.info.slot,
                          .job_id = desc.job_id,
                          .worker = WORKER_STATE.core_id,
                          .index = desc.info.index,
                          .task_id = desc.info.node_id},
                   [&] { (*executor)(desc); });
    } else {
      (*executor)(desc);
    }
  }
  // Without an executor the job is dropped, but still counted.
  finish_job(shared);
}

void run_worker(WorkerParams params) {
  // The worker keeps the shared state alive for as long as it runs, also when the scheduler is
  // released on this very thread.
  const std::shared_ptr<SharedWorkerState> shared_handle = params.shared;
  SharedWorkerState& shared = *shared_handle;
  ChannelSet& group = *params.group_set;
  ChannelSet& global = shared.global;
  const bool has_recorder = shared.recorder != nullptr;

  WORKER_STATE = WorkerState{params.worker, params.group_idx, params.core};
  tl_counting = CountingAs{&shared, params.worker};
  enter_worker_thread({.index = params.worker,
                       .core = params.core,
                       .record_sender = has_recorder ? shared.recorder->sender_for(params.record_queue) : std::nullopt,
                       .hook = shared.hook.get()});

  // No spawn sends to the set of group 0 (its tasks go to the global queues): only the sets that
  // spawns send to are looked at and count this worker in their wake-up protocol (see
  // ChannelSet). Looking at a set that stays empty would only cost reads of its queues' lines in
  // every poll, and read-modify-writes of its wake-up count each time the worker runs dry.
  const bool group_is_sent_to = &shared.route(params.group_idx) == &group;
  ChannelSet* const own_group = group_is_sent_to ? &group : nullptr;
  ChannelSet* const own_global = params.serve_global ? &global : nullptr;

  // Strict priority within a poll: the group's 0 and 1, the global 0 and 1, then both 2s.
  struct Source {
    ChannelSet* set;
    std::size_t queue;
  };
  std::array<Source, 2 * kPriorities> order{};
  std::size_t queues = 0;
  for (const Source s : {Source{own_group, 0}, Source{own_group, 1}, Source{own_global, 0}, Source{own_global, 1},
                         Source{own_group, 2}, Source{own_global, 2}}) {
    if (s.set != nullptr) order[queues++] = s;
  }

  // This worker's futex word, registered with every set it looks at.
  auto wake = std::make_shared<WorkerWake>();
  const std::array<ChannelSet*, 2> served{own_group, own_global};
  for (ChannelSet* set : served) {
    if (set != nullptr) set->add_server(wake);
  }

  auto run = [&](Job&& job) {
    if (auto* node = std::get_if<NodeTaskDesc>(&job)) {
      execute_node(shared, *node, has_recorder);
    } else {
      execute_boxed(shared, std::move(std::get<BoxedJob>(job)), has_recorder);
    }
  };
  // `everywhere`: looks at the other workers' local queues of every priority, also of those
  // never used locally (the last look before waiting).
  auto take = [&](bool everywhere = false) -> std::optional<Job> {
    for (std::size_t i = 0; i < queues; ++i) {
      if (auto job = order[i].set->take(order[i].queue, params.worker, everywhere)) return job;
    }
    return std::nullopt;
  };
  auto poll = [&]() -> bool {
    if (auto job = take()) {
      run(std::move(*job));
      return true;
    }
    return false;
  };

  while (!shared.shutdown.load(std::memory_order_acquire)) {
    if (poll()) continue;
    // Spin: poll with a pause in between, counted as spinning in the sets served (a send then
    // wakes nobody: this worker will see the job).
    for (ChannelSet* set : served) {
      if (set != nullptr) set->enter_spinning();
    }
    std::optional<Job> found;
    for (std::size_t i = 0; i < params.spin_iterations && !found; ++i) {
      base::cpu_relax();
      found = take();
    }
    if (found) {
      for (ChannelSet* set : served) {
        if (set != nullptr) set->spinner_found_work();
      }
      run(std::move(*found));
      continue;
    }
    // Idle: turn from spinning to idle in the sets served, look once more, then wait on the word
    // (bounded, so that the shutdown flag is seen in time).
    wake->prepare_sleep();
    for (ChannelSet* set : served) {
      if (set != nullptr) set->spinner_to_idle();
    }
    std::optional<Job> job = take(true);
    if (!job) {
      const auto deadline = Clock::now() + kWaitBound;
      wake->wait(&deadline, [&] { return shared.shutdown.load(std::memory_order_acquire); });
    }
    wake->set_awake();
    for (ChannelSet* set : served) {
      if (set != nullptr) set->leave_idle();
    }
    if (job) run(std::move(*job));
  }

  exit_worker_thread(params.worker, shared.hook.get());
  tl_counting = CountingAs{};
}

}  // namespace quarn_core::custom_scheduler
