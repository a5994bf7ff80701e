#pragma once
// Test support: a scheduler that keeps every task it is given, so that a test runs them one at a
// time on its own thread, in the order it chooses (oldest first with `run_next`).

#include "stub_scheduler.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

namespace quarn_core::runtime::testing {

class KeepingScheduler final : public StubScheduler {
 public:
  explicit KeepingScheduler(std::size_t workers) : StubScheduler(workers) {}
  struct Kept {
    std::uint8_t priority;
    std::size_t group;
    NodeTaskClosure task;
  };
  void spawn(std::uint8_t priority, NodeTaskClosure task) override { kept.push_back({priority, 0, std::move(task)}); }
  void spawn_in_group(std::size_t group, std::uint8_t priority, NodeTaskClosure task) override {
    kept.push_back({priority, group, std::move(task)});
  }
  std::size_t get_affinity_group(std::optional<std::pair<std::size_t, std::size_t>> spec) const override {
    return spec ? spec->first + 10 : 0;
  }

  // Runs the oldest task kept; false when none is left.
  bool run_next() {
    if (kept.empty()) return false;
    NodeTaskClosure task = std::move(kept.front().task);
    kept.pop_front();
    std::move(task)();
    return true;
  }

  std::deque<Kept> kept;
};

}  // namespace quarn_core::runtime::testing
