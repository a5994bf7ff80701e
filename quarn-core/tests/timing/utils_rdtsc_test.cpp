/*
 * Tests the counter-frequency calibration and the timestamp arithmetic built on it. Calibration
 * runs through CalibrationReaders, whose wall clock, counter and probe the tests replace with
 * scripted functions. This lets measure_rdtsc_freq be fed chosen elapsed times and cycle counts,
 * and its read order be logged. Failures surface as FatalError and are compared by exact message
 * through fatal_text. RdtscFrequency is tested for measuring once and caching, the saturating
 * conversions for edge values, and TimeStamp for borrowing, clamping and mixed kinds; one live
 * test calibrates the machine's real counter.
 */
#include "timing/utils_rdtsc.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <limits>
#include <string>
#include <vector>

#include <quarn_testing/thrown.hpp>
#include "base/fatal.hpp"
#include "timing/time_buffer/buffer.hpp"

namespace quarn_core {
namespace {

using base::FatalError;
using time_buffer::Duration;
using time_buffer::TimeStamp;

// Runs body and returns the message of the FatalError it throws, so fatal paths are checked by
// their exact text.
std::string fatal_text(const std::function<void()>& body) { return quarn_testing::message_thrown<FatalError>(body); }

TEST(CalibrationBusyLoop, ProducesTheKnownValueFromFive) {
  EXPECT_EQ(calibration_busy_loop(5), kCalibrationLoopResult);
  // With a second argument of 0, the input 5 comes back unchanged.
  EXPECT_EQ(calibration_busy_loop(5, 0), 5u);
}

// Scripted readers: measurement k sees an elapsed time and a cycle count chosen by the test,
// and every read is logged in order.
struct ScriptedClock {
  // One measurement: nanoseconds between its two clock reads and cycles between its two counter
  // reads; cycles / elapsed_ns is the frequency in GHz that the run should yield.
  struct Run {
    std::int64_t elapsed_ns;
    std::uint64_t cycles;
  };
  std::vector<Run> runs;
  std::string reads;
  std::size_t clock_reads = 0;
  std::size_t counter_reads = 0;

