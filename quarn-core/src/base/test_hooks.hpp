#pragma once
// Named race points for tests. A module lists the points of one protocol in an enum and calls
// `TestHook<Point>::at(point)` there; a test installs a function that runs at every point (a
// yield, to widen the window between two steps). Builds with a sanitizer or without NDEBUG keep
// the points, and so does the checked copy of the library that release build trees make for the
// tests that need them (QUARN_CHECKED=1 on the copy and on every test that links it, never on the
// shipped library: CMakeLists.txt); the shipped release library compiles them to nothing.
// The runtime's counter checks (runtime/state/counter_checks.hpp) follow the same switch.

#include <atomic>

#ifdef QUARN_HOOKLESS_LAYER
#error "a layer that the shipped and the checked library share has no test hooks: give it HOOKS in CMakeLists.txt"
#endif

#if (defined(QUARN_CHECKED) && QUARN_CHECKED) || defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__) || \
    !defined(NDEBUG)
#define QUARN_TEST_HOOKS 1
#else
#define QUARN_TEST_HOOKS 0
#endif

namespace quarn_core::base {

template <class Point>
class TestHook {
 public:
  using Fn = void (*)(Point);

  // Installs `fn` (nullptr removes it); tests install a hook before a run and remove it after.
  // Nothing in a build without hooks.
  static void install(Fn fn) noexcept {
    if constexpr (QUARN_TEST_HOOKS) fn_.store(fn, std::memory_order_release);
  }
  static void at(Point p) noexcept {
    if constexpr (QUARN_TEST_HOOKS) {
      if (Fn f = fn_.load(std::memory_order_acquire)) f(p);
    }
  }

 private:
  static inline std::atomic<Fn> fn_{nullptr};
};

}  // namespace quarn_core::base
