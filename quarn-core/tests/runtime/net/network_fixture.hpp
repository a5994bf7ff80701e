#pragma once
// Support for the network tests: a registry whose network functions read a test datagram
// (4 bytes frame number, 2 bytes packet index, little-endian, then filler), the runtime state of
// a one-sink graph fed by a network section, sockets bound on a free port range of 127.0.0.1,
// a sender of datagrams on loopback, and a small resolution loop (packet pass, completion batch,
// slot check) that runs until every frame completed and every datagram sent is accounted for.

#include "../frame_harness.hpp"

#include "base/log.hpp"
#include "runtime/exec/result_map.hpp"
#include "runtime/net/network.hpp"
#include "runtime/net/network_init.hpp"
#include "runtime/net/packet_processing.hpp"
#include "runtime/resolve/dependency_counter.hpp"
#include "runtime/resolve/resolution_strategy.hpp"
#include "runtime/resolve/frame_completion.hpp"
#include "runtime/slots/slot_management.hpp"
#include "runtime/run/runtime.hpp"

#include <quarn_testing/cpus.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace quarn_core::runtime::testing::net {

// ---- datagrams and functions ----------------------------------------------------------------

inline std::vector<std::uint8_t> datagram(std::uint32_t frame, std::uint16_t index, std::size_t length) {
  std::vector<std::uint8_t> d(length, 0xAB);
  for (std::size_t i = 0; i < 4 && i < length; ++i) d[i] = static_cast<std::uint8_t>(frame >> (8 * i));
  for (std::size_t i = 0; i < 2 && 4 + i < length; ++i) d[4 + i] = static_cast<std::uint8_t>(index >> (8 * i));
  return d;
}

inline std::optional<std::uint64_t> le_field(const CmTypes& v, std::size_t at, std::size_t width) {
  auto bytes = v.as_bytes();
  if (!bytes || bytes->size() < at + width) return std::nullopt;
  std::uint64_t out = 0;
  for (std::size_t i = 0; i < width; ++i) out |= std::uint64_t{(*bytes)[at + i]} << (8 * i);
  return out;
}

inline CmTypes identity_fn(const CmTypes* args, std::size_t n) { return n == 0 ? CmTypes::None() : args[0]; }
inline CmTypes frame_of(const CmTypes* args, std::size_t n) {
  if (n == 0) return CmTypes::None();
  auto f = le_field(args[0], 0, 4);
  return f ? CmTypes::U64(*f) : CmTypes::None();
}
inline CmTypes index_of(const CmTypes* args, std::size_t n) {
  if (n == 0) return CmTypes::None();
  auto i = le_field(args[0], 4, 2);
  return i ? CmTypes::U16(static_cast<std::uint16_t>(*i)) : CmTypes::None();
}
// A copy of the packet's bytes: the packet buffer can go back to its receiver.
inline CmTypes copy_bytes(const CmTypes* args, std::size_t n) {
  if (n == 0) return CmTypes::None();
  auto b = args[0].as_bytes();
  return b ? CmTypes::Bytes(*b) : CmTypes::None();
}
inline CmTypes text_id(const CmTypes*, std::size_t) { return CmTypes::String("frame"); }
inline CmTypes negative_index(const CmTypes*, std::size_t) { return CmTypes::I32(-1); }

// What the sink saw: per completed frame, whether its packets were exactly the frame's.
struct SinkLog {
  std::mutex mutex;
  std::map<std::uint64_t, std::size_t> completions;  // frame -> times seen
  std::size_t bad_frames = 0;                        // a frame with a foreign or repeated packet
  std::atomic<std::uint64_t> calls{0};
  std::size_t packets_per_frame = 0;
  bool check_indexes = true;

  void reset(std::size_t ppf, bool indexes) {
    std::lock_guard lock(mutex);
    completions.clear();
    bad_frames = 0;
    calls = 0;
    packets_per_frame = ppf;
    check_indexes = indexes;
  }
  bool saw(std::uint64_t frame) {
    std::lock_guard lock(mutex);
    return completions.count(frame) != 0;
  }
};
inline SinkLog SINK;

