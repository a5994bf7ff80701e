#include "sched/work_stealing/pool.hpp"

#include "base/fence.hpp"
#include "base/futex.hpp"
#include "base/spin.hpp"
#include "base/thread.hpp"
#include "base/wake_word.hpp"
#include "sched/work_stealing/deque.hpp"
#include "sched/work_stealing/injector.hpp"

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

namespace quarn_core::work_stealing {

std::atomic<void (*)(std::size_t)> detail::before_sleep_hook{nullptr};

using base::cpu_relax;

namespace {
// Runs and clears the calling pool thread's idle step; whether there was one.
bool run_idle_step(bool ending) noexcept;
}  // namespace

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
  // One heap per thread, then the heap for spawns from outside the pool, taken by one outside
  // thread at a time through `outside_heap_busy` (a try-lock nobody waits on).
  std::unique_ptr<JobHeap[]> heaps;
  alignas(base::kCacheLine) std::atomic<bool> outside_heap_busy{false};
  Injector injector;
  alignas(base::kCacheLine) std::atomic<std::int64_t> injected{0};  // jobs in the injector
  // Each on a line of its own: `searching` changes all the time while workers hunt for work,
  // `sleepers` hardly at all while they are busy, and every spawn reads `sleepers`.
  alignas(base::kCacheLine) std::atomic<std::uint32_t> sleepers{0};
  alignas(base::kCacheLine) std::atomic<std::uint32_t> searching{0};
  // Each worker's word (base::WakeWord): kAsleep while it waits or is about to, claimed by a waker.
  struct alignas(base::kCacheLine) PaddedWakeWord {
    base::WakeWord word;
  };
  std::unique_ptr<PaddedWakeWord[]> wake_words;
  std::atomic<std::size_t> wake_cursor{0};
  alignas(base::kCacheLine) std::atomic<std::uint64_t> sleep_arrivals{0};  // one per sleep() call
  std::atomic<bool> terminating{false};
  // Whether idle threads take jobs from other threads' deques (set_spreading, "Spreading" below).
  std::atomic<bool> spreading{true};
  // How many times set_spreading turned it off ([0]) and on ([1]); written only on a change.
  std::atomic<std::uint64_t> spreading_turns[2]{};
  // Set once at creation: the sleeper runs base::heavy_barrier(), so pool threads publish their
  // pushes with `publish` = kRelease (otherwise kSeqCst).
  bool heavy_barrier = false;
  JobDeque::Publish publish = JobDeque::Publish::kSeqCst;

  // Owned by the pool handle only (create and terminate).
  std::vector<base::Thread> threads;

  ~PoolState() {
    for (std::size_t i = 0; i < thread_count; ++i) {
      while (PoolJob* job = queues[i].lifo.steal()) destroy(job);
      while (PoolJob* job = queues[i].fifo.steal()) destroy(job);
    }
    while (PoolJob* job = injector.try_pop()) destroy(job);
  }

  JobHeap& outside_heap() noexcept { return heaps[thread_count]; }

  // Gives a block back to its heap: to the calling pool thread's own list, into its batch for
  // the block's heap, or (any other thread) straight onto that heap's remote stack.
  void release_block(JobHeap& home, void* block) noexcept;

  // Destroys a job that has run or never will, and releases its memory.
  void destroy(PoolJob* job) noexcept {
    JobHeap* home = job->heap();
    if (home == nullptr) {
      delete job;
      return;
    }
    void* block = dynamic_cast<void*>(job);
    if (job->needs_destructor()) job->~PoolJob();
    release_block(*home, block);
  }

  // The same on pool thread `own` heap's thread: a job of that heap goes straight back onto its
  // list.
  void destroy_on(JobHeap& own, PoolJob* job) noexcept {
    if (job->heap() != &own) {
      destroy(job);
      return;
    }
    void* block = dynamic_cast<void*>(job);
    if (job->needs_destructor()) job->~PoolJob();
    own.free_own(block);
  }

