#include "runtime/exec/scheduling.hpp"

#include "base/debug.hpp"
#include "base/fatal.hpp"
#include "graph/func_reg.hpp"
#include "runtime/exec/arg_resolution.hpp"
#include "runtime/exec/result_map.hpp"
#include "sched/async_recorder.hpp"
#include "sched/custom_scheduler/channels.hpp"
#include "sched/custom_scheduler/custom_scheduler.hpp"
#include "sched/scheduler.hpp"
#include "sched/work_stealing/pool_scheduler.hpp"
#include "timing/time_buffer/time_buffer.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <limits>
#include <new>
#include <span>
#include <thread>
#include <type_traits>
#include <utility>

namespace quarn_core::runtime {

namespace {

using quarn_types::NodeFunction;

// The boxed task of the closure path. Like every queued task it holds the state by address, not
// by a counted handle: one shared count touched by every spawn and every task end would be the
// busiest cache line of a frame. The state outlives the task: it is released only once every task
// the scheduler was given has finished (~Engine waits for that).
struct NodeTaskClosureBody {
  unsigned __int128 enqueue_ns;
  PreparedArgs prepared;
  NodeInfo task;
  ExecCtx* shared;
  NodeFunction func;

  void operator()() && { shared->task_entry(*shared, task, func, std::move(prepared), enqueue_ns); }
};

struct Route {
  NodeFunction func = nullptr;
  std::uint8_t priority = 0;
  std::size_t group = 0;
};

Route route_of(ExecCtx& shared, const NodeInfo& t, const std::optional<NodeFunction>* given) {
  if (t.is_post) {
    const auto& posts = shared.graph->post_nodes;
    if (!posts) base::fatal("Post nodes not initialized");
    base::check_index(t.node_id, posts->size());
    const Node& post = (*posts)[t.node_id];
    Route r;
    if (given != nullptr && given->has_value()) {
      r.func = **given;
    } else if (post.function == "noop") {
      r.func = &noop;
    } else {
      base::fatal("Post-node function '{}' not found in registry", post.function);
    }
    r.priority = post.priority;
    r.group = shared.scheduler->get_affinity_group(post.use_workers ? &*post.use_workers : nullptr);
    return r;
  }
  const NodeCacheEntry& e = shared.checked_node(t.node_id);
  Route r;
  r.func = (given != nullptr && given->has_value()) ? **given : e.node_fn;
  r.priority = e.priority;
  r.group = e.affinity_group;
  return r;
}

// Node tasks travel as typed descriptors (no closure, no allocation) on the pool and the custom
// scheduler; a pluggable scheduler takes closures.
bool typed_spawn(const SchedulerImpl& sched) noexcept { return sched.has_typed_spawn() || sched.pool() != nullptr; }

// Up to N typed task descriptors of one dispatch, in raw cells filled in order from the first.
// Every dispatch has its batches, on every scheduler, so the cells are left unconstructed until a
// task is added: constructing all of them (3 KB for 32) cost a dispatch more than the rest of it.
template <std::size_t N>
class DescCells {
 public:
  // Adds `desc`; true when the cells are now full.
  bool add(const custom_scheduler::NodeTaskDesc& desc) {
    ::new (static_cast<void*>(cell_[n_++])) custom_scheduler::NodeTaskDesc(desc);
    return n_ == N;
  }
  bool empty() const noexcept { return n_ == 0; }
  std::span<const custom_scheduler::NodeTaskDesc> held() const noexcept {
    return {std::launder(reinterpret_cast<const custom_scheduler::NodeTaskDesc*>(cell_[0])), n_};
  }
  void clear() noexcept { n_ = 0; }

