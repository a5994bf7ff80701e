#pragma once
// The timing front. Measuring threads (workers, resolution threads, the main thread) never touch
// the timing store and never wait for the controller:
//
// - A task or step duration goes into the calling thread's own entry log (timing_log.hpp): a few
//   stores, no lock, no allocation. The task name goes in as an id of the front's name table.
// - A slot measurement is opened and closed on the front itself: the start stamp is kept per
//   slot, and the thread that closes the slot takes the end stamp, computes the duration and
//   logs the closed measurement like an entry. Nothing waits for an answer.
// - Each entry carries the slot's epoch: how many of the slot's measurements had been closed
//   when it was made. A frame's tasks run after the frame's slot was opened and before it is
//   closed, so they carry the epoch that the close carries, and entries of the slot's next frame
//   carry a later one, whatever order the logs are read in.
//
// The controller thread reads every log about every 100 µs (at once again after a read that
// found many entries) under the store's lock and applies the entries to the store: entries name
// their task and worker by small ids, so that applying one is a few array lookups and additions; task entries wait with their slot until the close of their epoch is
// applied, which happens only after a read of every log that began after the close was seen (so
// every entry written before the close, on any thread, is in). The statistics text and the JSON
// report read the logs the same way before they read the store: they see every measurement closed
// before they were called.
//
// Requests on the controller's queue (`TimingRequest`) remain the way to stop it and are still
// applied in order; only shutdown uses it during a run.
//
//   auto timing = std::make_shared<TimeBufferManager>(TimeBufferManager::new_async(slots + res, res, use_rdtsc));
//   timing->start_slot_processing(slot);
//   timing->add_task_time(slot, "node", WORKER_ID, TimeStamp::now(rdtsc).duration_since(start));  // any thread
//   timing->finish_slot_processing(slot);                                        // never waits
//
// Releasing the front sends the controller a shutdown request and joins it.

#include <tl/expected.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/channel.hpp"
#include "base/poison_mutex.hpp"
#include "base/thread.hpp"
#include "timing/time_buffer/buffer.hpp"
#include "timing/time_buffer/timing_log.hpp"

namespace quarn_core::time_buffer {

// A message to the controller thread.
struct TimingRequest {
  // One measured task or runtime step.
  struct AddTaskTime {
    std::size_t slot;
    std::string task_name;
    std::uint64_t worker_id;
    Duration duration;
  };
  // Open (or restart) the slot's measurement at `stamp`.
  struct StartSlot {
    std::size_t slot;
    TimeStamp stamp;
  };
  // Close the slot's measurement at `stamp` and answer with the record.
  struct FinishSlot {
    std::size_t slot;
    TimeStamp stamp;
    base::OneshotSender<SlotStats> reply;
  };
  // End the controller.
  struct Shutdown {};

  std::variant<AddTaskTime, StartSlot, FinishSlot, Shutdown> request;
};

using SharedTimeBuffer = std::shared_ptr<base::PoisonMutex<TimeBuffer>>;

// The controller loop: applies requests to the store until Shutdown or until the queue closes.
// A request that finds the store poisoned is dropped without a message. A fatal error raised by
// the store ends the loop by propagating (the store's lock stays poisoned).
// However it ends, it first closes the queue and releases every request still queued, so that a
// caller waiting for a FinishSlot reply gets an error instead of waiting forever, and later sends
// fail at once.
void run_timing_controller(base::Receiver<TimingRequest> requests, SharedTimeBuffer buffer);

// What the front shares with its controller: the threads' entry logs, the name table, the slots'
// open measurements and epochs, and whether the controller has ended.
class TimingShared {
 public:
  TimingShared(std::size_t total_slots, bool use_rdtsc);

