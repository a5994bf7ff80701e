// The network side step by step: the build checks of a network section, the index conversion,
// and packet admission and parking driven by hand (frames beyond max_frames, late packets of
// finished frames, duplicate, out-of-range and surplus indexes, the pending-frame buffer, results
// of the ID and index functions that are no numbers, the slot a frame gets with and without slot
// priority).

#include "network_fixture.hpp"

#include "runtime/run/dump.hpp"

#include <quarn_testing/watchdog.hpp>

#include <climits>

namespace quarn_core::runtime::testing::net {
namespace {

using quarn_testing::eventually;

// ---- build checks -----------------------------------------------------------------------------

struct CheckCase {
  const char* name;
  void (*change)(GraphNetworkConfig&, std::size_t& receivers, std::size_t& recv_buf);
  const char* error;  // empty: accepted
};

GraphNetworkConfig good_section() {
  GraphNetworkConfig c;
  c.address = "127.0.0.1";
  c.start_port = 9000;
  c.num_sockets = 4;
  c.packet_length = 64;
  c.frame_packets = 8;
  c.extract_packet_func = &identity_fn;
  c.id_function = &frame_of;
  c.index_function = IndexFunction{};
  return c;
}

TEST(NetworkConfigCheck, RefusesWhatTheRunCannotServe) {
  const CheckCase cases[] = {
      {"accepted", [](GraphNetworkConfig&, std::size_t&, std::size_t&) {}, ""},
      {"unbound extract", [](GraphNetworkConfig& c, std::size_t&, std::size_t&) { c.extract_packet_func.reset(); },
       "network extract_packet_func is not in the function registry; packets could not be read"},
      {"unbound id", [](GraphNetworkConfig& c, std::size_t&, std::size_t&) { c.id_function.reset(); },
       "network id_function is not in the function registry; frames could not be told apart"},
      {"unbound index keeps arrival numbering",
       [](GraphNetworkConfig& c, std::size_t&, std::size_t&) { c.index_function->function.reset(); }, ""},
      {"packet length 0", [](GraphNetworkConfig& c, std::size_t&, std::size_t&) { c.packet_length = 0; },
       "network packet_length must be >= 1 (got 0)"},
      {"no packets per frame", [](GraphNetworkConfig& c, std::size_t&, std::size_t&) { c.frame_packets = 0; },
       "network frame_packets must be >= 1 (got 0)"},
      {"ports past 65535", [](GraphNetworkConfig& c, std::size_t&, std::size_t&) { c.start_port = 65534; },
       "network ports from 65534 for 4 sockets run past port 65535"},
      {"last port 65535", [](GraphNetworkConfig& c, std::size_t&, std::size_t&) { c.start_port = 65532; }, ""},
      {"receive buffer beyond int",
       [](GraphNetworkConfig&, std::size_t&, std::size_t& b) { b = std::size_t{INT_MAX} + 1; },
       "socket receive buffer of 2147483648 bytes exceeds the 2147483647 bytes SO_RCVBUF takes"},
      {"receive buffer at int max", [](GraphNetworkConfig&, std::size_t&, std::size_t& b) { b = INT_MAX; }, ""},
      {"no receiver thread", [](GraphNetworkConfig&, std::size_t& r, std::size_t&) { r = 0; },
       "the network section has 4 sockets but no receiver thread runs (receiver_threads 0)"},
      {"no sockets and no receiver thread",
       [](GraphNetworkConfig& c, std::size_t& r, std::size_t&) {
         c.num_sockets = 0;
         r = 0;
       },
       ""},
  };
  const Graph graph;
  const PredTable<PredWindow> windows;
  for (const CheckCase& k : cases) {
    SCOPED_TRACE(k.name);
    GraphNetworkConfig c = good_section();
    std::size_t receivers = 2;
    std::size_t recv_buf = 16777216;
    k.change(c, receivers, recv_buf);
    auto ok = check_network_config(c, graph, windows, receivers, recv_buf);
    if (std::string_view(k.error).empty()) {
      EXPECT_TRUE(ok.has_value()) << ok.error().message();
    } else {
      ASSERT_FALSE(ok.has_value());
      EXPECT_EQ(ok.error().message(), k.error);
    }
  }
}

TEST(NetworkConfigCheck, RefusesAConsumerWindowBeyondTheFramePackets) {
  // A node of factor 2 that reads packets 6 and 7 of a 4-packet frame would wait forever.
  NetConfig cfg;
  cfg.packets = 8;
  auto spec = from_json_str(
      R"({"network_config": {"socket_type": "udp", "num_sockets": 1, "packet_length": 16, "frame_packets": 8,
          "address": "127.0.0.1", "start_port": 9000, "extract_packet_func": "identity", "id_function": "frame_of",
          "index_function": {"function": "index_of", "args": []}},
          "nodes": [{"name": "tail", "factor": 2, "function": "noop",
                     "args": [{"type": "$res", "predecessor": {"name": "$network", "indexes": "6-7"}}]}]})",
      2, kNetRegistry);
  ASSERT_TRUE(spec.has_value());
  CompileOptions copts;
  copts.registry = &kNetRegistry;
  GraphCompiled compiled = compile_graph(
      std::move(*spec), [](const WorkerRangeSpec*) { return std::size_t{0}; }, copts);
  GraphNetworkConfig section = *compiled.graph.network_config;
  EXPECT_TRUE(check_network_config(section, compiled.graph, compiled.pred_windows, 1, 1024).has_value());
  section.frame_packets = 4;
  auto refused = check_network_config(section, compiled.graph, compiled.pred_windows, 1, 1024);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "node 'tail' reads packets 6 to 7 of \"$network\", but a frame has 4 packets (0 to 3)");
}

TEST(NetworkConfigCheck, PacketQueueHoldsFourFramesOrAtLeast65536) {
  EXPECT_EQ(packet_queue_capacity(64), 65536u);
  EXPECT_EQ(packet_queue_capacity(20000), 80000u);
  EXPECT_EQ(packet_queue_capacity(~std::uint64_t{0}), std::size_t{1} << 62);
}

// ---- index conversion -------------------------------------------------------------------------

