#pragma once
// Threads of the system: named, with an optional stack size and an optional pinning to one CPU,
// and a FatalError caught at the thread's top. A thread never joins itself: a join or a
// destructor that runs on the very thread it owns detaches it instead.

#include <absl/functional/any_invocable.h>
#include <pthread.h>
#include <tl/expected.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quarn_core::base {

namespace detail {
struct ThreadState;
}  // namespace detail

// What a FatalError that reaches the top of a wrapped thread does. Both print the message on
// standard error.
enum class OnFatal {
  Report,       // the thread ends and a later join returns the message as its error
  ExitProcess,  // the process ends with status 101
};

// Every pinning uses an affinity set of this many CPUs: CPUs 0 .. kCpuSetBits - 1.
inline constexpr std::size_t kCpuSetBits = 1024;

// The one text for a CPU beyond that set: "CPU {cpu} is outside the 1024-CPU affinity set".
std::string cpu_outside_set_message(std::size_t cpu);

// Fatal error with that text when `cpu` is beyond the set (a worker pinned to a core it cannot
// name); does nothing otherwise.
void check_cpu_in_set(std::size_t cpu);

struct ThreadOptions {
  std::string name = {};                                 // at most 15 bytes are kept; empty: not set
  std::optional<std::size_t> stack_size = std::nullopt;  // bytes; raised to the platform minimum
  std::optional<std::size_t> pin_cpu = std::nullopt;     // one CPU of the 1024-CPU set; a failed pinning is ignored
  OnFatal on_fatal = OnFatal::ExitProcess;
};

class Thread {
 public:
  Thread() noexcept = default;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // Joins a thread that is still joinable, or detaches it when called on that thread.
  ~Thread();

  // Starts a thread running `body`. The error is the platform's reason, or the reason the
  // options cannot be honoured (a CPU beyond the 1024-CPU set).
  static tl::expected<Thread, std::string> spawn(ThreadOptions options, absl::AnyInvocable<void() &&> body);

  // Waits for the thread to end. The error is the message of a FatalError that ended it
  // (OnFatal::Report). Called on the thread itself, it detaches the thread and succeeds.
  // A thread that is not joinable (already joined or detached) gives an error.
  tl::expected<void, std::string> join();
  void detach();
  bool joinable() const noexcept { return state_ != nullptr; }
  // Whether the caller runs on this thread.
  bool is_current() const noexcept;

 private:
  void release() noexcept;  // join, or detach when on this thread

  std::shared_ptr<detail::ThreadState> state_;
  pthread_t handle_{};
};

// Pins the calling thread to one CPU (a 1024-CPU set). False when the CPU is beyond the set or
// the platform refuses.
bool pin_current_thread(std::size_t cpu);

// The CPUs the calling thread may run on, ascending; empty when the platform gives no list.
std::vector<std::size_t> process_affinity_cpus();

}  // namespace quarn_core::base
