// UDP input end to end on loopback: receiver threads, the packet queue, the packet pass with
// admission and parking, batch resolution and the slot check, with datagrams in order, shuffled
// within a frame and interleaved across frames, and with duplicates, late packets of finished
// frames, out-of-range indexes, surplus packets, packets beyond max_frames, short and long
// datagrams. Every datagram must be admitted exactly once or counted in one discard counter, every
// frame complete exactly once, and the run end at max_frames. A SIGUSR1 storm during reception
// must not stop it.

#include "network_fixture.hpp"

#include <quarn_testing/race_chaos.hpp>
#include <quarn_testing/watchdog.hpp>

#include <pthread.h>
#include <csignal>

namespace quarn_core::runtime::testing::net {
namespace {

enum class Order { InOrder, Shuffled, Interleaved };

struct Scenario {
  const char* name;
  NetConfig cfg;
  Order order;
  bool junk;
};

struct Plan {
  std::vector<Outgoing> out;
  std::vector<std::uint64_t> frame_of_item;  // the frame each item belongs to, for window pacing
  // The last frame of each item's group: a group goes out once all its frames lie in the window.
  std::vector<std::uint64_t> group_end_of_item;
  std::uint64_t shorts = 0;
  std::uint64_t beyond = 0;
  std::uint64_t index_junk = 0;  // duplicates, late, out-of-range, surplus
};

Plan make_plan(const Scenario& sc, std::uint32_t seed) {
  const NetConfig& cfg = sc.cfg;
  std::mt19937 rng(seed);
  Plan p;
  const std::size_t P = cfg.packets;
  auto sock = [&](std::size_t f, std::size_t i) { return (f * P + i) % cfg.sockets; };
  auto good = [&](std::size_t f, std::size_t i) {
    // Every third datagram is longer than the packet length: it is cut to it.
    const std::size_t len = (f + i) % 3 == 0 ? cfg.length + 10 : cfg.length;
    return Outgoing{sock(f, i), datagram(static_cast<std::uint32_t>(f), static_cast<std::uint16_t>(i), len), {}};
  };
  const std::size_t group = sc.order == Order::Interleaved ? cfg.slots : 1;
  for (std::size_t g0 = 0; g0 < cfg.max_frames; g0 += group) {
    std::vector<std::pair<std::size_t, std::size_t>> items;
    for (std::size_t f = g0; f < std::min(g0 + group, cfg.max_frames); ++f) {
      std::vector<std::size_t> idx(P);
      std::iota(idx.begin(), idx.end(), 0);
      if (sc.order != Order::InOrder) std::shuffle(idx.begin(), idx.end(), rng);
      for (std::size_t i : idx) items.emplace_back(f, i);
    }
    if (sc.order == Order::Interleaved) std::shuffle(items.begin(), items.end(), rng);
    std::vector<bool> first_sent(cfg.max_frames, false);
    for (auto [f, i] : items) {
      p.out.push_back(good(f, i));
      p.frame_of_item.push_back(f);
      if (!sc.junk || first_sent[f]) continue;
      first_sent[f] = true;
      // After the frame's first packet: junk of every kind, each while the frame is in flight.
      if (cfg.index_function) {
        p.out.push_back(good(f, i));  // duplicate
        p.frame_of_item.push_back(f);
        p.out.push_back(
            {sock(f, 1), datagram(static_cast<std::uint32_t>(f), static_cast<std::uint16_t>(P + 3), cfg.length), {}});
        p.frame_of_item.push_back(f);
        p.index_junk += 2;
      }
      p.out.push_back({sock(f, 2), datagram(static_cast<std::uint32_t>(f), 0, cfg.length - 1), {}});  // short
      p.frame_of_item.push_back(f);
      ++p.shorts;
      p.out.push_back({sock(f, 3), datagram(static_cast<std::uint32_t>(cfg.max_frames + f), 0, cfg.length), {}});
      p.frame_of_item.push_back(f);
      ++p.beyond;
    }
    if (sc.junk) {
      // Late packets of the group's first frame, once it has completed, and (without index
      // function) a surplus packet that arrives after it.
      Outgoing late = good(g0, 0);
      late.after_frame = g0;
      p.out.push_back(late);
      p.frame_of_item.push_back(g0);
      ++p.index_junk;
    }
    p.group_end_of_item.resize(p.out.size(), std::min(g0 + group, cfg.max_frames) - 1);
  }
  return p;
}

// Sends the plan's datagrams in order; a frame's datagrams go out only once the frame lies inside
// the admission window and a slot is free for it (or holds it already), and a group of interleaved
// frames only once all its frames do: were a frame of the next group to take a slot while one of
// this group is still on its way (two receivers reorder), with slot priority it could go Active
// ahead of it, while the source holds back its own remaining packets behind that frame, and the
// Active frame would be given up for holding the Buffering one back.
bool send_plan(NetRun& run, const Plan& plan, std::atomic<std::uint64_t>& sent) {
  Sender sender(run.port);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  Engine& s = *run.shared;
  for (std::size_t k = 0; k < plan.out.size(); ++k) {
    const Outgoing& o = plan.out[k];
    const std::uint64_t frame = plan.frame_of_item[k];
    auto blocked = [&] {
      const std::uint64_t n = sent.load();
      if (n - std::min<std::uint64_t>(n, run.accounted()) >= 48) return true;
      if (o.after_frame && !SINK.saw(*o.after_frame)) return true;
      if (frame >= s.telemetry->frames_completed.load() + s.config.slots) return true;
      if (plan.group_end_of_item[k] >= s.telemetry->frames_completed.load() + s.config.slots) return true;
      // A completing slot counts its frame before it is free again; packets that arrive in
      // between are parked, and with the junk of this plan they could exceed the pending-frame
      // buffer (slots x packets per frame), which would drop the frame. The source waits for a
      // free slot instead.
      std::shared_lock lock(s.slot_data->running_frames.mutex);
      const auto& running = s.slot_data->running_frames.value;
      const bool holds = std::any_of(running.begin(), running.end(), [&](const auto& p) { return p.first == frame; });
      return !holds && running.size() >= s.config.slots;
    };
    while (blocked()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    if (!sender.send(o.socket, o.bytes)) return false;
    sent.fetch_add(1);
  }
  return true;
}

std::string describe(NetRun& run) {
  PacketAdmission& a = run.admission();
  std::string out = fmt::format("admitted {}, parked {}, dropped frames {}, queue drops {}", a.admitted.load(),
                                run.shared->network_infra->parked_packets.load(),
                                run.shared->network_infra->dropped_frames.load(), run.socket_drops());
  for (std::size_t k = 0; k < kPacketDiscardKinds; ++k) {
    out += fmt::format(", {} {}", to_string(static_cast<PacketDiscard>(k)), a.discards[k].load());
  }
  SlotData& sd = *run.shared->slot_data;
  std::shared_lock frames(sd.running_frames.mutex);
  std::shared_lock states(sd.slot_states.mutex);
  std::shared_lock buffered(sd.buffered_packets.mutex);
  out += fmt::format("; active bitmap {:#x}, last assigned {}", sd.active_bitmap.load(), sd.last_assigned.load());
  for (const auto& [f, slot] : sd.running_frames.value) out += fmt::format("; frame {} in slot {}", f, slot);
  for (std::size_t i = 0; i < sd.slot_states.value.size(); ++i) {
    const SlotCounters& c = run.shared->slot(i);
    out += fmt::format("; slot {} {} frame {} pending {} cond {} processing {} in flight {} check {} buffered {}", i,
                       to_string(sd.slot_states.value[i]), c.frame_id.load(), c.pending_tasks.load(),
                       c.pending_cond_tasks.load(), c.processing_count.load(), c.in_flight.load(), c.needs_check.load(),
                       sd.buffered_packets.value[i].size());
  }
  return out;
}

void run_scenario(const Scenario& sc) {
  SCOPED_TRACE(sc.name);
  quarn_testing::Watchdog dog;
  base::LogCapture cap("warn");
  NetRun run = make_net_run(sc.cfg);
  ASSERT_NE(run.port, 0u);
  Engine& s = *run.shared;
  const Plan plan = make_plan(sc, 1234);

  auto receivers = spawn_receivers(run.shared);
  ASSERT_TRUE(receivers.has_value());
  std::atomic<std::uint64_t> sent{0};
  std::atomic<bool> sender_done{false};
  std::atomic<bool> sender_ok{false};
  std::thread sender([&] {
    sender_ok = send_plan(run, plan, sent);
    sender_done = true;
  });
  const bool finished = run_resolution(s, sc.cfg.resolution_threads, [&] {
    return sender_done.load() && s.telemetry->frames_completed.load() >= sc.cfg.max_frames &&
           run.accounted() == sent.load();
  });
  sender.join();
  s.shutdown->store(true);
  for (auto& t : *receivers) ASSERT_TRUE(t.join().has_value());

  EXPECT_TRUE(sender_ok.load());
  ASSERT_TRUE(finished) << "completed " << s.telemetry->frames_completed.load() << " of " << sc.cfg.max_frames
                        << ", accounted " << run.accounted() << " of " << sent.load() << ": " << describe(run);
  PacketAdmission& a = run.admission();
  EXPECT_EQ(sent.load(), plan.out.size());
  EXPECT_EQ(s.telemetry->frames_completed.load(), sc.cfg.max_frames);
  EXPECT_EQ(s.network_infra->dropped_frames.load(), 0u);
  EXPECT_EQ(s.network_infra->parked_packets.load(), 0u);
  EXPECT_EQ(a.admitted.load(), sc.cfg.max_frames * sc.cfg.packets);
  EXPECT_EQ(run.socket_drops(), 0u);
  EXPECT_EQ(a.count(PacketDiscard::ShortDatagram), plan.shorts);
  EXPECT_EQ(a.count(PacketDiscard::BeyondMaxFrames), plan.beyond);
  EXPECT_EQ(a.count(PacketDiscard::IndexOutOfRange) + a.count(PacketDiscard::DuplicateIndex) +
                a.count(PacketDiscard::FinishedFrame) + a.count(PacketDiscard::SurplusPacket),
            plan.index_junk);
  EXPECT_EQ(a.count(PacketDiscard::DroppedFrame), 0u);
  EXPECT_EQ(a.admitted.load() + a.total_discarded(), plan.out.size());
  EXPECT_EQ(s.network_infra->frames_received.load(), sc.cfg.max_frames);

  std::lock_guard lock(SINK.mutex);
  EXPECT_EQ(SINK.bad_frames, 0u);
  ASSERT_EQ(SINK.completions.size(), sc.cfg.max_frames);
  for (const auto& [frame, times] : SINK.completions) {
    EXPECT_LT(frame, sc.cfg.max_frames);
    EXPECT_EQ(times, 1u) << "frame " << frame;
  }
  for (const auto& e : cap.events()) {
    EXPECT_NE(e.message, "recv error, exiting");
    EXPECT_NE(e.message, "frame dropped");
  }
}

NetConfig config(std::size_t slots, std::size_t sockets, std::size_t receivers, bool priority, bool index_fn) {
  NetConfig c;
  c.slots = slots;
  c.sockets = sockets;
  c.receiver_threads = receivers;
  c.slot_priority = priority;
  c.index_function = index_fn;
  c.max_frames = 24;
  c.packets = 4;
  return c;
}

TEST(NetworkEndToEnd, EveryDatagramIsAdmittedOnceOrCountedAndEveryFrameCompletesOnce) {
  const Scenario scenarios[] = {
      {"in order, 1 slot, 1 receiver on 1 socket", config(1, 1, 1, false, true), Order::InOrder, false},
      {"in order with junk, 4 slots, 2 receivers on 4 sockets", config(4, 4, 2, false, true), Order::InOrder, true},
      {"shuffled with junk, 1 slot, 2 receivers on 1 socket", config(1, 1, 2, false, true), Order::Shuffled, true},
      {"interleaved with junk, 4 slots, 1 receiver on 1 socket", config(4, 1, 1, false, true), Order::Interleaved,
       true},
      {"interleaved with junk, 1 slot, slot priority, 1 receiver on 1 socket", config(1, 1, 1, true, true),
       Order::Interleaved, true},
      {"arrival numbering with junk, 4 slots, 2 receivers on 4 sockets", config(4, 4, 2, false, false),
       Order::Interleaved, true},
  };
  for (const Scenario& sc : scenarios) run_scenario(sc);
}

// A hand-over that has just made a Buffering slot Active: packets of its frame that other
// threads admit now are resolved at once. The pause widens that window.
[[maybe_unused]] void pause_after_hand_over(RacePoint p) {
  if (p == RacePoint::SlotHandedOver) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// Slot priority with several slots: frames wait in Buffering slots and are handed over one by
// one, each with its new generation in place before another thread can see the slot Active, so
// no task of a handed-over frame is dropped as stale and every frame completes.
TEST(NetworkEndToEnd, SlotPriorityOverSeveralSlotsHandsEveryFrameOver) {
  const Scenario scenarios[] = {
      {"shuffled with junk, 4 slots, slot priority, 1 receiver on 4 sockets", config(4, 4, 1, true, true),
       Order::Shuffled, true},
      {"interleaved with junk, 4 slots, slot priority, 2 receivers on 4 sockets", config(4, 4, 2, true, true),
       Order::Interleaved, true},
      {"arrival numbering with junk, 4 slots, slot priority, 1 receiver on 1 socket", config(4, 1, 1, true, false),
       Order::Shuffled, true},
  };
#if QUARN_RACE_HOOKS
  base::TestHook<RacePoint>::install(&pause_after_hand_over);
#endif
  for (const Scenario& sc : scenarios) run_scenario(sc);
#if QUARN_RACE_HOOKS
  base::TestHook<RacePoint>::install(nullptr);
#endif
}

// ---- signals ----------------------------------------------------------------------------------

std::atomic<std::uint64_t> SIGNALS_SEEN{0};
extern "C" void count_signal(int) { SIGNALS_SEEN.fetch_add(1, std::memory_order_relaxed); }

class SignalMaskGuard {
 public:
  explicit SignalMaskGuard(int how) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(how, &set, &saved_);
  }
  ~SignalMaskGuard() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

 private:
  sigset_t saved_{};
};

TEST(NetworkEndToEnd, ReceptionSurvivesASignalStorm) {
  struct sigaction act {};
  struct sigaction old {};
  act.sa_handler = &count_signal;
  sigemptyset(&act.sa_mask);
  act.sa_flags = 0;  // no SA_RESTART: a blocking receive would come back with EINTR
  ASSERT_EQ(sigaction(SIGUSR1, &act, &old), 0);
  SIGNALS_SEEN = 0;
  {
    // Every thread but the receivers blocks SIGUSR1, so the storm lands on the receivers.
    SignalMaskGuard blocked(SIG_BLOCK);
    quarn_testing::Watchdog dog;
    base::LogCapture cap("warn");
    NetConfig cfg = config(4, 4, 2, false, true);
    cfg.max_frames = 200;
    NetRun run = make_net_run(cfg);
    Engine& s = *run.shared;
    Scenario sc{"storm", cfg, Order::Shuffled, false};
    const Plan plan = make_plan(sc, 99);
    tl::expected<std::vector<base::Thread>, std::string> receivers;
    {
      SignalMaskGuard open(SIG_UNBLOCK);
      receivers = spawn_receivers(run.shared);
    }
    ASSERT_TRUE(receivers.has_value());
    std::atomic<std::uint64_t> sent{0};
    std::atomic<bool> sender_done{false};
    std::atomic<bool> stop_storm{false};
    std::atomic<std::uint64_t> raised{0};
    std::thread storm([&] {
      while (!stop_storm.load()) {
        ::kill(::getpid(), SIGUSR1);
        raised.fetch_add(1);
        if (raised.load() % 64 == 0) std::this_thread::yield();
      }
    });
    std::thread sender([&] {
      EXPECT_TRUE(send_plan(run, plan, sent));
      sender_done = true;
    });
    const bool finished = run_resolution(s, 2, [&] {
      return sender_done.load() && s.telemetry->frames_completed.load() >= cfg.max_frames &&
             run.accounted() == sent.load() && raised.load() >= 5000;
    });
    sender.join();
    stop_storm = true;
    storm.join();
    s.shutdown->store(true);
    for (auto& t : *receivers) ASSERT_TRUE(t.join().has_value());

    ASSERT_TRUE(finished) << "completed " << s.telemetry->frames_completed.load() << ", accounted " << run.accounted()
                          << " of " << sent.load();
    EXPECT_GE(raised.load(), 5000u);
    EXPECT_GT(SIGNALS_SEEN.load(), 0u);
    EXPECT_EQ(run.admission().admitted.load(), cfg.max_frames * cfg.packets);
    EXPECT_EQ(run.admission().total_discarded(), 0u);
    for (const auto& e : cap.events()) EXPECT_NE(e.message, "recv error, exiting");
  }
  sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
}  // namespace quarn_core::runtime::testing::net

namespace quarn_core::runtime::testing::net {
namespace {

// ---- receivers ----------------------------------------------------------------------------------

struct ReceiverRig {
  std::shared_ptr<std::atomic<bool>> shutdown = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::vector<NetworkSocket>> sockets;
  std::shared_ptr<std::vector<std::atomic<std::uint64_t>>> drops;
  std::shared_ptr<std::atomic<std::uint64_t>> shorts = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::size_t port = 0;

  explicit ReceiverRig(std::size_t count) {
    auto [p, bound] = bind_free_range(count);
    port = p;
    sockets = std::make_shared<std::vector<NetworkSocket>>(std::move(bound));
    drops = std::make_shared<std::vector<std::atomic<std::uint64_t>>>(count);
  }
  ReceiverConfig config(base::Sender<PacketMessage> tx, std::size_t length) {
    ReceiverConfig rc;
    rc.name = "rx-test";
    rc.packet_length = length;
    rc.pool_size = 4;
    rc.shutdown = shutdown;
    rc.sender = std::move(tx);
    rc.sockets = sockets;
    rc.drops = drops;
    rc.short_datagrams = shorts;
    rc.start = 0;
    rc.end = sockets->size();
    return rc;
  }
};

TEST(Receiver, ShortDatagramsAreRejectedLongOnesCutAndAFullQueueCountsDrops) {
  quarn_testing::Watchdog dog;
  base::LogCapture cap("warn");
  ReceiverRig rig(1);
  ASSERT_NE(rig.port, 0u);
  auto [tx, rx] = base::bounded<PacketMessage>(1);
  auto thread = spawn_receiver_thread(rig.config(tx, 8));
  ASSERT_TRUE(thread.has_value());
  Sender sender(rig.port);
  ASSERT_TRUE(sender.send(0, datagram(1, 0, 7)));   // short
  ASSERT_TRUE(sender.send(0, datagram(2, 3, 18)));  // long: its first 8 bytes
  ASSERT_TRUE(quarn_testing::eventually([&] { return rx.len() == 1 && rig.shorts->load() == 1; }));
  ASSERT_TRUE(sender.send(0, datagram(3, 0, 8)));  // the queue is full: dropped
  ASSERT_TRUE(quarn_testing::eventually([&] { return (*rig.drops)[0].load() == 1; }));
  auto m = rx.try_recv();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->data.size(), 8u);
  EXPECT_EQ(std::vector<std::uint8_t>(m->data.data(), m->data.data() + 8), datagram(2, 3, 8));
  EXPECT_EQ(m->socket_id, 0u);
  rig.shutdown->store(true);
  ASSERT_TRUE(thread->join().has_value());
  std::size_t size_warns = 0;
  std::size_t full_warns = 0;
  for (const auto& e : cap.events()) {
    if (e.message == "unexpected packet size") {
      ++size_warns;
      EXPECT_EQ(base::field(e, "size"), "7");
      EXPECT_EQ(base::field(e, "packet_length"), "8");
    }
    if (e.message == "channel full, packet dropped") ++full_warns;
  }
  EXPECT_EQ(size_warns, 1u);
  EXPECT_EQ(full_warns, 1u);
}

TEST(Receiver, ThreadsArePerSocketOrGroupedWhenFewerThanSockets) {
  struct Case {
    std::size_t sockets, receivers;
    std::vector<std::string> ranges;  // "thread_id:range" of the spawned events
    bool grouped;
  };
  const Case cases[] = {
      {4, 2, {"0:0..2", "1:2..4"}, true},
      {5, 4, {"0:0..2", "1:2..4", "2:4..5", "3:6..5"}, true},
      {2, 4, {"0", "1"}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(fmt::format("{} sockets, {} receivers", k.sockets, k.receivers));
    quarn_testing::Watchdog dog;
    base::LogCapture cap("debug");
    NetConfig cfg;
    cfg.sockets = k.sockets;
    cfg.receiver_threads = k.receivers;
    NetRun run = make_net_run(cfg);
    auto threads = spawn_receivers(run.shared);
    ASSERT_TRUE(threads.has_value());
    EXPECT_EQ(threads->size(), k.grouped ? k.receivers : k.sockets);
    run.shared->shutdown->store(true);
    for (auto& t : *threads) ASSERT_TRUE(t.join().has_value());
    std::vector<std::string> spawned;
    bool warned = false;
    for (const auto& e : cap.events()) {
      if (e.message == "multi-socket receiver spawned") {
        spawned.push_back(base::field(e, "thread_id") + ":" + base::field(e, "socket_range_display"));
      }
      if (e.message == "receiver thread spawned") spawned.push_back(base::field(e, "socket_id"));
      warned = warned || e.message == "receiver_threads < num_sockets, using round-robin polling";
    }
    EXPECT_EQ(spawned, k.ranges);
    EXPECT_EQ(warned, k.grouped);
  }
}

}  // namespace
}  // namespace quarn_core::runtime::testing::net