TEST(IndexConversion, NumbersAndNonNumbers) {
  const unsigned __int128 big = (static_cast<unsigned __int128>(1) << 64) + 5;
  const std::pair<CmTypes, std::optional<std::uint64_t>> cases[] = {
      {CmTypes::I64(3), 3},
      {CmTypes::I8(0), 0},
      {CmTypes::I32(-1), std::nullopt},
      {CmTypes::U8(2), 2},
      {CmTypes::U16(7), 7},
      {CmTypes::U32(9), 9},
      {CmTypes::U64(11), 11},
      {CmTypes::Usize(7), 7},
      {CmTypes::U128(big), 5},
      {CmTypes::I128(-2), std::nullopt},
      {CmTypes::I128(12), 12},
      {CmTypes::Isize(4), std::nullopt},
      {CmTypes::None(), std::nullopt},
      {CmTypes::String("3"), std::nullopt},
      {CmTypes::F64(1.0), std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(index_conversion(value), expected) << quarn_types::debug_string(value);
  }
}

// ---- admission by hand ------------------------------------------------------------------------

// A state without sockets whose packets are admitted, parked and resolved by the test.
struct Driver {
  NetConfig cfg;
  NetRun run;
  std::vector<Completion> batch;
  SlotCache cache;
  std::vector<std::vector<std::size_t>> conditions;

  explicit Driver(NetConfig c) : cfg(c), run(make_net_run(c, /*bind=*/false)) {
    conditions = run.shared->graph->get_condition_indexes();
  }
  Engine& s() { return *run.shared; }
  PacketAdmission& a() { return run.admission(); }
  CmTypes packet(std::uint64_t frame, std::uint16_t index) {
    const auto bytes = datagram(static_cast<std::uint32_t>(frame), index, cfg.length);
    return CmTypes::Bytes(std::span<const std::uint8_t>(bytes));
  }
  void admit(std::uint64_t frame, std::uint16_t index, Instant at = std::chrono::steady_clock::now()) {
    admit_packet(s(), frame, packet(frame, index), at, 0, cache, batch, ThreadCtx{0, 0, cfg.slots, nullptr});
  }
  void park(std::uint64_t frame, std::uint16_t index, Instant at = std::chrono::steady_clock::now()) {
    park_pending_packet(s(), frame, packet(frame, index), at, 0, cache, batch, ThreadCtx{0, 0, cfg.slots, nullptr});
  }
  // Resolves the batch and runs the slot check until `frames` frames completed.
  bool complete(std::size_t frames) {
    if (!batch.empty()) s().strategy->drive_batch(s(), batch, ThreadCtx{0, 0, cfg.slots, &conditions}, 0);
    return eventually([&] {
      std::vector<Completion> done;
      while (auto c = s().completion_rx.try_recv()) done.emplace_back(*c, std::nullopt);
      if (!done.empty()) s().strategy->drive_batch(s(), done, ThreadCtx{0, 0, cfg.slots, &conditions}, 0);
      check_slots(s(), ThreadCtx{0, 0, cfg.slots, &conditions}, cache);
      return s().telemetry->frames_completed.load() >= frames;
    });
  }
  std::vector<std::pair<std::uint64_t, std::size_t>> running() {
    std::shared_lock lock(s().slot_data->running_frames.mutex);
    return s().slot_data->running_frames.value;
  }
  SlotState state(std::size_t slot) {
    std::shared_lock lock(s().slot_data->slot_states.mutex);
    return s().slot_data->slot_states.value[slot];
  }
};

NetConfig small(std::size_t slots, std::size_t packets, std::size_t max_frames) {
  NetConfig c;
  c.slots = slots;
  c.packets = packets;
  c.max_frames = max_frames;
  c.workers = 1;
  return c;
}

TEST(PacketAdmission, FramesAtOrBeyondMaxFramesAreDiscardedWithoutSlotOrParking) {
  base::LogCapture cap("warn");
  Driver d(small(2, 2, 3));
  d.admit(3, 0);
  d.admit(4, 1);
  d.park(7, 0);
  EXPECT_EQ(d.a().count(PacketDiscard::BeyondMaxFrames), 3u);
  EXPECT_TRUE(d.running().empty());
  EXPECT_EQ(d.s().network_infra->parked_packets.load(), 0u);
  EXPECT_EQ(d.s().telemetry->frames_completed.load(), 0u);
  EXPECT_EQ(d.s().network_infra->dropped_frames.load(), 0u);
  EXPECT_FALSE(d.s().network_infra->receive_finished->load());
  std::size_t warns = 0;
  for (const auto& e : cap.events()) {
    if (e.message == "packet discarded" && base::field(e, "reason") == "frame beyond max_frames") ++warns;
  }
  EXPECT_EQ(warns, 1u);  // one WARN for the run, the rest counted
}

TEST(PacketAdmission, LatePacketOfAFinishedFrameTakesNoSlot) {
  Driver d(small(1, 2, 4));
  d.admit(0, 0);
  d.admit(0, 1);
  EXPECT_EQ(d.batch.size(), 2u);
  ASSERT_TRUE(d.complete(1));
  ASSERT_TRUE(d.running().empty());
  d.admit(0, 1);  // late copy
  d.admit(0, 0);
  EXPECT_TRUE(d.batch.empty());
  EXPECT_TRUE(d.running().empty());
  EXPECT_EQ(d.state(0), SlotState::Inactive);
  EXPECT_EQ(d.a().count(PacketDiscard::FinishedFrame), 2u);
  // The next frame still gets the slot and completes.
  d.admit(1, 1);
  d.admit(1, 0);
  ASSERT_TRUE(d.complete(2));
  EXPECT_EQ(d.s().telemetry->frames_completed.load(), 2u);
  std::lock_guard lock(SINK.mutex);
  EXPECT_EQ(SINK.completions.size(), 2u);
  EXPECT_EQ(SINK.bad_frames, 0u);
}

TEST(PacketAdmission, DuplicateAndOutOfRangeIndexesAreDiscardedOnce) {
  base::LogCapture cap("warn");
  Driver d(small(1, 3, 2));
  d.admit(0, 1);
  d.admit(0, 1);  // duplicate
  d.admit(0, 3);  // index == packets per frame
  d.admit(0, 9);
  d.admit(0, 1);
  EXPECT_EQ(d.batch.size(), 1u);
  EXPECT_EQ(d.a().count(PacketDiscard::DuplicateIndex), 2u);
  EXPECT_EQ(d.a().count(PacketDiscard::IndexOutOfRange), 2u);
  EXPECT_EQ(d.s().slot(0).packet_count.load(), 1u);
  d.admit(0, 0);
  d.admit(0, 2);
  EXPECT_EQ(d.s().network_infra->frames_received.load(), 1u);
  ASSERT_TRUE(d.complete(1));
  std::size_t dup_warns = 0;
  std::size_t range_warns = 0;
  for (const auto& e : cap.events()) {
    if (e.message != "packet discarded") continue;
    dup_warns += base::field(e, "reason") == "duplicate packet index";
    range_warns += base::field(e, "reason") == "packet index out of range";
  }
  EXPECT_EQ(dup_warns, 1u);
  EXPECT_EQ(range_warns, 1u);
  std::lock_guard lock(SINK.mutex);
  EXPECT_EQ(SINK.bad_frames, 0u);
}

TEST(PacketAdmission, WithoutIndexFunctionPacketsAreNumberedByArrivalAndSurplusIsDiscarded) {
  NetConfig cfg = small(1, 2, 2);
  cfg.index_function = false;
  Driver d(cfg);
  d.admit(0, 7);
  d.admit(0, 7);
  d.admit(0, 7);
  ASSERT_EQ(d.batch.size(), 2u);
  EXPECT_EQ(d.batch[0].first.index, 0u);
  EXPECT_EQ(d.batch[1].first.index, 1u);
  EXPECT_EQ(d.a().count(PacketDiscard::SurplusPacket), 1u);
  EXPECT_EQ(d.s().network_infra->frames_received.load(), 1u);
}

TEST(PacketAdmission, WithoutSlotPriorityEveryFrameTakesAnActiveSlot) {
  Driver d(small(3, 2, 6));
  d.admit(0, 0);
  d.admit(1, 0);
  d.admit(2, 0);
  for (std::size_t s = 0; s < 3; ++s) EXPECT_EQ(d.state(s), SlotState::Active) << s;
  EXPECT_EQ(d.batch.size(), 3u);
  for (std::size_t s = 0; s < 3; ++s) EXPECT_TRUE(d.s().slot_data->buffered_packets.value[s].empty());
}

TEST(PacketAdmission, WithSlotPriorityLaterFramesBufferTheirPackets) {
  NetConfig cfg = small(2, 2, 4);
  cfg.slot_priority = true;
  Driver d(cfg);
  d.admit(0, 0);
  d.admit(1, 0);
  d.admit(1, 1);
  EXPECT_EQ(d.state(0), SlotState::Active);
  EXPECT_EQ(d.state(1), SlotState::Buffering);
  EXPECT_EQ(d.batch.size(), 1u);
  EXPECT_EQ(d.s().slot_data->buffered_packets.value[1].size(), 2u);
  d.admit(0, 1);
  ASSERT_TRUE(d.complete(2));  // frame 1 resolves once slot 0 hands over
  std::lock_guard lock(SINK.mutex);
  EXPECT_EQ(SINK.completions.size(), 2u);
  EXPECT_EQ(SINK.bad_frames, 0u);
}

// Frames less than `slots` frames past the window: a full pending-frame buffer drops the highest
// of them (possibly the packet's own) with its packets, once, and counts it as finished.
TEST(PacketParking, AFullPendingBufferDropsTheHighestFrameOnceWithItsPackets) {
  base::LogCapture cap("warn");
  // Numbered by arrival: every datagram here is another packet of its frame (with an index
  // function a repeated index would be a copy, discarded before it could take room).
  NetConfig cfg = small(3, 1, 20);  // frames 3 to 5 are near the window
  cfg.index_function = false;
  cfg.park_capacity = 3;
  Driver d(cfg);
  d.park(4, 0);
  d.park(5, 0);
  d.park(3, 0);
  EXPECT_EQ(d.s().network_infra->parked_packets.load(), 3u);
  d.park(5, 0);  // the highest is its own frame: dropped with it
  EXPECT_EQ(d.s().network_infra->parked_packets.load(), 2u);
  d.park(5, 0);  // a later packet of a dropped frame: discarded silently
  d.park(4, 0);
  d.park(3, 0);  // full: frame 4 is the highest parked, dropped; this packet parked
  EXPECT_EQ(d.s().network_infra->parked_packets.load(), 2u);
  d.admit(4, 0);
  EXPECT_EQ(d.s().network_infra->dropped_frames.load(), 2u);
  EXPECT_EQ(d.s().telemetry->frames_completed.load(), 2u);
  EXPECT_EQ(d.a().dropped(FrameDrop::PendingFull), 2u);
  EXPECT_EQ(d.a().count(PacketDiscard::DroppedFrame), 6u);  // 5, 5, 5, 4, 4, 4
  EXPECT_EQ(d.a().count(PacketDiscard::StrayEvicted), 0u);
  EXPECT_TRUE(d.running().empty());
  std::vector<std::pair<std::string, std::string>> drops;
  for (const auto& e : cap.events()) {
    if (e.message == "frame dropped") {
      EXPECT_EQ(e.target, "quarn_core::runtime::packet_processing");
      EXPECT_EQ(base::field(e, "reason"), "pending-frame buffer full");
      drops.emplace_back(base::field(e, "frame"), base::field(e, "total_dropped"));
    }
  }
  // One message per reason and run, naming the first frame.
  const std::vector<std::pair<std::string, std::string>> expected = {{"5", "1"}};
  EXPECT_EQ(drops, expected);
  // The state dump shows the counters.
  const auto network = StateDumper::dump_value(d.s())["network"];
  EXPECT_EQ(network["discarded_packets"]["frame dropped"], 6u);
  EXPECT_EQ(network["dropped_frames_by_reason"]["pending-frame buffer full"], 2u);
  EXPECT_EQ(network["dropped_frames_by_reason"]["packets missing"], 0u);
  EXPECT_EQ(network["admitted_packets"], 0u);
}

// Packets of frames far ahead of the window (strays) make room in a full pending-frame buffer
// without their frames: the packets are counted apart, no frame is dropped or counted as finished,
// and the frames' packets are admitted when they come again.
TEST(PacketParking, StraysFarAheadAreEvictedWithoutTheirFrames) {
  base::LogCapture cap("warn");
  NetConfig cfg = small(1, 2, 40);  // frames from 17 on are far ahead
  cfg.park_capacity = 2;
  Driver d(cfg);
  d.park(25, 0);
  d.park(26, 0);
  d.park(27, 0);  // full, and far ahead itself: discarded
  d.park(24, 0);  // the higher stray 26 goes, frame 24 is parked
  EXPECT_EQ(d.s().network_infra->parked_packets.load(), 2u);
  d.park(26, 1);   // full, and no higher stray: discarded
  d.admit(27, 1);  // frame 27 was not dropped: it takes the slot
  EXPECT_EQ(d.s().network_infra->dropped_frames.load(), 0u);
  EXPECT_EQ(d.s().telemetry->frames_completed.load(), 0u);
  EXPECT_EQ(d.a().count(PacketDiscard::StrayEvicted), 3u);  // 27/0, 26/0, 26/1
  EXPECT_EQ(d.a().count(PacketDiscard::DroppedFrame), 0u);
  EXPECT_EQ(d.a().admitted.load(), 1u);
  ASSERT_EQ(d.running().size(), 1u);
  EXPECT_EQ(d.running()[0].first, 27u);
  for (const auto& e : cap.events()) EXPECT_NE(e.message, "frame dropped");
}

// A parked frame is whole when it holds every packet index, not when it holds as many datagrams:
// a copy of one of its packets is discarded at parking (and one out of range with it), so a frame
// that still lacks a packet neither counts as a newer whole frame, by which the older frame in the
// slot would be given up, nor takes the room of a packet.
TEST(PacketParking, CopiesOfAPacketMakeNoParkedFrameWhole) {
  Driver d(small(1, 4, 4));
  // Stamped ahead, so that no frame counts as quiet however slow the test runs.
  const Instant recent = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (const std::uint16_t index : {0, 1, 2}) d.admit(0, index, recent);  // frame 0 lacks packet 3
  for (const std::uint16_t index : {0, 0, 1, 9, 2, 1}) d.park(1, index, recent);
  EXPECT_EQ(d.s().network_infra->parked_packets.load(), 3u);
  EXPECT_EQ(d.a().count(PacketDiscard::DuplicateIndex), 2u);
  EXPECT_EQ(d.a().count(PacketDiscard::IndexOutOfRange), 1u);
  process_packets(d.s(), ThreadCtx{0, 0, d.cfg.slots, &d.conditions}, d.cache);
  EXPECT_EQ(d.a().dropped(FrameDrop::PacketsMissing), 0u);
  ASSERT_EQ(d.running().size(), 1u);
  EXPECT_EQ(d.running()[0].first, 0u);
  // Frame 0's last packet comes late, not lost; then frame 1 takes the slot with its three parked
  // packets, and its fourth completes it.
  d.admit(0, 3, recent);
  ASSERT_TRUE(d.complete(1));
  process_packets(d.s(), ThreadCtx{0, 0, d.cfg.slots, &d.conditions}, d.cache);
  EXPECT_EQ(d.s().network_infra->parked_packets.load(), 0u);
  d.admit(1, 3, recent);
  ASSERT_TRUE(d.complete(2));
  EXPECT_EQ(d.s().network_infra->dropped_frames.load(), 0u);
  EXPECT_EQ(d.a().admitted.load(), 8u);
  {
    std::lock_guard lock(SINK.mutex);
    EXPECT_EQ(SINK.completions.size(), 2u);
    EXPECT_EQ(SINK.bad_frames, 0u);
  }
  // A frame far ahead of the window is counted as its packets pass (whole there, it counts as a
  // newer frame once the input goes silent): copies do not make it whole either.
  Driver far(small(1, 4, 100));  // frames from 17 on are far ahead
  for (const std::uint16_t index : {0, 0, 0, 1, 2}) far.park(60, index, recent);
  EXPECT_FALSE(far.a().newest_far_whole.has_value());
  far.park(60, 3, recent);
  EXPECT_EQ(far.a().newest_far_whole, std::optional<std::uint64_t>(60));
}

// The pending-frame buffer carries whole frames over a stretch in which the run falls behind the
// sender (a busy core holds the worker or the resolution thread): with 1 slot, frames 1 to 6 come
// whole while frame 0 still holds the slot, and every one of them is computed in turn.
TEST(PacketParking, WholeFramesThatArriveWhileEverySlotIsBusyWaitForTheirTurn) {
  Driver d(small(1, 8, 7));
  const Instant recent = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (std::uint16_t i = 0; i < 8; ++i) d.admit(0, i, recent);
  for (std::uint64_t f = 1; f < 7; ++f) {
    for (std::uint16_t i = 0; i < 8; ++i) d.park(f, i, recent);
  }
  EXPECT_EQ(d.s().network_infra->parked_packets.load(), 48u);
  for (std::size_t done = 1; done <= 7; ++done) {
    ASSERT_TRUE(d.complete(done)) << done;
    process_packets(d.s(), ThreadCtx{0, 0, d.cfg.slots, &d.conditions}, d.cache);
  }
  EXPECT_EQ(d.s().network_infra->dropped_frames.load(), 0u);
  EXPECT_EQ(d.a().dropped(FrameDrop::PendingFull), 0u);
  std::lock_guard lock(SINK.mutex);
  EXPECT_EQ(SINK.completions.size(), 7u);
  EXPECT_EQ(SINK.bad_frames, 0u);
}

TEST(PacketParking, TheBufferHoldsWhatThePacketQueueHoldsWithinItsMemoryBound) {
  // slots, packets per frame, packet length -> capacity in packets
  const std::vector<std::tuple<std::size_t, std::uint64_t, std::size_t, std::uint64_t>> cases = {
      {1, 8, 64, 65536},                    // the packet queue's 65536 packets
      {64, 8, 1500, 65536},                 // 96 MiB of packets
      {1, 8, 65527, kParkBytes / 65527},    // the memory bound: 4096 packets of 64 KiB
      {64, 4096, 65527, 64 * 4096},         // never fewer than the slots' frames
      {2, 100000, 16, 400000},              // the queue's 4 frames
  };
  for (const auto& [slots, packets, length, expected] : cases) {
    EXPECT_EQ(park_capacity_for(slots, packets, length), expected) << slots << " " << packets << " " << length;
  }
  EXPECT_EQ(park_capacity_for(64, ~std::uint64_t{0}, 1), ~std::uint64_t{0});
}

// With slot priority the slots hand over in the order they were given. A lone early datagram of
// frame 3, parked, does not take a slot while frames 1 and 2 have not been seen (it would go
// Active ahead of them); once they hold slots, it takes the next one.
TEST(PacketParking, WithSlotPriorityAnEarlyDatagramWaitsForTheFramesBeforeIt) {
  NetConfig cfg = small(4, 2, 40);
  cfg.slot_priority = true;
  Driver d(cfg);
  const ThreadCtx thread{0, 0, d.cfg.slots, &d.conditions};
  d.admit(0, 0);
  d.park(3, 0);
  process_packets(d.s(), thread, d.cache);
  EXPECT_EQ(d.s().network_infra->parked_packets.load(), 1u);
  ASSERT_EQ(d.running().size(), 1u);
  for (const std::uint64_t f : {1, 2}) {
    d.admit(f, 0);
    d.admit(f, 1);
  }
  process_packets(d.s(), thread, d.cache);
  EXPECT_EQ(d.s().network_infra->parked_packets.load(), 0u);
  std::vector<std::uint64_t> order;
  for (const auto& [frame, slot] : d.running()) order.push_back(frame);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{0, 1, 2, 3}));
}

