// UDP input throughput on loopback.
//
//   Pipeline:  datagrams through the receiver threads, the packet queue, the packet pass
//              (extract, ID and index functions, admission) and batch resolution into a one-node
//              frame (a sink reading all packets of the frame), until the frame completes.
//   Recvmmsg:  the ceiling: one thread draining the same sockets with recvmmsg (64 per call),
//              touching nothing else (it blocks in poll() when a pass over the sockets finds
//              nothing).
// Both are fed by the benchmark thread (one sending process) with the same datagrams of 64, 512
// or 1500 bytes on 1 or 4 sockets, at most `kWindow` of them unconsumed at any time (so that the
// socket buffers never overflow); an iteration sends kFrames frames of kPackets packets and waits
// until they are consumed; the pipeline is fed a frame only once it lies inside the admission
// window (frames completed + slots, with 8 or 64 slots), as a source that honours the window
// would. The pipeline runs the real resolution threads, as many as the core split gives (one on
// a 2-core machine, with one worker and one receiver). items_per_second is datagrams per second;
// the counters show the drops (packet queue full, the kernel's), the discards, and
// `idle_cpu_pct`: the CPU the run's threads (receivers, resolution threads, workers) use while
// no datagram arrives, in percent of one core per thread.

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "runtime/exec/result_map.hpp"
#include "runtime/resolve/dependency_counter.hpp"
#include "graph/func_reg.hpp"
#include "graph/graph_gen.hpp"
#include "runtime/net/network.hpp"
#include "runtime/net/network_init.hpp"
#include "runtime/net/packet_processing.hpp"
#include "runtime/run/resolution_loop.hpp"
#include "runtime/resolve/resolution_strategy.hpp"
#include "runtime/exec/scheduling.hpp"
#include "runtime/run/engine.hpp"
#include "runtime/resolve/frame_completion.hpp"
#include "sched/scheduler.hpp"
#include "sched/work_stealing/pool_scheduler.hpp"

