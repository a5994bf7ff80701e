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

// A record in a scratch file: its fields one after the other, in the machine's byte order.
constexpr std::size_t kPackedRecord = 2 * sizeof(unsigned __int128) + 4 * sizeof(std::uint64_t) + sizeof(std::uint16_t);
// A slot's records go to its scratch file in chunks of about this size.
constexpr std::size_t kSpillChunk = 32 * 1024;
// Scratch files are read back, and the record file written, in pieces of about this size.
constexpr std::size_t kReadChunk = 1024 * kPackedRecord;
constexpr std::size_t kWriteChunk = 64 * 1024;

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

void pack(const Record& r, std::string& out) {
  char bytes[kPackedRecord];
  char* at = bytes;
  at = put(at, r.start_ns);
  at = put(at, r.end_ns);
  at = put(at, r.slot);
  at = put(at, r.job_id);
  at = put(at, r.worker);
  at = put(at, r.index);
  put(at, r.task_id);
  out.append(bytes, kPackedRecord);
}

Record unpack(const char* in) {
  Record r;
  in = get(in, r.start_ns);
  in = get(in, r.end_ns);
  in = get(in, r.slot);
  in = get(in, r.job_id);
  in = get(in, r.worker);
  in = get(in, r.index);
  get(in, r.task_id);
  return r;
}

std::string default_spill_directory() {
  std::error_code ec;
  const auto dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : dir.string();
}

// One CSV data line.
void append_line(std::string& text, const Record& r) {
  fmt::format_to(std::back_inserter(text), "{},{},{},{},{},{},{}\n", r.slot, r.job_id, r.start_ns, r.end_ns, r.worker,
                 r.task_id, r.index);
}

// Creates the record file as an output file, with the header and one line per record, slot by
// slot in the spill's order. Returns the number of data lines.
tl::expected<std::int64_t, RecordWriteError> write_records(std::string_view path, const RecordSpill& spill) {
  if (const auto& failure = spill.failure()) {
    // The records since the scratch file failed are lost: no record file rather than a short one.
    base::note_output_failure(path, failure->message);
    return tl::unexpected(*failure);
  }
  auto file = base::OutputFile::create(path);
  if (!file) return tl::unexpected(file_error(file.error()));
  std::string text = "slot,job_id,start_ns,end_ns,worker,task_id,index\n";
  text.reserve(kWriteChunk + 256);
  std::int64_t total_written = 0;
  std::optional<base::FileError> write_failure;
  auto read = spill.for_each([&](const Record& r) {
    append_line(text, r);
    ++total_written;
    if (text.size() < kWriteChunk) return true;
    if (auto appended = file->append(text); !appended) {
      write_failure = std::move(appended.error());
      return false;
    }
    text.clear();
    return true;
  });
  if (write_failure) return tl::unexpected(file_error(*write_failure));
  if (!read) {
    base::note_output_failure(path, read.error().message);
    return tl::unexpected(std::move(read.error()));
  }
  if (auto appended = file->append(text); !appended) return tl::unexpected(file_error(appended.error()));
  if (auto committed = file->commit(); !committed) return tl::unexpected(file_error(committed.error()));
  return total_written;
}

}  // namespace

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
  for (auto& [slot, s] : slots_) std::string().swap(s.pending);
}

void RecordSpill::append(const Record& record) {
  if (last_slot_ == nullptr || last_key_ != record.slot) [[unlikely]] {
    // A new slot may move the others: only this one is kept.
    last_slot_ = &slots_[record.slot];
    last_key_ = record.slot;
  }
  Slot& slot = *last_slot_;
  if (failure_) return;
  if (slot.pending.capacity() < kSpillChunk + kPackedRecord) slot.pending.reserve(kSpillChunk + kPackedRecord);
  pack(record, slot.pending);
  if (slot.pending.size() >= kSpillChunk) (void)flush_slot(slot);
}

bool RecordSpill::flush_slot(Slot& slot) {
  if (failure_) return false;
  if (slot.pending.empty()) return true;
  if (slot.fd < 0) {
    auto fd = base::open_scratch_file(directory_);
    if (!fd) {
      fail(fd.error().refused_path() ? EINVAL : fd.error().os_error);
      return false;
    }
    slot.fd = *fd;
  }
  std::size_t done = 0;
  while (done < slot.pending.size()) {
    const ssize_t n = ::write(slot.fd, slot.pending.data() + done, slot.pending.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fail(n < 0 ? errno : EIO);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  slot.bytes += slot.pending.size();
  slot.pending.clear();
  return true;
}

void RecordSpill::flush() {
  for (auto& [slot, s] : slots_) {
    if (!flush_slot(s)) return;
  }
}

tl::expected<void, RecordWriteError> RecordSpill::for_each(const std::function<bool(const Record&)>& sink) const {
  if (failure_) return tl::unexpected(*failure_);
  std::vector<char> chunk(kReadChunk);
  for (const auto& [slot, s] : slots_) {
    // The scratch file first, then what is still buffered.
    for (std::uint64_t offset = 0; offset < s.bytes;) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, s.bytes - offset));
      const ssize_t got = ::pread(s.fd, chunk.data(), want, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0 || static_cast<std::size_t>(got) % kPackedRecord != 0) {
        return tl::unexpected(os_error(got < 0 ? errno : EIO));
      }
      for (std::size_t at = 0; at < static_cast<std::size_t>(got); at += kPackedRecord) {
        if (!sink(unpack(chunk.data() + at))) return {};
      }
      offset += static_cast<std::uint64_t>(got);
    }
    for (std::size_t at = 0; at + kPackedRecord <= s.pending.size(); at += kPackedRecord) {
      if (!sink(unpack(s.pending.data() + at))) return {};
    }
  }
  return {};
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

  auto written = write_records(path, *taken);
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
