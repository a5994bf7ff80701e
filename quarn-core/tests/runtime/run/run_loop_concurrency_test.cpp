// The run loop end to end: its three end conditions, post nodes after shutdown, a thread that
// cannot be created, resolution threads pinned through the usable-core list, the completion
// intake's handling of post-node and stale completions, and the teardown that leaves no task
// running and no handle of the state behind.

#include "../runtime_fixture.hpp"

#include "base/log.hpp"
#include "runtime/run/resolution_loop.hpp"
#include "runtime/exec/scheduling.hpp"

#include <quarn_testing/watchdog.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace quarn_core::runtime::testing {
namespace {

using quarn_core::testing::as_word;
using quarn_types::CmTypes;

// ---- test functions ----------------------------------------------------------------------------

// Calls of "mark" (args: tag, index) in the order they happened, with the shutdown flag they saw.
struct Mark {
  std::uint64_t tag;
  std::uint64_t index;
  bool after_shutdown;
};
std::mutex g_marks_mutex;
std::vector<Mark> g_marks;
std::atomic<const std::atomic<bool>*> g_shutdown{nullptr};
std::atomic<std::uint64_t> g_calls{0};

CmTypes mark(const CmTypes* args, std::size_t n) {
  const std::atomic<bool>* flag = g_shutdown.load();
  Mark m{n > 0 ? as_word(args[0]) : 0, n > 1 ? as_word(args[1]) : 0, flag != nullptr && flag->load()};
  std::lock_guard lock(g_marks_mutex);
  g_marks.push_back(m);
  return CmTypes::U64(m.index);
}

CmTypes count(const CmTypes*, std::size_t) {
  g_calls.fetch_add(1, std::memory_order_relaxed);
  return CmTypes::None();
}

const RegistryEntry kEntries[] = {{"noop", &noop}, {"mark", &mark}, {"count", &count}};
const FunctionRegistry kRegistry{kEntries};

std::vector<Mark> take_marks() {
  std::lock_guard lock(g_marks_mutex);
  return std::exchange(g_marks, {});
}

QuarnRt runtime_of(std::string_view json, RtOptions o) {
  o.registry = &kRegistry;
  QuarnRtBuilder b = test_builder(json, o);
  auto rt = std::move(b).build();
  if (!rt) {
    ADD_FAILURE() << rt.error().message();
    std::abort();
  }
  g_shutdown.store(rt->shared->shutdown.get());
  return std::move(*rt);
}

// source(4) -> sink(1) reading all four; both count their calls.
constexpr std::string_view kSmall =
    R"({"nodes": [{"name": "src", "function": "count", "factor": 4, "args": []},
                  {"name": "sink", "function": "count",
                   "args": [{"type": "$res", "predecessor": {"name": "src", "indexes": "0-3"}}]}]})";

std::string with_posts(std::string_view graph_nodes) {
  return fmt::format(
      R"({{"nodes": {},
          "post_nodes": [{{"name": "p", "function": "mark", "factor": 3,
                           "args": [{{"type": "u64", "value": "100"}}, {{"type": "$ref", "value": "$index"}}]}},
                         {{"name": "q", "function": "mark", "factor": 2,
                           "args": [{{"type": "u64", "value": "200"}}, {{"type": "$ref", "value": "$index"}}]}}]}})",
      graph_nodes);
}

constexpr std::string_view kSmallNodes =
    R"([{"name": "src", "function": "count", "factor": 4, "args": []},
        {"name": "sink", "function": "count",
         "args": [{"type": "$res", "predecessor": {"name": "src", "indexes": "0-3"}}]}])";

// The events of a test's runs, over base::LogCapture, which puts the hook and the filter found
// before it back when it ends.
class CapturedLog {
 public:
  explicit CapturedLog(std::string_view filter = "info") : capture_(filter) {}
  std::vector<base::Event> events() const { return capture_.events(); }
  std::vector<base::Event> with(std::string_view message) const {
    std::vector<base::Event> out;
    for (const auto& e : capture_.events()) {
      if (e.message == message) out.push_back(e);
    }
    return out;
  }

 private:
  base::LogCapture capture_;
};

