#pragma once
// The timing front. Measuring threads (workers, resolution threads, the main thread) never touch
// the timing store: they send their measurements as requests on one unbounded queue with a single
// global order, and one controller thread applies them to the store in that order. Only closing a
// slot measurement waits, for the controller's one-shot reply. At the end of a run the statistics
// text and the JSON report read the store directly under its mutex.
//
//   auto timing = std::make_shared<TimeBufferManager>(TimeBufferManager::new_async(slots + res, res, use_rdtsc));
//   timing->start_slot_processing(slot);
//   timing->add_task_time(slot, "node", WORKER_ID, TimeStamp::now(rdtsc).duration_since(start));  // any thread
//   auto stats = timing->finish_slot_processing(slot);                           // waits for the reply
//
// Releasing the front sends the controller a shutdown request and joins it.

#include <tl/expected.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/channel.hpp"
#include "base/poison_mutex.hpp"
#include "base/thread.hpp"
#include "timing/time_buffer/buffer.hpp"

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

// The asynchronous half of the front: the request queue, the store and the controller thread.
class AsyncTimeBuffer {
 public:
  // Creates the queue and the store and starts the controller: an unnamed thread with a 2 MiB
  // stack, not pinned. Failing to start it is the fatal error "failed to spawn thread: {}".
  AsyncTimeBuffer(std::size_t total_slots, std::size_t system_slots, bool use_rdtsc, std::uint64_t warmup_frames = 0);
  ~AsyncTimeBuffer();
  AsyncTimeBuffer(const AsyncTimeBuffer&) = delete;
  AsyncTimeBuffer& operator=(const AsyncTimeBuffer&) = delete;

  // Each returns false when the controller's end of the queue is gone.
  bool add_task_time_async(std::size_t slot, std::string task_name, std::uint64_t worker_id, Duration duration);
  bool start_slot_processing_async(std::size_t slot, TimeStamp stamp);
  tl::expected<SlotStats, std::string> finish_slot_processing_async(std::size_t slot, TimeStamp stamp);

  // Sends Shutdown and joins the controller, logging a failed send or a failed controller.
  // Runs once; the destructor calls it.
  void shutdown();

  const SharedTimeBuffer& buffer() const noexcept { return buffer_; }

 private:
  using Channel = std::pair<base::Sender<TimingRequest>, base::Receiver<TimingRequest>>;
  AsyncTimeBuffer(Channel channel, std::size_t total_slots, std::size_t system_slots, bool use_rdtsc,
                  std::uint64_t warmup_frames);

  base::Sender<TimingRequest> sender_;
  SharedTimeBuffer buffer_;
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

  // Files one duration; never blocks. When the controller is gone: WARN "failed to send timing
  // request - controller may have shut down" and the duration is dropped.
  void add_task_time(std::size_t slot, std::string_view task_name, std::uint64_t worker_id, Duration duration) const;
  // Stamps now and opens the slot's measurement; never blocks. Same WARN on failure.
  void start_slot_processing(std::size_t slot) const;
  // Stamps now and waits for the controller to close the slot's measurement. Errors:
  // "Failed to send request - controller may have shut down", "Failed to receive response from
  // controller", "Async buffer not initialized".
  tl::expected<SlotStats, std::string> finish_slot_processing(std::size_t slot) const;

  // The statistics text and the JSON report, read from the store under its lock (requests still
  // queued are not applied first). A poisoned store logs WARN "failed to print stats" / "failed
  // to write JSON report" with error "Failed to acquire lock on time buffer" and writes nothing.
  void print_stats(std::string_view label, std::optional<std::string_view> output_path,
                   std::uint64_t exclude_frames) const;
  void write_json_report(const GraphEdges& edges, std::string_view output_path, std::uint64_t exclude_frames) const;

 private:
  TimeBufferManager(std::unique_ptr<AsyncTimeBuffer> async_buffer, bool use_rdtsc)
      : async_buffer_(std::move(async_buffer)), use_rdtsc_(use_rdtsc) {}

  std::unique_ptr<AsyncTimeBuffer> async_buffer_;
  bool use_rdtsc_;
};

}  // namespace quarn_core::time_buffer
