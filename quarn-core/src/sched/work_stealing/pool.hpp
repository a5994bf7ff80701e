#pragma once
// The work-stealing pool's handle. Its state, the worker loop and the sleep/wake protocol are in
// pool.cpp; the queues in deque.hpp and injector.hpp.

#include "sched/work_stealing/job.hpp"
#include "sched/work_stealing/job_heap.hpp"

#include <tl/expected.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

namespace quarn_core::work_stealing {

struct PoolState;

// A step a pool thread runs once its own deques are empty, before it looks anywhere else for work
// (the injector, other threads' deques, its spin and its sleep), and once more as it ends: work a
// task left "until nothing of this thread's is queued any more". It runs between jobs only, never
// inside one: a job that runs several tasks in turn (set_work_follows) returns first. One per
// thread; a task running on the thread sets it, and the thread clears it before running it (the
// step may set it again, and may spawn: the thread looks at its own deques again after it).
// `ending` is true for the run at the thread's end, when the pool is terminating and nothing it
// spawns will run.
struct IdleStep {
  void (*fn)(void* arg, bool ending) = nullptr;
  void* arg = nullptr;
};

namespace detail {
// Test seam: when set, a pool thread calls it with its index as it is about to count itself
// asleep, after its last search found nothing (tests hold the thread there to race a spawn
// against its sleep). Never set outside tests.
extern std::atomic<void (*)(std::size_t)> before_sleep_hook;

// The pool thread running on this thread (its state and index); null pool elsewhere.
struct PoolThreadContext {
  const PoolState* pool = nullptr;
  std::size_t index = 0;
  IdleStep idle_step;         // set_idle_step
  bool work_follows = false;  // set_work_follows
  bool spawn_behind = false;  // SpawnBehind
};
inline thread_local PoolThreadContext tl_pool_thread;
}  // namespace detail

// On a pool thread: sets the thread's idle step (replacing the one set before) and returns true.
// Elsewhere: false, nothing set.
bool set_idle_step(IdleStep step) noexcept;
// On a pool thread: whether its own deques look empty (thieves may empty them at any moment, so
// "not empty" is only a hint). True elsewhere.
bool own_queues_look_empty() noexcept;

// A job that runs several tasks in turn (a run of node tasks, sched/work_stealing/
// pool_scheduler.hpp) says, while it runs one of them, whether another of its tasks follows on
// this thread before the thread looks at its deques again: work of this thread not in its deques.
// It clears it before it returns. Only on a pool thread; read by the task it runs.
inline void set_work_follows(bool follows) noexcept { detail::tl_pool_thread.work_follows = follows; }
// On a pool thread: whether the job it runs said that more of its work follows here (false
// elsewhere).
inline bool work_follows_here() noexcept { return detail::tl_pool_thread.work_follows; }

// Frames in order. The pool serves a thread's own deques before anything else, and the standard
// spawn runs a thread's newest job first: left to that, a thread that starts a new frame each time
// one of its frames completes (and keeps its first task to run next) can go on with new frames
// for as long as the run lasts while an older frame's jobs wait below them, or in the shared
// queue, which a thread reads only once its own deques are empty. So a frame's start goes behind
// the work that waits: a thread about to start a frame asks older_work_waits(), and where work
// waits it keeps none of the new frame's first jobs, and queues them at the back of the shared
// queue (SpawnBehind) where its own spawn would overtake that work (spawn_overtakes). The shared queue is first in, first out, and a thread takes from it only
// once its own deques are empty, which they become after a finite amount of work, since the
// frames whose jobs are in them are already started and a thread starts no frame of its own while
// they hold jobs: frames start in the order they were queued, except that a thread whose look came
// just before another's push may start one frame ahead of it. (How many later frames may complete
// before an older one is bounded by the runtime's admission of frames, not here: a thread that
// the system deschedules while it holds a frame's next job holds that frame, whatever the order.)
//
// On a pool thread: whether jobs wait that this thread would take before anything it spawns now
// (its own deques, or the shared queue; a hint: relaxed loads of words other threads write).
// Elsewhere false: what other threads spawn goes to the back of the shared queue anyway.
bool older_work_waits() noexcept;
// On a pool thread: whether a job it spawned now (the FIFO spawn when `fifo`) would be taken before
// jobs already queued: with the standard spawn, any job older_work_waits() sees; with the FIFO
// spawn, which joins the back of the thread's own FIFO deque behind the jobs the thread takes
// first anyway, only the shared queue's. False elsewhere.
bool spawn_overtakes(bool fifo) noexcept;

// While one lives on a pool thread, with `on`, the jobs the thread spawns go to the back of the
// pool's shared queue instead of its own deques. Nothing elsewhere (other threads' spawns go
// there already) or with `on` false.
class SpawnBehind {
 public:
  explicit SpawnBehind(bool on) noexcept : on_(on && detail::tl_pool_thread.pool != nullptr) {
    if (on_) detail::tl_pool_thread.spawn_behind = true;
  }
  ~SpawnBehind() {
    if (on_) detail::tl_pool_thread.spawn_behind = false;
  }
  SpawnBehind(const SpawnBehind&) = delete;
  SpawnBehind& operator=(const SpawnBehind&) = delete;