TEST(PacketParking, AFrameThatHoldsASlotIsAdmittedNotParkedOrDropped) {
  Driver d(small(1, 2, 10));
  d.admit(0, 0);
  d.park(0, 1);  // judged outside the window by a stale read: the frame holds a slot
  EXPECT_EQ(d.batch.size(), 2u);
  EXPECT_EQ(d.s().network_infra->parked_packets.load(), 0u);
  EXPECT_EQ(d.s().network_infra->dropped_frames.load(), 0u);
  ASSERT_TRUE(d.complete(1));
}

TEST(PacketParking, ParkedFramesAreReinjectedWhenTheWindowReachesThem) {
  Driver d(small(1, 2, 4));
  d.admit(0, 0);
  d.park(1, 1);  // outside the window while frame 0 holds the only slot
  d.park(1, 0);
  EXPECT_EQ(d.s().network_infra->parked_packets.load(), 2u);
  d.admit(0, 1);
  ASSERT_TRUE(d.complete(1));
  process_packets(d.s(), ThreadCtx{0, 0, d.cfg.slots, &d.conditions}, d.cache);  // takes frame 1 out of the pending map
  EXPECT_EQ(d.s().network_infra->parked_packets.load(), 0u);
  ASSERT_TRUE(d.complete(2));
  std::lock_guard lock(SINK.mutex);
  EXPECT_EQ(SINK.completions.count(1), 1u);
  EXPECT_EQ(SINK.bad_frames, 0u);
}

