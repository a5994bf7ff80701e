#include "sched/async_recorder.hpp"

#include "base/fatal.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"

#include "base/channel.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <new>
#include <thread>
#include <type_traits>
#include <utility>

namespace quarn_core {

namespace async_recorder_detail {

// A lane holds entries of whole 32-byte units, written by one thread in order. The common entry
// is a task's two rows made together (its queue-wait row and its execution row, which share the
// slot, worker, index and a time) in one unit, with its times and job ids as differences from
// the lane's previous such entry; any record that does not fit that form (another kind of row, a
// value too large, a gap too long) goes whole, in three units. Two rows a task take one unit of
// a 64-byte line where two whole records took two and a half: the lines a thread must take back
// from the collector's cache before it writes them are what a record costs its thread.
constexpr std::size_t kUnit = 32;
constexpr std::size_t kWideUnits = 3;
// Units a block holds: as many whole records as 256 took before (24 KiB).
constexpr std::size_t kBlockRecords = 256;
constexpr std::size_t kBlockUnits = kBlockRecords * kWideUnits;

struct alignas(kUnit) Unit {
  unsigned char bytes[kUnit];
};

enum Tag : unsigned char {
  kPad = 0,   // the rest of the block is unused
  kWide = 1,  // one record, whole, in kWideUnits units
  kPair = 2,  // a task's queue-wait and execution rows, in one unit
  kBase = 3,  // sets the lane's bases of the pair entries that follow
  kRow = 4,   // one record whose values fit, in one unit
};

struct Block {
  Block() noexcept {}  // the units are written before they are read: nothing to clear
  union {
    Unit units[kBlockUnits];
  };
  std::atomic<Block*> next{nullptr};
  bool extra = false;  // made beyond its lane's room: freed once drained, not kept
};
static_assert(std::is_trivially_copyable_v<Record> && std::is_trivially_destructible_v<Record>);

template <class T>
unsigned char* put_at(unsigned char* out, const T& value) noexcept {
  std::memcpy(out, &value, sizeof value);
  return out + sizeof value;
}

template <class T>
const unsigned char* get_at(const unsigned char* in, T& value) noexcept {
  std::memcpy(&value, in, sizeof value);
  return in + sizeof value;
}

// What a pair entry's differences are taken from: the previous pair's exec start and job ids.
struct PairBases {
  std::uint64_t start = 0;
  std::uint64_t exec_job = 0;
  std::uint64_t wait_job = 0;
};

// The queue-wait row's task id of node `node`.
constexpr std::uint16_t wait_task_id(std::uint16_t node) noexcept {
  return static_cast<std::uint16_t>(~(3u * static_cast<unsigned>(node)));
}

// Pair entry: tag, slot (8 bits), node, index (32 bits), exec start - base start, exec length,
// wait length, exec job id - base, wait job id - base (32 bits each, the ids' differences signed),
// worker (32 bits).
struct PairFields {
  std::uint8_t slot;
  std::uint16_t node;
  std::uint32_t index;
  std::uint32_t start_delta, exec_len, wait_len;
  std::int32_t exec_job_delta, wait_job_delta;
  std::uint32_t worker;
};

template <class To, class From>
bool fits(From v) noexcept {
  return std::in_range<To>(v);
}

constexpr unsigned __int128 kU64Max = std::numeric_limits<std::uint64_t>::max();

// The fields of `wait` and `exec` as a pair entry on `bases`, when they are a task's two rows and
// fit; bases that are too far off are first moved to this pair (`rebase`).
std::optional<PairFields> pair_fields(const Record& wait, const Record& exec, const PairBases& bases,
                                      bool& rebase) noexcept {
  rebase = false;
  if (wait.slot != exec.slot || wait.worker != exec.worker || wait.index != exec.index ||
      wait.end_ns != exec.start_ns || wait.task_id != wait_task_id(exec.task_id) || exec.end_ns > kU64Max ||
      exec.end_ns < exec.start_ns || wait.start_ns > wait.end_ns) {
    return std::nullopt;
  }
  if (!fits<std::uint8_t>(exec.slot) || !fits<std::uint32_t>(exec.index) || !fits<std::uint32_t>(exec.worker) ||
      exec.end_ns - exec.start_ns > std::numeric_limits<std::uint32_t>::max() ||
      wait.end_ns - wait.start_ns > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  const auto start = static_cast<std::uint64_t>(exec.start_ns);
  const auto diff = [](std::uint64_t a, std::uint64_t b) { return static_cast<std::int64_t>(a - b); };
  if (start < bases.start || start - bases.start > std::numeric_limits<std::uint32_t>::max() ||
      !fits<std::int32_t>(diff(exec.job_id, bases.exec_job)) || !fits<std::int32_t>(diff(wait.job_id, bases.wait_job))) {
    rebase = true;
  }
  const PairBases b = rebase ? PairBases{start, exec.job_id, wait.job_id} : bases;
  return PairFields{.slot = static_cast<std::uint8_t>(exec.slot),
                    .node = exec.task_id,
                    .index = static_cast<std::uint32_t>(exec.index),
                    .start_delta = static_cast<std::uint32_t>(start - b.start),
                    .exec_len = static_cast<std::uint32_t>(exec.end_ns - exec.start_ns),
                    .wait_len = static_cast<std::uint32_t>(wait.end_ns - wait.start_ns),
                    .exec_job_delta = static_cast<std::int32_t>(diff(exec.job_id, b.exec_job)),
                    .wait_job_delta = static_cast<std::int32_t>(diff(wait.job_id, b.wait_job)),
                    .worker = static_cast<std::uint32_t>(exec.worker)};
}

void write_pair(Unit& u, const PairFields& f) noexcept {
  unsigned char* at = u.bytes;
  at = put_at(at, static_cast<unsigned char>(kPair));
  at = put_at(at, f.slot);
  at = put_at(at, f.node);
  at = put_at(at, f.index);
  at = put_at(at, f.start_delta);
  at = put_at(at, f.exec_len);
  at = put_at(at, f.wait_len);
  at = put_at(at, f.exec_job_delta);
  at = put_at(at, f.wait_job_delta);
  put_at(at, f.worker);
}
static_assert(1 + 1 + 2 + 4 + 3 * 4 + 2 * 4 + 4 == kUnit);

void write_base(Unit& u, const PairBases& b) noexcept {
  unsigned char* at = u.bytes + 8;
  u.bytes[0] = kBase;
  at = put_at(at, b.start);
  at = put_at(at, b.exec_job);
  put_at(at, b.wait_job);
}

void write_wide(Unit* u, const Record& r) noexcept {
  unsigned char* at = u[0].bytes + 16;
  u[0].bytes[0] = kWide;
  put_at(u[0].bytes + 2, r.task_id);
  put_at(u[0].bytes + 8, r.slot);
  at = put_at(at, r.start_ns);
  at = put_at(at, r.end_ns);
  at = put_at(at, r.job_id);
  at = put_at(at, r.worker);
  put_at(at, r.index);
}
static_assert(16 + 2 * 16 + 3 * 8 <= kWideUnits * kUnit);

// Row entry: tag, slot (8 bits), task id, length (32 bits), start (64 bits), job id, worker and
// index (32 bits each).
bool write_row(Unit& u, const Record& r) noexcept {
  if (!fits<std::uint8_t>(r.slot) || !fits<std::uint32_t>(r.worker) || !fits<std::uint32_t>(r.index) ||
      r.start_ns > kU64Max || r.end_ns < r.start_ns || r.end_ns - r.start_ns > std::numeric_limits<std::uint32_t>::max()) {
    return false;
  }
  unsigned char* at = u.bytes;
  at = put_at(at, static_cast<unsigned char>(kRow));
  at = put_at(at, static_cast<std::uint8_t>(r.slot));
  at = put_at(at, r.task_id);
  at = put_at(at, static_cast<std::uint32_t>(r.end_ns - r.start_ns));
  at = put_at(at, static_cast<std::uint64_t>(r.start_ns));
  at = put_at(at, r.job_id);
  at = put_at(at, static_cast<std::uint32_t>(r.worker));
  put_at(at, static_cast<std::uint32_t>(r.index));
  return true;
}
static_assert(1 + 1 + 2 + 4 + 8 + 8 + 4 + 4 == kUnit);

// The collector's reading of a lane's entries.
class EntryReader {
 public:
  // Units of the entry that starts at `u` (kPad: the rest of the block).
  static std::size_t units(const Unit& u) noexcept { return u.bytes[0] == kWide ? kWideUnits : 1; }

  // The records of the entry at `u`, to `f`.
  template <class F>
  void read(const Unit* u, F&& f) {
    switch (u->bytes[0]) {
      case kWide: {
        Record r;
        get_at(u[0].bytes + 2, r.task_id);
        get_at(u[0].bytes + 8, r.slot);
        const unsigned char* at = u[0].bytes + 16;
        at = get_at(at, r.start_ns);
        at = get_at(at, r.end_ns);
        at = get_at(at, r.job_id);
        at = get_at(at, r.worker);
        get_at(at, r.index);
        f(r);
        return;
      }
      case kRow: {
        std::uint8_t slot;
        std::uint32_t len, worker, index;
        std::uint64_t start;
        Record r;
        const unsigned char* at = u->bytes + 1;
        at = get_at(at, slot);
        at = get_at(at, r.task_id);
        at = get_at(at, len);
        at = get_at(at, start);
        at = get_at(at, r.job_id);
        at = get_at(at, worker);
        get_at(at, index);
        r.slot = slot;
        r.start_ns = start;
        r.end_ns = static_cast<unsigned __int128>(start) + len;
        r.worker = worker;
        r.index = index;
        f(r);
        return;
      }
      case kBase: {
        const unsigned char* at = u->bytes + 8;
        at = get_at(at, bases_.start);
        at = get_at(at, bases_.exec_job);
        get_at(at, bases_.wait_job);
        return;
      }
      case kPair: {
        PairFields p;
        const unsigned char* at = u->bytes + 1;
        at = get_at(at, p.slot);
        at = get_at(at, p.node);
        at = get_at(at, p.index);
        at = get_at(at, p.start_delta);
        at = get_at(at, p.exec_len);
        at = get_at(at, p.wait_len);
        at = get_at(at, p.exec_job_delta);
        at = get_at(at, p.wait_job_delta);
        get_at(at, p.worker);
        const std::uint64_t start = bases_.start + p.start_delta;
        const std::uint64_t exec_job = bases_.exec_job + static_cast<std::uint64_t>(std::int64_t{p.exec_job_delta});
        const std::uint64_t wait_job = bases_.wait_job + static_cast<std::uint64_t>(std::int64_t{p.wait_job_delta});
        bases_ = PairBases{start, exec_job, wait_job};
        f(Record{.start_ns = start - p.wait_len,
                 .end_ns = start,
                 .slot = p.slot,
                 .job_id = wait_job,
                 .worker = p.worker,
                 .index = p.index,
                 .task_id = wait_task_id(p.node)});
        f(Record{.start_ns = start,
                 .end_ns = static_cast<unsigned __int128>(start) + p.exec_len,
                 .slot = p.slot,
                 .job_id = exec_job,
                 .worker = p.worker,
                 .index = p.index,
                 .task_id = p.node});
        return;
      }
      default:
        return;
    }
  }

 private:
  PairBases bases_;
};

// Hands out a process-wide number per thread (never 0, never reused), so that a lane is claimed
// by one thread only.
std::uint64_t this_thread_token() noexcept {
  static std::atomic<std::uint64_t> next{1};
  thread_local const std::uint64_t token = next.fetch_add(1, std::memory_order_relaxed);
  return token;
}

// One thread's records on one queue: a chain of blocks that its thread fills in order and the
// collector reads behind it. The thread's side is plain stores into its own block and one
// release store of its count of units per entry, with no read-modify-write and no line that the
// collector writes in the steady state. The collector gives drained blocks back on a stack that
// the thread takes whole when it runs out: the block it takes next is the one drained last, whose
// lines its cache most likely still holds. A lane keeps at most `room` blocks (made as they are
// first needed); when the collector is a whole room behind, the thread makes an extra block
// rather than wait, and the collector frees it once it has read it.
class Lane {
 public:
  explicit Lane(std::size_t room) : room_(std::max<std::size_t>(room, 1)) {
    tail_ = head_ = new Block;
    made_ = 1;
  }
  ~Lane() {
    free_list(head_);
    free_list(mine_);
    free_list(returned_.load(std::memory_order_relaxed));
  }
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // The owning thread only. False when no block could be made (the record is lost).
  bool push(const Record& record) noexcept {
    Unit* u = reserve(1);
    if (u == nullptr) [[unlikely]]
      return false;
    if (write_row(*u, record)) [[likely]] {
      publish(1, 1);
      return true;
    }
    u = reserve(kWideUnits);
    if (u == nullptr) [[unlikely]]
      return false;
    write_wide(u, record);
    publish(kWideUnits, 1);
    return true;
  }

  // A task's queue-wait row and execution row, in one entry where they fit it.
  bool push_pair(const Record& wait, const Record& exec) noexcept {
    bool rebase = false;
    const std::optional<PairFields> f = pair_fields(wait, exec, bases_, rebase);
    if (!f) [[unlikely]]
      return push(wait) && push(exec);
    const std::size_t n = rebase ? 2 : 1;
    Unit* u = reserve(n);
    if (u == nullptr) [[unlikely]]
      return false;
    if (rebase) [[unlikely]] {
      bases_ = PairBases{static_cast<std::uint64_t>(exec.start_ns), exec.job_id, wait.job_id};
      write_base(u[0], bases_);
    }
    write_pair(u[n - 1], *f);
    bases_ = PairBases{static_cast<std::uint64_t>(exec.start_ns), exec.job_id, wait.job_id};
    publish(n, 2);
    return true;
  }

  // The collector only: every record published so far, in push order, to `f`.
  template <class F>
  std::size_t drain(F&& f) {
    const std::uint64_t avail = written_.load(std::memory_order_acquire);
    std::size_t moved = 0;
    const auto count = [&](const Record& r) {
      ++moved;
      f(r);
    };
    while (read_ < avail) {
      const std::size_t pos = read_ % kBlockUnits;
      if (pos == 0 && read_ != 0) {
        // The thread linked the next block before it published an entry there.
        Block* next = head_->next.load(std::memory_order_acquire);
        give_back(std::exchange(head_, next));
      }
      const Unit& u = head_->units[pos];
      if (u.bytes[0] == kPad) {
        read_ += kBlockUnits - pos;
        continue;
      }
      reader_.read(&u, count);
      read_ += EntryReader::units(u);
    }
    return moved;
  }

  std::uint64_t overflowed() const noexcept { return overflowed_.load(std::memory_order_relaxed); }

  // The thread that sends through this lane (0 while none has claimed it).
  std::atomic<std::uint64_t> owner{0};

 private:
  static void free_list(Block* b) noexcept {
    while (b != nullptr) delete std::exchange(b, b->next.load(std::memory_order_relaxed));
  }

  // Room for `n` units in the current block, moving on to the next block when they do not fit
  // (the rest of this one is marked unused). Null when no block could be made.
  Unit* reserve(std::size_t n) noexcept {
    if (pos_ + n > kBlockUnits) [[unlikely]] {
      if (pos_ < kBlockUnits) {
        tail_->units[pos_].bytes[0] = kPad;
        count_ += kBlockUnits - pos_;
        pos_ = kBlockUnits;
      }
      if (!advance()) return nullptr;
    }
    return &tail_->units[pos_];
  }

  // Publishes the `n` units just written (holding `records` records).
  void publish(std::size_t n, std::size_t records) noexcept {
    pos_ += n;
    count_ += n;
    if (tail_->extra) [[unlikely]]
      overflowed_.fetch_add(records, std::memory_order_relaxed);
    written_.store(count_, std::memory_order_release);
    // The line a few entries ahead is asked for now, for writing: it was last read by the
    // collector, and a store that has to wait for it would hold up the thread's next locked
    // instruction (every store before one must be done) by a transfer between cores.
    const std::size_t ahead = pos_ + kPrefetchUnits;
    if (ahead < kBlockUnits) [[likely]] {
      __builtin_prefetch(&tail_->units[ahead], 1);
    } else if (mine_ != nullptr) {
      __builtin_prefetch(&mine_->units[ahead - kBlockUnits], 1);
    }
  }
  static constexpr std::size_t kPrefetchUnits = 8;

  // The owning thread moves on to a given-back block, a new one within the room, or an extra one.
  bool advance() noexcept {
    if (mine_ == nullptr) mine_ = returned_.exchange(nullptr, std::memory_order_acquire);
    Block* b = mine_;
    if (b != nullptr) {
      mine_ = b->next.load(std::memory_order_relaxed);
      b->next.store(nullptr, std::memory_order_relaxed);
    } else {
      b = new (std::nothrow) Block;
      if (b == nullptr) return false;
      b->extra = made_ >= room_;
      if (!b->extra) ++made_;
    }
    tail_->next.store(b, std::memory_order_release);
    tail_ = b;
    pos_ = 0;
    return true;
  }

  // The collector: a drained block goes back to the thread, or is freed when it was extra.
  void give_back(Block* b) noexcept {
    if (b->extra) {
      delete b;
      return;
    }
    // Only the collector pushes, and the thread only takes the whole stack: no ABA.
    Block* top = returned_.load(std::memory_order_relaxed);
    do {
      b->next.store(top, std::memory_order_relaxed);
    } while (!returned_.compare_exchange_weak(top, b, std::memory_order_release, std::memory_order_relaxed));
  }

  const std::size_t room_;
  // The thread's side.
  alignas(base::kCacheLine) Block* tail_ = nullptr;
  std::size_t pos_ = 0;    // units used in tail_
  std::uint64_t count_ = 0;  // units used in the lane, padding included
  std::size_t made_ = 0;     // blocks made within the room
  Block* mine_ = nullptr;    // given-back blocks the thread has taken, linked through `next`
  PairBases bases_;
  alignas(base::kCacheLine) std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> overflowed_{0};
  alignas(base::kCacheLine) std::atomic<Block*> returned_{nullptr};  // given back, not yet taken
  // The collector's side.
  alignas(base::kCacheLine) Block* head_ = nullptr;
  std::uint64_t read_ = 0;
  EntryReader reader_;
};

// The lane the calling thread last sent through, and its queue's id.
struct LaneCache {
  std::uint64_t queue = 0;
  Lane* lane = nullptr;
};
thread_local LaneCache tl_lane;

// One record queue: a lane per thread that sends on it, made when a thread first sends (or, for
// the first lane, when the queue is handed to a thread), so that the recorder's memory follows the
// threads that run, not the queues asked for. The collector drains the lanes in the order they
// were made, each in its send order. It closes the queue when it ends: sends fail from then on.
class RecordQueue {
 public:
  explicit RecordQueue(std::size_t room_blocks) : room_(room_blocks) {}
  RecordQueue(const RecordQueue&) = delete;
  RecordQueue& operator=(const RecordQueue&) = delete;

  bool push(const Record& record) noexcept {
    if (closed_.load(std::memory_order_acquire)) [[unlikely]]
      return false;
    LaneCache& cache = tl_lane;
    Lane* lane = cache.queue == id_ ? cache.lane : claim();
    return lane != nullptr && lane->push(record);
  }

  bool push_pair(const Record& wait, const Record& exec) noexcept {
    if (closed_.load(std::memory_order_acquire)) [[unlikely]]
      return false;
    LaneCache& cache = tl_lane;
    Lane* lane = cache.queue == id_ ? cache.lane : claim();
    return lane != nullptr && lane->push_pair(wait, exec);
  }

  // Makes the queue's first lane, unclaimed, when it has none (the thread it is handed to takes it).
  void open() noexcept {
    std::lock_guard lock(mutex_);
    if (closed_.load(std::memory_order_relaxed) || !lanes_.empty()) return;
    (void)add_lane_locked(0);
  }

  bool has_lanes() const noexcept { return lane_count_.load(std::memory_order_acquire) != 0; }

  std::uint64_t overflowed() const {
    std::lock_guard lock(mutex_);
    std::uint64_t n = 0;
    for (const auto& l : lanes_) n += l->overflowed();
    return n;
  }

  // The collector only.
  template <class F>
  std::size_t drain(F&& f) {
    if (const std::size_t n = lane_count_.load(std::memory_order_acquire); n != seen_.size()) {
      std::lock_guard lock(mutex_);
      seen_.clear();
      for (const auto& l : lanes_) seen_.push_back(l.get());
    }
    std::size_t moved = 0;
    for (Lane* l : seen_) moved += l->drain(f);
    return moved;
  }

  void close() noexcept { closed_.store(true, std::memory_order_release); }

 private:
  // This thread's lane: the one it claimed before, an unclaimed one, or a new one.
  Lane* claim() noexcept {
    const std::uint64_t me = this_thread_token();
    std::lock_guard lock(mutex_);
    if (closed_.load(std::memory_order_relaxed)) return nullptr;
    Lane* found = nullptr;
    for (const auto& l : lanes_) {
      const std::uint64_t owner = l->owner.load(std::memory_order_relaxed);
      if (owner == me) {
        found = l.get();
        break;
      }
      if (owner == 0 && found == nullptr) found = l.get();
    }
    if (found == nullptr) found = add_lane_locked(me);
    if (found == nullptr) return nullptr;
    found->owner.store(me, std::memory_order_relaxed);
    tl_lane = LaneCache{id_, found};
    return found;
  }

  Lane* add_lane_locked(std::uint64_t owner) noexcept {
    try {
      lanes_.push_back(std::make_unique<Lane>(room_));
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    lanes_.back()->owner.store(owner, std::memory_order_relaxed);
    lane_count_.store(lanes_.size(), std::memory_order_release);
    return lanes_.back().get();
  }

  static std::uint64_t next_id() noexcept {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }

  const std::uint64_t id_ = next_id();  // never reused: a thread's cached lane is found by it
  const std::size_t room_;
  std::atomic<bool> closed_{false};
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Lane>> lanes_;  // under mutex_; a lane lives as long as the queue
  std::atomic<std::size_t> lane_count_{0};
  std::vector<Lane*> seen_;  // the collector's copy of lanes_
};

}  // namespace async_recorder_detail

namespace {

using async_recorder_detail::RecordQueue;
using async_recorder_detail::kBlockRecords;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "quarn_core::async_recorder";
constexpr std::chrono::microseconds kCollectPace{100};
// Room per lane (one thread on one queue): enough for about 16 ms of one busy worker's records
// between two collector passes (every 100 µs), and at most 64 MiB over the lanes of a recorder.
// Only threads that record get a lane, and each runs on a core of its own, so the budget is shared
// among as many lanes as the process has usable cores (or queues, when they are fewer); even 1024
// cores get 512 records a lane within the budget. Whole blocks: at least two.
constexpr std::size_t kQueueRecordsMax = 16384;
constexpr std::size_t kQueueRecordsMin = 512;
constexpr std::size_t kQueuesBudgetBytes = std::size_t{64} << 20;
static_assert(kQueueRecordsMin % kBlockRecords == 0 && kQueueRecordsMin / kBlockRecords >= 2);

// The cores this process may run on (at least 1).
std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

// Blocks per lane.
std::size_t room_for(std::size_t queue_count) {
  const std::size_t lanes = std::clamp<std::size_t>(queue_count, 1, usable_cores());
  const std::size_t records =
      std::clamp(kQueuesBudgetBytes / sizeof(async_recorder_detail::Block) * kBlockRecords / lanes, kQueueRecordsMin,
                 kQueueRecordsMax);
  return records / kBlockRecords;
}

// Published by a stopping collector, taken by write_to_csv. Constant-initialised (no lazy set-up)
// and never destroyed: the last handle of a recorder may go on a thread that nobody waits for (a
// pool thread ending after its pool was released), and its collector then publishes while the
// process exits.
struct FinalRecords {
  std::mutex mutex;
  std::optional<RecordSpill> records;
};
union NeverDestroyed {
  constexpr NeverDestroyed() : value() {}
  ~NeverDestroyed() {}
  FinalRecords value;
};
constinit NeverDestroyed final_records_storage;
constinit FinalRecords& FINAL_RECORDS = final_records_storage.value;

thread_local std::optional<RecordSender> WORKER_RECORDER;

RecordWriteError os_error(int err) {
  char buf[256];
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return RecordWriteError{RecordWriteError::Kind::Os, err, fmt::format("{} (os error {})", text, err)};
}

RecordWriteError file_error(const base::FileError& e) {
  if (e.refused_path()) {
    return RecordWriteError{RecordWriteError::Kind::InvalidInput, 0, std::string(base::kNulInPathMessage)};
  }
  return os_error(e.os_error);
}

static_assert(std::endian::native == std::endian::little, "scratch rows are stored in little-endian order");

// A record in a scratch file. Its slot is the file's; the other fields are stored exactly, in one
// of two forms:
// - narrow (both times below 2^64): a 16-bit tag, then six fields of 1, 2, 4 or 8 bytes each
//   (the tag's 2-bit codes, field i at bits 2i .. 2i+1): the start's difference from the start of
//   the slot's previous narrow row, the end's from the start and the job id's from that of the
//   slot's previous narrow row (each modulo 2^64, zigzag: small either way), then the worker, the
//   index and the task id. A run's rows take some 10 to 14 bytes this way.
// - wide: the tag kWideRow, then the start and the end (16 bytes each), the job id, the worker, the
//   index (8 bytes each) and the task id (2 bytes). It leaves the differences' base as it was.
constexpr std::uint16_t kWideRow = 0x8000;
constexpr std::size_t kNarrowFields = 6;
constexpr std::size_t kWideRowBytes = 2 + 2 * 16 + 3 * 8 + 2;
constexpr std::size_t kMaxRowBytes = std::max<std::size_t>(kWideRowBytes, 2 + kNarrowFields * 8);
// A narrow field is stored and loaded as 8 bytes and then cut: buffers keep this much beyond their rows.
constexpr std::size_t kFieldSlack = 8;
// A slot's rows go to its scratch file in chunks of about this size.
constexpr std::size_t kSpillChunk = 64 * 1024;
// Scratch files are read back, and the record file written, in pieces of about this size.
constexpr std::size_t kReadChunk = 1024 * 1024;
constexpr std::size_t kWriteChunk = 1024 * 1024;
// Records decoded at a time for the reader of a spill.
constexpr std::size_t kDecodeBatch = 512;

constexpr std::uint64_t zigzag(std::uint64_t d) noexcept {
  return (d << 1) ^ static_cast<std::uint64_t>(static_cast<std::int64_t>(d) >> 63);
}
constexpr std::uint64_t unzigzag(std::uint64_t z) noexcept { return (z >> 1) ^ (0 - (z & 1)); }

// 0, 1, 2 or 3 for a value that needs 1, 2, 4 or 8 bytes, by its bit width.
constexpr auto kCodeOfWidth = [] {
  std::array<std::uint8_t, 65> t{};
  for (std::size_t w = 0; w <= 64; ++w) t[w] = static_cast<std::uint8_t>((w > 8) + (w > 16) + (w > 32));
  return t;
}();

// Stores field `i` of a narrow row at `at` (8 bytes written, its own length kept); returns its end.
template <unsigned I>
inline char* put_field(char* at, std::uint64_t v, unsigned& tag) noexcept {
  const unsigned code = kCodeOfWidth[static_cast<std::size_t>(std::bit_width(v))];
  std::memcpy(at, &v, 8);
  tag |= code << (2 * I);
  return at + (std::size_t{1} << code);
}

constexpr std::uint64_t kFieldMask[4] = {0xFF, 0xFFFF, 0xFFFF'FFFF, ~std::uint64_t{0}};

inline std::size_t row_bytes(std::uint16_t tag) noexcept {
  if (tag & kWideRow) return kWideRowBytes;
  std::size_t n = 2;
  for (std::size_t i = 0; i < kNarrowFields; ++i) n += std::size_t{1} << ((tag >> (2 * i)) & 3);
  return n;
}

template <class T>
char* put(char* out, const T& value) {
  std::memcpy(out, &value, sizeof value);
  return out + sizeof value;
}

template <class T>
const char* get(const char* in, T& value) {
  std::memcpy(&value, in, sizeof value);
  return in + sizeof value;
}

constexpr unsigned __int128 kAbove64 = static_cast<unsigned __int128>(1) << 64;

// The base a slot's narrow rows are told from, on the writing and on the reading side alike.
struct RowBase {
  std::uint64_t start = 0;
  std::uint64_t job = 0;
};

// Writes `r` at `out` (room for kMaxRowBytes + kFieldSlack bytes); returns the end of the row.
inline char* encode_row(const Record& r, RowBase& base, char* out) noexcept {
  if (r.start_ns >= kAbove64 || r.end_ns >= kAbove64) [[unlikely]] {
    out = put(out, kWideRow);
    out = put(out, r.start_ns);
    out = put(out, r.end_ns);
    out = put(out, r.job_id);
    out = put(out, r.worker);
    out = put(out, r.index);
    return put(out, r.task_id);
  }
  const auto start = static_cast<std::uint64_t>(r.start_ns);
  unsigned tag = 0;
  char* at = out + 2;
  at = put_field<0>(at, zigzag(start - base.start), tag);
  at = put_field<1>(at, zigzag(static_cast<std::uint64_t>(r.end_ns) - start), tag);
  at = put_field<2>(at, zigzag(r.job_id - base.job), tag);
  at = put_field<3>(at, r.worker, tag);
  at = put_field<4>(at, r.index, tag);
  at = put_field<5>(at, r.task_id, tag);
  base.start = start;
  base.job = r.job_id;
  put(out, static_cast<std::uint16_t>(tag));
  return at;
}

// Reads the row at `in` (kFieldSlack readable bytes beyond it) into `r`, whose slot is set.
inline void decode_row(const char* in, RowBase& base, Record& r) noexcept {
  std::uint16_t tag;
  in = get(in, tag);
  if (tag & kWideRow) [[unlikely]] {
    in = get(in, r.start_ns);
    in = get(in, r.end_ns);
    in = get(in, r.job_id);
    in = get(in, r.worker);
    in = get(in, r.index);
    get(in, r.task_id);
    return;
  }
  std::uint64_t fields[kNarrowFields];
  for (std::size_t i = 0; i < kNarrowFields; ++i) {
    const unsigned code = (tag >> (2 * i)) & 3;
    std::memcpy(&fields[i], in, 8);
    fields[i] &= kFieldMask[code];
    in += std::size_t{1} << code;
  }
  base.start += unzigzag(fields[0]);
  base.job += unzigzag(fields[2]);
  r.start_ns = base.start;
  r.end_ns = static_cast<std::uint64_t>(base.start + unzigzag(fields[1]));
  r.job_id = base.job;
  r.worker = fields[3];
  r.index = fields[4];
  r.task_id = static_cast<std::uint16_t>(fields[5]);
}

// ---- CSV lines -------------------------------------------------------------------------------------

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

constexpr std::uint64_t kPow10[20] = {1ULL,
                                      10ULL,
                                      100ULL,
                                      1000ULL,
                                      10000ULL,
                                      100000ULL,
                                      1000000ULL,
                                      10000000ULL,
                                      100000000ULL,
                                      1000000000ULL,
                                      10000000000ULL,
                                      100000000000ULL,
                                      1000000000000ULL,
                                      10000000000000ULL,
                                      100000000000000ULL,
                                      1000000000000000ULL,
                                      10000000000000000ULL,
                                      100000000000000000ULL,
                                      1000000000000000000ULL,
                                      10000000000000000000ULL};

inline unsigned decimal_digits(std::uint64_t v) noexcept {
  // log10 from the bit width (1233 / 4096 ~ log10(2)), then one correction; 0 has one digit.
  v |= 1;
  const unsigned guess = static_cast<unsigned>(std::bit_width(v) * 1233) >> 12;
  return guess + 1 - static_cast<unsigned>(v < kPow10[guess]);
}

// The `n` last decimal digits of `v`, ending at `end`.
inline void put_digits(char* end, std::uint64_t v, unsigned n) noexcept {
  while (n >= 2) {
    end -= 2;
    std::memcpy(end, kDigitPairs + 2 * (v % 100), 2);
    v /= 100;
    n -= 2;
  }
  if (n == 1) *--end = static_cast<char>('0' + v % 10);
}

inline char* put_u64(char* out, std::uint64_t v) noexcept {
  const unsigned n = decimal_digits(v);
  put_digits(out + n, v, n);
  return out + n;
}

inline char* put_u128(char* out, unsigned __int128 v) noexcept {
  if (v < kAbove64) [[likely]]
    return put_u64(out, static_cast<std::uint64_t>(v));
  // Above 2^64: 19 digits at a time from the right.
  constexpr std::uint64_t k19 = kPow10[19];
  const auto low = static_cast<std::uint64_t>(v % k19);
  v /= k19;
  if (v < kAbove64) {
    out = put_u64(out, static_cast<std::uint64_t>(v));
  } else {
    const auto mid = static_cast<std::uint64_t>(v % k19);
    out = put_u64(out, static_cast<std::uint64_t>(v / k19));
    put_digits(out + 19, mid, 19);
    out += 19;
  }
  put_digits(out + 19, low, 19);
  return out + 19;
}

std::string default_spill_directory() {
  std::error_code ec;
  const auto dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : dir.string();
}

}  // namespace

char* format_record_line(const Record& r, char* out) noexcept {
  out = put_u64(out, r.slot);
  *out++ = ',';
  out = put_u64(out, r.job_id);
  *out++ = ',';
  out = put_u128(out, r.start_ns);
  *out++ = ',';
  out = put_u128(out, r.end_ns);
  *out++ = ',';
  out = put_u64(out, r.worker);
  *out++ = ',';
  out = put_u64(out, r.task_id);
  *out++ = ',';
  out = put_u64(out, r.index);
  *out++ = '\n';
  return out;
}

// ---- RecordSpill -------------------------------------------------------------------------------

RecordSpill::RecordSpill(std::string directory) : directory_(std::move(directory)) {}

RecordSpill::RecordSpill(RecordSpill&& other) noexcept
    : directory_(std::move(other.directory_)),
      slots_(std::exchange(other.slots_, {})),
      failure_(std::move(other.failure_)) {
  other.last_slot_ = nullptr;
}

RecordSpill& RecordSpill::operator=(RecordSpill&& other) noexcept {
  if (this != &other) {
    close_all();
    directory_ = std::move(other.directory_);
    slots_ = std::exchange(other.slots_, {});
    failure_ = std::move(other.failure_);
    last_slot_ = nullptr;
    other.last_slot_ = nullptr;
  }
  return *this;
}

RecordSpill::~RecordSpill() { close_all(); }

void RecordSpill::close_all() noexcept {
  for (auto& [slot, s] : slots_) {
    if (s.fd >= 0) (void)::close(s.fd);
    s.fd = -1;
  }
}

void RecordSpill::fail(int err) {
  if (!failure_) failure_ = os_error(err);
  // Nothing more can be kept: release the scratch files and every buffer.
  close_all();
  for (auto& [slot, s] : slots_) {
    s.pending.reset();
    s.pending_bytes = 0;
  }
}

void RecordSpill::append(const Record& record) {
  if (last_slot_ == nullptr || last_key_ != record.slot) [[unlikely]] {
    // A new slot may move the others: only this one is kept.
    last_slot_ = &slots_[record.slot];
    last_key_ = record.slot;
  }
  Slot& slot = *last_slot_;
  if (failure_) [[unlikely]]
    return;
  if (!slot.pending) [[unlikely]] {
    slot.pending.reset(new (std::nothrow) char[kSpillChunk + kMaxRowBytes + kFieldSlack]);
    if (!slot.pending) return fail(ENOMEM);
  }
  RowBase base{slot.last_start, slot.last_job};
  slot.pending_bytes = static_cast<std::size_t>(encode_row(record, base, slot.pending.get() + slot.pending_bytes) -
                                                slot.pending.get());
  slot.last_start = base.start;
  slot.last_job = base.job;
  if (slot.pending_bytes >= kSpillChunk) (void)flush_slot(slot);
}

bool RecordSpill::flush_slot(Slot& slot) {
  if (failure_) return false;
  if (slot.pending_bytes == 0) return true;
  if (slot.fd < 0) {
    auto fd = base::open_scratch_file(directory_);
    if (!fd) {
      fail(fd.error().refused_path() ? EINVAL : fd.error().os_error);
      return false;
    }
    slot.fd = *fd;
  }
  std::size_t done = 0;
  while (done < slot.pending_bytes) {
    const ssize_t n = ::write(slot.fd, slot.pending.get() + done, slot.pending_bytes - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fail(n < 0 ? errno : EIO);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  slot.bytes += slot.pending_bytes;
  slot.pending_bytes = 0;
  return true;
}

void RecordSpill::flush() {
  for (auto& [slot, s] : slots_) {
    if (!flush_slot(s)) return;
  }
}

tl::expected<void, RecordWriteError> RecordSpill::for_each(
    const std::function<bool(std::span<const Record>)>& sink) const {
  if (failure_) return tl::unexpected(*failure_);
  std::vector<char> chunk(kReadChunk + kFieldSlack);
  std::vector<Record> batch(kDecodeBatch);
  for (const auto& [key, s] : slots_) {
    RowBase base;
    std::size_t decoded = 0;
    for (Record& r : batch) r.slot = key;
    // Decodes the whole rows in [at, end) into the batch, handing it on as it fills; false when the
    // sink asked to stop. `at` stops at a row that does not end within `end`.
    auto decode = [&](const char*& at, const char* end) {
      while (at + 2 <= end) {
        std::uint16_t tag;
        std::memcpy(&tag, at, sizeof tag);
        const std::size_t bytes = row_bytes(tag);
        if (bytes > static_cast<std::size_t>(end - at)) break;
        decode_row(at, base, batch[decoded]);
        at += bytes;
        if (++decoded == kDecodeBatch) {
          decoded = 0;
          if (!sink(batch)) return false;
        }
      }
      return true;
    };
    // The scratch file first, then what is still buffered; a row may span two pieces of the file.
    std::size_t held = 0;  // bytes at the front of `chunk` not yet decoded
    for (std::uint64_t offset = 0; offset < s.bytes;) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk - held, s.bytes - offset));
      const ssize_t got = ::pread(s.fd, chunk.data() + held, want, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return tl::unexpected(os_error(got < 0 ? errno : EIO));
      offset += static_cast<std::uint64_t>(got);
      held += static_cast<std::size_t>(got);
      const char* at = chunk.data();
      if (!decode(at, chunk.data() + held)) return {};
      held -= static_cast<std::size_t>(at - chunk.data());
      std::memmove(chunk.data(), at, held);
    }
    if (held != 0) return tl::unexpected(os_error(EIO));  // a cut row: the file is not what was written
    if (s.pending_bytes != 0) {
      const char* at = s.pending.get();
      if (!decode(at, at + s.pending_bytes)) return {};
      if (at != s.pending.get() + s.pending_bytes) return tl::unexpected(os_error(EIO));
    }
    if (decoded != 0 && !sink(std::span<const Record>(batch.data(), decoded))) return {};
  }
  return {};
}

tl::expected<std::int64_t, RecordWriteError> write_record_csv(std::string_view path, const RecordSpill& spill) {
  if (const auto& failure = spill.failure()) {
    // The records since the scratch file failed are lost: no record file rather than a short one.
    base::note_output_failure(path, failure->message);
    return tl::unexpected(*failure);
  }
  auto file = base::OutputFile::create(path);
  if (!file) return tl::unexpected(file_error(file.error()));
  // Lines go into a fixed buffer, written out whenever it holds a piece's worth.
  constexpr std::string_view kHeader = "slot,job_id,start_ns,end_ns,worker,task_id,index\n";
  const auto text = std::make_unique_for_overwrite<char[]>(kWriteChunk + kMaxRecordLine);
  char* end = std::copy(kHeader.begin(), kHeader.end(), text.get());
  char* const full = text.get() + kWriteChunk;
  std::int64_t total_written = 0;
  std::optional<base::FileError> write_failure;
  auto read = spill.for_each([&](std::span<const Record> rows) {
    for (const Record& r : rows) {
      end = format_record_line(r, end);
      if (end < full) continue;
      if (auto appended = file->append(std::string_view(text.get(), static_cast<std::size_t>(end - text.get())));
          !appended) {
        write_failure = std::move(appended.error());
        return false;
      }
      end = text.get();
    }
    total_written += static_cast<std::int64_t>(rows.size());
    return true;
  });
  if (write_failure) return tl::unexpected(file_error(*write_failure));
  if (!read) {
    base::note_output_failure(path, read.error().message);
    return tl::unexpected(std::move(read.error()));
  }
  if (auto appended = file->append(std::string_view(text.get(), static_cast<std::size_t>(end - text.get())));
      !appended) {
    return tl::unexpected(file_error(appended.error()));
  }
  if (auto committed = file->commit(); !committed) return tl::unexpected(file_error(committed.error()));
  return total_written;
}

bool RecordSender::send(const Record& record) const noexcept { return queue_ && queue_->push(record); }

bool RecordSender::send_pair(const Record& wait, const Record& exec) const noexcept {
  return queue_ && queue_->push_pair(wait, exec);
}

// State shared by the recorder and its collector thread.
struct AsyncRecorder::Control {
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable cv;
  bool finished = false;  // the collector has published and ended (or ended by a failure)
  std::optional<base::Thread> collector;

  void wait_finished() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return finished; });
  }