  // Jobs that an idle thread could take: any queued while the pool spreads, else only the
  // injector's (every deque's owner is awake and runs its own, see "Spreading").
  bool has_work() const noexcept {
    if (injected.load(std::memory_order_seq_cst) > 0) return true;
    if (!spreading.load(std::memory_order_seq_cst)) return false;
    for (std::size_t i = 0; i < thread_count; ++i) {
      if (!queues[i].lifo.looks_empty() || !queues[i].fifo.looks_empty()) return true;
    }
    return false;
  }

  // Waking protocol. A worker without work first *searches* (spins, counted in `searching`),
  // then *sleeps* on its own futex word (counted in `sleepers`). Every step below is a
  // sequentially consistent operation (no stand-alone fences, which ThreadSanitizer does not
  // follow, except the one spawners run while a worker sleeps, see below), and so is the
  // publication of a job before `notify_after_push` runs, with one exception that keeps the spawn
  // path free of a full barrier: where the system offers it (`heavy_barrier`), a pool thread
  // publishes the jobs it pushes into its own deques with a release store, and the sleeper calls
  // base::heavy_barrier() between announcing its arrival and its last look. That call orders the
  // sleeper with every spawner as if the spawner had run a full fence between its push and its
  // look at the counts: either the spawner's look comes later and sees the sleeper counted, or its
  // push comes earlier and the sleeper's last look sees it — the two outcomes the sequentially
  // consistent version gives. (Jobs themselves pass from spawner to thief through the release
  // store and the thief's acquire loads, which ThreadSanitizer follows; only the lost-wake-up
  // argument rests on the barrier.) Spawns from outside the pool go through the injector's
  // read-modify-writes and the seq_cst `injected` count either way. Nobody takes a lock: a spawner
  // must never wait for a thread that the system has descheduled.
  //  - A sleeper leaves `searching`, counts itself in `sleepers`, stores kAsleep into its word,
  //    announces its arrival (`sleep_arrivals`), and only then takes a last look at the queues
  //    (has_work). If it sees work it takes its
  //    word back (compare-exchange kAsleep -> kAwake) and leaves `sleepers`; if a waker claimed
  //    the word first, the waker has done both counts for it. Otherwise it waits while the word
  //    reads kAsleep.
  //  - A waker claims a sleeper by a compare-exchange of its word kAsleep -> claimed, having
  //    first counted it in `searching`, then takes it out of `sleepers` and wakes it. The woken
  //    worker starts as a searcher already counted. When no word could be claimed the waker takes
  //    its count back and scans again if a sleeper arrived meanwhile (see wake_one).
  //  - A spawner that sees no sleeper wakes nobody: the sleeper's count comes later, so its last
  //    look sees the job. One that sees a sleeper runs a full fence (where pushes are release
  //    stores) and then reads `searching`. If it sees a searcher it wakes nobody: that searcher
  //    either finds work, or stops searching before it sleeps and its last look sees the job.
  //    Otherwise it wakes one sleeper: a word it reads before the sleeper's kAsleep store belongs
  //    to a sleeper whose last look comes after, and sees the job; a claimed one searches.
  //    A batch spawn publishes a run of jobs with one store and looks once, after it: what is
  //    said here of a job holds for each job of the run.
  //  - The woken worker counts as searching from the claim on, so the spawns that follow wake
  //    nobody more, however long the system takes to run it; and the last searcher that finds
  //    work, and still sees jobs queued after taking its own, wakes a sleeper to search in its
  //    place, so a burst of jobs draws the sleepers in one after another, one wake-up each, while
  //    a lone job starts without paying for a wake-up first (a futex wake costs the waker
  //    microseconds). That look at the queues follows its leaving `searching` (a seq_cst
  //    read-modify-write), and a spawner that still counted it as searching, and so woke nobody,
  //    had fenced between its push and that read (the spawner's fence, below): either the
  //    spawner saw the searcher gone (and woke a sleeper itself, or saw another searcher, which
  //    looks again before it stops) or the look sees the job. The fence costs a spawner only
  //    while some worker sleeps; the last searcher's look costs nothing beyond its loads. (It
  //    once ran the process-wide barrier instead, before a second look: that call interrupts
  //    every CPU of the process, and where searchers stop often — narrow graphs, a few workers
  //    busy and one asleep — it took more time than the tasks.)
  //  - The spawner's fence (notify_after_push) forbids one interleaving, the store-buffering one
  //    of a pool thread's push against the last searcher's stop:
  //        spawner:   push (release store of the deque's bottom)  fence  load `searching`: 1
  //        searcher:  `searching` 1 -> 0 (seq_cst RMW)                    look at the deques: empty
  //    Without the fence the spawner's load may be served while its store still waits in its
  //    store buffer (x86 lets a load pass an earlier store), so it reads the searcher still
  //    counted while the searcher, already out of the count, reads the deque without the job:
  //    neither wakes a sleeper, and the job waits behind its busy owner while a worker sleeps.
  //    With it: when the load reads the count from before the searcher's read-modify-write, the
  //    fence comes before that read-modify-write in the single order of seq_cst operations, the
  //    read-modify-write before the searcher's seq_cst loads of the deques, and a seq_cst load
  //    after a fence in that order cannot read a value older than a store made before the fence:
  //    the look sees the job. The searcher's side must be as strong: a relaxed decrement, or
  //    acquire loads in its look, would let the look come before it leaves the count, and the
  //    same outcome would return however the spawner fences (on x86 the locked decrement is a
  //    full barrier). The spawner's read of `sleepers`, before the fence, needs none: against a
  //    worker going to sleep, which counts itself and then looks, the sleeper's heavy barrier
  //    stands in for it (above); a searcher that stops with a job in hand runs no such barrier,
  //    so the read of `searching` needs the spawner's own. Where pushes are sequentially
  //    consistent stores (no heavy barrier) they need no fence. wake_protocol_model_test checks
  //    this handshake over every interleaving under x86's store buffers, with and without each
  //    of these steps; the pool's concurrency test of the race (a job pushed as the last
  //    searcher stops) misses the wake-up on this pool without the fence.
  //  - A thread runs its idle step (set_idle_step) as soon as its own deques are empty, before
  //    its first look anywhere else (find_work), so it never steals, spins, sleeps or ends while
  //    the step is set: work a task left for that moment (the runtime hands back the counts it
  //    carried there) waits at most for the thread's own queued jobs.
  // The word itself (base/wake_word.hpp) keeps a wake-up that comes before the futex call.
  //
  // Spreading. While `spreading` is off, idle threads take jobs from the injector only: a pool
  // thread's pushes to its own deques wake nobody, its last searcher's and a sleeper's last looks
  // ignore other threads' deques, and a job that runs several tasks splits nothing off. No job
  // is stranded by that: only its owner pushes to a deque, and the owner does not search or sleep
  // while its own deques hold jobs (find_work pops them first), so every job in a deque has an
  // awake thread that will run it; the injector's jobs wake sleepers as before. Turning it on
  // (set_spreading) stores the flag and then reads `sleepers`, both sequentially consistent, as a
  // sleeper counts itself and then reads the flag in its last look: either the setter sees the
  // sleeper and wakes one (which, finding work and more of it queued, passes the wake-up on as a
  // searcher does), or the sleeper's look sees the flag on and every deque.
  void notify_after_push(bool own_deque) noexcept {
    // `sleepers` first: while every worker is awake it does not change, so the common case reads
    // a line that stays in this core's cache, and pays for no fence.
    if (sleepers.load(std::memory_order_seq_cst) == 0) return;
    if (own_deque && !spreading.load(std::memory_order_relaxed)) return;
    // Orders a push published by a release store before the read of `searching` (the spawner's
    // fence, above).
    if (heavy_barrier) base::seq_cst_fence();
    if (searching.load(std::memory_order_seq_cst) == 0) wake_one();
  }

