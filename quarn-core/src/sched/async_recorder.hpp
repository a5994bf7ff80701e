#pragma once
// Task recorder: every recording thread sends fixed-size `Record`s into its own queue (found
// through the thread-local `WORKER_RECORDER` slot); one collector thread drains all queues every
// 100 µs into per-slot lists and, when stopped, publishes them in the process-wide
// `FINAL_RECORDS`, from which `AsyncRecorder::write_to_csv` writes the CSV file.
//
// The per-slot lists live on disk, not in memory: a run of any length records millions of spans,
// so each slot's records go, in collection order and in small chunks, to an unnamed scratch file
// (`RecordSpill`), and the CSV file is formatted from those files at the end. Within a queue every
// thread that sends has a lane of its own: a chain of fixed blocks of records that only that thread
// writes and only the collector reads, so a send is a copy into the thread's block and one release
// store, with no lock, no allocation and no write to a line another thread writes, while the
// collector keeps up. Drained blocks go back to their lane; a lane keeps at most `queue_capacity()`
// records of blocks (about 1.5 MiB, at most 64 MiB over the lanes of a recorder, however many
// queues were asked for), made as they are first needed. A sender never waits: when the collector
// is a whole lane behind (a stalled disk, a descheduled collector), the thread makes an extra
// block (one allocation per 768 records of one unit, counted in `records_overflowed`), which the collector
// frees once drained. While the collector keeps up the recorder's memory stays flat and follows
// the threads that record: their lanes and a chunk per slot; only the time the collector is
// behind adds the extra blocks.

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>
#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn_core {

// One recorded span. Times are nanoseconds since the run's start instant.
struct Record {
  unsigned __int128 start_ns = 0;
  unsigned __int128 end_ns = 0;
  std::uint64_t slot = 0;
  std::uint64_t job_id = 0;
  std::uint64_t worker = 0;
  std::uint64_t index = 0;
  std::uint16_t task_id = 0;

  friend bool operator==(const Record&, const Record&) = default;
};

namespace async_recorder_detail {
class RecordQueue;
}  // namespace async_recorder_detail

// Sending end of one record queue. Copies share the queue; each thread that sends through one
// writes its own lane of the queue. A send never waits; it fails once the collector that drains
// the queue has ended.
class RecordSender {
 public:
  bool send(const Record& record) const noexcept;
  // A task's queue-wait row and then its execution row. Where they are that (the same slot,
  // worker and index, the wait ending where the execution starts, the wait's task id that of the
  // execution's node) they travel as one small entry; the collector gets the same two records.
  bool send_pair(const Record& wait, const Record& exec) const noexcept;

 private:
  friend class AsyncRecorder;
  explicit RecordSender(std::shared_ptr<async_recorder_detail::RecordQueue> queue) : queue_(std::move(queue)) {}
  std::shared_ptr<async_recorder_detail::RecordQueue> queue_;
};

// Receiving end of one record queue; only the collector holds these.
class RecordReceiver {
 private:
  friend class AsyncRecorder;
  explicit RecordReceiver(std::shared_ptr<async_recorder_detail::RecordQueue> queue) : queue_(std::move(queue)) {}
  std::shared_ptr<async_recorder_detail::RecordQueue> queue_;
};

// The error of creating or writing the record file; displays as its message.
struct RecordWriteError {
  enum class Kind : std::uint8_t { InvalidInput, Os };
  Kind kind = Kind::Os;
  int os_error = 0;  // errno for Kind::Os
  std::string message;
};

// Slot number -> that slot's records in collection order, kept in one scratch file per slot in
// the spill directory. A failure of a scratch file (a full disk) is kept as the spill's failure:
// the records from then on are lost, and the record file cannot be written whole.
class RecordSpill {
 public:
  explicit RecordSpill(std::string directory);
  RecordSpill(RecordSpill&& other) noexcept;
  RecordSpill& operator=(RecordSpill&& other) noexcept;
  RecordSpill(const RecordSpill&) = delete;
  RecordSpill& operator=(const RecordSpill&) = delete;
  ~RecordSpill();

  void append(const Record& record);
  // Pushes the buffered records of every slot to its scratch file.
  void flush();

  std::size_t slot_count() const noexcept { return slots_.size(); }
  const std::optional<RecordWriteError>& failure() const noexcept { return failure_; }

