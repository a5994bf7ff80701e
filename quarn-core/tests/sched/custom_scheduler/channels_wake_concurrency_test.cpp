// The wake-up protocol of a queue set: a serving thread that spins, turns idle, looks once more
// and then waits on its futex word with no deadline is always woken by a send that it did not
// see, also when the send saw another server spinning, and also when the job went to another
// server's local queue. A lost wake-up hangs the test and the watchdog fails it.

#include "sched/custom_scheduler/channels.hpp"

#include <gtest/gtest.h>
#include <quarn_testing/watchdog.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace quarn_core::custom_scheduler {
namespace {

// The idle sequence of a custom worker (a shorter spin), without the deadline that would hide a
// lost wake-up. Server `worker` takes as worker `worker` of the sets.
class Server {
 public:
  // `asleep` counts the servers waiting on their words (the spawners' shaping reads it).
  Server(std::vector<ChannelSet*> sets, std::size_t worker, std::atomic<std::size_t>& asleep)
      : sets_(std::move(sets)), worker_(worker), asleep_(asleep) {
    for (ChannelSet* s : sets_) s->add_server(wake_);
  }

  // Takes one job from any served set, waiting as an idle worker does while there is none.
  Job next() {
    for (;;) {
      if (auto job = take(false)) return std::move(*job);
      for (ChannelSet* s : sets_) s->enter_spinning();
      std::optional<Job> found;
      for (int i = 0; i < 8 && !found; ++i) found = take(false);
      if (found) {
        for (ChannelSet* s : sets_) s->spinner_found_work();
        return std::move(*found);
      }
      wake_->prepare_sleep();
      for (ChannelSet* s : sets_) s->spinner_to_idle();
      std::optional<Job> job = take(true);
      if (!job) {
        asleep_.fetch_add(1);
        asleep_.notify_all();
        wake_->wait();
        asleep_.fetch_sub(1);
      }
      wake_->set_awake();
      for (ChannelSet* s : sets_) s->leave_idle();
      if (job) return std::move(*job);
    }
  }

 private:
  std::optional<Job> take(bool everywhere) {
    for (ChannelSet* s : sets_) {
      for (std::size_t q = 0; q < kPriorities; ++q) {
        if (auto job = s->take(q, worker_, everywhere)) return job;
      }
    }
    return std::nullopt;
  }

  std::vector<ChannelSet*> sets_;
  std::size_t worker_;
  std::atomic<std::size_t>& asleep_;
  std::shared_ptr<WorkerWake> wake_ = std::make_shared<WorkerWake>();
};

Job node_job(std::size_t id) {
  NodeTaskDesc d;
  d.info.index = id;
  return Job(std::in_place_type<NodeTaskDesc>, d);
}

struct WakeCase {
  const char* name;
  bool batches;  // spawners send batches of 1 to 5 jobs besides single jobs
  bool yields;   // a yield at every point of the protocol (builds with race hooks only)
  bool fan_out;  // servers send jobs of their own on their local queues, which the others steal
};

// Yields at the protocol's race points while installed.
class YieldAtWakePoints {
 public:
  explicit YieldAtWakePoints(bool on) : on_(on) {
#if QUARN_TEST_HOOKS
    if (on_) base::TestHook<WakePoint>::install([](WakePoint) { std::this_thread::yield(); });
#endif
  }
  ~YieldAtWakePoints() {
#if QUARN_TEST_HOOKS
    if (on_) base::TestHook<WakePoint>::install(nullptr);
#endif
  }

