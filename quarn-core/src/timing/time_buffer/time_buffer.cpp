#include "timing/time_buffer/time_buffer.hpp"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "base/fatal.hpp"
#include "base/log.hpp"

namespace quarn_core::time_buffer {

namespace {

constexpr std::string_view kFrontTarget = "quarn_core::time_buffer";
constexpr std::string_view kBufferTarget = "quarn_core::time_buffer::buffer";
constexpr std::size_t kControllerStackSize = 2 * 1024 * 1024;

// Drops the controller's end of the queue. It is the only receiver, so the channel disconnects:
// later sends fail at once, and every request still queued is released. Releasing a FinishSlot
// drops its reply end, which wakes its caller with an error. The moved-from handle left behind
// is only destroyed.
void close_queue(base::Receiver<TimingRequest>& requests) {
  base::Receiver<TimingRequest> dropped(std::move(requests));
}

// Closes the queue when the current request is being unwound by a fatal error. Declared after the
// request, it runs before the request (and its reply end) is destroyed, so that a caller woken by
// the dropped reply already finds the queue closed.
class CloseOnUnwind {
 public:
  explicit CloseOnUnwind(base::Receiver<TimingRequest>& requests)
      : requests_(requests), exceptions_(std::uncaught_exceptions()) {}
  ~CloseOnUnwind() {
    if (std::uncaught_exceptions() > exceptions_) close_queue(requests_);
  }
  CloseOnUnwind(const CloseOnUnwind&) = delete;
  CloseOnUnwind& operator=(const CloseOnUnwind&) = delete;

 private:
  base::Receiver<TimingRequest>& requests_;
  int exceptions_;
};

// Runs `read` on the store under its lock. Without a store, or with a poisoned one, it logs WARN
// `failure` with the reason as its error field and reads nothing.
template <class Read>
void read_store(const AsyncTimeBuffer* async_buffer, std::string_view failure, Read&& read) {
  if (async_buffer == nullptr) {
    QUARN_LOG(base::Level::Warn, kFrontTarget, std::string(failure), {{"error", "Async buffer not initialized"}});
    return;
  }
  auto guard = async_buffer->buffer()->lock();
  if (guard.poisoned()) {
    { auto released = std::move(guard); }
    QUARN_LOG(base::Level::Warn, kFrontTarget, std::string(failure),
              {{"error", "Failed to acquire lock on time buffer"}});
    return;
  }
  read(*guard);
}

}  // namespace

void run_timing_controller(base::Receiver<TimingRequest> requests, SharedTimeBuffer buffer) {
  for (;;) {
    auto next = requests.recv();
    if (!next) break;  // every sender is gone
    TimingRequest request = std::move(*next);
    if (std::holds_alternative<TimingRequest::Shutdown>(request.request)) break;

    CloseOnUnwind close_on_unwind(requests);
    auto guard = buffer->lock();
    if (guard.poisoned()) continue;  // dropped silently; a FinishSlot caller sees its reply end go
    TimeBuffer& store = *guard;
    std::visit(
        [&store](auto& r) {
          using R = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<R, TimingRequest::AddTaskTime>) {
            store.add_task_time(r.slot, std::move(r.task_name), r.worker_id, r.duration);
          } else if constexpr (std::is_same_v<R, TimingRequest::StartSlot>) {
            store.start_slot_processing_with_time(r.slot, r.stamp);
          } else if constexpr (std::is_same_v<R, TimingRequest::FinishSlot>) {
            // Answered under the lock; a caller that no longer waits is simply not there.
            (void)r.reply.send(store.finish_slot_processing_with_time(r.slot, r.stamp));
          }
        },
        request.request);
  }
  close_queue(requests);
}

// ---- AsyncTimeBuffer ----------------------------------------------------------------------------

AsyncTimeBuffer::AsyncTimeBuffer(std::size_t total_slots, std::size_t system_slots, bool use_rdtsc,
                                 std::uint64_t warmup_frames)
    : AsyncTimeBuffer(base::unbounded<TimingRequest>(), total_slots, system_slots, use_rdtsc, warmup_frames) {}

