#include "bin/stop_signals.hpp"

#include "base/file.hpp"
#include "bin/state_dump_watcher.hpp"

#include <cerrno>
#include <csignal>

namespace quarn_core::bin {
namespace {

constinit runtime::RunStop STOP_REQUEST;

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR2};

}  // namespace

runtime::RunStop& stop_request() noexcept { return STOP_REQUEST; }

extern "C" void on_stop_signal(int signal_number) noexcept {
  const int saved_errno = errno;
  // An output written to a FIFO whose reader does not drain it gives up (base/file).
  base::interrupt_output_waits();
  if (!STOP_REQUEST.request(signal_number)) {
    // The run is already ending: this one ends the process now. The signal is blocked while its
    // own handler runs, so it takes effect as soon as the handler returns.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    (void)::sigaction(signal_number, &fallback, nullptr);
    (void)::raise(signal_number);
  }
  errno = saved_errno;
}

void install_stop_handlers() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  // While one of them is handled the others wait, so that two at once are still first and second.
  for (const int s : kStopSignals) sigaddset(&action.sa_mask, s);
  for (const int s : kStopSignals) (void)::sigaction(s, &action, nullptr);
}

void install_process_signals() {
  install_stop_handlers();
  struct sigaction snapshot {};
  snapshot.sa_handler = on_sigusr1;
  snapshot.sa_flags = SA_RESTART;
  sigemptyset(&snapshot.sa_mask);
  (void)::sigaction(SIGUSR1, &snapshot, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  (void)::sigaction(SIGPIPE, &ignore, nullptr);
  (void)::sigaction(SIGXFSZ, &ignore, nullptr);
}

}  // namespace quarn_core::bin