 private:
  static_assert(std::is_trivially_destructible_v<custom_scheduler::NodeTaskDesc>);
  alignas(custom_scheduler::NodeTaskDesc) std::byte cell_[N][sizeof(custom_scheduler::NodeTaskDesc)];
  std::size_t n_ = 0;
};

// The custom scheduler's typed tasks of one dispatch, sent a run at a time: consecutive tasks of
// one group and priority go out with one take of job ids and one claim of queue cells.
class CustomBatch {
 public:
  explicit CustomBatch(const custom_scheduler::CustomScheduler* sched) : sched_(sched) {}
  CustomBatch(const CustomBatch&) = delete;
  CustomBatch& operator=(const CustomBatch&) = delete;
  ~CustomBatch() { flush(); }

  bool active() const noexcept { return sched_ != nullptr; }
  void add(std::size_t group, std::uint8_t priority, const custom_scheduler::NodeTaskDesc& desc) {
    if (!cells_.empty() && (group != group_ || priority != priority_)) flush();
    group_ = group;
    priority_ = priority;
    if (cells_.add(desc)) flush();
  }
  void flush() {
    if (cells_.empty()) return;
    sched_->spawn_nodes(group_, priority_, cells_.held());
    cells_.clear();
  }

 private:
  const custom_scheduler::CustomScheduler* sched_;
  DescCells<32> cells_;
  std::size_t group_ = 0;
  std::uint8_t priority_ = 0;
};

// The pool's typed tasks of one dispatch, spawned together: a pool thread publishes them to its
// deque a run at a time, with one store and one look for a sleeper per run, instead of one per
// task.
class PoolBatch {
 public:
  PoolBatch(work_stealing::PoolScheduler* pool, NodeRunner runner) : pool_(pool), runner_(runner) {}
  PoolBatch(const PoolBatch&) = delete;
  PoolBatch& operator=(const PoolBatch&) = delete;
  ~PoolBatch() { flush(); }

  bool active() const noexcept { return pool_ != nullptr; }
  void add(const custom_scheduler::NodeTaskDesc& desc) {
    if (cells_.add(desc)) flush();
  }
  void flush() {
    if (cells_.empty()) return;
    pool_->spawn_nodes(cells_.held(), runner_);
    cells_.clear();
  }

 private:
  work_stealing::PoolScheduler* pool_;
  NodeRunner runner_;
  DescCells<64> cells_;
};

void check_slot(const RunBase& shared, std::size_t slot) { base::check_index(slot, shared.config.slots); }

// The generation of the tasks of one dispatch when they all belong to one slot, counted in flight
// with one read-modify-write of the slot's busiest line instead of one per task.
std::optional<std::uint32_t> count_dispatch(SlotsCtx& shared, std::span<const NodeInfo> tasks) {
  if (tasks.size() < 2) return std::nullopt;
  const std::size_t slot = tasks.front().slot;
  for (const NodeInfo& t : tasks) {
    if (t.is_post || t.slot != slot) return std::nullopt;
  }
  check_slot(shared, slot);
  return count_in_flight(shared, slot, tasks.size());
}

// What every task of one dispatch shares.
struct Dispatch {
  Dispatch(ExecCtx& s, std::span<const NodeInfo> tasks) : Dispatch(s, tasks, count_dispatch(s, tasks)) {}
  Dispatch(ExecCtx& s, std::span<const NodeInfo> tasks, std::optional<std::uint32_t> counted_generation)
      : shared(s),
        sched(*s.scheduler),
        typed(typed_spawn(sched)),
        recording(s.telemetry->recorder != nullptr),
        batch(tasks.size() > 1 ? sched.custom() : nullptr),
        pool_batch(tasks.size() > 1 ? sched.pool() : nullptr, s.node_runner),
        counted(counted_generation) {}