  // Claims one sleeper's word, starting the scan at a different worker each time.
  void wake_one() noexcept {
    for (;;) {
      const std::uint64_t arrivals = sleep_arrivals.load(std::memory_order_seq_cst);
      searching.fetch_add(1, std::memory_order_seq_cst);  // for the worker about to be claimed
      const std::size_t first = wake_cursor.fetch_add(1, std::memory_order_relaxed);
      for (std::size_t k = 0; k < thread_count; ++k) {
        base::WakeWord& w = wake_words[(first + k) % thread_count].word;
        if (w.try_claim()) {
          sleepers.fetch_sub(1, std::memory_order_seq_cst);
          w.wake();
          return;
        }
      }
      searching.fetch_sub(1, std::memory_order_seq_cst);  // nobody to claim
      // While the count above stood, another spawner may have seen it and woken nobody, and a
      // worker may have gone to sleep behind this scan and missed that spawner's job. Such a
      // worker announces its arrival after its kAsleep store: scan again if one arrived. (One
      // that announces later looks at the queues later, and sees the job; a searcher still
      // counted looks at them before it can sleep.)
      if (sleep_arrivals.load(std::memory_order_seq_cst) == arrivals ||
          searching.load(std::memory_order_seq_cst) != 0) {
        return;
      }
    }
  }

