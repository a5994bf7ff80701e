// The order in which the timing controller ends after a fatal error: the queue must be closed
// before the reply end of any request is released, so that a caller woken by its released reply
// finds every later send refused at once. The moment of release is observed exactly: the test
// drops its reply receivers first, so that the controller's release of a reply frees the reply's
// shared state, and this program's operator delete looks at the queue right then.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>

#include "base/channel.hpp"
#include "store_builder.hpp"
#include "timing/time_buffer/time_buffer.hpp"

namespace {

using quarn_core::time_buffer::TimingRequest;

// Allocations of this size are remembered while `g_catch_next` is set (the reply's shared state).
std::atomic<std::size_t> g_state_size{0};
std::atomic<bool> g_catch_next{false};
std::atomic<void*> g_watched[2] = {nullptr, nullptr};
std::atomic<int> g_watched_count{0};

// The queue's sender, and what each watched release saw: 1 the queue closed, 2 it still open.
std::optional<quarn_core::base::Sender<TimingRequest>>* g_probe = nullptr;
std::atomic<int> g_seen[2] = {0, 0};

void on_free(void* p) noexcept {
  if (p == nullptr) return;
  for (int i = 0; i < 2; ++i) {
    void* expected = p;
    if (!g_watched[i].compare_exchange_strong(expected, nullptr)) continue;
    // A send that succeeds here means a woken caller could still queue a request.
    const bool open = (*g_probe)->send(TimingRequest{TimingRequest::Shutdown{}}).has_value();
    g_seen[i].store(open ? 2 : 1);
  }
}

}  // namespace

// The replacements below pair malloc with free on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  if (g_catch_next.load(std::memory_order_relaxed) && n == g_state_size.load(std::memory_order_relaxed)) {
    g_catch_next.store(false);
    g_watched[g_watched_count.fetch_add(1)].store(p);
  }
  return p;
}
void operator delete(void* p) noexcept {
  on_free(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  on_free(p);
  std::free(p);
}
#pragma GCC diagnostic pop

namespace quarn_core::time_buffer {
namespace {

using testing::at_ns;
using testing::fatal_text;

// Makes a reply channel whose shared state is watched, and drops its receiving end at once.
base::OneshotSender<SlotStats> watched_reply() {
  g_state_size.store(sizeof(base::detail::OneshotState<SlotStats>));
  g_catch_next.store(true);
  auto [reply_tx, reply_rx] = base::oneshot<SlotStats>();
  g_catch_next.store(false);
  { auto dropped = std::move(reply_rx); }
  return std::move(reply_tx);
}

TEST(TimingControllerOrder, TheQueueIsClosedBeforeAnyReplyIsReleased) {
  auto [tx, rx] = base::unbounded<TimingRequest>();
  std::optional<base::Sender<TimingRequest>> probe(tx);
  g_probe = &probe;

  ASSERT_TRUE(tx.send(TimingRequest{TimingRequest::StartSlot{0, at_ns(100)}}));
  // Slot 1 was never started: finishing it is a fatal error on the controller.
  ASSERT_TRUE(tx.send(TimingRequest{TimingRequest::FinishSlot{1, at_ns(200), watched_reply()}}));
  // Queued behind the failing request, released when the queue closes.
  ASSERT_TRUE(tx.send(TimingRequest{TimingRequest::FinishSlot{0, at_ns(200), watched_reply()}}));
  ASSERT_EQ(g_watched_count.load(), 2);

  const SharedTimeBuffer store = std::make_shared<base::PoisonMutex<TimeBuffer>>(std::in_place, 3, 1, false);
  EXPECT_EQ(fatal_text([&] { run_timing_controller(std::move(rx), store); }),
            "Slot 1 processing was never started or was already finished");

  EXPECT_EQ(g_seen[0].load(), 1) << "the failing request's reply was released while the queue was open";
  EXPECT_EQ(g_seen[1].load(), 1) << "a queued request's reply was released while the queue was open";
  g_probe = nullptr;
}

}  // namespace
}  // namespace quarn_core::time_buffer