const SchedulerKind kKinds[] = {SchedulerKind::PoolStandard, SchedulerKind::Custom};

std::string kind_name(SchedulerKind k) { return k == SchedulerKind::Custom ? "custom" : "pool"; }

// ---- end conditions ----------------------------------------------------------------------------

// A stop hook that is never asked to stop changes nothing.
TEST(RunLoop, EndsWhenEveryFrameCompletedWithoutRaisingShutdownOrRunningPostNodes) {
  quarn_testing::Watchdog watchdog;
  for (SchedulerKind kind : kKinds) {
    for (std::size_t threads : {1u, 2u}) {
      for (const bool hooked : {false, true}) {
        SCOPED_TRACE(fmt::format("{} {} resolution threads{}", kind_name(kind), threads, hooked ? ", stop hook" : ""));
        g_calls.store(0);
        take_marks();
        RtOptions o;
        o.kind = kind;
        o.system_threads = threads;
        o.slots = 3;
        o.max_frames = 25;
        QuarnRt rt = runtime_of(with_posts(kSmallNodes), o);
        CapturedLog log("debug");
        RunStop stop;
        ASSERT_TRUE(rt.run_impl(nullptr, hooked ? &stop : nullptr).has_value());
        EXPECT_EQ(rt.shared->telemetry->frames_completed.load(), 25u);
        EXPECT_EQ(g_calls.load(), 25u * 5u);
        EXPECT_TRUE(take_marks().empty());  // no end condition: no post nodes
        EXPECT_EQ(log.with("Max runtime check started").size(), 1u);
        EXPECT_TRUE(log.with("Shutdown flag set - signaling resolution threads to exit").empty());
        // The run says why it ended, as a polled run does.
        EXPECT_EQ(log.with("All frames completed, exiting").size(), 1u);
      }
    }
  }
}

// A stop request (what SIGINT, SIGTERM and SIGHUP make in the program) ends a run that has no end
// condition of its own as the maximum runtime would: shutdown flag, then the post nodes.
TEST(RunLoop, AStopRequestEndsTheRunAndThePostNodesRunAfterTheShutdownFlag) {
  quarn_testing::Watchdog watchdog;
  for (SchedulerKind kind : kKinds) {
    SCOPED_TRACE(kind_name(kind));
    take_marks();
    RtOptions o;
    o.kind = kind;
    o.slots = 2;
    o.max_frames = 1'000'000'000'000;
    QuarnRt rt = runtime_of(with_posts(kSmallNodes), o);
    RunStop stop;
    std::thread requester([&] {
      while (rt.shared->telemetry->frames_completed.load() < 20) std::this_thread::yield();
      EXPECT_TRUE(stop.request(SIGTERM));
      EXPECT_FALSE(stop.request(SIGINT)) << "only the first request counts";
    });
    CapturedLog log;
    ASSERT_TRUE(rt.run_impl(nullptr, &stop).has_value());
    requester.join();
    const auto stopped = log.with("Stop signal received, exiting");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(base::field(stopped[0], "signal"), "SIGTERM");
    EXPECT_EQ(log.with("Shutdown flag set - signaling resolution threads to exit").size(), 1u);
    EXPECT_GE(rt.shared->telemetry->frames_completed.load(), 20u);
    const std::vector<Mark> marks = take_marks();
    EXPECT_EQ(marks.size(), 5u);
    for (const Mark& m : marks) EXPECT_TRUE(m.after_shutdown);
  }
}

// The wait between polls ends as soon as a stop is asked for, whatever its length: here an hour,
// cut short by a request from a signal handler on another thread.
RunStop g_signal_stop;
extern "C" void request_stop(int signal_number) { g_signal_stop.request(signal_number); }

