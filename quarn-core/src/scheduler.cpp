#include "scheduler.hpp"

#include "async_recorder.hpp"
#include "base/fatal.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "custom_scheduler/builder.hpp"
#include "custom_scheduler/custom_scheduler.hpp"

#include <fmt/format.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <thread>

namespace quarn_core {

namespace {

constexpr std::string_view kTarget = "quarn_core::scheduler";

std::int64_t now_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Nanoseconds from `start` to now; 0 when the clock reads earlier.
unsigned __int128 ns_since(std::chrono::steady_clock::time_point start) noexcept {
  const auto d = std::chrono::steady_clock::now() - start;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns > 0 ? static_cast<unsigned __int128>(ns) : 0;
}

inline void cpu_relax() noexcept { __builtin_ia32_pause(); }

// The futex calls behind the pool's sleep. std::atomic::wait/notify would do, but libstdc++
// keeps a waiter table of its own behind them; the pool already counts its sleepers.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept {
  (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected,
                  nullptr, nullptr, 0);
}

void futex_wake(std::atomic<std::uint32_t>& word, int count) noexcept {
  (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count,
                  nullptr, nullptr, 0);
}

}  // namespace

// =============================================================================================
// Work-stealing pool
// =============================================================================================

namespace pool_detail {

// Chase–Lev work-stealing deque (Lê, Pop, Cohen, Zappa Nardelli, PPoPP 2013), written with
// sequentially consistent operations on `top` and `bottom` instead of stand-alone fences, so
// that ThreadSanitizer follows it. The owner pushes and pops at the bottom; anyone steals at the
// top. Slots are atomics: a thief may read a slot the owner is rewriting, and then loses the CAS.
class JobDeque {
 public:
  JobDeque() : buffer_(new Buffer(kInitialCapacity)) {}
  ~JobDeque() {
    delete buffer_.load(std::memory_order_relaxed);
    for (Buffer* b : retired_) delete b;
  }
  JobDeque(const JobDeque&) = delete;
  JobDeque& operator=(const JobDeque&) = delete;

  // Owner only.
  void push(PoolJob* job) {
    const std::int64_t b = bottom_.load(std::memory_order_relaxed);
    Buffer* buf = buffer_.load(std::memory_order_relaxed);
    // `top` only grows: an old copy overstates the size, so it is re-read only when the buffer
    // looks full. This keeps the owner off the cache line that thieves write.
    if (b - top_cache_ >= buf->capacity) {
      top_cache_ = top_.load(std::memory_order_acquire);
      if (b - top_cache_ >= buf->capacity) buf = grow(buf, top_cache_, b);
    }
    buf->put(b, job);
    // Sequentially consistent: pairs with the sleeper's look at the queues (PoolState::sleep).
    bottom_.store(b + 1, std::memory_order_seq_cst);
  }

  // Owner only: the newest job, or nullptr.
  PoolJob* pop() {
    // An empty deque stays empty for its owner: skip the full barrier below.
    if (bottom_.load(std::memory_order_relaxed) <= top_.load(std::memory_order_relaxed)) return nullptr;
    const std::int64_t b = bottom_.load(std::memory_order_relaxed) - 1;
    Buffer* buf = buffer_.load(std::memory_order_relaxed);
    bottom_.store(b, std::memory_order_seq_cst);
    std::int64_t t = top_.load(std::memory_order_seq_cst);
    if (t > b) {
      bottom_.store(b + 1, std::memory_order_relaxed);
      return nullptr;
    }
    PoolJob* job = buf->get(b);
    if (t == b) {
      // The last job: race the thieves for it.
      if (!top_.compare_exchange_strong(t, t + 1, std::memory_order_seq_cst, std::memory_order_relaxed)) {
        job = nullptr;
      }
      bottom_.store(b + 1, std::memory_order_relaxed);
    }
    return job;
  }

  // Anyone: the oldest job, or nullptr when empty or when another thread won it.
  PoolJob* steal() {
    std::int64_t t = top_.load(std::memory_order_seq_cst);
    const std::int64_t b = bottom_.load(std::memory_order_seq_cst);
    if (t >= b) return nullptr;
    Buffer* buf = buffer_.load(std::memory_order_acquire);
    PoolJob* job = buf->get(t);
    if (!top_.compare_exchange_strong(t, t + 1, std::memory_order_seq_cst, std::memory_order_relaxed)) {
      return nullptr;
    }
    return job;
  }

