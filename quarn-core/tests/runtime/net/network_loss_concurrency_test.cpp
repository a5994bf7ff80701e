// Lost datagrams and the gaps around a slot's hand-over between frames: a sender that loses one
// packet in every tenth frame still brings the run to max_frames with exactly those frames counted
// dropped; a frame that takes a slot while the slot's previous completion still holds the claim is
// completed all the same; a packet counted into a Buffering slot whose frame completes at once is
// counted for that frame, not for the slot's next one; with slot priority and a source that paces
// itself by the clock alone, every frame finishes once while completions are slowed around the
// release of their slots.

#include "network_fixture.hpp"

#include <quarn_testing/race_chaos.hpp>
#include <quarn_testing/watchdog.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <optional>

namespace quarn_core::runtime::testing::net {
namespace {

using quarn_testing::eventually;

// ---- lossy sender ---------------------------------------------------------------------------------

// Frames 3, 13, 23, ... lose their packet 2; in the second case frame 58 as well, one of the last
// `slots` frames, which fewer than `slots` frames overtake: it is given up once no packet of it
// came for a while and a newer frame has been seen.
struct LossCase {
  const char* name;
  bool (*lossy)(std::uint64_t frame);
};
const LossCase kLossCases[] = {
    {"EveryTenth", [](std::uint64_t f) { return f % 10 == 3; }},
    {"AndOneNearTheEnd", [](std::uint64_t f) { return f % 10 == 3 || f == 58; }},
};

class LossyNetwork : public ::testing::TestWithParam<LossCase> {};

TEST_P(LossyNetwork, FramesMissingAPacketAreDroppedAndTheRunReachesMaxFrames) {
  quarn_testing::Watchdog dog;
  base::LogCapture cap("quarn_core::runtime::packet_processing=warn");
  NetConfig cfg;
  cfg.slots = 4;
  cfg.packets = 4;
  cfg.max_frames = 60;
  cfg.sockets = 2;
  cfg.receiver_threads = 2;
  cfg.resolution_threads = 2;
  NetRun run = make_net_run(cfg);
  ASSERT_NE(run.port, 0u);
  Engine& s = *run.shared;

  const auto lossy = GetParam().lossy;
  std::vector<std::pair<std::uint64_t, Outgoing>> out;
  std::uint64_t lost_frames = 0;
  for (std::uint64_t f = 0; f < cfg.max_frames; ++f) {
    lost_frames += lossy(f);
    for (std::uint16_t i = 0; i < cfg.packets; ++i) {
      if (lossy(f) && i == 2) continue;
      out.emplace_back(f, Outgoing{i % cfg.sockets, datagram(static_cast<std::uint32_t>(f), i, cfg.length), {}});
    }
  }
  // The source keeps pace with the run as a real one would by its rate: at most two frames'
  // datagrams unaccounted (none is overtaken while its packets are on their way), and no frame
  // beyond the ones that fit in the slots and the pending-frame buffer (slots x packets), less
  // one: a completion is counted before its slot is free for the next parked frame, so for a
  // moment the frames that fit are one fewer than the count says.
  auto send_all = [&](std::atomic<std::uint64_t>& sent) {
    Sender sender(run.port);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    for (const auto& [frame, o] : out) {
      while (sent.load() - std::min<std::uint64_t>(sent.load(), run.accounted()) >= 2 * cfg.packets ||
             frame + 1 >= s.telemetry->frames_completed.load() + 2 * cfg.slots) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
      }
      if (!sender.send(o.socket, o.bytes)) return false;
      sent.fetch_add(1);
    }
    return true;
  };

  auto receivers = spawn_receivers(run.shared);
  ASSERT_TRUE(receivers.has_value());
  std::atomic<std::uint64_t> sent{0};
  std::atomic<bool> sender_done{false};
  std::atomic<bool> sender_ok{false};
  std::thread sender([&] {
    sender_ok = send_all(sent);
    sender_done = true;
  });
  const bool finished = run_resolution(
      s, cfg.resolution_threads,
      [&] {
        return sender_done.load() && s.telemetry->frames_completed.load() >= cfg.max_frames &&
               run.accounted() == sent.load();
      },
      std::chrono::seconds(30));
  sender.join();
  s.shutdown->store(true);
  for (auto& t : *receivers) ASSERT_TRUE(t.join().has_value());

