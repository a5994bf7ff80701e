#pragma once
// Checks of the runtime's counters where they change: a count that a protocol takes below 0, or
// raises past its bound, is reported by the step that does it, with the counter and where it is
// (slot, frame, node), instead of showing much later as a frame that never completes.
//
// The checks live in builds with test hooks (base/test_hooks.hpp: a sanitizer, no NDEBUG, or the
// tests' checked copy of the library); elsewhere `check_taken` and `check_raised` compile to
// nothing, and neither the check nor the place of the counter is evaluated. A failed check ends
// the process as a fatal error on a worker does: its message on standard error, status 101. It
// cannot throw: the counters change in noexcept code on workers and resolution threads.
//
// Where a counter is: `place()` names it ("slot 0 frame 12"); tables of counters (a run's slot
// counters, its dependency entries) register themselves with `name_counter_table` so that a
// check given only the counter's address can name its slot and frame (`counter_place`).

#include "base/test_hooks.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace quarn_core::runtime {

inline constexpr bool kCounterChecks = QUARN_TEST_HOOKS != 0;

// Ends the process with the fatal error "counter fault: <counter> of <place>: <before> less
// <amount> goes below 0" (`counter_below_zero`) or "...: <before> plus <amount> passes <bound>"
// (`counter_past_bound`).
[[noreturn, gnu::cold, gnu::noinline]] void counter_below_zero(std::string_view counter, const std::string& place,
                                                              std::uint64_t before, std::uint64_t amount) noexcept;
[[noreturn, gnu::cold, gnu::noinline]] void counter_past_bound(std::string_view counter, const std::string& place,
                                                              std::uint64_t before, std::uint64_t amount,
                                                              std::uint64_t bound) noexcept;

// `amount` was taken from a counter that held `before` (a fetch_sub's result): `before` must be
// at least `amount`. `place()` names the counter's place, only when the check fails.
template <class Place>
[[gnu::always_inline]] inline void check_taken(std::string_view counter, std::uint64_t before, std::uint64_t amount,
                                               Place&& place) noexcept {
  if constexpr (kCounterChecks) {
    if (before < amount) [[unlikely]]
      counter_below_zero(counter, place(), before, amount);
  }
}

// `amount` was added to a counter that held `before` (a fetch_add's result) whose value never
// passes `bound`.
template <class Place>
[[gnu::always_inline]] inline void check_raised(std::string_view counter, std::uint64_t before, std::uint64_t amount,
                                                std::uint64_t bound, Place&& place) noexcept {
  if constexpr (kCounterChecks) {
    if (amount > bound || before > bound - amount) [[unlikely]]
      counter_past_bound(counter, place(), before, amount, bound);
  }
}

// Names the counter at `at`, an address inside a registered table (`table` is what the table
// registered with); "slot 0 frame 12", say.
using DescribeCounter = std::string (*)(const void* table, const void* at);
// Registers the table of counters in [begin, end), and forgets it. Nothing outside checked builds.
void name_counter_table(const void* begin, const void* end, DescribeCounter describe, const void* table);
void forget_counter_table(const void* begin) noexcept;
// The place of the counter at `at`, or "an unnamed table" when no registered table holds it.
std::string counter_place(const void* at);

}  // namespace quarn_core::runtime