  // Every record, slot after slot in the map's order and in collection order within a slot, read
  // back from the scratch files and handed to `sink` a batch at a time; the sink returns false to
  // stop. Stops at the first error.
  tl::expected<void, RecordWriteError> for_each(const std::function<bool(std::span<const Record>)>& sink) const;

 private:
  struct Slot {
    int fd = -1;
    std::uint64_t bytes = 0;              // in the scratch file
    std::unique_ptr<char[]> pending;      // rows not yet in the scratch file
    std::size_t pending_bytes = 0;
    std::uint64_t last_start = 0;  // of the slot's last narrow row: the next one is stored as differences
    std::uint64_t last_job = 0;
  };
  bool flush_slot(Slot& slot);
  void fail(int err);
  void close_all() noexcept;

  std::string directory_;
  absl::flat_hash_map<std::uint64_t, Slot> slots_;
  std::optional<RecordWriteError> failure_;
  // The slot of the last record appended: a queue's records come in runs of one slot (a frame's
  // tasks), which need no lookup each. Reset whenever `slots_` moves.
  std::uint64_t last_key_ = 0;
  Slot* last_slot_ = nullptr;
};

// The longest CSV line of a record: four 64-bit fields of 20 digits, two 128-bit ones of 39, a
// 16-bit one of 5, six commas and the newline.
inline constexpr std::size_t kMaxRecordLine = 4 * 20 + 2 * 39 + 5 + 7;
// Writes the record's CSV line (its fields in plain decimal, comma-separated, in the file's column
// order), newline included, at `out`, which has room for kMaxRecordLine bytes; returns its end.
char* format_record_line(const Record& record, char* out) noexcept;

// Creates the record file `path` as an output file (whole or not at all): the header, then one
// line per record, slot by slot in the spill's order. Returns the number of data lines.
tl::expected<std::int64_t, RecordWriteError> write_record_csv(std::string_view path, const RecordSpill& spill);

class AsyncRecorder {
 public:
  // Creates `queue_count` queues and starts the collector thread. `interval_ms` only paces the
  // collector's bookkeeping timer; collection runs every 100 µs regardless. The records wait in
  // scratch files in `spill_directory` (the system's temporary directory when empty); the
  // program puts them beside the record file, on the file system that will hold it.
  AsyncRecorder(std::size_t queue_count, std::uint64_t interval_ms, std::string spill_directory = {});
  // Stops and joins the collector (it publishes what it collected, if it has not already).
  ~AsyncRecorder();

  AsyncRecorder(const AsyncRecorder&) = delete;
  AsyncRecorder& operator=(const AsyncRecorder&) = delete;

  std::size_t queue_count() const noexcept { return senders_.size(); }
  // Records a lane (one thread on one queue) holds before its thread makes extra blocks, of those
  // that take one 32-byte unit: a record whose values fit it (a slot below 256, a worker and an
  // index below 2^32, a span shorter than 2^32 ns), or a task's two rows sent as a pair, which
  // count as one here. Any other record takes three.
  std::size_t queue_capacity() const noexcept { return queue_capacity_; }
  // Records sent into extra blocks (the collector was a whole lane behind) since creation.
  std::uint64_t records_overflowed() const;
  // How many queues have a lane (were handed to a thread, or sent on).
  std::size_t queues_in_use() const noexcept;
  // One sender per queue, the position is the queue number.
  const std::vector<RecordSender>& senders() const noexcept { return senders_; }
  // A copy of the sender of queue `queue`, or nothing when there is no such queue. The queue's
  // first lane is made now (the thread that takes the sender records).
  std::optional<RecordSender> sender_for(std::size_t queue) const;

  // Stops the collector, waits until it has published every record sent before this call, and
  // writes the published records to `path` as an output file (whole or not at all). Without
  // records nothing is written (DEBUG event). A failure keeps the records for another attempt.
  tl::expected<void, RecordWriteError> write_to_csv(std::string_view path) const;

  // One collection pass: drains every receiver in order into `slots`; returns the records moved.
  static std::size_t collect_all_records(std::span<const RecordReceiver> receivers, RecordSpill& slots);

 private:
  struct Control;
  std::vector<RecordSender> senders_;
  std::size_t queue_capacity_ = 0;
  std::shared_ptr<Control> control_;
};

// Replaces the calling thread's record sender (releasing the previous one); nothing clears it.
void set_worker_recorder(std::optional<RecordSender> sender);

