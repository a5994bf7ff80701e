#include "async_recorder.hpp"

#include "base/fatal.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"

// Record queues are moodycamel queues behind a thin sender/receiver pair rather than base
// channels: records of different threads need no common order, the send must be a lock-free
// non-blocking enqueue on every task, and the one channel rule the recorder needs (a send fails
// once the collector is gone) is a single flag. The queue pairs every element hand-over with a
// release store and an acquire load of its tail index, which ThreadSanitizer sees; its extra
// acquire fences (for its optimistic dequeue counters) draw GCC's "not supported with
// -fsanitize=thread" warning, silenced for this header only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include <concurrentqueue.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

namespace quarn_core {

namespace async_recorder_detail {

struct RecordQueue {
  moodycamel::ConcurrentQueue<Record> queue;
  // Cleared when the collector that drains this queue ends.
  std::atomic<bool> receiver_alive{true};
};

}  // namespace async_recorder_detail

namespace {

using async_recorder_detail::RecordQueue;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "quarn_core::async_recorder";
constexpr std::chrono::microseconds kCollectPace{100};
constexpr std::size_t kDrainChunk = 256;

// Published by a stopping collector, taken by write_to_csv. Constant-initialised (no lazy set-up)
// and never destroyed: the last handle of a recorder may go on a thread that nobody waits for (a
// pool thread ending after its pool was released), and its collector then publishes while the
// process exits.
struct FinalRecords {
  std::mutex mutex;
  std::optional<SlotRecords> records;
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

// Creates (or truncates) the file and writes the header and one line per record, slot by slot in
// the map's order. Returns the number of data lines.
tl::expected<std::int64_t, RecordWriteError> write_records(std::string_view path, const SlotRecords& slots) {
  std::string text = "slot,job_id,start_ns,end_ns,worker,task_id,index\n";
  std::int64_t total_written = 0;
  for (const auto& [slot, records] : slots) {
    for (const Record& r : records) {
      fmt::format_to(std::back_inserter(text), "{},{},{},{},{},{},{}\n", r.slot, r.job_id, r.start_ns, r.end_ns,
                     r.worker, r.task_id, r.index);
      ++total_written;
    }
  }
  if (auto written = base::write_file(path, text); !written) {
    const base::FileError& e = written.error();
    if (e.refused_path()) {
      return tl::unexpected(
          RecordWriteError{RecordWriteError::Kind::InvalidInput, 0, std::string(base::kNulInPathMessage)});
    }
    return tl::unexpected(os_error(e.os_error));
  }

  return total_written;
}

}  // namespace

bool RecordSender::send(const Record& record) const noexcept {
  if (!queue_ || !queue_->receiver_alive.load(std::memory_order_acquire)) return false;
  return queue_->queue.enqueue(record);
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
};

std::size_t AsyncRecorder::collect_all_records(std::span<const RecordReceiver> receivers, SlotRecords& slots) {
  std::size_t moved = 0;
  std::array<Record, kDrainChunk> chunk;
  for (const RecordReceiver& receiver : receivers) {
    if (!receiver.queue_) continue;
    auto& queue = receiver.queue_->queue;
    for (;;) {
      const std::size_t n = queue.try_dequeue_bulk(chunk.begin(), chunk.size());
      if (n == 0) break;
      // A queue normally carries records of few slots: look the list up once per run of one slot.
      std::vector<Record>* list = nullptr;
      std::uint64_t list_slot = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const Record& r = chunk[i];
        if (list == nullptr || r.slot != list_slot) {
          list = &slots[r.slot];
          list_slot = r.slot;
        }
        list->push_back(r);
      }
      moved += n;
    }
  }
  return moved;
}

AsyncRecorder::AsyncRecorder(std::size_t queue_count, std::uint64_t interval_ms)
    : control_(std::make_shared<Control>()) {
  std::vector<RecordReceiver> receivers;
  senders_.reserve(queue_count);
  receivers.reserve(queue_count);
  for (std::size_t i = 0; i < queue_count; ++i) {
    auto queue = std::make_shared<RecordQueue>();
    senders_.push_back(RecordSender(queue));
    receivers.push_back(RecordReceiver(std::move(queue)));
  }

  auto body = [control = control_, receivers = std::move(receivers), interval_ms]() mutable {
    // Whatever ends the collector, its queues stop taking records and waiting writers are released.
    struct Finish {
      Control& control;
      std::vector<RecordReceiver>& receivers;
      ~Finish() {
        for (const RecordReceiver& r : receivers) r.queue_->receiver_alive.store(false, std::memory_order_release);
        {
          std::lock_guard lock(control.mutex);
          control.finished = true;
        }
        control.cv.notify_all();
      }
    } finish{*control, receivers};

    SlotRecords slots;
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
  if (control_->collector) {
    // A collector that ended by a fatal error has already reported it.
    (void)control_->collector->join();
    control_->collector.reset();
  }
}

std::optional<RecordSender> AsyncRecorder::sender_for(std::size_t queue) const {
  if (queue >= senders_.size()) return std::nullopt;
  return senders_[queue];
}

tl::expected<void, RecordWriteError> AsyncRecorder::write_to_csv(std::string_view path) const {
  control_->stop.store(true, std::memory_order_release);
  control_->wait_finished();

  std::optional<SlotRecords> taken;
  {
    std::lock_guard lock(FINAL_RECORDS.mutex);
    taken = std::exchange(FINAL_RECORDS.records, std::nullopt);
  }
  if (!taken) {
    QUARN_LOG(base::Level::Debug, kTarget, "no records collected");
    return {};
  }
  if (taken->empty()) {
    QUARN_LOG(base::Level::Debug, kTarget, "no records to write");
    return {};
  }

  auto written = write_records(path, *taken);
  if (!written) {
    // Nothing is lost to a bad path or a full disk: the records go back for another attempt,
    // unless a collector has published newer ones meanwhile.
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

unsigned __int128 record_time_ns(std::chrono::steady_clock::time_point time_base) noexcept {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - time_base).count();
  return ns > 0 ? static_cast<unsigned __int128>(ns) : 0;
}

}  // namespace quarn_core
