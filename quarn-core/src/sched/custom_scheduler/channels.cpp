/*
 * Implements ChannelSet's queue choice and wake-ups. A send goes to the sender's own local queue
 * when it has one, else to the shared queue, and wake_for then reads the spinner/idle word to wake
 * sleepers through the server list. take looks at the worker's own local queue and the shared
 * queue in an order set by its per-queue count, then steals a batch from another worker's local
 * queue. add_local_queues must run before any send or take, because local_of reads locals_ and
 * local_index_ without synchronisation.
 */
#include "sched/custom_scheduler/channels.hpp"

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

namespace quarn_core::custom_scheduler {

struct ChannelSet::Queues {
  std::array<base::Sender<Job>, kPriorities> senders;
  std::array<base::Receiver<Job>, kPriorities> receivers;
};

ChannelSet::ChannelSet()
    : ChannelSet([] {
        auto [t0, r0] = base::unbounded<Job>();
        auto [t1, r1] = base::unbounded<Job>();
        auto [t2, r2] = base::unbounded<Job>();
        return Queues{{std::move(t0), std::move(t1), std::move(t2)}, {std::move(r0), std::move(r1), std::move(r2)}};
      }()) {}

ChannelSet::ChannelSet(Queues queues) : senders(std::move(queues.senders)), receivers(std::move(queues.receivers)) {}

// Frees the push-only server list node by node, reading each next link before the delete; no node
// is removed earlier.
ChannelSet::~ChannelSet() {
  Server* s = servers_.load(std::memory_order_acquire);
  while (s != nullptr) delete std::exchange(s, s->next);
}

void ChannelSet::add_local_queues(std::span<const std::size_t> servers, std::size_t workers) {
  local_index_.assign(workers, 0);
  for (std::size_t w : servers) {
    // Indexes past `workers` and repeated indexes are skipped, so a duplicate gets one Local:
    // servers {2,0,2} with workers 3 gives local_index_ {2,0,1}.
    if (w >= workers || local_index_[w] != 0) continue;
    locals_.push_back(std::make_unique<Local>());
    local_index_[w] = locals_.size();
  }
}

void ChannelSet::mark_used(std::size_t queue) noexcept {
  // The queue index is at most 2, so the bit always fits the 32-bit word.
  const std::uint32_t bit = std::uint32_t{1} << queue;
  // A load first: after the first local job of a priority the line is only read.
  if ((used_.load(std::memory_order_relaxed) & bit) == 0) used_.fetch_or(bit, std::memory_order_relaxed);
}

bool ChannelSet::send(std::uint8_t priority, Job job, std::size_t worker) {
  const std::size_t q = priority_queue(priority);
  if (Local* own = local_of(worker)) {
    mark_used(q);
    (void)own->queues[q].push(job);  // a local queue is never disconnected
  } else if (!senders[q].send(std::move(job)).has_value()) {
    return false;
  }
  wake_for(1);
  return true;
}

std::size_t ChannelSet::send_batch(std::uint8_t priority, std::span<Job> jobs, std::size_t worker) {
  const std::size_t q = priority_queue(priority);
  std::size_t sent = 0;
  if (Local* own = local_of(worker)) {
    mark_used(q);
    (void)own->queues[q].push_n(jobs.data(), jobs.size(), sent);
  } else {
    sent = senders[q].send_all(jobs);
  }
  if (sent != 0) wake_for(sent);
  return sent;
}

void ChannelSet::wake_for(std::size_t sent) noexcept {
  wake_point(WakePoint::JobPublished);
  const std::uint64_t state = state_.load(std::memory_order_seq_cst);
  // Below kSpinner, the spinner count in the high half is zero. With state 3 (three idle) and sent
  // 5, at most three wakes happen, and the loop stops early once wake_one finds no claimable word.
  if (state < kSpinner) {
    // A single send wakes one idle worker while none spins; the woken ones count as idle until
    // they are back, so the following sends would each wake one more.
    for (std::uint64_t n = std::min<std::uint64_t>(state & kIdleMask, sent); n > 0 && wake_one(); --n) {
    }
  }
}

std::optional<Job> ChannelSet::take(std::size_t queue, std::size_t worker, bool everywhere) {
  Local* own = local_of(worker);
  // With kSharedFirst 64, the owner's 64th, 128th, … look at this queue tries the shared queue
  // first; a thread without local queues always does.
  const bool shared_first = own == nullptr || ++own->takes[queue] % kSharedFirst == 0;
  if (shared_first) {
    if (auto job = receivers[queue].try_recv()) return std::move(*job);
  }
  if (own != nullptr) {
    std::optional<Job> job;
    if (own->queues[queue].pop(job) == base::detail::PopStatus::Ok) return job;
  }
  if (!shared_first) {
    if (auto job = receivers[queue].try_recv()) return std::move(*job);
  }
  if (locals_.empty()) return std::nullopt;
  if (!everywhere && (used_.load(std::memory_order_relaxed) & (std::uint32_t{1} << queue)) == 0) return std::nullopt;
  return steal(queue, worker, own);
}

std::optional<Job> ChannelSet::steal(std::size_t queue, std::size_t worker, Local* own) {
  // The others in turn, starting after this worker, so that thieves spread over the victims.
  const std::size_t n = locals_.size();
  // A thread without local queues gets me = n-1, so its first victim is position (n-1+1)%n = 0.
  const std::size_t me = own != nullptr ? local_index_[worker] - 1 : n - 1;
  // A stealing worker keeps the rest on its own queue; a thread without one takes one job.
  const std::size_t max = own != nullptr ? kStealMax : 1;
  // Raw stack storage: pop_some placement-constructs each taken job here, and destroy_n ends them
  // once the first is moved out and the rest are pushed.
  alignas(Job) unsigned char storage[kStealMax * sizeof(Job)];
  Job* taken = reinterpret_cast<Job*>(storage);
  for (std::size_t k = 1; k <= n; ++k) {
    Local* victim = locals_[(me + k) % n].get();
    if (victim == own) continue;
    std::size_t count = 0;
    const auto status = victim->queues[queue].pop_some(
        max, [&](Job&& job) { ::new (static_cast<void*>(taken + count++)) Job(std::move(job)); });
    if (status != base::detail::PopStatus::Ok) continue;
    std::optional<Job> first(std::move(taken[0]));
    // count exceeds 1 only when own is non-null, because max is 1 otherwise.
    if (count > 1) {
      std::size_t kept = 0;
      (void)own->queues[queue].push_n(taken + 1, count - 1, kept);
    }
    std::destroy_n(taken, count);
    return first;
  }
  return std::nullopt;
}

void ChannelSet::spinner_found_work() noexcept {
  const std::uint64_t before = state_.fetch_sub(kSpinner, std::memory_order_seq_cst);
  // Example: before = kSpinner + 2 means this was the only spinner while two workers are idle, so
  // one is woken.
  if ((before & kIdleMask) != 0 && before < 2 * kSpinner) {
    wake_point(WakePoint::FoundWorkCount);
    wake_one();
  }
}

void ChannelSet::add_server(std::shared_ptr<WorkerWake> wake) {
  auto* node = new Server{std::move(wake), servers_.load(std::memory_order_relaxed)};
  // On failure compare_exchange_weak reloads the current head into node->next, so each retry links
  // to the newest head.
  while (!servers_.compare_exchange_weak(node->next, node, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

bool ChannelSet::wake_one() noexcept {
  for (Server* s = servers_.load(std::memory_order_acquire); s != nullptr; s = s->next) {
    // try_claim lets only one waker wake a given worker; a word already claimed is passed over for
    // the next server.
    if (s->wake->try_claim()) {
      s->wake->wake();
      return true;
    }
  }
  return false;
}

}  // namespace quarn_core::custom_scheduler