 private:
  bool on_;
};

// What a job that runs several tasks in turn sees of the pool between two of them, read without
// writing a shared line (relaxed loads of words other threads write: hints only).
struct PoolOutlook {
  bool hungry = false;  // another thread of the pool searches for work or sleeps
  bool ending = false;  // the pool is terminating: run nothing more
};
// On a pool thread: the outlook of its pool; nothing hungry or ending elsewhere.
PoolOutlook pool_outlook() noexcept;

// Fixed set of threads with stable indexes 0 .. threads - 1, one deque per thread and a shared
// injector queue. A task spawned on a pool thread goes to that thread's own deque (unless a
// SpawnBehind sends it to the injector): with the
// standard spawn the thread takes its newest task first, with the FIFO spawn its oldest first;
// idle threads steal the oldest. A task spawned on any other thread goes to the injector.
// Idle threads spin briefly, then sleep until work arrives. Releasing the pool tells its threads
// to end after the task they are running and does not wait for them; tasks still queued are
// deleted unrun once the last thread has ended.
class WorkStealingPool {
 public:
  using Handler = std::function<void(std::size_t thread_index)>;
  struct Options {
    std::size_t threads = 0;
    Handler start_handler;  // on thread i before it takes any task
    Handler exit_handler;   // on thread i as it ends
    // Held until the last thread has ended (state the jobs point into).
    std::shared_ptr<const void> keep_alive;
  };

  // Starts the threads. Fails when a thread cannot be started or `threads` is 0.
  static tl::expected<WorkStealingPool, std::string> create(Options options);

  WorkStealingPool(WorkStealingPool&&) noexcept;
  WorkStealingPool& operator=(WorkStealingPool&&) noexcept;
  WorkStealingPool(const WorkStealingPool&) = delete;
  WorkStealingPool& operator=(const WorkStealingPool&) = delete;
  ~WorkStealingPool();  // terminate()

  // Standard spawn (own deque newest first) and FIFO spawn (own deque oldest first). Any thread
  // may spawn; the caller keeps the pool alive for the duration of the call (a task may be the
  // one that releases it, as soon as it runs).
  void spawn_job(std::unique_ptr<PoolJob> job) { push(job.release(), false); }
  void spawn_job_fifo(std::unique_ptr<PoolJob> job) { push(job.release(), true); }
  template <class F>
  void spawn(F&& f) {
    spawn_new<FnJob<std::decay_t<F>>>(false, std::forward<F>(f));
  }
  template <class F>
  void spawn_fifo(F&& f) {
    spawn_new<FnJob<std::decay_t<F>>>(true, std::forward<F>(f));
  }

  // Builds a job of type J from `args` in the pool's job memory (a block of the calling pool
  // thread's heap, or of the heap for outside spawns; `new` when the job does not fit or that heap
  // is in use by another outside thread) and spawns it, FIFO when `fifo`.
  template <class J, class... Args>
  void spawn_new(bool fifo, Args&&... args) {
    static_assert(std::is_base_of_v<PoolJob, J>);
    PoolJob* job = nullptr;
    JobHeap* heap = nullptr;
    void* block = nullptr;
    if constexpr (sizeof(J) <= JobHeap::kBlockSize && alignof(J) <= JobHeap::kBlockSize) block = acquire_block(heap);
    if (block == nullptr) {
      job = new J(std::forward<Args>(args)...);
    } else {
      job = build_in<J>(
          heap, block, [&] { release_block(heap, block); }, std::forward<Args>(args)...);
    }
    push(job, fifo);
  }

  // Builds `n` jobs of type J, job i by `build(i, place)` (placement-constructs it at `place`, a
  // block of the pool's job memory or of the heap, and returns it), and spawns them in order, FIFO
  // when `fifo`. The blocks come from one heap taken once for the whole batch (the calling pool
  // thread's own, or the heap for outside spawns when no other outside thread holds it). On a pool
  // thread they are published to its deque a run of `kSpawnRun` at a time, each run with one store
  // and one look for a sleeper to wake, instead of one of each per job: that look reads the lines
  // searching and sleeping threads write, and a release of thousands of tasks paid for it once per
  // task while thieves took them. Elsewhere they go to the injector.
  static constexpr std::size_t kSpawnRun = 16;
  template <class J, class Build>
  void spawn_new_batch(bool fifo, std::size_t n, Build&& build) {
    static_assert(std::is_base_of_v<PoolJob, J>);
    static_assert(sizeof(J) <= JobHeap::kBlockSize && alignof(J) <= JobHeap::kBlockSize);
    const HeapLease lease(*this);
    JobHeap* const heap = lease.heap;
    PoolJob* run[kSpawnRun];
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i) {
      PoolJob* job = nullptr;
      if (heap == nullptr) {
        job = build(i, ::operator new(sizeof(J)));
      } else {
        job = build(i, heap->allocate());
        job->heap_ = heap_word<J>(heap);
      }
      run[k++] = job;
      if (k == kSpawnRun) {
        push_run(run, k, fifo);
        k = 0;
      }
    }
    push_run(run, k, fifo);
  }