  CalibrationReaders readers() {
    CalibrationReaders r;
    r.wall_clock = [this] {
      // Reads come in pairs: an even count starts run clock_reads / 2, and the following odd count
      // ends it, adding that run's elapsed_ns.
      const std::size_t run = clock_reads / 2;
      const bool second = clock_reads % 2 == 1;
      ++clock_reads;
      reads.push_back('w');
      // Start each run near a second boundary so that the nanosecond part borrows.
      timespec ts{};
      // Example: run 0 starts at 99 s + 999,999,700 ns; with elapsed_ns 1000 it ends at 100 s +
      // 700 ns, so subtracting the nanosecond parts needs a borrow of one second.
      const std::int64_t base_ns = 1'000'000'000LL * static_cast<std::int64_t>(100 + run) - 300;
      const std::int64_t at = base_ns + (second ? runs.at(run).elapsed_ns : 0);
      ts.tv_sec = at / 1'000'000'000;
      ts.tv_nsec = at % 1'000'000'000;
      return ts;
    };
    r.counter = [this] {
      const std::size_t run = counter_reads / 2;
      const bool second = counter_reads % 2 == 1;
      ++counter_reads;
      reads.push_back('c');
      // Near the top of the range, so that the difference wraps.
      const std::uint64_t base = UINT64_MAX - 50;
      // Example: 2500 cycles give an end of 2449 after wrapping, and end minus start in unsigned
      // arithmetic is still 2500.
      return base + (second ? runs.at(run).cycles : 0);
    };
    // With a null probe the measurements still run, as the bounds test below relies on.
    r.probe = nullptr;
    return r;
  }
};

// 1000 ns paired with ghz × 1000 cycles, rounded; e.g. 2.5 gives 2500 cycles, a ratio of 2.5.
ScriptedClock::Run at_ghz(double ghz) { return {1000, static_cast<std::uint64_t>(std::llround(ghz * 1000))}; }

TEST(Calibration, MedianOfTheMeasurementsIsCheckedAgainstTheBounds) {
  // 0 cycles over 0 ns gives a NaN ratio; 2000 cycles over 0 ns gives an infinite one.
  const ScriptedClock::Run nan_run{0, 0};
  const ScriptedClock::Run inf_run{0, 2000};
  struct Case {
    const char* name;
    std::vector<ScriptedClock::Run> runs;
    double expected;  // 0: a fatal error
    std::string message;
  };
  // Five runs each, and the median decides. E.g. 2.5, 9.0, 2.5, 0.1, 2.5 has median 2.5; three 4.7
  // and two 2.0 have median 4.7, reported as 4.70. The bounds 1.0 and 4.0 are inclusive.
  const std::vector<Case> cases = {
      {"steady", {at_ghz(2.5), at_ghz(2.5), at_ghz(2.5), at_ghz(2.5), at_ghz(2.5)}, 2.5, ""},
      {"lower bound", {at_ghz(1.0), at_ghz(1.0), at_ghz(1.0), at_ghz(1.0), at_ghz(1.0)}, 1.0, ""},
      {"upper bound", {at_ghz(4.0), at_ghz(4.0), at_ghz(4.0), at_ghz(4.0), at_ghz(4.0)}, 4.0, ""},
      {"one preempted run and one outlier", {at_ghz(2.5), at_ghz(9.0), at_ghz(2.5), at_ghz(0.1), at_ghz(2.5)}, 2.5, ""},
      {"too low",
       {at_ghz(0.99), at_ghz(0.99), at_ghz(0.99), at_ghz(0.99), at_ghz(0.99)},
       0,
       "Invalid RDTSC frequency 0.99"},
      {"too high",
       {at_ghz(4.01), at_ghz(4.01), at_ghz(4.01), at_ghz(4.01), at_ghz(4.01)},
       0,
       "Invalid RDTSC frequency 4.01"},
      {"two decimals",
       {at_ghz(4.7), at_ghz(4.7), at_ghz(4.7), at_ghz(2.0), at_ghz(2.0)},
       0,
       "Invalid RDTSC frequency 4.70"},
      {"not a number", {nan_run, nan_run, nan_run, nan_run, nan_run}, 0, "Invalid RDTSC frequency NaN"},
      {"mostly not a number", {nan_run, at_ghz(2.0), nan_run, nan_run, at_ghz(2.0)}, 0, "Invalid RDTSC frequency NaN"},
      {"infinite", {inf_run, inf_run, inf_run, inf_run, inf_run}, 0, "Invalid RDTSC frequency inf"},
      {"one run without elapsed time", {inf_run, at_ghz(3.0), at_ghz(3.0), nan_run, at_ghz(3.0)}, 3.0, ""},
      {"clock going backwards",
       {{-1000, 2000}, {-1000, 2000}, {-1000, 2000}, at_ghz(2.0), at_ghz(2.0)},
       0,
       "Invalid RDTSC frequency -2.00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh clock per case, so run indexes and the read log start from zero.
    ScriptedClock clock{c.runs, {}, 0, 0};
    if (c.expected != 0) {
      EXPECT_DOUBLE_EQ(measure_rdtsc_freq(clock.readers()), c.expected);
    } else {
      EXPECT_EQ(fatal_text([&] { (void)measure_rdtsc_freq(clock.readers()); }), c.message);
    }
    // All five measurements are taken even when the median is then rejected.
    EXPECT_EQ(clock.reads, "wcwcwcwcwcwcwcwcwcwc") << "clock before counter, twice per measurement";
  }
}

void benign_probe() {}
// The tests expect runs_without_illegal_instruction to report this probe as failing, and to keep
// doing so on repeated calls.
[[noreturn]] void trapping_probe() { __builtin_trap(); }

TEST(Calibration, AnInstructionThatTrapsIsAClearFatalErrorNotASignal) {
  // The SIGILL disposition before any probing, compared at the end to show probing leaves it as it
  // was.
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGILL, nullptr, &before), 0);

