// An initial node with a node condition that reads results (its only predecessors sit in its
// condition): released at the start of its frame like every initial node, it waits in the input
// gate until the results its condition reads are stored, and each instance's condition is then
// evaluated once per frame, on the worker that runs it, whichever thread let it through (the
// worker that ran the last producer, or a resolution thread's batch).
//
// The graph: A (1 instance); B (2 instances), no argument from another node, its condition
// "tick" [9, $index, A_0] giving i + 2 when A_0 = 1 (so "Eq 2" holds for B_0 only, "Neq 2" for
// B_1 only) and counting each evaluation under tag 9; C (2 instances) follows B one to one with
// "$dep", so C_i runs whether B_i ran or not. With `batch`, D (a condition node reading A) makes
// A's completions go to the resolution threads. With `a_skipped`, A's argument condition never
// holds and its result is marked absent: B, which reads it, is settled without running and its
// condition is not evaluated, as for any reader of such a result. A last case reads the packets of a network
// section instead, which reach the results as carried completions of packet admission.

#include "../net/network_fixture.hpp"
#include "../runtime_fixture.hpp"
#include "../slot_fixture.hpp"

#include <quarn_testing/watchdog.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace quarn_core::runtime::testing::slots {
namespace {

constexpr std::size_t kCond = 9;  // the probe tag of B's condition evaluations

struct Shape {
  const char* op = "Eq";
  bool batch = false;      // D: A's completions go to the resolution threads
  bool a_skipped = false;  // A has an argument condition that never holds (its result is marked absent)
  const char* a_function = "tick";
};

std::string graph(const Shape& s) {
  const std::string a_args =
      s.a_skipped
          ? R"(, {"type": "$factor", "value": "$index", "condition": {"operation": "Eq", "value": "7", "value_type": "usize"}})"
          : "";
  std::string a =
      fmt::format(R"({{"name": "A", "factor": 1, "function": "{}", "args": [{{"type": "usize", "value": "0"}}, )"
                  R"({{"type": "$ref", "value": "$index"}}{}]}})",
                  s.a_function, a_args);
  const std::string condition = fmt::format(
      R"(, "condition": {{"operation": "{}", "value": "2", "value_type": "u64", "function": "tick", "args": [)"
      R"({{"type": "usize", "value": "{}"}}, {{"type": "$ref", "value": "$index"}}, )"
      R"({{"type": "$res", "predecessor": {{"name": "A", "indexes": "0"}}}}]}})",
      s.op, kCond);
  std::string out =
      graph_of({a, tick_node(1, "B", 2, "", condition),
                tick_node(2, "C", 2, R"(, {"type": "$dep", "predecessor": {"name": "B", "indexes": "0"}})")});
  if (s.batch) {
    const std::string d = tick_node(
        3, "D", 1, R"(, {"type": "$dep", "predecessor": {"name": "A", "indexes": "0"}})",
        R"(, "condition": {"operation": "Neq", "value": "0", "value_type": "u64", "function": "first", "args": [{"type": "$res", "predecessor": {"name": "A", "indexes": "0"}}]})");
    out.insert(out.size() - 2, ", " + d);
  }
  return out;
}

// How often each B_i should run per frame, and how often its condition is evaluated.
std::uint64_t b_runs(const Shape& s, std::size_t i) {
  if (s.a_skipped) return 0;
  return (std::string_view(s.op) == "Eq") == (i == 0) ? 1 : 0;
}
std::uint64_t evaluations(const Shape& s) { return s.a_skipped ? 0 : 1; }

// ---- one frame, step by step --------------------------------------------------------------------

struct StepCase {
  const char* name;
  Shape shape;
  bool b_first;  // B's initial tasks run before A's
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class InitialConditionStep : public ::testing::TestWithParam<StepCase> {};

TEST_P(InitialConditionStep, EachInstanceIsDecidedOnceWhenWhatItsConditionReadsIsStored) {
  const StepCase& c = GetParam();
  Stepper st(graph(c.shape), {});
  ASSERT_EQ(st.s().graph->initial_nodes, (std::vector<NodeId>{0, 1}));
  st.assign_initial();
  ASSERT_EQ(st.keeper->size(), 3u);  // A_0, B_0, B_1
  if (c.b_first) {
    std::reverse(st.keeper->kept.begin(), st.keeper->kept.end());
    ASSERT_TRUE(st.keeper->run_next());
    ASSERT_TRUE(st.keeper->run_next());
    // A_0 has not run: both wait in the gate, undecided.
    EXPECT_EQ(st.slot(0).held.load(), 2u);
    EXPECT_EQ(PROBE.runs_of(kCond, 0) + PROBE.runs_of(kCond, 1), 0u);
    EXPECT_EQ(PROBE.runs_of(1, 0) + PROBE.runs_of(1, 1), 0u);
    ASSERT_TRUE(st.keeper->run_next());  // A_0
    if (c.shape.batch) {
      // A_0's completion went to the resolution threads: its batch lets B's tasks through,
      // still undecided; they are decided where they run.
      EXPECT_EQ(st.keeper->size(), 0u);
      EXPECT_EQ(st.slot(0).held.load(), 2u);
      ASSERT_TRUE(st.resolve_queued());
      EXPECT_EQ(st.keeper->size(), 3u);  // B_0, B_1, D_0
    }
    EXPECT_EQ(st.slot(0).held.load(), 0u);
    EXPECT_EQ(PROBE.runs_of(kCond, 0) + PROBE.runs_of(kCond, 1), 0u);
  }
  st.drain();
  st.check();
  EXPECT_EQ(st.s().telemetry->frames_completed.load(), 1u);
  EXPECT_EQ(PROBE.runs_of(0, 0), c.shape.a_skipped ? 0u : 1u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(PROBE.runs_of(kCond, i), evaluations(c.shape)) << "evaluations of B_" << i;
    EXPECT_EQ(PROBE.runs_of(1, i), b_runs(c.shape, i)) << "B_" << i;
    EXPECT_EQ(PROBE.runs_of(2, i), 1u) << "C_" << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, InitialConditionStep,
                         ::testing::Values(StepCase{"HeldEqReleasedOnTheWorker", {"Eq", false}, true},
                                           StepCase{"HeldNeqReleasedOnTheWorker", {"Neq", false}, true},
                                           StepCase{"HeldEqReleasedByABatch", {"Eq", true}, true},
                                           StepCase{"HeldNeqReleasedByABatch", {"Neq", true}, true},
                                           StepCase{"ReadsStoredWhenItStarts", {"Eq", false}, false},
                                           StepCase{"ReadsStoredWhenItStartsNeq", {"Neq", true}, false},
                                           StepCase{"HeldReadingAResultThatIsNeverStored", {"Eq", false, true}, true},
                                           StepCase{"StartingAfterAResultMarkedAbsent", {"Eq", true, true}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- whole runs --------------------------------------------------------------------------------

// A_0 waits (a bounded number of yields) until a task is held in some frame slot, so that B's
// tasks reach the gate before A_0's result in most frames when there are workers to run them.
std::atomic<Engine*> g_state{nullptr};
std::atomic<std::uint64_t> g_holds_seen{0};

CmTypes wait_for_hold(const CmTypes* args, std::size_t n) {
  if (Engine* s = g_state.load()) {
    for (int k = 0; k < 20000; ++k) {
      bool held = false;
      for (std::size_t slot = 0; slot < s->config.slots; ++slot) held = held || s->slot(slot).held.load() != 0;
      if (held) {
        g_holds_seen.fetch_add(1);
        break;
      }
      std::this_thread::yield();
    }
  }
  return tick(args, n);
}

const RegistryEntry kRunEntries[] = {{"noop", &noop}, {"tick", &tick}, {"first", &first_arg}, {"wait", &wait_for_hold}};
const FunctionRegistry kRunRegistry{kRunEntries};

#if defined(__SANITIZE_THREAD__)
constexpr std::size_t kFrames = 4;
constexpr std::size_t kWorkerCounts[] = {1, 2};
#else
constexpr std::size_t kFrames = 10;
constexpr std::size_t kWorkerCounts[] = {1, 2, 4};
#endif

TEST(InitialConditionRuns, EveryInstanceIsDecidedOncePerFrameOnEverySchedulerAndPath) {
  quarn_testing::Watchdog watchdog(std::chrono::seconds(600));
  std::size_t k = 0;
  for (const SchedulerKind kind : {SchedulerKind::PoolStandard, SchedulerKind::PoolFifo, SchedulerKind::Custom}) {
    for (const std::size_t workers : kWorkerCounts) {
      for (const std::size_t slots : {1, 3}) {
        for (const bool batch : {false, true}) {
          Shape shape;
          shape.op = k++ % 2 == 0 ? "Eq" : "Neq";
          shape.batch = batch;
          shape.a_function = workers > 1 ? "wait" : "tick";
          const char* kind_name = kind == SchedulerKind::Custom     ? "custom"
                                  : kind == SchedulerKind::PoolFifo ? "fifo"
                                                                    : "pool";
          SCOPED_TRACE(fmt::format("{}, {} workers, {} slots, {} path, {}", kind_name, workers, slots,
                                   batch ? "batch" : "worker", shape.op));
          RtOptions o;
          o.kind = kind;
          o.workers = workers;
          o.slots = slots;
          o.system_threads = slots == 1 ? 1 : 2;
          o.max_frames = kFrames;
          o.registry = &kRunRegistry;
          QuarnRt rt = test_runtime(graph(shape), o);
          PROBE.reset();
          g_state.store(rt.shared.get());
          const auto start = std::chrono::steady_clock::now();
          RunUntil until = [&](const RunStatus&) {
            return std::chrono::steady_clock::now() - start > std::chrono::seconds(60);
          };
          ASSERT_TRUE(rt.run_impl(&until).has_value());
          g_state.store(nullptr);
          ASSERT_EQ(rt.shared->telemetry->frames_completed.load(), kFrames);
          EXPECT_EQ(PROBE.runs_of(0, 0), kFrames);
          for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(PROBE.runs_of(kCond, i), kFrames) << "evaluations of B_" << i;
            EXPECT_EQ(PROBE.runs_of(1, i), b_runs(shape, i) * kFrames) << "B_" << i;
            EXPECT_EQ(PROBE.runs_of(2, i), kFrames) << "C_" << i;
          }
        }
      }
    }
  }
  // The runs went through the gate's hold, not only through starts after A_0's result.
  EXPECT_GT(g_holds_seen.load(), 0u);
}

// ---- a condition on the packets of a network section ---------------------------------------------

// args: $index, a packet -> U64 of the packet's frame number; counts the evaluation of the instance.
std::array<std::atomic<std::uint64_t>, 4> g_packet_evaluations{};
CmTypes packet_frame(const CmTypes* args, std::size_t n) {
  if (n < 2) return CmTypes::None();
  const std::uint64_t i = number_of(args[0]);
  if (i < g_packet_evaluations.size()) g_packet_evaluations[i].fetch_add(1);
  return net::frame_of(args + 1, 1);
}

const RegistryEntry kNetRunEntries[] = {{"noop", &noop},
                                        {"tick", &tick},
                                        {"identity", &net::identity_fn},
                                        {"frame_of", &net::frame_of},
                                        {"index_of", &net::index_of},
                                        {"frame_sink", &net::frame_sink},
                                        {"packet_frame", &packet_frame}};
const FunctionRegistry kNetRunRegistry{kNetRunEntries};

// B (4 instances) has no argument from another node; its condition reads packet i of its frame
// and holds in every frame but frame 1. Its tasks are queued when their slot is activated (or
// assigned at start, Buffering ones too) and wait for the packets, whose admission stores them.
TEST(InitialConditionRuns, AConditionOnPacketsWaitsForThemAndIsDecidedOncePerFrame) {
  for (const bool priority : {false, true}) {
    SCOPED_TRACE(priority ? "slot priority" : "no slot priority");
    quarn_testing::Watchdog dog;
    net::NetConfig cfg;
    cfg.slots = 4;
    cfg.max_frames = 12;
    cfg.slot_priority = priority;
    const std::size_t port = net::bind_free_range(cfg.sockets).first;
    ASSERT_NE(port, 0u);
    std::string json = net::net_graph(cfg, port);
    const std::string b = tick_node(
        1, "B", 4, "",
        R"(, "condition": {"operation": "Neq", "value": "1", "value_type": "u64", "function": "packet_frame", )"
        R"("args": [{"type": "$ref", "value": "$index"}, )"
        R"({"type": "$res", "predecessor": {"name": "$network", "indexes": "0"}}]})");
    json.insert(json.size() - 2, ", " + b);
    work_stealing::PoolScheduler::Options po;
    po.system_threads = 2;
    po.receiver_threads = 1;
    po.workers = 2;
    po.usable_cores = test_cores(5);
    po.start = std::chrono::steady_clock::now();
    auto sched = std::make_shared<SchedulerImpl>(std::make_unique<work_stealing::PoolScheduler>(std::move(po)));
    auto spec = from_json_str(json, 2, kNetRunRegistry);
    ASSERT_TRUE(spec.has_value()) << json;
    CompileOptions copts;
    copts.registry = &kNetRunRegistry;
    QuarnRtBuilder builder;
    builder.compiled = compile_graph(
        std::move(*spec), [&](const WorkerRangeSpec* w) { return sched->get_affinity_group(w); }, copts);
    builder.scheduler = std::move(sched);
    builder.slots = cfg.slots;
    builder.max_frames = cfg.max_frames;
    builder.system_threads = 2;
    builder.workers = 2;
    builder.slot_priority = priority;
    builder.recv_pool_size = 64;
    builder.socket_recv_buf_bytes = 4u << 20;
    builder.start = std::chrono::steady_clock::now();
    builder.registry = &kNetRunRegistry;
    auto rt = std::move(builder).build();
    ASSERT_TRUE(rt.has_value()) << rt.error().message();
    ASSERT_EQ(rt->shared->graph->initial_nodes, (std::vector<NodeId>{2}));
    net::SINK.reset(cfg.packets, true);
    PROBE.reset();
    for (auto& e : g_packet_evaluations) e.store(0);
    std::shared_ptr<Engine> shared = rt->shared;
    std::atomic<bool> ran{false};
    std::thread runner([&] { ran = rt->run_impl().has_value(); });
    net::Sender sender(port);
    for (std::size_t f = 0; f < cfg.max_frames; ++f) {
      ASSERT_TRUE(
          quarn_testing::eventually([&] { return f < shared->telemetry->frames_completed.load() + cfg.slots; }));
      for (std::size_t i = 0; i < cfg.packets; ++i) {
        ASSERT_TRUE(
            sender.send(0, net::datagram(static_cast<std::uint32_t>(f), static_cast<std::uint16_t>(i), cfg.length)));
      }
    }
    runner.join();
    ASSERT_TRUE(ran.load());
    ASSERT_EQ(shared->telemetry->frames_completed.load(), cfg.max_frames);
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(g_packet_evaluations[i].load(), cfg.max_frames) << "evaluations of B_" << i;
      EXPECT_EQ(PROBE.runs_of(1, i), cfg.max_frames - 1) << "B_" << i;
    }
  }
}

}  // namespace
}  // namespace quarn_core::runtime::testing::slots