  // Called by the last searcher, after it left `searching` with a job in hand while workers
  // sleep: whether jobs remain that a sleeper should come for (see the protocol above).
  bool work_left_after_search() const noexcept { return has_work(); }

  // Called by a searcher that has stopped searching (found nothing for a while). True when a
  // waker claimed this worker and already counts it as searching.
  bool sleep(std::size_t self) noexcept {
    if (auto* hook = detail::before_sleep_hook.load(std::memory_order_acquire)) hook(self);
    base::WakeWord& word = wake_words[self].word;
    sleepers.fetch_add(1, std::memory_order_seq_cst);
    word.prepare_sleep();
    sleep_arrivals.fetch_add(1, std::memory_order_seq_cst);
    if (heavy_barrier) base::heavy_barrier();  // see the protocol above
    if ((terminating.load(std::memory_order_seq_cst) || has_work()) && word.cancel_sleep()) {
      sleepers.fetch_sub(1, std::memory_order_seq_cst);
      return false;
    }
    word.wait();
    word.set_awake();
    return true;
  }

  // Wakes every sleeper for good (terminating is set first).
  void wake_all() noexcept {
    for (std::size_t i = 0; i < thread_count; ++i) {
      if (wake_words[i].word.try_claim()) {
        searching.fetch_add(1, std::memory_order_seq_cst);
        sleepers.fetch_sub(1, std::memory_order_seq_cst);
        wake_words[i].word.wake();
      }
    }
  }

  PoolJob* find_work(std::size_t self, std::uint64_t& rng) noexcept {
    WorkerQueues& own = queues[self];
    if (PoolJob* job = own.lifo.pop()) return job;
    if (PoolJob* job = own.fifo.steal()) return job;
    if (run_idle_step(false)) {
      // The step may have spawned.
      if (PoolJob* job = own.lifo.pop()) return job;
      if (PoolJob* job = own.fifo.steal()) return job;
    }
    if (injected.load(std::memory_order_relaxed) > 0) {
      if (PoolJob* job = injector.try_pop()) {
        injected.fetch_sub(1, std::memory_order_relaxed);
        return job;
      }
    }
    if (thread_count > 1 && spreading.load(std::memory_order_relaxed)) {
      rng ^= rng << 13;
      rng ^= rng >> 7;
      rng ^= rng << 17;
      const std::size_t first = static_cast<std::size_t>(rng % thread_count);
      for (std::size_t k = 0; k < thread_count; ++k) {
        const std::size_t victim = (first + k) % thread_count;
        if (victim == self) continue;
        // A steal takes up to half of the victim's jobs at once, into this thread's deque of the
        // same kind; if more than one came, the others now sit where a sleeper's last look may
        // have missed them.
        if (PoolJob* job = queues[victim].fifo.steal_half(own.fifo, publish)) {
          if (!own.fifo.looks_empty()) notify_after_push(true);
          return job;
        }
        if (PoolJob* job = queues[victim].lifo.steal_half(own.lifo, publish)) {
          if (!own.lifo.looks_empty()) notify_after_push(true);
          return job;
        }
      }
    }
    return nullptr;
  }
};

