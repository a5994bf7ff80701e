#pragma once
// The run's telemetry: the timing front, the task recorder and the run's counters.

#include "base/spin.hpp"
#include "runtime/state/types.hpp"

#include <atomic>
#include <cstddef>
#include <memory>

namespace quarn_core {
class AsyncRecorder;
namespace time_buffer {
class TimeBufferManager;
}
}  // namespace quarn_core

namespace quarn_core::runtime {

struct Telemetry {
  // The release order: the timing front, the recorder, the counters.
  ~Telemetry();

  std::shared_ptr<time_buffer::TimeBufferManager> timing;
  std::shared_ptr<AsyncRecorder> recorder;
  Instant start{};
  alignas(base::kCacheLine) std::atomic<std::size_t> jobs_recorded{0};
  alignas(base::kCacheLine) std::atomic<std::size_t> frames_completed{0};
};

}  // namespace quarn_core::runtime
