// Generated graphs of every shape the graph file allows (quarn_testing/random_graphs.hpp: diamonds
// and reconvergent paths, one-to-one reads beside fan-ins and barriers, offsets and windows near
// both ends, grouped reads across groups, grouped trees, barriers with group_by and with argument
// conditions, node conditions on several counted predecessors, on non-predecessors, on other
// instances, with loops and on nodes whose only predecessors are what the condition reads, windows
// out of fan-out-bulk nodes, factors 0 and 1) run end to end
// through the builder and the run loop, on the pool (standard and FIFO) and the custom scheduler,
// 1 to 4 workers, 1 to 3 resolution threads, 1 to 16 slots, with and without fan-out bulk, barrier
// coalescing and inline continuation. Every frame completes once, every instance runs exactly once
// per frame that reaches it (never when its condition fails, whichever path resolved its release),
// every node condition is evaluated once per instance and frame, every instance returns what a
// sequential evaluation gives, and the run ends. Factors go up to 4,096.
//
// A graph that the loader or the compiler refuses with a clear error is counted, not failed.
// Shapes named in fixtures/hang/expected_hangs.txt are skipped. QUARN_STRESS_SEEDS=N runs N
// graphs from QUARN_STRESS_SEED (default 1); QUARN_TEST_ONLY=<seed>/<config> runs one case.

#include "base/fatal.hpp"
#include "runtime_fixture.hpp"

#include <quarn_testing/expected_hangs.hpp>
#include <quarn_testing/random_graphs.hpp>
#include <quarn_testing/watchdog.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace quarn_core::runtime::testing {
namespace {

namespace gen = quarn_testing::graphs;
using quarn_core::testing::as_word;
using quarn_types::CmTypes;

constexpr std::size_t kMaxNodes = 48;
constexpr std::size_t kMaxFactor = 4096;

std::array<std::array<std::atomic<std::uint64_t>, kMaxFactor>, kMaxNodes> g_runs{};
std::array<std::array<std::atomic<std::uint64_t>, kMaxFactor>, kMaxNodes> g_values{};
std::array<std::array<std::atomic<std::uint64_t>, kMaxFactor>, kMaxNodes> g_evaluations{};

void reset_probes() {
  for (auto& row : g_runs)
    for (auto& r : row) r.store(0);
  for (auto& row : g_values)
    for (auto& v : row) v.store(0);
  for (auto& row : g_evaluations)
    for (auto& e : row) e.store(0);
}

// args: node id, instance, inputs... -> U64 of their wrapping sum; counts the run, keeps the value.
CmTypes probe(const CmTypes* args, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v += as_word(args[i]);
  const std::uint64_t node = n > 0 ? as_word(args[0]) : kMaxNodes;
  const std::uint64_t index = n > 1 ? as_word(args[1]) : kMaxFactor;
  if (node < kMaxNodes && index < kMaxFactor) {
    g_runs[node][index].fetch_add(1, std::memory_order_relaxed);
    g_values[node][index].store(v, std::memory_order_relaxed);
  }
  return CmTypes::U64(v);
}

// args: node id, instance, reads... -> the first read (None without one); counts the evaluation.
CmTypes cond_probe(const CmTypes* args, std::size_t n) {
  const std::uint64_t node = n > 0 ? as_word(args[0]) : kMaxNodes;
  const std::uint64_t index = n > 1 ? as_word(args[1]) : kMaxFactor;
  if (node < kMaxNodes && index < kMaxFactor) g_evaluations[node][index].fetch_add(1, std::memory_order_relaxed);
  return n > 2 ? args[2] : CmTypes::None();
}

const RegistryEntry kEntries[] = {{"noop", &noop}, {"probe", &probe}, {"cond_probe", &cond_probe}};
const FunctionRegistry kRegistry{kEntries};

struct Config {
  SchedulerKind kind = SchedulerKind::PoolStandard;
  std::size_t workers = 2;
  std::size_t threads = 1;
  std::size_t slots = 1;
  bool coalesce = false;
  bool inline_continuation = false;
  bool no_fanout_bulk = false;

