#pragma once
// Channels between threads.
//
//   auto [tx, rx] = unbounded<T>();          auto [tx, rx] = bounded<T>(capacity);
//   auto [reply_tx, reply_rx] = oneshot<T>();
//
// Sender<T> and Receiver<T> are copyable handles to one multi-producer, multi-consumer channel;
// every copy counts as one more sender or receiver. The channel is disconnected for senders once
// the last receiver is gone: a send then fails and gives the value back, and the messages still
// queued are released at once (so that, say, a reply sender inside a queued request is dropped
// and its waiting caller wakes). It is disconnected for receivers once the last sender is gone
// and the queue has been emptied: a receive then reports Disconnected. All member functions of a
// handle may be called from many threads at once through the same handle. A moved-from handle may
// only be destroyed or assigned to.
//
// Order: an unbounded channel keeps one global FIFO order. A message whose send returned before
// another send started (on any thread, e.g. ordered by a release/acquire edge) is received first.
// A bounded channel gives the same order among the sends that did not have to wait for room.
//
// Why our own queues: moodycamel's ConcurrentQueue has no order across producers, and
// atomic_queue rounds the capacity up to a power of two with a floor of thousands of cells,
// needs default-constructible elements and has no closed state. The channel needs the exact
// capacity (a full queue is observable: senders block, callers count drops), any movable
// element, and a disconnect mark that a send observes atomically with claiming its cell.
// So both flavours are small lock-free queues of the well-known designs:
//   bounded:   a ring of stamped cells (Vyukov's bounded MPMC queue), the disconnect mark in the
//              tail index;
//   unbounded: a linked list of blocks of 31 cells with a head and a tail index (each index
//              claimed by CAS, which gives the global order); a consumed block is kept as a
//              spare for the next one, so a steady stream allocates nothing.
// The unbounded channel also promises (the custom scheduler's wake-up protocol relies on it): a
// send's claim of its cell is a seq_cst read-modify-write of the tail, and a try_recv that
// reports Empty has read the tail with a seq_cst load after its caller's earlier operations.
// Send and try_recv take no lock. Waiting threads park on a futex word of their own, a WakeWord
// (std::atomic::wait of libstdc++ 12 shares hashed waiter pools and has no deadline; a futex
// with an absolute CLOCK_MONOTONIC deadline is exact and cheap) after registering in the
// channel's waiter list; the waker side reads one atomic flag after publishing and takes the
// list's lock only when a thread is registered. A waiter re-checks the queue after registering,
// so a message published between its check and its sleep is never missed.

#include <tl/expected.hpp>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/futex.hpp"
#include "base/spin.hpp"
#include "base/wake_word.hpp"

namespace quarn_core::base {

enum class TrySendError { Full, Disconnected };
enum class RecvError { Disconnected };
enum class TryRecvError { Empty, Disconnected };
enum class RecvTimeoutError { Timeout, Disconnected };

using ChannelClock = std::chrono::steady_clock;

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;

namespace detail {

// One blocked operation of one thread parks on a base::WakeWord that starts kAsleep and ends
// once: cancelled by the waiter itself (after a re-check or at its deadline: kAwake) or claimed
// by a waker with the operation's index as tag (kClaimed + i).
using WaitContext = WakeWord;

// The threads blocked on one side of a channel. notify() wakes one of them (selecting it), so a
// message wakes one waiter rather than all; disconnect() wakes them all. A registered context
// stays alive until its thread has unregistered it, and selecting happens under the lock that
// unregister() takes, so a waker never touches a context that is gone.
class Waker {
 public:
  Waker() = default;
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  void register_waiter(WaitContext* cx, std::uint32_t operation);
  void unregister(WaitContext* cx) noexcept;
  // Called after publishing a change; the seq_cst load pairs with the seq_cst store in
  // register_waiter and the seq_cst index loads of the waiter's re-check.
  void notify() noexcept {
    if (!empty_.load(std::memory_order_seq_cst)) notify_slow();
  }
  void disconnect() noexcept;
  std::size_t waiting() const noexcept;  // registered contexts (tests use it as a sync point)

 private:
  struct Entry {
    WaitContext* cx;
    std::uint32_t operation;
  };
  void notify_slow() noexcept;

  alignas(kCacheLine) std::atomic<bool> empty_{true};
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

enum class PushStatus { Ok, Full, Disconnected };
enum class PopStatus { Ok, Empty, Disconnected };

template <class T>
struct CellStorage {
  alignas(T) unsigned char bytes[sizeof(T)];
  T* get() noexcept { return std::launder(reinterpret_cast<T*>(bytes)); }
};

// ---- bounded: a ring of stamped cells ---------------------------------------------------------
// head and tail hold { lap | mark | index }: index below mark_bit, the disconnect mark at
// mark_bit (tail only), the lap count from one_lap upwards. A cell's stamp tells whose turn it
// is: stamp == tail means free for that send, stamp == head + 1 means full for that receive.
template <class T>
class ArrayQueue {
 public:
  explicit ArrayQueue(std::size_t capacity)
      : cap_(capacity),
        mark_bit_(std::bit_ceil(capacity + 1)),
        one_lap_(mark_bit_ * 2),
        cells_(std::make_unique<Cell[]>(capacity)) {
    for (std::size_t i = 0; i < cap_; ++i) cells_[i].stamp.store(i, std::memory_order_relaxed);
  }
  ArrayQueue(const ArrayQueue&) = delete;
  ArrayQueue& operator=(const ArrayQueue&) = delete;

