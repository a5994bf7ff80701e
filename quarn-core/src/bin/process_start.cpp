/*
 * Reads the process stack limits, asks plan_stack for a plan that depends on them alone, then
 * applies it: a fatal line ends the process; otherwise the soft limit and the default stack of new
 * threads are raised.
 */
#include "bin/process_start.hpp"

#include "base/fatal.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

namespace quarn_core::bin {

StackPlan plan_stack(const rlimit& limits) {
  StackPlan plan;
  if (limits.rlim_cur == RLIM_INFINITY || limits.rlim_cur >= kStackWanted) return plan;
  // With a hard limit of 4 MiB and a soft one of 1 MiB, reachable is 4 MiB, so the soft limit
  // becomes 4 MiB; an unlimited hard limit gives kStackWanted.
  const rlim_t reachable = limits.rlim_max == RLIM_INFINITY ? kStackWanted : std::min(limits.rlim_max, kStackWanted);
  if (reachable > limits.rlim_cur) plan.raise_soft_to = reachable;
  // Here reachable is below kStackWanted, so it equals rlim_max, the figure the message reports.
  if (reachable < kMainStackNeeded) {
    plan.fatal = fmt::format(
        "quarn: the stack size limit is {} KiB (ulimit -s), below the {} KiB the program needs to run\n",
        limits.rlim_max / 1024, kMainStackNeeded / 1024);
  }
  return plan;
}

void prepare_stack() noexcept {
  rlimit limits{};
  if (::getrlimit(RLIMIT_STACK, &limits) != 0) return;
  const StackPlan plan = plan_stack(limits);
  if (plan.fatal) {
    (void)!::write(STDERR_FILENO, plan.fatal->data(), plan.fatal->size());
    ::_exit(base::kFatalExitStatus);
  }
  if (plan.raise_soft_to) {
    limits.rlim_cur = *plan.raise_soft_to;
    (void)::setrlimit(RLIMIT_STACK, &limits);
  }
  pthread_attr_t attr;
  if (::pthread_getattr_default_np(&attr) != 0) return;
  std::size_t size = 0;
  // Only a default below kStackWanted is changed; a larger one stays as it is.
  if (::pthread_attr_getstacksize(&attr, &size) == 0 && size < kStackWanted &&
      ::pthread_attr_setstacksize(&attr, kStackWanted) == 0) {
    (void)::pthread_setattr_default_np(&attr);
  }
  (void)::pthread_attr_destroy(&attr);
}

}  // namespace quarn_core::bin