namespace {

using namespace quarn_core;
using namespace quarn_core::runtime;
using quarn_types::CmTypes;

constexpr std::size_t kPackets = 16;
constexpr std::size_t kMaxLength = 1500;
constexpr std::size_t kFrames = 256;
constexpr std::size_t kWindow = 512;

std::uint64_t field(const CmTypes& v, std::size_t at, std::size_t width) {
  auto b = v.as_bytes();
  if (!b || b->size() < at + width) return 0;
  std::uint64_t out = 0;
  for (std::size_t i = 0; i < width; ++i) out |= std::uint64_t{(*b)[at + i]} << (8 * i);
  return out;
}
CmTypes identity(const CmTypes* a, std::size_t n) { return n == 0 ? CmTypes::None() : a[0]; }
CmTypes frame_of(const CmTypes* a, std::size_t n) { return n == 0 ? CmTypes::None() : CmTypes::U64(field(a[0], 0, 4)); }
CmTypes index_of(const CmTypes* a, std::size_t n) { return n == 0 ? CmTypes::None() : CmTypes::U64(field(a[0], 4, 2)); }

// The round trip's stamps (BM_AdmissionRoundTrip): per frame, steady-clock nanoseconds of its
// last packet's extraction on a resolution thread and of its sink's start on a worker.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
struct TripStamps {
  std::size_t last_index = 0;  // the packet index of a frame's last packet
  std::vector<std::atomic<std::int64_t>> extracted, sink, given, completed;
  void reset(std::size_t frames, std::size_t packets) {
    last_index = packets - 1;
    for (auto* v : {&extracted, &sink, &given, &completed}) *v = std::vector<std::atomic<std::int64_t>>(frames);
  }
  static void stamp(std::vector<std::atomic<std::int64_t>>& v, std::uint64_t frame) {
    if (frame < v.size()) v[frame].store(now_ns(), std::memory_order_relaxed);
  }
};
TripStamps TRIP;
// Extraction stamps the frame's last packet (only while a round trip is measured).
CmTypes extract_stamped(const CmTypes* a, std::size_t n) {
  if (n == 0) return CmTypes::None();
  if (field(a[0], 4, 2) == TRIP.last_index) TripStamps::stamp(TRIP.extracted, field(a[0], 0, 4));
  return a[0];
}
// The sink stamps its start; its arguments are the frame's packets.
CmTypes sink_stamped(const CmTypes* a, std::size_t n) {
  const CmTypes* first = n == 0 ? nullptr : &a[0];
  if (first != nullptr) {
    if (auto list = first->as_list(); list && !list->empty()) first = &(*list)[0];
    TripStamps::stamp(TRIP.sink, field(*first, 0, 4));
  }
  return CmTypes::None();
}
class TripObserver final : public FrameObserver {
 public:
  void given(std::size_t, std::uint64_t frame) noexcept override { TripStamps::stamp(TRIP.given, frame); }
  void completed(std::size_t, std::uint64_t frame) noexcept override { TripStamps::stamp(TRIP.completed, frame); }
};

const RegistryEntry kEntries[] = {{"noop", &noop},
                                  {"identity", &identity},
                                  {"frame_of", &frame_of},
                                  {"index_of", &index_of},
                                  {"extract_stamped", &extract_stamped},
                                  {"sink_stamped", &sink_stamped}};
const FunctionRegistry kRegistry{kEntries};

std::vector<std::uint8_t> datagram(std::uint64_t frame, std::size_t index, std::size_t length) {
  std::vector<std::uint8_t> d(length, 0x5A);
  for (std::size_t i = 0; i < 4; ++i) d[i] = static_cast<std::uint8_t>(frame >> (8 * i));
  for (std::size_t i = 0; i < 2; ++i) d[4 + i] = static_cast<std::uint8_t>(index >> (8 * i));
  return d;
}

std::pair<std::size_t, std::vector<NetworkSocket>> bind_range(std::size_t count) {
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<std::size_t> base(20000, 60000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const std::size_t port = base(rng);
    auto bound = try_bind_udp_socket_range("127.0.0.1", port, count, 8u << 20);
    if (bound) return std::make_pair(port, std::move(*bound));
  }
  return std::make_pair(std::size_t{0}, std::vector<NetworkSocket>{});
}

class Feeder {
 public:
  Feeder(std::size_t port, std::size_t sockets, std::size_t length)
      : port_(port), sockets_(sockets), length_(length), fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {}
  ~Feeder() { ::close(fd_); }
  // Sends frames first .. first + kFrames - 1, keeping at most kWindow datagrams ahead of
  // `consumed` and each frame below `window_end` (the frames that may be in flight).
  template <class Consumed, class WindowEnd>
  std::uint64_t feed(std::uint64_t first, Consumed&& consumed, WindowEnd&& window_end) {
    for (std::uint64_t f = first; f < first + kFrames; ++f) {
      while (f >= window_end()) std::this_thread::yield();
      for (std::size_t i = 0; i < kPackets; ++i) {
        while (sent_ - consumed() >= kWindow) std::this_thread::yield();
        const auto d = datagram(f, i, length_);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port_ + (f * kPackets + i) % sockets_));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0) ++sent_;
      }
    }
    return sent_;
  }
  std::uint64_t sent() const { return sent_; }

 private:
  std::size_t port_;
  std::size_t sockets_;
  std::size_t length_;
  int fd_;
  std::uint64_t sent_ = 0;
};