  bool looks_empty() const noexcept {
    return top_.load(std::memory_order_seq_cst) >= bottom_.load(std::memory_order_seq_cst);
  }

 private:
  static constexpr std::int64_t kInitialCapacity = 256;

  struct Buffer {
    explicit Buffer(std::int64_t cap) : capacity(cap), slots(new std::atomic<PoolJob*>[static_cast<std::size_t>(cap)]) {}
    PoolJob* get(std::int64_t i) const noexcept { return slots[i & (capacity - 1)].load(std::memory_order_relaxed); }
    void put(std::int64_t i, PoolJob* job) noexcept { slots[i & (capacity - 1)].store(job, std::memory_order_relaxed); }
    const std::int64_t capacity;  // a power of two
    std::unique_ptr<std::atomic<PoolJob*>[]> slots;
  };

  // Owner only. The old buffer stays readable for thieves until the deque goes away.
  Buffer* grow(Buffer* old, std::int64_t t, std::int64_t b) {
    auto* bigger = new Buffer(old->capacity * 2);
    for (std::int64_t i = t; i < b; ++i) bigger->put(i, old->get(i));
    retired_.push_back(old);
    buffer_.store(bigger, std::memory_order_release);
    return bigger;
  }

  alignas(64) std::atomic<std::int64_t> top_{0};
  alignas(64) std::atomic<std::int64_t> bottom_{0};
  std::atomic<Buffer*> buffer_;
  std::int64_t top_cache_ = 0;    // owner only
  std::vector<Buffer*> retired_;  // owner only
};

// The shared queue for tasks spawned outside the pool: an intrusive multi-producer queue
// (D. Vyukov's) linking the jobs themselves, so a push allocates nothing and never waits (one
// atomic exchange). moodycamel's queue synchronises through stand-alone fences, which
// ThreadSanitizer cannot follow; this one does not. Consumers take turns through a try-lock
// that nobody waits on: a thread that finds it taken looks elsewhere for work.
class Injector {
 public:
  Injector() : head_(&stub_), tail_(&stub_) {}
  Injector(const Injector&) = delete;
  Injector& operator=(const Injector&) = delete;

  // Any thread.
  void push(PoolJob* job) noexcept {
    job->injector_next_.store(nullptr, std::memory_order_relaxed);
    PoolJob* prev = head_.exchange(job, std::memory_order_acq_rel);
    prev->injector_next_.store(job, std::memory_order_release);
  }

  // Any thread; nullptr when empty, when another thread is taking a job, or when a push is
  // half done (the caller retries later).
  PoolJob* try_pop() noexcept {
    if (consumer_busy_.exchange(true, std::memory_order_acquire)) return nullptr;
    PoolJob* job = pop_locked();
    consumer_busy_.store(false, std::memory_order_release);
    return job;
  }

 private:
  struct Stub final : PoolJob {
    void run() override {}
  };

  PoolJob* pop_locked() noexcept {
    PoolJob* tail = tail_;
    PoolJob* next = tail->injector_next_.load(std::memory_order_acquire);
    if (tail == &stub_) {
      if (next == nullptr) return nullptr;
      tail_ = next;
      tail = next;
      next = next->injector_next_.load(std::memory_order_acquire);
    }
    if (next != nullptr) {
      tail_ = next;
      return tail;
    }
    if (tail != head_.load(std::memory_order_acquire)) return nullptr;  // a push is half done
    push(&stub_);
    next = tail->injector_next_.load(std::memory_order_acquire);
    if (next != nullptr) {
      tail_ = next;
      return tail;
    }
    return nullptr;
  }

  Stub stub_;
  alignas(64) std::atomic<PoolJob*> head_;  // producers
  alignas(64) std::atomic<bool> consumer_busy_{false};
  PoolJob* tail_;  // guarded by consumer_busy_
};

struct alignas(64) WorkerQueues {
  JobDeque lifo;  // standard spawn: the owner takes the newest
  JobDeque fifo;  // FIFO spawn: the owner takes the oldest
};

struct PoolState {
  // Declared first so that it goes last: jobs deleted below may point into it.
  std::shared_ptr<const void> keep_alive;
  WorkStealingPool::Handler start_handler;
  WorkStealingPool::Handler exit_handler;