  std::string name() const {
    const char* k = kind == SchedulerKind::Custom ? "custom" : kind == SchedulerKind::PoolFifo ? "fifo" : "pool";
    return fmt::format("{}-w{}-t{}-s{}{}{}{}", k, workers, threads, slots, coalesce ? "-coalesce" : "",
                       inline_continuation ? "-inline" : "", no_fanout_bulk ? "-nobulk" : "");
  }
};

// The j-th configuration of graph `seed`: every scheduler, worker count, thread count and mode
// comes round as the seeds go on.
Config config_of(std::uint64_t seed, std::size_t j) {
  const std::uint64_t x = seed * 7 + j * 13;
  Config c;
  static constexpr SchedulerKind kKinds[] = {SchedulerKind::PoolStandard, SchedulerKind::Custom,
                                             SchedulerKind::PoolFifo};
  static constexpr std::size_t kSlots[] = {1, 2, 4, 16};
  c.kind = kKinds[x % 3];
  c.workers = 1 + (x / 3) % 4;
  c.threads = 1 + (x / 2) % 3;
  c.slots = kSlots[(x / 5) % 4];
  c.coalesce = (x / 7) % 3 == 0;
  c.inline_continuation = (x / 11) % 3 == 0;
  c.no_fanout_bulk = (x / 17) % 4 == 0;
  return c;
}

enum class Outcome { Passed, Refused, KnownHang, Failed };

struct Tally {
  std::map<Outcome, std::size_t> outcomes;
  std::map<std::string, std::size_t> failed_tags;
  std::map<std::string, std::size_t> refusals;
};

// Builds the runtime of `json`, or nothing when the loader or the compiler refuses the graph
// (with the refusal in `why`).
std::optional<QuarnRt> build(const std::string& json, const RtOptions& o, const Config& c, std::string& why) {
  try {
    auto spec = from_json_str(json, o.workers, *o.registry);
    if (!spec) {
      why = fmt::format("load: {}", spec.error().message());
      return std::nullopt;
    }
  } catch (const base::FatalError& e) {
    why = fmt::format("load: {}", e.message());
    return std::nullopt;
  }
  try {
    QuarnRtBuilder b = test_builder(json, o);
    b.coalesce_barriers = c.coalesce;
    b.inline_continuation = c.inline_continuation;
    b.no_fanout_bulk = c.no_fanout_bulk;
    b.single_slot = c.slots == 1;
    auto rt = std::move(b).build();
    if (!rt) {
      why = fmt::format("build: {}", rt.error().message());
      return std::nullopt;
    }
    return std::move(*rt);
  } catch (const base::FatalError& e) {
    why = fmt::format("compile: {}", e.message());
    return std::nullopt;
  }
}

Outcome run_and_check(const gen::Graph& g, const std::string& name, const Config& c, std::size_t frames,
                      std::chrono::seconds limit, Tally& tally) {
  std::string tags;
  for (const std::string& t : g.tags) tags += t + " ";
  const auto count = [&](Outcome o) {
    ++tally.outcomes[o];
    if (o == Outcome::Failed)
      for (const std::string& t : g.tags) ++tally.failed_tags[t];
    return o;
  };
  if (g.nodes.size() > kMaxNodes) {
    ADD_FAILURE() << name << ": generated " << g.nodes.size() << " nodes";
    return count(Outcome::Failed);
  }
  if (quarn_testing::ExpectedHangs::get().tag(g.tags)) return count(Outcome::KnownHang);
  const std::string json = gen::to_json(g, true, c.workers);
  SCOPED_TRACE(fmt::format("case {} (QUARN_TEST_ONLY={}), shapes: {}\n{}", name, name, tags, json));

  RtOptions o;
  o.kind = c.kind;
  o.workers = c.workers;
  o.system_threads = c.threads;
  o.slots = c.slots;
  o.max_frames = frames;
  o.registry = &kRegistry;
  std::string why;
  std::optional<QuarnRt> rt = build(json, o, c, why);
  if (!rt) {
    // A refusal must say what is wrong.
    EXPECT_GT(why.size(), std::string_view("compile: ").size()) << name;
    ++tally.refusals[why];
    return count(Outcome::Refused);
  }
  reset_probes();
  const auto start = std::chrono::steady_clock::now();
  RunUntil until = [&](const RunStatus&) { return std::chrono::steady_clock::now() - start > limit; };
  if (!rt->run_impl(&until).has_value()) {
    ADD_FAILURE() << name << ": the run failed";
    return count(Outcome::Failed);
  }
  const std::size_t completed = rt->shared->telemetry->frames_completed.load();
  rt.reset();
  bool ok = true;
  if (completed != frames) {
    ADD_FAILURE() << name << ": " << completed << " of " << frames << " frames completed within " << limit.count()
                  << " s";
    ok = false;
  }
  const auto expected = gen::expect(g);
  for (std::size_t k = 0; k < g.nodes.size() && ok; ++k) {
    for (std::size_t i = 0; i < g.nodes[k].factor && i < kMaxFactor; ++i) {
      const gen::Expect& x = expected[k][i];
      const std::uint64_t runs = g_runs[k][i].load();
      const bool runs_ok = x.runs == gen::Runs::Once ? runs == frames : runs == 0;
      if (!runs_ok) {
        ADD_FAILURE() << name << ": node n" << k << " instance " << i << " ran " << runs << " times in " << frames
                      << " frames";
        ok = false;
        break;
      }
      // A node condition is decided once per instance and frame, whether it holds or not.
      const std::uint64_t evaluations = g_evaluations[k][i].load();
      if (evaluations != (g.nodes[k].condition ? frames : 0)) {
        ADD_FAILURE() << name << ": the condition of node n" << k << " instance " << i << " was evaluated "
                      << evaluations << " times in " << frames << " frames";
        ok = false;
        break;
      }
      if (runs > 0 && g_values[k][i].load() != x.value) {
        ADD_FAILURE() << name << ": node n" << k << " instance " << i << " returned " << g_values[k][i].load()
                      << ", expected " << x.value;
        ok = false;
        break;
      }
    }
  }
  return count(ok ? Outcome::Passed : Outcome::Failed);
}

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v == nullptr ? fallback : std::strtoull(v, nullptr, 10);
}