std::shared_ptr<Engine> build(std::size_t port, std::size_t sockets, std::size_t length, std::size_t slots,
                              std::vector<NetworkSocket> bound, std::size_t packets = kPackets,
                              std::size_t max_frames = std::size_t{1} << 22, bool slot_priority = false,
                              bool stamped = false) {
  work_stealing::PoolScheduler::Options o;
  o.spawn_mode = SchedulerKind::PoolStandard;
  o.workers = 2;
  o.system_threads = 2;
  o.receiver_threads = sockets;
  o.start = std::chrono::steady_clock::now();
  auto scheduler = std::make_shared<SchedulerImpl>(std::make_unique<work_stealing::PoolScheduler>(std::move(o)));
  const std::string json =
      R"({"network_config": {"socket_type": "udp", "num_sockets": )" + std::to_string(sockets) +
      R"(, "packet_length": )" + std::to_string(length) + R"(, "frame_packets": )" + std::to_string(packets) +
      R"(, "address": "127.0.0.1", "start_port": )" + std::to_string(port) +
      R"(, "extract_packet_func": ")" + (stamped ? "extract_stamped" : "identity") +
      R"(", "id_function": "frame_of", "index_function": {"function": "index_of", "args": []}},
         "nodes": [{"name": "sink", "factor": 1, "function": ")" + (stamped ? "sink_stamped" : "noop") + R"(",
                    "args": [{"type": "$res", "predecessor": {"name": "$network", "indexes": "0-)" +
      std::to_string(packets - 1) + R"("}}]}]})";
  auto spec = from_json_str(json, scheduler->num_workers(), kRegistry);
  if (!spec) return nullptr;
  CompileOptions copts;
  copts.registry = &kRegistry;
  GraphCompiled compiled = compile_graph(
      std::move(*spec), [&](const WorkerRangeSpec* s) { return scheduler->get_affinity_group(s); }, copts);
  EngineParts parts;
  parts.config.slots = slots;
  parts.config.max_frames = max_frames;
  parts.config.slot_priority = slot_priority;
  parts.config.workers = scheduler->num_workers();
  parts.config.system_threads = scheduler->system_threads();
  // The receivers run on the cores the split reserves for them (it may give fewer threads than
  // sockets on a small machine: they then poll groups of sockets). A machine too small to reserve
  // any (2 cores: one resolution thread, one worker) still needs one receiver: it runs unpinned
  // (its core index lies beyond the usable cores) and shares the cores with the others.
  parts.config.receiver_threads = scheduler->receiver_threads();
  parts.config.receiver_core_offset = scheduler->receiver_core_start();
  if (parts.config.receiver_threads == 0) {
    parts.config.receiver_threads = 1;
    parts.config.receiver_core_offset = base::process_affinity_cpus().size();
  }
  parts.config.core_offset = scheduler->system_core_start();
  parts.config.recv_pool_size = 1024;
  parts.config.single_slot = false;
  const std::size_t nodes = compiled.graph.nodes.size();
  parts.dep_counter = std::make_shared<MultiThreadedCounter>(slots, compiled.dep_counts, compiled.graph.nodes);
  parts.result_map = std::make_shared<buffers::LockFreeResultMap>(compiled.graph.nodes, nodes, slots + 3);
  parts.graph_cache = make_graph_cache(compiled);
  parts.graph = std::move(compiled.graph);
  parts.scheduler = scheduler;
  parts.strategy = std::make_shared<MultiSlotBatchStrategy>();
  parts.packet_capacity = packet_queue_capacity(packets);
  parts.start = std::chrono::steady_clock::now();
  auto shared = Engine::create(std::move(parts));
  install_network(*shared, std::move(bound));
  return shared;
}

// CPU time of the whole process, in nanoseconds.
std::uint64_t process_cpu_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::uint64_t kernel_drops_of(const std::vector<NetworkSocket>& sockets) {
  std::uint64_t sum = 0;
  for (const NetworkSocket& s : sockets) sum += kernel_drops(s).value_or(0);
  return sum;
}

// The run's resolution threads, each on its system core of the split, as the run loop starts them.
std::vector<std::thread> spawn_resolvers(const std::shared_ptr<Engine>& shared) {
  std::vector<std::thread> resolvers;
  for (std::size_t t = 0; t < shared->config.system_threads; ++t) {
    resolvers.emplace_back([shared, t] {
      const auto cpus = base::process_affinity_cpus();
      const std::size_t core = shared->config.core_offset + t;
      if (core < cpus.size()) (void)base::pin_current_thread(cpus[core]);
      resolution(shared, core, t, shared->config.slots + t);
    });
  }
  return resolvers;
}