  std::size_t thread_count = 0;
  std::unique_ptr<WorkerQueues[]> queues;
  Injector injector;
  alignas(64) std::atomic<std::int64_t> injected{0};  // jobs in the injector
  // Each on a line of its own: `searching` changes all the time while workers hunt for work,
  // `sleepers` hardly at all while they are busy, and every spawn reads `sleepers`.
  alignas(64) std::atomic<std::uint32_t> epoch{0};  // futex word: changes on every wake-up
  alignas(64) std::atomic<std::uint32_t> sleepers{0};
  alignas(64) std::atomic<std::uint32_t> searching{0};
  std::atomic<bool> terminating{false};

  // Owned by the pool handle only (create and terminate).
  std::vector<base::Thread> threads;

  ~PoolState() {
    for (std::size_t i = 0; i < thread_count; ++i) {
      while (PoolJob* job = queues[i].lifo.steal()) delete job;
      while (PoolJob* job = queues[i].fifo.steal()) delete job;
    }
    while (PoolJob* job = injector.try_pop()) delete job;
  }

  bool has_work() const noexcept {
    if (injected.load(std::memory_order_seq_cst) > 0) return true;
    for (std::size_t i = 0; i < thread_count; ++i) {
      if (!queues[i].lifo.looks_empty() || !queues[i].fifo.looks_empty()) return true;
    }
    return false;
  }

  // Waking protocol. A worker without work first *searches* (spins, counted in `searching`),
  // then *sleeps* on the futex word `epoch` (counted in `sleepers`). Every step below is a
  // sequentially consistent operation (no stand-alone fences, which ThreadSanitizer does not
  // follow), and a job is always published by one before `notify_after_push` runs. So:
  //  - a spawner that sees a searcher wakes nobody: that searcher either finds work, or stops
  //    searching before it registers as a sleeper and takes a last look at the queues, which
  //    then sees the job;
  //  - a spawner that sees no searcher wakes one sleeper, if any;
  //  - the last searcher that finds work wakes a sleeper to search in its place, and a woken
  //    worker starts as a searcher, so a burst of jobs draws the sleepers in one after another
  //    without a wake-up per job.
  void notify_after_push() noexcept {
    // `sleepers` first: while every worker is awake it does not change, so the common case reads
    // a line that stays in this core's cache.
    if (sleepers.load(std::memory_order_seq_cst) != 0 && searching.load(std::memory_order_seq_cst) == 0) {
      wake_one();
    }
  }

  void wake_one() noexcept {
    epoch.fetch_add(1, std::memory_order_seq_cst);
    futex_wake(epoch, 1);
  }

  // Called by a searcher that has stopped searching (found nothing for a while).
  void sleep() noexcept {
    const std::uint32_t key = epoch.load(std::memory_order_seq_cst);
    sleepers.fetch_add(1, std::memory_order_seq_cst);
    if (!terminating.load(std::memory_order_seq_cst) && !has_work()) futex_wait(epoch, key);
    sleepers.fetch_sub(1, std::memory_order_seq_cst);
  }