// ---- the packet pass ---------------------------------------------------------------------------

void queue_datagram(Engine& s, std::uint64_t frame, std::uint16_t index, std::size_t length, std::size_t socket = 0,
                    Instant received_at = std::chrono::steady_clock::now()) {
  const auto bytes = datagram(static_cast<std::uint32_t>(frame), index, length);
  PacketMessage m;
  m.data = quarn_types::ByteBuffer::copy_of(bytes);
  m.received_at = received_at;
  m.socket_id = socket;
  ASSERT_TRUE(s.network_infra->packet_tx.try_send(std::move(m)).has_value());
}

// Receivers run apart: while socket 1's receiver lags, socket 0 brings `slots` frames newer than
// frame 1 whole. Frame 1's second packet still waits behind socket 1, which has carried nothing
// newer than frame 0: the frame keeps its slot, and completes when the packet comes.
TEST(PacketPass, AFrameIsNotGivenUpWhileAnActiveSocketLagsBehindIt) {
  Driver d(small(2, 2, 4));
  d.a().sockets.resize(2);
  // Stamped ahead, so that neither socket nor frame 1 counts as quiet however slow the test runs.
  const Instant recent = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const std::tuple<std::uint64_t, std::uint16_t, std::size_t> first[] = {{0, 0, 0}, {0, 1, 1}, {1, 0, 0}, {2, 0, 0},
                                                                         {2, 1, 0}, {3, 0, 0}, {3, 1, 0}};
  for (const auto& [frame, index, socket] : first) queue_datagram(d.s(), frame, index, d.cfg.length, socket, recent);
  process_packets(d.s(), ThreadCtx{0, 0, d.cfg.slots, &d.conditions}, d.cache);
  ASSERT_TRUE(d.complete(1));
  process_packets(d.s(), ThreadCtx{0, 0, d.cfg.slots, &d.conditions}, d.cache);  // frames 2 and 3 whole: review
  EXPECT_EQ(d.a().dropped(FrameDrop::PacketsMissing), 0u);
  queue_datagram(d.s(), 1, 1, d.cfg.length, 1, recent);
  process_packets(d.s(), ThreadCtx{0, 0, d.cfg.slots, &d.conditions}, d.cache);
  ASSERT_TRUE(d.complete(3));                                                    // frames 1 and 2
  process_packets(d.s(), ThreadCtx{0, 0, d.cfg.slots, &d.conditions}, d.cache);  // frame 3 takes a slot
  ASSERT_TRUE(d.complete(4));
  EXPECT_EQ(d.s().network_infra->dropped_frames.load(), 0u);
  EXPECT_EQ(d.a().admitted.load(), 8u);
  std::lock_guard lock(SINK.mutex);
  EXPECT_EQ(SINK.completions.size(), 4u);
  EXPECT_EQ(SINK.bad_frames, 0u);
}