void BM_Pipeline(benchmark::State& state) {
  const auto sockets = static_cast<std::size_t>(state.range(0));
  const auto length = static_cast<std::size_t>(state.range(1));
  const auto slots = static_cast<std::size_t>(state.range(2));
  auto [port, bound] = bind_range(sockets);
  if (port == 0) {
    state.SkipWithError("no free port range");
    return;
  }
  auto shared = build(port, sockets, length, slots, std::move(bound));
  if (!shared) {
    state.SkipWithError("graph does not load");
    return;
  }
  auto receivers = spawn_receivers(shared);
  const std::size_t receiver_count = receivers ? receivers->size() : 0;
  const std::size_t resolver_count = shared->config.system_threads;
  std::vector<std::thread> resolvers = spawn_resolvers(shared);
  Feeder feeder(port, sockets, length);
  PacketAdmission& a = *shared->network_infra->admission;
  auto consumed = [&] {
    std::uint64_t drops = 0;
    for (const auto& d : *shared->network_infra->socket_drops) drops += d.load(std::memory_order_relaxed);
    return a.admitted.load(std::memory_order_relaxed) + a.total_discarded() + drops +
           shared->network_infra->parked_packets.load(std::memory_order_relaxed);
  };
  std::uint64_t frame = 0;
  for (auto _ : state) {
    feeder.feed(frame, consumed, [&] { return shared->telemetry->frames_completed.load() + slots; });
    frame += kFrames;
    while (shared->telemetry->frames_completed.load() < frame) std::this_thread::yield();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(feeder.sent()));
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frame), benchmark::Counter::kIsRate);

  // Idle: nothing arrives for 300 ms.
  const std::size_t threads = receiver_count + resolver_count + shared->config.workers;
  const auto idle_start = std::chrono::steady_clock::now();
  const std::uint64_t cpu_before = process_cpu_ns();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::uint64_t cpu_used = process_cpu_ns() - cpu_before;
  const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - idle_start);
  state.counters["idle_cpu_pct"] =
      100.0 * static_cast<double>(cpu_used) / (static_cast<double>(wall.count()) * static_cast<double>(threads));

  std::uint64_t drops = 0;
  for (const auto& d : *shared->network_infra->socket_drops) drops += d.load();
  state.counters["queue_drops"] = static_cast<double>(drops);
  state.counters["kernel_drops"] = static_cast<double>(kernel_drops_of(*shared->network_infra->sockets));
  state.counters["discarded"] = static_cast<double>(a.total_discarded());
  state.counters["frames_dropped"] = static_cast<double>(shared->network_infra->dropped_frames.load());
  for (std::size_t k = 0; k < kFrameDropKinds; ++k) {
    if (const auto n = a.frames_dropped[k].load()) {
      state.counters["dropped: " + std::string(to_string(static_cast<FrameDrop>(k)))] = static_cast<double>(n);
    }
  }
  for (std::size_t k = 0; k < kPacketDiscardKinds; ++k) {
    if (const auto n = a.discards[k].load()) {
      state.counters[std::string(to_string(static_cast<PacketDiscard>(k)))] = static_cast<double>(n);
    }
  }
  shared->shutdown->store(true);
  for (auto& t : resolvers) t.join();
  if (receivers) {
    for (auto& t : *receivers) (void)t.join();
  }
}