AsyncTimeBuffer::AsyncTimeBuffer(Channel channel, std::size_t total_slots, std::size_t system_slots, bool use_rdtsc,
                                 std::uint64_t warmup_frames)
    : sender_(std::move(channel.first)),
      buffer_(std::make_shared<base::PoisonMutex<TimeBuffer>>(std::in_place, total_slots, system_slots, use_rdtsc,
                                                              warmup_frames)) {
  base::Receiver<TimingRequest> receiver = std::move(channel.second);

  base::ThreadOptions options;
  options.stack_size = kControllerStackSize;
  options.on_fatal = base::OnFatal::Report;
  auto thread = base::Thread::spawn(std::move(options), [requests = std::move(receiver), store = buffer_]() mutable {
    run_timing_controller(std::move(requests), std::move(store));
  });
  if (!thread) base::fatal("failed to spawn thread: {}", thread.error());
  controller_ = std::move(*thread);
}

AsyncTimeBuffer::~AsyncTimeBuffer() { shutdown(); }

bool AsyncTimeBuffer::add_task_time_async(std::size_t slot, std::string task_name, std::uint64_t worker_id,
                                          Duration duration) {
  return sender_.send(TimingRequest{TimingRequest::AddTaskTime{slot, std::move(task_name), worker_id, duration}})
      .has_value();
}

bool AsyncTimeBuffer::start_slot_processing_async(std::size_t slot, TimeStamp stamp) {
  return sender_.send(TimingRequest{TimingRequest::StartSlot{slot, stamp}}).has_value();
}

tl::expected<SlotStats, std::string> AsyncTimeBuffer::finish_slot_processing_async(std::size_t slot, TimeStamp stamp) {
  auto [reply_sender, reply] = base::oneshot<SlotStats>();
  if (!sender_.send(TimingRequest{TimingRequest::FinishSlot{slot, stamp, std::move(reply_sender)}})) {
    return tl::make_unexpected(std::string("Failed to send request - controller may have shut down"));
  }
  auto stats = reply.recv();
  if (!stats) return tl::make_unexpected(std::string("Failed to receive response from controller"));
  return std::move(*stats);
}

void AsyncTimeBuffer::shutdown() {
  if (!controller_) return;
  if (!sender_.send(TimingRequest{TimingRequest::Shutdown{}})) {
    QUARN_LOG(base::Level::Warn, kBufferTarget, "failed to send shutdown request");
  }
  base::Thread controller = std::move(*controller_);
  controller_.reset();
  if (!controller.join()) {
    QUARN_LOG(base::Level::Warn, kBufferTarget, "controller thread panicked during shutdown");
  }
}

// ---- TimeBufferManager --------------------------------------------------------------------------

TimeBufferManager TimeBufferManager::new_async(std::size_t total_slots, std::size_t system_slots, bool use_rdtsc,
                                               std::uint64_t warmup_frames) {
  return TimeBufferManager(std::make_unique<AsyncTimeBuffer>(total_slots, system_slots, use_rdtsc, warmup_frames),
                           use_rdtsc);
}

void TimeBufferManager::add_task_time(std::size_t slot, std::string_view task_name, std::uint64_t worker_id,
                                      Duration duration) const {
  if (async_buffer_ && async_buffer_->add_task_time_async(slot, std::string(task_name), worker_id, duration)) return;
  QUARN_LOG(base::Level::Warn, kBufferTarget, "failed to send timing request - controller may have shut down");
}

void TimeBufferManager::start_slot_processing(std::size_t slot) const {
  const TimeStamp stamp = TimeStamp::now(use_rdtsc_);
  if (async_buffer_ && async_buffer_->start_slot_processing_async(slot, stamp)) return;
  QUARN_LOG(base::Level::Warn, kBufferTarget, "failed to send timing request - controller may have shut down");
}

tl::expected<SlotStats, std::string> TimeBufferManager::finish_slot_processing(std::size_t slot) const {
  const TimeStamp stamp = TimeStamp::now(use_rdtsc_);  // the frame ends here, not when the controller gets to it
  if (!async_buffer_) return tl::make_unexpected(std::string("Async buffer not initialized"));
  return async_buffer_->finish_slot_processing_async(slot, stamp);
}

void TimeBufferManager::print_stats(std::string_view label, std::optional<std::string_view> output_path,
                                    std::uint64_t exclude_frames) const {
  read_store(async_buffer_.get(), "failed to print stats",
             [&](const TimeBuffer& store) { store.print_stats(label, output_path, exclude_frames); });
}

void TimeBufferManager::write_json_report(const GraphEdges& edges, std::string_view output_path,
                                          std::uint64_t exclude_frames) const {
  read_store(async_buffer_.get(), "failed to write JSON report",
             [&](const TimeBuffer& store) { store.write_json_report(edges, output_path, exclude_frames); });
}

}  // namespace quarn_core::time_buffer
