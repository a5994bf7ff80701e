// The network side through the built runtime: the builder checks the network section and binds
// its sockets, the run starts the receivers and the resolution threads, and the run ends once
// every frame sent on loopback has completed.

#include "network_fixture.hpp"

#include "runtime/run/dump.hpp"
#include "runtime/run/runtime.hpp"

#include <quarn_testing/cpus.hpp>
#include <quarn_testing/race_chaos.hpp>
#include <quarn_testing/watchdog.hpp>

namespace quarn_core::runtime::testing::net {
namespace {

// With loss, frames 3, 11, 19 and 27 lose a packet: the run still ends at max_frames, and its
// last lines tell the frames computed from the frames dropped.
TEST(NetworkRuntime, TheBuiltRuntimeRunsFramesFromLoopbackDatagramsToMaxFrames) {
  // Each of the four pairs of slot priority and loss gets its own fresh runtime, log capture and
  // watchdog, so no state carries over from one run to the next.
  for (const auto& [priority, lossy] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
    SCOPED_TRACE(priority ? "slot priority" : "no slot priority");
    SCOPED_TRACE(lossy ? "lossy" : "lossless");
    // With loss, packet 1 of each frame where f % 8 == 3 is never sent. Of the 32 frames, that
    // hits 3, 11, 19 and 27, which is where the 4 dropped frames below come from.
    auto lost = [&](std::size_t f, std::size_t i) { return lossy && f % 8 == 3 && i == 1; };
    quarn_testing::Watchdog dog;
    base::LogCapture cap("info");
    NetConfig cfg;
    cfg.slots = 4;
    cfg.max_frames = 32;
    cfg.sockets = 2;
    cfg.slot_priority = priority;
    const std::size_t port = probe_free_range(cfg.sockets);
    ASSERT_NE(port, 0u);
    // The last argument is the receiver thread count; the refusal test below gets its error by
    // passing 0.
    auto rt = build_net_runtime(cfg, port, 1);
    ASSERT_TRUE(rt.has_value()) << rt.error().message();
    SINK.reset(cfg.packets, true);
    std::shared_ptr<Engine> shared = rt->shared;
    NetRun view{shared, port};

    std::atomic<bool> ran{false};
    // The run blocks until it ends, so it gets a thread of its own. `ran` is true only when
    // run_impl returned a value rather than an error.
    std::thread runner([&] { ran = rt->run_impl().has_value(); });
    Sender sender(port);
    std::uint64_t sent = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (std::size_t f = 0; f < cfg.max_frames; ++f) {
      // A frame is sent only while it is fewer than `slots` frames past those completed. With 4
      // slots, frame 4 waits for frame 0 to complete. On a timeout, the engine state is dumped.
      ASSERT_TRUE(quarn_testing::eventually([&] { return f < shared->telemetry->frames_completed.load() + cfg.slots; }))
          << "frame " << f << " waits for a slot; state:\n"
          << StateDumper::dump(*shared);
      for (std::size_t i = 0; i < cfg.packets; ++i) {
        // At most 48 datagrams may be sent but not yet accounted by admission. The min keeps the
        // subtraction from wrapping if the count read is ahead of `sent`. The deadline bounds this
        // wait at 60 seconds.
        while (sent - std::min<std::uint64_t>(sent, view.accounted()) >= 48) {
          ASSERT_LT(std::chrono::steady_clock::now(), deadline);
          std::this_thread::yield();
        }
        if (lost(f, i)) continue;
        // A frame's packets alternate between the two sockets, and their indexes go out in reverse
        // (1 then 0 with two packets). Admission therefore cannot rely on arrival order.
        ASSERT_TRUE(sender.send(
            (f + i) % cfg.sockets,
            datagram(static_cast<std::uint32_t>(f), static_cast<std::uint16_t>(cfg.packets - 1 - i), cfg.length)));
        ++sent;
      }
    }
    runner.join();
    ASSERT_TRUE(ran.load());
    // One drop for each frame hit by `lost`: 4 with loss, none without.
    const std::size_t dropped = lossy ? 4 : 0;
    EXPECT_EQ(shared->telemetry->frames_completed.load(), cfg.max_frames);
    EXPECT_EQ(shared->network_infra->dropped_frames.load(), dropped);
    // The receive-finished flag is expected set only when every frame arrived whole.
    EXPECT_EQ(shared->network_infra->receive_finished->load(), !lossy);
    // Every datagram sent is admitted, so nothing is discarded along the way.
    EXPECT_EQ(view.admission().admitted.load(), sent);
    {
      std::lock_guard lock(SINK.mutex);
      // The sink holds one completion per computed frame, so with loss it holds 32 - 4 = 28.
      EXPECT_EQ(SINK.completions.size(), cfg.max_frames - dropped);
      EXPECT_EQ(SINK.bad_frames, 0u);
    }
    bool all_received = false;
    bool no_drops = false;
    std::vector<std::string> finished;  // computed/dropped of the run's last line
    std::vector<std::string> reasons;
    std::vector<std::string> ends;  // the run's end line, with its counts when frames were dropped
    for (const auto& e : cap.events()) {
      if (e.message == "All frames completed, exiting") ends.push_back(e.message);
      if (e.message == "All frames finished, some dropped, exiting") {
        ends.push_back(e.message + " " + base::field(e, "computed") + "/" + base::field(e, "dropped"));
      }
      all_received = all_received || e.message == "all frames received, receivers will shut down";
      no_drops = no_drops || e.message == "no packets dropped";
      if (e.message == "frames computed") {
        finished.push_back(base::field(e, "computed") + "/" + base::field(e, "dropped"));
      }
      if (e.message == "frames dropped") {
        EXPECT_EQ(e.level, base::Level::Warn);
        reasons.push_back(base::field(e, "reason") + "=" + base::field(e, "count"));
      }
    }
    EXPECT_EQ(all_received, !lossy);
    EXPECT_TRUE(no_drops);
    // For example "32/0" without loss and "28/4" with it; this is the computed/dropped pair of the
    // final lines.
    const std::string counts = fmt::format("{}/{}", cfg.max_frames - dropped, dropped);
    EXPECT_EQ(finished, std::vector<std::string>{counts});
    EXPECT_EQ(ends, std::vector<std::string>{lossy ? "All frames finished, some dropped, exiting " + counts
                                                   : "All frames completed, exiting"});
    EXPECT_EQ(reasons, lossy ? std::vector<std::string>{"packets missing=4"} : std::vector<std::string>{});
    EXPECT_EQ(frame_drop_reasons(*shared), lossy ? "packets missing: 4" : "");
  }
}

TEST(NetworkRuntime, TheBuilderRefusesANetworkSectionWithoutReceiverThreads) {
  base::LogCapture quiet("off");
  NetConfig cfg;
  cfg.sockets = 2;
  // With 2 sockets and no receiver thread, the build fails before any run starts.
  auto rt = build_net_runtime(cfg, 30000, 0);
  ASSERT_FALSE(rt.has_value());
  EXPECT_EQ(fmt::format("{}", rt.error()),
            "invalid config: the network section has 2 sockets but no receiver thread runs (receiver_threads 0)");
}

TEST(NetworkRuntime, TheBuilderRefusesAnUnboundIdFunction) {
  base::LogCapture quiet("off");
  NetConfig cfg;
  // A name that is missing from the registry is refused at build time, with the reason given.
  cfg.id_function = "not_registered";
  auto rt = build_net_runtime(cfg, 30000, 1);
  ASSERT_FALSE(rt.has_value());
  EXPECT_EQ(rt.error().message(),
            "network id_function is not in the function registry; frames could not be told apart");
}

}  // namespace
}  // namespace quarn_core::runtime::testing::net
