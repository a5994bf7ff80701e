// The workers' short path against the general walk: every graph of the dependency cases driven
// frame after frame on one thread, once with the per-node steps as the state chose them and once
// with every node sent through the general walk. Both runs must run the same tasks in the same
// order and leave the same counts after every task: the short path may only skip tests, never
// change what is released, when, or what is counted.

#include "../frame_harness.hpp"
#include "../keeping_scheduler.hpp"
#include "dep_graph_cases.hpp"

#include "runtime/resolve/successor_release.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace quarn_core::runtime::testing {
namespace {

// The nodes that ran, in order: node k runs "trace<k>".
std::vector<std::size_t> g_ran;

template <std::size_t K>
CmTypes trace(const CmTypes*, std::size_t) {
  g_ran.push_back(K);
  return CmTypes::U64(1);
}

constexpr std::size_t kTraced = 24;
constexpr std::array<const char*, kTraced> kTraceNames = {
    "trace0",  "trace1",  "trace2",  "trace3",  "trace4",  "trace5",  "trace6",  "trace7",
    "trace8",  "trace9",  "trace10", "trace11", "trace12", "trace13", "trace14", "trace15",
    "trace16", "trace17", "trace18", "trace19", "trace20", "trace21", "trace22", "trace23"};
template <std::size_t... K>
constexpr std::array<RegistryEntry, sizeof...(K)> trace_entries(std::index_sequence<K...>) {
  return {RegistryEntry{kTraceNames[K], &trace<K>}...};
}

const auto kTraceEntries = trace_entries(std::make_index_sequence<kTraced>{});
const FunctionRegistry kTraceRegistry{kTraceEntries};

// `json` with the function of its k-th node replaced by "trace<k>".
std::string traced(std::string json) {
  const std::string tick = R"("function": "tick")";
  std::size_t k = 0;
  for (std::size_t at = json.find(tick); at != std::string::npos; at = json.find(tick, at), ++k) {
    json.replace(at, tick.size(), fmt::format(R"("function": "{}")", kTraceNames.at(k)));
  }
  return json;
}

// Every node's plan forced to the general walk; whether a node's released task is kept stays (the
// general walk asks it too).
void force_general_walk(ResolveCtx& shared) {
  for (NodeCacheEntry& e : shared.graph_cache->node_cache) {
    WorkerPlan general;
    general.keep_released = e.plan.keep_released;
    e.plan = general;
  }
}

struct Drive {
  HarnessConfig cfg;
  std::size_t frames;
};

// Drives `frames` frames of `json` on one thread and describes each step: the nodes it ran, then
// per slot its generation, in-flight and pending counts, the tasks queued, and every count of
// several decrements a frame as the slot's generation sees it. (A count of one decrement a frame
// is left as it is by the short path, by design: nothing reads it again in the frame.)
std::vector<std::string> drive(const std::string& json, const Drive& d, bool general) {
  auto keeper = std::make_shared<KeepingScheduler>(d.cfg.workers);
  auto scheduler = std::make_shared<SchedulerImpl>(std::shared_ptr<TaskScheduler>(keeper));
  GraphCompiled compiled = compile_test_graph(json, kTraceRegistry, *scheduler);
  EngineParts parts = test_parts(compiled, scheduler, d.cfg.slots, d.frames, 1);
  auto& counter = static_cast<MultiThreadedCounter&>(*parts.dep_counter);
  for (std::size_t k = 0; k < parts.graph_cache.node_cache.size(); ++k) {
    if (parts.graph_cache.node_cache[k].inputs_follow_count) counter.count_exactly(k);
  }
  parts.config.inline_continuation = d.cfg.inline_continuation;
  parts.config.coalesce_cheap_nodes = d.cfg.coalesce_cheap_nodes;
  std::shared_ptr<Engine> state = Engine::create(std::move(parts));
  ResolveCtx& s = *state;
  if (general) force_general_walk(s);

  std::vector<std::string> steps;
  g_ran.clear();
  const auto describe = [&] {
    std::string line = fmt::format("ran {}", fmt::join(g_ran, " "));
    g_ran.clear();
    for (std::size_t slot = 0; slot < s.config.slots; ++slot) {
      const SlotCounters& c = s.slot(slot);
      const std::uint32_t g = c.current_generation();
      line +=
          fmt::format(" | slot {} gen {} in flight {} pending {}", slot, g, c.in_flight.load(), c.pending_tasks.load());
      for (std::size_t k = 0; k < s.graph_cache->node_cache.size(); ++k) {
        const buffers::NodeDependencyEntry& dep = *s.dep_counter->entries()->find(slot, k);
        if (dep.deps_per_group() > 1) line += fmt::format(" n{}:{}", k, dep.remaining(0, g));
      }
    }
    steps.push_back(line + fmt::format(" | queued {}", keeper->kept.size()));
  };

  const std::size_t timing_slot = s.config.slots;
  const auto conditions = s.graph->get_condition_indexes();
  std::vector<std::size_t> assigned;
  for (std::size_t f = 0; f < std::min(d.cfg.slots, d.frames); ++f) {
    const auto a = assign_frame_to_available_slot(s, f);
    EXPECT_TRUE(a) << "no slot for frame " << f;
    if (!a) return steps;
    assigned.push_back(a->slot);
  }
  dispatch_nodes(s, initial_nodes(*s.graph, assigned), ThreadCtx{0, 0, timing_slot, nullptr});
  describe();
  while (s.telemetry->frames_completed.load() < d.frames) {
    if (keeper->run_next()) {
      describe();
      continue;
    }
    bool progressed = false;
    for (std::size_t slot = 0; slot < s.config.slots; ++slot)
      progressed |= complete_slot_frame(s, slot, ThreadCtx{0, 0, timing_slot, &conditions});
    if (!progressed && keeper->kept.empty()) {
      ADD_FAILURE() << "stuck after " << s.telemetry->frames_completed.load() << " frames";
      break;
    }
    describe();
  }
  keeper->kept.clear();
  return steps;
}

TEST(ShortPathDifferential, ReleasesWhatTheGeneralWalkReleasesInTheSameOrderWithTheSameCounts) {
  std::vector<Drive> drives;
  for (const std::size_t workers : {1u, 3u})
    for (const bool inline_continuation : {false, true})
      for (const std::size_t slots : {1u, 2u}) {
        Drive d{{}, 6};
        d.cfg.workers = workers;
        d.cfg.inline_continuation = inline_continuation;
        d.cfg.slots = slots;
        // What a worker keeps then follows the option alone, not the node costs measured.
        d.cfg.coalesce_cheap_nodes = false;
        drives.push_back(d);
      }
  for (const GraphCase& gc : dep_graph_cases()) {
    const std::string json = traced(gc.json);
    for (const Drive& d : drives) {
      SCOPED_TRACE(fmt::format("{}: {} workers, {} slots{}", gc.name, d.cfg.workers, d.cfg.slots,
                               d.cfg.inline_continuation ? ", inline continuation" : ""));
      const std::vector<std::string> chosen = drive(json, d, false);
      const std::vector<std::string> general = drive(json, d, true);
      std::size_t k = 0;
      while (k < chosen.size() && k < general.size() && chosen[k] == general[k]) ++k;
      if (k == chosen.size() && k == general.size()) continue;
      ADD_FAILURE() << "the runs part at step " << k << " of " << chosen.size() << " / " << general.size()
                    << "\n  as chosen:    " << (k < chosen.size() ? chosen[k] : "(ended)")
                    << "\n  general walk: " << (k < general.size() ? general[k] : "(ended)")
                    << (k > 0 ? "\n  step before:  " + chosen[k - 1] : "");
    }
  }
}

// The two runs must differ at all: the dependency cases take the short path where they can.
TEST(ShortPathDifferential, TheCasesTakeTheShortPath) {
  for (const GraphCase& gc : dep_graph_cases()) {
    HarnessConfig cfg;
    cfg.exact_counts = true;
    auto keeper = std::make_shared<KeepingScheduler>(1);
    std::shared_ptr<Engine> state =
        build_state(gc.json, cfg, 1, std::make_shared<SchedulerImpl>(std::shared_ptr<TaskScheduler>(keeper)));
    std::size_t planned = 0;
    for (const NodeCacheEntry& e : state->graph_cache->node_cache) planned += e.plan.release != StepRelease::General;
    EXPECT_GT(planned, 0u) << gc.name;
  }
}

}  // namespace
}  // namespace quarn_core::runtime::testing
