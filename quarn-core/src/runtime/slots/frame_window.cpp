#include "runtime/slots/frame_window.hpp"

#include "runtime/state/race_points.hpp"

#include <algorithm>
#include <bit>
#include <limits>

namespace quarn_core::runtime {

namespace {
// No frame: the ring's entries before their first mark.
constexpr std::uint64_t kNoMark = std::numeric_limits<std::uint64_t>::max();
}  // namespace

FrameWindow::FrameWindow(std::size_t slots, std::size_t depth)
    : depth_(std::max({depth, slots, std::size_t{1}})),
      mask_(std::bit_ceil(depth_) - 1),
      done_(std::make_unique<std::atomic<std::uint64_t>[]>(mask_ + 1)),
      parked_(std::make_unique<std::atomic<std::uint64_t>[]>(std::max(slots, std::size_t{1}))) {
  for (std::size_t i = 0; i <= mask_; ++i) done_[i].store(kNoMark, std::memory_order_relaxed);
  for (std::size_t s = 0; s < std::max(slots, std::size_t{1}); ++s) parked_[s].store(0, std::memory_order_relaxed);
}

void FrameWindow::complete(std::uint64_t frame) noexcept {
  // Before the mark: a frame that starts once the mark moved the window comes after it here.
  base::TestHook<FrameDone>::at(FrameDone{frame});
  std::uint64_t b = oldest_.load(std::memory_order_seq_cst);
  if (frame < b || frame - b >= depth_) return;
  done_[frame & mask_].store(frame, std::memory_order_seq_cst);
  b = oldest_.load(std::memory_order_seq_cst);
  bool moved = false;
  while (done_[b & mask_].load(std::memory_order_seq_cst) == b) {
    // A failed exchange reloads b: another completer moved the window past it.
    if (oldest_.compare_exchange_strong(b, b + 1, std::memory_order_seq_cst)) {
      ++b;
      moved = true;
    }
  }
  if (moved) race_point(RacePoint::WindowMoved);
}

bool FrameWindow::park(std::size_t slot, std::uint64_t frame) noexcept {
  race_point(RacePoint::SlotParking);
  const std::uint64_t word = frame + 1;
  parked_[slot].store(word, std::memory_order_seq_cst);
  parked_bits_.fetch_or(std::uint64_t{1} << slot, std::memory_order_seq_cst);
  // Read after the bit is published (the header's lost wake-up case).
  if (!admits(frame)) return true;
  // Admitted meanwhile; a mover may have taken the slot already and starts it then.
  return !take(slot, word);
}

bool FrameWindow::take(std::size_t slot, std::uint64_t word) noexcept {
  if (!parked_[slot].compare_exchange_strong(word, 0, std::memory_order_seq_cst)) return false;
  parked_bits_.fetch_and(~(std::uint64_t{1} << slot), std::memory_order_seq_cst);
  return true;
}

std::uint64_t FrameWindow::take_admitted() noexcept {
  std::uint64_t bits = parked_bits_.load(std::memory_order_seq_cst);
  std::uint64_t taken = 0;
  while (bits != 0) {
    const std::size_t slot = static_cast<std::size_t>(std::countr_zero(bits));
    bits &= bits - 1;
    const std::uint64_t word = parked_[slot].load(std::memory_order_seq_cst);
    if (word != 0 && admits(word - 1) && take(slot, word)) taken |= std::uint64_t{1} << slot;
  }
  return taken;
}

}  // namespace quarn_core::runtime