TEST(RunStopTest, ARequestFromASignalHandlerEndsAWaitAtOnce) {
  quarn_testing::Watchdog watchdog;
  struct sigaction action {};
  action.sa_handler = request_stop;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR2, &action, &previous), 0);
  EXPECT_EQ(g_signal_stop.requested(), 0);
  std::atomic<bool> waiting{false};
  std::thread waiter([&] {
    waiting.store(true);
    g_signal_stop.wait_for(std::chrono::hours(1));
  });
  while (!waiting.load()) std::this_thread::yield();
  ASSERT_EQ(::pthread_kill(waiter.native_handle(), SIGUSR2), 0);
  waiter.join();
  ::sigaction(SIGUSR2, &previous, nullptr);
  EXPECT_EQ(g_signal_stop.requested(), SIGUSR2);
  EXPECT_EQ(signal_name(SIGUSR2), "SIGUSR2");
  EXPECT_EQ(signal_name(SIGHUP), "SIGHUP");
  g_signal_stop.wait_for(std::chrono::hours(1));  // a request made before the wait ends it too
}

// A graph without nodes, or whose nodes all have factor 0, holds no task: each frame completes at
// once, and exactly once, however many resolution threads race to complete and restart slots
// while the initial frames are still being assigned.
TEST(RunLoop, FramesWithoutAnyTaskEachCompleteOnce) {
  quarn_testing::Watchdog watchdog;
  const std::string_view graphs[] = {R"({"nodes": []})",
                                     R"({"nodes": [{"name": "z", "function": "noop", "factor": 0, "args": []},
                                                   {"name": "y", "function": "noop", "factor": 0, "args": [
                                        {"type": "$res", "predecessor": {"name": "z", "indexes": "0"}}]}]})"};
  constexpr std::size_t kFrames = 300;
  for (std::string_view json : graphs) {
    for (std::size_t threads : {1u, 3u}) {
      for (bool priority : {false, true}) {
        SCOPED_TRACE(fmt::format("{} | {} resolution threads | slot priority {}", json, threads, priority));
        RtOptions o;
        o.system_threads = threads;
        o.slots = 64;
        o.max_frames = kFrames;
        QuarnRtBuilder b = test_builder(json, o);
        b.slot_priority = priority;
        auto rt = std::move(b).build();
        ASSERT_TRUE(rt.has_value());
        std::vector<std::uint64_t> frames;
        {
          CapturedLog log("debug");
          ASSERT_TRUE(rt->run_impl(nullptr).has_value());
          for (const base::Event& e : log.events()) {
            unsigned long long slot = 0;
            unsigned long long frame = 0;
            if (std::sscanf(e.message.c_str(), "Released slot %llu from frame %llu", &slot, &frame) == 2) {
              frames.push_back(frame);
            }
          }
        }
        EXPECT_EQ(rt->shared->telemetry->frames_completed.load(), kFrames);
        std::sort(frames.begin(), frames.end());
        std::vector<std::uint64_t> each(kFrames);
        std::iota(each.begin(), each.end(), std::uint64_t{0});
        EXPECT_EQ(frames, each);
      }
    }
  }
}

TEST(RunLoop, APredicateSeesTheRunStatusAndEndsTheRunThenPostNodesRunOnceInListOrder) {
  quarn_testing::Watchdog watchdog;
  for (SchedulerKind kind : kKinds) {
    SCOPED_TRACE(kind_name(kind));
    take_marks();
    RtOptions o;
    o.kind = kind;
    o.system_threads = 2;
    o.slots = 4;
    o.max_frames = 1'000'000;
    QuarnRt rt = runtime_of(with_posts(kSmallNodes), o);
    std::vector<RunStatus> seen;
    RunUntil until = [&](const RunStatus& s) {
      seen.push_back(s);
      return s.frames_completed >= 50;
    };
    CapturedLog log;
    ASSERT_TRUE(rt.run_impl(&until).has_value());
    ASSERT_FALSE(seen.empty());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].max_frames, 1'000'000u);
      EXPECT_LE(seen[i].active_slots, 4u);
      if (i > 0) {
        EXPECT_GE(seen[i].frames_completed, seen[i - 1].frames_completed);
        EXPECT_GE(seen[i].elapsed, seen[i - 1].elapsed);
      }
    }
    EXPECT_GE(seen.back().frames_completed, 50u);
    EXPECT_EQ(log.with("run_until predicate satisfied, exiting").size(), 1u);
    EXPECT_EQ(log.with("Shutdown flag set - signaling resolution threads to exit").size(), 1u);

    const std::vector<Mark> marks = take_marks();
    ASSERT_EQ(marks.size(), 5u);
    // Every instance of p before any of q, each once, all after the shutdown flag was raised.
    std::vector<std::uint64_t> p_seen;
    std::vector<std::uint64_t> q_seen;
    for (std::size_t i = 0; i < marks.size(); ++i) {
      EXPECT_TRUE(marks[i].after_shutdown);
      (i < 3 ? p_seen : q_seen).push_back(marks[i].tag * 1000 + marks[i].index);
    }
    std::sort(p_seen.begin(), p_seen.end());
    std::sort(q_seen.begin(), q_seen.end());
    EXPECT_EQ(p_seen, (std::vector<std::uint64_t>{100000, 100001, 100002}));
    EXPECT_EQ(q_seen, (std::vector<std::uint64_t>{200000, 200001}));
  }
}

