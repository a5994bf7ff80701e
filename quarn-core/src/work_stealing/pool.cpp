#include "work_stealing/pool.hpp"

#include "base/futex.hpp"
#include "base/spin.hpp"
#include "base/thread.hpp"
#include "work_stealing/deque.hpp"
#include "work_stealing/injector.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <thread>
#include <vector>

namespace quarn_core::work_stealing {

struct alignas(base::kCacheLine) WorkerQueues {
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
  alignas(base::kCacheLine) std::atomic<std::int64_t> injected{0};  // jobs in the injector
  // Each on a line of its own: `searching` changes all the time while workers hunt for work,
  // `sleepers` hardly at all while they are busy, and every spawn reads `sleepers`.
  alignas(base::kCacheLine) std::atomic<std::uint32_t> epoch{0};  // futex word: changes on every wake-up
  alignas(base::kCacheLine) std::atomic<std::uint32_t> sleepers{0};
  alignas(base::kCacheLine) std::atomic<std::uint32_t> searching{0};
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
    base::futex_wake(epoch, 1);
  }

  // Called by a searcher that has stopped searching (found nothing for a while).
  void sleep() noexcept {
    const std::uint32_t key = epoch.load(std::memory_order_seq_cst);
    sleepers.fetch_add(1, std::memory_order_seq_cst);
    if (!terminating.load(std::memory_order_seq_cst) && !has_work()) base::futex_wait(epoch, key);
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
        for (unsigned k = 0; k < pauses; ++k) base::cpu_relax();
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

WorkStealingPool::WorkStealingPool(std::shared_ptr<PoolState> state) : state_(std::move(state)) {}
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
  auto state = std::make_shared<PoolState>();
  state->keep_alive = std::move(options.keep_alive);
  state->start_handler = std::move(options.start_handler);
  state->exit_handler = std::move(options.exit_handler);
  state->thread_count = options.threads;
  state->queues = std::make_unique<WorkerQueues[]>(options.threads);
  WorkStealingPool pool(state);
  state->threads.reserve(options.threads);
  for (std::size_t i = 0; i < options.threads; ++i) {
    auto thread = base::Thread::spawn(base::ThreadOptions{},
                                      [state, i]() { worker_main(state, i); });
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
    base::futex_wake(s.epoch, INT_MAX);
    // Never wait for the threads: one of them may be the caller.
    for (auto& t : s.threads) {
      if (t.joinable()) t.detach();
    }
  }
}

void WorkStealingPool::push(PoolJob* job, bool fifo) {
  auto& s = *state_;
  const auto& ctx = tl_pool_thread;
  if (ctx.pool == &s) {
    auto& own = s.queues[ctx.index];
    (fifo ? own.fifo : own.lifo).push(job);
  } else {
    s.injector.push(job);
    s.injected.fetch_add(1, std::memory_order_seq_cst);
  }
  s.notify_after_push();
}

}  // namespace quarn_core::work_stealing