inline void sink_values(const CmTypes& v, std::vector<const CmTypes*>& out) {
  if (auto list = v.as_list()) {
    for (const CmTypes& e : *list) sink_values(e, out);
  } else {
    out.push_back(&v);
  }
}

// The sink: its arguments are the frame's packets.
inline CmTypes frame_sink(const CmTypes* args, std::size_t n) {
  std::vector<const CmTypes*> packets;
  for (std::size_t i = 0; i < n; ++i) sink_values(args[i], packets);
  SINK.calls.fetch_add(1);
  std::lock_guard lock(SINK.mutex);
  bool ok = packets.size() == SINK.packets_per_frame && !packets.empty();
  const std::uint64_t frame = ok ? le_field(*packets[0], 0, 4).value_or(~0ull) : ~0ull;
  std::vector<bool> seen(SINK.packets_per_frame, false);
  for (const CmTypes* p : packets) {
    if (le_field(*p, 0, 4) != frame) ok = false;
    const auto idx = le_field(*p, 4, 2);
    if (SINK.check_indexes) {
      if (!idx || *idx >= seen.size() || seen[*idx]) {
        ok = false;
      } else {
        seen[*idx] = true;
      }
    }
  }
  ++SINK.completions[frame];
  if (!ok) ++SINK.bad_frames;
  return CmTypes::None();
}

inline const RegistryEntry kNetEntries[] = {
    {"noop", &noop},
    {"identity", &identity_fn},
    {"frame_of", &frame_of},
    {"index_of", &index_of},
    {"frame_sink", &frame_sink},
    {"text_id", &text_id},
    {"copy_bytes", &copy_bytes},
    {"negative_index", &negative_index},
};
inline const FunctionRegistry kNetRegistry{kNetEntries};

// ---- sockets --------------------------------------------------------------------------------

// Binds `count` sockets on consecutive ports of 127.0.0.1 from a random base in 20000 .. 60000,
// trying other bases while a port is taken.
inline std::pair<std::size_t, std::vector<NetworkSocket>> bind_free_range(std::size_t count,
                                                                          std::size_t recv_buf = 4u << 20) {
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<std::size_t> base(20000, 60000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const std::size_t port = base(rng);
    base::LogCapture quiet("off");
    auto bound = try_bind_udp_socket_range("127.0.0.1", port, count, recv_buf);
    if (bound) return std::make_pair(port, std::move(*bound));
  }
  ADD_FAILURE() << "no free port range found";
  return std::make_pair(std::size_t{0}, std::vector<NetworkSocket>{});
}

class Sender {
 public:
  explicit Sender(std::size_t base_port) : base_port_(base_port), fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {}
  ~Sender() { ::close(fd_); }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  bool send(std::size_t socket, const std::vector<std::uint8_t>& bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(base_port_ + socket));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return n == static_cast<ssize_t>(bytes.size());
  }

 private:
  std::size_t base_port_;
  int fd_;
};

// ---- state ----------------------------------------------------------------------------------

struct NetConfig {
  std::size_t slots = 1;
  std::size_t max_frames = 8;
  std::size_t packets = 4;  // packets per frame
  std::size_t length = 16;  // packet length
  std::size_t sockets = 1;
  std::size_t receiver_threads = 1;
  std::size_t resolution_threads = 2;
  std::size_t workers = 2;
  bool slot_priority = false;
  bool index_function = true;  // "index_of", else a name the registry does not hold
  std::string index_name;      // replaces "index_of" when not empty
  std::string id_function = "frame_of";
  std::string extract = "identity";
  std::size_t recv_pool = 64;
  std::uint64_t park_capacity = 0;  // packets the pending-frame buffer holds (0: the run's own)
};

inline std::string net_graph(const NetConfig& cfg, std::size_t port) {
  return fmt::format(
      R"({{"network_config": {{"socket_type": "udp", "num_sockets": {}, "packet_length": {}, "frame_packets": {},)"
      R"( "address": "127.0.0.1", "start_port": {}, "extract_packet_func": "{}", "id_function": "{}",)"
      R"( "index_function": {{"function": "{}", "args": []}}}},)"
      R"( "nodes": [{{"name": "sink", "factor": 1, "function": "frame_sink",)"
      R"( "args": [{{"type": "$res", "predecessor": {{"name": "$network", "indexes": "0-{}"}}}}]}}]}})",
      cfg.sockets, cfg.length, cfg.packets, port, cfg.extract, cfg.id_function,
      !cfg.index_name.empty() ? cfg.index_name
      : cfg.index_function    ? "index_of"
                              : "by_arrival",
      cfg.packets - 1);
}