TEST(RunLoop, MaximumRuntimeEndsTheRunOnceMoreWholeSecondsThanItHavePassed) {
  quarn_testing::Watchdog watchdog;
  RtOptions o;
  // More frames than any machine runs in the test's lifetime (2^50: 13 days at a frame a
  // nanosecond), so that only the runtime limit can end the run.
  o.max_frames = std::size_t{1} << 50;
  o.max_runtime = 1;
  QuarnRt rt = runtime_of(kSmall, o);
  std::vector<RunStatus> seen;
  RunUntil never = [&](const RunStatus& s) {
    seen.push_back(s);
    return false;
  };
  CapturedLog log;
  ASSERT_TRUE(rt.run_impl(&never).has_value());
  EXPECT_EQ(log.with("Max runtime reached, exiting").size(), 1u);
  ASSERT_FALSE(seen.empty());
  // The last poll that reached the predicate had at most one whole second behind it.
  EXPECT_LE(seen.back().elapsed.secs, 1u);
}

TEST(RunLoop, AllFramesCompletedEndsAPolledRun) {
  quarn_testing::Watchdog watchdog;
  RtOptions o;
  o.slots = 2;
  o.max_frames = 10;
  QuarnRt rt = runtime_of(kSmall, o);
  RunUntil never = [](const RunStatus&) { return false; };
  CapturedLog log;
  ASSERT_TRUE(rt.run_impl(&never).has_value());
  EXPECT_EQ(log.with("All frames completed, exiting").size(), 1u);
  EXPECT_EQ(rt.shared->telemetry->frames_completed.load(), 10u);
}

// ---- thread creation ---------------------------------------------------------------------------

std::atomic<int> g_spawns{0};

tl::expected<base::Thread, std::string> fail_second(base::ThreadOptions options, absl::AnyInvocable<void() &&> body) {
  if (g_spawns.fetch_add(1) == 1) return tl::unexpected(std::string(std::strerror(EAGAIN)));
  return base::Thread::spawn(std::move(options), std::move(body));
}

TEST(RunLoop, AThreadThatCannotBeCreatedEndsTheRunWithTheSystemsReason) {
  quarn_testing::Watchdog watchdog;
  RtOptions o;
  o.system_threads = 3;
  o.max_frames = 1'000'000;
  QuarnRt rt = runtime_of(kSmall, o);
  g_spawns.store(0);
  ThreadSpawner saved = runtime_thread_spawner();
  runtime_thread_spawner() = &fail_second;
  auto result = rt.run_impl(nullptr);
  runtime_thread_spawner() = saved;
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(fmt::format("{}", result.error()), fmt::format("thread spawn failed: {}", std::strerror(EAGAIN)));
  // The first resolution thread was left running, detached: it still drives frames.
  const std::size_t before = rt.shared->telemetry->frames_completed.load();
  while (rt.shared->telemetry->frames_completed.load() < before + 3) std::this_thread::yield();
  rt.shared->shutdown->store(true);
}

// ---- pinning -----------------------------------------------------------------------------------