  // Joins the collector thread; the first caller joins it, later ones find nothing to join. A
  // collector that ended by a fatal error has already reported it.
  void join_collector() {
    std::optional<base::Thread> thread;
    {
      std::lock_guard lock(mutex);
      thread = std::exchange(collector, std::nullopt);
    }
    if (thread) (void)thread->join();
  }
};

std::size_t AsyncRecorder::collect_all_records(std::span<const RecordReceiver> receivers, RecordSpill& slots) {
  std::size_t moved = 0;
  for (const RecordReceiver& receiver : receivers) {
    if (receiver.queue_) moved += receiver.queue_->drain([&](const Record& r) { slots.append(r); });
  }
  return moved;
}

AsyncRecorder::AsyncRecorder(std::size_t queue_count, std::uint64_t interval_ms, std::string spill_directory)
    : control_(std::make_shared<Control>()) {
  if (spill_directory.empty()) spill_directory = default_spill_directory();
  std::vector<RecordReceiver> receivers;
  senders_.reserve(queue_count);
  receivers.reserve(queue_count);
  const std::size_t room = room_for(queue_count);
  queue_capacity_ = room * async_recorder_detail::kBlockUnits;
  for (std::size_t i = 0; i < queue_count; ++i) {
    auto queue = std::make_shared<RecordQueue>(room);
    senders_.push_back(RecordSender(queue));
    receivers.push_back(RecordReceiver(std::move(queue)));
  }

  auto body = [control = control_, receivers = std::move(receivers), interval_ms,
               spill_directory = std::move(spill_directory)]() mutable {
    // Whatever ends the collector, its queues stop taking records and waiting writers are released.
    struct Finish {
      Control& control;
      std::vector<RecordReceiver>& receivers;
      ~Finish() {
        for (const RecordReceiver& r : receivers) r.queue_->close();
        {
          std::lock_guard lock(control.mutex);
          control.finished = true;
        }
        control.cv.notify_all();
      }
    } finish{*control, receivers};

    RecordSpill slots(std::move(spill_directory));
    const auto interval = std::chrono::milliseconds(interval_ms);
    auto timer = Clock::now();
    while (!control->stop.load(std::memory_order_acquire)) {
      if (collect_all_records(receivers, slots) > 0) {
        const auto now = Clock::now();
        if (now - timer >= interval) timer = now;
      }
      std::this_thread::sleep_for(kCollectPace);
    }
    // Everything sent before the stop flag was set is in the queues now: one last pass gets it.
    collect_all_records(receivers, slots);
    slots.flush();
    std::lock_guard lock(FINAL_RECORDS.mutex);
    FINAL_RECORDS.records = std::move(slots);
  };

  auto thread =
      base::Thread::spawn(base::ThreadOptions{.name = {}, .on_fatal = base::OnFatal::Report}, std::move(body));
  if (!thread) base::fatal("failed to spawn thread");
  control_->collector = std::move(*thread);
}

AsyncRecorder::~AsyncRecorder() {
  control_->stop.store(true, std::memory_order_release);
  control_->join_collector();
}

std::uint64_t AsyncRecorder::records_overflowed() const {
  std::uint64_t n = 0;
  for (const RecordSender& s : senders_) {
    if (s.queue_) n += s.queue_->overflowed();
  }
  return n;
}

std::size_t AsyncRecorder::queues_in_use() const noexcept {
  return static_cast<std::size_t>(std::count_if(senders_.begin(), senders_.end(), [](const RecordSender& s) {
    return s.queue_ && s.queue_->has_lanes();
  }));
}

std::optional<RecordSender> AsyncRecorder::sender_for(std::size_t queue) const {
  if (queue >= senders_.size()) return std::nullopt;
  // The thread that takes it will record: its lane is made now, at its start, not at its first
  // record.
  senders_[queue].queue_->open();
  return senders_[queue];
}

tl::expected<void, RecordWriteError> AsyncRecorder::write_to_csv(std::string_view path) const {
  control_->stop.store(true, std::memory_order_release);
  control_->wait_finished();
  // The collector has ended: it is joined now, not when the last owner lets go of the recorder,
  // which may be a pool worker still winding down when the process exits.
  control_->join_collector();

  std::optional<RecordSpill> taken;
  {
    std::lock_guard lock(FINAL_RECORDS.mutex);
    taken = std::exchange(FINAL_RECORDS.records, std::nullopt);
  }
  if (!taken) {
    QUARN_LOG(base::Level::Debug, kTarget, "no records collected");
    return {};
  }
  if (taken->slot_count() == 0) {
    QUARN_LOG(base::Level::Debug, kTarget, "no records to write");
    return {};
  }

  auto written = write_record_csv(path, *taken);
  if (!written) {
    // Nothing is lost to a bad path or a full disk at the record file: the records go back for
    // another attempt, unless a collector has published newer ones meanwhile.
    std::lock_guard lock(FINAL_RECORDS.mutex);
    if (!FINAL_RECORDS.records) FINAL_RECORDS.records = std::move(taken);
    return tl::unexpected(std::move(written.error()));
  }
  QUARN_LOG(base::Level::Info, kTarget, "records written",
            {{"total_written", fmt::to_string(*written)}, {"path", std::string(path)}});
  return {};
}

void set_worker_recorder(std::optional<RecordSender> sender) { WORKER_RECORDER = std::move(sender); }

void submit_record(const Record& record) noexcept {
  if (WORKER_RECORDER) (void)WORKER_RECORDER->send(record);
}

bool has_worker_recorder() noexcept { return WORKER_RECORDER.has_value(); }

namespace {
thread_local std::optional<SpanStart> tl_span_start;
}  // namespace

void set_span_start(const SpanStart& start) noexcept { tl_span_start = start; }

std::optional<std::chrono::steady_clock::time_point> take_span_start(const SpanStart& task) noexcept {
  const std::optional<SpanStart> set = std::exchange(tl_span_start, std::nullopt);
  if (!set || set->slot != task.slot || set->index != task.index || set->generation != task.generation ||
      set->node != task.node) {
    return std::nullopt;
  }
  return set->at;
}

void clear_span_start() noexcept { tl_span_start.reset(); }

namespace {

unsigned __int128 ns_between(std::chrono::steady_clock::time_point base, std::chrono::steady_clock::time_point at) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at - base).count();
  return ns > 0 ? static_cast<unsigned __int128>(ns) : 0;
}