// A frame that lacks a packet and that no newer frame has passed keeps its slot however long it
// waits (it may be the last frame, or its sender slow), and a stray packet far ahead of the window
// does not count as passing it; once a newer frame near the window is seen, or one beyond
// max_frames, it is given up after a quiet spell, and the run reaches max_frames.
TEST(PacketAdmission, AQuietFrameIsGivenUpOnlyOnceANewerFrameIsSeen) {
  for (const std::uint64_t newer : {std::uint64_t{1}, std::uint64_t{10}}) {
    SCOPED_TRACE(newer);
    Driver d(small(2, 2, 10));
    d.admit(0, 0);
    queue_datagram(d.s(), 30, 0, d.cfg.length);  // a stray, far ahead of the window
    const auto waited_until = std::chrono::steady_clock::now() + 3 * PacketAdmission::kQuietFor;
    while (std::chrono::steady_clock::now() < waited_until) {
      process_packets(d.s(), ThreadCtx{0, 0, d.cfg.slots, &d.conditions}, d.cache);
    }
    EXPECT_EQ(d.s().telemetry->frames_completed.load(), 0u);
    EXPECT_EQ(d.running().size(), 1u);
    // The newer frame's packets come through a pass, as received datagrams do: a frame within
    // max_frames counts as newer once it has brought two of them, one beyond it with its first.
    queue_datagram(d.s(), newer, 0, d.cfg.length);
    if (newer == 1) queue_datagram(d.s(), newer, 1, d.cfg.length);
    ASSERT_TRUE(eventually([&] {
      process_packets(d.s(), ThreadCtx{0, 0, d.cfg.slots, &d.conditions}, d.cache);
      return d.a().dropped(FrameDrop::PacketsMissing) == 1;
    }));
    if (newer == 1) {
      EXPECT_EQ(d.s().telemetry->frames_completed.load(), 1u);
      ASSERT_TRUE(d.complete(2));
      continue;
    }
    // The source is past max_frames: the frames it skipped are dropped one quiet spell after the
    // window reaches them, and the run ends.
    ASSERT_TRUE(eventually([&] {
      process_packets(d.s(), ThreadCtx{0, 0, d.cfg.slots, &d.conditions}, d.cache);
      return d.s().telemetry->frames_completed.load() >= 10;
    }));
    EXPECT_EQ(d.a().dropped(FrameDrop::PacketsMissing), 1u);
    EXPECT_EQ(d.a().dropped(FrameDrop::NoPacket), 9u);
    EXPECT_EQ(d.s().telemetry->frames_completed.load(), 10u);
  }
}