void report(const Tally& t) {
  auto n = [&](Outcome o) {
    auto it = t.outcomes.find(o);
    return it == t.outcomes.end() ? std::size_t{0} : it->second;
  };
  std::string failed;
  for (const auto& [tag, k] : t.failed_tags) failed += fmt::format(" {}={}", tag, k);
  fmt::print("random shapes: {} passed, {} refused at load, {} skipped as known hangs, {} failed{}{}\n",
             n(Outcome::Passed), n(Outcome::Refused), n(Outcome::KnownHang), n(Outcome::Failed),
             failed.empty() ? "" : "; shapes of the failed graphs:", failed);
  for (const auto& [why, k] : t.refusals) fmt::print("  refused {}x: {}\n", k, why);
}

#if defined(__SANITIZE_THREAD__)
constexpr std::uint64_t kDefaultGraphs = 4;
constexpr std::uint64_t kShapeSeeds = 1;
constexpr std::size_t kConfigsPerGraph = 1;
constexpr std::size_t kFrames = 3;
#else
constexpr std::uint64_t kDefaultGraphs = 40;
constexpr std::uint64_t kShapeSeeds = 2;
constexpr std::size_t kConfigsPerGraph = 2;
constexpr std::size_t kFrames = 5;
#endif

// Graphs of many shapes each.
TEST(RandomShapes, EveryFrameCompletesAndEveryInstanceRunsOnceWithTheSequentialValue) {
  const std::uint64_t first = env_number("QUARN_STRESS_SEED", 1);
  const std::uint64_t graphs = env_number("QUARN_STRESS_SEEDS", kDefaultGraphs);
  const auto limit = std::chrono::seconds(env_number("QUARN_STRESS_LIMIT", 20));
  const char* only = std::getenv("QUARN_TEST_ONLY");
  // Each case ends within its limit: a hung frame is given up at shutdown.
  quarn_testing::Watchdog watchdog(std::chrono::seconds(120 + graphs * kConfigsPerGraph * (limit.count() + 5)));
  Tally tally;
  for (std::uint64_t seed = first; seed < first + graphs; ++seed) {
    const gen::Graph g = gen::generate(seed, gen::of_size(14));
    for (std::size_t j = 0; j < kConfigsPerGraph; ++j) {
      const Config c = config_of(seed, j);
      const std::string name = fmt::format("{}/{}", seed, c.name());
      if (only != nullptr && name != only) continue;
      run_and_check(g, name, c, std::max<std::size_t>(kFrames, c.slots + 1), limit, tally);
    }
  }
  report(tally);
}