namespace {

// Idle policy: search with a growing pause (at most 16 pauses, about a microsecond, between two
// looks, so that a job handed over while spinning starts soon), for some hundred microseconds,
// then sleep on the futex. No yields: a sched_yield is a system call and gives nothing back on
// pinned cores.
constexpr unsigned kSpinRounds = 256;
constexpr unsigned kMaxPauseShift = 4;

bool run_idle_step(bool ending) noexcept {
  IdleStep& slot = detail::tl_pool_thread.idle_step;
  if (slot.fn == nullptr) return false;
  const IdleStep step = slot;
  slot = {};
  step.fn(step.arg, ending);
  return true;
}

}  // namespace

bool set_idle_step(IdleStep step) noexcept {
  if (detail::tl_pool_thread.pool == nullptr) return false;
  detail::tl_pool_thread.idle_step = step;
  return true;
}

bool own_queues_look_empty() noexcept {
  const auto& ctx = detail::tl_pool_thread;
  if (ctx.pool == nullptr) return true;
  const WorkerQueues& own = ctx.pool->queues[ctx.index];
  return own.lifo.looks_empty() && own.fifo.looks_empty();
}

bool older_work_waits() noexcept {
  const auto& ctx = detail::tl_pool_thread;
  if (ctx.pool == nullptr) return false;
  const PoolState& s = *ctx.pool;
  if (s.injected.load(std::memory_order_relaxed) > 0) return true;
  const WorkerQueues& own = s.queues[ctx.index];
  return !own.lifo.looks_empty() || !own.fifo.looks_empty();
}

bool spawn_overtakes(bool fifo) noexcept {
  const auto& ctx = detail::tl_pool_thread;
  if (ctx.pool == nullptr) return false;
  if (!fifo) return older_work_waits();
  // find_work takes the thread's own deques, standard first, before the shared queue.
  return ctx.pool->injected.load(std::memory_order_relaxed) > 0;
}

PoolOutlook pool_outlook() noexcept {
  const auto& ctx = detail::tl_pool_thread;
  if (ctx.pool == nullptr) return {};
  const PoolState& s = *ctx.pool;
  return {.hungry = s.spreading.load(std::memory_order_relaxed) && (s.searching.load(std::memory_order_relaxed) != 0 ||
                                                                    s.sleepers.load(std::memory_order_relaxed) != 0),
          .ending = s.terminating.load(std::memory_order_relaxed)};
}

void PoolState::release_block(JobHeap& home, void* block) noexcept {
  const auto& ctx = detail::tl_pool_thread;
  if (ctx.pool == this) {
    JobHeap& own = heaps[ctx.index];
    if (&home == &own) {
      own.free_own(block);
    } else {
      own.free_foreign(home, block);
    }
  } else {
    home.free_remote(block);
  }
}

