#pragma once
// The measuring threads' side of the timing front: one log per thread, written by that thread
// alone and read by whoever holds the store's lock (the controller, or a report entry).
//
// A log is a chain of fixed segments of `LogEntry`. Writing an entry is a store into the current
// segment and one release store of the entry count: no lock, no allocation, no wait. A writer
// that fills its segment goes on in a fresh one: one the reader gave back after reading it, or,
// when none is back yet (the reader is behind: a descheduled controller, a burst), a new one,
// counted in `segments_made`. Nothing is dropped and nothing waits. Segments given back are kept
// for the writer, so a log's memory is that of the most segments it ever had in flight at once
// (for a steady run, the entries of a few controller periods) and stays there: it does not grow
// with the length of the run.
//
// Task names go into the log as ids of the front's `NameTable`, interned once per name and
// thread; the reader resolves them only when it meets a name the store has not seen.

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace quarn_core::time_buffer::detail {

// One entry of a log: 24 bytes, three to a 64-byte line and a half.
struct LogEntry {
  // Name ids at or above these mark the other kinds of entries.
  static constexpr std::uint32_t kClose = 0xFFFF'FFFFu;      // a slot measurement closed: epoch, nanos
  static constexpr std::uint32_t kBadFinish = 0xFFFF'FFFEu;  // a finish of a slot not started
  static constexpr std::uint32_t kBadStart = 0xFFFF'FFFDu;   // a start with a stamp of the other kind: nanos = stamp
  static constexpr std::uint32_t kOutOfRange = 0xFFFF'FFFCu;  // a start, task or finish of a slot out of range: nanos = slot
  static constexpr std::uint32_t kFirstKind = kOutOfRange;

  std::uint64_t nanos;   // task: its duration; close: the measurement's duration
  std::uint32_t name;    // task: the name id; otherwise one of the kinds above
  std::uint32_t epoch;   // the slot's closed measurements when the entry was made, mod 2^32 (see the front)
  std::uint32_t slot;    // below the front's slot count (kOutOfRange carries the slot in nanos)
  std::uint32_t worker;  // task: the worker's index in the front's worker table, with kCycles
  // Set in `worker`: `nanos` holds time-stamp-counter cycles, which the reader converts.
  static constexpr std::uint32_t kCycles = 0x8000'0000u;
};
static_assert(sizeof(LogEntry) == 24);
static_assert(std::is_trivially_default_constructible_v<LogEntry>);

// A growable list of trivially copyable items whose push is a store and an increment, inline;
// only the growth (doubling) is a call. Cleared lists keep their storage.
template <class T>
class PushList {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  PushList() = default;
  PushList(PushList&& other) noexcept
      : items_(std::move(other.items_)), size_(std::exchange(other.size_, 0)), cap_(std::exchange(other.cap_, 0)) {}
  PushList& operator=(PushList&& other) noexcept {
    items_ = std::move(other.items_);
    size_ = std::exchange(other.size_, 0);
    cap_ = std::exchange(other.cap_, 0);
    return *this;
  }

  void push_back(const T& item) {
    if (size_ == cap_) [[unlikely]]
      grow();
    items_[size_++] = item;
  }
  void clear() noexcept { size_ = 0; }
  std::size_t size() const noexcept { return size_; }
  const T* begin() const noexcept { return items_.get(); }
  const T* end() const noexcept { return items_.get() + size_; }
  operator std::span<const T>() const noexcept { return {items_.get(), size_}; }

 private:
  void grow() {
    const std::size_t cap = cap_ == 0 ? 64 : 2 * cap_;
    std::unique_ptr<T[]> items(new T[cap]);
    if (size_ > 0) std::memcpy(items.get(), items_.get(), size_ * sizeof(T));
    items_ = std::move(items);
    cap_ = cap;
  }
  std::unique_ptr<T[]> items_;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

class EntryLog {
 public:
  static constexpr std::size_t kSegmentEntries = 2048;  // 48 KiB

  EntryLog() : head_(new Segment), tail_(head_) {}
  ~EntryLog() {
    for (Segment* s = head_; s != nullptr;) delete std::exchange(s, s->next.load(std::memory_order_relaxed));
    for (Segment* s = spares_.load(std::memory_order_relaxed); s != nullptr;) {
      delete std::exchange(s, s->next.load(std::memory_order_relaxed));
    }
    for (Segment* s = free_; s != nullptr;) delete std::exchange(s, s->next.load(std::memory_order_relaxed));
  }
  EntryLog(const EntryLog&) = delete;
  EntryLog& operator=(const EntryLog&) = delete;

  // Writer: the owning thread only.
  void push(const LogEntry& entry) noexcept {
    append(entry);
    publish(1);
  }
  // Writer: stores an entry that no reader sees until `publish` counts it.
  void append(const LogEntry& entry) noexcept {
    if (tail_used_ == kSegmentEntries) [[unlikely]]
      next_segment();
    tail_->items[tail_used_++] = entry;
  }
  // Writer: appends copies of `proto` with `nanos` from `values`, as many of the `n` as the
  // current segment holds (taking a new one first when it is full); returns how many. Unpublished,
  // like append.
  std::size_t append_values(const LogEntry& proto, const std::uint64_t* values, std::size_t n) noexcept {
    if (tail_used_ == kSegmentEntries) [[unlikely]]
      next_segment();
    const std::size_t k = std::min(n, kSegmentEntries - tail_used_);
    LogEntry* out = tail_->items.data() + tail_used_;
    for (std::size_t i = 0; i < k; ++i) {
      out[i] = proto;
      out[i].nanos = values[i];
    }
    tail_used_ += k;
    return k;
  }
  // Writer: makes the `n` entries appended last readable.
  void publish(std::size_t n) noexcept {
    written_.store(written_.load(std::memory_order_relaxed) + n, std::memory_order_release);
  }

  // Reader: one at a time (the store's lock). Calls `f` on every entry written before the call
  // and not read yet, in write order, until `f` returns false: that entry stays unread.
  // Returns the entries read.
  template <class F>
  std::size_t read(F&& f) {
    const std::uint64_t available = written_.load(std::memory_order_acquire);
    const std::uint64_t first = read_;
    while (read_ < available) {
      if (head_used_ == kSegmentEntries) {
        Segment* next = head_->next.load(std::memory_order_acquire);
        give_back(std::exchange(head_, next));
        head_used_ = 0;
      }
      if (!f(head_->items[head_used_])) break;
      ++head_used_;
      ++read_;
    }
    return static_cast<std::size_t>(read_ - first);
  }

  // Writer: whether the next push needs a segment and none has been given back.
  bool needs_new_segment() const noexcept {
    return tail_used_ == kSegmentEntries && free_ == nullptr && spares_.load(std::memory_order_relaxed) == nullptr;
  }

  // Segments made beyond the first because the reader was behind; read from any thread.
  std::uint64_t segments_made() const noexcept { return segments_made_.load(std::memory_order_relaxed); }
  std::thread::id owner() const noexcept { return owner_; }

 private:
  struct Segment {
    std::array<LogEntry, kSegmentEntries> items;  // left unwritten until used
    std::atomic<Segment*> next{nullptr};
  };

  void next_segment() {
    if (free_ == nullptr) free_ = spares_.exchange(nullptr, std::memory_order_acquire);
    Segment* s = free_;
    if (s == nullptr) {
      s = new Segment;
      segments_made_.fetch_add(1, std::memory_order_relaxed);
    } else {
      free_ = s->next.load(std::memory_order_relaxed);
      s->next.store(nullptr, std::memory_order_relaxed);
    }
    tail_->next.store(s, std::memory_order_release);
    tail_ = s;
    tail_used_ = 0;
  }
  // Onto the stack the writer takes whole (so no segment is taken twice: no ABA).
  void give_back(Segment* s) noexcept {
    Segment* top = spares_.load(std::memory_order_relaxed);
    do {
      s->next.store(top, std::memory_order_relaxed);
    } while (!spares_.compare_exchange_weak(top, s, std::memory_order_release, std::memory_order_relaxed));
  }

  // Reader's side.
  Segment* head_;
  std::size_t head_used_ = 0;
  std::uint64_t read_ = 0;
  // Writer's side, on lines of its own.
  alignas(64) Segment* tail_;
  std::size_t tail_used_ = 0;
  Segment* free_ = nullptr;  // given back, taken from `spares_` by the writer
  std::atomic<std::uint64_t> written_{0};
  alignas(64) std::atomic<Segment*> spares_{nullptr};
  std::atomic<std::uint64_t> segments_made_{0};
  const std::thread::id owner_ = std::this_thread::get_id();
};

struct CachedName {
  std::uint64_t serial = 0;  // 0: empty (fronts count from 1)
  const char* data = nullptr;
  const std::string* text = nullptr;
  std::uint32_t id = 0;
};
inline thread_local std::array<CachedName, 64> tl_names{};

struct CachedWorker {
  std::uint64_t serial = 0;  // 0: empty
  std::uint64_t id = 0;
  std::uint32_t index = 0;
};
inline thread_local std::array<CachedWorker, 4> tl_workers{};

class EntryLog;
// What a thread files task entries of one front with: its log and its worker id's index, found
// once (the front's serial tells whose they are).
struct ThreadFiling {
  std::uint64_t serial = 0;  // 0: empty
  EntryLog* log = nullptr;
  std::uint64_t worker_id = 0;
  std::uint32_t worker = 0;
};
inline thread_local ThreadFiling tl_filing{};

struct MyLog {
  std::uint64_t serial = 0;
  EntryLog* log = nullptr;
};
inline thread_local std::array<MyLog, 4> tl_logs{};
inline thread_local std::size_t tl_logs_next = 0;

// Task names by id, for one front. Interning takes a lock the first time a thread meets a name
// (a per-thread cache answers after that); names are never removed, so a reference stays valid
// for the table's life.
class NameTable {
 public:
  explicit NameTable(std::uint64_t serial) : serial_(serial) {}

  std::uint32_t intern(std::string_view name) {
    CachedName& c = tl_names[(reinterpret_cast<std::uintptr_t>(name.data()) >> 3 ^ name.size()) % tl_names.size()];
    if (c.serial == serial_ && c.data == name.data() && c.text->size() == name.size() && *c.text == name) [[likely]]
      return c.id;
    std::lock_guard lock(mutex_);
    auto it = ids_.find(name);
    if (it == ids_.end()) {
      const std::string& stored = names_.emplace_back(name);
      it = ids_.emplace(std::string_view(stored), static_cast<std::uint32_t>(names_.size() - 1)).first;
    }
    c = CachedName{serial_, name.data(), &names_[it->second], it->second};
    return it->second;
  }

  const std::string& name(std::uint32_t id) const {
    std::lock_guard lock(mutex_);
    return names_.at(id);
  }

 private:
  const std::uint64_t serial_;
  mutable std::mutex mutex_;
  std::deque<std::string> names_;
  absl::flat_hash_map<std::string_view, std::uint32_t> ids_;
};

// Every thread's log for one front. A thread finds its own through a small per-thread cache;
// the first entry of a thread (per front) registers a log. The logs form a list that only grows
// at its end: a registering thread links its log under a lock that registrants alone take, and a
// reader walks the list without it, so a thread's first entry never waits for a reader's pass.
class TimingLogs {
 public:
  explicit TimingLogs(std::uint64_t serial) : serial_(serial) {}
  ~TimingLogs() {
    for (Node* n = head_.load(std::memory_order_relaxed); n != nullptr;) {
      delete std::exchange(n, n->next.load(std::memory_order_relaxed));
    }
  }
  TimingLogs(const TimingLogs&) = delete;
  TimingLogs& operator=(const TimingLogs&) = delete;

  EntryLog& mine() {
    for (const MyLog& m : tl_logs) {
      if (m.serial == serial_) [[likely]]
        return *m.log;
    }
    return register_mine();
  }

  // Calls `f` on every log registered before the walk reaches its place, with its position, in
  // registration order (the caller holds the store's lock: it is the one reader).
  template <class F>
  void for_each(F&& f) {
    std::size_t i = 0;
    for (Node* n = head_.load(std::memory_order_acquire); n != nullptr; n = n->next.load(std::memory_order_acquire)) {
      f(n->log, i++);
    }
  }

  std::uint64_t segments_made() const {
    std::uint64_t n = 0;
    for (const Node* l = head_.load(std::memory_order_acquire); l != nullptr;
         l = l->next.load(std::memory_order_acquire)) {
      n += l->log.segments_made();
    }
    return n;
  }

 private:
  struct Node {
    EntryLog log;  // made by the thread that registers it: its owner
    std::atomic<Node*> next{nullptr};
  };

  EntryLog& register_mine() {
    EntryLog* log = nullptr;
    {
      std::lock_guard lock(mutex_);
      const auto me = std::this_thread::get_id();
      for (Node* n = head_.load(std::memory_order_relaxed); n != nullptr && log == nullptr;
           n = n->next.load(std::memory_order_relaxed)) {
        if (n->log.owner() == me) log = &n->log;
      }
      if (log == nullptr) {
        Node* added = new Node;
        // Published whole: a reader that finds the link finds the log constructed.
        (tail_ == nullptr ? head_ : tail_->next).store(added, std::memory_order_release);
        tail_ = added;
        log = &added->log;
      }
    }
    tl_logs[tl_logs_next++ % tl_logs.size()] = MyLog{serial_, log};
    return *log;
  }

  const std::uint64_t serial_;
  std::mutex mutex_;  // registrants only
  std::atomic<Node*> head_{nullptr};
  Node* tail_ = nullptr;  // under mutex_
};

}  // namespace quarn_core::time_buffer::detail
