#pragma once
// Per-worker hook: called on every pool or custom worker thread when it starts (before it takes
// any task) and when it ends. The program itself installs none.

#include <cstddef>

namespace quarn_core {

class WorkerHook {
 public:
  virtual ~WorkerHook() = default;
  virtual void on_worker_start(std::size_t worker_index) = 0;
  virtual void on_worker_exit(std::size_t worker_index) = 0;
};

}  // namespace quarn_core