  EXPECT_TRUE(runs_without_illegal_instruction(benign_probe));
  EXPECT_FALSE(runs_without_illegal_instruction(trapping_probe));
  EXPECT_FALSE(runs_without_illegal_instruction(trapping_probe)) << "the handler works more than once";

  ScriptedClock clock{{at_ghz(2.0), at_ghz(2.0), at_ghz(2.0), at_ghz(2.0), at_ghz(2.0)}, {}, 0, 0};
  CalibrationReaders readers = clock.readers();
  readers.probe = trapping_probe;
  EXPECT_EQ(fatal_text([&] { (void)measure_rdtsc_freq(readers); }),
            "RDTSCP instruction is not supported on this processor");
  // A failed probe ends calibration before any clock or counter read.
  EXPECT_EQ(clock.reads, "") << "no measurement after a failed probe";

  readers.probe = benign_probe;
  // The same readers work once the probe passes; the clock's counts are still zero because nothing
  // was read.
  EXPECT_DOUBLE_EQ(measure_rdtsc_freq(readers), 2.0);

  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGILL, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler) << "the previous SIGILL disposition is restored";
}

int g_measure_calls = 0;
bool g_measure_fails = false;
double counting_measure() {
  ++g_measure_calls;
  if (g_measure_fails) base::fatal("Invalid RDTSC frequency 9.00");
  // The n-th call returns 2.25 + n; the failing first call counts as 1, so the first successful
  // get returns 4.25.
  return 2.25 + g_measure_calls;  // a second measurement would show as a different value
}

TEST(RdtscFrequencyCell, MeasuresOnceAndAFailureLeavesItEmpty) {
  g_measure_calls = 0;
  g_measure_fails = true;
  RdtscFrequency cell(counting_measure);
  EXPECT_EQ(cell.peek(), 0.0);
  EXPECT_EQ(fatal_text([&] { (void)cell.get(); }), "Invalid RDTSC frequency 9.00");
  EXPECT_EQ(cell.peek(), 0.0);

  g_measure_fails = false;
  EXPECT_DOUBLE_EQ(cell.get(), 4.25);
  EXPECT_DOUBLE_EQ(cell.get(), 4.25);
  EXPECT_DOUBLE_EQ(cell.peek(), 4.25);
  // Two calls in all: the failure left the cell empty so get measured again, and the success was
  // then cached.
  EXPECT_EQ(g_measure_calls, 2);
}