  // On a pool thread, from the job it runs: builds J from `args` in a block of the thread's own
  // job heap (`new` when J does not fit) and pushes it to the thread's own deque with the standard
  // spawn, waking a sleeper as every spawn does. It needs no handle: the pool's state lives while
  // its threads run, so a job may spawn this way even while the pool is being released.
  template <class J, class... Args>
  static void spawn_here(Args&&... args) {
    static_assert(std::is_base_of_v<PoolJob, J>);
    PoolJob* job = nullptr;
    if constexpr (sizeof(J) <= JobHeap::kBlockSize && alignof(J) <= JobHeap::kBlockSize) {
      JobHeap* heap = own_heap_here();
      void* block = heap->allocate();
      job = build_in<J>(
          heap, block, [&] { heap->free_own(block); }, std::forward<Args>(args)...);
    } else {
      job = new J(std::forward<Args>(args)...);
    }
    push_here(job);
  }

  std::size_t num_threads() const noexcept;
  // Threads asleep waiting for work at this moment.
  std::size_t sleeping_threads() const noexcept;
  // Whether idle threads take jobs queued in other threads' deques (on at the start). Off, each
  // pool thread runs what it spawns itself, and only jobs spawned from outside the pool move
  // between threads; turning it back on wakes a sleeper to look for the jobs that wait.
  void set_spreading(bool on) noexcept;
  bool spreading() const noexcept;
  // How many times set_spreading has turned spreading on (`on`) or off so far.
  std::uint64_t spreading_turns(bool on) const noexcept;
  // Tells the threads to end (idempotent); never waits for them.
  void terminate() noexcept;

 private:
  template <class F>
  struct FnJob final : PoolJob {
    explicit FnJob(F&& fn) : f(std::move(fn)) {}
    explicit FnJob(const F& fn) : f(fn) {}
    void run() override { std::move(f)(); }
    F f;
  };

  // The heap a batch spawn takes its blocks from, held for the spawn: the calling pool thread's
  // own, or the heap for outside spawns, try-locked (null when another outside thread holds it).
  struct HeapLease {
    explicit HeapLease(WorkStealingPool& pool) noexcept {
      const detail::PoolThreadContext& ctx = detail::tl_pool_thread;
      if (ctx.pool == pool.state_.get()) {
        heap = pool.thread_heaps_ + ctx.index;
      } else {
        heap = pool.outside_heap();
        if (heap != nullptr) busy = pool.outside_heap_busy();
      }
    }
    HeapLease(const HeapLease&) = delete;
    HeapLease& operator=(const HeapLease&) = delete;
    ~HeapLease() {
      if (busy != nullptr) busy->store(false, std::memory_order_release);
    }
    JobHeap* heap = nullptr;
    std::atomic<bool>* busy = nullptr;  // the outside heap's lock, when this lease holds it
  };

  // A job's heap word (PoolJob::heap_) for a job of type J in a block of `heap`.
  template <class J>
  static std::uintptr_t heap_word(JobHeap* heap) noexcept {
    static_assert(alignof(JobHeap) > PoolJob::kNoDestructor);
    const auto word = reinterpret_cast<std::uintptr_t>(heap);
    if constexpr (requires { J::kNoDestructorCall; }) {
      static_assert(J::kNoDestructorCall);
      return word | PoolJob::kNoDestructor;
    } else {
      return word;
    }
  }

  // Builds J from `args` in `block` of `heap` and stamps its heap word; `give_back` returns the
  // block when the constructor throws.
  template <class J, class GiveBack, class... Args>
  static PoolJob* build_in(JobHeap* heap, void* block, GiveBack&& give_back, Args&&... args) {
    PoolJob* job = nullptr;
    try {
      job = new (block) J(std::forward<Args>(args)...);
    } catch (...) {
      give_back();
      throw;
    }
    job->heap_ = heap_word<J>(heap);
    return job;
  }

  explicit WorkStealingPool(std::shared_ptr<PoolState> state);
  // The heap for outside spawns, try-locked: null when another outside thread holds it.
  JobHeap* outside_heap() noexcept;
  std::atomic<bool>* outside_heap_busy() noexcept;
  void push(PoolJob* job, bool fifo);
  // On a pool thread: its own heap; a standard push to its own deque, then the look for a sleeper.
  static JobHeap* own_heap_here() noexcept;
  static void push_here(PoolJob* job);
  void push_run(PoolJob* const* jobs, std::size_t n, bool fifo);
  void* acquire_block(JobHeap*& heap) noexcept(false);
  void release_block(JobHeap* heap, void* block) noexcept;

  std::shared_ptr<PoolState> state_;
  JobHeap* thread_heaps_ = nullptr;  // the state's heaps, by pool thread index
};

}  // namespace quarn_core::work_stealing