TEST(RunLoop, ResolutionThreadsPinToTheirPositionInAGappedCoreList) {
  quarn_testing::Watchdog watchdog;
  const std::vector<std::size_t> allowed = base::process_affinity_cpus();
  if (allowed.size() < 6) GTEST_SKIP() << "needs 6 usable CPUs";
  // Every other CPU: positions 0, 1, 2 are CPUs allowed[0], allowed[2], allowed[4].
  const std::vector<std::size_t> gapped{allowed[0], allowed[2], allowed[4]};
  for (SchedulerKind kind : kKinds) {
    SCOPED_TRACE(kind_name(kind));
    RtOptions o;
    o.kind = kind;
    o.system_threads = 2;
    o.workers = 1;
    o.cores = gapped;
    o.max_frames = 3;
    QuarnRt rt = runtime_of(kSmall, o);
    CapturedLog log("debug");
    ASSERT_TRUE(rt.run_impl(nullptr).has_value());
    std::vector<std::string> pinned;
    for (const auto& e : log.with("resolution thread pinned")) {
      pinned.push_back(base::field(e, "thread_id") + "@" + base::field(e, "core"));
    }
    std::sort(pinned.begin(), pinned.end());
    EXPECT_EQ(pinned, (std::vector<std::string>{fmt::format("0@{}", gapped[0]), fmt::format("1@{}", gapped[1])}));
  }
}

// ---- intake ------------------------------------------------------------------------------------

TEST(ResolutionIntake, DropsPostNodeAndStaleCompletionsAndKeepsCurrentOnes) {
  RtOptions o;
  o.slots = 2;
  o.max_frames = 2;
  QuarnRt rt = runtime_of(kSmall, o);
  Engine& s = *rt.shared;
  s.slot(1).generation.store(7);
  s.slot(1).in_flight.store(1);
  NodeInfo post;
  post.slot = 2 + 1;  // the post slot
  post.is_post = true;
  NodeInfo far_post = post;
  far_post.slot = 200;  // beyond any generation cache
  NodeInfo current;
  current.slot = 1;
  current.generation = 7;
  current.node_id = 0;
  NodeInfo stale = current;
  stale.generation = 6;
  std::vector<NodeInfo> received{post, far_post, current, stale};
  GenerationCache cache;
  std::vector<Completion> batch;
  filter_completions(s, received, cache, batch);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].first, current);
  EXPECT_FALSE(batch[0].second.has_value());
  // The stale completion gave back the in-flight unit it held.
  EXPECT_EQ(s.slot(1).in_flight.load(), 0u);
  EXPECT_TRUE(s.slot(1).needs_check.load());
}

// ---- teardown ----------------------------------------------------------------------------------

TEST(RunLoop, LeavesNoTaskRunningAndNoHandleOfTheStateWhenItReturns) {
  quarn_testing::Watchdog watchdog;
  // Wide frames cut off by the predicate: many closures are queued when the shutdown comes.
  constexpr std::string_view wide =
      R"({"nodes": [{"name": "src", "function": "count", "factor": 64, "args": []},
                    {"name": "mid", "function": "count", "factor": 64,
                     "args": [{"type": "$res", "predecessor": {"name": "src", "indexes": "0"}}]},
                    {"name": "sink", "function": "count",
                     "args": [{"type": "$res", "predecessor": {"name": "mid", "indexes": "0-63"}}]}],
          "post_nodes": [{"name": "p", "function": "count", "factor": 4, "args": []}]})";
  for (SchedulerKind kind : {SchedulerKind::PoolStandard, SchedulerKind::PoolFifo, SchedulerKind::Custom}) {
    SCOPED_TRACE(static_cast<int>(kind));
    RtOptions o;
    o.kind = kind;
    o.workers = 3;
    o.system_threads = 2;
    o.slots = 8;
    o.max_frames = 1'000'000;
    o.record = true;
    QuarnRt rt = runtime_of(wide, o);
    RunUntil until = [](const RunStatus& s) { return s.frames_completed >= 20; };
    ASSERT_TRUE(rt.run_impl(&until).has_value());
    const SchedulerImpl& sched = *rt.shared->scheduler;
    EXPECT_EQ(sched.total_completed(), sched.total_spawned());
    // No queued closure, worker or runtime thread holds the state any more.
    EXPECT_EQ(rt.shared.use_count(), 1);
  }
}

}  // namespace
}  // namespace quarn_core::runtime::testing