  ~ArrayQueue() {
    std::size_t head = head_.load(std::memory_order_relaxed);
    for (std::size_t n = len(); n > 0; --n) {
      const std::size_t index = head & (mark_bit_ - 1);
      cells_[index].value.get()->~T();
      head = index + 1 < cap_ ? head + 1 : (head & ~(one_lap_ - 1)) + one_lap_;
    }
  }

  std::size_t capacity() const noexcept { return cap_; }

  // Moves from `value` only on Ok.
  PushStatus push(T& value) noexcept {
    Backoff backoff;
    std::size_t tail = tail_.load(std::memory_order_relaxed);
    for (;;) {
      if (tail & mark_bit_) return PushStatus::Disconnected;
      const std::size_t index = tail & (mark_bit_ - 1);
      const std::size_t lap = tail & ~(one_lap_ - 1);
      Cell& cell = cells_[index];
      const std::size_t stamp = cell.stamp.load(std::memory_order_acquire);
      if (tail == stamp) {
        const std::size_t new_tail = index + 1 < cap_ ? tail + 1 : lap + one_lap_;
        if (tail_.compare_exchange_weak(tail, new_tail, std::memory_order_seq_cst, std::memory_order_relaxed)) {
          ::new (static_cast<void*>(cell.value.bytes)) T(std::move(value));
          cell.stamp.store(tail + 1, std::memory_order_release);
          return PushStatus::Ok;
        }
        backoff.spin();
      } else if (stamp + one_lap_ == tail + 1) {
        // The cell still holds last lap's message: full, unless a receive is freeing it.
        const std::size_t head = head_.load(std::memory_order_seq_cst);
        if (head + one_lap_ == tail) return PushStatus::Full;
        backoff.spin();
        tail = tail_.load(std::memory_order_relaxed);
      } else {
        backoff.snooze();
        tail = tail_.load(std::memory_order_relaxed);
      }
    }
  }

  PopStatus pop(std::optional<T>& out) noexcept {
    Backoff backoff;
    std::size_t head = head_.load(std::memory_order_relaxed);
    for (;;) {
      const std::size_t index = head & (mark_bit_ - 1);
      const std::size_t lap = head & ~(one_lap_ - 1);
      Cell& cell = cells_[index];
      const std::size_t stamp = cell.stamp.load(std::memory_order_acquire);
      if (head + 1 == stamp) {
        const std::size_t new_head = index + 1 < cap_ ? head + 1 : lap + one_lap_;
        if (head_.compare_exchange_weak(head, new_head, std::memory_order_seq_cst, std::memory_order_relaxed)) {
          T* p = cell.value.get();
          out.emplace(std::move(*p));
          p->~T();
          cell.stamp.store(head + one_lap_, std::memory_order_release);
          return PopStatus::Ok;
        }
        backoff.spin();
      } else if (stamp == head) {
        // Not written yet: empty, unless a send has claimed the cell and is writing it.
        const std::size_t tail = tail_.load(std::memory_order_seq_cst);
        if ((tail & ~mark_bit_) == head) {
          return (tail & mark_bit_) ? PopStatus::Disconnected : PopStatus::Empty;
        }
        backoff.spin();
        head = head_.load(std::memory_order_relaxed);
      } else {
        backoff.snooze();
        head = head_.load(std::memory_order_relaxed);
      }
    }
  }

  // True when this call set the mark.
  bool disconnect() noexcept { return (tail_.fetch_or(mark_bit_, std::memory_order_seq_cst) & mark_bit_) == 0; }
  bool is_disconnected() const noexcept { return (tail_.load(std::memory_order_seq_cst) & mark_bit_) != 0; }
  bool is_empty() const noexcept {
    const std::size_t head = head_.load(std::memory_order_seq_cst);
    const std::size_t tail = tail_.load(std::memory_order_seq_cst);
    return (tail & ~mark_bit_) == head;
  }
  bool is_full() const noexcept {
    const std::size_t tail = tail_.load(std::memory_order_seq_cst);
    const std::size_t head = head_.load(std::memory_order_seq_cst);
    return head + one_lap_ == (tail & ~mark_bit_);
  }
  std::size_t len() const noexcept {
    for (;;) {
      const std::size_t tail = tail_.load(std::memory_order_seq_cst);
      const std::size_t head = head_.load(std::memory_order_seq_cst);
      if (tail_.load(std::memory_order_seq_cst) != tail) continue;
      const std::size_t hix = head & (mark_bit_ - 1);
      const std::size_t tix = tail & (mark_bit_ - 1);
      if (hix < tix) return tix - hix;
      if (hix > tix) return cap_ - hix + tix;
      return (tail & ~mark_bit_) == head ? 0 : cap_;
    }
  }

