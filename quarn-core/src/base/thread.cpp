/*
 * Starts POSIX threads that carry a name, an optional stack size and an optional CPU pin, and
 * catches a FatalError at the top of each. spawn packs the body and options into a ThreadState
 * shared by two owners: the Thread object, and the new thread, which receives a heap-allocated
 * shared_ptr copy through pthread_create's void* argument and frees that holder itself. The thread
 * writes a failure message into the state, and the owner reads it only after pthread_join, which
 * orders the two. release, join and detach all drop state_, so joinable() is false after any of
 * them, and a call on the thread itself detaches instead of joining.
 */
#include "base/thread.hpp"

#include <fmt/format.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>
#include <utility>

#include "base/fatal.hpp"

namespace quarn_core::base {

namespace detail {

// The state shared by a Thread object and the thread it started; body, name, pin_cpu and on_fatal
// are written by spawn before pthread_create and only read by the thread.
struct ThreadState {
  absl::AnyInvocable<void() &&> body;
  std::string name;
  std::optional<std::size_t> pin_cpu;
  OnFatal on_fatal = OnFatal::ExitProcess;
  // Set by the thread before it ends; read only after pthread_join.
  std::optional<std::string> failure;
};

}  // namespace detail

namespace {

// CPU_SET on a fixed-size cpu_set_t must reach every CPU below kCpuSetBits that check_cpu_in_set
// and pin_current_thread let through.
static_assert(sizeof(cpu_set_t) * CHAR_BIT == kCpuSetBits, "cpu_set_t is expected to hold kCpuSetBits CPUs");

// Linux keeps at most 15 bytes of a thread name; cut at a UTF-8 character boundary.
std::string thread_name(const std::string& name) {
  // Cut at an embedded NUL as well, because pthread_setname_np takes a C string. Example: 14 ASCII
  // bytes followed by "é" (two bytes) is 16 bytes long; n starts at 15, byte 15 is a continuation
  // byte, so n steps back to 14 and the split "é" is dropped.
  std::size_t n = std::min(name.find('\0'), std::min<std::size_t>(name.size(), 15));
  while (n > 0 && n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return name.substr(0, n);
}

// pthread functions return their error code instead of setting errno, so the code is passed in.
std::string os_error(int code) { return fmt::format("{} (os error {})", std::system_category().message(code), code); }

void* thread_main(void* arg) {
  auto* handed = static_cast<std::shared_ptr<detail::ThreadState>*>(arg);
  // The holder is emptied and freed here; from now on the state lives as long as this copy or the
  // Thread object's.
  const std::shared_ptr<detail::ThreadState> state = std::move(*handed);
  delete handed;

  // A name or pin the platform refuses is ignored, as ThreadOptions promises.
  if (!state->name.empty()) (void)pthread_setname_np(pthread_self(), state->name.c_str());
  if (state->pin_cpu) (void)pin_current_thread(*state->pin_cpu);
  // Owned here so that whatever the body captured is released on this thread, before a join returns.
  auto body = std::move(state->body);
  try {
    std::move(body)();
  } catch (const FatalError& error) {
    report_fatal(error);
    if (state->on_fatal == OnFatal::ExitProcess) exit_process(kFatalExitStatus);
    // Read by join only after pthread_join has returned, so no other synchronisation is needed.
    state->failure = error.message();
  }
  return nullptr;
}

}  // namespace

std::string cpu_outside_set_message(std::size_t cpu) {
  return fmt::format("CPU {} is outside the {}-CPU affinity set", cpu, kCpuSetBits);
}

void check_cpu_in_set(std::size_t cpu) {
  if (cpu >= kCpuSetBits) fatal("{}", cpu_outside_set_message(cpu));
}

tl::expected<Thread, std::string> Thread::spawn(ThreadOptions options, absl::AnyInvocable<void() &&> body) {
  // Checked before anything is allocated, so an out-of-range CPU is an error from spawn, not a
  // pinning silently dropped in thread_main.
  if (options.pin_cpu && *options.pin_cpu >= kCpuSetBits) {
    return tl::unexpected(cpu_outside_set_message(*options.pin_cpu));
  }
  auto state = std::make_shared<detail::ThreadState>();
  state->body = std::move(body);
  state->name = thread_name(options.name);
  state->pin_cpu = options.pin_cpu;
  state->on_fatal = options.on_fatal;

  pthread_attr_t attr;
  if (const int rc = pthread_attr_init(&attr); rc != 0) return tl::unexpected(os_error(rc));
  if (options.stack_size) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::size_t size = std::max(*options.stack_size, static_cast<std::size_t>(PTHREAD_STACK_MIN));
    // Rounds up to whole pages. With 4096-byte pages, 10000 becomes (10000 + 4095) / 4096 * 4096 =
    // 12288, given a platform minimum below that. Near SIZE_MAX the addition would wrap, so the
    // largest page multiple is used instead.
    size = size > SIZE_MAX - page ? SIZE_MAX / page * page : (size + page - 1) / page * page;
    if (const int rc = pthread_attr_setstacksize(&attr, size); rc != 0) {
      pthread_attr_destroy(&attr);
      return tl::unexpected(os_error(rc));
    }
  }
  // The new thread owns this holder; spawn frees it only when pthread_create fails, because
  // thread_main then never runs.
  auto* handed = new std::shared_ptr<detail::ThreadState>(state);
  Thread thread;
  const int rc = pthread_create(&thread.handle_, &attr, &thread_main, handed);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete handed;
    return tl::unexpected(os_error(rc));
  }
  // state_ is set only after success: on an error return the local Thread has no state, so its
  // destructor neither joins nor detaches an invalid handle.
  thread.state_ = std::move(state);
  return thread;
}