  PoolJob* find_work(std::size_t self, std::uint64_t& rng) noexcept {
    WorkerQueues& own = queues[self];
    if (PoolJob* job = own.lifo.pop()) return job;
    if (PoolJob* job = own.fifo.steal()) return job;
    if (injected.load(std::memory_order_relaxed) > 0) {
      if (PoolJob* job = injector.try_pop()) {
        injected.fetch_sub(1, std::memory_order_relaxed);
        return job;
      }
    }
    if (thread_count > 1) {
      rng ^= rng << 13;
      rng ^= rng >> 7;
      rng ^= rng << 17;
      const std::size_t first = static_cast<std::size_t>(rng % thread_count);
      for (std::size_t k = 0; k < thread_count; ++k) {
        const std::size_t victim = (first + k) % thread_count;
        if (victim == self) continue;
        if (PoolJob* job = queues[victim].fifo.steal()) return job;
        if (PoolJob* job = queues[victim].lifo.steal()) return job;
      }
    }
    return nullptr;
  }
};

namespace {

struct PoolThreadContext {
  const PoolState* pool = nullptr;
  std::size_t index = 0;
};
thread_local PoolThreadContext tl_pool_thread;

// Idle policy: search with a growing pause, then with yields, then sleep on the futex.
constexpr unsigned kSpinRounds = 64;
constexpr unsigned kYieldRounds = 16;

void worker_main(const std::shared_ptr<PoolState>& state, std::size_t index) {
  tl_pool_thread = {state.get(), index};
  if (state->start_handler) state->start_handler(index);
  std::uint64_t rng = 0x9E3779B97F4A7C15ULL * (index + 1);
  auto run = [](PoolJob* raw) {
    std::unique_ptr<PoolJob> job(raw);
    job->run();
  };
  // A worker back from sleep looks for work as a searcher from its first look on: woken for jobs
  // that found every other worker asleep or busy, it must pass the wake-up on when it takes one
  // of them, or the rest of them wait for a busy worker while others sleep.
  bool woken = false;
  while (!state->terminating.load(std::memory_order_acquire)) {
    if (!woken) {
      if (PoolJob* job = state->find_work(index, rng)) {
        run(job);
        continue;
      }
    }
    // Search.
    state->searching.fetch_add(1, std::memory_order_seq_cst);
    PoolJob* found = nullptr;
    for (unsigned round = woken ? 0 : 1; round <= kSpinRounds + kYieldRounds; ++round) {
      if (round == 0) {
        // The first look after a wake-up: no pause.
      } else if (round <= kSpinRounds) {
        const unsigned pauses = 1U << std::min(round, 6U);
        for (unsigned k = 0; k < pauses; ++k) cpu_relax();
      } else {
        std::this_thread::yield();
      }
      if (state->terminating.load(std::memory_order_acquire)) break;
      found = state->find_work(index, rng);
      if (found != nullptr) break;
    }
    woken = false;
    const bool last_searcher = state->searching.fetch_sub(1, std::memory_order_seq_cst) == 1;
    if (found != nullptr) {
      if (last_searcher && state->sleepers.load(std::memory_order_seq_cst) != 0) state->wake_one();
      run(found);
      continue;
    }
    if (!state->terminating.load(std::memory_order_acquire)) {
      state->sleep();
      woken = true;
    }
  }
  if (state->exit_handler) state->exit_handler(index);
  tl_pool_thread = {};
}

}  // namespace
}  // namespace pool_detail

WorkStealingPool::WorkStealingPool(std::shared_ptr<pool_detail::PoolState> state) : state_(std::move(state)) {}
WorkStealingPool::WorkStealingPool(WorkStealingPool&&) noexcept = default;

WorkStealingPool& WorkStealingPool::operator=(WorkStealingPool&& other) noexcept {
  if (this != &other) {
    terminate();
    state_ = std::move(other.state_);
  }
  return *this;
}

WorkStealingPool::~WorkStealingPool() { terminate(); }

tl::expected<WorkStealingPool, std::string> WorkStealingPool::create(Options options) {
  if (options.threads == 0) return tl::unexpected(std::string("a pool needs at least one thread"));
  auto state = std::make_shared<pool_detail::PoolState>();
  state->keep_alive = std::move(options.keep_alive);
  state->start_handler = std::move(options.start_handler);
  state->exit_handler = std::move(options.exit_handler);
  state->thread_count = options.threads;
  state->queues = std::make_unique<pool_detail::WorkerQueues[]>(options.threads);
  WorkStealingPool pool(state);
  state->threads.reserve(options.threads);
  for (std::size_t i = 0; i < options.threads; ++i) {
    auto thread = base::Thread::spawn(base::ThreadOptions{},
                                      [state, i]() { pool_detail::worker_main(state, i); });
    if (!thread) return tl::unexpected(std::move(thread).error());  // `pool` ends the others
    state->threads.push_back(std::move(*thread));
  }
  return pool;
}

std::size_t WorkStealingPool::num_threads() const noexcept { return state_ ? state_->thread_count : 0; }

std::size_t WorkStealingPool::sleeping_threads() const noexcept {
  return state_ ? state_->sleepers.load(std::memory_order_acquire) : 0;
}