// A frame of which no packet comes while a newer frame near the window has one is dropped as
// "no packet arrived" once it has been missing for a quiet spell (here, with no datagram after
// the first ones, once the input has been silent for kSilentFor), not at once: it is counted as
// finished, so the run reaches max_frames, and a packet of it that comes after all is discarded.
// While a receiver has not read its socket empty since the wait began, nothing is given up: the
// frame's packets may wait there behind a receiver held off its core.
TEST(PacketAdmission, AFrameWithoutPacketsIsDroppedAfterAQuietSpellOnceTheReceiversCaughtUp) {
  for (const bool receivers : {false, true}) {
    SCOPED_TRACE(receivers ? "a receiver reads one socket" : "packets queued by hand");
    Driver d(small(3, 2, 3));
    if (receivers) {
      d.a().socket_drained = std::vector<std::atomic<std::uint64_t>>(1);
      d.a().receivers_running = true;
    }
    for (const std::uint64_t f : {0, 2}) {
      queue_datagram(d.s(), f, 0, d.cfg.length);
      queue_datagram(d.s(), f, 1, d.cfg.length);
    }
    process_packets(d.s(), ThreadCtx{0, 0, d.cfg.slots, &d.conditions}, d.cache);
    ASSERT_TRUE(d.complete(2));
    process_packets(d.s(), ThreadCtx{0, 0, d.cfg.slots, &d.conditions}, d.cache);
    EXPECT_EQ(d.a().dropped(FrameDrop::NoPacket), 0u);  // missing, but not for long yet
    const auto waited_until =
        std::chrono::steady_clock::now() + PacketAdmission::kSilentFor + 2 * PacketAdmission::kQuietFor;
    while (std::chrono::steady_clock::now() < waited_until) {
      process_packets(d.s(), ThreadCtx{0, 0, d.cfg.slots, &d.conditions}, d.cache);
    }
    if (receivers) {
      EXPECT_EQ(d.a().dropped(FrameDrop::NoPacket), 0u) << "given up while the socket was not read";
      d.a().socket_drained[0].fetch_add(2);  // the receiver ran: the socket is empty
    }
    ASSERT_TRUE(eventually([&] {
      process_packets(d.s(), ThreadCtx{0, 0, d.cfg.slots, &d.conditions}, d.cache);
      return d.a().dropped(FrameDrop::NoPacket) == 1;
    }));
    EXPECT_EQ(d.s().telemetry->frames_completed.load(), 3u);
    EXPECT_EQ(d.s().network_infra->dropped_frames.load(), 1u);
    EXPECT_EQ(d.a().dropped(FrameDrop::PacketsMissing), 0u);
    d.admit(1, 0);
    EXPECT_EQ(d.a().count(PacketDiscard::DroppedFrame), 1u);
    EXPECT_TRUE(d.running().empty());
  }
}

// With slot priority a newer frame can take the free Active slot while older frames are still
// parked; the older ones then buffer behind it. When it lacks a packet and is the newest frame the
// sender sends (one that waits for completions), nothing newer ever passes it: it is given up
// after a quiet spell because the Buffering frames wait for it, and they then run.
// A run of frames that lack packets is given up in one review, the parked ones included: frames
// 4 .. 9 wait parked behind the four slots, each without its packet 1, quiet for a second, while
// a newer frame (10) came whole. They go at once, not one slot's worth per review; the frames in
// the slots, whose packets came just now, stay, and so does the whole frame.
TEST(PacketAdmission, QuietParkedFramesThatLackPacketsAreGivenUpTogether) {
  Driver d(small(4, 2, 20));
  const Instant now = std::chrono::steady_clock::now();
  const Instant long_ago = now - std::chrono::seconds(1);
  for (std::uint64_t f = 0; f < 4; ++f) d.admit(f, 0, now);
  for (std::uint64_t f = 4; f < 10; ++f) d.park(f, 0, long_ago);
  d.park(10, 0, now);
  d.park(10, 1, now);
  process_packets(d.s(), ThreadCtx{0, 0, d.cfg.slots, &d.conditions}, d.cache);
  EXPECT_EQ(d.a().dropped(FrameDrop::PacketsMissing), 6u);
  EXPECT_EQ(d.s().network_infra->dropped_frames.load(), 6u);
  EXPECT_EQ(d.a().count(PacketDiscard::DroppedFrame), 6u);
  EXPECT_EQ(d.s().network_infra->parked_packets.load(), 2u);
  EXPECT_EQ(d.running().size(), 4u);
}

// A lone datagram ahead of the stream (a stray inside the stray margin) starts no frame's quiet
// clock: frames 1 to 3, not sent yet, are not dropped however long the stream goes on without
// them. A newer frame that brings its packets does: frame 1, passed by frame 2, is dropped once it
// has been missing for the quiet spell, and frame 3 stays.
TEST(PacketAdmission, ALoneDatagramAheadCostsTheFramesBeforeItNothing) {
  Driver d(small(4, 2, 40));
  const ThreadCtx thread{0, 0, d.cfg.slots, &d.conditions};
  queue_datagram(d.s(), 0, 0, d.cfg.length);
  queue_datagram(d.s(), 0, 1, d.cfg.length);
  queue_datagram(d.s(), 10, 0, d.cfg.length);  // near: far ahead starts at frame 20
  process_packets(d.s(), thread, d.cache);
  ASSERT_TRUE(d.complete(1));
  // The input stays heard (copies of frame 0's packets) for three quiet spells.
  auto heard_for = [&](std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
      queue_datagram(d.s(), 0, 0, d.cfg.length);
      process_packets(d.s(), thread, d.cache);
    }
  };
  heard_for(3 * PacketAdmission::kQuietFor);
  EXPECT_EQ(d.a().dropped(FrameDrop::NoPacket), 0u);
  EXPECT_EQ(d.s().network_infra->dropped_frames.load(), 0u);
  queue_datagram(d.s(), 2, 0, d.cfg.length);
  queue_datagram(d.s(), 2, 1, d.cfg.length);
  process_packets(d.s(), thread, d.cache);
  ASSERT_TRUE(d.complete(2));
  ASSERT_TRUE(eventually([&] {
    heard_for(std::chrono::milliseconds(10));
    return d.a().dropped(FrameDrop::NoPacket) == 1;
  }));
  heard_for(PacketAdmission::kQuietFor);
  EXPECT_EQ(d.a().dropped(FrameDrop::NoPacket), 1u);
  EXPECT_EQ(d.s().network_infra->dropped_frames.load(), 1u);
}

