#pragma once
// The logging facade. Every event has a level, a target (the module path, such as
// "quarn_core::runtime::resolution_loop"), a message and named fields. A filter decides per
// (level, target) whether an event is wanted; callers ask `log_enabled` before formatting
// anything, which the QUARN_LOG macro does for them. Enabled events go to standard output
// through spdlog, or to a capture hook that tests install.
//
// Filter directives: comma-separated items, each one of
//   level            the default for targets no other item names
//   target           every level for that target and the targets below it
//   target=level     that level and more severe for the target and the targets below it
// Levels are trace, debug, info, warn, error and off (any case). A target item matches an event
// target equal to it or starting with it followed by "::"; the longest matching target wins,
// and among equal targets the later item. Without a bare level, targets that no item names
// are off. An empty or unparsable text is replaced by "debug" or "info" (the debug fallback).

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_core::base {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// A named field; the value is already in its printed form.
struct Field {
  std::string key;
  std::string value;
};

struct Event {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
};

namespace detail {
// Least severe level that any filter item enables; events below it are rejected without looking
// at the filter. Five (above Error) when nothing is enabled.
extern std::atomic<std::uint8_t> g_log_min_level;
bool log_enabled_slow(Level level, std::string_view target) noexcept;
}  // namespace detail

// Whether an event of this level and target passes the filter. Takes no lock and allocates nothing.
inline bool log_enabled(Level level, std::string_view target) noexcept {
  if (static_cast<std::uint8_t>(level) < detail::g_log_min_level.load(std::memory_order_relaxed)) return false;
  return detail::log_enabled_slow(level, target);
}

// Sends an event to the capture hook, or to the output when no hook is installed. Does not
// consult the filter: call it after `log_enabled` (or through QUARN_LOG). Within a `DeferredLogs`
// scope of the calling thread the event is kept and sent when the scope ends.
void log_emit(Level level, std::string_view target, std::string message, std::vector<Field> fields = {});

// For code that holds a lock other threads wait on: while one is open on a thread, that thread's
// events are kept in order, and they are sent when the outermost one ends (or is paused with
// `pause`, around the lock's release), so that no log sink is written to under the lock.
class DeferredLogs {
 public:
  DeferredLogs() noexcept;
  ~DeferredLogs();
  DeferredLogs(const DeferredLogs&) = delete;
  DeferredLogs& operator=(const DeferredLogs&) = delete;
  // Sends what was kept and lets events through until `resume`; nothing when already paused.
  void pause();
  void resume() noexcept;

 private:
  bool open_ = true;
};

struct LogConfig {
  bool debug = false;   // the fallback filter is "debug" rather than "info"
  bool colour = false;  // ANSI colours on the level
};

// Installs the standard-output sink, which events go to from now on (a capture hook installed
// before is removed), and the filter from the environment variable QUARN_LOG, which is read here
// and nowhere else.
void init_logging(const LogConfig& config);

// Replaces the filter. An empty or unparsable text installs "debug" when `debug_fallback` is
// set, else "info".
void set_log_filter(std::string_view directives, bool debug_fallback);

using CaptureHook = std::function<void(const Event&)>;

// While a hook is installed, every enabled event goes to it instead of the output. The hook may
// be called from several threads at once. An empty hook removes it.
void set_capture_hook(CaptureHook hook);

// Flushes the output.
void flush_logging() noexcept;

// Test helper: collects the events that pass `directives` while it lives, then puts back the
// hook and filter that were installed before it. Threads that log into it must be done before
// it is destroyed.
class LogCapture {
 public:
  explicit LogCapture(std::string_view directives = "trace");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Event> events() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::string previous_directives_;
  bool previous_debug_fallback_;
  CaptureHook previous_hook_;
};

// Test helper: the value of the field `key` of a captured event, or "<missing>" when it has none.
std::string field(const Event& event, std::string_view key);

}  // namespace quarn_core::base

// Logs an event when its level is enabled for its target; the message and fields are evaluated
// only then.
//   QUARN_LOG(Level::Warn, "quarn_core::scheduler", fmt::format("group {} is empty", g),
//             {{"group", fmt::to_string(g)}});
#define QUARN_LOG(level, target, ...)                                                 \
  do {                                                                                \
    const ::quarn_core::base::Level quarn_log_level_ = (level);                       \
    const ::std::string_view quarn_log_target_ = (target);                            \
    if (::quarn_core::base::log_enabled(quarn_log_level_, quarn_log_target_))         \
      ::quarn_core::base::log_emit(quarn_log_level_, quarn_log_target_, __VA_ARGS__); \
  } while (false)