void WorkStealingPool::terminate() noexcept {
  if (!state_) return;
  auto& s = *state_;
  if (!s.terminating.exchange(true, std::memory_order_seq_cst)) {
    s.epoch.fetch_add(1, std::memory_order_release);
    futex_wake(s.epoch, INT_MAX);
    // Never wait for the threads: one of them may be the caller.
    for (auto& t : s.threads) {
      if (t.joinable()) t.detach();
    }
  }
}

void WorkStealingPool::push(PoolJob* job, bool fifo) {
  auto& s = *state_;
  const auto& ctx = pool_detail::tl_pool_thread;
  if (ctx.pool == &s) {
    auto& own = s.queues[ctx.index];
    (fifo ? own.fifo : own.lifo).push(job);
  } else {
    s.injector.push(job);
    s.injected.fetch_add(1, std::memory_order_seq_cst);
  }
  s.notify_after_push();
}

// =============================================================================================
// Pool scheduler
// =============================================================================================

WorkerMetrics::WorkerMetrics(std::size_t workers) : entries_(std::make_unique<Entry[]>(workers)), size_(workers) {}

void WorkerMetrics::record_task_start(std::size_t i) noexcept {
  if (i >= size_) return;
  const std::int64_t last = entries_[i].last_task_end.exchange(kNoEnd, std::memory_order_relaxed);
  if (last == kNoEnd) return;
  const std::int64_t idle = now_ns() - last;
  if (idle > 0) entries_[i].idle_ns.fetch_add(static_cast<std::uint64_t>(idle), std::memory_order_relaxed);
}

void WorkerMetrics::record_task_end(std::size_t i) noexcept {
  if (i >= size_) return;
  entries_[i].tasks_completed.fetch_add(1, std::memory_order_relaxed);
  entries_[i].last_task_end.store(now_ns(), std::memory_order_relaxed);
}

std::uint64_t WorkerMetrics::tasks_completed(std::size_t i) const noexcept {
  return i < size_ ? entries_[i].tasks_completed.load(std::memory_order_relaxed) : 0;
}

std::uint64_t WorkerMetrics::idle_ns(std::size_t i) const noexcept {
  return i < size_ ? entries_[i].idle_ns.load(std::memory_order_relaxed) : 0;
}

namespace {

struct BaseThreadContext {
  const SchedulerBase* base = nullptr;
  std::size_t index = 0;
};
thread_local BaseThreadContext tl_base_thread;
std::atomic<std::size_t> g_next_shared_slot{0};
thread_local const std::size_t tl_shared_slot = g_next_shared_slot.fetch_add(1, std::memory_order_relaxed);

}  // namespace

SchedulerBase::SchedulerBase(std::size_t workers, std::shared_ptr<AsyncRecorder> rec,
                             std::chrono::steady_clock::time_point start_instant, bool with_metrics)
    : recorder(std::move(rec)),
      start(start_instant),
      metrics(with_metrics ? std::make_unique<WorkerMetrics>(workers) : nullptr),
      workers_(workers),
      slots_(std::make_unique<Slot[]>(workers + kSharedSlots)) {}

void SchedulerBase::enter_worker(std::size_t index) noexcept { tl_base_thread = {this, index}; }

SchedulerBase::Slot& SchedulerBase::my_slot(bool& exclusive) noexcept {
  const auto& ctx = tl_base_thread;
  exclusive = ctx.base == this && ctx.index < workers_;
  return exclusive ? slots_[ctx.index] : slots_[workers_ + tl_shared_slot % kSharedSlots];
}

namespace {

void bump(std::atomic<std::uint64_t>& counter, bool exclusive) noexcept {
  if (exclusive) {
    // Only this thread writes the slot.
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  } else {
    counter.fetch_add(1, std::memory_order_acq_rel);
  }
}

}  // namespace

std::uint64_t SchedulerBase::take_job_id() noexcept {
  if (recorder) return next_job_id_.fetch_add(1, std::memory_order_acq_rel);
  bool exclusive = false;
  bump(my_slot(exclusive).spawned, exclusive);
  return 0;
}

void SchedulerBase::count_completed() noexcept {
  bool exclusive = false;
  bump(my_slot(exclusive).completed, exclusive);
}

