#pragma once
// Test support: a pluggable scheduler front with a fixed core split (one system thread, no
// receiver thread, `workers` workers) that runs nothing. Tests derive from it to keep the tasks
// they are given and run them when they choose.

#include "sched/scheduler.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace quarn_core::runtime::testing {

class StubScheduler : public TaskScheduler {
 public:
  explicit StubScheduler(std::size_t workers = 1) : workers_(workers) {}
  void spawn(std::uint8_t, NodeTaskClosure) override {}
  void spawn_in_group(std::size_t, std::uint8_t, NodeTaskClosure) override {}
  std::size_t get_affinity_group(std::optional<std::pair<std::size_t, std::size_t>>) const override { return 0; }
  std::size_t num_workers() const override { return workers_; }
  std::size_t system_core_start() const override { return 0; }
  std::size_t system_threads() const override { return 1; }
  std::size_t receiver_core_start() const override { return 0; }
  std::size_t receiver_threads() const override { return 0; }
  void write_record(std::string_view) override {}
  std::optional<std::size_t> main_core() const override { return std::nullopt; }

 private:
  std::size_t workers_;
};

}  // namespace quarn_core::runtime::testing