 private:
  struct Cell {
    std::atomic<std::size_t> stamp{0};
    CellStorage<T> value;
  };

  const std::size_t cap_;
  const std::size_t mark_bit_;
  const std::size_t one_lap_;
  const std::unique_ptr<Cell[]> cells_;
  alignas(kCacheLine) std::atomic<std::size_t> head_{0};
  alignas(kCacheLine) std::atomic<std::size_t> tail_{0};
};

// ---- unbounded: a linked list of blocks ---------------------------------------------------------
// Indexes advance by 2 (bit 0 is a mark) over laps of 32 positions: offsets 0..30 are the cells
// of one block, offset 31 is the transition to the next block. The tail's mark means
// disconnected; the head's mark means "the tail is in a later block" (no need to read the tail).
template <class T>
class ListQueue {
 public:
  ListQueue() {
    Block* first = new Block;
    head_.block.store(first, std::memory_order_relaxed);
    tail_.block.store(first, std::memory_order_relaxed);
  }
  ListQueue(const ListQueue&) = delete;
  ListQueue& operator=(const ListQueue&) = delete;

  ~ListQueue() {
    std::size_t head = head_.index.load(std::memory_order_relaxed) & ~kMarkBit;
    const std::size_t tail = tail_.index.load(std::memory_order_relaxed) & ~kMarkBit;
    Block* block = head_.block.load(std::memory_order_relaxed);
    while (head != tail) {
      const std::size_t offset = (head >> kShift) % kLap;
      if (offset < kBlockCap) {
        block->cells[offset].value.get()->~T();
      } else {
        Block* next = block->next.load(std::memory_order_relaxed);
        delete block;
        block = next;
      }
      head += std::size_t{1} << kShift;
    }
    delete block;
    delete spare_.load(std::memory_order_relaxed);
  }

  // Moves from `value` only on Ok. May throw std::bad_alloc (then nothing was sent).
  PushStatus push(T& value) {
    std::size_t sent = 0;
    return push_n(&value, 1, sent);
  }

  // Sends values[0], values[1], ... in this order, as consecutive messages: the cells of one
  // block are claimed with one compare-exchange of the tail for as many values as the block has
  // room for. `sent` counts the values moved from (and sent); Ok once all n are sent,
  // Disconnected when the channel was disconnected before the rest. May throw std::bad_alloc
  // (then the values from `sent` on were not sent).
  PushStatus push_n(T* values, std::size_t n, std::size_t& sent) {
    Backoff backoff;
    std::size_t tail = tail_.index.load(std::memory_order_acquire);
    Block* block = tail_.block.load(std::memory_order_acquire);
    Block* next_block = nullptr;
    while (sent < n) {
      if (tail & kMarkBit) {
        recycle(next_block);
        return PushStatus::Disconnected;
      }
      const std::size_t offset = (tail >> kShift) % kLap;
      if (offset == kBlockCap) {
        // Another send is linking in the next block.
        backoff.snooze();
        tail = tail_.index.load(std::memory_order_acquire);
        block = tail_.block.load(std::memory_order_acquire);
        continue;
      }
      const std::size_t count = std::min(n - sent, kBlockCap - offset);
      const bool takes_last = offset + count == kBlockCap;
      // The send that takes the last cell links in the next block: have it ready beforehand.
      if (takes_last && next_block == nullptr) next_block = take_block();

      const std::size_t new_tail = tail + (count << kShift);
      // seq_cst: the claim of the cells is the point where the messages count as sent (the
      // channel's one global order; see the top for what callers rely on).
      if (tail_.index.compare_exchange_weak(tail, new_tail, std::memory_order_seq_cst, std::memory_order_acquire)) {
        if (takes_last) {
          tail_.block.store(next_block, std::memory_order_release);
          // fetch_add, not store: keeps a disconnect mark set meanwhile.
          tail_.index.fetch_add(std::size_t{1} << kShift, std::memory_order_release);
          block->next.store(next_block, std::memory_order_release);
          next_block = nullptr;
        }
        for (std::size_t i = 0; i < count; ++i) {
          Cell& cell = block->cells[offset + i];
          ::new (static_cast<void*>(cell.value.bytes)) T(std::move(values[sent + i]));
          // fetch_or, not store: a receive freeing the block may have set DESTROY already.
          cell.state.fetch_or(kWrite, std::memory_order_release);
        }
        sent += count;
        if (sent == n) break;
        // The rest goes to the next block.
        backoff.reset();
        tail = tail_.index.load(std::memory_order_acquire);
        block = tail_.block.load(std::memory_order_acquire);
        continue;
      }
      block = tail_.block.load(std::memory_order_acquire);
      backoff.spin();
    }
    recycle(next_block);
    return PushStatus::Ok;
  }

  PopStatus pop(std::optional<T>& out) noexcept {
    return pop_some(1, [&](T&& value) { out.emplace(std::move(value)); });
  }