  ASSERT_TRUE(sender_ok.load());
  PacketAdmission& a = run.admission();
  ASSERT_TRUE(finished) << "completed " << s.telemetry->frames_completed.load() << ", dropped "
                        << s.network_infra->dropped_frames.load() << ", accounted " << run.accounted() << " of "
                        << sent.load();
  EXPECT_EQ(s.telemetry->frames_completed.load(), cfg.max_frames);
  EXPECT_EQ(s.network_infra->dropped_frames.load(), lost_frames);
  EXPECT_EQ(a.dropped(FrameDrop::PacketsMissing), lost_frames);
  EXPECT_EQ(a.dropped(FrameDrop::PendingFull) + a.dropped(FrameDrop::NoPacket), 0u);
  EXPECT_EQ(run.socket_drops(), 0u);
  EXPECT_EQ(a.admitted.load() + a.total_discarded(), sent.load());
  EXPECT_EQ(s.network_infra->parked_packets.load(), 0u);
  {
    std::lock_guard lock(SINK.mutex);
    EXPECT_EQ(SINK.bad_frames, 0u);
    EXPECT_EQ(SINK.completions.size(), cfg.max_frames - lost_frames);
    for (const auto& [frame, times] : SINK.completions) {
      EXPECT_FALSE(lossy(frame)) << "frame " << frame;
      EXPECT_EQ(times, 1u) << "frame " << frame;
    }
  }
  // The run's counts, for the record of the test's output.
  std::uint64_t kernel = 0;
  for (const NetworkSocket& sock : *s.network_infra->sockets) kernel += kernel_drops(sock).value_or(0);
  std::string discards;
  for (std::size_t k = 0; k < kPacketDiscardKinds; ++k) {
    discards += fmt::format(" [{}]={}", to_string(static_cast<PacketDiscard>(k)), a.discards[k].load());
  }
  std::cout << fmt::format("lossy run: sent={} admitted={} queue_drops={} kernel_drops={} computed={} dropped={}{}\n",
                           sent.load(), a.admitted.load(), run.socket_drops(), kernel,
                           s.telemetry->frames_completed.load() - s.network_infra->dropped_frames.load(),
                           s.network_infra->dropped_frames.load(), discards);
  // Slots given up are free and idle again.
  for (std::size_t slot = 0; slot < cfg.slots; ++slot) EXPECT_EQ(s.slot(slot).in_flight.load(), 0u);
  std::size_t drop_warns = 0;
  for (const auto& e : cap.events()) {
    if (e.message != "frame dropped") continue;
    ++drop_warns;
    // The first frame given up: frame 3 as a rule, but on a loaded machine the wait for late
    // receivers can hold frame 3 back until a later lossy frame is given up in the same pass.
    const std::string frame = base::field(e, "frame");
    EXPECT_TRUE(!frame.empty() && lossy(std::stoull(frame))) << "frame " << frame;
    EXPECT_EQ(base::field(e, "reason"), "packets missing");
  }
  EXPECT_EQ(drop_warns, 1u);
}

INSTANTIATE_TEST_SUITE_P(Losses, LossyNetwork, ::testing::ValuesIn(kLossCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- whole frames lost, strays, a loaded machine ---------------------------------------------------

// A sender that loses every packet of some frames, sends single packets of frames far ahead of
// the window (strays, each a copy of that frame's packet 0, sent again later with its frame) and
// keeps sending frames beyond max_frames after the last one, as a source that does not know the
// run's end. A frame lost whole is counted as dropped ("no packet arrived"), so the run reaches
// max_frames; a stray costs its frame nothing (the frame's own copy is discarded). With `loaded`, the
// receivers, the resolution threads and the sender share one CPU with a busy loop, so each of them
// is held off its core for whole scheduler slices: a frame that is late is not taken for lost.
struct GapCase {
  const char* name;
  std::size_t slots;
  bool priority;
  std::uint64_t max_frames;
  std::uint64_t sent_frames;
  std::vector<std::uint64_t> lost_whole;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> strays;  // (sent after frame, stray frame)
  bool loaded;
};

const GapCase kGapCases[] = {
    {"LostWholeNearTheEndOneSlot", 1, false, 40, 46, {38}, {}, false},
    {"LostWholeNearTheEndFourSlots", 4, false, 40, 46, {38}, {}, false},
    {"LostWholeNearTheEndSixteenSlots", 16, false, 40, 46, {38}, {}, false},
    {"LostWholeNearTheEndSlotPriority", 4, true, 40, 46, {38}, {}, false},
    {"LostWholeLastFrameAndEarlier", 4, false, 40, 46, {7, 8, 39}, {}, false},
    {"StrayFarAhead", 4, false, 60, 60, {}, {{10, 50}}, false},
    {"StraysFarAheadSixteenSlots", 16, false, 90, 90, {}, {{3, 60}, {5, 70}, {6, 89}}, false},
    {"StrayFarAheadSlotPriority", 4, true, 60, 60, {}, {{10, 50}}, false},
    {"LoadedLateFramesAreNotLost", 4, false, 60, 60, {}, {}, true},
    {"LoadedLostWholeAndStray", 4, false, 60, 66, {20, 58}, {{10, 40}}, true},
    {"LoadedBurstyLossOneSlot", 1, false, 60, 66, {10, 11, 12, 30, 31, 45, 59}, {}, true},
};

class NetworkGaps : public ::testing::TestWithParam<GapCase> {};

TEST_P(NetworkGaps, LostFramesAreCountedAndStraysCostNothing) {
  const GapCase& gc = GetParam();
  quarn_testing::Watchdog dog;
  base::LogCapture cap("quarn_core::runtime::packet_processing=warn");
  // Every thread started from here on (receivers, resolution threads, sender, busy loop) inherits
  // the one CPU.
  std::optional<PinnedForRun> pinned;
  if (gc.loaded) pinned.emplace(usable_cpus().back());
  NetConfig cfg;
  cfg.slots = gc.slots;
  cfg.packets = 4;
  cfg.max_frames = gc.max_frames;
  cfg.sockets = 2;
  cfg.receiver_threads = 2;
  cfg.resolution_threads = 2;
  cfg.slot_priority = gc.priority;
  NetRun run = make_net_run(cfg);
  ASSERT_NE(run.port, 0u);
  Engine& s = *run.shared;

  auto lost = [&](std::uint64_t f) {
    return std::find(gc.lost_whole.begin(), gc.lost_whole.end(), f) != gc.lost_whole.end();
  };
  std::uint64_t lost_within = 0;
  for (std::uint64_t f : gc.lost_whole) lost_within += f < gc.max_frames;
  struct Item {
    std::uint64_t frame;
    bool paced;  // held back until the window reaches the frame
    Outgoing o;
  };
  std::vector<Item> out;
  for (std::uint64_t f = 0; f < gc.sent_frames; ++f) {
    for (std::uint16_t i = 0; i < cfg.packets && !lost(f); ++i) {
      out.push_back({f, f < gc.max_frames,
                     Outgoing{(f + i) % cfg.sockets, datagram(static_cast<std::uint32_t>(f), i, cfg.length), {}}});
    }
    for (const auto& [after, stray] : gc.strays) {
      if (after == f) {
        out.push_back(
            {stray, false, Outgoing{f % cfg.sockets, datagram(static_cast<std::uint32_t>(stray), 0, cfg.length), {}}});
      }
    }
  }
  // A source that honours the admission window: a frame goes out once it lies inside the window
  // (widened by the frames lost before it), or one frame beyond it while no other frame is parked
  // (its packets wait in the pending-frame buffer, which holds slots x packets of them).
  auto parked_other_than = [&](std::uint64_t frame) {
    std::lock_guard lock(s.network_infra->pending_packets.mutex);
    for (const auto& [f, list] : s.network_infra->pending_packets.value) {
      if (f != frame) return true;
    }
    return false;
  };
  auto send_all = [&](std::atomic<std::uint64_t>& sent) {
    Sender sender(run.port);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (const Item& it : out) {
      auto blocked = [&] {
        const std::uint64_t n = sent.load();
        if (n - std::min<std::uint64_t>(n, run.accounted()) >= 2 * cfg.packets) return true;
        if (!it.paced) return false;
        // Frames lost on the way count as sent: the source does not wait for them.
        const std::uint64_t completed = s.telemetry->frames_completed.load();
        std::uint64_t window = completed + cfg.slots;
        for (std::uint64_t f : gc.lost_whole) window += f >= completed && f < it.frame;
        if (it.frame < window) return false;
        // Beyond the window only once everything sent is admitted or parked: a frame whose packets
        // are still on their way is not seen as parked yet.
        return it.frame > window || n != run.accounted() || parked_other_than(it.frame);
      };
      while (blocked()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
      }
      if (!sender.send(it.o.socket, it.o.bytes)) return false;
      sent.fetch_add(1);
    }
    return true;
  };

  std::atomic<bool> stop_busy{false};
  std::thread busy;
  if (gc.loaded) {
    busy = std::thread([&] {
      while (!stop_busy.load(std::memory_order_relaxed)) {
      }
    });
  }
  auto receivers = spawn_receivers(run.shared);
  ASSERT_TRUE(receivers.has_value());
  std::atomic<std::uint64_t> sent{0};
  std::atomic<bool> sender_done{false};
  std::atomic<bool> sender_ok{false};
  std::thread sender([&] {
    sender_ok = send_all(sent);
    sender_done = true;
  });
  const bool finished = run_resolution(
      s, cfg.resolution_threads,
      [&] {
        return sender_done.load() && s.telemetry->frames_completed.load() >= cfg.max_frames &&
               run.accounted() == sent.load();
      },
      std::chrono::seconds(120));
  sender.join();
  stop_busy = true;
  if (busy.joinable()) busy.join();
  s.shutdown->store(true);
  for (auto& t : *receivers) ASSERT_TRUE(t.join().has_value());

  ASSERT_TRUE(sender_ok.load());
  PacketAdmission& a = run.admission();
  std::string discards;
  for (std::size_t k = 0; k < kPacketDiscardKinds; ++k) {
    discards += fmt::format(" [{}]={}", to_string(static_cast<PacketDiscard>(k)), a.discards[k].load());
  }
  const std::string counts = fmt::format(
      "sent={} admitted={} parked={} computed={} dropped={} (packets missing {}, no packet {}, buffer full {}){}",
      sent.load(), a.admitted.load(), s.network_infra->parked_packets.load(),
      s.telemetry->frames_completed.load() - s.network_infra->dropped_frames.load(),
      s.network_infra->dropped_frames.load(), a.dropped(FrameDrop::PacketsMissing), a.dropped(FrameDrop::NoPacket),
      a.dropped(FrameDrop::PendingFull), discards);
  std::cout << gc.name << ": " << counts << "\n";
  ASSERT_TRUE(finished) << counts << describe_slots(s);
  EXPECT_EQ(s.telemetry->frames_completed.load(), cfg.max_frames) << counts;
  EXPECT_EQ(s.network_infra->dropped_frames.load(), lost_within) << counts;
  EXPECT_EQ(a.dropped(FrameDrop::NoPacket), lost_within) << counts;
  EXPECT_EQ(a.dropped(FrameDrop::PacketsMissing) + a.dropped(FrameDrop::PendingFull), 0u) << counts;
  EXPECT_EQ(run.socket_drops(), 0u);
  EXPECT_EQ(a.admitted.load() + a.total_discarded(), sent.load()) << counts;
  // A stray's frame takes the stray as its packet 0; the frame's own packet 0, sent later, is then
  // a duplicate index, or, when the frame's other packets came in on the other socket first and
  // completed it, a packet of a completed frame.
  EXPECT_EQ(a.count(PacketDiscard::DuplicateIndex) + a.count(PacketDiscard::FinishedFrame), gc.strays.size()) << counts;
  EXPECT_EQ(s.network_infra->parked_packets.load(), 0u);
  {
    std::lock_guard lock(SINK.mutex);
    EXPECT_EQ(SINK.bad_frames, 0u);
    EXPECT_EQ(SINK.completions.size(), cfg.max_frames - lost_within);
    for (const auto& [frame, times] : SINK.completions) {
      EXPECT_FALSE(lost(frame)) << "frame " << frame;
      EXPECT_EQ(times, 1u) << "frame " << frame;
    }
  }
  for (std::size_t slot = 0; slot < cfg.slots; ++slot) EXPECT_EQ(s.slot(slot).in_flight.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Gaps, NetworkGaps, ::testing::ValuesIn(kGapCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a flood, then silence -------------------------------------------------------------------------

// A burst of loss, then a flood from a source far faster than the run: every datagram is queued
// before the first packet pass. Frames 0 .. 7 come (frame 2 without its packet 1): four take the
// slots and four fill the pending-frame buffer; frames 8 .. 29 are lost; frames 30 .. 69 come whole,
// far ahead of the window with the buffer full: strays, evicted without their frames being
// dropped (30 .. 59), or beyond max_frames. Then the input is silent. Nothing near the window is
// newer than frame 7, yet the frames after it must be given up by the frames seen far ahead once
// the input has gone silent, and the run must reach max_frames.
TEST(NetworkFlood, AFloodFarAheadOfTheWindowEndsAtMaxFramesOnceTheInputIsSilent) {
  quarn_testing::Watchdog dog;
  base::LogCapture cap("off");
  NetConfig cfg;
  cfg.slots = 4;
  cfg.packets = 4;
  cfg.max_frames = 60;
  cfg.sockets = 1;
  cfg.receiver_threads = 1;
  cfg.resolution_threads = 2;
  cfg.park_capacity = 16;  // four frames: the flood overfills it (the run's own holds all of it)
  NetRun run = make_net_run(cfg);
  ASSERT_NE(run.port, 0u);
  Engine& s = *run.shared;

  auto receivers = spawn_receivers(run.shared);
  ASSERT_TRUE(receivers.has_value());
  std::uint64_t sent = 0;
  {
    Sender sender(run.port);
    for (std::uint64_t f = 0; f < 70; ++f) {
      if (f >= 8 && f < 30) continue;
      for (std::uint16_t i = 0; i < cfg.packets; ++i) {
        if (f == 2 && i == 1) continue;
        ASSERT_TRUE(sender.send(0, datagram(static_cast<std::uint32_t>(f), i, cfg.length)));
        ++sent;
      }
    }
  }
  ASSERT_TRUE(eventually([&] { return s.network_infra->packet_rx.len() == sent; }, std::chrono::seconds(30)));
  const bool finished = run_resolution(
      s, cfg.resolution_threads,
      [&] { return s.telemetry->frames_completed.load() >= cfg.max_frames && run.accounted() == sent; },
      std::chrono::seconds(60));
  s.shutdown->store(true);
  for (auto& t : *receivers) ASSERT_TRUE(t.join().has_value());

  PacketAdmission& a = run.admission();
  std::string discards;
  for (std::size_t k = 0; k < kPacketDiscardKinds; ++k) {
    discards += fmt::format(" [{}]={}", to_string(static_cast<PacketDiscard>(k)), a.discards[k].load());
  }
  const std::string counts = fmt::format(
      "sent={} admitted={} parked={} completed={} dropped={} (packets missing {}, no packet {}, buffer full {}){}",
      sent, a.admitted.load(), s.network_infra->parked_packets.load(), s.telemetry->frames_completed.load(),
      s.network_infra->dropped_frames.load(), a.dropped(FrameDrop::PacketsMissing), a.dropped(FrameDrop::NoPacket),
      a.dropped(FrameDrop::PendingFull), discards);
  std::cout << "flood: " << counts << "\n";
  ASSERT_TRUE(finished) << counts << describe_slots(s);
  EXPECT_EQ(s.telemetry->frames_completed.load(), cfg.max_frames) << counts;
  // Frames 4 .. 7 fill the pending-frame buffer while frames 0 .. 3 hold the slots, so the flood's
  // packets are evicted as strays as they come. When a slot frees before the flood is read (two
  // resolution threads race here), the first flood frames fit in the buffer instead, arrive whole
  // and are computed once the silence has given up the frames before them: `taken` flood frames.
  std::lock_guard lock(SINK.mutex);
  std::uint64_t taken = 0;
  for (const auto& [frame, times] : SINK.completions) taken += frame >= 30;
  EXPECT_EQ(s.network_infra->dropped_frames.load(), 53u - taken) << counts;
  EXPECT_EQ(a.dropped(FrameDrop::PacketsMissing), 1u) << counts;     // frame 2
  EXPECT_EQ(a.dropped(FrameDrop::NoPacket), 52u - taken) << counts;  // frames 8 .. 59 but those taken
  EXPECT_EQ(a.admitted.load(), 31u + 4 * taken) << counts;
  EXPECT_EQ(a.count(PacketDiscard::StrayEvicted), 120u - 4 * taken) << counts;
  EXPECT_EQ(a.count(PacketDiscard::BeyondMaxFrames), 40u) << counts;
  EXPECT_EQ(a.admitted.load() + a.total_discarded(), sent) << counts;
  EXPECT_EQ(s.network_infra->parked_packets.load(), 0u);
  EXPECT_EQ(run.socket_drops(), 0u);
  EXPECT_EQ(SINK.bad_frames, 0u);
  EXPECT_LE(taken, 4u) << counts;  // at most a buffer's worth
  EXPECT_EQ(SINK.completions.size(), 7u + taken) << counts;
  for (const auto& [frame, times] : SINK.completions) {
    EXPECT_TRUE((frame < 8 && frame != 2) || (frame >= 30 && frame < 30 + taken)) << "frame " << frame;
    EXPECT_EQ(times, 1u) << "frame " << frame;
  }
}

// A source that pauses in the middle of a frame, as one held off its core does: frame 0 sends two
// of its packets, frames 1 and 2 come whole (newer frames seen; with slot priority they wait in
// Buffering slots behind frame 0), then nothing comes for 300 ms, then the rest. A frame is not
// given up while the whole input is silent for less than kSilentFor: no frame is dropped.
TEST(NetworkPause, APauseOfTheWholeInputIsNotLoss) {
  static_assert(PacketAdmission::kSilentFor > std::chrono::milliseconds(300));
  static_assert(PacketAdmission::kQuietFor < std::chrono::milliseconds(300));
  for (const bool priority : {false, true}) {
    SCOPED_TRACE(priority ? "slot priority" : "no slot priority");
    quarn_testing::Watchdog dog;
    base::LogCapture cap("off");
    NetConfig cfg;
    cfg.slots = 4;
    cfg.packets = 4;
    cfg.max_frames = 8;
    cfg.slot_priority = priority;
    NetRun run = make_net_run(cfg);
    ASSERT_NE(run.port, 0u);
    Engine& s = *run.shared;
    auto receivers = spawn_receivers(run.shared);
    ASSERT_TRUE(receivers.has_value());
    std::atomic<std::uint64_t> sent{0};
    std::thread sender([&] {
      Sender out(run.port);
      auto send = [&](std::uint64_t f, std::uint16_t i) {
        if (out.send(0, datagram(static_cast<std::uint32_t>(f), i, cfg.length))) sent.fetch_add(1);
      };
      send(0, 0);
      send(0, 1);
      for (std::uint64_t f = 1; f < 3; ++f) {
        for (std::uint16_t i = 0; i < cfg.packets; ++i) send(f, i);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      send(0, 2);
      send(0, 3);
      for (std::uint64_t f = 3; f < cfg.max_frames; ++f) {
        while (f >= s.telemetry->frames_completed.load() + cfg.slots) std::this_thread::yield();
        for (std::uint16_t i = 0; i < cfg.packets; ++i) send(f, i);
      }
    });
    const bool finished = run_resolution(
        s, cfg.resolution_threads, [&] { return s.telemetry->frames_completed.load() >= cfg.max_frames; },
        std::chrono::seconds(30));
    sender.join();
    s.shutdown->store(true);
    for (auto& t : *receivers) ASSERT_TRUE(t.join().has_value());
    ASSERT_TRUE(finished) << describe_slots(s);
    EXPECT_EQ(s.network_infra->dropped_frames.load(), 0u);
    EXPECT_EQ(run.admission().admitted.load(), sent.load());
    std::lock_guard lock(SINK.mutex);
    EXPECT_EQ(SINK.completions.size(), cfg.max_frames);
    EXPECT_EQ(SINK.bad_frames, 0u);
  }
}

// ---- hand-over gaps ---------------------------------------------------------------------------------

// A network state without sockets whose packets the test admits and resolves by hand.
struct Hand {
  NetConfig cfg;
  NetRun run;
  SlotCache cache;
  std::vector<std::vector<std::size_t>> conditions;

  explicit Hand(NetConfig c) : cfg(c), run(make_net_run(c, /*bind=*/false)) {
    conditions = run.shared->graph->get_condition_indexes();
  }
  Engine& s() { return *run.shared; }
  void admit(std::uint64_t frame, std::uint16_t index, std::vector<Completion>& batch) {
    const auto bytes = datagram(static_cast<std::uint32_t>(frame), index, cfg.length);
    admit_packet(s(), frame, CmTypes::Bytes(std::span<const std::uint8_t>(bytes)), std::chrono::steady_clock::now(), 0,
                 cache, batch, ThreadCtx{0, 0, cfg.slots, nullptr});
  }
  void drive(std::vector<Completion>& batch) {
    if (!batch.empty()) s().strategy->drive_batch(s(), batch, ThreadCtx{0, 0, cfg.slots, &conditions}, 0);
    batch.clear();
  }
  // Resolves queued completions and checks the slots until `done()` holds.
  template <class Done>
  bool settle(Done&& done) {
    return eventually(
        [&] {
          std::vector<Completion> queued;
          while (auto c = s().completion_rx.try_recv()) queued.emplace_back(*c, std::nullopt);
          drive(queued);
          check_slots(s(), ThreadCtx{0, 0, cfg.slots, &conditions}, cache);
          return done();
        },
        std::chrono::seconds(20));
  }
};

std::function<void(RacePoint)> HOOK;
[[maybe_unused]] void run_hook(RacePoint p) {
  if (HOOK) HOOK(p);
}

struct InstalledHook {
  explicit InstalledHook(std::function<void(RacePoint)> fn) {
    HOOK = std::move(fn);
    base::TestHook<RacePoint>::install(&run_hook);
  }
  ~InstalledHook() {
    base::TestHook<RacePoint>::install(nullptr);
    HOOK = nullptr;
  }
};

NetConfig hand_config(std::size_t slots, std::size_t packets, bool priority) {
  NetConfig c;
  c.slots = slots;
  c.packets = packets;
  c.max_frames = 4;
  c.workers = 1;
  c.slot_priority = priority;
  return c;
}

// Frame 0 completes; right after its slot is released, and before the completing thread gives up
// the slot's claim, another thread admits frame 1 into the slot, the frame's work is all done and
// that thread's slot check consumes the slot's needs-check flag but cannot claim it. Frame 1 must
// still complete.
TEST(CompletionClaimGap, AFrameFinishedWhileThePreviousCompletionHoldsTheClaimStillCompletes) {
  if (!QUARN_RACE_HOOKS) GTEST_SKIP() << "race points are compiled out of this build";
  quarn_testing::Watchdog dog;
  base::LogCapture quiet("off");
  Hand h(hand_config(1, 1, false));
  SlotCounters& c = h.s().slot(0);
  std::vector<Completion> batch;
  h.admit(0, 0, batch);
  h.drive(batch);

  std::atomic<bool> fired{false};
  std::atomic<bool> other_ok{false};
  InstalledHook hook([&](RacePoint p) {
    if (p != RacePoint::SlotReleased || fired.exchange(true)) return;
    std::thread other([&] {
      std::vector<Completion> b;
      h.admit(1, 0, b);
      h.drive(b);
      SlotCache cache;
      // Frame 1's sink runs and is resolved; then one more check that finds it done.
      other_ok = eventually(
          [&] {
            std::vector<Completion> queued;
            while (auto q = h.s().completion_rx.try_recv()) queued.emplace_back(*q, std::nullopt);
            h.drive(queued);
            return SINK.saw(1) && c.idle() && c.needs_check.load();
          },
          std::chrono::seconds(20));
      check_slots(h.s(), ThreadCtx{1, 1, h.cfg.slots + 1, &h.conditions}, cache);
    });
    other.join();
  });
  ASSERT_TRUE(h.settle([&] { return h.s().telemetry->frames_completed.load() >= 1; }));
  ASSERT_TRUE(fired.load());
  ASSERT_TRUE(other_ok.load());
  EXPECT_TRUE(h.settle([&] { return h.s().telemetry->frames_completed.load() >= 2; })) << "frame 1 was never completed";
}

// With slot priority, frame 1 waits in Buffering slot 1. Its last packet is placed in the slot's
// buffer, and before the admitting thread goes on, slot 0 completes, hands over to slot 1 and
// frame 1 completes. The frame must count as received, and the slot must be left clean.
TEST(BufferingPlacement, APacketPlacedJustBeforeTheHandOverCountsForItsFrame) {
  if (!QUARN_RACE_HOOKS) GTEST_SKIP() << "race points are compiled out of this build";
  quarn_testing::Watchdog dog;
  base::LogCapture quiet("off");
  Hand h(hand_config(2, 2, true));
  std::vector<Completion> batch;
  h.admit(0, 0, batch);
  h.admit(0, 1, batch);
  std::vector<Completion> buffered;
  h.admit(1, 0, buffered);
  ASSERT_TRUE(buffered.empty());  // slot 1 is Buffering

  std::atomic<bool> fired{false};
  std::atomic<bool> completed_inside{false};
  InstalledHook hook([&](RacePoint p) {
    if (p != RacePoint::PacketPlaced || fired.exchange(true)) return;
    h.drive(batch);
    completed_inside = h.settle([&] { return h.s().telemetry->frames_completed.load() >= 2; });
  });
  h.admit(1, 1, buffered);
  ASSERT_TRUE(fired.load());
  ASSERT_TRUE(completed_inside.load());
  EXPECT_EQ(h.s().network_infra->frames_received.load(), 2u);
  EXPECT_EQ(h.s().slot(1).packet_count.load(), 0u);
  EXPECT_FALSE(h.s().slot(1).packet_complete.load());
}

// ---- slot priority under a stream that does not wait ----------------------------------------------

// The built runtime (receivers on 4 sockets, its own resolution loop on 2 threads, 2 workers) with
// slot priority on 4 slots and the pending-frame buffer held to 4 frames, fed by a source that
// paces itself by the clock alone: frames wait in Buffering slots, are parked, evicted for a full
// buffer and given up for bursts of lost datagrams, all while completions are slowed between the
// release of a slot and the end of its completion claim (where a frame that took the slot in the
// gap can finish, and the check that finds it done cannot claim it) and after each hand-over.
// Every frame must finish exactly once, computed or dropped, and no slot may be left holding one.
TEST(SlotPriorityStream, EveryFrameFinishesOnceWhileCompletionsAreSlowedAroundTheRelease) {
  if (!QUARN_RACE_HOOKS) GTEST_SKIP() << "race points are compiled out of this build";
  quarn_testing::Watchdog dog;
  base::LogCapture quiet("off");
  NetConfig cfg;
  cfg.slots = 4;
  cfg.max_frames = 300;
  cfg.sockets = 4;
  cfg.packets = 8;
  cfg.slot_priority = true;
  const std::size_t port = probe_free_range(cfg.sockets);
  ASSERT_NE(port, 0u);
  auto rt = build_net_runtime(cfg, port, 2);
  ASSERT_TRUE(rt.has_value()) << rt.error().message();
  SINK.reset(cfg.packets, true);
  std::shared_ptr<Engine> shared = rt->shared;
  shared->network_infra->admission->park_capacity = cfg.slots * cfg.packets;
  InstalledHook hook([](RacePoint p) {
    if (p == RacePoint::SlotReleased || p == RacePoint::SlotHandedOver) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    } else if (p == RacePoint::PacketPlaced) {
      std::this_thread::yield();
    }
  });

  std::atomic<bool> ran{false};
  std::thread runner([&] { ran = rt->run_impl().has_value(); });
  Sender sender(port);
  std::mt19937 rng(52);
  const auto start = std::chrono::steady_clock::now();
  std::size_t burst = 0;  // datagrams still to leave out
  for (std::size_t f = 0; f < cfg.max_frames; ++f) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(250) * f);  // 4000 frames/s
    // The last frames lose nothing: a frame lost with no frame after it waits like a slow one.
    const bool may_lose = f + 4 < cfg.max_frames;
    for (std::size_t i = 0; i < cfg.packets; ++i) {
      if (may_lose && burst > 0) {
        --burst;
        continue;
      }
      if (may_lose && rng() % 1000 < 3) {
        burst = rng() % 24;
        continue;
      }
      ASSERT_TRUE(sender.send((f * cfg.packets + i) % cfg.sockets,
                              datagram(static_cast<std::uint32_t>(f), static_cast<std::uint16_t>(i), cfg.length)));
    }
  }
  // Traffic moves past the last frames, as a source that goes on sending would show.
  for (std::size_t i = 0; i < cfg.packets; ++i) {
    ASSERT_TRUE(sender.send(i % cfg.sockets, datagram(static_cast<std::uint32_t>(cfg.max_frames),
                                                      static_cast<std::uint16_t>(i), cfg.length)));
  }
  const bool ended = eventually([&] { return shared->telemetry->frames_completed.load() >= cfg.max_frames; },
                                 std::chrono::seconds(60));
  if (!ended) {
    ADD_FAILURE() << "the run stopped at " << shared->telemetry->frames_completed.load() << " frames"
                  << describe_slots(*shared);
    shared->shutdown->store(true);
  }
  runner.join();
  ASSERT_TRUE(ran.load());
  const std::uint64_t finished = shared->telemetry->frames_completed.load();
  const std::uint64_t dropped = shared->network_infra->dropped_frames.load();
  EXPECT_EQ(finished, cfg.max_frames);
  {
    std::lock_guard lock(SINK.mutex);
    EXPECT_EQ(SINK.bad_frames, 0u);
    EXPECT_EQ(SINK.completions.size() + dropped, cfg.max_frames);
    for (const auto& [frame, times] : SINK.completions) EXPECT_EQ(times, 1u) << "frame " << frame;
  }
  std::shared_lock frames(shared->slot_data->running_frames.mutex);
  EXPECT_TRUE(shared->slot_data->running_frames.value.empty());
}

}  // namespace
}  // namespace quarn_core::runtime::testing::net
