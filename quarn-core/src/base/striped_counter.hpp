#pragma once
// Event counts kept off shared cache lines and summed on read, for counts that many threads bump
// on every task (spawned and finished tasks of a scheduler).
//
// Each of `owners` threads (a scheduler's workers) counts on a line of its own with a plain load
// and a release store: it is that line's only writer, so no read-modify-write is needed. Every
// other thread counts on one of kSharedLines lines, chosen once per thread, with read-modify-writes.
// sum() loads every line with acquire, so whatever a thread did before counting is visible to a
// reader whose sum includes that count. Lines are read one after the other: a caller that compares
// two counts (finished against spawned) reads the one that lags first.

#include "base/spin.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace quarn_core::base {

namespace detail {
inline std::atomic<std::size_t> next_striped_shared_line{0};
// The shared line of the calling thread: threads take consecutive numbers on first use.
inline std::size_t striped_shared_line() noexcept {
  thread_local const std::size_t line = next_striped_shared_line.fetch_add(1, std::memory_order_relaxed);
  return line;
}
}  // namespace detail

// N counters (indexes 0 .. N - 1) on one line per owner plus the shared lines.
template <std::size_t N>
class StripedCounters {
 public:
  static constexpr std::size_t kSharedLines = 8;

  StripedCounters() { reset(0); }
  StripedCounters(const StripedCounters&) = delete;
  StripedCounters& operator=(const StripedCounters&) = delete;

  // Lines for `owners` owners, every count 0; only while no thread counts.
  void reset(std::size_t owners) {
    owners_ = owners;
    lines_ = std::make_unique<Line[]>(owners + kSharedLines);
  }
  std::size_t owners() const noexcept { return owners_; }

  // Adds `by` to counter `which`: on the line of `owner` when it is below owners() (the calling
  // thread must then be that owner), else on the calling thread's shared line.
  void add(std::size_t which, std::size_t owner, std::uint64_t by = 1) noexcept {
    if (owner < owners_) {
      std::atomic<std::uint64_t>& n = lines_[owner].n[which];
      n.store(n.load(std::memory_order_relaxed) + by, std::memory_order_release);
    } else {
      lines_[owners_ + detail::striped_shared_line() % kSharedLines].n[which].fetch_add(by, std::memory_order_acq_rel);
    }
  }

  std::uint64_t sum(std::size_t which) const noexcept {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < owners_ + kSharedLines; ++i)
      total += lines_[i].n[which].load(std::memory_order_acquire);
    return total;
  }

 private:
  struct alignas(kCacheLine) Line {
    std::array<std::atomic<std::uint64_t>, N> n{};
  };
  std::size_t owners_ = 0;
  std::unique_ptr<Line[]> lines_;
};

}  // namespace quarn_core::base
