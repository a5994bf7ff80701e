#pragma once
// The x86-64 time-stamp counter: reading it, calibrating its frequency once per process
// (`RDTSC_FREQ_GHZ`), and turning cycle counts into nanoseconds.
//
// The calibration compares the counter against the real-time clock around a fixed busy loop.
// It does not trust the CPUID feature bit (some virtual machines clear it while RDTSCP works);
// instead it executes RDTSCP once under a temporary SIGILL handler, so a processor that really
// lacks the instruction ends in a clear fatal error rather than a killed process. It takes the
// median of a few measurements, so that one preemption on a busy machine neither fails the run
// nor skews every duration of it.

#include <x86intrin.h>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>

namespace quarn_core {

// One RDTSCP: EDX:EAX as a 64-bit value; the processor id in ECX is discarded. No fences.
inline std::uint64_t read_rdtscp() noexcept {
  unsigned int aux = 0;
  return __rdtscp(&aux);
}

// One RDTSC: the counter without waiting for earlier instructions to complete. For a stamp that
// opens a measured interval: RDTSCP reads no later than the instructions before it complete and
// lets later ones begin before it reads, so RDTSC reads at the same point or earlier; an interval
// opened with it and closed with RDTSCP holds at least what one opened with RDTSCP holds, and
// saves RDTSCP's wait (about 10 ns a task on the worker step).
inline std::uint64_t read_rdtsc_open() noexcept { return __rdtsc(); }

// Value the calibration busy loop produces from the start value 5.
inline constexpr std::uint64_t kCalibrationLoopResult = 0xBC78B44360FE74C0ULL;
inline constexpr std::uint64_t kCalibrationLoopIterations = 1'000'000;
// Measurements per calibration; the median is taken.
inline constexpr int kCalibrationRuns = 5;

// The busy loop timed by the calibration: for i in 0..iterations, x = (i mod x + 1) * (x + i),
// wrapping, the remainder taken with x from before the iteration.
std::uint64_t calibration_busy_loop(std::uint64_t start, std::uint64_t iterations = kCalibrationLoopIterations);

// The clocks and counter one calibration reads. The real ones read CLOCK_REALTIME and RDTSCP;
// tests inject scripted readers.
struct CalibrationReaders {
  std::function<timespec()> wall_clock;
  std::function<std::uint64_t()> counter;
  // Executes the counter instruction once; a SIGILL raised inside it is caught and reported.
  void (*probe)() = nullptr;
};

CalibrationReaders real_calibration_readers();

// Runs `probe` under a temporary SIGILL handler; false when it trapped. The caller must be the
// only thread doing this (the calibration holds its lock).
bool runs_without_illegal_instruction(void (*probe)());

// One measurement: cycles per nanosecond over the busy loop, in exactly this order: wall clock,
// counter, loop, wall clock, counter. Fatal "Error in RDTSC freq measurement" when the loop
// result is wrong. The frequency is returned unchecked (it may be NaN, infinite or negative).
double measure_rdtsc_freq_once(const CalibrationReaders& readers);

// The median of `kCalibrationRuns` measurements, accepted when 1.0 <= f <= 4.0; otherwise the
// fatal error "Invalid RDTSC frequency {:.2}". A probe that traps is the fatal error
// "RDTSCP instruction is not supported on this processor".
double measure_rdtsc_freq(const CalibrationReaders& readers);
double measure_rdtsc_freq();

// The process-wide calibrated frequency in cycles per nanosecond, initialised on first use.
// Exactly one thread measures; concurrent first readers wait; later reads are one atomic load.
// A failed measurement leaves it empty (the fatal error propagates to the reader).
class RdtscFrequency {
 public:
  using Measure = double (*)();
  constexpr RdtscFrequency() noexcept = default;
  constexpr explicit RdtscFrequency(Measure measure) noexcept : measure_(measure) {}
  RdtscFrequency(const RdtscFrequency&) = delete;
  RdtscFrequency& operator=(const RdtscFrequency&) = delete;

  double get() {
    const double value = value_.load(std::memory_order_acquire);
    if (value != 0.0) [[likely]]
      return value;
    return initialise();
  }
  // The value if calibrated, else 0.0; never measures.
  double peek() const noexcept { return value_.load(std::memory_order_acquire); }

 private:
  double initialise();

  Measure measure_ = nullptr;  // nullptr: the real calibration
  std::atomic<double> value_{0.0};
  std::mutex mutex_;
};

inline RdtscFrequency RDTSC_FREQ_GHZ;

// Float to unsigned 64-bit with saturation: NaN and negatives give 0, values at or above 2^64
// give 2^64 - 1, others truncate toward zero.
constexpr std::uint64_t saturating_f64_to_u64(double value) noexcept {
  if (!(value > 0.0)) return 0;
  if (value >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(value);
}

inline std::uint64_t cycles_to_nanos_at(std::uint64_t cycles, double freq_ghz) noexcept {
  return saturating_f64_to_u64(static_cast<double>(cycles) / freq_ghz);
}

// Cycle count to whole nanoseconds with the process's calibrated frequency (calibrating on first
// use). Called once per timed task.
inline std::uint64_t cycles_to_nanos(std::uint64_t cycles) { return cycles_to_nanos_at(cycles, RDTSC_FREQ_GHZ.get()); }

}  // namespace quarn_core