  detail::TimingLogs logs;
  detail::NameTable names;
  // The name id of each node id, plus one (0: not seen yet).
  std::uint32_t node_name(std::uint16_t node, std::string_view name) {
    std::atomic<std::uint32_t>& cell = node_names_[node];
    const std::uint32_t known = cell.load(std::memory_order_relaxed);
    if (known != 0) [[likely]]
      return known - 1;
    const std::uint32_t id = names.intern(name);
    cell.store(id + 1, std::memory_order_relaxed);
    return id;
  }
  // The front's index of a worker id, from 0 in order of first sight: a per-thread cache answers
  // after a thread's first entry with the id; the first sight takes a lock.
  std::uint32_t worker_index(std::uint64_t worker_id) {
    detail::CachedWorker& c = detail::tl_workers[worker_id % detail::tl_workers.size()];
    if (c.serial == serial_ && c.id == worker_id) [[likely]]
      return c.index;
    return worker_index_slow(worker_id);
  }
  // Files one task or step entry in the calling thread's log; false when the controller has
  // ended. A slot out of range is filed as the misuse it is (the controller ends on it).
  bool add_entry(std::size_t slot, std::uint32_t name, std::uint64_t worker_id, std::uint64_t nanos) {
    if (ended()) [[unlikely]]
      return false;
    detail::LogEntry e;
    if (slot < slots_) [[likely]] {
      e.nanos = nanos;
      e.name = name;
      e.epoch = static_cast<std::uint32_t>(clocks_[slot].epoch.load(std::memory_order_acquire));
      e.slot = static_cast<std::uint32_t>(slot);
      e.worker = worker_index(worker_id);
    } else {
      e = detail::LogEntry{slot, detail::LogEntry::kOutOfRange, 0, 0, 0};
    }
    push(e);
    return true;
  }
  // Files `n` task entries of one name, slot and worker: the times in `values`, raw stamp
  // differences of the front's method (counter cycles, which the reader converts, or
  // nanoseconds). One look for the thread's log and worker, one epoch read and one publication
  // for all of them; false when the controller has ended.
  bool add_raw_entries(std::size_t slot, std::uint32_t name, std::uint64_t worker_id, const std::uint64_t* values,
                       std::size_t n) {
    if (ended()) [[unlikely]]
      return false;
    if (slot >= slots_) [[unlikely]] {
      push(detail::LogEntry{slot, detail::LogEntry::kOutOfRange, 0, 0, 0});
      return true;
    }
    const detail::ThreadFiling& f = filing(worker_id);
    detail::LogEntry e;
    e.name = name;
    e.epoch = static_cast<std::uint32_t>(clocks_[slot].epoch.load(std::memory_order_acquire));
    e.slot = static_cast<std::uint32_t>(slot);
    e.worker = f.worker | (use_rdtsc_ ? detail::LogEntry::kCycles : 0u);
    detail::EntryLog& log = *f.log;
    for (std::size_t i = 0; i < n;) {
      if (log.needs_new_segment()) [[unlikely]]
        help_fold();
      i += log.append_values(e, values + i, n - i);
    }
    log.publish(n);
    return true;
  }
  // The calling thread's log and index of `worker_id`.
  const detail::ThreadFiling& filing(std::uint64_t worker_id) {
    const detail::ThreadFiling& f = detail::tl_filing;
    if (f.serial == serial_ && f.worker_id == worker_id) [[likely]]
      return f;
    return filing_slow(worker_id);
  }
  // Files an entry in the calling thread's log. A log whose segment is full while the reader has
  // given none back (the controller is behind: descheduled, or slower than the run) first folds
  // the logs itself when the store's lock is free, so that the log reuses its segments rather
  // than growing; it never waits for the lock.
  void push(const detail::LogEntry& e) {
    detail::EntryLog& log = logs.mine();
    if (log.needs_new_segment()) [[unlikely]]
      help_fold();
    log.push(e);
  }
  // The store that help_fold folds into (the front sets it once, before any entry).
  void set_store(SharedTimeBuffer store) noexcept { store_ = std::move(store); }

