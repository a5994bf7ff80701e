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
#include <mutex>
#include <new>
#include <thread>
#include <type_traits>
#include <utility>

namespace quarn_core {

namespace async_recorder_detail {

// Records a block holds: about 24 KiB of records, filled by one thread in order.
constexpr std::size_t kBlockRecords = 256;

struct Block {
  Block() noexcept {}  // the records are written before they are read: nothing to clear
  union {
    Record records[kBlockRecords];
  };
  std::atomic<Block*> next{nullptr};
  bool extra = false;  // made beyond its lane's room: freed once drained, not kept
};
static_assert(std::is_trivially_copyable_v<Record> && std::is_trivially_destructible_v<Record>);

// Hands out a process-wide number per thread (never 0, never reused), so that a lane is claimed
// by one thread only.
std::uint64_t this_thread_token() noexcept {
  static std::atomic<std::uint64_t> next{1};
  thread_local const std::uint64_t token = next.fetch_add(1, std::memory_order_relaxed);
  return token;
}

// One thread's records on one queue: a chain of blocks that its thread fills in order and the
// collector reads behind it. The thread's side is plain stores into its own block and one
// release store of its count per record, with no read-modify-write and no line that the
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
    if (pos_ == kBlockRecords) [[unlikely]] {
      if (!advance()) return false;
    }
    ::new (static_cast<void*>(&tail_->records[pos_++])) Record(record);
    if (tail_->extra) [[unlikely]]
      overflowed_.fetch_add(1, std::memory_order_relaxed);
    written_.store(++count_, std::memory_order_release);
    return true;
  }

  // The collector only: every record published so far, in push order, to `f`.
  template <class F>
  std::size_t drain(F&& f) {
    const std::uint64_t avail = written_.load(std::memory_order_acquire);
    const std::uint64_t from = read_;
    for (; read_ < avail; ++read_) {
      const std::size_t pos = read_ % kBlockRecords;
      if (pos == 0 && read_ != 0) {
        // The thread linked the next block before it published a record there.
        Block* next = head_->next.load(std::memory_order_acquire);
        give_back(std::exchange(head_, next));
      }
      f(head_->records[pos]);
    }
    return static_cast<std::size_t>(read_ - from);
  }

  std::uint64_t overflowed() const noexcept { return overflowed_.load(std::memory_order_relaxed); }

  // The thread that sends through this lane (0 while none has claimed it).
  std::atomic<std::uint64_t> owner{0};

 private:
  static void free_list(Block* b) noexcept {
    while (b != nullptr) delete std::exchange(b, b->next.load(std::memory_order_relaxed));
  }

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
  std::size_t pos_ = 0;
  std::uint64_t count_ = 0;
  std::size_t made_ = 0;     // blocks made within the room
  Block* mine_ = nullptr;    // given-back blocks the thread has taken, linked through `next`
  alignas(base::kCacheLine) std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> overflowed_{0};
  alignas(base::kCacheLine) std::atomic<Block*> returned_{nullptr};  // given back, not yet taken
  // The collector's side.
  alignas(base::kCacheLine) Block* head_ = nullptr;
  std::uint64_t read_ = 0;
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
  queue_capacity_ = room * kBlockRecords;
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
  std::chrono::steady_clock::time_point time_base{};
  Record row{};
  JobSpanAccount account{};
  std::size_t want_ids = 0;  // ids the next tasks take at once, with the first of them
  std::uint64_t next_id = 0;
  std::size_t ids_left = 0;  // taken, not yet given to a task
};
thread_local OpenJobSpan tl_job_span;

}  // namespace

void open_job_span(std::chrono::steady_clock::time_point time_base, std::chrono::steady_clock::time_point started,
                   const Record& row, JobSpanAccount account, bool recorded) noexcept {
  OpenJobSpan& s = tl_job_span;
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
  if (!s.recorded) return;
  s.row.end_ns = ns_between(s.time_base, ended);
  submit_record(s.row);
}

std::optional<unsigned __int128> continue_job_span(const SpanStart& next, bool recorded) noexcept {
  OpenJobSpan& s = tl_job_span;
  if (!s.open) return std::nullopt;
  const auto at = std::chrono::steady_clock::now();
  const unsigned __int128 at_ns = ns_between(s.time_base, at);
  if (s.recorded) {
    s.row.end_ns = at_ns;
    submit_record(s.row);
  }
  s.recorded = recorded && s.account.next_job != nullptr;
  if (!s.recorded) return at_ns;
  if (s.ids_left == 0) {
    s.ids_left = std::max<std::size_t>(1, std::exchange(s.want_ids, 0));
    s.next_id = s.account.next_job(s.account.state, s.ids_left);
  } else {
    (void)s.account.next_job(s.account.state, 0);
  }
  --s.ids_left;
  s.row.job_id = s.next_id++;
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
