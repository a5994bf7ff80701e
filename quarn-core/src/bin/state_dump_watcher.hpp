#pragma once
// Numbered runtime-state snapshots on SIGUSR1: the handler only raises a flag; a detached thread
// "state-dump" polls it every 200 ms and writes FILE.1, FILE.2, ... with the text a dump function
// gives (the runtime's state dump).

#include "base/thread.hpp"

#include <absl/functional/any_invocable.h>
#include <tl/expected.hpp>

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

namespace quarn_core::bin {

// Raised by the handler, consumed by the watcher.
extern std::atomic<bool> DUMP_REQUESTED;

// The SIGUSR1 handler: stores true into DUMP_REQUESTED and nothing else.
extern "C" void on_sigusr1(int signal_number) noexcept;

// Exchanges DUMP_REQUESTED with false; whether a snapshot was asked for.
bool take_dump_request() noexcept;

// The numbering of the snapshots of one base path. Every call uses up the next number, written or not.
class SnapshotSequence {
 public:
  explicit SnapshotSequence(std::string base_path) : base_(std::move(base_path)) {}

  // Writes `json` whole to "{base}.{n}" and gives the line for standard error (line feed included):
  // "[quarn] state snapshot written to {path}" or "[quarn] state snapshot failed: {os error}".
  std::string write_next(std::string_view json);

  std::size_t count() const noexcept { return counter_; }

 private:
  std::string base_;
  std::size_t counter_ = 0;
};

// The function that gives the runtime state's JSON text; it owns what it reads.
using StateDumpFn = absl::AnyInvocable<std::string()>;

// Starts the thread "state-dump": forever, sleep 200 ms on the monotonic clock (a sleep broken by a
// signal goes on for the rest of the period), then, when a snapshot was asked for, write the next
// one and its line on standard error. The caller detaches the thread; it never ends by itself.
tl::expected<base::Thread, std::string> spawn_state_dump_watcher(std::string path, StateDumpFn dump);

}  // namespace quarn_core::bin
