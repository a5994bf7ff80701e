/*
 * Exercises the channel library under concurrency: unbounded, bounded and oneshot channels, the
 * select_ready helper and the internal ListQueue. The parameterized suite runs each case on an
 * unbounded channel and on bounded channels of capacity 1, 5 and 64, all built through
 * make_channel. Tracked counts live objects so tests can check that queued, rejected or returned
 * messages are each destroyed. recv_waker and send_waker reach the shared channel through
 * detail::ChannelAccess, and await_waiters spins on them until a thread has registered as a
 * waiter, so the event under test happens while that thread is blocked. Most tests start a
 * Watchdog so that a lost wake-up ends the run instead of hanging it.
 */
#include "base/channel.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <quarn_testing/watchdog.hpp>
#include "base/fatal.hpp"

namespace quarn_core::base {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using quarn_testing::Watchdog;

// Counts live instances, to see that queued messages are released.
struct Tracked {
  // Shared by every test in the process, so each test that counts resets it to 0 first; it is
  // atomic because destructors run on sender, receiver and test threads at once.
  static inline std::atomic<int> alive{0};
  int value;
  explicit Tracked(int v) : value(v) { alive.fetch_add(1); }
  // The moved-to object is counted as a new one, so every moved-from shell must also be destroyed
  // before the count gets back to zero; the count tracks objects, not distinct values.
  Tracked(Tracked&& other) noexcept : value(other.value) { alive.fetch_add(1); }
  Tracked& operator=(Tracked&&) = delete;
  ~Tracked() { alive.fetch_sub(1); }
};

// Gives access to the receive-side waker of the channel that rx shares; the tests only read its
// waiter count.
template <class T>
detail::Waker& recv_waker(const Receiver<T>& rx) {
  return detail::ChannelAccess<T>::chan(rx).recv_waker();
}
// Same as recv_waker, but for the waker that senders blocked on a full bounded queue register
// with.
template <class T>
detail::Waker& send_waker(const Sender<T>& tx) {
  return detail::ChannelAccess<T>::chan(tx).send_waker();
}
// Returns once `n` threads are registered as waiters (parked or about to park).
void await_waiters(const detail::Waker& waker, std::size_t n) {
  while (waker.waiting() < n) std::this_thread::yield();
}

// Test parameter; name becomes the test-name suffix and is what PrintTo shows in failure output.
struct Flavor {
  std::string name;
  std::size_t capacity;  // 0: unbounded
};

// googletest picks this overload to print the parameter, so failures show just the flavor name.
void PrintTo(const Flavor& f, std::ostream* os) { *os << f.name; }

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(const Flavor& f) {
  // Capacity 0 is this file's marker for unbounded, because bounded<T>(0) itself is fatal; for
  // example, Flavor{"bounded5", 5} yields bounded<T>(5).
  return f.capacity == 0 ? unbounded<T>() : bounded<T>(f.capacity);
}

// Empty fixture; it exists only so TEST_P can read the Flavor with GetParam().
class ChannelFlavorTest : public ::testing::TestWithParam<Flavor> {};

// Capacity 1 is the smallest legal bounded queue; several tests lower their message counts for it.
INSTANTIATE_TEST_SUITE_P(Flavors, ChannelFlavorTest,
                         ::testing::Values(Flavor{"unbounded", 0}, Flavor{"bounded1", 1}, Flavor{"bounded5", 5},
                                           Flavor{"bounded64", 64}),
                         [](const auto& info) { return info.param.name; });

TEST_P(ChannelFlavorTest, LastSenderGoneDrainsQueueThenReportsDisconnected) {
  Watchdog dog;
  auto [tx, rx] = make_channel<int>(GetParam());
  // All n sends happen before any receive, so with one slot a second blocking send would never
  // return; 1 message fits, otherwise 3.
  const int n = GetParam().capacity == 1 ? 1 : 3;
  {
    Sender<int> copy = tx;
    // Copying and moving back over tx must leave exactly one live sender: a count of two would
    // keep the channel connected when the test expects Disconnected, and zero would disconnect it
    // too early.
    tx = Sender<int>(std::move(copy));  // a copy moved back: still one sender
  }
  for (int i = 0; i < n; ++i) ASSERT_TRUE(tx.send(i).has_value());
  {
    Sender<int> other = tx;
    { Sender<int> gone = std::move(tx); }
    EXPECT_EQ(rx.try_recv().value(), 0);  // `other` keeps the channel connected
    if (n == 1) {
      // With one message sent the queue is now empty, but other keeps the channel connected, so
      // the result is Empty rather than Disconnected.
      EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
    }
  }
  // When other leaves scope no sender remains, yet messages 1 to n-1 must still be delivered
  // before Disconnected is reported.
  for (int i = 1; i < n; ++i) EXPECT_EQ(rx.recv().value(), i);
  EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Disconnected);
  // A disconnected, empty channel must return Disconnected at once, not sleep until the hour-long
  // deadline.
  EXPECT_EQ(rx.recv_deadline(Clock::now() + 1h).error(), RecvTimeoutError::Disconnected);
  Receiver<int>* rxs[] = {&rx};
  // A disconnected receiver counts as ready, so select_ready returns its index 0 without waiting.
  EXPECT_EQ(select_ready<int>(rxs, Clock::now() + 1h), std::optional<std::size_t>(0));
}