  ExecCtx& shared;
  SchedulerImpl& sched;
  const bool typed;
  const bool recording;
  CustomBatch batch;
  PoolBatch pool_batch;
  // The generation of a dispatch already counted in flight as a whole (count_dispatch).
  const std::optional<std::uint32_t> counted;
};

void send_one(Dispatch& d, NodeInfo t, const PreparedArgs* prepared, const std::optional<NodeFunction>* given) {
  ExecCtx& shared = d.shared;
  SchedulerImpl& sched = d.sched;
  CustomBatch& batch = d.batch;
  const Route r = route_of(shared, t, given);
  const bool record = d.recording && record_flag(shared, t.slot);
  if (!t.is_post) {
    if (d.counted) {
      t.generation = *d.counted;
    } else {
      check_slot(shared, t.slot);
      t.generation = count_in_flight(shared, t.slot, 1);
    }
  }
  // The enqueue time only feeds the queue-wait record.
  const unsigned __int128 enqueue_ns = d.recording ? ns_since_start(*shared.telemetry) : 0;

  const bool has_prepared = prepared != nullptr && prepared->has_value();
  const bool has_given = given != nullptr && given->has_value();
  if (d.typed && !has_given && !t.is_post && !has_prepared) {
    custom_scheduler::NodeTaskDesc desc;
    desc.enqueue_ns = enqueue_ns;
    desc.func = r.func;
    desc.info = t;
    desc.info.is_post = false;
    desc.record = record;
    if (d.pool_batch.active()) {
      d.pool_batch.add(desc);
    } else if (work_stealing::PoolScheduler* pool = sched.pool()) {
      pool->spawn_node(desc, shared.node_runner);
    } else if (batch.active()) {
      batch.add(r.group, r.priority, desc);
    } else {
      sched.spawn_node(r.group, r.priority, desc);
    }
    return;
  }
  if (batch.active()) batch.flush();  // keeps the dispatch order
  d.pool_batch.flush();
  NodeTaskClosureBody body{enqueue_ns, has_prepared ? *prepared : PreparedArgs{}, t, &shared, r.func};
  const TaskMeta meta{.slot = t.slot, .index = t.index, .task_id = t.node_id, .record = record};
  sched.spawn(meta, r.priority, r.group, NodeTaskClosure(std::move(body)));
}

// The pool descriptor of released frame task `task` (nothing prepared), made as `send_one` makes
// it: the record flag, the in-flight count (unless `counted` holds the generation the caller
// counted it under), the enqueue time, the node's function, in this order. `recording`: the
// telemetry `tel` has a recorder.
inline custom_scheduler::NodeTaskDesc pool_desc(ExecCtx& shared, const Telemetry& tel, bool recording,
                                                const NodeInfo& task, std::optional<std::uint32_t> counted) {
  const bool record = recording && record_flag(shared, task.slot);
  std::uint32_t generation = 0;
  if (counted) {
    generation = *counted;
  } else {
    check_slot(shared, task.slot);
    generation = count_in_flight(shared, task.slot, 1);
  }
  const unsigned __int128 enqueue_ns = recording ? ns_since_start(tel) : 0;
  custom_scheduler::NodeTaskDesc desc{.enqueue_ns = enqueue_ns,
                                      .job_id = 0,
                                      .func = shared.checked_node(task.node_id).node_fn,
                                      .info = task,
                                      .record = record};
  desc.info.generation = generation;
  return desc;
}

// Released frame tasks with nothing prepared (`tasks`, not empty), straight to the pool when it is
// the scheduler and none is a post task, without building a dispatch: each descriptor is made in
// its job block. `counted`: the generation the caller counted them all in flight under; else they
// are counted as a dispatch counts them. False (nothing sent) when they need the general dispatch.
//
// A long run of single tasks of one slot, counted as one, with no record kept, goes out as one
// job whose tasks the pool threads split between them as they look for work
// (PoolScheduler::spawn_node_run): their descriptors would all read alike but for the node, the
// instance and the function, so the run keeps only those, in one block; the spawner writes no
// job block per task, nobody frees one, and thieves take pieces of the run, not single tasks. A
// pool thread running a task of the run keeps the unit of a finished task (the worker protocol's
// carried units, runtime/resolve/worker_step.hpp) while more of its piece follows on that thread,
// as it does while its own deques hold jobs.
bool send_frame_tasks_to_pool(ExecCtx& shared, std::span<const NodeInfo> tasks, std::optional<std::uint32_t> counted) {
  if (shared.pool == nullptr || std::any_of(tasks.begin(), tasks.end(), [](const NodeInfo& t) { return t.is_post; })) {
    return false;
  }
  if (!counted) counted = count_dispatch(shared, tasks);
  const Telemetry& tel = *shared.telemetry;
  const bool recording = tel.recorder != nullptr;
  if (counted && !recording && shared.pool->takes_run(tasks.size()) &&
      std::none_of(tasks.begin(), tasks.end(), [](const NodeInfo& t) { return t.is_bulk(); })) {
    const std::uint32_t generation = *counted;
    shared.pool->spawn_node_run(tasks.size(), shared.node_runner, [&](std::size_t i) {
      work_stealing::detail::RunTask t{.func = shared.checked_node(tasks[i].node_id).node_fn, .info = tasks[i]};
      t.info.generation = generation;
      return t;
    });
    return true;
  }
  shared.pool->spawn_nodes_with(tasks.size(), shared.node_runner,
                                [&](std::size_t i) { return pool_desc(shared, tel, recording, tasks[i], counted); });
  return true;
}

}  // namespace

unsigned __int128 ns_since_start(const Telemetry& telemetry) noexcept {
  const auto elapsed = std::chrono::steady_clock::now() - telemetry.start;
  if (elapsed.count() <= 0) return 0;
  return static_cast<unsigned __int128>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
}

bool record_flag(SlotsCtx& shared, std::size_t slot) noexcept {
  if (!shared.config.record_frame) return true;
  if (slot >= shared.config.slots) return false;
  return shared.slot(slot).frame_id.load(std::memory_order_acquire) == *shared.config.record_frame;
}

void submit_runtime_record(Telemetry& telemetry, unsigned __int128 start_ns, unsigned __int128 end_ns, std::size_t slot,
                           std::size_t worker, std::size_t index, std::uint16_t task_id) {
  submit_record(Record{.start_ns = start_ns,
                       .end_ns = end_ns,
                       .slot = slot,
                       .job_id = telemetry.jobs_recorded.fetch_add(1, std::memory_order_relaxed),
                       .worker = worker,
                       .index = index,
                       .task_id = task_id});
}

void send_to_scheduler(ExecCtx& shared, std::span<const NodeInfo> tasks, std::span<const PreparedArgs> prepared,
                       std::span<const std::optional<NodeFunction>> functions) {
  if (tasks.empty()) return;
  base::check_index(tasks.size() - 1, prepared.size());
  if (!functions.empty()) base::check_index(tasks.size() - 1, functions.size());
  Dispatch d(shared, tasks);
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    send_one(d, tasks[i], &prepared[i], functions.empty() ? nullptr : &functions[i]);
  }
}