void BM_Recvmmsg(benchmark::State& state) {
  const auto sockets = static_cast<std::size_t>(state.range(0));
  const auto length = static_cast<std::size_t>(state.range(1));
  auto range = bind_range(sockets);
  const std::size_t port = range.first;
  const std::vector<NetworkSocket>& bound = range.second;
  if (port == 0) {
    state.SkipWithError("no free port range");
    return;
  }
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    constexpr unsigned kBatch = 64;
    std::vector<std::array<std::uint8_t, kMaxLength>> bufs(kBatch);
    std::vector<iovec> iov(kBatch);
    std::vector<mmsghdr> msgs(kBatch);
    std::vector<pollfd> fds;
    for (const NetworkSocket& s : bound) fds.push_back(pollfd{s.fd(), POLLIN, 0});
    while (!stop.load(std::memory_order_relaxed)) {
      bool got = false;
      for (const NetworkSocket& s : bound) {
        for (unsigned i = 0; i < kBatch; ++i) {
          iov[i] = {bufs[i].data(), length};
          std::memset(&msgs[i], 0, sizeof(mmsghdr));
          msgs[i].msg_hdr.msg_iov = &iov[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = ::recvmmsg(s.fd(), msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (n > 0) {
          received.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
          got = true;
        }
      }
      // Nothing waiting: block until a datagram arrives (a drain that spun would take the core
      // from the sender on a small machine).
      if (!got) (void)::poll(fds.data(), fds.size(), 10);
    }
  });
  Feeder feeder(port, sockets, length);
  auto consumed = [&] { return received.load(std::memory_order_relaxed); };
  std::uint64_t frame = 0;
  for (auto _ : state) {
    const std::uint64_t target = feeder.feed(frame, consumed, [] { return ~std::uint64_t{0}; });
    frame += kFrames;
    while (received.load() < target) std::this_thread::yield();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(feeder.sent()));
  state.counters["kernel_drops"] = static_cast<double>(kernel_drops_of(bound));
  stop = true;
  drain.join();
}

// ---- the admission round trip ----------------------------------------------------------------
// One slot, one socket, frames of `packets` datagrams: each frame is sent only once the one before
// it has completed, so frames/s is one over the round trip from a frame's last datagram to its
// completion being seen. The counters split the round trip (medians and 90th percentiles, in
// microseconds) at four stamps: the frame's last packet extracted on a resolution thread (`wire`:
// receiver, packet queue, the resolution thread's wake-up), the frame's sink starting on a worker
// (`admit`: admission, batch resolution, dispatch, the worker's wake-up), the slot's completion
// (`check`: the sink, its resolution and the slot check) and the sender seeing the count move
// (`seen`). With `gap_us` the sender pauses before each frame, as a source of a few hundred frames
// a second does, and the round trip includes waking the threads that slept in the pause.
constexpr std::size_t kTripFrames = 3000;

double percentile_us(std::vector<std::int64_t> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))]) / 1e3;
}

