// Generated graphs run end to end through the builder and the run loop: factors from 1 to 64,
// one-to-one chains, offsets, fan-ins, barriers, windows, node conditions, argument conditions,
// priorities and worker ranges, in 1, 4 and 64 slots, on both schedulers, with 1 to 3 resolution threads. Every frame
// completes exactly once, every instance runs exactly once per frame that reaches it, every sink
// adds up what a sequential evaluation of the graph gives, and the run ends.

#include "runtime_fixture.hpp"

#include <quarn_testing/race_chaos.hpp>
#include <quarn_testing/watchdog.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace quarn_core::runtime::testing {
namespace {

using quarn_core::testing::as_word;
using quarn_types::CmTypes;

constexpr std::size_t kMaxNodes = 10;
constexpr std::size_t kMaxFactor = 64;

std::array<std::array<std::atomic<std::uint64_t>, kMaxFactor>, kMaxNodes> g_runs{};
std::array<std::atomic<std::uint64_t>, kMaxNodes> g_sums{};

void reset_probes() {
  for (auto& row : g_runs)
    for (auto& r : row) r.store(0);
  for (auto& s : g_sums) s.store(0);
}

// args: node id, instance, inputs... -> U64 of their wrapping sum; counts the run.
CmTypes probe(const CmTypes* args, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v += as_word(args[i]);
  const std::uint64_t node = n > 0 ? as_word(args[0]) : 0;
  const std::uint64_t index = n > 1 ? as_word(args[1]) : 0;
  if (node < kMaxNodes && index < kMaxFactor) g_runs[node][index].fetch_add(1, std::memory_order_relaxed);
  if (node < kMaxNodes) g_sums[node].fetch_add(v, std::memory_order_relaxed);
  return CmTypes::U64(v);
}

CmTypes identity(const CmTypes* args, std::size_t n) { return n == 0 ? CmTypes::None() : args[0]; }

const RegistryEntry kEntries[] = {{"noop", &noop}, {"probe", &probe}, {"identity", &identity}};
const FunctionRegistry kRegistry{kEntries};

enum class EdgeKind { OneToOne, Offset, FanIn, Barrier, Window };

struct GenEdge {
  std::size_t pred;
  EdgeKind kind;
  std::int64_t offset = 0;  // Offset
  std::size_t lo = 0;       // Window
};

struct GenNode {
  std::size_t factor = 1;
  std::vector<GenEdge> in;
  // A leaf that runs an instance only when identity(pred[i]) equals `cond_value`.
  bool conditioned = false;
  std::uint64_t cond_value = 0;
  // A leaf whose argument reading pred[i] carries a condition: equal to (or, with `arg_neq`, not
  // equal to) `arg_value`. The function does not see that argument; with `plain_read` it reads
  // pred[i] once more through a plain argument. `arg_at` places the conditioned argument: 0 first,
  // 1 between the node id and the index, 2 last.
  bool arg_conditioned = false;
  bool arg_neq = false;
  std::uint64_t arg_value = 0;
  bool plain_read = false;
  std::size_t arg_at = 2;
  std::string priority;
  std::string workers;  // a worker range, or empty
};

struct GenGraph {
  std::vector<GenNode> nodes;
  std::string json;
  // Per node, per instance: the value, or nothing when the instance does not run.
  std::vector<std::vector<std::optional<std::uint64_t>>> values;
  bool has_successor(std::size_t k) const {
    for (const GenNode& n : nodes)
      for (const GenEdge& e : n.in)
        if (e.pred == k) return true;
    return false;
  }
};

std::size_t pick_factor(std::mt19937_64& rng) {
  static constexpr std::size_t kFactors[] = {1, 2, 3, 4, 8, 16, 64};
  if (rng() % 4 == 0) return 1 + rng() % kMaxFactor;
  return kFactors[rng() % std::size(kFactors)];
}

// The values of one frame, in node order (every edge points back).
void evaluate(GenGraph& g) {
  g.values.assign(g.nodes.size(), {});
  for (std::size_t k = 0; k < g.nodes.size(); ++k) {
    const GenNode& n = g.nodes[k];
    g.values[k].assign(n.factor, std::nullopt);
    for (std::size_t i = 0; i < n.factor; ++i) {
      std::uint64_t v = k + i;
      for (const GenEdge& e : n.in) {
        const auto& p = g.values[e.pred];
        const std::size_t fp = p.size();
        switch (e.kind) {
          case EdgeKind::OneToOne: v += *p[i % fp]; break;
          case EdgeKind::Offset: {
            const auto at =
                static_cast<std::size_t>(((static_cast<std::int64_t>(i) + e.offset) % static_cast<std::int64_t>(fp) +
                                          static_cast<std::int64_t>(fp)) %
                                         static_cast<std::int64_t>(fp));
            v += *p[at];
            break;
          }
          case EdgeKind::FanIn:
            for (std::size_t j = 0; j < fp; ++j) v += *p[(i + j) % fp];
            break;
          case EdgeKind::Barrier:
          case EdgeKind::Window: break;
        }
      }
      if (n.conditioned && *g.values[n.in.front().pred][i] != n.cond_value) continue;
      if (n.arg_conditioned) {
        // The conditioned argument gives the function nothing; it is counted as a dependency all
        // the same, so the instance waits for pred[i] either way.
        const std::size_t pred = n.in.front().pred;
        const std::uint64_t read = *g.values[pred][i];
        v = k + i + (n.plain_read ? read : 0);
        const bool holds = n.arg_neq ? read != n.arg_value : read == n.arg_value;
        if (!holds) continue;
      }
      g.values[k][i] = v;
    }
  }
}

GenGraph generate(std::uint64_t seed, std::size_t workers) {
  std::mt19937_64 rng(seed);
  GenGraph g;
  const std::size_t count = 3 + rng() % 6;
  g.nodes.resize(count);
  g.nodes[0].factor = pick_factor(rng);
  for (std::size_t k = 1; k < count; ++k) {
    GenNode& n = g.nodes[k];
    const std::size_t preds = 1;
    n.factor = pick_factor(rng);
    for (std::size_t t = 0; t < preds; ++t) {
      const std::size_t p = rng() % k;
      bool seen = false;
      for (const GenEdge& e : n.in) seen = seen || e.pred == p;
      if (seen || g.nodes[p].conditioned) continue;
      const std::size_t fp = g.nodes[p].factor;
      GenEdge e{p, EdgeKind::Offset};
      switch (rng() % 5) {
        case 0:
          e.kind = EdgeKind::OneToOne;
          if (t == 0) n.factor = fp;
          if (n.factor != fp) e.kind = EdgeKind::Offset;
          break;
        case 1:
          e.kind = EdgeKind::Offset;
          e.offset = static_cast<std::int64_t>(rng() % 3);
          break;
        case 2: e.kind = fp >= 2 && fp != n.factor ? EdgeKind::FanIn : EdgeKind::Offset; break;
        case 3: e.kind = EdgeKind::Barrier; break;
        default:
          // A window of as many instances as the node has, inside the predecessor's.
          if (n.factor < fp) {
            e.kind = EdgeKind::Window;
            e.lo = rng() % (fp - n.factor + 1);
          }
          break;
      }
      n.in.push_back(e);
    }
    if (n.in.empty()) n.in.push_back(GenEdge{0, EdgeKind::Barrier});
    const int pr = static_cast<int>(rng() % 3);
    n.priority = pr == 0 ? "high" : pr == 1 ? "low" : "";
    if (workers >= 2 && rng() % 3 == 0) {
      const std::size_t a = rng() % workers;
      n.workers = fmt::format("{}-{}", a, a + rng() % (workers - a));
    }
  }
  // A conditioned leaf on a node that feeds it one to one.
  if (rng() % 2 == 0) {
    const std::size_t p = rng() % count;
    GenNode c;
    c.factor = g.nodes[p].factor;
    c.in.push_back(GenEdge{p, EdgeKind::OneToOne});
    c.conditioned = true;
    g.nodes.push_back(c);
  }
  evaluate(g);  // values of the unconditioned nodes, for the condition's value
  if (g.nodes.back().conditioned) {
    GenNode& c = g.nodes.back();
    const auto& pv = g.values[c.in.front().pred];
    c.cond_value = *pv[rng() % pv.size()];
    evaluate(g);
  }
  // A leaf with a conditioned argument on a node that feeds it one to one (its only predecessor:
  // a second one would release an instance twice and evaluate a failed condition again), three
  // quarters
  // of the time on the node whose completions go to the resolution threads when there is one.
  {
    const std::size_t last = g.nodes.size() - 1;
    std::size_t p = rng() % count;
    if (g.nodes[last].conditioned && rng() % 4 != 0) p = g.nodes[last].in.front().pred;
    GenNode c;
    c.factor = g.nodes[p].factor;
    c.in.push_back(GenEdge{p, EdgeKind::OneToOne});
    c.arg_conditioned = true;
    c.arg_neq = rng() % 3 == 0;
    c.plain_read = rng() % 2 == 0;
    c.arg_at = rng() % 3;
    c.arg_value = *g.values[p][rng() % c.factor];
    g.nodes.push_back(c);
    evaluate(g);
  }

  std::string nodes;
  for (std::size_t k = 0; k < g.nodes.size(); ++k) {
    const GenNode& n = g.nodes[k];
    std::string args = fmt::format(R"({{"type": "u64", "value": "{}"}}, {{"type": "$ref", "value": "$index"}})", k);
    if (n.arg_conditioned) {
      const std::string pred = fmt::format("n{}", n.in.front().pred);
      const std::string conditioned = fmt::format(
          R"({{"type": "$res", "predecessor": {{"name": "{}", "indexes": "0"}},
              "condition": {{"operation": "{}", "value": "{}", "value_type": "u64"}}}})",
          pred, n.arg_neq ? "Neq" : "Eq", n.arg_value);
      const std::string id = fmt::format(R"({{"type": "u64", "value": "{}"}})", k);
      const std::string index = R"({"type": "$ref", "value": "$index"})";
      if (n.arg_at == 0) args = fmt::format("{}, {}, {}", conditioned, id, index);
      if (n.arg_at == 1) args = fmt::format("{}, {}, {}", id, conditioned, index);
      if (n.arg_at == 2) args = fmt::format("{}, {}, {}", id, index, conditioned);
      if (n.plain_read)
        args += fmt::format(R"(, {{"type": "$res", "predecessor": {{"name": "{}", "indexes": "0"}}}})", pred);
    }
    for (const GenEdge& e : n.in) {
      if (n.arg_conditioned) break;  // written above
      const std::size_t fp = g.nodes[e.pred].factor;
      const std::string pred = fmt::format("n{}", e.pred);
      auto arg = [&](std::string_view type, std::string idx) {
        args += fmt::format(R"(, {{"type": "{}", "predecessor": {{"name": "{}", "indexes": "{}"}}}})", type, pred, idx);
      };
      switch (e.kind) {
        case EdgeKind::OneToOne: arg("$res", "0"); break;
        case EdgeKind::Offset: arg("$res", fmt::to_string(e.offset)); break;
        case EdgeKind::FanIn: arg("$res", fmt::format("0-{}", fp - 1)); break;
        case EdgeKind::Barrier: arg("$barrier", fmt::format("0-{}", fp - 1)); break;
        case EdgeKind::Window: arg("$dep", fmt::format("{}-{}", e.lo, e.lo + n.factor - 1)); break;
      }
    }
    std::string extra;
    if (n.conditioned) {
      extra += fmt::format(
          R"(, "condition": {{"operation": "Eq", "value": "{}", "value_type": "u64", "function": "identity",
              "args": [{{"type": "$res", "predecessor": {{"name": "n{}", "indexes": "0"}}}}]}})",
          n.cond_value, n.in.front().pred);
    }
    if (!n.priority.empty()) extra += fmt::format(R"(, "priority": "{}")", n.priority);
    if (!n.workers.empty()) extra += fmt::format(R"(, "use_workers": "{}")", n.workers);
    if (k != 0) nodes += ",\n";
    nodes += fmt::format(R"({{"name": "n{}", "function": "probe", "factor": {}, "args": [{}]{}}})", k, n.factor, args,
                         extra);
  }
  g.json = fmt::format(R"({{"nodes": [{}]}})", nodes);
  return g;
}