TEST(SaturatingConversion, FloatToUnsignedAndCyclesToNanos) {
  struct Case {
    double value;
    std::uint64_t expected;
  };
  // NaN, zeros and negatives give 0; values at or above 2^64 give UINT64_MAX; fractions truncate,
  // 2.9 to 2.
  const Case cases[] = {
      {0.0, 0},
      {-1.0, 0},
      {-0.0, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {std::numeric_limits<double>::infinity(), UINT64_MAX},
      {-std::numeric_limits<double>::infinity(), 0},
      {2.9, 2},
      {18446744073709549568.0, 18446744073709549568ULL},  // largest double below 2^64
      {18446744073709551616.0, UINT64_MAX},               // 2^64
      {1e30, UINT64_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(saturating_f64_to_u64(c.value), c.expected) << c.value;
  }
  // Cycles divided by GHz: 1000 cycles at 2.0 GHz are 500 ns; 3 cycles at 2.0 GHz are 1.5 ns,
  // truncated to 1.
  EXPECT_EQ(cycles_to_nanos_at(1000, 2.0), 500u);
  EXPECT_EQ(cycles_to_nanos_at(3, 2.0), 1u) << "truncated toward zero";
  EXPECT_EQ(cycles_to_nanos_at(0, 2.0), 0u);
  EXPECT_EQ(cycles_to_nanos_at(UINT64_MAX, 1e-9), UINT64_MAX) << "saturates instead of wrapping";
  // A NaN frequency yields 0, as a NaN value does in the cast cases above.
  EXPECT_EQ(cycles_to_nanos_at(5, std::numeric_limits<double>::quiet_NaN()), 0u);
}

TEST(TimeStampDuration, InstantsSubtractAndNeverGoNegative) {
  struct Case {
    TimeStamp later, earlier;
    std::uint64_t secs;
    std::uint32_t nanos;
  };
  // (2, 100) minus (1, 999,999,900) borrows a second, giving 200 ns; a "later" that is earlier
  // gives zero; (0, 5) minus (-1, 999,999,999) is 6 ns; INT64_MAX minus INT64_MIN seconds is
  // exactly UINT64_MAX seconds.
  const Case cases[] = {
      {TimeStamp::instant(5, 0), TimeStamp::instant(5, 0), 0, 0},
      {TimeStamp::instant(2, 100), TimeStamp::instant(1, 999'999'900), 0, 200},
      {TimeStamp::instant(3, 500'000'000), TimeStamp::instant(1, 0), 2, 500'000'000},
      {TimeStamp::instant(1, 0), TimeStamp::instant(2, 0), 0, 0},
      {TimeStamp::instant(1, 999'999'999), TimeStamp::instant(2, 0), 0, 0},
      {TimeStamp::instant(0, 5), TimeStamp::instant(-1, 999'999'999), 0, 6},
      {TimeStamp::instant(INT64_MAX, 999'999'999), TimeStamp::instant(INT64_MIN, 0), UINT64_MAX, 999'999'999},
  };
  for (const Case& c : cases) {
    const Duration d = c.later.duration_since(c.earlier);
    EXPECT_EQ(d.secs, c.secs);
    EXPECT_EQ(d.nanos, c.nanos);
    // The task path's whole nanoseconds: the same, saturated at 2^64 - 1.
    const unsigned __int128 ns = d.as_nanos();
    // In the widest case the 128-bit total exceeds 2^64 - 1, so nanos_since must saturate there.
    EXPECT_EQ(c.later.nanos_since(c.earlier), ns > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(ns));
  }
}

TEST(TimeStampDuration, MixedKindsAreFatalInEitherOrder) {
  const TimeStamp instant = TimeStamp::instant(1, 0);
  const TimeStamp counter = TimeStamp::rdtsc(1);
  // Both orders are checked, so the kind check cannot depend on which side is the receiver.
  EXPECT_EQ(fatal_text([&] { (void)instant.duration_since(counter); }), "Cannot mix Instant and Rdtsc timing methods");
  EXPECT_EQ(fatal_text([&] { (void)counter.duration_since(instant); }), "Cannot mix Instant and Rdtsc timing methods");
}

// Calibrates the real counter of this machine: the only test that does.
TEST(TimeStampLive, CounterAndClockMeasureTheSameSpanWithinGenerousBounds) {
  const double ghz = RDTSC_FREQ_GHZ.get();
  EXPECT_GE(ghz, 1.0);
  EXPECT_LE(ghz, 4.0);
  // Exact equality: the cell returns its cached first value.
  EXPECT_EQ(RDTSC_FREQ_GHZ.get(), ghz) << "later reads return the first value";

  // A counter reading of 100 taken as later than 200 clamps to an empty Duration rather than
  // wrapping.
  EXPECT_EQ(TimeStamp::rdtsc(100).duration_since(TimeStamp::rdtsc(200)), Duration{}) << "counter going back";

  const TimeStamp c0 = TimeStamp::now(true);
  const TimeStamp i0 = TimeStamp::now(false);
  EXPECT_EQ(c0.kind(), TimeStamp::Kind::Rdtsc);
  EXPECT_EQ(i0.kind(), TimeStamp::Kind::Instant);
  Duration spun{};
  while (spun < Duration::from_nanos(2'000'000)) spun = TimeStamp::now(false).duration_since(i0);
  const Duration counted = TimeStamp::now(true).duration_since(c0);
  EXPECT_GE(counted.as_nanos(), 1'000'000u);
  EXPECT_LE(counted.as_nanos(), 10'000'000'000u);
}

}  // namespace
}  // namespace quarn_core