  // Takes up to `max` (at least 1) consecutive messages with one claim of the head: about half of
  // those it sees sent in the head's block, rounded up (all of them when max is 1), never past
  // that block's end. Passes them to `take(T&&)` oldest first; Ok when it took any. Work
  // stealing takes a share of another thread's queue this way in one claim. Empty and
  // Disconnected as for pop, with the same seq_cst look at the tail before Empty.
  template <class F>
  PopStatus pop_some(std::size_t max, F&& take) noexcept {
    Backoff backoff;
    std::size_t head = head_.index.load(std::memory_order_acquire);
    Block* block = head_.block.load(std::memory_order_acquire);
    for (;;) {
      const std::size_t offset = (head >> kShift) % kLap;
      if (offset == kBlockCap) {
        // Another receive is moving the head to the next block.
        backoff.snooze();
        head = head_.index.load(std::memory_order_acquire);
        block = head_.block.load(std::memory_order_acquire);
        continue;
      }
      // Cells of this block claimed by sends from the head on; with the head's mark the tail is
      // in a later block, and so is every cell to the block's end.
      std::size_t sent = kBlockCap - offset;
      bool mark = (head & kMarkBit) != 0;
      if (!mark) {
        // A tail seen before that lies beyond the head says the head's cell is claimed, without
        // reading the tail's line, which the sends keep taking over.
        std::size_t tail = head_.tail_hint.load(std::memory_order_relaxed);
        if ((head >> kShift) >= (tail >> kShift)) {
          // seq_cst: Empty is reported only after a seq_cst load of the tail (see the top).
          tail = tail_.index.load(std::memory_order_seq_cst);
          if ((head >> kShift) == (tail >> kShift)) {
            return (tail & kMarkBit) ? PopStatus::Disconnected : PopStatus::Empty;
          }
          head_.tail_hint.store(tail & ~kMarkBit, std::memory_order_relaxed);
        }
        mark = (head >> kShift) / kLap != (tail >> kShift) / kLap;
        // In the head's lap the tail lies at most at the block's transition (offset kBlockCap).
        if (!mark) sent = (tail >> kShift) - (head >> kShift);
      }
      const std::size_t count = max <= 1 ? 1 : std::min(max, (sent + 1) / 2);
      std::size_t new_head = (head & ~kMarkBit) + (count << kShift);
      if (mark) new_head |= kMarkBit;
      if (head_.index.compare_exchange_weak(head, new_head, std::memory_order_seq_cst, std::memory_order_acquire)) {
        if (offset + count == kBlockCap) {
          Block* next = block->wait_next();
          std::size_t next_index = (new_head & ~kMarkBit) + (std::size_t{1} << kShift);
          if (next->next.load(std::memory_order_relaxed) != nullptr) next_index |= kMarkBit;
          head_.block.store(next, std::memory_order_release);
          head_.index.store(next_index, std::memory_order_release);
        }
        // Oldest first, each cell as a single receive takes it: a claimed cell that a freeing
        // receive marked DESTROY continues the freeing (it then stops at the next cell of this
        // claim, still unread, and that cell's turn continues it), and the receive of the
        // block's last cell, always the last of its claim, starts it once every earlier cell of
        // the claim is marked read.
        for (std::size_t i = offset; i < offset + count; ++i) {
          Cell& cell = block->cells[i];
          cell.wait_write();
          T* p = cell.value.get();
          take(std::move(*p));
          p->~T();
          // READ is set with fetch_add: it is set once per cell, by its one receive, so that
          // equals fetch_or, and it is one locked add where a fetch_or whose old value is needed
          // is a compare-exchange loop.
          if (i + 1 == kBlockCap) {
            destroy_block(block, 0);
          } else if (cell.state.fetch_add(kRead, std::memory_order_acq_rel) & kDestroy) {
            destroy_block(block, i + 1);
          }
        }
        return PopStatus::Ok;
      }
      block = head_.block.load(std::memory_order_acquire);
      backoff.spin();
    }
  }

  bool disconnect() noexcept { return (tail_.index.fetch_or(kMarkBit, std::memory_order_seq_cst) & kMarkBit) == 0; }
  bool is_disconnected() const noexcept { return (tail_.index.load(std::memory_order_seq_cst) & kMarkBit) != 0; }
  bool is_empty() const noexcept {
    const std::size_t head = head_.index.load(std::memory_order_seq_cst);
    const std::size_t tail = tail_.index.load(std::memory_order_seq_cst);
    return (head >> kShift) == (tail >> kShift);
  }
  std::size_t len() const noexcept {
    for (;;) {
      std::size_t tail = tail_.index.load(std::memory_order_seq_cst);
      std::size_t head = head_.index.load(std::memory_order_seq_cst);
      if (tail_.index.load(std::memory_order_seq_cst) != tail) continue;
      tail &= ~kMarkBit;
      head &= ~kMarkBit;
      // An index at a block transition counts as the start of the next block.
      if (((tail >> kShift) & (kLap - 1)) == kLap - 1) tail += std::size_t{1} << kShift;
      if (((head >> kShift) & (kLap - 1)) == kLap - 1) head += std::size_t{1} << kShift;
      const std::size_t lap = (head >> kShift) / kLap;
      tail -= (lap * kLap) << kShift;
      head -= (lap * kLap) << kShift;
      tail >>= kShift;
      head >>= kShift;
      return tail - head - tail / kLap;
    }
  }