struct NetRun {
  std::shared_ptr<Engine> shared;
  std::size_t port = 0;

  PacketAdmission& admission() { return *shared->network_infra->admission; }
  std::uint64_t socket_drops() const {
    std::uint64_t sum = 0;
    for (const auto& d : *shared->network_infra->socket_drops) sum += d.load();
    return sum;
  }
  // Datagrams whose fate is settled: admitted, discarded, dropped at the queue, or parked.
  std::uint64_t accounted() {
    return admission().admitted.load() + admission().total_discarded() + socket_drops() +
           shared->network_infra->parked_packets.load();
  }
};

// The state of the one-sink network graph on a real pool; with `bind` the sockets are bound on a
// free range and installed, else no socket exists (packets go to the queue by hand).
inline NetRun make_net_run(const NetConfig& cfg, bool bind = true) {
  NetRun run;
  std::vector<NetworkSocket> sockets;
  if (bind) {
    auto [port, bound] = bind_free_range(cfg.sockets);
    run.port = port;
    sockets = std::move(bound);
  } else {
    run.port = 30000;
  }
  HarnessConfig hc;
  hc.workers = cfg.workers;
  hc.slots = cfg.slots;
  auto scheduler = harness_scheduler(hc);
  const std::string json = net_graph(cfg, run.port);
  GraphCompiled compiled = compile_test_graph(json, kNetRegistry, *scheduler);
  EngineParts parts = test_parts(compiled, scheduler, cfg.slots, cfg.max_frames, cfg.resolution_threads);
  parts.config.receiver_threads = cfg.receiver_threads;
  parts.config.recv_pool_size = cfg.recv_pool;
  parts.config.slot_priority = cfg.slot_priority;
  parts.packet_capacity = packet_queue_capacity(cfg.packets);
  run.shared = Engine::create(std::move(parts));
  install_network(*run.shared, std::move(sockets));
  if (cfg.park_capacity != 0) run.shared->network_infra->admission->park_capacity = cfg.park_capacity;
  SINK.reset(cfg.packets, cfg.index_function);
  return run;
}

// The one-sink network graph built by the runtime builder on a pool of `workers` workers, with
// `system_threads` resolution threads and `receivers` receiver threads (its run starts them all);
// the builder binds the sockets from `port` on.
inline tl::expected<QuarnRt, BuildError> build_net_runtime(const NetConfig& cfg, std::size_t port,
                                                           std::size_t receivers, std::size_t system_threads = 2,
                                                           std::size_t workers = 2) {
  work_stealing::PoolScheduler::Options o;
  o.spawn_mode = SchedulerKind::PoolStandard;
  o.system_threads = system_threads;
  o.receiver_threads = receivers;
  o.workers = workers;
  std::vector<std::size_t> cores = base::process_affinity_cpus();
  const std::size_t need = 1 + system_threads + receivers + workers;
  if (cores.size() < need) cores = quarn_testing::cores_within(cores, need);
  o.usable_cores = cores;
  o.start = std::chrono::steady_clock::now();
  auto sched = std::make_shared<SchedulerImpl>(std::make_unique<work_stealing::PoolScheduler>(std::move(o)));
  auto spec = from_json_str(net_graph(cfg, port), sched->num_workers(), kNetRegistry);
  if (!spec) {
    ADD_FAILURE() << "graph does not load";
    std::abort();
  }
  CompileOptions copts;
  copts.registry = &kNetRegistry;
  QuarnRtBuilder b;
  b.compiled = compile_graph(
      std::move(*spec), [&](const WorkerRangeSpec* s) { return sched->get_affinity_group(s); }, copts);
  b.scheduler = std::move(sched);
  b.slots = cfg.slots;
  b.max_frames = cfg.max_frames;
  b.system_threads = system_threads;
  b.workers = workers;
  b.slot_priority = cfg.slot_priority;
  b.recv_pool_size = 64;
  b.socket_recv_buf_bytes = 4u << 20;
  b.start = std::chrono::steady_clock::now();
  b.registry = &kNetRegistry;
  return std::move(b).build();
}