 private:
  bool on_;
};

// Three spawners send to two sets in small bursts; two servers serve both sets (as a worker
// serves its group's set and the global one, with local queues in both) and go idle between
// bursts. With fan-out, server 0, when it takes an outside job whose number is a multiple of 4,
// sends three more on its own local queue of the global set (a batch or single sends), as a
// worker spawning successors does, and then waits until they have been taken: server 1 must
// steal them, and must be woken for them when it sleeps. Every job arrives once.
TEST(ChannelSetWake, IdleServersAreWokenForEverySendTheyMissed) {
  const WakeCase cases[] = {
      {"single sends", false, false, false},
      {"batches", true, false, false},
      {"single sends, yields at the race points", false, true, false},
      {"batches, yields at the race points", true, true, false},
      {"fan-out on local queues", true, false, true},
      {"fan-out on local queues, yields at the race points", true, true, true},
  };
  for (const WakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    quarn_testing::Watchdog watchdog;
    YieldAtWakePoints yields(c.yields);
    constexpr std::size_t kSpawners = 3, kPerSpawner = 4000, kServers = 2;
    constexpr std::size_t kJobs = kSpawners * kPerSpawner;
    // Fanned-out jobs: 3 for an outside job numbered 4k, numbered kJobs + 1 + 3k on.
    const std::size_t numbers = kJobs + 1 + 3 * (kJobs / 4);
    std::atomic<std::size_t> sent{0};  // counted before the jobs are sent
    ChannelSet group, global;
    const std::size_t servers_of[] = {0, 1};
    group.add_local_queues(servers_of, kServers);
    global.add_local_queues(servers_of, kServers);
    std::vector<std::atomic<int>> seen(numbers);
    std::atomic<std::size_t> received{0};
    std::atomic<std::size_t> asleep{0};  // servers waiting on their words
    std::atomic<std::size_t> ended{0};   // servers that took their end marker

    std::vector<std::thread> servers;
    for (std::size_t s = 0; s < kServers; ++s) {
      servers.emplace_back([&, s] {
        Server server({&group, &global}, s, asleep);
        std::vector<Job> children;
        for (;;) {
          Job job = server.next();
          const std::size_t id = std::get<NodeTaskDesc>(job).info.index;
          if (id == kJobs) {  // an end marker
            ended.fetch_add(1);
            return;
          }
          seen[id].fetch_add(1, std::memory_order_relaxed);
          received.fetch_add(1, std::memory_order_relaxed);
          if (c.fan_out && s == 0 && id < kJobs && id % 4 == 0) {
            const std::size_t first = kJobs + 1 + 3 * (id / 4);
            const auto priority = static_cast<std::uint8_t>(id % 3);
            sent.fetch_add(3);
            if (id % 8 == 0) {
              children.clear();
              for (std::size_t i = 0; i < 3; ++i) children.push_back(node_job(first + i));
              ASSERT_EQ(global.send_batch(priority, children, s), 3u);
            } else {
              for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(global.send(priority, node_job(first + i), s));
            }
            for (std::size_t i = 0; i < 3; ++i) {
              while (seen[first + i].load(std::memory_order_relaxed) == 0) std::this_thread::yield();
            }
          }
        }
      });
    }
    std::vector<std::thread> spawners;
    for (std::size_t p = 0; p < kSpawners; ++p) {
      spawners.emplace_back([&, p] {
        std::vector<Job> batch;
        for (std::size_t k = 0; k < kPerSpawner;) {
          const std::size_t id = p * kPerSpawner + k;
          ChannelSet& set = id % 2 == 0 ? group : global;
          const auto priority = static_cast<std::uint8_t>(id % 3);
          const std::size_t size = c.batches ? std::min<std::size_t>(1 + k % 5, kPerSpawner - k) : 1;
          sent.fetch_add(size);
          if (size == 1) {
            ASSERT_TRUE(set.send(priority, node_job(id)));
          } else {
            batch.clear();
            for (std::size_t i = 0; i < size; ++i) batch.push_back(node_job(id + i));
            ASSERT_EQ(set.send_batch(priority, batch), size);
          }
          // Every few sends, let the servers run dry and go to sleep (shaping only: the test
          // holds whatever the timing). The waits end on the servers' progress, never after a
          // fixed number of yields: on a loaded machine every yield may hand the core to another
          // process for a whole time slice, and tens of thousands of them outlast the watchdog.
          // Without fan-out, block until a server sleeps (both do once every spawner waits here,
          // and a job lost meanwhile fails the check after the spawners). With fan-out, wait
          // until every job sent so far has arrived: no outside send then wakes server 1 for the
          // jobs server 0 fans out.
          if (k % 7 < size) {
            if (c.fan_out) {
              while (received.load() != sent.load()) std::this_thread::yield();
            } else {
              asleep.wait(0);
            }
          }
          k += size;
        }
      });
    }
    for (auto& t : spawners) t.join();
    ASSERT_TRUE(quarn_testing::eventually([&] { return received.load() == sent.load(); }));
    // One end marker at a time, the next once a server has ended on the last. Sent together, the
    // second one's wake-up may claim a server whose last look before waiting then finds the first
    // marker: a worker so claimed polls again after its job, but a server that ends on it never
    // does, and the other would sleep on with the second marker queued.
    for (std::size_t s = 0; s < kServers; ++s) {
      ASSERT_TRUE(global.send(0, node_job(kJobs)));
      while (ended.load() == s) std::this_thread::yield();
    }
    for (auto& t : servers) t.join();

    ASSERT_EQ(received.load(), sent.load());
    std::size_t fanned = 0;
    for (std::size_t i = 0; i < numbers; ++i) {
      if (i < kJobs) {
        ASSERT_EQ(seen[i].load(), 1) << i;
      } else if (i > kJobs && seen[i].load() != 0) {
        ASSERT_EQ(seen[i].load(), 1) << i;
        ++fanned;
      }
    }
    EXPECT_EQ(kJobs + fanned, sent.load());
    if (c.fan_out) {
      EXPECT_GT(fanned, 0u);
    }
  }
}

}  // namespace
}  // namespace quarn_core::custom_scheduler