 private:
  static constexpr std::size_t kShift = 1;
  static constexpr std::size_t kMarkBit = 1;
  static constexpr std::size_t kLap = 32;
  static constexpr std::size_t kBlockCap = kLap - 1;
  static constexpr std::size_t kWrite = 1;
  static constexpr std::size_t kRead = 2;
  static constexpr std::size_t kDestroy = 4;

  // A cell of a large message gets a line pair of its own: a send writing one cell and a
  // receive reading its neighbour would otherwise pull the same line back and forth (the cost
  // showed in profiles of the schedulers' job queues, four threads on one queue). Small
  // messages stay packed.
  static constexpr std::size_t kCellAlign = sizeof(CellStorage<T>) + sizeof(std::size_t) > kCacheLine / 4
                                                ? kCacheLine
                                                : alignof(std::size_t);
  struct alignas(std::max(kCellAlign, alignof(CellStorage<T>))) Cell {
    std::atomic<std::size_t> state{0};
    CellStorage<T> value;
    void wait_write() const noexcept {
      Backoff backoff;
      while ((state.load(std::memory_order_acquire) & kWrite) == 0) backoff.snooze();
    }
  };
  struct Block {
    std::atomic<Block*> next{nullptr};
    Cell cells[kBlockCap];
    Block* wait_next() const noexcept {
      Backoff backoff;
      for (;;) {
        if (Block* n = next.load(std::memory_order_acquire)) return n;
        backoff.snooze();
      }
    }
  };
  struct alignas(kCacheLine) Position {
    std::atomic<std::size_t> index{0};
    std::atomic<Block*> block{nullptr};
    // Head only: a value the tail had (without its mark), kept on the head's line for the
    // receives. The tail only grows, so a head below it has its cell claimed by a send. Racing
    // receives may store an older value: any value the tail once had will do.
    std::atomic<std::size_t> tail_hint{0};
  };

  Block* take_block() {
    if (Block* b = spare_.exchange(nullptr, std::memory_order_acquire)) return b;
    return new Block;
  }
  // Keeps one fully consumed (or unused) block for the next transition.
  void recycle(Block* b) noexcept {
    if (b == nullptr) return;
    b->next.store(nullptr, std::memory_order_relaxed);
    for (Cell& s : b->cells) s.state.store(0, std::memory_order_relaxed);
    delete spare_.exchange(b, std::memory_order_acq_rel);
  }
  void destroy_block(Block* b, std::size_t start) noexcept {
    // The last cell needs no check: its receive is the one that started the freeing.
    for (std::size_t i = start; i + 1 < kBlockCap; ++i) {
      Cell& s = b->cells[i];
      if ((s.state.load(std::memory_order_acquire) & kRead) == 0 &&
          (s.state.fetch_or(kDestroy, std::memory_order_acq_rel) & kRead) == 0) {
        return;  // that cell's receive will go on
      }
    }
    recycle(b);
  }

