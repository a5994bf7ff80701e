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
// Without a failure text nothing is logged. Returns whether `read` ran.
template <class Read>
bool read_logged_store(const AsyncTimeBuffer* async_buffer, std::string_view failure, Read&& read) {
  if (async_buffer == nullptr) {
    if (!failure.empty()) {
      QUARN_LOG(base::Level::Warn, kFrontTarget, std::string(failure), {{"error", "Async buffer not initialized"}});
    }
    return false;
  }
  auto guard = async_buffer->buffer()->lock();
  if (guard.poisoned()) {
    { auto released = std::move(guard); }
    if (!failure.empty()) {
      QUARN_LOG(base::Level::Warn, kFrontTarget, std::string(failure),
                {{"error", "Failed to acquire lock on time buffer"}});
    }
    return false;
  }
  async_buffer->shared().drain(*guard, false);
  read(*guard);
  return true;
}

}  // namespace

namespace {

// Applies one request under the store's lock. Returns false for Shutdown.
void apply_request(TimingRequest& request, TimeBuffer& store) {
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

// How often the controller reads the threads' logs while no request comes.
constexpr std::chrono::microseconds kLogPace{100};

// A read that found at least this many entries is followed at once by the next: the run writes
// faster than one read a pace folds.
constexpr std::size_t kBusyRead = 1024;

void controller_loop(base::Receiver<TimingRequest>& requests, const SharedTimeBuffer& buffer, TimingShared* shared) {
  std::size_t last_read = 0;
  for (;;) {
    std::optional<TimingRequest> next;
    if (shared == nullptr) {
      auto got = requests.recv();
      if (!got) break;  // every sender is gone
      next = std::move(*got);
    } else {
      const auto now = base::ChannelClock::now();
      auto got = requests.recv_deadline(last_read >= kBusyRead ? now : now + kLogPace);
      if (got) {
        next = std::move(*got);
      } else if (got.error() == base::RecvTimeoutError::Disconnected) {
        break;
      }
    }
    if (next && std::holds_alternative<TimingRequest::Shutdown>(next->request)) break;

    CloseOnUnwind close_on_unwind(requests);
    auto guard = buffer->lock();
    if (guard.poisoned()) {
      // Dropped silently; a FinishSlot caller sees its reply end go. The logs are emptied so
      // that they do not grow.
      if (shared != nullptr) shared->discard();
      continue;
    }
    if (shared != nullptr) last_read = shared->drain(*guard, true);
    if (next) apply_request(*next, *guard);
  }
  close_queue(requests);
}

}  // namespace

void run_timing_controller(base::Receiver<TimingRequest> requests, SharedTimeBuffer buffer) {
  controller_loop(requests, buffer, nullptr);
}

void run_timing_controller(base::Receiver<TimingRequest> requests, SharedTimeBuffer buffer,
                           std::shared_ptr<TimingShared> shared) {
  // However the controller ends (shutdown, a closed queue, a fatal error in the store), the front
  // learns it before the queue's end is released.
  struct MarkEnded {
    TimingShared& shared;
    ~MarkEnded() { shared.mark_ended(); }
  } mark{*shared};
  controller_loop(requests, buffer, shared.get());
}

// ---- TimingShared -------------------------------------------------------------------------------

std::uint64_t TimingShared::next_serial() noexcept {
  static std::atomic<std::uint64_t> serial{0};
  return serial.fetch_add(1, std::memory_order_relaxed) + 1;
}

TimingShared::TimingShared(std::size_t total_slots, bool use_rdtsc)
    : TimingShared(next_serial(), total_slots, use_rdtsc) {}

TimingShared::TimingShared(std::uint64_t serial, std::size_t total_slots, bool use_rdtsc)
    : logs(serial),
      names(serial),
      serial_(serial),
      use_rdtsc_(use_rdtsc),
      slots_(total_slots),
      clocks_(std::make_unique<SlotClock[]>(total_slots)),
      node_names_(std::make_unique<std::atomic<std::uint32_t>[]>(std::size_t{1} << 16)),
      pending_(total_slots),
      applied_(total_slots, 0) {
  for (std::size_t i = 0; i < total_slots; ++i) clocks_[i].start.store(kNoStart, std::memory_order_relaxed);
}

std::uint32_t TimingShared::worker_index_slow(std::uint64_t worker_id) {
  std::uint32_t index = 0;
  {
    std::lock_guard lock(workers_mutex_);
    while (index < worker_ids_.size() && worker_ids_[index] != worker_id) ++index;
    if (index == worker_ids_.size()) worker_ids_.push_back(worker_id);
  }
  detail::tl_workers[worker_id % detail::tl_workers.size()] = detail::CachedWorker{serial_, worker_id, index};
  return index;
}

const detail::ThreadFiling& TimingShared::filing_slow(std::uint64_t worker_id) {
  detail::ThreadFiling& f = detail::tl_filing;
  f = detail::ThreadFiling{serial_, &logs.mine(), worker_id, worker_index(worker_id)};
  return f;
}

void TimingShared::help_fold() {
  if (!store_ || ended()) return;
  auto guard = store_->try_lock();
  if (!guard || guard->poisoned()) return;
  (void)drain(**guard, false);
}

std::uint64_t TimingShared::encode(TimeStamp stamp) const noexcept {
  if (stamp.kind() == TimeStamp::Kind::Rdtsc) return stamp.cycles();
  return static_cast<std::uint64_t>(stamp.instant_secs()) * 1'000'000'000ULL + stamp.instant_nanos();
}

TimeStamp TimingShared::decode(std::uint64_t raw) const noexcept {
  if (use_rdtsc_) return TimeStamp::rdtsc(raw);
  return TimeStamp::instant(static_cast<std::int64_t>(raw / 1'000'000'000ULL),
                            static_cast<std::uint32_t>(raw % 1'000'000'000ULL));
}

TimingShared::EntryList& TimingShared::pending_list(std::size_t slot, std::uint64_t epoch) {
  Epochs& epochs = pending_[slot];
  auto it = epochs.end();
  while (it != epochs.begin() && std::prev(it)->epoch >= epoch) --it;
  if (it != epochs.end() && it->epoch == epoch) return it->entries;
  EntryList list;
  if (!spare_lists_.empty()) {
    list = std::move(spare_lists_.back());
    spare_lists_.pop_back();
  }
  return epochs.insert(it, Pending{epoch, std::move(list)})->entries;
}

std::size_t TimingShared::read_logs(TimeBuffer& store, std::vector<Close>& seen, bool controller) {
  // The list of the last entry's slot and epoch: a log holds runs of entries of one frame (the
  // tasks a worker ran of it one after another), which go to one list without a lookup each.
  // Lists are only erased by apply_close, after this read, and a slot's lists move only when a
  // list of that slot is added (which sets the last list anew).
  std::uint32_t last_slot = UINT32_MAX;
  std::uint32_t last_epoch = 0;
  EntryList* last_list = nullptr;
  const std::size_t frame_slots = store.frame_slots();
  const auto lookup = [this](std::uint32_t id) -> const std::string& { return name_of(id); };
  std::size_t read = 0;
  logs.for_each([&](detail::EntryLog& log, std::size_t index) {
    read += log.read([&](const detail::LogEntry& e) {
      if (e.name < detail::LogEntry::kFirstKind) [[likely]] {
        std::uint64_t nanos = e.nanos;
        std::uint32_t worker = e.worker;
        if (worker & detail::LogEntry::kCycles) {
          nanos = cycles_to_nanos(nanos);
          worker &= ~detail::LogEntry::kCycles;
        }
        if (e.slot == last_slot && e.epoch == last_epoch) [[likely]] {
          last_list->push_back(TimeBuffer::IdEntry{nanos, worker_of(worker), e.name});
        } else if (e.slot < frame_slots) {
          last_list = &pending_list(e.slot, widen(e.slot, e.epoch));
          last_list->push_back(TimeBuffer::IdEntry{nanos, worker_of(worker), e.name});
          last_slot = e.slot;
          last_epoch = e.epoch;
        } else {
          store.add_step_time(e.slot, e.name, nanos, lookup);
        }
        return true;
      }
      if (e.name == detail::LogEntry::kClose) {
        seen.push_back(Close{e.slot, widen(e.slot, e.epoch), e.nanos});
        return true;
      }
      if (!controller) return false;  // misuse is the controller's to meet: it ends the controller, not a reader
      switch (e.name) {
        case detail::LogEntry::kBadStart: store.start_slot_processing_with_time(e.slot, decode(e.nanos)); break;
        case detail::LogEntry::kBadFinish: (void)store.finish_slot_processing_with_time(e.slot, decode(0)); break;
        default: store.start_slot_processing_with_time(static_cast<std::size_t>(e.nanos), decode(0)); break;  // fatal
      }
      return true;
    });
    if (const AfterLogRead hook = after_log_read_.load(std::memory_order_acquire)) [[unlikely]]
      hook(after_log_read_arg_.load(std::memory_order_relaxed), index);
  });
  return read;
}

void TimingShared::apply_close(TimeBuffer& store, const Close& close) {
  const bool fold = store.close_measured(close.slot, Duration::from_nanos(close.nanos));
  applied_[close.slot] = std::max(applied_[close.slot], close.epoch + 1);
  if (close.slot >= store.frame_slots()) return;
  // The frame's entries: those of its epoch (and of earlier ones, which nothing closes any more);
  // later epochs belong to the slot's next frames.
  Epochs& epochs = pending_[close.slot];
  std::size_t done = 0;
  const auto lookup = [this](std::uint32_t id) -> const std::string& { return name_of(id); };
  for (; done < epochs.size() && epochs[done].epoch <= close.epoch; ++done) {
    EntryList& list = epochs[done].entries;
    if (fold) store.fold_entries(list, lookup);
    list.clear();
    if (spare_lists_.size() < kSpareLists) spare_lists_.push_back(std::move(list));
  }
  epochs.erase(epochs.begin(), epochs.begin() + static_cast<std::ptrdiff_t>(done));
}

std::size_t TimingShared::drain(TimeBuffer& store, bool controller) {
  // A close is applied after a read of every log that began after it was seen: every entry
  // written before the close (on any thread) is then in. Reading again until a read meets no new
  // close keeps what is carried to the next drain small; a close met by the last read waits for
  // the next drain's first read.
  std::vector<Close> ready;
  std::size_t read = 0;
  for (int round = 0; round < 4; ++round) {
    ready.swap(carried_);
    seen_.clear();
    read += read_logs(store, seen_, controller);
    for (const Close& c : ready) apply_close(store, c);
    ready.clear();
    carried_.swap(seen_);
    if (carried_.empty()) break;
  }
  return read;
}

void TimingShared::discard() {
  logs.for_each([](detail::EntryLog& log, std::size_t) { log.read([](const detail::LogEntry&) { return true; }); });
  carried_.clear();
  for (auto& p : pending_) p.clear();
}

void TimingShared::mark_ended() noexcept {
  {
    std::lock_guard lock(ended_mutex_);
    ended_.store(true, std::memory_order_release);
  }
  ended_cv_.notify_all();
}

void TimingShared::wait_ended() {
  std::unique_lock lock(ended_mutex_);
  ended_cv_.wait(lock, [&] { return ended_.load(std::memory_order_acquire); });
}

// ---- AsyncTimeBuffer ----------------------------------------------------------------------------

AsyncTimeBuffer::AsyncTimeBuffer(std::size_t total_slots, std::size_t system_slots, bool use_rdtsc,
                                 std::uint64_t warmup_frames)
    : AsyncTimeBuffer(base::unbounded<TimingRequest>(), total_slots, system_slots, use_rdtsc, warmup_frames) {}

AsyncTimeBuffer::AsyncTimeBuffer(Channel channel, std::size_t total_slots, std::size_t system_slots, bool use_rdtsc,
                                 std::uint64_t warmup_frames)
    : sender_(std::move(channel.first)),
      buffer_(std::make_shared<base::PoisonMutex<TimeBuffer>>(std::in_place, total_slots, system_slots, use_rdtsc,
                                                              warmup_frames)),
      shared_(std::make_shared<TimingShared>(total_slots, use_rdtsc)) {
  base::Receiver<TimingRequest> receiver = std::move(channel.second);
  shared_->set_store(buffer_);

  base::ThreadOptions options;
  options.stack_size = kControllerStackSize;
  options.on_fatal = base::OnFatal::Report;
  auto thread = base::Thread::spawn(std::move(options),
                                    [requests = std::move(receiver), store = buffer_, shared = shared_]() mutable {
                                      run_timing_controller(std::move(requests), std::move(store), std::move(shared));
                                    });
  if (!thread) base::fatal("failed to spawn thread: {}", thread.error());
  controller_ = std::move(*thread);
}

AsyncTimeBuffer::~AsyncTimeBuffer() { shutdown(); }

bool AsyncTimeBuffer::add_task_time_async(std::size_t slot, std::string_view task_name, std::uint64_t worker_id,
                                          Duration duration) {
  const u128 ns = duration.as_nanos();
  return shared_->add_entry(slot, shared_->names.intern(task_name), worker_id,
                            ns > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(ns));
}

bool AsyncTimeBuffer::start_slot_processing_async(std::size_t slot, TimeStamp stamp) {
  TimingShared& sh = *shared_;
  if (sh.ended()) [[unlikely]]
    return false;
  if (slot < sh.slots() && stamp.kind() == (sh.use_rdtsc() ? TimeStamp::Kind::Rdtsc : TimeStamp::Kind::Instant))
      [[likely]] {
    sh.clock(slot).start.store(sh.encode(stamp), std::memory_order_release);
    return true;
  }
  // Out of range, or a stamp of the other kind: the store refuses it and the controller ends, as
  // with any misuse.
  detail::LogEntry e{};
  if (slot < sh.slots()) {
    e.slot = static_cast<std::uint32_t>(slot);
    e.name = detail::LogEntry::kBadStart;
    e.nanos = sh.encode(stamp);
  } else {
    e.name = detail::LogEntry::kOutOfRange;
    e.nanos = slot;
  }
  sh.push(e);
  return true;
}

tl::expected<void, std::string> AsyncTimeBuffer::finish_slot_processing_async(std::size_t slot, TimeStamp stamp) {
  TimingShared& sh = *shared_;
  if (sh.ended()) return tl::make_unexpected(std::string("Failed to send request - controller may have shut down"));
  detail::LogEntry e{};
  const std::uint64_t start =
      slot < sh.slots() ? sh.clock(slot).start.exchange(TimingShared::kNoStart, std::memory_order_acq_rel)
                        : TimingShared::kNoStart;
  if (start == TimingShared::kNoStart) [[unlikely]] {
    // Out of range, never started or already finished: the store refuses it, which ends the
    // controller; the caller learns it as a lost answer.
    if (slot < sh.slots()) {
      e.slot = static_cast<std::uint32_t>(slot);
      e.name = detail::LogEntry::kBadFinish;
    } else {
      e.name = detail::LogEntry::kOutOfRange;
      e.nanos = slot;
    }
    sh.push(e);
    sh.wait_ended();
    return tl::make_unexpected(std::string("Failed to receive response from controller"));
  }
  e.slot = static_cast<std::uint32_t>(slot);
  e.name = detail::LogEntry::kClose;
  e.epoch = static_cast<std::uint32_t>(sh.clock(slot).epoch.fetch_add(1, std::memory_order_acq_rel));
  const u128 ns = stamp.duration_since(sh.decode(start)).as_nanos();
  e.nanos = ns > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(ns);
  sh.push(e);
  return {};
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
  if (async_buffer_ && async_buffer_->add_task_time_async(slot, task_name, worker_id, duration)) [[likely]]
    return;
  QUARN_LOG(base::Level::Warn, kBufferTarget, "failed to send timing request - controller may have shut down");
}

void TimeBufferManager::add_node_time(std::size_t slot, std::uint16_t node, std::string_view task_name,
                                      std::uint64_t worker_id, Duration duration) const {
  const u128 ns = duration.as_nanos();
  add_node_nanos(slot, node, task_name, worker_id, ns > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(ns));
}

void TimeBufferManager::warn_send_failed() {
  QUARN_LOG(base::Level::Warn, kBufferTarget, "failed to send timing request - controller may have shut down");
}

void TimeBufferManager::start_slot_processing(std::size_t slot) const {
  const TimeStamp stamp = TimeStamp::now(use_rdtsc_);
  if (async_buffer_ && async_buffer_->start_slot_processing_async(slot, stamp)) return;
  QUARN_LOG(base::Level::Warn, kBufferTarget, "failed to send timing request - controller may have shut down");
}

tl::expected<void, std::string> TimeBufferManager::finish_slot_processing(std::size_t slot) const {
  const TimeStamp stamp = TimeStamp::now(use_rdtsc_);  // the frame ends here, not when the controller gets to it
  if (!async_buffer_) return tl::make_unexpected(std::string("Async buffer not initialized"));
  return async_buffer_->finish_slot_processing_async(slot, stamp);
}

std::uint64_t TimeBufferManager::log_segments_made() const {
  return async_buffer_ ? async_buffer_->shared().logs.segments_made() : 0;
}

void TimeBufferManager::print_stats(std::string_view label, std::optional<std::string_view> output_path,
                                    std::uint64_t exclude_frames) const {
  (void)read_logged_store(async_buffer_.get(), "failed to print stats",
             [&](const TimeBuffer& store) { store.print_stats(label, output_path, exclude_frames); });
}

void TimeBufferManager::write_json_report(const GraphEdges& edges, std::string_view output_path,
                                          std::uint64_t exclude_frames) const {
  (void)read_logged_store(async_buffer_.get(), "failed to write JSON report",
             [&](const TimeBuffer& store) { store.write_json_report(edges, output_path, exclude_frames); });
}

}  // namespace quarn_core::time_buffer

namespace quarn_core::time_buffer {

bool TimeBufferManager::read_store(const std::function<void(const TimeBuffer&)>& read) const {
  return read_logged_store(async_buffer_.get(), {}, read);
}

}  // namespace quarn_core::time_buffer
