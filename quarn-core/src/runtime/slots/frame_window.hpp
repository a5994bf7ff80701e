#pragma once
// The admission window of slots that take their next frames themselves (no network section): a
// slot may start frame n only while n < oldest + depth, where `oldest` is the lowest frame number
// not yet completed. Frame numbers are given in ascending order, so a frame that completes has
// been overtaken only by frames given after it that were admitted while it was in flight, all
// below it + depth: at most depth - 1 of them, whatever the scheduler does with the tasks.
//
// The depth is the number of slots. The first frames (0 to slots - 1) are given without a look
// at the window and are inside it; a run whose frames complete in the order they were given never
// waits for it (the slot that completes the oldest frame takes oldest + slots, the first number
// the window lets in once that frame is done). A frame that completes before an older one takes a
// number the window does not admit yet (with every slot holding a frame): its slot parks until
// the older frames are done.
//
// Protocol (every access seq_cst; a per-frame cost, nothing per task, no lock):
//  - `done_` is a ring of completed-frame marks: the completer of frame f stores f in entry
//    f mod size. Completed frames not yet passed by `oldest_` lie in [oldest, oldest + depth)
//    (each was admitted below the oldest of its time + depth), and the ring has at least depth
//    entries, so a mark overwrites only the mark of a frame that `oldest_` has passed.
//  - `oldest_` moves by compare-exchange only, one frame at a time, and only past a frame whose
//    mark it read in the ring. The completer that stored its mark then loops: it reads `oldest_`
//    (b) and the mark of b, and moves `oldest_` from b to b + 1 while that mark is b. Two
//    completers never both stop short of a frame that is done: if the completer of b + 1 read
//    `oldest_` as b (b not yet done to it) before the completer of b moved it to b + 1, then its
//    mark came before that read, which came before the move, so the completer of b reads the mark
//    of b + 1 after its move and goes on.
//  - A slot that may not start parks: it stores its frame + 1 in its word of `parked_`, sets its
//    bit in `parked_bits_`, and only then reads `oldest_` again. Whoever has moved `oldest_`
//    reads `parked_bits_` after its last move (`take_admitted`). Lost wake-up: if the parker's
//    second read saw `oldest_` too low to admit it, that read came before the move that admits it
//    and the bit came before that read, so the mover sees the bit; if the mover read the bits
//    before the parker's bit, its move came before the parker's second read, which sees it. Either
//    way one of them finds the slot admitted. Both may: the slot goes to whoever exchanges its
//    word from frame + 1 to 0 (a frame number is given once, so the exchange cannot take a later
//    park of the same slot); the winner clears the bit before it starts the frame, so the slot's
//    next park sets it again after.
//  - The slot keeps its completion claim while it is parked: no check can complete or release
//    it, and the thread that takes it from the window starts its frame and then gives the claim
//    up, as the completer of a slot that restarts at once does.
//
// Runs that end: a parked frame was given a number below `max_frames` and is not completed, so
// the frame count cannot reach `max_frames` before it runs; the completion that admits it starts
// it within its own step. At shutdown a parked slot is left as the frames in flight are: not
// started, not counted (its previous frame was counted when it completed).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace quarn_core::runtime {

// A frame reported complete to the window, for tests that watch the order in which frames
// complete (base::TestHook<FrameDone>, base/test_hooks.hpp; nothing outside test builds).
struct FrameDone {
  std::uint64_t frame;
};

class FrameWindow {
 public:
  // The window of a run with `slots` slots (at most 64), `depth` frames deep (at least `slots`:
  // the first frames are given without a look at the window).
  FrameWindow(std::size_t slots, std::size_t depth);

  std::size_t depth() const noexcept { return depth_; }
  // The lowest frame number not completed yet.
  std::uint64_t oldest() const noexcept { return oldest_.load(std::memory_order_seq_cst); }
  bool admits(std::uint64_t frame) const noexcept { return frame < oldest() + depth_; }

  // Frame `frame` completed: marks it and moves `oldest` past every completed frame in a row.
  // Frames outside the window are ignored (none in a run; tests give arbitrary numbers).
  void complete(std::uint64_t frame) noexcept;

  // Parks claimed slot `slot` with frame `frame`, which the window did not admit. False when the
  // window admitted it meanwhile and this call took it back: the caller starts it then.
  bool park(std::size_t slot, std::uint64_t frame) noexcept;

  // Takes every parked slot whose frame the window now admits; the caller starts each of the
  // slots in the returned bit set (and holds their claims from here). Nothing when none is parked.
  std::uint64_t take_admitted() noexcept;

  // The parked slots, as a bit set.
  std::uint64_t parked() const noexcept { return parked_bits_.load(std::memory_order_seq_cst); }

 private:
  // Takes parked slot `slot` if its word still holds `word` (its frame + 1); whether it did.
  bool take(std::size_t slot, std::uint64_t word) noexcept;

  std::size_t depth_;
  std::uint64_t mask_;  // ring entries - 1
  std::unique_ptr<std::atomic<std::uint64_t>[]> done_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> parked_;  // per slot: parked frame + 1, or 0
  alignas(64) std::atomic<std::uint64_t> oldest_{0};
  alignas(64) std::atomic<std::uint64_t> parked_bits_{0};
};

}  // namespace quarn_core::runtime