  Position head_;
  Position tail_;
  alignas(kCacheLine) std::atomic<Block*> spare_{nullptr};
};

// ---- the channel ---------------------------------------------------------------------------------
template <class T>
class Chan {
 public:
  explicit Chan(std::in_place_type_t<ListQueue<T>> tag) : queue_(tag) {}
  Chan(std::in_place_type_t<ArrayQueue<T>> tag, std::size_t capacity) : queue_(tag, capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  template <class F>
  decltype(auto) with_queue(F&& f) {
    if (auto* a = std::get_if<ArrayQueue<T>>(&queue_)) return f(*a);
    return f(*std::get_if<ListQueue<T>>(&queue_));
  }
  template <class F>
  decltype(auto) with_queue(F&& f) const {
    if (auto* a = std::get_if<ArrayQueue<T>>(&queue_)) return f(*a);
    return f(*std::get_if<ListQueue<T>>(&queue_));
  }
  bool is_bounded() const noexcept { return queue_.index() == 0; }

  PushStatus try_send(T& value) {
    const PushStatus s = with_queue([&](auto& q) { return q.push(value); });
    if (s == PushStatus::Ok) recv_waker_.notify();
    return s;
  }

  // Unbounded: the values in one go (see ListQueue::push_n); bounded: one send after the other,
  // each waiting for room. `sent` counts the values sent.
  PushStatus send_n(T* values, std::size_t n, std::size_t& sent) {
    PushStatus s = PushStatus::Ok;
    if (auto* list = std::get_if<ListQueue<T>>(&queue_)) {
      const std::size_t before = sent;
      try {
        s = list->push_n(values, n, sent);
      } catch (...) {
        for (std::size_t i = before; i < sent; ++i) recv_waker_.notify();
        throw;
      }
      // One wake-up per message, as single sends give.
      for (std::size_t i = before; i < sent; ++i) recv_waker_.notify();
      return s;
    }
    while (sent < n && (s = send(values[sent])) == PushStatus::Ok) ++sent;
    return s;
  }

  PopStatus try_recv(std::optional<T>& out) noexcept {
    if (auto* a = std::get_if<ArrayQueue<T>>(&queue_)) {
      const PopStatus s = a->pop(out);
      if (s == PopStatus::Ok) send_waker_.notify();
      return s;
    }
    return std::get_if<ListQueue<T>>(&queue_)->pop(out);
  }

  // Blocks while full; returns Ok or Disconnected.
  PushStatus send(T& value) {
    auto* array = std::get_if<ArrayQueue<T>>(&queue_);
    if (array == nullptr) return try_send(value);  // unbounded: never full
    for (;;) {
      Backoff backoff;
      for (;;) {
        const PushStatus s = try_send(value);
        if (s != PushStatus::Full) return s;
        if (backoff.is_completed()) break;
        backoff.snooze();
      }
      WaitContext cx(WaitContext::kAsleep);
      send_waker_.register_waiter(&cx, 0);
      if (!array->is_full() || array->is_disconnected()) cx.cancel_sleep();
      cx.wait();
      send_waker_.unregister(&cx);
    }
  }

  // Blocks until a message, disconnection or the deadline (null: none); Empty means timed out.
  PopStatus recv(std::optional<T>& out, const ChannelClock::time_point* deadline) {
    for (;;) {
      Backoff backoff;
      for (;;) {
        const PopStatus s = try_recv(out);
        if (s != PopStatus::Empty) return s;
        if (backoff.is_completed()) break;
        backoff.snooze();
      }
      if (deadline != nullptr && ChannelClock::now() >= *deadline) return PopStatus::Empty;
      WaitContext cx(WaitContext::kAsleep);
      recv_waker_.register_waiter(&cx, 0);
      if (ready_for_recv()) cx.cancel_sleep();
      cx.wait(deadline);
      recv_waker_.unregister(&cx);
    }
  }

  bool ready_for_recv() const noexcept {
    return with_queue([](const auto& q) { return !q.is_empty() || q.is_disconnected(); });
  }
  std::size_t len() const noexcept {
    return with_queue([](const auto& q) { return q.len(); });
  }

  void disconnect_senders() noexcept {
    if (with_queue([](auto& q) { return q.disconnect(); })) recv_waker_.disconnect();
  }
  // Also releases every message still queued: nobody can receive them any more.
  void disconnect_receivers() noexcept {
    if (!with_queue([](auto& q) { return q.disconnect(); })) return;
    send_waker_.disconnect();
    with_queue([](auto& q) {
      std::optional<T> drop;
      while (q.pop(drop) == PopStatus::Ok) drop.reset();
    });
  }

  Waker& recv_waker() noexcept { return recv_waker_; }
  Waker& send_waker() noexcept { return send_waker_; }

  std::atomic<std::size_t> senders{1};
  std::atomic<std::size_t> receivers{1};
  std::atomic<bool> destroy{false};

 private:
  std::variant<ArrayQueue<T>, ListQueue<T>> queue_;
  Waker recv_waker_;  // receivers waiting for a message
  Waker send_waker_;  // senders waiting for room (bounded only)
};

template <class T>
struct ChannelAccess;

// One-shot reply: one value, one sender, one receiver.
template <class T>
struct OneshotState {
  static constexpr std::uint32_t kEmpty = 0;
  static constexpr std::uint32_t kFull = 1;
  static constexpr std::uint32_t kTaken = 2;
  static constexpr std::uint32_t kSenderGone = 3;
  static constexpr std::uint32_t kReceiverGone = 4;

  std::atomic<std::uint32_t> state{kEmpty};
  std::atomic<std::uint32_t> refs{2};
  CellStorage<T> value;

