#pragma once
// The runtime's own threads: the resolution threads ("resolution-{}") and the UDP receiver
// threads, started and stopped by the run loop on the calling thread.
//
// Every runtime thread pins itself to the CPU at its position in the scheduler's usable-core
// list (the core split's positions, not CPU numbers), so that a gapped affinity mask pins the
// same cores the split reserved.

#include "base/thread.hpp"
#include "runtime/net/network_init.hpp"
#include "runtime/run/engine.hpp"

#include <absl/functional/any_invocable.h>
#include <fmt/format.h>
#include <tl/expected.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_core::runtime {

// The run's error: a thread that could not be created, with the platform's reason.
class RuntimeError {
 public:
  explicit RuntimeError(std::string reason) : reason_(std::move(reason)) {}
  const std::string& reason() const noexcept { return reason_; }
  // "thread spawn failed: {reason}"
  std::string to_string() const;
  bool operator==(const RuntimeError&) const = default;

 private:
  std::string reason_;
};

// How runtime threads are created. The run loop uses `base::Thread::spawn`; tests put a failing
// one in its place to see the run's handling of a thread that cannot be created.
using ThreadSpawner = tl::expected<base::Thread, std::string> (*)(base::ThreadOptions, absl::AnyInvocable<void() &&>);
ThreadSpawner& runtime_thread_spawner() noexcept;

// The usable-core list of the scheduler's core split; empty when the scheduler gives none (a
// pluggable scheduler object).
std::vector<std::size_t> usable_cores(const ExecCtx& shared);

// The CPU of the core at `position` in the usable-core list; the position itself when the list
// is empty or too short.
std::size_t cpu_at(const std::vector<std::size_t>& cores, std::size_t position) noexcept;

// Starts resolution thread i for i = 0 .. system threads - 1, in that order. On a failed
// creation the threads already started are detached (they keep running) and the error returned.
tl::expected<std::vector<base::Thread>, RuntimeError> spawn_resolution_threads(
    const std::shared_ptr<Engine>& shared);

// The body of resolution thread `thread_index`: pins itself to `cpu`, then runs the loop.
void resolution_thread_main(std::shared_ptr<Engine> shared, std::size_t timing_slot, std::size_t core,
                            std::size_t cpu, std::size_t thread_index);

// The receiver threads of the graph's network section (spawn_receivers in
// runtime/net/network_init.hpp: one per socket, or threads that each poll a group of sockets);
// an empty list without a network section. On a failed start the threads already started are
// detached and the error returned.
tl::expected<std::vector<base::Thread>, RuntimeError> spawn_receiver_threads(const std::shared_ptr<Engine>& shared);

// Stops and joins the receiver threads and logs what the network side dropped. Nothing happens
// (no event) for an empty list.
void shutdown_receiver_threads(NetCtx& shared, std::vector<base::Thread>& receivers);

}  // namespace quarn_core::runtime

template <>
struct fmt::formatter<quarn_core::runtime::RuntimeError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quarn_core::runtime::RuntimeError& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "thread spawn failed: {}", e.reason());
  }
};
