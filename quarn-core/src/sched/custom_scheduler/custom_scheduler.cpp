#include "sched/custom_scheduler/custom_scheduler.hpp"

#include "sched/async_recorder.hpp"
#include "base/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

namespace quarn_core::custom_scheduler {

namespace {
constexpr std::string_view kTarget = "quarn_core::custom_scheduler";
}  // namespace

CustomScheduler::CustomScheduler(std::shared_ptr<SharedWorkerState> shared, std::vector<WorkerGroup> groups,
                                 std::optional<WorkerAffinityConfig> affinity, CoreSplitInfo split,
                                 std::size_t num_workers)
    : shared_(std::move(shared)),
      groups_(std::move(groups)),
      affinity_(std::move(affinity)),
      split_(split),
      num_workers_(num_workers) {}

CustomScheduler::~CustomScheduler() { shutdown(); }

void CustomScheduler::spawn_node(std::size_t group, std::uint8_t priority, NodeTaskDesc desc) const {
  SharedWorkerState& s = *shared_;
  // The one count of a spawn: the job id. What is pending is derived from it (pending()).
  desc.job_id = s.next_job_id.fetch_add(1, std::memory_order_relaxed);
  // A failed send (no receiver left, impossible while the scheduler lives) drops the job.
  (void)s.route(group).send(priority, Job(std::in_place_type<NodeTaskDesc>, desc), current_worker(s));
}

void CustomScheduler::spawn_nodes(std::size_t group, std::uint8_t priority, std::span<const NodeTaskDesc> descs) const {
  if (descs.empty()) return;
  SharedWorkerState& s = *shared_;
  std::uint64_t job_id = s.next_job_id.fetch_add(descs.size(), std::memory_order_relaxed);
  ChannelSet& set = s.route(group);
  const std::size_t worker = current_worker(s);
  // The jobs are built on the stack, a chunk at a time, only as many as are sent.
  constexpr std::size_t kChunk = 32;
  alignas(Job) unsigned char storage[kChunk * sizeof(Job)];
  Job* jobs = reinterpret_cast<Job*>(storage);
  for (std::size_t done = 0; done < descs.size();) {
    const std::size_t n = std::min(kChunk, descs.size() - done);
    for (std::size_t i = 0; i < n; ++i) {
      Job* job = ::new (static_cast<void*>(jobs + i)) Job(std::in_place_type<NodeTaskDesc>, descs[done + i]);
      std::get<NodeTaskDesc>(*job).job_id = job_id++;
    }
    // A failed send (no receiver left) drops the jobs, as spawn_node does.
    (void)set.send_batch(priority, std::span<Job>(jobs, n), worker);
    std::destroy_n(jobs, n);
    done += n;
  }
}

void CustomScheduler::spawn_boxed(ChannelSet& set, std::uint8_t priority, const std::optional<TaskMeta>& meta,
                                  NodeTaskClosure task) const {
  SharedWorkerState& s = *shared_;
  const std::uint64_t job_id = s.next_job_id.fetch_add(1, std::memory_order_relaxed);
  std::optional<TaskMeta> job_meta;
  if (meta && meta->record) job_meta = meta;
  // A failed send releases the task without running it.
  (void)set.send(priority, Job(std::in_place_type<BoxedJob>, BoxedJob{std::move(task), job_id, job_meta}),
                 current_worker(s));
}

void CustomScheduler::spawn_with_meta_priority(std::uint8_t priority, std::optional<TaskMeta> meta,
                                               NodeTaskClosure task) const {
  spawn_boxed(shared_->global, priority, meta, std::move(task));
}

void CustomScheduler::spawn_in_group_with_meta_priority(std::size_t group, std::uint8_t priority,
                                                        std::optional<TaskMeta> meta, NodeTaskClosure task) const {
  spawn_boxed(shared_->route(group), priority, meta, std::move(task));
}

void CustomScheduler::set_node_executor(NodeExecutor executor) const {
  if (!shared_->node_executor.try_set(std::move(executor))) {
    QUARN_LOG(base::Level::Warn, kTarget, "node executor already installed; ignoring");
  }
}

std::size_t CustomScheduler::get_affinity_group(const WorkerRangeSpec* spec) const {
  if (!affinity_ || spec == nullptr) return 0;
  const WorkerRange* range = spec->as_range();
  if (range == nullptr) return 0;
  const auto it = affinity_->range_to_group.find(*range);
  return it == affinity_->range_to_group.end() ? 0 : it->second;
}

void CustomScheduler::write_record(std::string_view path) const {
  if (!shared_->recorder) return;
  if (auto written = shared_->recorder->write_to_csv(path); !written) {
    QUARN_LOG(base::Level::Warn, kTarget, "failed to write scheduler records",
              {{"error", fmt::to_string(written.error())}});
  }
}

void CustomScheduler::shutdown() {
  if (!shared_) return;
  shared_->shutdown.store(true, std::memory_order_release);
  for (WorkerGroup& group : groups_) {
    std::vector<base::Thread> handles = std::exchange(group.handles, {});
    // A worker that ended in a fatal error is joined like the others; a join on the worker that
    // is releasing the scheduler detaches it instead.
    for (base::Thread& handle : handles) (void)handle.join();
  }
}

std::uint64_t CustomScheduler::next_job_id() const noexcept {
  return shared_->next_job_id.load(std::memory_order_acquire);
}
std::uint64_t CustomScheduler::completed() const noexcept { return shared_->completed.sum(0); }
std::uint64_t CustomScheduler::pending() const noexcept { return shared_->pending(); }

}  // namespace quarn_core::custom_scheduler