  void release() noexcept {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
};

}  // namespace detail

// ---- handles -------------------------------------------------------------------------------------

template <class T>
class Sender {
 public:
  Sender(const Sender& other) noexcept : chan_(other.chan_) {
    if (chan_ != nullptr) chan_->senders.fetch_add(1, std::memory_order_relaxed);
  }
  Sender(Sender&& other) noexcept : chan_(std::exchange(other.chan_, nullptr)) {}
  Sender& operator=(const Sender& other) noexcept {
    Sender copy(other);
    std::swap(chan_, copy.chan_);
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      chan_ = std::exchange(other.chan_, nullptr);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Blocks while a bounded channel is full. Fails, giving the value back, once no receiver is
  // left. May throw std::bad_alloc (unbounded: a new block), then nothing was sent.
  tl::expected<void, T> send(T value) const {
    if (chan_->send(value) == detail::PushStatus::Ok) return {};
    return tl::unexpected<T>(std::move(value));
  }

  // Sends values[0], values[1], ... in this order; on an unbounded channel in one go (the
  // messages sit next to each other in the queue, with one claim per block of cells). Moves from
  // every value sent and returns their count: values.size(), or fewer once no receiver is left
  // (the values from the count on were not moved from). Blocks on a full bounded channel as
  // send() does. May throw std::bad_alloc (unbounded: a new block); the values sent before it
  // stay sent.
  std::size_t send_all(std::span<T> values) const {
    std::size_t sent = 0;
    (void)chan_->send_n(values.data(), values.size(), sent);
    return sent;
  }

  tl::expected<void, std::pair<TrySendError, T>> try_send(T value) const {
    switch (chan_->try_send(value)) {
      case detail::PushStatus::Ok: return {};
      case detail::PushStatus::Full:
        return tl::unexpected(std::pair<TrySendError, T>(TrySendError::Full, std::move(value)));
      case detail::PushStatus::Disconnected: break;
    }
    return tl::unexpected(std::pair<TrySendError, T>(TrySendError::Disconnected, std::move(value)));
  }

 private:
  template <class U>
  friend struct detail::ChannelAccess;
  explicit Sender(detail::Chan<T>* chan) noexcept : chan_(chan) {}

  void release() noexcept {
    if (chan_ == nullptr) return;
    detail::Chan<T>* chan = std::exchange(chan_, nullptr);
    if (chan->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      chan->disconnect_senders();
      if (chan->destroy.exchange(true, std::memory_order_acq_rel)) delete chan;
    }
  }

  detail::Chan<T>* chan_;
};

template <class T>
class Receiver {
 public:
  Receiver(const Receiver& other) noexcept : chan_(other.chan_) {
    if (chan_ != nullptr) chan_->receivers.fetch_add(1, std::memory_order_relaxed);
  }
  Receiver(Receiver&& other) noexcept : chan_(std::exchange(other.chan_, nullptr)) {}
  Receiver& operator=(const Receiver& other) noexcept {
    Receiver copy(other);
    std::swap(chan_, copy.chan_);
    return *this;
  }
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      chan_ = std::exchange(other.chan_, nullptr);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // Blocks until a message arrives; Disconnected once no sender is left and the queue is empty.
  tl::expected<T, RecvError> recv() const {
    std::optional<T> out;
    if (chan_->recv(out, nullptr) == detail::PopStatus::Ok) return std::move(*out);
    return tl::unexpected(RecvError::Disconnected);
  }

  tl::expected<T, TryRecvError> try_recv() const noexcept {
    std::optional<T> out;
    switch (chan_->try_recv(out)) {
      case detail::PopStatus::Ok: return std::move(*out);
      case detail::PopStatus::Empty: return tl::unexpected(TryRecvError::Empty);
      case detail::PopStatus::Disconnected: break;
    }
    return tl::unexpected(TryRecvError::Disconnected);
  }

  // Like recv(), but gives up with Timeout once `deadline` has passed (a deadline in the past
  // still takes a message that is already queued).
  tl::expected<T, RecvTimeoutError> recv_deadline(ChannelClock::time_point deadline) const {
    std::optional<T> out;
    switch (chan_->recv(out, &deadline)) {
      case detail::PopStatus::Ok: return std::move(*out);
      case detail::PopStatus::Empty: return tl::unexpected(RecvTimeoutError::Timeout);
      case detail::PopStatus::Disconnected: break;
    }
    return tl::unexpected(RecvTimeoutError::Disconnected);
  }

  // Messages queued at the moment (a snapshot under concurrent use).
  std::size_t len() const noexcept { return chan_->len(); }
  bool empty() const noexcept { return len() == 0; }

 private:
  template <class U>
  friend struct detail::ChannelAccess;
  explicit Receiver(detail::Chan<T>* chan) noexcept : chan_(chan) {}

  void release() noexcept {
    if (chan_ == nullptr) return;
    detail::Chan<T>* chan = std::exchange(chan_, nullptr);
    if (chan->receivers.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      chan->disconnect_receivers();
      if (chan->destroy.exchange(true, std::memory_order_acq_rel)) delete chan;
    }
  }