TEST(PacketAdmission, AQuietActiveFrameThatHoldsBackBufferingFramesIsGivenUp) {
  NetConfig cfg = small(3, 2, 3);
  cfg.slot_priority = true;
  Driver d(cfg);
  d.admit(2, 0);  // frame 2 goes Active, one packet short
  for (const std::uint64_t f : {0, 1}) {
    d.park(f, 0);
    d.park(f, 1);
  }
  process_packets(d.s(), ThreadCtx{0, 0, d.cfg.slots, &d.conditions}, d.cache);  // frames 0 and 1 take slots
  EXPECT_EQ(d.state(0), SlotState::Active);
  EXPECT_EQ(d.state(1), SlotState::Buffering);
  EXPECT_EQ(d.state(2), SlotState::Buffering);
  ASSERT_TRUE(eventually([&] {
    process_packets(d.s(), ThreadCtx{0, 0, d.cfg.slots, &d.conditions}, d.cache);
    return d.a().dropped(FrameDrop::PacketsMissing) == 1;
  }));
  ASSERT_TRUE(d.complete(3));
  EXPECT_EQ(d.s().network_infra->dropped_frames.load(), 1u);
  std::lock_guard lock(SINK.mutex);
  EXPECT_EQ(SINK.completions.size(), 2u);
  EXPECT_EQ(SINK.bad_frames, 0u);
}

TEST(PacketPass, IdOrIndexResultsThatAreNoNumbersSkipThePacketWithOneWarn) {
  struct Case {
    const char* id;
    const char* index;
    PacketDiscard kind;
  };
  const Case cases[] = {{"text_id", "index_of", PacketDiscard::IdNotNumber},
                        {"frame_of", "negative_index", PacketDiscard::IndexNotNumber}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.id);
    base::LogCapture cap("warn");
    NetConfig cfg = small(1, 2, 2);
    cfg.id_function = k.id;
    cfg.index_name = k.index;
    Driver d(cfg);
    queue_datagram(d.s(), 0, 0, cfg.length);
    queue_datagram(d.s(), 0, 1, cfg.length);
    process_packets(d.s(), ThreadCtx{0, 0, cfg.slots, &d.conditions}, d.cache);
    EXPECT_EQ(d.a().count(k.kind), 2u);
    EXPECT_EQ(d.a().admitted.load(), 0u);
    std::size_t warns = 0;
    for (const auto& e : cap.events()) warns += e.message == "packet discarded";
    EXPECT_EQ(warns, 1u);
  }
}

// One pass decides for all the packets it took at once: what one packet of the pass claims (an
// index, an arrival number, a slot) is seen by the next one of the same pass.
TEST(PacketPass, DecidesForEveryPacketOfThePassInArrivalOrder) {
  struct Case {
    bool index_function;
    std::uint64_t duplicate;
    std::uint64_t out_of_range;
    std::uint64_t surplus;
  };
  // Queued in one pass: 0/0, 0/0, 1/0 (outside the window: parked), 0/1, 5/0 (beyond max_frames),
  // 0/2. Numbered by arrival, the second 0/0 becomes packet 1 and the last two are surplus.
  const Case cases[] = {{true, 1, 1, 0}, {false, 0, 0, 2}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.index_function);
    NetConfig cfg = small(1, 2, 3);
    cfg.index_function = k.index_function;
    Driver d(cfg);
    const std::pair<std::uint64_t, std::uint16_t> first_pass[] = {{0, 0}, {0, 0}, {1, 0}, {0, 1}, {5, 0}, {0, 2}};
    for (const auto& [frame, index] : first_pass) queue_datagram(d.s(), frame, index, cfg.length);
    EXPECT_EQ(process_packets(d.s(), ThreadCtx{0, 0, cfg.slots, &d.conditions}, d.cache), 6u);
    EXPECT_EQ(d.a().admitted.load(), 2u);
    EXPECT_EQ(d.a().count(PacketDiscard::DuplicateIndex), k.duplicate);
    EXPECT_EQ(d.a().count(PacketDiscard::IndexOutOfRange), k.out_of_range);
    EXPECT_EQ(d.a().count(PacketDiscard::SurplusPacket), k.surplus);
    EXPECT_EQ(d.a().count(PacketDiscard::BeyondMaxFrames), 1u);
    EXPECT_EQ(d.s().network_infra->parked_packets.load(), 1u);
    EXPECT_EQ(d.s().network_infra->frames_received.load(), 1u);
    ASSERT_TRUE(d.complete(1));
    // The parked packet of frame 1 and its second one, taken in the same pass, make it whole.
    queue_datagram(d.s(), 1, 1, cfg.length);
    EXPECT_EQ(process_packets(d.s(), ThreadCtx{0, 0, cfg.slots, &d.conditions}, d.cache), 1u);
    EXPECT_EQ(d.s().network_infra->parked_packets.load(), 0u);
    EXPECT_EQ(d.s().network_infra->frames_received.load(), 2u);
    ASSERT_TRUE(d.complete(2));
    EXPECT_EQ(d.a().admitted.load(), 4u);
    std::lock_guard lock(SINK.mutex);
    EXPECT_EQ(SINK.completions.count(1), 1u);
    EXPECT_EQ(SINK.bad_frames, 0u);
  }
}