struct OpenJobSpan {
  bool open = false;
  bool recorded = false;  // the row is the record's (its task's frame is recorded)
  bool has_wait = false;  // `wait` is the queue-wait row of the row's task, sent with the row
  Record wait{};
  std::chrono::steady_clock::time_point time_base{};
  Record row{};
  JobSpanAccount account{};
  std::size_t want_ids = 0;  // ids the next tasks take at once, with the first of them
  std::uint64_t next_id = 0;
  std::size_t ids_left = 0;  // taken, not yet given to a task
};
thread_local OpenJobSpan tl_job_span;

// Sends the open row, ended, with its task's queue-wait row when that is kept with it.
void send_row(OpenJobSpan& s) noexcept {
  if (s.has_wait) {
    s.has_wait = false;
    if (WORKER_RECORDER) (void)WORKER_RECORDER->send_pair(s.wait, s.row);
  } else {
    submit_record(s.row);
  }
}

// A queue-wait row kept for a row that is not sent after all goes alone.
void send_kept_wait(OpenJobSpan& s) noexcept {
  if (s.has_wait) {
    s.has_wait = false;
    submit_record(s.wait);
  }
}

}  // namespace

void submit_task_wait(const Record& wait) noexcept {
  OpenJobSpan& s = tl_job_span;
  if (s.open && s.recorded && !s.has_wait && wait.slot == s.row.slot && wait.index == s.row.index &&
      wait.worker == s.row.worker && wait.end_ns == s.row.start_ns) {
    s.wait = wait;
    s.has_wait = true;
    return;
  }
  submit_record(wait);
}