namespace {

void worker_main(const std::shared_ptr<PoolState>& state, std::size_t index) {
  detail::tl_pool_thread = {state.get(), index, {}};
  if (state->start_handler) state->start_handler(index);
  std::uint64_t rng = 0x9E3779B97F4A7C15ULL * (index + 1);
  JobHeap& own_heap = state->heaps[index];
  auto run = [&state, &own_heap](PoolJob* job) {
    struct Destroy {
      PoolState& s;
      JobHeap& own;
      PoolJob* j;
      ~Destroy() { s.destroy_on(own, j); }
    } destroy{*state, own_heap, job};
    job->run();
  };
  // A worker back from sleep looks for work as a searcher from its first look on: woken for jobs
  // that found every other worker asleep or busy, it must pass the wake-up on when it takes one
  // of them, or the rest of them wait for a busy worker while others sleep.
  bool woken = false;
  bool counted = false;  // a waker already counts this worker in `searching`
  while (!state->terminating.load(std::memory_order_acquire)) {
    if (!woken) {
      if (PoolJob* job = state->find_work(index, rng)) {
        run(job);
        continue;
      }
    }
    // Out of work for now: hand the blocks of other threads' jobs back before spinning.
    own_heap.flush_outgoing(state->heaps.get());
    // Search.
    if (!counted) state->searching.fetch_add(1, std::memory_order_seq_cst);
    counted = false;
    PoolJob* found = nullptr;
    for (unsigned round = woken ? 0 : 1; round <= kSpinRounds; ++round) {
      if (round != 0) {  // the first look after a wake-up comes without a pause
        const unsigned pauses = 1U << std::min(round, kMaxPauseShift);
        for (unsigned k = 0; k < pauses; ++k) cpu_relax();
      }
      if (state->terminating.load(std::memory_order_acquire)) break;
      found = state->find_work(index, rng);
      if (found != nullptr) break;
    }
    woken = false;
    const bool last_searcher = state->searching.fetch_sub(1, std::memory_order_seq_cst) == 1;
    if (found != nullptr) {
      if (last_searcher && state->sleepers.load(std::memory_order_seq_cst) != 0 && state->work_left_after_search()) {
        state->wake_one();
      }
      run(found);
      continue;
    }
    if (!state->terminating.load(std::memory_order_acquire)) {
      counted = state->sleep(index);
      woken = true;
    }
  }
  // A step left by the last task runs before the thread ends (it may hold what others wait for).
  while (run_idle_step(true)) {
  }
  own_heap.flush_outgoing(state->heaps.get());
  if (state->exit_handler) state->exit_handler(index);
  detail::tl_pool_thread = {};
}

}  // namespace

WorkStealingPool::WorkStealingPool(std::shared_ptr<PoolState> state)
    : state_(std::move(state)), thread_heaps_(state_->heaps.get()) {}
WorkStealingPool::WorkStealingPool(WorkStealingPool&& other) noexcept
    : state_(std::move(other.state_)), thread_heaps_(std::exchange(other.thread_heaps_, nullptr)) {}