Thread::Thread(Thread&& other) noexcept : state_(std::move(other.state_)), handle_(other.handle_) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // The thread held so far is joined (or detached) before another is taken over.
    release();
    state_ = std::move(other.state_);
    handle_ = other.handle_;
  }
  return *this;
}

Thread::~Thread() { release(); }

void Thread::release() noexcept {
  if (!state_) return;
  // pthread_join on the calling thread would never return; detaching lets the thread's resources
  // go when it ends.
  if (is_current()) {
    (void)pthread_detach(handle_);
  } else {
    (void)pthread_join(handle_, nullptr);
  }
  state_.reset();
}

tl::expected<void, std::string> Thread::join() {
  if (!state_) return tl::unexpected(std::string("thread is not joinable"));
  if (is_current()) {
    detach();
    return {};
  }
  // Moved out first, so the Thread is no longer joinable even when pthread_join fails.
  const auto state = std::move(state_);
  if (const int rc = pthread_join(handle_, nullptr); rc != 0) return tl::unexpected(os_error(rc));
  if (state->failure) return tl::unexpected(*state->failure);
  return {};
}

void Thread::detach() {
  if (!state_) return;
  (void)pthread_detach(handle_);
  state_.reset();
}

// Without state_, handle_ may be a stale copy from a move or the zero default, so it is not
// compared.
bool Thread::is_current() const noexcept { return state_ && pthread_equal(handle_, pthread_self()) != 0; }

bool pin_current_thread(std::size_t cpu) {
  if (cpu >= kCpuSetBits) return false;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  // Pid 0 names the calling thread.
  return sched_setaffinity(0, sizeof(set), &set) == 0;
}

std::vector<std::size_t> process_affinity_cpus() {
  // The kernel refuses a set smaller than its own CPU count (EINVAL): grow until it fits.
  for (std::size_t count = kCpuSetBits; count <= (std::size_t{1} << 22); count *= 2) {
    // The set size doubles from 1024 CPUs up to 2^22. Empty is returned on an allocation failure,
    // on any error other than EINVAL, or when no size in that range is accepted.
    const std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(count), [](cpu_set_t* s) { CPU_FREE(s); });
    if (!set) return {};
    const std::size_t bytes = CPU_ALLOC_SIZE(count);
    CPU_ZERO_S(bytes, set.get());
    if (sched_getaffinity(0, bytes, set.get()) == 0) {
      std::vector<std::size_t> cpus;
      for (std::size_t cpu = 0; cpu < count; ++cpu) {
        if (CPU_ISSET_S(cpu, bytes, set.get())) cpus.push_back(cpu);
      }
      return cpus;
    }
    if (errno != EINVAL) return {};
  }
  return {};
}

}  // namespace quarn_core::base