void open_job_span(std::chrono::steady_clock::time_point time_base, std::chrono::steady_clock::time_point started,
                   const Record& row, JobSpanAccount account, bool recorded) noexcept {
  OpenJobSpan& s = tl_job_span;
  send_kept_wait(s);
  s.open = true;
  s.recorded = recorded;
  s.time_base = time_base;
  s.row = row;
  s.row.start_ns = ns_between(time_base, started);
  s.account = account;
  s.want_ids = s.ids_left = 0;
}

void reserve_job_span_ids(std::size_t n) noexcept {
  OpenJobSpan& s = tl_job_span;
  if (s.open && s.ids_left == 0) s.want_ids = n;
}

void close_job_span(std::chrono::steady_clock::time_point ended) noexcept {
  OpenJobSpan& s = tl_job_span;
  if (!s.open) return;
  s.open = false;
  // Ids taken for tasks that did not start (a bulk task given up as stale) are jobs that ended.
  for (; s.ids_left != 0; --s.ids_left) (void)s.account.next_job(s.account.state, 0);
  if (!s.recorded) {
    send_kept_wait(s);
    return;
  }
  s.row.end_ns = ns_between(s.time_base, ended);
  send_row(s);
}

std::optional<unsigned __int128> continue_job_span(const SpanStart& next, bool recorded) noexcept {
  OpenJobSpan& s = tl_job_span;
  if (!s.open) return std::nullopt;
  const auto at = std::chrono::steady_clock::now();
  const unsigned __int128 at_ns = ns_between(s.time_base, at);
  // The next task's job id first: a shared counter's step then waits for no stores of the row
  // sent below.
  const bool next_recorded = recorded && s.account.next_job != nullptr;
  std::uint64_t job_id = 0;
  if (next_recorded) {
    if (s.ids_left == 0) {
      s.ids_left = std::max<std::size_t>(1, std::exchange(s.want_ids, 0));
      s.next_id = s.account.next_job(s.account.state, s.ids_left);
    } else {
      (void)s.account.next_job(s.account.state, 0);
    }
    --s.ids_left;
    job_id = s.next_id++;
  }
  if (s.recorded) {
    s.row.end_ns = at_ns;
    send_row(s);
  } else {
    send_kept_wait(s);
  }
  s.recorded = next_recorded;
  if (!s.recorded) return at_ns;
  s.row.job_id = job_id;
  s.row.slot = next.slot;
  s.row.index = next.index;
  s.row.task_id = next.node;
  s.row.start_ns = at_ns;
  tl_span_start =
      SpanStart{.at = at, .slot = next.slot, .index = next.index, .generation = next.generation, .node = next.node};
  return at_ns;
}

unsigned __int128 record_time_ns(std::chrono::steady_clock::time_point time_base) noexcept {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - time_base).count();
  return ns > 0 ? static_cast<unsigned __int128>(ns) : 0;
}

}  // namespace quarn_core
