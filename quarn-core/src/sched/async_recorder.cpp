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

tl::expected<std::int64_t, RecordWriteError> write_record_csv(std::string_view path, const RecordSpill& spill) {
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
