/*
 * Test helpers that drive a TimeBuffer through its own start, add and finish calls with fixed
 * timestamps, so every duration in the store is exact.
 */
#pragma once
// Builds timing stores for tests through the store's own operations.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <quarn_testing/thrown.hpp>
#include "base/fatal.hpp"
#include "timing/time_buffer/buffer.hpp"

namespace quarn_core::time_buffer::testing {

struct Entry {
  std::string name;
  std::uint64_t worker;
  std::uint64_t nanos;
};

// Splits nanoseconds into whole seconds and the remainder, e.g. 1,000,002,000 becomes 1 s and 2000
// ns.
inline TimeStamp at_ns(std::uint64_t ns) {
  return TimeStamp::instant(static_cast<std::int64_t>(ns / 1'000'000'000),
                            static_cast<std::uint32_t>(ns % 1'000'000'000));
}

inline constexpr std::uint64_t kRuntime = RUNTIME_WORKER_ID;
inline constexpr std::uint64_t us(std::uint64_t micros) { return micros * 1000; }

// One measured frame: start, entries, finish after `duration_ns`.
inline SlotStats add_frame(TimeBuffer& buffer, std::size_t slot, std::uint64_t duration_ns,
                           const std::vector<Entry>& entries = {}) {
  // Every frame starts at the 1 s mark, so its measured length is exactly duration_ns.
  buffer.start_slot_processing_with_time(slot, at_ns(1'000'000'000));
  for (const Entry& e : entries) buffer.add_task_time(slot, e.name, e.worker, Duration::from_nanos(e.nanos));
  return buffer.finish_slot_processing_with_time(slot, at_ns(1'000'000'000 + duration_ns));
}

inline std::string fatal_text(const std::function<void()>& body) {
  return quarn_testing::message_thrown<base::FatalError>(body);
}

}  // namespace quarn_core::time_buffer::testing