// Sends the record through the calling thread's record sender; without one, or when the
// collector is gone, the record is dropped. Never blocks.
void submit_record(const Record& record) noexcept;

// The calling thread's record sender is installed.
bool has_worker_recorder() noexcept;

// The start of the execution span the calling thread is recording around the job it runs now,
// set by the scheduler just before the job's task runs, with the task it starts with (`task`:
// slot, node id, first index and generation of its descriptor). That task's queue-wait row ends
// where its execution starts: it takes this reading instead of reading the clock again.
struct SpanStart {
  std::chrono::steady_clock::time_point at{};
  std::uint64_t slot = 0;
  std::uint64_t index = 0;
  std::uint32_t generation = 0;
  std::uint16_t node = 0;
};
void set_span_start(const SpanStart& start) noexcept;
// The reading set for the running job when `task` is the task it started with, once; nothing
// otherwise (none was set, it was taken, or `task` is another: a continuation).
std::optional<std::chrono::steady_clock::time_point> take_span_start(const SpanStart& task) noexcept;
// Forgets the reading (the job is over).
void clear_span_start() noexcept;

// The execution row a scheduler keeps open on the calling thread while it runs a recorded job
// (`open_job_span` before the job's task runs, `close_job_span` after). The job's task may go on
// to tasks it released and kept for itself, run in the same job without a queue
// (continuations): each of those is a task of its own in the record, with its own execution
// row, job id and queue-wait row, and `continue_job_span` ends one task's row and starts the
// next's there. `next_job` is the scheduler's account of a task run within a job: called where the
// previous task ends and the next starts, it counts the previous one as finished and takes `ids`
// consecutive job ids (none, or the next task's and those reserved for the tasks after it),
// returning the first.
struct JobSpanAccount {
  void* state = nullptr;
  std::uint64_t (*next_job)(void* state, std::size_t ids) noexcept = nullptr;
};
// `row`: slot, job id, worker, index and task id of the job's first task; `started`: its start.
// `recorded`: the task is recorded (its frame is); a job of a frame that is not recorded keeps its
// row open all the same, for a continuation of a frame that is.
void open_job_span(std::chrono::steady_clock::time_point time_base, std::chrono::steady_clock::time_point started,
                   const Record& row, JobSpanAccount account, bool recorded) noexcept;
// The next `n` tasks to start in the open row's job (a bulk task's instances) take their job ids
// at once, with the first of them: one step of the scheduler's shared counter instead of `n`.
void reserve_job_span_ids(std::size_t n) noexcept;
// Submits the open row, ended at `ended`, when it is recorded, and closes it (reserved ids left
// unused are counted as finished jobs). Nothing when no row is open.
void close_job_span(std::chrono::steady_clock::time_point ended) noexcept;
// At the start of continuation `next` (slot, node id, first index, generation): reads the clock
// once, submits the open row (when recorded) ended there, and opens `next`'s row from that instant,
// recorded when `recorded` (its queue-wait row ends there too, `take_span_start`). Returns that
// instant in nanoseconds since the time base (the continuation's enqueue time: it waited in no
// queue), or nothing when no row is open (the scheduler keeps none).
std::optional<unsigned __int128> continue_job_span(const SpanStart& next, bool recorded) noexcept;

// Submits the queue-wait row of the task the calling thread starts now. When it is the wait of
// the task whose execution row is open here (same slot, worker and index, ending where that row
// starts), it is kept and sent with that row, as one entry, when the row ends; otherwise at once.
void submit_task_wait(const Record& wait) noexcept;

// Nanoseconds from `time_base` to now; 0 when the clock reads earlier.
unsigned __int128 record_time_ns(std::chrono::steady_clock::time_point time_base) noexcept;

// Runs `task` as one recorded span: takes the start time, calls it, takes the end time (both in
// nanoseconds since `time_base`) and submits `span` (slot, job id, worker, index, task id) with
// them through the calling thread's record sender.
template <class F>
void run_recorded(std::chrono::steady_clock::time_point time_base, Record span, F&& task) {
  span.start_ns = record_time_ns(time_base);
  std::forward<F>(task)();
  span.end_ns = record_time_ns(time_base);
  submit_record(span);
}

}  // namespace quarn_core

template <>
struct fmt::formatter<quarn_core::RecordWriteError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quarn_core::RecordWriteError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