void BM_AdmissionRoundTrip(benchmark::State& state) {
  const auto packets = static_cast<std::size_t>(state.range(0));
  // A pause before each frame (microseconds): with one long enough, the run's threads go back
  // to sleep between frames, and each frame pays for waking them.
  const auto gap = std::chrono::microseconds(state.range(1));
  // Fewer frames when each waits for the pause: the run stays within a second or two.
  const std::size_t frames = gap.count() == 0 ? kTripFrames : kTripFrames / 3;
  TripObserver observer;
  std::vector<std::int64_t> sent_at(frames), seen_at(frames);
  for (auto _ : state) {
    auto [port, bound] = bind_range(1);
    if (port == 0) {
      state.SkipWithError("no free port range");
      return;
    }
    TRIP.reset(frames, packets);
    auto shared = build(port, 1, 64, 1, std::move(bound), packets, std::size_t{1} << 22, false, true);
    if (!shared) {
      state.SkipWithError("graph does not load");
      return;
    }
    shared->telemetry->frame_observer.store(&observer, std::memory_order_relaxed);
    auto receivers = spawn_receivers(shared);
    std::vector<std::thread> resolvers = spawn_resolvers(shared);
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t f = 0; f < frames; ++f) {
      if (gap.count() != 0) std::this_thread::sleep_for(gap);
      for (std::size_t i = 0; i < packets; ++i) {
        const auto d = datagram(f, i, 64);
        (void)::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      }
      sent_at[f] = now_ns();
      while (shared->telemetry->frames_completed.load(std::memory_order_acquire) <= f) {
        for (int k = 0; k < 64; ++k) base::cpu_relax();
      }
      seen_at[f] = now_ns();
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(fd);
    shared->telemetry->frame_observer.store(nullptr, std::memory_order_relaxed);
    shared->shutdown->store(true);
    for (auto& t : resolvers) t.join();
    if (receivers) {
      for (auto& t : *receivers) (void)t.join();
    }
    state.counters["frames_per_s"] = static_cast<double>(frames) / secs;
    std::vector<std::int64_t> wire, admit, check, seen, total;
    for (std::size_t f = 0; f < frames; ++f) {
      const std::int64_t x = TRIP.extracted[f].load(), k = TRIP.sink[f].load(), c = TRIP.completed[f].load();
      if (x == 0 || k == 0 || c == 0) continue;
      wire.push_back(x - sent_at[f]);
      admit.push_back(k - x);
      check.push_back(c - k);
      seen.push_back(seen_at[f] - c);
      total.push_back(seen_at[f] - sent_at[f]);
    }
    for (const auto& [name, v] : {std::pair{"wire", &wire}, {"admit", &admit}, {"check", &check},
                                  {"seen", &seen}, {"total", &total}}) {
      state.counters[std::string(name) + "_p50_us"] = percentile_us(*v, 0.5);
      state.counters[std::string(name) + "_p90_us"] = percentile_us(*v, 0.9);
    }
  }
}
// Frames back to back, and 2 ms apart (500 frames/s on one slot: the threads sleep in between).
BENCHMARK(BM_AdmissionRoundTrip)
    ->Args({8, 0})
    ->Args({8, 2000})
    ->ArgNames({"packets", "gap_us"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// ---- a stream paced by the clock --------------------------------------------------------------
// A separate sending process sends `frames` frames of kStreamPackets datagrams over loopback, one
// frame every 1/rate seconds, whatever the run does (a source that does not wait for the run);
// with bursty loss (loss 1) it leaves out runs of datagrams (a burst starts at about one frame in
// 40 and spans 1 to 3 frames' worth of datagrams); with loss 2 the 20 frames before the last lack a packet;
// with loss 3 one datagram of frame 86 comes early, with frame 20; with loss 4 frames 100 to 299 are lost;
// with loss 5 nothing is lost, but the run's process is stopped for 200 ms at frame 200 (SIGSTOP);
// with loss 6 one datagram of frame 230 comes early, with frame 20 (beyond the stray margin). The run (1 socket, 2 workers, 2 resolution threads,
// a microsecond frame) ends at max_frames = `frames`. The counters: frames whole as sent,
// computed, dropped per reason, kernel drops, and `end_ms`, from the sender's last datagram to the
// run's last frame (`wedged` 1 when that took over 20 s).
constexpr std::size_t kStreamPackets = 8;
constexpr std::size_t kStreamLength = 64;

// Loss patterns: 0 none, 1 bursts, 2 the 20 frames before the last each lack one packet, 3 none
// (a stray is sent besides), 4 a gap of 200 frames, 5 none (the run is held off its cores), 6 none
// (a stray far ahead is sent besides).
std::vector<std::uint8_t> stream_losses(std::size_t frames, int pattern) {
  std::vector<std::uint8_t> lost(frames * kStreamPackets, 0);
  if (pattern == 2) {
    for (std::size_t f = frames > 21 ? frames - 21 : 0; f + 1 < frames; ++f) lost[f * kStreamPackets + 3] = 1;
    return lost;
  }
  if (pattern == 4) {
    for (std::size_t d = 100 * kStreamPackets; d < 300 * kStreamPackets && d < lost.size(); ++d) lost[d] = 1;
    return lost;
  }
  if (pattern != 1) return lost;
  std::mt19937 rng(52);
  std::uniform_int_distribution<std::size_t> start(0, 40 * kStreamPackets - 1);
  std::uniform_int_distribution<std::size_t> span(1, 3 * kStreamPackets);
  for (std::size_t d = 0; d < lost.size(); ++d) {
    if (start(rng) != 0) continue;
    for (std::size_t k = span(rng); k > 0 && d < lost.size(); --k) lost[d++] = 1;
  }
  return lost;
}

// The sender process: waits for a byte on `go`, then sends. Touches no allocator (it is forked
// from a process with threads).
[[noreturn]] void stream_sender(int go, std::size_t port, double rate, std::size_t frames,
                                const std::vector<std::uint8_t>& lost, std::vector<std::uint8_t>& buf,
                                std::size_t stray_ahead, bool hold) {
  char c = 0;
  if (::read(go, &c, 1) != 1) ::_exit(1);
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto now_ns = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  };
  const std::int64_t t0 = now_ns();
  for (std::size_t f = 0; f < frames; ++f) {
    const auto target = t0 + static_cast<std::int64_t>(static_cast<double>(f) * 1e9 / rate);
    for (std::int64_t left = target - now_ns(); left > 0; left = target - now_ns()) {
      if (left > 200'000) {
        const timespec nap{0, static_cast<long>(left - 100'000)};
        ::nanosleep(&nap, nullptr);
      }
    }
    for (std::size_t i = 0; i < kStreamPackets; ++i) {
      if (lost[f * kStreamPackets + i] != 0) continue;
      for (std::size_t b = 0; b < 4; ++b) buf[b] = static_cast<std::uint8_t>(f >> (8 * b));
      for (std::size_t b = 0; b < 2; ++b) buf[4 + b] = static_cast<std::uint8_t>(i >> (8 * b));
      (void)::sendto(fd, buf.data(), buf.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    if (hold && f == 200) {
      // The run is held off its cores for 200 ms while the stream goes on.
      (void)::kill(::getppid(), SIGSTOP);
      const timespec held{0, 200'000'000};
      ::nanosleep(&held, nullptr);
      (void)::kill(::getppid(), SIGCONT);
    }
    if (stray_ahead != 0 && f == 20) {
      // Packet 0 of a frame `stray_ahead` frames ahead, early: its own comes again in turn.
      const std::size_t ahead = f + stray_ahead;
      for (std::size_t b = 0; b < 4; ++b) buf[b] = static_cast<std::uint8_t>(ahead >> (8 * b));
      for (std::size_t b = 0; b < 2; ++b) buf[4 + b] = 0;
      (void)::sendto(fd, buf.data(), buf.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
  }
  ::_exit(0);
}

void BM_PacedStream(benchmark::State& state) {
  const auto slots = static_cast<std::size_t>(state.range(0));
  const auto rate = static_cast<double>(state.range(1));
  const int loss = static_cast<int>(state.range(2));
  const bool priority = state.range(3) != 0;
  const std::size_t frames = static_cast<std::size_t>(rate) * 2;  // two seconds of stream
  const std::vector<std::uint8_t> lost = stream_losses(frames, loss);
  std::size_t whole = 0;
  for (std::size_t f = 0; f < frames; ++f) {
    bool ok = true;
    for (std::size_t i = 0; i < kStreamPackets; ++i) ok = ok && lost[f * kStreamPackets + i] == 0;
    whole += ok;
  }
  std::vector<std::uint8_t> buf(kStreamLength, 0x5A);
  for (auto _ : state) {
    auto [port, bound] = bind_range(1);
    if (port == 0) {
      state.SkipWithError("no free port range");
      return;
    }
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipe_fds[1]);
      const std::size_t stray_ahead = loss == 3 ? 66 : loss == 6 ? 210 : 0;
      stream_sender(pipe_fds[0], port, rate, frames, lost, buf, stray_ahead, loss == 5);
    }
    ::close(pipe_fds[0]);
    auto shared = build(port, 1, kStreamLength, slots, std::move(bound), kStreamPackets, frames, priority);
    if (!shared) {
      state.SkipWithError("graph does not load");
      ::close(pipe_fds[1]);
      ::waitpid(child, nullptr, 0);
      return;
    }
    auto receivers = spawn_receivers(shared);
    std::vector<std::thread> resolvers = spawn_resolvers(shared);
    (void)::write(pipe_fds[1], "g", 1);
    ::close(pipe_fds[1]);
    ::waitpid(child, nullptr, 0);
    const auto sent_end = std::chrono::steady_clock::now();
    const auto limit = sent_end + std::chrono::seconds(20);
    while (shared->telemetry->frames_completed.load() < frames && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto ended = std::chrono::steady_clock::now();
    const bool wedged = shared->telemetry->frames_completed.load() < frames;
    PacketAdmission& a = *shared->network_infra->admission;
    const std::uint64_t finished = shared->telemetry->frames_completed.load();
    const std::uint64_t dropped = shared->network_infra->dropped_frames.load();
    state.counters["whole_sent"] = static_cast<double>(whole);
    state.counters["computed"] = static_cast<double>(finished - std::min(finished, dropped));
    state.counters["wedged"] = wedged ? 1 : 0;
    state.counters["end_ms"] =
        static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(ended - sent_end).count()) / 1e3;
    state.counters["kernel_drops"] = static_cast<double>(kernel_drops_of(*shared->network_infra->sockets));
    std::uint64_t qdrops = 0;
    for (const auto& d : *shared->network_infra->socket_drops) qdrops += d.load();
    state.counters["queue_drops"] = static_cast<double>(qdrops);
    for (std::size_t k = 0; k < kFrameDropKinds; ++k) {
      state.counters["dropped: " + std::string(to_string(static_cast<FrameDrop>(k)))] =
          static_cast<double>(a.frames_dropped[k].load());
    }
    shared->shutdown->store(true);
    for (auto& t : resolvers) t.join();
    if (receivers) {
      for (auto& t : *receivers) (void)t.join();
    }
  }
}
// slots, frames per second, loss pattern, slot priority.
void StreamCases(benchmark::internal::Benchmark* b) {
  for (std::int64_t bursty : {0, 1}) {
    for (std::int64_t rate : {500, 2000, 4000}) {
      for (std::int64_t slots : {1, 4, 64}) b->Args({slots, rate, bursty, 0});
    }
  }
  b->Args({1, 2000, 1, 1})->Args({4, 2000, 1, 1});
  for (std::int64_t slots : {1, 4}) b->Args({slots, 500, 2, 0});
  b->Args({64, 200, 3, 0})->Args({16, 200, 3, 0});
  for (std::int64_t slots : {1, 4, 16}) b->Args({slots, 500, 4, 0});
  for (std::int64_t slots : {4, 16}) b->Args({slots, 500, 5, 0});
  b->Args({64, 200, 6, 1})->Args({64, 200, 6, 0});
  b->ArgNames({"slots", "fps", "loss", "prio"})->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
}
BENCHMARK(BM_PacedStream)->Apply(StreamCases);

void Cases(benchmark::internal::Benchmark* b) {
  for (std::int64_t sockets : {1, 4}) {
    for (std::int64_t length : {64, 512, 1500}) b->Args({sockets, length});
  }
  b->ArgNames({"sockets", "bytes"})->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);
}
// The pipeline holds at most `slots` frames in flight (the sender honours the window), so its
// rate is the slots' worth of datagrams per frame latency: 8 and the most, 64.
void PipelineCases(benchmark::internal::Benchmark* b) {
  for (std::int64_t slots : {8, 64}) {
    for (std::int64_t sockets : {1, 4}) {
      for (std::int64_t length : {64, 512, 1500}) b->Args({sockets, length, slots});
    }
  }
  // One slot: each frame is sent only once the one before it completed, so the rate is one frame
  // per admission round trip (completion, window, next datagram, admission, the sink's run).
  b->Args({1, 64, 1});
  b->ArgNames({"sockets", "bytes", "slots"})->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);
}
BENCHMARK(BM_Pipeline)->Apply(PipelineCases);
BENCHMARK(BM_Recvmmsg)->Apply(Cases);

}  // namespace

BENCHMARK_MAIN();
