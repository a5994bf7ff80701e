#include "custom_scheduler/channels.hpp"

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

bool ChannelSet::send(std::uint8_t priority, Job job) {
  return senders[priority_queue(priority)].send(std::move(job)).has_value();
}

}  // namespace quarn_core::custom_scheduler
