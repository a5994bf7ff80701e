#pragma once
// A chaos mode for the runtime's race points: with QUARN_RACE_CHAOS set to a seed in the
// environment, a test program that includes this header runs every test with a hook at every race
// point (runtime/state/race_points.hpp) that, at random, does nothing, yields the core, or sleeps
// for up to 200 µs (one point in 200 for up to 5 ms). Each thread draws from its own generator,
// seeded from the seed and its order of arrival. A test that installs its own hook replaces this
// one for its run (and removes it after), so the mode is meant for the end-to-end and stress tests
// that install none. Builds without race points (release) run unchanged; the mode reports so once.
//
// The loops that use it: run a test program again and again with the seed changed each time and
// look for a wedge (the tests' watchdogs abort with what they counted).

#include "runtime/state/race_points.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

namespace quarn_testing {

class RaceChaos : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* seed = std::getenv("QUARN_RACE_CHAOS");
    if (seed == nullptr || *seed == '\0') return;
    seed_.store(std::strtoull(seed, nullptr, 10), std::memory_order_relaxed);
    if constexpr (!QUARN_RACE_HOOKS) {
      std::fprintf(stderr, "race chaos: this build has no race points; running without it\n");
      return;
    }
    std::fprintf(stderr, "race chaos: seed %s\n", seed);
    quarn_core::base::TestHook<quarn_core::runtime::RacePoint>::install(&at);
  }
  void TearDown() override { quarn_core::base::TestHook<quarn_core::runtime::RacePoint>::install(nullptr); }

 private:
  static void at(quarn_core::runtime::RacePoint) {
    thread_local std::minstd_rand rng(static_cast<std::uint32_t>(seed_.load(std::memory_order_relaxed) * 2654435761u +
                                                                 arrivals_.fetch_add(1, std::memory_order_relaxed)));
    const std::uint32_t r = rng() % 1000;
    if (r < 500) return;
    if (r < 850) {
      std::this_thread::yield();
      return;
    }
    // Now and then long enough to outlast a resolution thread's nap or a receiver's poll.
    const std::uint32_t most = r < 995 ? 200 : 5000;
    std::this_thread::sleep_for(std::chrono::microseconds(1 + rng() % most));
  }

  static inline std::atomic<std::uint64_t> seed_{0};
  static inline std::atomic<std::uint32_t> arrivals_{0};
};

inline ::testing::Environment* const kRaceChaos = ::testing::AddGlobalTestEnvironment(new RaceChaos);

}  // namespace quarn_testing