std::uint64_t SchedulerBase::next_job_id() const noexcept {
  if (recorder) return next_job_id_.load(std::memory_order_acquire);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < workers_ + kSharedSlots; ++i) total += slots_[i].spawned.load(std::memory_order_acquire);
  return total;
}

std::uint64_t SchedulerBase::completed() const noexcept {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < workers_ + kSharedSlots; ++i) total += slots_[i].completed.load(std::memory_order_acquire);
  return total;
}

std::uint64_t SchedulerBase::pending() const noexcept {
  // Every finished task was counted as spawned before: read the finished ones first.
  const std::uint64_t done = completed();
  const std::uint64_t spawned = next_job_id();
  return spawned > done ? spawned - done : 0;
}

void SchedulerBase::write_records_to_csv(std::string_view path) const {
  if (!recorder) {
    QUARN_LOG(base::Level::Debug, kTarget, "recorder not enabled");
    return;
  }
  if (auto written = recorder->write_to_csv(path); !written) {
    QUARN_LOG(base::Level::Warn, kTarget, "failed to write records",
              {{"error", fmt::to_string(written.error())}});
  }
}

namespace {

// The wrapper around one task: counts it, measures and records it when asked. It points into the
// scheduler's base, which the pool keeps alive while any of its threads runs.
class PoolTask final : public PoolJob {
 public:
  PoolTask(NodeTaskClosure task, SchedulerBase* base, std::uint64_t job_id, const std::optional<TaskMeta>& meta)
      : task_(std::move(task)), base_(base), job_id_(job_id) {
    if (meta) {
      slot_ = meta->slot;
      index_ = meta->index;
      task_id_ = meta->task_id;
      record_ = meta->record && base->recorder != nullptr;
    }
  }

  void run() override {
    const std::size_t worker_id = WORKER_ID;
    const std::size_t worker_index = WORKER_INDEX;
    WorkerMetrics* metrics = base_->metrics.get();
    if (metrics != nullptr && worker_index != kNoWorker) metrics->record_task_start(worker_index);
    const unsigned __int128 start_ns = record_ ? ns_since(base_->start) : 0;
    std::move(task_)();
    if (metrics != nullptr && worker_index != kNoWorker) metrics->record_task_end(worker_index);
    if (record_) {
      Record r;
      r.start_ns = start_ns;
      r.end_ns = ns_since(base_->start);
      r.slot = slot_;
      r.job_id = job_id_;
      r.worker = worker_id;
      r.index = index_;
      r.task_id = task_id_;
      submit_record(r);
    }
    base_->count_completed();
  }

 private:
  NodeTaskClosure task_;
  SchedulerBase* base_;
  std::uint64_t job_id_;
  std::size_t slot_ = 0;
  std::size_t index_ = 0;
  std::uint16_t task_id_ = 0;
  bool record_ = false;
};

}  // namespace