// Each shape alone (with its own sources), so that a failure names its shape.
TEST(RandomShapes, EachShapeAloneCompletesEveryFrameWithTheSequentialValues) {
  const std::uint64_t seeds = env_number("QUARN_SHAPE_SEEDS", kShapeSeeds);
  const auto limit = std::chrono::seconds(env_number("QUARN_STRESS_LIMIT", 20));
  const char* only = std::getenv("QUARN_TEST_ONLY");
  quarn_testing::Watchdog watchdog(
      std::chrono::seconds(120 + gen::kMotifs * seeds * kConfigsPerGraph * (limit.count() + 5)));
  Tally tally;
  for (std::size_t m = 0; m < gen::kMotifs; ++m) {
    for (std::uint64_t seed = 1; seed <= seeds; ++seed) {
      gen::GenOptions go = gen::of_size(14);
      go.only = m;
      const gen::Graph g = gen::generate(seed * 131 + m, go);
      for (std::size_t j = 0; j < kConfigsPerGraph; ++j) {
        const Config c = config_of(seed * 131 + m, j);
        const std::string name = fmt::format("shape{}-{}/{}", m, seed, c.name());
        if (only != nullptr && name != only) continue;
        run_and_check(g, name, c, std::max<std::size_t>(kFrames, c.slots + 1), limit, tally);
      }
    }
  }
  report(tally);
}

// Found by the generator: a barrier node whose only condition is an argument condition, one of
// whose predecessors resolves on the worker (P) and the other on the resolution threads (Q, read by a
// condition node). Instance 0 of B, whose condition holds, must run once per frame; the others
// never.
TEST(RandomShapes, BarrierWithAnArgumentConditionBesideABatchResolvedPredecessorRunsItsPassingInstance) {
  gen::Graph g;
  gen::Node p;  // n0
  gen::Node q;  // n1
  q.factor = 2;
  gen::Node b;  // n2
  b.factor = 4;
  b.group_size = 2;
  b.reads = {gen::Read{gen::Kind::Barrier, 0, {0}, {}}, gen::Read{gen::Kind::Dep, 1, {0, 1}, {}}};
  gen::ArgCondition at_zero;
  at_zero.on_index = true;
  b.arg_condition = at_zero;
  gen::Node c;  // n3: makes Q's completions go to the resolution threads
  c.factor = 2;
  c.reads = {gen::Read{gen::Kind::Res, 1, {0}, {}}};
  c.condition = gen::NodeCondition{{gen::Read{gen::Kind::Res, 1, {0}, {}}}, gen::Op::Neq, 0, true};
  g.nodes = {p, q, b, c};
  quarn_testing::Watchdog watchdog;
  Tally tally;
  for (std::size_t j = 0; j < 6; ++j) {
    Config cfg = config_of(j, 0);
    cfg.coalesce = false;
    const std::string name = fmt::format("inprocess/barrier_arg_cond_beside_batch/{}", cfg.name());
    if (const auto entry = quarn_testing::ExpectedHangs::get().case_name(name)) {
      GTEST_SKIP() << name << " is a known failure (expected_hangs.txt: " << *entry << ")";
    }
    run_and_check(g, name, cfg, 4, std::chrono::seconds(20), tally);
  }
  report(tally);
}

