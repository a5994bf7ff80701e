#pragma once
// What the process settles before anything else of it runs (a pre-init function of the program,
// ahead of every library's initialisers and of main): the stack.
//
// The main thread's stack may grow up to the soft stack limit (ulimit -s); below some tens of KiB
// the embedded interpreter's start alone overflows it, which ends the process by SIGSEGV without
// a word. So the soft limit is raised towards kStackWanted as far as the hard limit allows, and a
// hard limit below kMainStackNeeded is refused with a fatal line instead. Threads started without
// a stack size of their own take the C library's default, which is the soft limit the process
// started with: that default is raised to kStackWanted too.

#include <sys/resource.h>

#include <cstddef>
#include <optional>
#include <string>

namespace quarn_core::bin {

// What the main thread of a run needs, with room to spare: a run measured at a 40 KiB limit (the
// interpreter's start takes most of it) and failed at 32 KiB.
inline constexpr rlim_t kMainStackNeeded = 128 * 1024;
// The stack the main thread may grow to, and every thread without a size of its own gets.
inline constexpr rlim_t kStackWanted = 8 * 1024 * 1024;

struct StackPlan {
  std::optional<rlim_t> raise_soft_to;  // the soft limit to set, when it is to change
  std::optional<std::string> fatal;     // the line for standard error (line feed included)
};

// The plan for a process whose stack limits are `limits`.
StackPlan plan_stack(const rlimit& limits);

// Applies the plan to this process: raises the soft limit, raises the default stack size of new
// threads, and on a refused limit writes the fatal line and ends the process with status 101.
// Allocates nothing but the plan's text; safe before any initialiser of the program has run.
void prepare_stack() noexcept;

}  // namespace quarn_core::bin