  detail::Chan<T>* chan_;
};

namespace detail {

template <class T>
struct ChannelAccess {
  static std::pair<Sender<T>, Receiver<T>> make(Chan<T>* chan) noexcept { return {Sender<T>(chan), Receiver<T>(chan)}; }
  static Chan<T>& chan(const Sender<T>& s) noexcept { return *s.chan_; }
  static Chan<T>& chan(const Receiver<T>& r) noexcept { return *r.chan_; }
};

template <class T>
void check_channel_type() {
  static_assert(std::is_nothrow_move_constructible_v<T>, "channel messages must be nothrow move-constructible");
  static_assert(std::is_nothrow_destructible_v<T>, "channel messages must be nothrow destructible");
}

[[noreturn]] void fatal_bad_capacity(std::size_t capacity);

}  // namespace detail

// A channel without a bound: a send never waits.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  detail::check_channel_type<T>();
  return detail::ChannelAccess<T>::make(new detail::Chan<T>(std::in_place_type<detail::ListQueue<T>>));
}

// A channel that holds at most `capacity` messages; a send waits while it is full. A capacity of
// 0 (a rendezvous channel) is not supported: it is a fatal error, as is one above 2^62.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  detail::check_channel_type<T>();
  if (capacity == 0 || capacity > (std::size_t{1} << 62)) detail::fatal_bad_capacity(capacity);
  return detail::ChannelAccess<T>::make(new detail::Chan<T>(std::in_place_type<detail::ArrayQueue<T>>, capacity));
}

// Waits until one of `receivers` has a message or is disconnected and returns its index (the
// lowest such index when several are ready on entry), or nullopt once `deadline` has passed.
// A message sent to any of them ends the wait at once. The wake-up of one message goes to one
// waiting thread, so a caller that is handed an index is expected to receive from it (or poll
// the receivers again) before it waits again. With no receivers it just waits for the deadline.
template <class T>
std::optional<std::size_t> select_ready(std::span<Receiver<T>* const> receivers, ChannelClock::time_point deadline) {
  using detail::WaitContext;
  auto chan = [&](std::size_t i) -> detail::Chan<T>& { return detail::ChannelAccess<T>::chan(*receivers[i]); };
  auto first_ready = [&]() -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      if (chan(i).ready_for_recv()) return i;
    }
    return std::nullopt;
  };
  for (;;) {
    if (auto i = first_ready()) return i;
    if (ChannelClock::now() >= deadline) return std::nullopt;

    WaitContext cx(WaitContext::kAsleep);
    std::size_t registered = 0;
    struct Unregister {
      decltype(chan)& chan_of;
      WaitContext* cx;
      std::size_t& count;
      ~Unregister() {
        for (std::size_t i = 0; i < count; ++i) chan_of(i).recv_waker().unregister(cx);
      }
    } unregister{chan, &cx, registered};
    for (; registered < receivers.size(); ++registered) {
      chan(registered)
          .recv_waker()
          .register_waiter(&cx, static_cast<std::uint32_t>(std::min<std::size_t>(registered, 0x7fff'ffff)));
    }
    if (first_ready()) cx.cancel_sleep();
    const std::uint32_t selected = cx.wait(&deadline);
    if (selected >= WaitContext::kClaimed) {
      const std::size_t i = selected - WaitContext::kClaimed;
      if (i < receivers.size() && chan(i).ready_for_recv()) return i;
    }
  }
}

// ---- one-shot reply --------------------------------------------------------------------------------

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { drop(); }

  // Hands the value over; false (and the value is released) when the receiver is gone or this
  // sender has sent already. Never blocks.
  bool send(T value) {
    using S = detail::OneshotState<T>;
    S* s = std::exchange(state_, nullptr);
    if (s == nullptr) return false;
    bool sent = false;
    if (s->state.load(std::memory_order_acquire) != S::kReceiverGone) {
      ::new (static_cast<void*>(s->value.bytes)) T(std::move(value));
      std::uint32_t expected = S::kEmpty;
      if (s->state.compare_exchange_strong(expected, S::kFull, std::memory_order_acq_rel, std::memory_order_acquire)) {
        futex_wake(s->state);
        sent = true;
      } else {
        s->value.get()->~T();
      }
    }
    s->release();
    return sent;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(detail::OneshotState<T>* s) noexcept : state_(s) {}

  void drop() noexcept {
    using S = detail::OneshotState<T>;
    S* s = std::exchange(state_, nullptr);
    if (s == nullptr) return;
    std::uint32_t expected = S::kEmpty;
    if (s->state.compare_exchange_strong(expected, S::kSenderGone, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
      futex_wake(s->state);
    }
    s->release();
  }

  detail::OneshotState<T>* state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { drop(); }

  // Waits for the value; Disconnected when the sender was dropped without sending (or the value
  // was taken already).
  tl::expected<T, RecvError> recv() {
    using S = detail::OneshotState<T>;
    if (state_ == nullptr) return tl::unexpected(RecvError::Disconnected);
    for (;;) {
      const std::uint32_t st = state_->state.load(std::memory_order_acquire);
      if (st == S::kFull) {
        T* p = state_->value.get();
        T value(std::move(*p));
        p->~T();
        state_->state.store(S::kTaken, std::memory_order_relaxed);
        return value;
      }
      if (st != S::kEmpty) return tl::unexpected(RecvError::Disconnected);
      futex_wait(state_->state, S::kEmpty, nullptr);
    }
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(detail::OneshotState<T>* s) noexcept : state_(s) {}

  void drop() noexcept {
    using S = detail::OneshotState<T>;
    S* s = std::exchange(state_, nullptr);
    if (s == nullptr) return;
    if (s->state.exchange(S::kReceiverGone, std::memory_order_acq_rel) == S::kFull) {
      s->value.get()->~T();
    }
    s->release();
  }

  detail::OneshotState<T>* state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  detail::check_channel_type<T>();
  auto* s = new detail::OneshotState<T>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace quarn_core::base
