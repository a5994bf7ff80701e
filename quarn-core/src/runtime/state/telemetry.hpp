#pragma once
// The run's telemetry: the timing front, the task recorder and the run's counters.

#include "base/spin.hpp"
#include "runtime/state/types.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace quarn_core {
class AsyncRecorder;
namespace time_buffer {
class TimeBufferManager;
}
}  // namespace quarn_core

namespace quarn_core::runtime {

// Told when a slot is given a frame and when the slot completes it, for measurement (the
// benchmarks time every frame from one call to the other). A slot's calls come one after the
// other, on the thread that gives or completes its frame, inside that step: they must be quick
// and must not call into the run. Set before the run starts; it stays until the run has ended.
class FrameObserver {
 public:
  virtual void given(std::size_t slot, std::uint64_t frame) noexcept = 0;
  virtual void completed(std::size_t slot, std::uint64_t frame) noexcept = 0;

 protected:
  FrameObserver() = default;
  FrameObserver(const FrameObserver&) = default;
  FrameObserver& operator=(const FrameObserver&) = default;
  ~FrameObserver() = default;
};

struct Telemetry {
  // The release order: the timing front, the recorder, the counters.
  ~Telemetry();

  std::shared_ptr<time_buffer::TimeBufferManager> timing;
  std::shared_ptr<AsyncRecorder> recorder;
  Instant start{};
  // None unless a measurement sets one: read once per frame given and once per frame completed.
  std::atomic<FrameObserver*> frame_observer{nullptr};
  alignas(base::kCacheLine) std::atomic<std::size_t> jobs_recorded{0};
  alignas(base::kCacheLine) std::atomic<std::size_t> frames_completed{0};
};

}  // namespace quarn_core::runtime