TEST_P(ChannelFlavorTest, LastReceiverGoneFailsSendsAndReleasesQueuedMessages) {
  Watchdog dog;
  Tracked::alive = 0;
  auto [tx, rx] = make_channel<Tracked>(GetParam());
  ASSERT_TRUE(tx.send(Tracked(7)).has_value());
  {
    Receiver<Tracked> copy = rx;
    { Receiver<Tracked> gone = std::move(rx); }
    // While copy is alive the channel is still connected, so this send may only fail as Full, and
    // only at capacity 1, where message 7 already fills the single slot.
    ASSERT_TRUE(tx.try_send(Tracked(8)).has_value() || GetParam().capacity == 1);
  }
  // No receiver left: the queued messages are gone although a sender still exists.
  EXPECT_EQ(Tracked::alive.load(), 0);
  // A blocking send on a channel with no receiver returns the value it was given as its error.
  auto sent = tx.send(Tracked(9));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().value, 9);
  auto tried = tx.try_send(Tracked(10));
  ASSERT_FALSE(tried.has_value());
  // try_send reports a pair: the reason first, the returned value second.
  EXPECT_EQ(tried.error().first, TrySendError::Disconnected);
  EXPECT_EQ(tried.error().second.value, 10);
}

// Receivers leave while senders are still sending (some blocked on a full queue, some between
// claiming a cell and writing it): every message that was sent is received or released exactly
// once, and every failed send gives its own value back.
TEST_P(ChannelFlavorTest, ReceiversLeavingMidStreamNeitherLoseNorLeakMessages) {
  Watchdog dog;
  constexpr int kSenders = 3;
  constexpr int kPerSender = 200;
  // Each of the 150 rounds uses a different keep, e.g. round 1 gives 37 and round 5 gives 185 %
  // 160 = 25; round 0 gives 0, so the receivers leave before taking anything.
  for (int round = 0; round < 150; ++round) {
    Tracked::alive = 0;
    std::atomic<int> sent{0};
    std::atomic<int> received{0};
    std::atomic<bool> wrong_value_back{false};
    {
      auto [tx, rx] = make_channel<Tracked>(GetParam());
      // Two receivers take at most 2 * 159 = 318 of the 600 messages, so they always leave while
      // senders are still sending, and bounded senders may be blocked on a full queue at that
      // moment.
      const int keep = (round * 37) % 160;  // each receiver leaves after this many messages
      std::vector<std::thread> threads;
      for (int r = 0; r < 2; ++r) {
        // Each receiver thread owns its own copy; mutable lets the lambda move that copy out and
        // destroy it at a chosen point.
        threads.emplace_back([rx = Receiver<Tracked>(rx), keep, &received]() mutable {
          for (int k = 0; k < keep; ++k) {
            if (!rx.recv()) return;
            received.fetch_add(1);
          }
          { auto leave = std::move(rx); }
        });
      }
      { auto gone = std::move(rx); }
      for (int s = 0; s < kSenders; ++s) {
        threads.emplace_back([tx = Sender<Tracked>(tx), s, &sent, &wrong_value_back] {
          for (int i = 0; i < kPerSender; ++i) {
            // Senders alternate blocking send and try_send, offset by s; map_error strips the
            // reason from try_send's error so both branches produce the same result type carrying
            // the value.
            auto r = (i + s) % 2 == 0 ? tx.send(Tracked(i))
                                      : tx.try_send(Tracked(i)).map_error([](auto e) { return std::move(e.second); });
            if (r) {
              sent.fetch_add(1);
            } else if (r.error().value != i) {
              wrong_value_back = true;
            }
          }
        });
      }
      { auto gone = std::move(tx); }
      for (auto& t : threads) t.join();
    }
    // After both ends are gone, every Tracked (received, returned on failure or still queued) must
    // have been destroyed.
    ASSERT_EQ(Tracked::alive.load(), 0) << "round " << round;
    // Receivers cannot get more messages than sends reported as successful.
    ASSERT_LE(received.load(), sent.load());
    ASSERT_FALSE(wrong_value_back.load());
  }
}