// A port range that was free a moment ago (the builder binds it again; a bind failure there is
// fatal, so the range is probed first).
inline std::size_t probe_free_range(std::size_t sockets) {
  auto [port, bound] = bind_free_range(sockets);
  return port;
}

// Resolution threads that take packets, resolve completions and check slots until `done()` holds
// or the limit passes (false).
template <class Done>
bool run_resolution(Engine& shared, std::size_t threads, Done&& done,
                    std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::atomic<bool> stop{false};
  std::atomic<bool> timed_out{false};
  std::vector<std::thread> pool;
  for (std::size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      const std::size_t timing_slot = shared.config.slots + t;
      const auto conditions = shared.graph->get_condition_indexes();
      SlotCache cache;
      std::vector<Completion> batch;
      while (!stop.load()) {
        process_packets(shared, ThreadCtx{t, t, timing_slot, &conditions}, cache);
        take_batch(shared, batch, 64);
        if (!batch.empty()) shared.strategy->drive_batch(shared, batch, ThreadCtx{t, t, timing_slot, &conditions}, 0);
        check_slots(shared, ThreadCtx{t, t, timing_slot, &conditions}, cache);
        if (t == 0) {
          if (done()) stop.store(true);
          if (std::chrono::steady_clock::now() > deadline) {
            timed_out.store(true);
            stop.store(true);
          }
        }
        std::this_thread::yield();
      }
    });
  }
  for (auto& th : pool) th.join();
  return !timed_out.load();
}

// The slots as a stuck run leaves them: state, frame, counters, completion claim, buffered packets.
inline std::string describe_slots(Engine& shared) {
  SlotData& sd = *shared.slot_data;
  std::shared_lock frames(sd.running_frames.mutex);
  std::shared_lock states(sd.slot_states.mutex);
  std::string out;
  for (const auto& [f, slot] : sd.running_frames.value) out += fmt::format("; frame {} in slot {}", f, slot);
  for (std::size_t i = 0; i < sd.slot_states.value.size(); ++i) {
    const SlotCounters& c = shared.slot(i);
    // The claim: a second claim fails while another thread holds it (given back at once).
    const bool claimed = !shared.dep_counter->try_complete_slot(i);
    if (!claimed) shared.dep_counter->unmark_slot_completed(i);
    out += fmt::format("; slot {} {} frame {} gen {} pending {} cond {} processing {} in flight {} check {} claimed {}",
                       i, to_string(sd.slot_states.value[i]), c.frame_id.load(), c.generation.load(),
                       c.pending_tasks.load(), c.pending_cond_tasks.load(), c.processing_count.load(),
                       c.in_flight.load(), c.needs_check.load(), claimed);
  }
  return out;
}

// One datagram to send: its socket, bytes, and optionally a frame the sink must have completed
// before it goes out (late packets).
struct Outgoing {
  std::size_t socket = 0;
  std::vector<std::uint8_t> bytes;
  std::optional<std::uint64_t> after_frame;
};

// Sends `out` in order, keeping at most `window` datagrams unaccounted (so that the socket buffers
// never overflow); false when the limit passed.
inline bool send_paced(NetRun& run, const std::vector<Outgoing>& out, std::atomic<std::uint64_t>& sent,
                       std::size_t window = 48, std::chrono::seconds limit = std::chrono::seconds(60)) {
  Sender sender(run.port);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (const Outgoing& o : out) {
    while (sent.load() - std::min<std::uint64_t>(sent.load(), run.accounted()) >= window ||
           (o.after_frame && !SINK.saw(*o.after_frame))) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    if (!sender.send(o.socket, o.bytes)) return false;
    sent.fetch_add(1);
  }
  return true;
}

}  // namespace quarn_core::runtime::testing::net
