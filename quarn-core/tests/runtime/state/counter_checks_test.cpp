// The runtime's counter checks (runtime/state/counter_checks.hpp) in the checked copy of the
// library: a count taken below 0 or raised past its bound ends the process at once, with the
// counter, its slot and frame (or node and generation) and the change that broke it; the changes
// a run makes stay quiet. Each case ends a child process (a death test): the checks end the
// process the way a fatal error on a worker does.

#include "../slot_fixture.hpp"

#include "runtime/slots/slot_account.hpp"
#include "runtime/state/counter_checks.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quarn_core::runtime::testing::slots {
namespace {

static_assert(kCounterChecks, "this test links the checked copy of the library (CMakeLists.txt)");

// A -> C <- B, each one instance: C counts two decrements a frame, exactly.
std::string join_graph() {
  return graph_of({tick_node(0, "A", 1), tick_node(1, "B", 1), tick_node(2, "C", 1, res_of("A", "0") + res_of("B", "0"))});
}

// A state whose slot 0 holds frame 0 with A's and B's tasks dispatched (in flight 2, kept unrun);
// C's count is exact, as a run makes the counts of nodes whose inputs follow them.
struct Running {
  Stepper st{join_graph(), {}};
  Running() {
    static_cast<MultiThreadedCounter&>(*st.s().dep_counter).count_exactly(2);
    st.assign_initial();
  }
  SlotCounters& c() { return st.slot(0); }
  buffers::NodeDependencyEntry& entry_of_c() { return *st.s().dep_counter->entries()->find(0, 2); }
};

struct Case {
  std::string name;
  std::function<void(Running&)> fault;
  std::string message;  // a regular expression
};

TEST(CounterChecks, ACountTakenBelowZeroEndsTheProcessNamingTheCounterAndItsPlace) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<Case> cases = {
      {"a resolution gives back a unit too many",
       [](Running& r) { finish_in_flight(r.st.s(), 0, 3); },
       "counter fault: in-flight count of slot 0 frame 0: 2 less 3 goes below 0"},
      {"a worker gives back carried units twice",
       [](Running& r) {
         (void)give_back_in_flight(r.c(), 2);
         (void)give_back_in_flight(r.c(), 2);
       },
       "counter fault: in-flight count of slot 0 frame 0: 0 less 2 goes below 0"},
      {"a hold let go that was never taken",
       [](Running& r) { unhold_slot(r.c()); },
       "counter fault: hold count of slot 0 frame 0: 0 less 1 goes below 0"},
      {"a completion counted off the pending tasks twice",
       [](Running& r) {
         count_pending_done(r.c(), 1);
         count_pending_done(r.c(), 1);
       },
       "counter fault: pending tasks of slot 0 frame 0: 0 less 1 goes below 0"},
      {"an exact dependency count stepped once too often",
       [](Running& r) {
         const std::uint32_t g = r.c().current_generation();
         for (int i = 0; i < 3; ++i) (void)r.entry_of_c().step_single(g, 1);
       },
       "counter fault: exact dependency count of slot 0 node 2 generation 1: 0 less 1 goes below 0"},
      {"a gathered step of two applied on top of both decrements",
       [](Running& r) {
         const std::uint32_t g = r.c().current_generation();
         (void)r.entry_of_c().step_single(g, 2);
         (void)r.entry_of_c().step_single(g, 2);
       },
       "counter fault: exact dependency count of slot 0 node 2 generation 1: 0 less 2 goes below 0"},
  };
  {
    // Where each case starts.
    Running r;
    ASSERT_EQ(r.c().in_flight.load(), 2u);
    ASSERT_EQ(r.c().processing_count.load(), 0u);
    ASSERT_EQ(r.c().pending_tasks.load(), 1u);  // C; the initial nodes are in no pending total
    ASSERT_TRUE(r.entry_of_c().exact());
  }
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EXIT(
        {
          Running r;
          k.fault(r);
        },
        ::testing::ExitedWithCode(base::kFatalExitStatus), k.message);
  }
}

// What a frame does to the same counters: every unit, completion and decrement once, a count
// that is not exact taken past 0 (its protocol allows it): nothing is reported.
TEST(CounterChecks, AFrameRunToItsEndPassesEveryCheck) {
  Running r;
  r.st.drain();
  r.st.check();
  EXPECT_EQ(r.st.s().telemetry->frames_completed.load(), 1u);
  EXPECT_EQ(PROBE.runs_of(2, 0), 1u);
  // A fresh entry, not marked exact: the words of conditions and targets may be stepped past 0.
  buffers::NodeDependencyEntry plain(r.st.s().graph->nodes[2], 2);
  ASSERT_FALSE(plain.exact());
  for (int i = 0; i < 4; ++i) (void)plain.step_single(7, 1);
  EXPECT_EQ(plain.remaining(0, 7), 0u);
}

}  // namespace
}  // namespace quarn_core::runtime::testing::slots