  // The reader's copy of the name table (under the store's lock).
  const std::string& name_of(std::uint32_t id) {
    if (id >= read_names_.size()) read_names_.resize(static_cast<std::size_t>(id) + 1, nullptr);
    const std::string*& n = read_names_[id];
    if (n == nullptr) n = &names.name(id);
    return *n;
  }
  // The reader's copy of the worker table (under the store's lock).
  std::uint64_t worker_of(std::uint32_t index) {
    if (index < read_workers_.size()) [[likely]]
      return read_workers_[index];
    std::lock_guard lock(workers_mutex_);
    read_workers_ = worker_ids_;
    return read_workers_.at(index);
  }
  bool use_rdtsc() const noexcept { return use_rdtsc_; }
  std::size_t slots() const noexcept { return slots_; }

  // A slot's open measurement (its start stamp) and its epoch, the measurements closed so far.
  struct alignas(64) SlotClock {
    std::atomic<std::uint64_t> start;
    std::atomic<std::uint64_t> epoch{0};
  };
  SlotClock& clock(std::size_t slot) noexcept { return clocks_[slot]; }
  static constexpr std::uint64_t kNoStart = UINT64_MAX;
  std::uint64_t encode(TimeStamp stamp) const noexcept;
  TimeStamp decode(std::uint64_t raw) const noexcept;

  // Applies every entry logged so far (the caller holds the store's lock). Only the controller
  // applies misuse (which ends it with the store's fatal error); another reader stops before it.
  // Returns the entries read.
  std::size_t drain(TimeBuffer& store, bool controller);
  // Reads and drops every entry logged so far (a poisoned store cannot take them).
  void discard();

  // Tests: called by a reader after it has read each log (with the log's position), to make
  // writes land between the reads of one pass.
  using AfterLogRead = void (*)(void*, std::size_t);
  void set_after_log_read(AfterLogRead hook, void* arg) noexcept {
    after_log_read_arg_.store(arg, std::memory_order_relaxed);
    after_log_read_.store(hook, std::memory_order_release);
  }

  // Set once the controller has ended, however it ended; wakes wait_ended.
  void mark_ended() noexcept;
  bool ended() const noexcept { return ended_.load(std::memory_order_acquire); }
  void wait_ended();

 private:
  // A frame slot's entries waiting for their close, by epoch: the epoch each entry carries (32
  // bits) widened against the closes applied so far, which no entry is 2^31 closes ahead of.
  using EntryList = detail::PushList<TimeBuffer::IdEntry>;
  struct Pending {
    std::uint64_t epoch;
    EntryList entries;
  };
  // Ascending epochs, usually one or two; a reader far behind the writers holds many, and takes
  // the oldest off the front once per close without moving the others.
  using Epochs = std::deque<Pending>;
  struct Close {
    std::size_t slot;
    std::uint64_t epoch;
    std::uint64_t nanos;
  };
  // One read of every log; the closes it meets are appended to `seen`.
  std::size_t read_logs(TimeBuffer& store, std::vector<Close>& seen, bool controller);
  static std::uint64_t next_serial() noexcept;
  TimingShared(std::uint64_t serial, std::size_t total_slots, bool use_rdtsc);
  void apply_close(TimeBuffer& store, const Close& close);
  std::uint64_t widen(std::size_t slot, std::uint32_t epoch) const noexcept {
    const std::uint64_t applied = applied_[slot];
    const auto ahead = static_cast<std::int32_t>(epoch - static_cast<std::uint32_t>(applied));
    return ahead <= 0 ? applied : applied + static_cast<std::uint64_t>(ahead);
  }
  EntryList& pending_list(std::size_t slot, std::uint64_t epoch);
  std::uint32_t worker_index_slow(std::uint64_t worker_id);
  const detail::ThreadFiling& filing_slow(std::uint64_t worker_id);
  void help_fold();