void send_to_scheduler(ExecCtx& shared, std::span<const NodeInfo> tasks) {
  if (tasks.empty() || send_frame_tasks_to_pool(shared, tasks, std::nullopt)) return;
  Dispatch d(shared, tasks);
  for (const NodeInfo& t : tasks) send_one(d, t, nullptr, nullptr);
}

void send_counted(ExecCtx& shared, std::span<const NodeInfo> tasks, std::uint32_t generation) {
  if (tasks.empty() || send_frame_tasks_to_pool(shared, tasks, generation)) return;
  Dispatch d(shared, tasks, generation);
  for (const NodeInfo& t : tasks) send_one(d, t, nullptr, nullptr);
}

bool worker_keeps(const ExecCtx& shared, NodeId node) noexcept {
  if (!shared.config.coalesce_cheap_nodes) return false;
  return shared.own_spawns_newest_first ? shared.node_costs->any_worker(node) : shared.node_costs->may_run_inline(node);
}

NodeInfo count_for_inline(SlotsCtx& shared, NodeInfo task) {
  check_slot(shared, task.slot);
  task.generation = count_in_flight(shared, task.slot, 1);
  return task;
}

std::optional<time_buffer::TimeStamp> step_stamp(const RunBase& shared) {
  const auto& timing = shared.telemetry->timing;
  if (!timing) return std::nullopt;
  return time_buffer::TimeStamp::now(timing->use_rdtsc());
}