PoolScheduler::PoolScheduler(Options o) : spawn_mode_(o.spawn_mode) {
  using base::Level;
  // The core split.
  split_ = o.usable_cores
               ? allocate_cores_from(std::move(*o.usable_cores), o.core_offset, o.system_threads,
                                     o.receiver_threads, o.workers)
               : allocate_cores(o.core_offset, o.system_threads, o.receiver_threads, o.workers);
  std::vector<std::size_t> worker_cores(
      split_.cores.begin() + static_cast<std::ptrdiff_t>(split_.worker_core_start),
      split_.cores.begin() + static_cast<std::ptrdiff_t>(split_.worker_core_start + split_.worker_threads));
  QUARN_LOG(Level::Info, kTarget, "core allocation", core_allocation_fields(split_));
  for (std::size_t i = 0; i < worker_cores.size(); ++i) {
    QUARN_LOG(Level::Debug, kTarget, "worker core assignment",
              {{"worker", fmt::to_string(i)}, {"core", fmt::to_string(worker_cores[i])}});
  }

  // Counters, time base, recorder and metrics. The recorder made here has one queue per thread
  // of the split: every thread that could record has its queue, and a requested count far beyond
  // the cores cannot make the queue list huge.
  std::shared_ptr<AsyncRecorder> recorder;
  if (o.record) {
    recorder = o.recorder ? std::move(o.recorder)
                          : std::make_shared<AsyncRecorder>(
                                split_.system_threads + split_.receiver_threads + split_.worker_threads, 100);
  }
  auto base = std::make_shared<SchedulerBase>(split_.worker_threads, std::move(recorder), o.start, o.record);

  // Each worker's record queue: system + receiver threads of the split + its index.
  std::vector<std::optional<RecordSender>> senders(split_.worker_threads);
  if (base->recorder) {
    for (std::size_t i = 0; i < senders.size(); ++i) {
      senders[i] = base->recorder->sender_for(split_.system_threads + split_.receiver_threads + i);
    }
  }

  WorkStealingPool::Options pool_options;
  pool_options.threads = split_.worker_threads;
  pool_options.keep_alive = base;
  pool_options.start_handler = [cores = std::move(worker_cores), senders = std::move(senders), hook = o.hook,
                                counters = base.get()](std::size_t i) {
    counters->enter_worker(i);
    const std::size_t core = cores.at(i);
    if (core >= 1024) base::fatal("CPU {} is out of range for a 1024-CPU affinity set (index out of bounds)", core);
    (void)base::pin_current_thread(core);
    WORKER_ID = core;
    WORKER_INDEX = i;
    if (senders[i]) set_worker_recorder(senders[i]);
    if (hook) hook->on_worker_start(i);
  };
  if (o.hook) {
    pool_options.exit_handler = [hook = o.hook](std::size_t i) { hook->on_worker_exit(i); };
  }
  auto pool = WorkStealingPool::create(std::move(pool_options));
  if (!pool) base::fatal("failed to build the thread pool: {}", pool.error());
  pool_.emplace(std::move(*pool));
  base_ = std::move(base);
}

PoolScheduler::~PoolScheduler() {
  if (pool_) pool_->terminate();
}

void PoolScheduler::spawn_task_with_meta(std::optional<TaskMeta> meta, NodeTaskClosure task) {
  const std::uint64_t job_id = base_->take_job_id();
  auto job = std::make_unique<PoolTask>(std::move(task), base_.get(), job_id, meta);
  if (spawn_mode_ == SchedulerKind::PoolFifo) {
    pool_->spawn_job_fifo(std::move(job));
  } else {
    pool_->spawn_job(std::move(job));
  }
}

// =============================================================================================
// Front
// =============================================================================================

SchedulerImpl::SchedulerImpl(std::unique_ptr<PoolScheduler> pool) : impl_(std::move(pool)) {}
SchedulerImpl::SchedulerImpl(std::unique_ptr<custom_scheduler::CustomScheduler> custom) : impl_(std::move(custom)) {}
SchedulerImpl::SchedulerImpl(std::shared_ptr<TaskScheduler> shared) : impl_(std::move(shared)) {}
SchedulerImpl::SchedulerImpl(SchedulerImpl&&) noexcept = default;
SchedulerImpl& SchedulerImpl::operator=(SchedulerImpl&&) noexcept = default;
SchedulerImpl::~SchedulerImpl() = default;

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

std::size_t SchedulerImpl::get_affinity_group(const WorkerRangeSpec* spec) const {
  if (auto* c = custom()) return c->get_affinity_group(spec);
  if (auto* s = shared()) {
    std::optional<std::pair<std::size_t, std::size_t>> pair;
    if (spec != nullptr) {
      if (const auto* r = spec->as_range()) {
        pair.emplace(r->start, r->end >= r->start ? r->end - r->start : 0);
      } else {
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
    base::fatal("internal error: entered unreachable code: spawn_node requires has_typed_spawn() == true");
  }
  c->spawn_node(group, priority, std::move(desc));
}

void SchedulerImpl::spawn(std::optional<TaskMeta> meta, std::uint8_t priority, std::size_t group,
                          NodeTaskClosure task) const {
  if (auto* p = pool()) {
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
  return 0;
}

std::uint64_t SchedulerImpl::total_completed() const {
  if (auto* p = pool()) return p->completed();
  if (auto* c = custom()) return c->completed();
  return 0;
}

SchedulerImpl create_scheduler(SchedulerConfig config) {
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
  return SchedulerImpl(custom_scheduler::CustomSchedulerBuilder::from_config(std::move(config)).build());
}

}  // namespace quarn_core