// A bulk task of N whose instances read results of P instances that ran and of ones that did not
// (their argument condition failed): each instance runs or is settled on its own, so N_i runs
// exactly when P_i ran, however N's instances were grouped into tasks. Z's completions go to the
// resolution threads (K has a node condition over Z), P's argument condition is evaluated for
// every release, and N is a one-to-one follower of P (released as fan-out bulk tasks), or, with a
// barrier on Z beside its read, coalesced into bulk tasks.
TEST(RandomShapes, ABulkTaskReadingSkippedAndStoredResultsRunsExactlyTheInstancesWhoseReadsRan) {
  struct Case {
    const char* name;
    std::size_t factor;
    gen::Op op;  // P_i runs when i op 0
    Config config;
    bool barrier;
  };
  Config one;
  one.workers = 1;
  Config coalesced;
  coalesced.workers = 2;
  coalesced.coalesce = true;
  Config plain;
  plain.workers = 4;
  plain.threads = 2;
  plain.slots = 4;
  Config fifo = plain;
  fifo.kind = SchedulerKind::PoolFifo;
  fifo.slots = 16;
  Config custom = plain;
  custom.kind = SchedulerKind::Custom;
  custom.no_fanout_bulk = true;
  const Case cases[] = {
      {"one worker (fan-out bulk of both instances)", 2, gen::Op::Eq, one, false},
      {"barrier coalescing beside a barrier", 2, gen::Op::Eq, coalesced, true},
      {"64 instances on the default options", 64, gen::Op::Neq, plain, false},
      {"64 instances, barrier coalescing", 64, gen::Op::Neq,
       [&] {
         Config c = plain;
         c.coalesce = true;
         return c;
       }(),
       true},
      {"64 instances, 16 slots", 64, gen::Op::Eq, fifo, false},
      {"64 instances, no fan-out bulk", 64, gen::Op::Neq, custom, false},
  };
  quarn_testing::Watchdog watchdog;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} ({})", c.name, c.config.name()));
    gen::Graph g;
    gen::Node z;  // n0
    z.factor = c.factor;
    gen::Node k;  // n1
    k.factor = c.factor;
    k.reads = {gen::Read{gen::Kind::Res, 0, {0}, {}}};
    k.condition = gen::NodeCondition{{gen::Read{gen::Kind::Res, 0, {0}, {}}}, gen::Op::Neq, 0, true};
    gen::Node p;  // n2
    p.factor = c.factor;
    p.reads = {gen::Read{gen::Kind::Res, 0, {0}, {}}};
    gen::ArgCondition at_zero;
    at_zero.on_index = true;
    at_zero.op = c.op;
    p.arg_condition = at_zero;
    gen::Node n;  // n3
    n.factor = c.factor;
    n.reads = {gen::Read{gen::Kind::Res, 2, {0}, {}}};
    if (c.barrier) {
      gen::Read all_of_k{gen::Kind::Barrier, 1, {}, {}};
      for (std::size_t i = 0; i < c.factor; ++i) all_of_k.indexes.push_back(static_cast<std::int64_t>(i));
      n.reads.push_back(all_of_k);
    }
    g.nodes = {z, k, p, n};
    const std::string json = gen::to_json(g, true, c.config.workers);
    RtOptions o;
    o.kind = c.config.kind;
    o.workers = c.config.workers;
    o.system_threads = c.config.threads;
    o.slots = c.config.slots;
    const std::size_t frames = std::max<std::size_t>(5, c.config.slots + 1);
    o.max_frames = frames;
    o.registry = &kRegistry;
    std::string why;
    std::optional<QuarnRt> rt = build(json, o, c.config, why);
    ASSERT_TRUE(rt) << why;
    reset_probes();
    const auto start = std::chrono::steady_clock::now();
    RunUntil until = [&](const RunStatus&) {
      return std::chrono::steady_clock::now() - start > std::chrono::seconds(20);
    };
    ASSERT_TRUE(rt->run_impl(&until).has_value());
    EXPECT_EQ(rt->shared->telemetry->frames_completed.load(), frames);
    rt.reset();
    for (std::size_t i = 0; i < c.factor; ++i) {
      const bool p_runs = c.op == gen::Op::Eq ? i == 0 : i != 0;
      const std::uint64_t want = p_runs ? frames : 0;
      EXPECT_EQ(g_runs[0][i].load(), frames) << "Z_" << i;
      EXPECT_EQ(g_runs[1][i].load(), frames) << "K_" << i;
      EXPECT_EQ(g_runs[2][i].load(), want) << "P_" << i;
      EXPECT_EQ(g_runs[3][i].load(), want) << "N_" << i;
    }
  }
}

