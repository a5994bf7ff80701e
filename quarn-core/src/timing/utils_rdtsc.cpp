#include "timing/utils_rdtsc.hpp"

#include <quarn_types/text_forms.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <csignal>

#include "base/fatal.hpp"

namespace quarn_core {

std::uint64_t calibration_busy_loop(std::uint64_t start, std::uint64_t iterations) {
  std::uint64_t x = start;
  // Keeps the compiler from folding the loop into its known result or moving it out from
  // between the clock reads: its run time is what the calibration measures.
  asm volatile("" : "+r"(x)::"memory");
  for (std::uint64_t i = 0; i < iterations; ++i) {
    x = (i % x + 1) * (x + i);
  }
  asm volatile("" : "+r"(x)::"memory");
  return x;
}

namespace {

timespec read_realtime() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

void probe_rdtscp() { (void)read_rdtscp(); }

sigjmp_buf g_probe_jump;

extern "C" void on_probe_sigill(int) { siglongjmp(g_probe_jump, 1); }

// Orders the measured frequencies with NaN after every number, so that std::sort gets a strict
// weak order and a majority of NaN measurements yields a NaN median.
bool frequency_less(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

}  // namespace

CalibrationReaders real_calibration_readers() { return CalibrationReaders{read_realtime, read_rdtscp, probe_rdtscp}; }

bool runs_without_illegal_instruction(void (*probe)()) {
  static std::mutex probe_mutex;
  std::lock_guard lock(probe_mutex);

  struct sigaction action {};
  action.sa_handler = on_probe_sigill;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_NODEFER;
  struct sigaction previous {};
  if (::sigaction(SIGILL, &action, &previous) != 0) {
    probe();  // cannot guard it; let it run as is
    return true;
  }
  // SIGILL may be blocked in this thread; it must be deliverable while the probe runs.
  sigset_t ill, old_mask;
  sigemptyset(&ill);
  sigaddset(&ill, SIGILL);
  ::pthread_sigmask(SIG_UNBLOCK, &ill, &old_mask);

  // volatile: it is read after a siglongjmp back here.
  volatile bool ok = true;
  if (sigsetjmp(g_probe_jump, 1) == 0) {
    probe();
  } else {
    ok = false;
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGILL, &previous, nullptr);
  return ok;
}

double measure_rdtsc_freq_once(const CalibrationReaders& readers) {
  const timespec t0 = readers.wall_clock();
  const std::uint64_t c0 = readers.counter();
  const std::uint64_t x = calibration_busy_loop(5);
  if (x != kCalibrationLoopResult) base::fatal("Error in RDTSC freq measurement");
  const timespec t1 = readers.wall_clock();
  const std::uint64_t c1 = readers.counter();

  // Wrapping arithmetic: injected or broken clocks must not cause signed overflow.
  const auto secs = static_cast<std::uint64_t>(t1.tv_sec) - static_cast<std::uint64_t>(t0.tv_sec);
  const auto nanos = static_cast<std::uint64_t>(t1.tv_nsec) - static_cast<std::uint64_t>(t0.tv_nsec);
  const auto elapsed = static_cast<std::int64_t>(secs * 1'000'000'000ULL + nanos);
  const std::uint64_t cycles = c1 - c0;
  return static_cast<double>(cycles) / static_cast<double>(elapsed);
}

double measure_rdtsc_freq(const CalibrationReaders& readers) {
  if (readers.probe != nullptr && !runs_without_illegal_instruction(readers.probe)) {
    base::fatal("RDTSCP instruction is not supported on this processor");
  }
  std::array<double, kCalibrationRuns> runs{};
  for (double& run : runs) run = measure_rdtsc_freq_once(readers);
  std::sort(runs.begin(), runs.end(), frequency_less);
  const double frequency = runs[runs.size() / 2];
  if (!(frequency >= 1.0 && frequency <= 4.0)) {
    base::fatal("Invalid RDTSC frequency {}", quarn_types::fixed_decimals(frequency, 2));
  }
  return frequency;
}

double measure_rdtsc_freq() { return measure_rdtsc_freq(real_calibration_readers()); }

double RdtscFrequency::initialise() {
  std::lock_guard lock(mutex_);
  double value = value_.load(std::memory_order_relaxed);
  if (value != 0.0) return value;
  value = measure_ != nullptr ? measure_() : measure_rdtsc_freq();
  value_.store(value, std::memory_order_release);
  return value;
}

}  // namespace quarn_core
