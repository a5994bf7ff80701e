#pragma once
// The stop signals SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGUSR2 while the program runs a graph:
// the first one ends the run the way the maximum runtime does (no new frames, the post nodes, then
// every requested output written); a second one, of any of the five, ends the process at once by
// that signal's default action (SIGQUIT's dumps core where core dumps are on).
// The handlers only touch the run's stop request (runtime::RunStop), which is async-signal-safe.
// They are installed by the program's pre-init function, before any library's initialiser and
// before main, so that a signal during start-up is a request too: the run then starts and ends at
// once, and every requested output is still written.

#include "runtime/run/runtime.hpp"

namespace quarn_core::bin {

// The process's stop request, which the handlers raise and the run loop watches.
runtime::RunStop& stop_request() noexcept;

// The handler of the stop signals: the first request is recorded; a later signal restores the
// default action and raises the signal again, which ends the process.
extern "C" void on_stop_signal(int signal_number) noexcept;

// Installs on_stop_signal for the stop signals, restarting interrupted calls, so that
// nothing else on any thread sees a call cut short.
void install_stop_handlers();

// Everything the process does about signals, first thing in the process (the pre-init function
// of the program): the stop handlers; the SIGUSR1
// handler (on_sigusr1), so that SIGUSR1 never ends the process (without --dump-state nobody
// consumes the request it raises; with it the first snapshot answers a signal that came early);
// and SIGPIPE and SIGXFSZ ignored, so that a closed pipe or a file-size limit makes the write
// fail (EPIPE, EFBIG) like any other write failure instead of killing the run.
void install_process_signals();

}  // namespace quarn_core::bin
