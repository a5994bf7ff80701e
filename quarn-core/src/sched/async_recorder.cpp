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
#include <utility>

namespace quarn_core {

namespace async_recorder_detail {

using Ring = base::detail::ArrayQueue<Record>;

// A bounded ring (the channels' lock-free bounded queue, without their waiting): a send is one
// CAS on the tail and a store into a preallocated cell, and the queue's memory is fixed when it
// is made, whatever the run's length. Records of different threads need no common order.
//
// The ring is made only when the queue is first handed to a thread (sender_for) or first sent on,
// so that the recorder's memory follows the threads that run, not the threads asked for (a core
// split runs fewer than a large --workers asks). The collector closes the queue when it ends: an
// existing ring is marked disconnected, no ring is made any more, and sends fail from then on.
class RecordQueue {
 public:
  explicit RecordQueue(std::size_t capacity) : capacity_(capacity) {}

  ~RecordQueue() {
    for (OverflowNode* n = overflow_.load(std::memory_order_relaxed); n != nullptr;) delete std::exchange(n, n->next);
  }
  RecordQueue(const RecordQueue&) = delete;
  RecordQueue& operator=(const RecordQueue&) = delete;

  // Records that found the ring full (or found records waiting here) go to the overflow: a
  // lock-free stack of records, one allocation each, that the collector takes whole and reverses
  // into push order. While any record waits in it, later records of the queue follow it there, so
  // that the collector (which drains the ring first, then the overflow) takes each sender's
  // records in send order.
  bool overflow(const Record& record) noexcept {
    if (overflow_closed_.load(std::memory_order_acquire)) return false;  // the collector has ended
    auto* node = new (std::nothrow) OverflowNode{record, nullptr};
    if (node == nullptr) return false;
    waiting_.fetch_add(1, std::memory_order_acq_rel);
    node->next = overflow_.load(std::memory_order_relaxed);
    while (!overflow_.compare_exchange_weak(node->next, node, std::memory_order_release, std::memory_order_relaxed)) {
    }
    overflowed_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  bool overflow_waiting() const noexcept { return waiting_.load(std::memory_order_acquire) != 0; }
  template <class F>
  std::size_t drain_overflow(F&& f) {
    if (waiting_.load(std::memory_order_acquire) == 0) return 0;
    OverflowNode* taken = overflow_.exchange(nullptr, std::memory_order_acquire);
    OverflowNode* in_order = nullptr;
    while (taken != nullptr) {
      OverflowNode* next = taken->next;
      taken->next = in_order;
      in_order = taken;
      taken = next;
    }
    std::size_t n = 0;
    while (in_order != nullptr) {
      f(in_order->record);
      delete std::exchange(in_order, in_order->next);
      waiting_.fetch_sub(1, std::memory_order_acq_rel);
      ++n;
    }
    return n;
  }
  std::uint64_t overflowed() const noexcept { return overflowed_.load(std::memory_order_relaxed); }

  // The ring, or null while none was made (or the queue is closed without one).
  Ring* ring() const noexcept { return ring_.load(std::memory_order_acquire); }

  // The ring, made now when there is none yet; null once the queue is closed.
  Ring* open() {
    if (Ring* r = ring()) return r;
    std::lock_guard lock(mutex_);
    if (closed_) return nullptr;
    if (!owned_) {
      owned_ = std::make_unique<Ring>(capacity_);
      ring_.store(owned_.get(), std::memory_order_release);
    }
    return owned_.get();
  }

  void close() noexcept {
    std::lock_guard lock(mutex_);
    closed_ = true;
    overflow_closed_.store(true, std::memory_order_release);
    if (owned_) owned_->disconnect();
  }

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::unique_ptr<Ring> owned_;
  std::atomic<Ring*> ring_{nullptr};
  bool closed_ = false;
  struct OverflowNode {
    Record record;
    OverflowNode* next;
  };
  std::atomic<OverflowNode*> overflow_{nullptr};
  std::atomic<std::uint64_t> waiting_{0};
  std::atomic<std::uint64_t> overflowed_{0};
  std::atomic<bool> overflow_closed_{false};
};

}  // namespace async_recorder_detail

namespace {

using async_recorder_detail::RecordQueue;
using async_recorder_detail::Ring;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "quarn_core::async_recorder";
constexpr std::chrono::microseconds kCollectPace{100};
// Room per queue: enough for about 16 ms of one busy worker's records between two collector
// passes (every 100 µs), and at most 64 MiB over the rings of a recorder. Only threads that run
// get a ring, and each runs on a core of its own, so the budget is shared among as many rings as
// the process has usable cores (or queues, when they are fewer); even 1024 cores get 512 records
// a ring within the budget.
constexpr std::size_t kQueueRecordsMax = 16384;
constexpr std::size_t kQueueRecordsMin = 512;
constexpr std::size_t kQueuesBudgetBytes = std::size_t{64} << 20;
// What one record takes in a ring: the record and its cell's stamp.
struct RingCellShape {
  std::atomic<std::size_t> stamp;
  base::detail::CellStorage<Record> value;
};
constexpr std::size_t kRingCellBytes = sizeof(RingCellShape);

// The cores this process may run on (at least 1).
std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

std::size_t capacity_for(std::size_t queue_count) {
  const std::size_t rings = std::clamp<std::size_t>(queue_count, 1, usable_cores());
  return std::clamp(kQueuesBudgetBytes / kRingCellBytes / rings, kQueueRecordsMin, kQueueRecordsMax);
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

bool RecordSender::send(const Record& record) const noexcept {
  if (!queue_) return false;
  Ring* ring = queue_->ring();
  if (ring == nullptr && (ring = queue_->open()) == nullptr) return false;
  if (!queue_->overflow_waiting()) [[likely]] {
    Record copy = record;
    switch (ring->push(copy)) {
      case base::detail::PushStatus::Ok: return true;
      case base::detail::PushStatus::Disconnected: return false;
      case base::detail::PushStatus::Full: break;
    }
  }
  // The collector is behind by a whole ring (a stalled disk, a descheduled collector): the
  // record goes to the overflow rather than wait for room.
  return queue_->overflow(record);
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
  std::optional<Record> record;
  for (const RecordReceiver& receiver : receivers) {
    if (!receiver.queue_) continue;
    Ring* ring = receiver.queue_->ring();
    if (ring == nullptr) continue;
    while (ring->pop(record) == base::detail::PopStatus::Ok) {
      slots.append(*record);
      record.reset();
      ++moved;
    }
    moved += receiver.queue_->drain_overflow([&](const Record& r) { slots.append(r); });
  }
  return moved;
}

AsyncRecorder::AsyncRecorder(std::size_t queue_count, std::uint64_t interval_ms, std::string spill_directory)
    : control_(std::make_shared<Control>()) {
  if (spill_directory.empty()) spill_directory = default_spill_directory();
  std::vector<RecordReceiver> receivers;
  senders_.reserve(queue_count);
  receivers.reserve(queue_count);
  const std::size_t capacity = capacity_for(queue_count);
  queue_capacity_ = capacity;
  for (std::size_t i = 0; i < queue_count; ++i) {
    auto queue = std::make_shared<RecordQueue>(capacity);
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

std::uint64_t AsyncRecorder::records_overflowed() const noexcept {
  std::uint64_t n = 0;
  for (const RecordSender& s : senders_) {
    if (s.queue_) n += s.queue_->overflowed();
  }
  return n;
}

std::size_t AsyncRecorder::rings_made() const noexcept {
  return static_cast<std::size_t>(std::count_if(senders_.begin(), senders_.end(), [](const RecordSender& s) {
    return s.queue_ && s.queue_->ring() != nullptr;
  }));
}

std::optional<RecordSender> AsyncRecorder::sender_for(std::size_t queue) const {
  if (queue >= senders_.size()) return std::nullopt;
  // The thread that takes it will record: its ring is made now, at its start, not at its first
  // record.
  (void)senders_[queue].queue_->open();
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

unsigned __int128 record_time_ns(std::chrono::steady_clock::time_point time_base) noexcept {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - time_base).count();
  return ns > 0 ? static_cast<unsigned __int128>(ns) : 0;
}

}  // namespace quarn_core