TEST(PacketPass, ReturnsABufferToItsSocketOnlyWhenTheExtractKeptNoReference) {
  for (const char* extract : {"copy_bytes", "identity"}) {
    SCOPED_TRACE(extract);
    NetConfig cfg = small(1, 2, 2);
    cfg.extract = extract;
    Driver d(cfg);
    // One return queue, as a socket would have.
    auto [tx, rx] = base::bounded<quarn_types::ByteBuffer>(4);
    d.s().network_infra->buffer_return_tx.push_back(std::move(tx));
    queue_datagram(d.s(), 0, 0, cfg.length);
    queue_datagram(d.s(), 0, 1, cfg.length);
    process_packets(d.s(), ThreadCtx{0, 0, cfg.slots, &d.conditions}, d.cache);
    EXPECT_EQ(rx.len(), std::string_view(extract) == "copy_bytes" ? 2u : 0u);
    ASSERT_TRUE(d.complete(1));
  }
}

// ---- the end of a run ----------------------------------------------------------------------------

// At the end the kernel's drops are reported per socket that had any, and every datagram still
// waiting (in a socket or in the packet queue) is counted as discarded.
TEST(NetworkEnd, ReportsKernelDropsPerSocketAndCountsWhatIsLeft) {
  NetConfig cfg = small(1, 2, 2);
  cfg.sockets = 2;
  NetRun run = make_net_run(cfg, /*bind=*/false);
  auto [port, bound] = bind_free_range(2, 4096);  // the smallest receive buffers the kernel gives
  ASSERT_NE(port, 0u);
  install_network(*run.shared, std::move(bound));
  Engine& s = *run.shared;
  Sender sender(port);
  const std::vector<std::uint8_t> bytes(cfg.length, 1);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(sender.send(0, bytes));  // overflows socket 0
  ASSERT_TRUE(sender.send(1, bytes));
  for (std::uint16_t i = 0; i < 3; ++i) queue_datagram(s, 0, i, cfg.length);
  const NetworkSocket& first = (*s.network_infra->sockets)[0];
  const std::optional<std::uint64_t> drops = kernel_drops(first);
  ASSERT_TRUE(drops.has_value());
  ASSERT_GT(*drops, 0u);
  ASSERT_EQ(kernel_drops((*s.network_infra->sockets)[1]), 0u);

  base::LogCapture cap("warn");
  report_network_end(s);
  std::vector<std::pair<std::string, std::string>> per_socket;
  std::size_t totals = 0;
  std::string left;
  for (const auto& e : cap.events()) {
    if (e.message == "datagrams dropped by the kernel") {
      per_socket.emplace_back(base::field(e, "socket_id"), base::field(e, "drops"));
    }
    if (e.message == "total datagrams dropped by the kernel") {
      ++totals;
      EXPECT_EQ(base::field(e, "total_drops"), fmt::to_string(*drops));
    }
    if (e.message == "packets discarded" && base::field(e, "reason") == "still queued at the end") {
      left = base::field(e, "count");
    }
  }
  const std::vector<std::pair<std::string, std::string>> expected = {{"0", fmt::to_string(*drops)}};
  EXPECT_EQ(per_socket, expected);
  EXPECT_EQ(totals, 1u);
  // What socket 0 kept, socket 1's one datagram and the three queued.
  const std::uint64_t left_count = 200 - *drops + 1 + 3;
  EXPECT_EQ(run.admission().count(PacketDiscard::LeftAtEnd), left_count);
  EXPECT_EQ(left, fmt::to_string(left_count));
}

// A run that ends with frames in its slots says, per slot, what keeps each from completing: here
// the Active frame 0 waits for its second packet and the Buffering frame 1 for the hand-over.
TEST(NetworkEnd, EachSlotUnfinishedAtTheEndIsLoggedWithWhatHoldsIt) {
  NetConfig cfg = small(2, 2, 4);
  cfg.slot_priority = true;
  Driver d(cfg);
  d.admit(0, 0);
  d.admit(1, 1);
  d.s().strategy->drive_batch(d.s(), d.batch, ThreadCtx{0, 0, cfg.slots, &d.conditions}, 0);
  base::LogCapture cap("info");
  log_frame_counts(d.s());
  std::vector<std::string> lines;
  for (const auto& e : cap.events()) {
    if (e.message != "slot unfinished at the end") continue;
    std::string line;
    for (const char* key : {"slot", "state", "frame", "pending_tasks", "processing_count", "in_flight", "packet_count",
                            "completion_claimed", "active_bit", "buffered_packets"}) {
      line += fmt::format("{}={} ", key, base::field(e, key));
    }
    lines.push_back(line);
  }
  const std::vector<std::string> expected = {
      "slot=0 state=active frame=0 pending_tasks=2 processing_count=0 in_flight=0 packet_count=1 "
      "completion_claimed=false active_bit=true buffered_packets=0 ",
      "slot=1 state=buffering frame=1 pending_tasks=3 processing_count=0 in_flight=0 packet_count=1 "
      "completion_claimed=false active_bit=false buffered_packets=1 ",
  };
  EXPECT_EQ(lines, expected);
  // The claim is given back: the slot can still complete.
  EXPECT_TRUE(d.s().dep_counter->try_complete_slot(0));
}

// A receive buffer the kernel caps is reported as what the sockets got, with a WARN.
TEST(NetworkEnd, TheReceiveBufferLoggedIsTheOneTheKernelGave) {
  constexpr std::size_t kAsked = std::size_t{1} << 30;
  auto [port, bound] = bind_free_range(1, kAsked);
  ASSERT_NE(port, 0u);
  const std::optional<std::size_t> given = effective_receive_buffer(bound[0]);
  ASSERT_TRUE(given.has_value());
  if (*given >= kAsked) GTEST_SKIP() << "the kernel gives receive buffers of 1 GiB here";
  // bind_free_range silences its own binding; bind once more where the log is seen.
  base::LogCapture seen("info");
  auto again = try_bind_udp_socket_range("127.0.0.1", port + 1, 1, kAsked);
  if (!again) GTEST_SKIP() << "the next port is taken";
  std::string warned;
  std::string logged;
  for (const auto& e : seen.events()) {
    if (e.message == "receive buffer smaller than asked") {
      EXPECT_EQ(base::field(e, "asked"), fmt::to_string(kAsked));
      warned = base::field(e, "given");
    }
    if (e.message == "bound UDP sockets") logged = base::field(e, "recv_buf_bytes");
  }
  EXPECT_EQ(warned, fmt::to_string(*given));
  EXPECT_EQ(logged, fmt::to_string(*given));
}

}  // namespace
}  // namespace quarn_core::runtime::testing::net
