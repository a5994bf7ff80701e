/*
 * Holds exactly one of three schedulers in a variant (pool, custom, or a shared pluggable one) and
 * forwards every call to it. The accessors return the held pointer or nullptr, so each operation
 * tries them in turn: pool, then custom, then shared. The core-split queries go through std::visit
 * instead, so each of them must exist with the same name on all three types. create_scheduler
 * builds the pool for kinds 0 and 1 and the custom scheduler for any other value.
 */
#include "sched/scheduler.hpp"

#include "base/fatal.hpp"
#include "sched/custom_scheduler/builder.hpp"
#include "sched/custom_scheduler/custom_scheduler.hpp"
#include "sched/work_stealing/pool_scheduler.hpp"

namespace quarn_core {

using work_stealing::PoolScheduler;

SchedulerImpl::SchedulerImpl(std::unique_ptr<PoolScheduler> pool) : impl_(std::move(pool)) {}
SchedulerImpl::SchedulerImpl(std::unique_ptr<custom_scheduler::CustomScheduler> custom) : impl_(std::move(custom)) {}
SchedulerImpl::SchedulerImpl(std::shared_ptr<TaskScheduler> shared) : impl_(std::move(shared)) {}
SchedulerImpl::SchedulerImpl(SchedulerImpl&&) noexcept = default;
SchedulerImpl& SchedulerImpl::operator=(SchedulerImpl&&) noexcept = default;
SchedulerImpl::~SchedulerImpl() = default;

// Variant index 0 is the pool, 1 the custom and 2 the shared scheduler; kind() casts the same
// index to Kind, so the order of the variant's types must match the Kind enumerators.
PoolScheduler* SchedulerImpl::pool() const noexcept {
  const auto* p = std::get_if<0>(&impl_);
  return p != nullptr ? p->get() : nullptr;
}

custom_scheduler::CustomScheduler* SchedulerImpl::custom() const noexcept {
  const auto* p = std::get_if<1>(&impl_);
  return p != nullptr ? p->get() : nullptr;
}

TaskScheduler* SchedulerImpl::shared() const noexcept {
  const auto* p = std::get_if<2>(&impl_);
  return p != nullptr ? p->get() : nullptr;
}

namespace {

// Calls `f` with the active scheduler (PoolScheduler&, CustomScheduler& or TaskScheduler&).
template <class Impl, class F>
decltype(auto) visit_scheduler(const Impl& impl, F&& f) {
  // Each alternative is a smart pointer, so `*p` yields the scheduler itself, and `f` must compile
  // for all three scheduler types.
  return std::visit([&](const auto& p) -> decltype(auto) { return f(*p); }, impl);
}

}  // namespace

std::optional<std::size_t> SchedulerImpl::main_core() const {
  return visit_scheduler(impl_, [](auto& s) { return s.main_core(); });
}
std::size_t SchedulerImpl::num_workers() const {
  return visit_scheduler(impl_, [](auto& s) { return s.num_workers(); });
}
std::size_t SchedulerImpl::system_core_start() const {
  return visit_scheduler(impl_, [](auto& s) { return s.system_core_start(); });
}
std::size_t SchedulerImpl::system_threads() const {
  return visit_scheduler(impl_, [](auto& s) { return s.system_threads(); });
}
std::size_t SchedulerImpl::receiver_core_start() const {
  return visit_scheduler(impl_, [](auto& s) { return s.receiver_core_start(); });
}
std::size_t SchedulerImpl::receiver_threads() const {
  return visit_scheduler(impl_, [](auto& s) { return s.receiver_threads(); });
}

// The custom scheduler takes the spec as it is; the shared one needs it converted; the pool
// reaches the final return and always gets group 0.
std::size_t SchedulerImpl::get_affinity_group(const WorkerRangeSpec* spec) const {
  if (auto* c = custom()) return c->get_affinity_group(spec);
  if (auto* s = shared()) {
    std::optional<std::pair<std::size_t, std::size_t>> pair;
    if (spec != nullptr) {
      if (const auto* r = spec->as_range()) {
        // The shared interface takes (first worker, worker count): a range with start 2 and end 5
        // gives (2, 3). An end below the start gives a count of 0, so the subtraction cannot wrap
        // around.
        pair.emplace(r->start, r->end >= r->start ? r->end - r->start : 0);
      } else {
        // A count spec becomes (0, count).
        pair.emplace(0, *spec->as_count());
      }
    }
    return s->get_affinity_group(pair);
  }
  return 0;
}

void SchedulerImpl::spawn_node(std::size_t group, std::uint8_t priority, custom_scheduler::NodeTaskDesc desc) const {
  auto* c = custom();
  if (c == nullptr) {
    // Callers must check has_typed_spawn() first; any non-custom kind ends here.
    base::fatal("internal error: entered unreachable code: spawn_node requires has_typed_spawn() == true");
  }
  c->spawn_node(group, priority, std::move(desc));
}

void SchedulerImpl::spawn(std::optional<TaskMeta> meta, std::uint8_t priority, std::size_t group,
                          NodeTaskClosure task) const {
  if (auto* p = pool()) {
    // The pool gets only the metadata and the task; priority and group are dropped.
    p->spawn_task_with_meta(meta, std::move(task));
  } else if (auto* c = custom()) {
    // The custom scheduler sends a group it does not have, or one without workers, to the
    // global queues.
    if (group == 0) {
      c->spawn_with_meta_priority(priority, meta, std::move(task));
    } else {
      c->spawn_in_group_with_meta_priority(group, priority, meta, std::move(task));
    }
  } else if (auto* s = shared()) {
    if (group == 0) {
      // The shared scheduler receives no metadata, so these tasks are never recorded.
      s->spawn(priority, std::move(task));
    } else {
      s->spawn_in_group(group, priority, std::move(task));
    }
  }
}

void SchedulerImpl::write_record(std::string_view path) const {
  if (auto* p = pool()) {
    p->write_records_to_csv(path);
  } else if (auto* c = custom()) {
    c->write_record(path);
  } else if (auto* s = shared()) {
    s->write_record(path);
  }
}

std::uint64_t SchedulerImpl::total_spawned() const {
  if (auto* p = pool()) return p->next_job_id();
  if (auto* c = custom()) return c->next_job_id();
  // A pluggable scheduler exposes no counters, so both totals read 0.
  return 0;
}

std::uint64_t SchedulerImpl::total_completed() const {
  if (auto* p = pool()) return p->completed();
  if (auto* c = custom()) return c->completed();
  return 0;
}

SchedulerImpl create_scheduler(SchedulerConfig config) {
  // Comparing the raw value sends any kind other than 0 or 1 to the custom scheduler, including
  // values that name no enumerator.
  const auto kind = static_cast<std::uint8_t>(config.kind);
  if (kind == 0 || kind == 1) {
    PoolScheduler::Options o;
    o.spawn_mode = kind == 0 ? SchedulerKind::PoolFifo : SchedulerKind::PoolStandard;
    o.core_offset = config.core_offset;
    o.workers = config.workers;
    o.record = config.record;
    o.recorder = std::move(config.recorder);
    o.start = config.start;
    o.system_threads = config.system_threads;
    o.receiver_threads = config.receiver_threads;
    o.hook = std::move(config.hook);
    return SchedulerImpl(std::make_unique<PoolScheduler>(std::move(o)));
  }
  // The configuration is moved into the builder; build() hands back the owning pointer that
  // selects the custom alternative.
  return SchedulerImpl(custom_scheduler::CustomSchedulerBuilder::from_config(std::move(config)).build());
}

}  // namespace quarn_core