void file_step_time(const RunBase& shared, std::size_t timing_slot, std::string_view name,
                    const std::optional<time_buffer::TimeStamp>& started) {
  const auto& timing = shared.telemetry->timing;
  if (!timing || !started) return;
  timing->add_task_time(timing_slot, name, kRuntimeStepWorker,
                        time_buffer::TimeStamp::now(timing->use_rdtsc()).duration_since(*started));
}

void dispatch_nodes(ExecCtx& shared, std::span<const NodeInfo> tasks, const ThreadCtx& thread) {
  const std::size_t worker_id = thread.worker_id;
  const std::size_t timing_slot = thread.timing_slot;
  Telemetry& tel = *shared.telemetry;
  const std::optional<time_buffer::TimeStamp> started = step_stamp(shared);
  const bool recording = tel.recorder != nullptr;
  const unsigned __int128 dispatch_ns = recording ? ns_since_start(tel) : 0;

  // Nothing is prepared for these tasks: every entry would be empty.
  send_to_scheduler(shared, tasks);

  file_step_time(shared, timing_slot, "Preparation", started);
  if (recording) {
    bool wanted = false;
    if (!shared.config.record_frame) {
      wanted = !tasks.empty();
    } else {
      for (const NodeInfo& t : tasks) {
        if (t.slot < shared.config.slots && record_flag(shared, t.slot)) {
          wanted = true;
          break;
        }
      }
    }
    if (wanted) {
      submit_runtime_record(tel, dispatch_ns, ns_since_start(tel), timing_slot, worker_id, 0, kDispatchTaskId);
    }
  }
}

namespace {

// Instances 0 .. factor - 1 of post node `id` with a result in the post slot.
std::size_t post_results_present(const buffers::LockFreeResultMap& store, std::size_t post_slot, std::size_t id,
                                 std::size_t factor) {
  if (post_slot >= store.num_slots() || id >= store.num_nodes()) return 0;
  const std::size_t in_range = std::min(factor, store.node_count(id));
  std::size_t present = 0;
  for (std::size_t j = 0; j < in_range; ++j) {
    if (store.tag_at(store.entry_index(post_slot, id, j)) != buffers::LockFreeResultMap::kEmpty) ++present;
  }
  return present;
}

}  // namespace

void schedule_post_nodes(ExecCtx& shared, const FunctionRegistry& registry) {
  const auto& posts = shared.graph->post_nodes;
  if (!posts) return;
  const std::size_t post_slot = shared.config.slots + shared.config.system_threads;
  const buffers::LockFreeResultMap& store = *shared.result_map;
  for (const Node& post : *posts) {
    std::vector<NodeInfo> tasks;
    std::vector<PreparedArgs> args;
    std::vector<std::optional<NodeFunction>> functions;
    tasks.reserve(post.factor);
    args.reserve(post.factor);
    functions.reserve(post.factor);
    const std::optional<NodeFunction> func = registry.find(post.function);
    for (std::size_t j = 0; j < post.factor; ++j) {
      std::vector<CmTypes> values;
      bool stale = false;
      for (const Arg& arg : post.args) {
        if (arg.condition) continue;
        if (auto got = collect_arg_result(arg, 0, j, 0, post_slot, 0, shared.view, stale)) {
          for (CmTypes& v : *got) values.push_back(std::move(v));
        }
      }
      NodeInfo t;
      t.slot = post_slot;
      t.index = j;
      t.count = 1;
      t.source_index = 0;
      t.generation = 0;
      t.node_id = post.id;
      t.is_post = true;
      tasks.push_back(t);
      args.emplace_back(std::move(values));
      functions.push_back(func);
    }
    send_to_scheduler(shared, tasks, args, functions);
    print_debug("Added post node: {}", post.name);
    if (post.factor == 0) continue;
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (post_results_present(store, post_slot, post.id, post.factor) < post.factor);
  }
  print_debug("All post-nodes completed");
}

}  // namespace quarn_core::runtime