// With a move-only type, a failed send can only return the value by handing back the same
// unique_ptr.
TEST_P(ChannelFlavorTest, MoveOnlyValueComesBackIntactFromFailedSend) {
  auto [tx, rx] = make_channel<std::unique_ptr<std::string>>(GetParam());
  { auto gone = std::move(rx); }
  auto r = tx.send(std::make_unique<std::string>("kept"));
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error(), nullptr);
  EXPECT_EQ(*r.error(), "kept");
}

TEST_P(ChannelFlavorTest, ReceiverBlockedInRecvWakesWhenLastSenderGoes) {
  Watchdog dog;
  auto [tx, rx] = make_channel<int>(GetParam());
  std::optional<tl::expected<int, RecvError>> got;
  // The init-capture &rx = rx exists because a structured binding cannot be captured directly
  // before C++20.
  std::thread t([&, &rx = rx] { got = rx.recv(); });
  // Waiting until the receiver is registered makes the drop below test waking a sleeping receiver,
  // not a receiver that sees the disconnection on its first check.
  await_waiters(recv_waker(rx), 1);
  { auto gone = std::move(tx); }
  t.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->error(), RecvError::Disconnected);
}

TEST_P(ChannelFlavorTest, DestroyingBothEndsReleasesQueuedMessages) {
  Tracked::alive = 0;
  {
    auto [tx, rx] = make_channel<Tracked>(GetParam());
    // The unbounded channel uses 100 messages per round so the rounds cross its internal blocks; a
    // bounded channel is filled to exactly its capacity so its ring wraps.
    const std::size_t cap = GetParam().capacity == 0 ? 100 : GetParam().capacity;
    // Wrap the ring / cross block boundaries before leaving messages behind.
    for (std::size_t round = 0; round < 3; ++round) {
      for (std::size_t i = 0; i < cap; ++i) ASSERT_TRUE(tx.try_send(Tracked(int(i))).has_value());
      // The queue is drained completely each round, so after three rounds the positions have
      // wrapped three times before the final fill.
      for (std::size_t i = 0; i + 1 < cap; ++i) ASSERT_EQ(rx.try_recv().value().value, int(i));
      ASSERT_EQ(rx.try_recv().value().value, int(cap - 1));
    }
    for (std::size_t i = 0; i < cap; ++i) ASSERT_TRUE(tx.try_send(Tracked(int(i))).has_value());
    // len reports the queued count; it equals cap here because nothing has been received since the
    // last fill.
    EXPECT_EQ(rx.len(), cap);
    EXPECT_FALSE(rx.empty());
    { auto gone = std::move(tx); }  // senders first: the messages stay for the receiver
    // Dropping every sender must not free the queued messages, since the receiver can still read
    // them.
    EXPECT_EQ(Tracked::alive.load(), int(cap));
  }
  // The receiver leaving at the end of the scope is what releases the cap queued messages.
  EXPECT_EQ(Tracked::alive.load(), 0);
}

TEST_P(ChannelFlavorTest, RecvDeadlineTimesOutOnlyAfterTheDeadline) {
  Watchdog dog;
  auto [tx, rx] = make_channel<int>(GetParam());
  // The deadline is short so the test stays fast while still forcing a real wait.
  const auto deadline = Clock::now() + 2ms;
  EXPECT_EQ(rx.recv_deadline(deadline).error(), RecvTimeoutError::Timeout);
  // The timeout must not be reported before the deadline has actually passed.
  EXPECT_GE(Clock::now(), deadline);
  // A deadline already in the past on an empty queue times out immediately.
  EXPECT_EQ(rx.recv_deadline(Clock::now() - 1s).error(), RecvTimeoutError::Timeout);
  ASSERT_TRUE(tx.send(5).has_value());
  EXPECT_EQ(rx.recv_deadline(Clock::now() - 1s).value(), 5);  // a queued message beats the deadline
  EXPECT_TRUE(rx.empty());
}

// What consumers received, (producer, sequence) in the order each consumer took them: every
// message exactly once, and each producer's messages in the order it sent them.
void expect_each_once_in_producer_order(const std::vector<std::vector<std::pair<int, int>>>& received, int producers,
                                        int per_producer) {
  // count[p][i] tallies how often message i of producer p was received across all consumers.
  std::vector<std::vector<int>> count(producers, std::vector<int>(per_producer, 0));
  for (const auto& out : received) {
    // Order is checked only within each consumer's own sequence, because one producer's messages
    // are spread across consumers; last[p] starts at -1 so sequence 0 passes.
    std::vector<int> last(producers, -1);
    for (auto [p, i] : out) {
      ASSERT_GT(i, last[p]) << "producer " << p << " out of order";
      last[p] = i;
      ++count[p][i];
    }
  }
  for (int p = 0; p < producers; ++p) {
    for (int i = 0; i < per_producer; ++i) ASSERT_EQ(count[p][i], 1) << p << "/" << i;
  }
}