  const std::uint64_t serial_;
  SharedTimeBuffer store_;
  const bool use_rdtsc_;
  const std::size_t slots_;
  std::unique_ptr<SlotClock[]> clocks_;
  std::unique_ptr<std::atomic<std::uint32_t>[]> node_names_;
  std::mutex workers_mutex_;
  std::vector<std::uint64_t> worker_ids_;  // by index, under workers_mutex_
  // Reader's state, under the store's lock.
  std::vector<const std::string*> read_names_;
  std::vector<std::uint64_t> read_workers_;
  std::vector<Epochs> pending_;         // per slot
  std::vector<std::uint64_t> applied_;  // per slot: closes applied (the next close's epoch, at most)
  std::vector<EntryList> spare_lists_;  // emptied lists, kept for their storage
  static constexpr std::size_t kSpareLists = 256;
  std::vector<Close> carried_;  // closes seen by the last read, not applied yet
  std::vector<Close> seen_;     // the current read's
  std::atomic<AfterLogRead> after_log_read_{nullptr};
  std::atomic<void*> after_log_read_arg_{nullptr};
  std::atomic<bool> ended_{false};
  std::mutex ended_mutex_;
  std::condition_variable ended_cv_;
};

// The controller of a front: the request loop above, which also applies the threads' logs about
// every 100 µs while no request comes.
void run_timing_controller(base::Receiver<TimingRequest> requests, SharedTimeBuffer buffer,
                           std::shared_ptr<TimingShared> shared);

// The asynchronous half of the front: the request queue, the store and the controller thread.
class AsyncTimeBuffer {
 public:
  // Creates the queue and the store and starts the controller: an unnamed thread with a 2 MiB
  // stack, not pinned. Failing to start it is the fatal error "failed to spawn thread: {}".
  AsyncTimeBuffer(std::size_t total_slots, std::size_t system_slots, bool use_rdtsc, std::uint64_t warmup_frames = 0);
  ~AsyncTimeBuffer();
  AsyncTimeBuffer(const AsyncTimeBuffer&) = delete;
  AsyncTimeBuffer& operator=(const AsyncTimeBuffer&) = delete;

  // Each logs on the calling thread; false when the controller has ended.
  bool add_task_time_async(std::size_t slot, std::string_view task_name, std::uint64_t worker_id, Duration duration);
  bool add_node_time_async(std::size_t slot, std::uint16_t node, std::string_view task_name, std::uint64_t worker_id,
                           std::uint64_t nanos) {
    return shared_->add_entry(slot, shared_->node_name(node, task_name), worker_id, nanos);
  }
  bool add_node_raw_async(std::size_t slot, std::uint16_t node, std::string_view task_name, std::uint64_t worker_id,
                          const std::uint64_t* raw, std::size_t n) {
    return shared_->add_raw_entries(slot, shared_->node_name(node, task_name), worker_id, raw, n);
  }
  bool start_slot_processing_async(std::size_t slot, TimeStamp stamp);
  // Closes the measurement at `stamp` without waiting, except on misuse (a slot out of range,
  // never started or already finished), which ends the controller: it then waits for that end
  // and answers "Failed to receive response from controller".
  tl::expected<void, std::string> finish_slot_processing_async(std::size_t slot, TimeStamp stamp);

  // Sends Shutdown and joins the controller, logging a failed send or a failed controller.
  // Runs once; the destructor calls it.
  void shutdown();

  const SharedTimeBuffer& buffer() const noexcept { return buffer_; }
  TimingShared& shared() const noexcept { return *shared_; }

 private:
  using Channel = std::pair<base::Sender<TimingRequest>, base::Receiver<TimingRequest>>;
  AsyncTimeBuffer(Channel channel, std::size_t total_slots, std::size_t system_slots, bool use_rdtsc,
                  std::uint64_t warmup_frames);

  base::Sender<TimingRequest> sender_;
  SharedTimeBuffer buffer_;
  std::shared_ptr<TimingShared> shared_;
  std::optional<base::Thread> controller_;
};

class TimeBufferManager {
 public:
  // total_slots = frame slots + resolution threads; system_slots = resolution threads;
  // warmup_frames = the first frames to finish that the statistics and the report leave out
  // (fixed here: the store keeps aggregates, not frames, see buffer.hpp).
  static TimeBufferManager new_async(std::size_t total_slots, std::size_t system_slots, bool use_rdtsc,
                                     std::uint64_t warmup_frames = 0);

