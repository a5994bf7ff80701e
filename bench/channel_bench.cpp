// Channel latency and throughput.
//
//   PingPong:    one round trip (send on one channel, the echo thread answers on another);
//                the time per iteration is the round trip, both sides blocking in recv().
//   SelectPingPong: the echo thread waits in select_ready over six receivers with a 500 µs
//                deadline (the custom scheduler's worker wait) and answers on a seventh.
//   Throughput:  P producers send N messages in total, the benchmark thread receives them all;
//                ns_per_msg is the wall time per message.
// For scale, the throughput runs also measure a mutex + condition variable deque and
// moodycamel's BlockingConcurrentQueue (no order across producers, no disconnection).

#include <benchmark/benchmark.h>
#include <blockingconcurrentqueue.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "base/channel.hpp"

namespace {

using quarn_core::base::bounded;
using quarn_core::base::Receiver;
using quarn_core::base::select_ready;
using quarn_core::base::Sender;
using quarn_core::base::unbounded;

constexpr std::size_t kUnbounded = 0;

std::pair<Sender<std::uint64_t>, Receiver<std::uint64_t>> make(std::size_t capacity) {
  return capacity == kUnbounded ? unbounded<std::uint64_t>() : bounded<std::uint64_t>(capacity);
}

void BM_PingPong(benchmark::State& state) {
  const auto capacity = static_cast<std::size_t>(state.range(0));
  auto [ping_tx, ping_rx] = make(capacity);
  auto [pong_tx, pong_rx] = make(capacity);
  std::thread echo([rx = std::move(ping_rx), tx = std::move(pong_tx)] {
    while (auto m = rx.recv()) {
      if (!tx.send(*m)) return;
    }
  });
  std::uint64_t i = 0;
  for (auto _ : state) {
    (void)ping_tx.send(i++);
    benchmark::DoNotOptimize(pong_rx.recv());
  }
  { auto gone = std::move(ping_tx); }
  echo.join();
  state.SetLabel(capacity == kUnbounded ? "unbounded" : "bounded(" + std::to_string(capacity) + ")");
}
BENCHMARK(BM_PingPong)->Arg(kUnbounded)->Arg(1)->Arg(1024)->UseRealTime();

void BM_SelectPingPong(benchmark::State& state) {
  std::vector<Sender<std::uint64_t>> txs;
  std::vector<Receiver<std::uint64_t>> rxs;
  for (int i = 0; i < 6; ++i) {
    auto [tx, rx] = unbounded<std::uint64_t>();
    txs.push_back(std::move(tx));
    rxs.push_back(std::move(rx));
  }
  auto [pong_tx, pong_rx] = unbounded<std::uint64_t>();
  std::thread worker([&rxs, tx = std::move(pong_tx)] {
    std::array<Receiver<std::uint64_t>*, 6> ptrs{};
    for (std::size_t i = 0; i < 6; ++i) ptrs[i] = &rxs[i];
    for (;;) {
      auto i = select_ready<std::uint64_t>(ptrs, std::chrono::steady_clock::now() + std::chrono::microseconds(500));
      if (!i) continue;
      auto m = ptrs[*i]->try_recv();
      if (!m) {
        if (m.error() == quarn_core::base::TryRecvError::Disconnected) return;
        continue;
      }
      (void)tx.send(*m);
    }
  });
  std::uint64_t i = 0;
  for (auto _ : state) {
    (void)txs[i % 6].send(i);
    ++i;
    benchmark::DoNotOptimize(pong_rx.recv());
  }
  txs.clear();
  worker.join();
}
BENCHMARK(BM_SelectPingPong)->UseRealTime();

constexpr std::uint64_t kMessages = 200'000;

void report(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kMessages));
  state.counters["ns_per_msg"] = benchmark::Counter(static_cast<double>(state.iterations() * kMessages),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// args: capacity (0: unbounded), producers
void BM_Throughput(benchmark::State& state) {
  const auto capacity = static_cast<std::size_t>(state.range(0));
  const auto producers = static_cast<std::uint64_t>(state.range(1));
  for (auto _ : state) {
    auto [tx, rx] = make(capacity);
    std::vector<std::thread> threads;
    for (std::uint64_t p = 0; p < producers; ++p) {
      threads.emplace_back([tx = tx, n = kMessages / producers] {
        for (std::uint64_t i = 0; i < n; ++i) (void)tx.send(i);
      });
    }
    { auto gone = std::move(tx); }
    std::uint64_t sum = 0;
    while (auto m = rx.recv()) sum += *m;
    benchmark::DoNotOptimize(sum);
    for (auto& t : threads) t.join();
  }
  report(state);
  state.SetLabel(capacity == kUnbounded ? "unbounded" : "bounded(" + std::to_string(capacity) + ")");
}
BENCHMARK(BM_Throughput)
    ->Args({kUnbounded, 1})
    ->Args({kUnbounded, 4})
    ->Args({1024, 1})
    ->Args({1024, 4})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A message of a scheduler job's size on an unbounded channel, several producers and 4
// consumers taking it with try_recv (yielding when it is empty); producers send one
// message at a time (batch 1) or with send_all in batches. args: producers, batch.
struct JobSized {
  std::uint64_t value = 0;
  std::array<char, 88> pad{};
};

void BM_ThroughputJobSizedManyConsumers(benchmark::State& state) {
  const auto producers = static_cast<std::uint64_t>(state.range(0));
  const auto batch = static_cast<std::size_t>(state.range(1));
  constexpr int kConsumers = 4;
  for (auto _ : state) {
    auto [tx, rx] = quarn_core::base::unbounded<JobSized>();
    std::atomic<std::uint64_t> received{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < kConsumers; ++c) {
      threads.emplace_back([rx = rx, &received] {
        std::uint64_t sum = 0;
        for (;;) {
          auto m = rx.try_recv();
          if (m) {
            sum += m->value;
            received.fetch_add(1, std::memory_order_relaxed);
          } else if (m.error() == quarn_core::base::TryRecvError::Disconnected) {
            break;
          } else {
            std::this_thread::yield();
          }
        }
        benchmark::DoNotOptimize(sum);
      });
    }
    { auto gone = std::move(rx); }
    for (std::uint64_t p = 0; p < producers; ++p) {
      threads.emplace_back([tx = tx, n = kMessages / producers, batch] {
        std::vector<JobSized> buf(batch);
        for (std::uint64_t i = 0; i < n; i += batch) {
          const std::size_t k = std::min<std::uint64_t>(batch, n - i);
          if (k == 1) {
            (void)tx.send(JobSized{i, {}});
          } else {
            for (std::size_t j = 0; j < k; ++j) buf[j].value = i + j;
            (void)tx.send_all(std::span<JobSized>(buf.data(), k));
          }
        }
      });
    }
    { auto gone = std::move(tx); }
    for (auto& t : threads) t.join();
  }
  report(state);
}
BENCHMARK(BM_ThroughputJobSizedManyConsumers)
    ->Args({1, 1})
    ->Args({1, 32})
    ->Args({4, 1})
    ->Args({4, 32})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Baseline: std::deque under a mutex, a condition variable for the receiver.
void BM_ThroughputMutexDeque(benchmark::State& state) {
  const auto producers = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::uint64_t> q;
    std::vector<std::thread> threads;
    for (std::uint64_t p = 0; p < producers; ++p) {
      threads.emplace_back([&, n = kMessages / producers] {
        for (std::uint64_t i = 0; i < n; ++i) {
          {
            std::lock_guard lock(mu);
            q.push_back(i);
          }
          cv.notify_one();
        }
      });
    }
    std::uint64_t sum = 0;
    for (std::uint64_t got = 0; got < kMessages; ++got) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !q.empty(); });
      sum += q.front();
      q.pop_front();
    }
    benchmark::DoNotOptimize(sum);
    for (auto& t : threads) t.join();
  }
  report(state);
}
BENCHMARK(BM_ThroughputMutexDeque)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ThroughputMoodycamel(benchmark::State& state) {
  const auto producers = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    moodycamel::BlockingConcurrentQueue<std::uint64_t> q;
    std::vector<std::thread> threads;
    for (std::uint64_t p = 0; p < producers; ++p) {
      threads.emplace_back([&, n = kMessages / producers] {
        for (std::uint64_t i = 0; i < n; ++i) q.enqueue(i);
      });
    }
    std::uint64_t sum = 0;
    for (std::uint64_t got = 0; got < kMessages; ++got) {
      std::uint64_t v = 0;
      q.wait_dequeue(v);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
    for (auto& t : threads) t.join();
  }
  report(state);
}
BENCHMARK(BM_ThroughputMoodycamel)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