TEST_P(ChannelFlavorTest, ManyProducersAndConsumersReceiveEveryItemOnceInProducerOrder) {
  Watchdog dog;
  constexpr int kProducers = 4;
  constexpr int kConsumers = 3;
  // 4000 messages per producer gives 16000 in total, enough to fill and drain the bounded queues
  // many times.
  constexpr int kPerProducer = 4000;
  auto [tx, rx] = make_channel<std::pair<int, int>>(GetParam());

  std::vector<std::thread> threads;
  std::vector<std::vector<std::pair<int, int>>> received(kConsumers);
  for (int c = 0; c < kConsumers; ++c) {
    // Each consumer uses another way of receiving.
    threads.emplace_back([c, rx = rx, &out = received[c]] {
      for (;;) {
        if (c == 0) {
          auto m = rx.recv();
          if (!m) return;
          out.push_back(*m);
        } else if (c == 1) {
          auto m = rx.recv_deadline(Clock::now() + 50us);
          if (m) {
            out.push_back(*m);
          } else if (m.error() == RecvTimeoutError::Disconnected) {
            return;
          }
        } else {
          auto m = rx.try_recv();
          if (m) {
            out.push_back(*m);
          } else if (m.error() == TryRecvError::Disconnected) {
            return;
          } else {
            std::this_thread::yield();
          }
        }
      }
    });
  }
  { auto gone = std::move(rx); }
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([p, tx = tx] {
      for (int i = 0; i < kPerProducer; ++i) {
        // Even producers block in send; odd producers spin on try_send, where Full is the only
        // acceptable error because the receivers stay connected.
        if (p % 2 == 0) {
          ASSERT_TRUE(tx.send({p, i}).has_value());
        } else {
          std::pair<int, int> item{p, i};
          for (;;) {
            auto r = tx.try_send(item);
            if (r) break;
            ASSERT_EQ(r.error().first, TrySendError::Full);
            // The failed try_send gives the pair back, so the retry sends that same returned item.
            item = r.error().second;
            std::this_thread::yield();
          }
        }
      }
    });
  }
  { auto gone = std::move(tx); }
  for (auto& t : threads) t.join();

  expect_each_once_in_producer_order(received, kProducers, kPerProducer);
}

// A message large enough to get cells of its own line pair in the unbounded queue.
struct Big {
  int producer = 0;
  int seq = 0;
  // The padding brings the struct to 96 bytes: two 4-byte ints plus 88 chars.
  std::array<char, 88> pad{};
};