// An initial node is released by no completion; its argument condition is evaluated all the same,
// before each instance runs: A_i runs when i op 0, B_i (reading A_i) exactly then, C_i (following
// A_i without reading it) always.
TEST(RandomShapes, AnInitialNodesArgumentConditionDecidesWhichInstancesRun) {
  quarn_testing::Watchdog watchdog;
  for (const gen::Op op : {gen::Op::Eq, gen::Op::Neq}) {
    for (std::size_t j = 0; j < 3; ++j) {
      const Config cfg = config_of(j, 0);
      SCOPED_TRACE(fmt::format("{} ({})", op == gen::Op::Eq ? "Eq 0" : "Neq 0", cfg.name()));
      gen::Graph g;
      gen::Node a;  // n0
      a.factor = 4;
      gen::ArgCondition at_zero;
      at_zero.on_index = true;
      at_zero.op = op;
      a.arg_condition = at_zero;
      gen::Node b;  // n1
      b.factor = 4;
      b.reads = {gen::Read{gen::Kind::Res, 0, {0}, {}}};
      gen::Node c;  // n2
      c.factor = 4;
      c.reads = {gen::Read{gen::Kind::Dep, 0, {0}, {}}};
      g.nodes = {a, b, c};
      RtOptions o;
      o.kind = cfg.kind;
      o.workers = cfg.workers;
      o.system_threads = cfg.threads;
      o.slots = cfg.slots;
      const std::size_t frames = std::max<std::size_t>(5, cfg.slots + 1);
      o.max_frames = frames;
      o.registry = &kRegistry;
      std::string why;
      std::optional<QuarnRt> rt = build(gen::to_json(g, true, cfg.workers), o, cfg, why);
      ASSERT_TRUE(rt) << why;
      reset_probes();
      const auto start = std::chrono::steady_clock::now();
      RunUntil until = [&](const RunStatus&) {
        return std::chrono::steady_clock::now() - start > std::chrono::seconds(20);
      };
      ASSERT_TRUE(rt->run_impl(&until).has_value());
      EXPECT_EQ(rt->shared->telemetry->frames_completed.load(), frames);
      rt.reset();
      for (std::size_t i = 0; i < 4; ++i) {
        const std::uint64_t want = (op == gen::Op::Eq) == (i == 0) ? frames : 0;
        EXPECT_EQ(g_runs[0][i].load(), want) << "A_" << i;
        EXPECT_EQ(g_runs[1][i].load(), want) << "B_" << i;
        EXPECT_EQ(g_runs[2][i].load(), frames) << "C_" << i;
      }
    }
  }
}

}  // namespace
}  // namespace quarn_core::runtime::testing