WorkStealingPool& WorkStealingPool::operator=(WorkStealingPool&& other) noexcept {
  if (this != &other) {
    terminate();
    state_ = std::move(other.state_);
    thread_heaps_ = std::exchange(other.thread_heaps_, nullptr);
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
  state->heavy_barrier = base::heavy_barrier_available();
  state->publish = state->heavy_barrier ? JobDeque::Publish::kRelease : JobDeque::Publish::kSeqCst;
  state->queues = std::make_unique<WorkerQueues[]>(options.threads);
  state->heaps = std::make_unique<JobHeap[]>(options.threads + 1);
  state->wake_words = std::make_unique<PoolState::PaddedWakeWord[]>(options.threads);
  for (std::size_t i = 0; i <= options.threads; ++i) state->heaps[i].init(i, options.threads + 1);
  WorkStealingPool pool(state);
  state->threads.reserve(options.threads);
  for (std::size_t i = 0; i < options.threads; ++i) {
    auto thread = base::Thread::spawn(base::ThreadOptions{}, [state, i]() { worker_main(state, i); });
    if (!thread) return tl::unexpected(std::move(thread).error());  // `pool` ends the others
    state->threads.push_back(std::move(*thread));
  }
  return pool;
}

std::size_t WorkStealingPool::num_threads() const noexcept { return state_ ? state_->thread_count : 0; }

void WorkStealingPool::set_spreading(bool on) noexcept {
  auto& s = *state_;
  if (s.spreading.exchange(on, std::memory_order_seq_cst) == on) return;
  s.spreading_turns[on ? 1 : 0].fetch_add(1, std::memory_order_relaxed);
  if (!on) return;
  // See "Spreading": a thread that went to sleep while the flag was off may have left jobs queued
  // in busy threads' deques.
  if (s.sleepers.load(std::memory_order_seq_cst) != 0) s.wake_one();
}

bool WorkStealingPool::spreading() const noexcept { return state_->spreading.load(std::memory_order_relaxed); }

std::uint64_t WorkStealingPool::spreading_turns(bool on) const noexcept {
  return state_->spreading_turns[on ? 1 : 0].load(std::memory_order_relaxed);
}

std::size_t WorkStealingPool::sleeping_threads() const noexcept {
  return state_ ? state_->sleepers.load(std::memory_order_acquire) : 0;
}

void WorkStealingPool::terminate() noexcept {
  if (!state_) return;
  auto& s = *state_;
  if (!s.terminating.exchange(true, std::memory_order_seq_cst)) {
    s.wake_all();
    // Never wait for the threads: one of them may be the caller.
    for (auto& t : s.threads) {
      if (t.joinable()) t.detach();
    }
  }
}

void* WorkStealingPool::acquire_block(JobHeap*& heap) noexcept(false) {
  const HeapLease lease(*this);
  heap = lease.heap;
  return heap != nullptr ? heap->allocate() : nullptr;
}

JobHeap* WorkStealingPool::outside_heap() noexcept {
  auto& s = *state_;
  if (s.outside_heap_busy.exchange(true, std::memory_order_acquire)) return nullptr;
  return &s.outside_heap();
}

std::atomic<bool>* WorkStealingPool::outside_heap_busy() noexcept { return &state_->outside_heap_busy; }

void WorkStealingPool::release_block(JobHeap* heap, void* block) noexcept { state_->release_block(*heap, block); }

void WorkStealingPool::push(PoolJob* job, bool fifo) {
  auto& s = *state_;
  const auto& ctx = detail::tl_pool_thread;
  const bool own_deque = ctx.pool == &s && !ctx.spawn_behind;
  if (own_deque) {
    auto& own = s.queues[ctx.index];
    (fifo ? own.fifo : own.lifo).push(job, s.publish);
  } else {
    s.injector.push(job);
    s.injected.fetch_add(1, std::memory_order_seq_cst);
  }
  s.notify_after_push(own_deque);
}

JobHeap* WorkStealingPool::own_heap_here() noexcept {
  const auto& ctx = detail::tl_pool_thread;
  return &ctx.pool->heaps[ctx.index];
}

void WorkStealingPool::push_here(PoolJob* job) {
  const auto& ctx = detail::tl_pool_thread;
  // The state is not const: only the thread context holds it so.
  auto& s = const_cast<PoolState&>(*ctx.pool);
  s.queues[ctx.index].lifo.push(job, s.publish);
  s.notify_after_push(true);
}

void WorkStealingPool::push_run(PoolJob* const* jobs, std::size_t n, bool fifo) {
  if (n == 0) return;
  auto& s = *state_;
  const auto& ctx = detail::tl_pool_thread;
  const bool own_deque = ctx.pool == &s && !ctx.spawn_behind;
  if (own_deque) {
    auto& own = s.queues[ctx.index];
    (fifo ? own.fifo : own.lifo).push_batch(jobs, n, s.publish);
  } else {
    for (std::size_t i = 0; i < n; ++i) s.injector.push(jobs[i]);
    s.injected.fetch_add(static_cast<std::int64_t>(n), std::memory_order_seq_cst);
  }
  s.notify_after_push(own_deque);
}

}  // namespace quarn_core::work_stealing