// Producers send batches of 1 to 70 messages (so that batches start anywhere in a block of the
// unbounded queue and cross into the next one), racing with single sends and with consumers.
TEST_P(ChannelFlavorTest, BatchSendsArriveOnceAndInProducerOrder) {
  Watchdog dog;
  constexpr int kProducers = 3;
  constexpr int kConsumers = 3;
  constexpr int kPerProducer = 6000;
  auto [tx, rx] = make_channel<Big>(GetParam());

  std::vector<std::thread> threads;
  std::vector<std::vector<std::pair<int, int>>> received(kConsumers);
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([rx = rx, &out = received[c]] {
      for (;;) {
        auto m = rx.try_recv();
        if (m) {
          out.emplace_back(m->producer, m->seq);
        } else if (m.error() == TryRecvError::Disconnected) {
          return;
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  { auto gone = std::move(rx); }
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([p, tx = tx] {
      std::vector<Big> batch;
      int next = 0;
      // Batch sizes cycle through size % 70 + 1; for example, producer 2 sends batches of 3, 4,
      // ..., 70, 1, 2 and so on, and the last batch is cut short at kPerProducer.
      for (int size = 1 + p; next < kPerProducer; size = size % 70 + 1) {
        batch.clear();
        for (int k = 0; k < size && next < kPerProducer; ++k) batch.push_back(Big{p, next++, {}});
        // Only producer 0 uses a plain send for single messages; the other producers go through
        // send_all even for a batch of one.
        if (batch.size() == 1 && p == 0) {
          ASSERT_TRUE(tx.send(batch.front()).has_value());
        } else {
          // send_all returns how many it sent; with receivers still connected, the whole batch
          // must go through.
          ASSERT_EQ(tx.send_all(batch), batch.size());
        }
      }
    });
  }
  { auto gone = std::move(tx); }
  for (auto& t : threads) t.join();

  expect_each_once_in_producer_order(received, kProducers, kPerProducer);
}

TEST_P(ChannelFlavorTest, BatchSendToAGoneReceiverSendsNothingAndKeepsTheValues) {
  {
    auto [tx, rx] = make_channel<std::unique_ptr<int>>(GetParam());
    { auto gone = std::move(rx); }
    std::vector<std::unique_ptr<int>> values;
    for (int i = 0; i < 3; ++i) values.push_back(std::make_unique<int>(i));
    // With the receiver gone, send_all sends nothing and leaves every element of the vector in
    // place and still non-null.
    EXPECT_EQ(tx.send_all(values), 0u);
    for (int i = 0; i < 3; ++i) {
      ASSERT_NE(values[i], nullptr);
      EXPECT_EQ(*values[i], i);
    }
  }
  // Sent but never received: released with the channel.
  {
    auto [tx, rx] = make_channel<Tracked>(GetParam());
    std::vector<Tracked> values;
    values.reserve(3);
    for (int i = 0; i < 3; ++i) values.emplace_back(i);
    const int before = Tracked::alive.load();
    // The three values fit only when the channel is unbounded or has at least 3 slots; at capacity
    // 1 nothing is sent and the channel stays empty.
    if (GetParam().capacity == 0 || GetParam().capacity >= 3) {
      EXPECT_EQ(tx.send_all(values), 3u);
      EXPECT_EQ(rx.len(), 3u);
      EXPECT_EQ(rx.try_recv()->value, 0);
    }
    // Clearing destroys the local objects, so what stays alive afterwards is only what is still
    // queued.
    values.clear();
    { auto gone = std::move(rx); }
    // before is 3; whether the objects were still queued or never sent, alive must fall below that
    // and reach zero once the receiver is gone.
    EXPECT_LT(Tracked::alive.load(), before);
    EXPECT_EQ(Tracked::alive.load(), 0);
  }
}

TEST(BoundedChannelTest, HoldsExactlyItsCapacity) {
  // For each capacity, cap sends fit, one more is rejected as Full with -1 handed back, and taking
  // one message frees exactly one slot.
  for (std::size_t cap : {1u, 3u, 5u, 8u, 100u}) {
    auto [tx, rx] = bounded<int>(cap);
    for (std::size_t i = 0; i < cap; ++i) ASSERT_TRUE(tx.try_send(int(i)).has_value()) << cap;
    auto full = tx.try_send(-1);
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().first, TrySendError::Full);
    EXPECT_EQ(full.error().second, -1);
    EXPECT_EQ(rx.len(), cap);
    EXPECT_EQ(rx.try_recv().value(), 0);
    EXPECT_TRUE(tx.try_send(int(cap)).has_value());
  }
}

TEST(BoundedChannelTest, ZeroCapacityIsFatal) {
  try {
    (void)bounded<int>(0);
    FAIL() << "no fatal error";
  } catch (const FatalError& e) {
    // The exact message text, including the valid range it states, is part of what is checked.
    EXPECT_EQ(e.message(), "bounded channel capacity must be between 1 and 2^62, not 0");
  }
}

TEST(BoundedChannelTest, SendBlocksWhileFullAndIsWokenByReceive) {
  Watchdog dog;
  auto [tx, rx] = bounded<int>(3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.send(i).has_value());
  std::atomic<bool> done{false};
  // The thread captures tx by reference, so it blocks on the same sender the test inspects through
  // send_waker.
  std::thread t([&, &tx = tx] {
    EXPECT_TRUE(tx.send(3).has_value());
    done = true;
  });
  // Once the sender is registered as waiting, done being false shows it is actually parked on the
  // full queue.
  await_waiters(send_waker(tx), 1);
  EXPECT_FALSE(done.load());  // cannot have returned: the channel is full
  // Receiving one message frees a slot, which must wake the blocked sender so that join returns.
  EXPECT_EQ(rx.recv().value(), 0);
  t.join();
  EXPECT_TRUE(done.load());
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(rx.recv().value(), i);
}

TEST(BoundedChannelTest, SendBlockedWhileFullFailsWhenLastReceiverGoes) {
  Watchdog dog;
  auto [tx, rx] = bounded<std::string>(1);
  ASSERT_TRUE(tx.send("first").has_value());
  std::optional<tl::expected<void, std::string>> result;
  // A one-slot channel already holding "first" makes this send block.
  std::thread t([&, &tx = tx] { result = tx.send("second"); });
  await_waiters(send_waker(tx), 1);
  { auto gone = std::move(rx); }
  t.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  // The blocked send fails once the receiver is gone and hands back the string it was given.
  EXPECT_EQ(result->error(), "second");
}

TEST(UnboundedChannelTest, SendsOrderedByHappensBeforeArriveInThatOrder) {
  Watchdog dog;
  // 6000 messages span many 31-cell blocks, so the ordering is checked across block boundaries
  // too.
  constexpr int kRounds = 3000;  // many blocks of 31
  auto [tx, rx] = unbounded<int>();
  std::atomic<int> turn{0};
  // The acquire/release handoff on turn makes each send happen-before the other player's next
  // send, so the receiver must see 0, 1, 2, ... in exact sequence even though two threads send.
  auto player = [&turn, tx = tx](int me) {
    for (int i = 0; i < kRounds; ++i) {
      while (turn.load(std::memory_order_acquire) != me) std::this_thread::yield();
      ASSERT_TRUE(tx.send(2 * i + me).has_value());
      turn.store(1 - me, std::memory_order_release);
    }
  };
  std::thread a(player, 0);
  std::thread b(player, 1);
  for (int expected = 0; expected < 2 * kRounds; ++expected) {
    auto m = rx.recv();
    ASSERT_TRUE(m.has_value());
    ASSERT_EQ(*m, expected);
  }
  a.join();
  b.join();
  EXPECT_TRUE(rx.empty());
}

// pop_some claims about half of what it sees sent in the head's block, at most `max`, never past
// the block's end (31 cells), oldest first; max 1 is a plain pop.
TEST(UnboundedQueuePopSomeTest, TakesHalfOfTheHeadsBlockOldestFirst) {
  Watchdog dog;  // a claim of a cell never sent waits for it forever
  struct Case {
    const char* name;
    int pushed;
    std::size_t max;
    std::vector<std::size_t> takes;  // sizes of the claims until empty
  };
  // The expected claims match taking ceil(seen / 2), capped at max and stopped at the block end:
  // 10 gives 5, 3, 1, 1; 40 with max 16 gives 16, 8, 4, 2, 1 from the first 31-cell block, then 5,
  // 2, 1, 1 from the 9 left; 31 with max 4 gives seven claims of 4, then 2 and 1.
  const Case cases[] = {
      {"ten, up to 16", 10, 16, {5, 3, 1, 1}},
      {"one at a time", 4, 1, {1, 1, 1, 1}},
      {"a full block and more: the claim stops at the block's end", 40, 16, {16, 8, 4, 2, 1, 5, 2, 1, 1}},
      {"capped", 31, 4, {4, 4, 4, 4, 4, 4, 4, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // alive must already be zero here, so a message leaked by the previous case fails this one.
    ASSERT_EQ(Tracked::alive.load(), 0);
    {
      detail::ListQueue<Tracked> q;
      for (int i = 0; i < c.pushed; ++i) {
        Tracked t(i);
        ASSERT_EQ(q.push(t), detail::PushStatus::Ok);
      }
      int next = 0;
      for (std::size_t want : c.takes) {
        std::size_t got = 0;
        // The callback runs once per claimed message, oldest first; got counts the calls for this
        // one claim.
        ASSERT_EQ(q.pop_some(c.max,
                             [&](Tracked&& t) {
                               EXPECT_EQ(t.value, next++);
                               ++got;
                             }),
                  detail::PopStatus::Ok);
        EXPECT_EQ(got, want);
      }
      EXPECT_EQ(next, c.pushed);
      // On an empty queue pop_some returns Empty without calling the callback.
      EXPECT_EQ(q.pop_some(c.max, [](Tracked&&) { ADD_FAILURE(); }), detail::PopStatus::Empty);
      // Left in the queue for its release.
      for (int i = 0; i < 3; ++i) {
        Tracked t(i);
        ASSERT_EQ(q.push(t), detail::PushStatus::Ok);
      }
    }
    EXPECT_EQ(Tracked::alive.load(), 0) << "every message released once";
  }
}

// One owner pushes (single pushes and batches of 1 to 40, so that claims meet block ends) and pops
// one at a time, as a worker does with its local queue; three thieves take shares with pop_some.
// Every message is taken once, each claim is a run of consecutive messages, and every taker sees
// them in increasing order.
TEST(UnboundedQueuePopSomeTest, OwnerAndThievesTakeEveryMessageOnceInOrder) {
  Watchdog dog;
  constexpr int kMessages = 60000;
  constexpr int kThieves = 3;
  detail::ListQueue<int> q;
  // taken[v] counts how many takers got message v; each must end at exactly 1.
  std::vector<std::atomic<int>> taken(kMessages);
  std::atomic<int> total{0};
  std::atomic<bool> bad_claim{false};
  std::vector<std::thread> thieves;
  for (int t = 0; t < kThieves; ++t) {
    thieves.emplace_back([&] {
      int last = -1;
      // Relaxed loads are enough here, because results are read only after the threads are joined.
      while (total.load(std::memory_order_relaxed) < kMessages) {
        int first = -1;
        int prev = -1;
        int count = 0;
        const auto s = q.pop_some(16, [&](int&& v) {
          if (first < 0) first = v;
          // Within one claim, each value must follow the previous by exactly one.
          if (prev >= 0 && v != prev + 1) bad_claim.store(true);
          // Across this thief's claims, values must keep increasing.
          if (v <= last) bad_claim.store(true);
          prev = last = v;
          taken[static_cast<std::size_t>(v)].fetch_add(1, std::memory_order_relaxed);
          ++count;
        });
        if (s == detail::PopStatus::Ok) {
          total.fetch_add(count, std::memory_order_relaxed);
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  int last = -1;
  // The owner's single pop records its results the same way the thieves do.
  auto own_pop = [&] {
    std::optional<int> v;
    if (q.pop(v) != detail::PopStatus::Ok) return;
    if (*v <= last) bad_claim.store(true);
    last = *v;
    taken[static_cast<std::size_t>(*v)].fetch_add(1, std::memory_order_relaxed);
    total.fetch_add(1, std::memory_order_relaxed);
  };
  std::vector<int> batch;
  // Batch sizes cycle from 1 to 40 via size % 40 + 1, so batches start and end at varying points
  // in the 31-cell blocks.
  for (int next = 0, size = 1; next < kMessages; size = size % 40 + 1) {
    batch.clear();
    for (int k = 0; k < size && next < kMessages; ++k) batch.push_back(next++);
    if (batch.size() == 1) {
      ASSERT_EQ(q.push(batch.front()), detail::PushStatus::Ok);
    } else {
      std::size_t sent = 0;
      ASSERT_EQ(q.push_n(batch.data(), batch.size(), sent), detail::PushStatus::Ok);
      ASSERT_EQ(sent, batch.size());
    }
    // The owner pops only size / 3 messages after each batch (a batch of 7 gives 2 pops), so
    // messages pile up for the thieves to steal.
    for (int k = 0; k < size / 3; ++k) own_pop();
  }
  while (total.load(std::memory_order_relaxed) < kMessages) own_pop();
  for (auto& t : thieves) t.join();
  EXPECT_FALSE(bad_claim.load()) << "a claim that is not a run, or a taker seeing an older message later";
  for (int i = 0; i < kMessages; ++i) ASSERT_EQ(taken[static_cast<std::size_t>(i)].load(), 1) << i;
}

// Holds three unbounded channels; ptrs is filled only after rxs stops growing, so the pointers
// stay valid as long as this object is not copied or moved.
struct ThreeChannels {
  ThreeChannels() {
    for (int i = 0; i < 3; ++i) {
      auto [tx, rx] = unbounded<int>();
      txs.push_back(std::move(tx));
      rxs.push_back(std::move(rx));
    }
    for (auto& rx : rxs) ptrs.push_back(&rx);
  }
  std::vector<Sender<int>> txs;
  std::vector<Receiver<int>> rxs;
  std::vector<Receiver<int>*> ptrs;
};

TEST(SelectTest, WakesOnAMessageOrDisconnectionOfAnyReceiver) {
  Watchdog dog;
  for (bool disconnect : {false, true}) {
    for (std::size_t k = 0; k < 3; ++k) {
      ThreeChannels fresh;
      std::optional<std::size_t> got;
      std::thread t([&] { got = select_ready<int>(fresh.ptrs, Clock::now() + 1h); });
      // The selector must be registered on all three wakers before the event, so the test
      // exercises a wake from sleep.
      for (auto& rx : fresh.rxs) await_waiters(recv_waker(rx), 1);
      if (disconnect) {
        auto gone = std::move(fresh.txs[k]);
      } else {
        ASSERT_TRUE(fresh.txs[k].send(int(k)).has_value());
      }
      t.join();
      EXPECT_EQ(got, std::optional<std::size_t>(k)) << "disconnect=" << disconnect;
      // After returning, select_ready must have unregistered from every waker, including the two
      // that did not fire.
      for (auto& rx : fresh.rxs) EXPECT_EQ(recv_waker(rx).waiting(), 0u);
    }
  }
}

TEST(SelectTest, ReturnsAReadyReceiverWithoutWaitingAndTimesOutOtherwise) {
  Watchdog dog;
  ThreeChannels ch;
  auto& txs = ch.txs;
  auto& ptrs = ch.ptrs;
  const auto deadline = Clock::now() + 2ms;
  // With nothing queued, the selector returns nullopt, and only once the deadline has passed.
  EXPECT_EQ(select_ready<int>(ptrs, deadline), std::nullopt);
  EXPECT_GE(Clock::now(), deadline);
  ASSERT_TRUE(txs[2].send(1).has_value());
  ASSERT_TRUE(txs[1].send(1).has_value());
  // Channels 1 and 2 are both ready; the expected result is index 1, and a past deadline still
  // reports a ready receiver.
  EXPECT_EQ(select_ready<int>(ptrs, Clock::now() - 1s), std::optional<std::size_t>(1));
  // An empty receiver list has nothing to become ready, so the call returns nullopt.
  EXPECT_EQ(select_ready<int>({}, Clock::now() + 1ms), std::nullopt);
}

// Two selecting consumers and one blocking receiver share three channels; a producer sends in
// bursts so that the consumers keep going to sleep and waking. A lost wake-up would leave a
// consumer asleep until its distant deadline.
TEST(SelectTest, NoMessageIsMissedBetweenCheckAndSleep) {
  Watchdog dog;
  ThreeChannels ch;
  auto& txs = ch.txs;
  auto& rxs = ch.rxs;
  auto& ptrs = ch.ptrs;
  constexpr int kMessages = 6000;
  std::atomic<int> received{0};
  std::atomic<int> timeouts{0};
  auto selector = [&] {
    // Each selector keeps its own open list; the returned index refers to that list, and a
    // receiver is removed once try_recv reports Disconnected.
    std::vector<Receiver<int>*> open = ptrs;
    while (!open.empty()) {
      auto i = select_ready<int>(open, Clock::now() + 60s);
      if (!i) {
        timeouts.fetch_add(1);
        continue;
      }
      // Another consumer can take the message between select_ready and try_recv, so Empty is
      // simply ignored.
      auto m = open[*i]->try_recv();
      if (m) {
        received.fetch_add(1);
      } else if (m.error() == TryRecvError::Disconnected) {
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(*i));
      }
    }
  };
  std::thread c1(selector);
  std::thread c2(selector);
  // c3 blocks in recv on its own copy of channel 0, competing with the two selectors for that
  // channel.
  std::thread c3([&, rx = rxs[0]] {
    while (rx.recv()) received.fetch_add(1);
  });
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(txs[static_cast<std::size_t>(i % 3)].send(i).has_value());
    // Every seventh message, the producer waits until all messages so far are received, so
    // consumers go idle and sleep before the next burst.
    if (i % 7 == 0) {
      // Let the consumers drain and park before the next burst.
      while (received.load() < i + 1) std::this_thread::yield();
    }
  }
  // Dropping all senders disconnects all three channels; selectors exit once their open lists are
  // empty, and c3 exits when recv fails.
  txs.clear();
  c1.join();
  c2.join();
  c3.join();
  EXPECT_EQ(received.load(), kMessages);
  // A timeout here would mean a consumer slept through a message for the full 60 seconds.
  EXPECT_EQ(timeouts.load(), 0);
}

TEST(OneshotTest, DeliversTheValueToAWaitingReceiver) {
  Watchdog dog;
  auto [tx, rx] = oneshot<std::string>();
  std::optional<tl::expected<std::string, RecvError>> got;
  std::thread t([&, rx = std::move(rx)]() mutable { got = rx.recv(); });
  // Oneshot send returns a bool; a second send on the same sender reports false.
  EXPECT_TRUE(tx.send("reply"));
  EXPECT_FALSE(tx.send("again"));  // spent
  t.join();
  EXPECT_EQ(got->value(), "reply");
}

TEST(OneshotTest, SenderDroppedWithoutSendingDisconnectsTheReceiver) {
  Watchdog dog;
  auto [tx, rx] = oneshot<int>();
  std::optional<tl::expected<int, RecvError>> got;
  std::thread t([&, rx = std::move(rx)]() mutable { got = rx.recv(); });
  { auto gone = std::move(tx); }
  t.join();
  EXPECT_EQ(got->error(), RecvError::Disconnected);
}

TEST(OneshotTest, SendToAGoneReceiverFailsAndReleasesTheValue) {
  Tracked::alive = 0;
  {
    auto [tx, rx] = oneshot<Tracked>();
    { auto gone = std::move(rx); }
    // With no receiver, send reports false and the value is destroyed rather than handed back.
    EXPECT_FALSE(tx.send(Tracked(1)));
    EXPECT_EQ(Tracked::alive.load(), 0);
  }
  {
    auto [tx, rx] = oneshot<Tracked>();
    EXPECT_TRUE(tx.send(Tracked(2)));
    EXPECT_EQ(Tracked::alive.load(), 1);  // an unread reply is released with its receiver
  }
  EXPECT_EQ(Tracked::alive.load(), 0);
}

// A request carrying its reply sender waits in a queue whose serving end goes away: the caller
// waiting for the reply wakes with Disconnected.
TEST(OneshotTest, CallerWakesWhenTheQueueHoldingItsRequestIsReleased) {
  Watchdog dog;
  // The queue carries reply senders, standing in for requests that embed their reply channel.
  auto [tx, rx] = unbounded<OneshotSender<int>>();
  std::optional<tl::expected<int, RecvError>> got;
  std::thread caller([&, tx = tx] {
    auto [reply_tx, reply_rx] = oneshot<int>();
    ASSERT_TRUE(tx.send(std::move(reply_tx)).has_value());
    got = reply_rx.recv();
  });
  while (rx.empty()) std::this_thread::yield();
  { auto gone = std::move(rx); }
  caller.join();
  // Dropping rx released the queued OneshotSender unsent, which disconnects reply_rx and wakes the
  // caller.
  EXPECT_EQ(got->error(), RecvError::Disconnected);
}

}  // namespace
}  // namespace quarn_core::base