#if defined(__SANITIZE_THREAD__)
constexpr std::uint64_t kSeeds[] = {1, 3};
constexpr std::size_t kFramesPerSlot = 2;
#else
constexpr std::uint64_t kSeeds[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
constexpr std::size_t kFramesPerSlot = 3;
#endif

// How releases of many instances go out: per instance unless measured cheap (the default), or in
// bulk wherever allowed (forced).
enum class Bulk { Chosen, Forced };

// Runs graph `seed` in `slots` slots on `kind` with `threads` resolution threads and checks
// frames, runs and sums.
void run_and_check(std::uint64_t seed, std::size_t slots, SchedulerKind kind, std::size_t threads,
                   Bulk bulk = Bulk::Chosen) {
  constexpr std::size_t kWorkers = 3;
  const std::string name = fmt::format("{}/{}/{}/{}", seed, slots, static_cast<int>(kind), threads);
  if (const char* only = std::getenv("QUARN_TEST_ONLY"); only != nullptr && name != only) return;
  const GenGraph g = generate(seed * 0x9E3779B97F4A7C15ULL, kWorkers);
  const std::size_t frames = std::max<std::size_t>(slots * kFramesPerSlot, 8);
  SCOPED_TRACE(fmt::format("seed {} slots {} {} {} resolution threads{}\n{}", seed, slots,
                           kind == SchedulerKind::Custom ? "custom" : "pool", threads,
                           bulk == Bulk::Forced ? " bulk forced" : "", g.json));
  reset_probes();
  RtOptions o;
  o.kind = kind;
  o.workers = kWorkers;
  o.system_threads = threads;
  o.slots = slots;
  o.max_frames = frames;
  o.registry = &kRegistry;
  o.coalesce_barriers = bulk == Bulk::Forced;
  QuarnRt rt = test_runtime(g.json, o);
  ASSERT_TRUE(rt.run_impl(nullptr).has_value());
  EXPECT_EQ(rt.shared->telemetry->frames_completed.load(), frames);
  for (std::size_t k = 0; k < g.nodes.size(); ++k) {
    std::uint64_t expected_sum = 0;
    for (std::size_t i = 0; i < g.nodes[k].factor; ++i) {
      const auto& v = g.values[k][i];
      ASSERT_EQ(g_runs[k][i].load(), v ? frames : 0) << "node " << k << " instance " << i;
      if (v) expected_sum += *v;
    }
    EXPECT_EQ(g_sums[k].load(), expected_sum * frames) << "node " << k << (g.has_successor(k) ? "" : " (sink)");
  }
}

TEST(RandomGraphs, EveryFrameAndInstanceRunsOnceAndEverySinkAddsUp) {
  quarn_testing::Watchdog watchdog;
  std::size_t run = 0;
  for (std::uint64_t seed : kSeeds) {
    for (std::size_t slots : {1u, 4u, 64u}) {
      for (SchedulerKind kind : {SchedulerKind::PoolStandard, SchedulerKind::Custom}) {
        const std::size_t threads = 1 + run++ % 3;
        run_and_check(seed, slots, kind, threads);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

// Every release that may go out in bulk does (the coalescing option): a bulk task resolves its
// successors on its worker, so a node whose successor has a node condition must keep single tasks
// (seed 2: a 64-wide node ahead of a condition node).
TEST(RandomGraphs, ForcedBulkReleasesKeepEveryRunAndSum) {
  quarn_testing::Watchdog watchdog;
  std::size_t run = 0;
  for (std::uint64_t seed : kSeeds) {
    for (std::size_t slots : {1u, 4u}) {
      for (SchedulerKind kind : {SchedulerKind::PoolStandard, SchedulerKind::Custom}) {
        run_and_check(seed, slots, kind, 1 + run++ % 2, Bulk::Forced);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

// Graphs whose instances are released before their inputs are stored. Seed 2: a 64-wide
// one-to-one chain ending in a condition node, on the pool over several slots; seed 6: reads of
// many instances (fan-ins and an offset into a narrower node) on the custom scheduler, which
// give every worker a task that waits for a result queued behind it.
TEST(RandomGraphs, PoolOverSeveralSlotsRunsInstancesReleasedBeforeTheirInputs) {
  quarn_testing::Watchdog watchdog;
  run_and_check(2, 64, SchedulerKind::PoolStandard, 1);
  run_and_check(2, 4, SchedulerKind::PoolStandard, 2);
}

TEST(RandomGraphs, ReadsOfManyInstancesNeverParkEveryWorker) {
  quarn_testing::Watchdog watchdog;
  run_and_check(6, 1, SchedulerKind::Custom, 1);
}

}  // namespace
}  // namespace quarn_core::runtime::testing
