/*
 * Implements the three priority queues and the sending side of the wake-up protocol. A send queues
 * the job, reads the packed spinner/idle word once, and wakes idle workers through their futex
 * words only when it sees no spinner. Workers put their wake words on a lock-free, push-only list
 * that lives until the set is destroyed.
 */
#include "custom_scheduler/channels.hpp"

#include "base/futex.hpp"

#include <algorithm>
#include <utility>

namespace quarn_core::custom_scheduler {

struct ChannelSet::Queues {
  std::array<base::Sender<Job>, kPriorities> senders;
  std::array<base::Receiver<Job>, kPriorities> receivers;
};

// Each base::unbounded call returns a sender and a receiver together. The lambda splits the three
// pairs into one Queues value so that both member arrays can be initialised from it.
ChannelSet::ChannelSet()
    : ChannelSet([] {
        auto [t0, r0] = base::unbounded<Job>();
        auto [t1, r1] = base::unbounded<Job>();
        auto [t2, r2] = base::unbounded<Job>();
        return Queues{{std::move(t0), std::move(t1), std::move(t2)}, {std::move(r0), std::move(r1), std::move(r2)}};
      }()) {}

ChannelSet::ChannelSet(Queues queues) : senders(std::move(queues.senders)), receivers(std::move(queues.receivers)) {}

// Only the list nodes are deleted here; the WorkerWake words go away when their last shared_ptr
// does.
ChannelSet::~ChannelSet() {
  Server* s = servers_.load(std::memory_order_acquire);
  while (s != nullptr) delete std::exchange(s, s->next);
}

bool ChannelSet::send(std::uint8_t priority, Job job) {
  if (!senders[priority_queue(priority)].send(std::move(job)).has_value()) return false;
  wake_point(WakePoint::JobPublished);
  const std::uint64_t state = state_.load(std::memory_order_seq_cst);
  // A nonzero low half means at least one idle worker, and a value below kSpinner means no
  // spinner. For example, one idle worker and no spinner gives 1, which wakes. One spinner and two
  // idle workers give 2^32 + 2, which does not.
  if ((state & kIdleMask) != 0 && state < kSpinner) wake_one();
  return true;
}

std::size_t ChannelSet::send_batch(std::uint8_t priority, std::span<Job> jobs) {
  const std::size_t sent = senders[priority_queue(priority)].send_all(jobs);
  if (sent == 0) return 0;
  wake_point(WakePoint::JobPublished);
  const std::uint64_t state = state_.load(std::memory_order_seq_cst);
  if (state < kSpinner) {
    // A single send wakes one idle worker while none spins; the woken ones count as idle until
    // they are back, so the following sends would each wake one more.
    for (std::uint64_t n = std::min<std::uint64_t>(state & kIdleMask, sent); n > 0 && wake_one(); --n) {
    }
  }
  return sent;
}

void ChannelSet::spinner_found_work() noexcept {
  const std::uint64_t before = state_.fetch_sub(kSpinner, std::memory_order_seq_cst);
  // A value below 2 * kSpinner means this worker was the only spinner. For example, 2^32 + 3 (one
  // spinner, three idle) wakes one idle worker to spin in its place.
  if ((before & kIdleMask) != 0 && before < 2 * kSpinner) {
    wake_point(WakePoint::FoundWorkCount);
    wake_one();
  }
}

void ChannelSet::add_server(std::shared_ptr<WorkerWake> wake) {
  auto* node = new Server{std::move(wake), servers_.load(std::memory_order_relaxed)};
  // On failure, compare_exchange_weak reloads node->next with the current head, so each retry
  // pushes on top of the newest node.
  while (!servers_.compare_exchange_weak(node->next, node, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

bool ChannelSet::wake_one() noexcept {
  for (Server* s = servers_.load(std::memory_order_acquire); s != nullptr; s = s->next) {
    // A load first: the words of busy workers are not pulled over in exclusive state.
    std::uint32_t expected = WorkerWake::kAsleep;
    if (s->wake->word.load(std::memory_order_relaxed) == WorkerWake::kAsleep &&
        s->wake->word.compare_exchange_strong(expected, WorkerWake::kWoken, std::memory_order_acq_rel,
                                              std::memory_order_relaxed)) {
      // The successful kAsleep to kWoken exchange lets only one waker claim each sleeper, so
      // exactly one futex waiter is woken per claim.
      base::futex_wake(s->wake->word, 1);
      return true;
    }
  }
  // Every registered word was busy, already woken, or claimed by another waker.
  return false;
}

}  // namespace quarn_core::custom_scheduler