  TimeBufferManager(TimeBufferManager&&) noexcept = default;
  TimeBufferManager& operator=(TimeBufferManager&&) noexcept = default;
  // Shuts the controller down (AsyncTimeBuffer::shutdown).
  ~TimeBufferManager() = default;

  // Whether stamps are time-stamp-counter readings; callers take their own stamps the same way.
  bool use_rdtsc() const noexcept { return use_rdtsc_; }

  // Files one duration in the calling thread's log; never blocks. When the controller is gone:
  // WARN "failed to send timing request - controller may have shut down" and the duration is
  // dropped.
  void add_task_time(std::size_t slot, std::string_view task_name, std::uint64_t worker_id, Duration duration) const;
  // add_task_time for a node task: `node` (the node id) finds the name's id without a lookup
  // after the node's first entry. `task_name` must be the same for every call with one node.
  void add_node_time(std::size_t slot, std::uint16_t node, std::string_view task_name, std::uint64_t worker_id,
                     Duration duration) const;
  // The same with the duration in whole nanoseconds.
  void add_node_nanos(std::size_t slot, std::uint16_t node, std::string_view task_name, std::uint64_t worker_id,
                      std::uint64_t nanos) const {
    if (async_buffer_ != nullptr && async_buffer_->add_node_time_async(slot, node, task_name, worker_id, nanos))
        [[likely]]
      return;
    warn_send_failed();
  }
  // Files the times of `n` timed tasks of node `node` (the same node, slot and worker), each the
  // difference of two raw stamps of the run's method (raw_stamp) taken around it, later minus
  // earlier or 0; the conversion of counter cycles to nanoseconds is the reader's. Same WARN on
  // failure (once for the call).
  void add_node_raw(std::size_t slot, std::uint16_t node, std::string_view task_name, std::uint64_t worker_id,
                    const std::uint64_t* raw, std::size_t n) const {
    if (async_buffer_ != nullptr && async_buffer_->add_node_raw_async(slot, node, task_name, worker_id, raw, n))
        [[likely]]
      return;
    warn_send_failed();
  }
  // Stamps now and opens the slot's measurement; never blocks. Same WARN on failure.
  void start_slot_processing(std::size_t slot) const;
  // Stamps now and closes the slot's measurement; the controller folds it into the store with
  // every entry of its frame. Never waits but on misuse (see finish_slot_processing_async).
  // Errors: "Failed to send request - controller may have shut down", "Failed to receive response
  // from controller", "Async buffer not initialized".
  tl::expected<void, std::string> finish_slot_processing(std::size_t slot) const;
  // Segments the threads' logs took beyond their first because the controller was behind.
  std::uint64_t log_segments_made() const;

  // The statistics text and the JSON report, read from the store under its lock, after every
  // entry logged before the call has been applied (requests still queued are not). A poisoned store logs WARN "failed to print stats" / "failed
  // to write JSON report" with error "Failed to acquire lock on time buffer" and writes nothing.
  void print_stats(std::string_view label, std::optional<std::string_view> output_path,
                   std::uint64_t exclude_frames) const;
  void write_json_report(const GraphEdges& edges, std::string_view output_path, std::uint64_t exclude_frames) const;
  // Runs `read` on the store as the reports do (after the logs are applied); false, and nothing
  // read, when the store is poisoned or absent.
  bool read_store(const std::function<void(const TimeBuffer&)>& read) const;

 private:
  // WARN "failed to send timing request - controller may have shut down".
  static void warn_send_failed();
  TimeBufferManager(std::unique_ptr<AsyncTimeBuffer> async_buffer, bool use_rdtsc)
      : async_buffer_(std::move(async_buffer)), use_rdtsc_(use_rdtsc) {}

  std::unique_ptr<AsyncTimeBuffer> async_buffer_;
  bool use_rdtsc_;
};

}  // namespace quarn_core::time_buffer
