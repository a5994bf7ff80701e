#include "base/log.hpp"

#include "base/file.hpp"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/sink.h>

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

namespace quarn_core::base {

// Defined in fatal.cpp: exit_process calls it to flush the output.
extern void (*g_flush_logger_hook)() noexcept;

namespace {

constexpr std::uint8_t kOff = 5;  // above Error: nothing passes

// One parsed filter. Published through an atomic pointer and never changed or freed afterwards,
// so that readers need neither a lock nor a reference count.
struct Filter {
  struct Directive {
    std::string target;
    std::uint8_t level;  // least severe level enabled, or kOff
  };
  std::vector<Directive> directives;  // longest target first, one per target
  std::uint8_t default_level = static_cast<std::uint8_t>(Level::Info);
  std::uint8_t min_level = static_cast<std::uint8_t>(Level::Info);
  std::string text;  // as given to set_log_filter, for LogCapture to put back
  bool debug_fallback = false;
};

// nullptr until the first set_log_filter: then the filter is "info".
std::atomic<const Filter*> g_filter{nullptr};

// Owns every filter ever published. Filters are replaced only at start-up and by tests, so
// keeping the old ones costs little and lets readers hold a plain pointer.
std::mutex g_filters_mutex;
std::vector<std::unique_ptr<const Filter>>& published_filters() {
  static auto* filters = new std::vector<std::unique_ptr<const Filter>>;
  return *filters;
}

constexpr std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n";
  const auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::optional<std::uint8_t> parse_level(std::string_view s) {
  static constexpr std::string_view names[] = {"trace", "debug", "info", "warn", "error", "off"};
  for (std::uint8_t i = 0; i < 6; ++i) {
    if (equals_ignoring_case(s, names[i])) return i;
  }
  return std::nullopt;
}

// A target is one or more non-empty segments of letters, digits, '_' and '-', joined by "::".
bool valid_target(std::string_view s) {
  while (true) {
    const auto end = s.find("::");
    const auto segment = s.substr(0, end);
    if (segment.empty()) return false;
    for (const char c : segment) {
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
      if (!ok) return false;
    }
    if (end == std::string_view::npos) return true;
    s.remove_prefix(end + 2);
  }
}

std::optional<Filter> parse_filter(std::string_view text) {
  Filter filter;
  filter.default_level = kOff;
  bool any = false;
  std::size_t pos = 0;
  while (true) {
    const auto comma = text.find(',', pos);
    const auto item = trim(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (!item.empty()) {
      any = true;
      const auto eq = item.find('=');
      if (eq != std::string_view::npos) {
        const auto target = trim(item.substr(0, eq));
        const auto level = parse_level(trim(item.substr(eq + 1)));
        if (!valid_target(target) || !level) return std::nullopt;
        filter.directives.push_back({std::string(target), *level});
      } else if (const auto level = parse_level(item)) {
        filter.default_level = *level;
      } else if (valid_target(item)) {
        filter.directives.push_back({std::string(item), static_cast<std::uint8_t>(Level::Trace)});
      } else {
        return std::nullopt;
      }
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  if (!any) return std::nullopt;
  // The later of two items with the same target wins: keep the last, then order by length.
  auto& d = filter.directives;
  std::reverse(d.begin(), d.end());
  std::stable_sort(d.begin(), d.end(), [](const auto& a, const auto& b) { return a.target < b.target; });
  d.erase(std::unique(d.begin(), d.end(), [](const auto& a, const auto& b) { return a.target == b.target; }), d.end());
  std::stable_sort(d.begin(), d.end(), [](const auto& a, const auto& b) { return a.target.size() > b.target.size(); });

  filter.min_level = filter.default_level;
  for (const auto& directive : d) filter.min_level = std::min(filter.min_level, directive.level);
  return filter;
}

bool matches(std::string_view target, std::string_view prefix) noexcept {
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

// ---- output -----------------------------------------------------------------------------------

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  return spdlog::level::err;
}

// spdlog's own level names ("warning", "critical") are not ours: this flag writes the level
// upper-case and right-aligned to five characters.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name = "ERROR";
    switch (msg.level) {
      case spdlog::level::trace: name = "TRACE"; break;
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = " INFO"; break;
      case spdlog::level::warn: name = " WARN"; break;
      default: break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// Set in a child of fork(): the writer thread stayed in the parent, so the child writes its lines
// itself.
std::atomic<bool> g_in_forked_child{false};

// A formatter per thread, cloned from the sink's when the sink's changes (`generation`): lines
// are formatted by the threads that log them, outside any lock.
std::atomic<std::uint64_t> g_formatter_generation{0};

// The log's sink: the C stream stdout (file descriptor 1), so that a later redirection of
// descriptor 1 applies to the log lines too. With colour the level is wrapped in ANSI codes
// (spdlog's console colours). A write or flush that fails is noted with its errno value
// (note_stdout_error) and the log stops there: no later line is attempted.
//
// The thread that logs formats its line and appends it to a shared buffer, under a lock held for
// the copy alone; a writer thread writes what has gathered and flushes the stream, so a worker
// that completes a frame never waits for a write (a write to a busy disk can take seconds) nor
// for another thread's. Lines keep the order in which they entered the buffer. Lines of WARN and
// above are written before their call returns, with everything before them, as is everything at
// flush(): the program's exits flush, and so does exit() (an atexit handler). Memory is bounded:
// a thread whose line finds kMaxPending bytes waiting waits for the writer (nothing is dropped).
class StdoutSink final : public spdlog::sinks::sink {
 public:
  static constexpr std::size_t kMaxPending = std::size_t{16} << 20;

  explicit StdoutSink(bool colour) : colour_(colour) {}

  void log(const spdlog::details::log_msg& msg) override {
    if (stdout_write_error() != 0) return;
    spdlog::memory_buf_t line;
    format(msg, line);
    const bool now = msg.level >= spdlog::level::warn || g_in_forked_child.load(std::memory_order_relaxed);
    {
      std::unique_lock lock(pending_mutex_);
      if (pending_.size() >= kMaxPending && !now) {
        start_writer_locked();
        drained_.wait(lock, [&] { return pending_.size() < kMaxPending || writer_stopped_; });
      }
      const bool was_empty = pending_.empty();
      pending_.append(line.data(), line.data() + line.size());
      if (!now) {
        start_writer_locked();
        lock.unlock();
        if (was_empty) ready_.notify_one();
        return;
      }
    }
    flush();
  }

  void flush() override {
    std::lock_guard writing(write_mutex_);
    write_pending();
  }

  void set_pattern(const std::string& pattern) override {
    set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
  }

  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    std::lock_guard lock(formatter_mutex_);
    formatter_ = std::move(formatter);
    generation_.store(g_formatter_generation.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_release);
  }

  // Around fork(): the child gets the buffer whole (no thread in the middle of a change) and,
  // without the writer thread, writes its lines itself.
  void lock_for_fork() {
    write_mutex_.lock();
    pending_mutex_.lock();
  }
  void unlock_after_fork() {
    pending_mutex_.unlock();
    write_mutex_.unlock();
  }

 private:
  // The line of `msg`, its level coloured where the sink colours, newline included.
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& out) {
    struct Cached {
      std::uint64_t generation = 0;
      std::unique_ptr<spdlog::formatter> formatter;
    };
    static thread_local Cached cached;
    if (!cached.formatter || cached.generation != generation_.load(std::memory_order_acquire)) {
      std::lock_guard lock(formatter_mutex_);
      cached.formatter = formatter_->clone();
      cached.generation = generation_.load(std::memory_order_relaxed);
    }
    spdlog::details::log_msg m = msg;
    m.color_range_start = 0;
    m.color_range_end = 0;
    spdlog::memory_buf_t formatted;
    cached.formatter->format(m, formatted);
    const std::string_view line(formatted.data(), formatted.size());
    const std::size_t from = std::min(m.color_range_start, line.size());
    const std::size_t to = std::clamp(m.color_range_end, from, line.size());
    const auto put = [&out](std::string_view bytes) { out.append(bytes.data(), bytes.data() + bytes.size()); };
    if (colour_ && to > from) {
      put(line.substr(0, from));
      put(colour_of(m.level));
      put(line.substr(from, to - from));
      put("\033[m");
      put(line.substr(to));
    } else {
      put(line);
    }
  }

  // Writes and flushes what has gathered; the caller holds write_mutex_, so bytes taken from the
  // buffer reach the stream in the order they entered it.
  void write_pending() {
    {
      std::lock_guard lock(pending_mutex_);
      writing_.swap(pending_);
    }
    drained_.notify_all();
    if (writing_.empty()) return;
    if (stdout_write_error() == 0) {
      errno = 0;
      if (std::fwrite(writing_.data(), 1, writing_.size(), stdout) != writing_.size()) {
        note_stdout_error(errno != 0 ? errno : EIO);
      } else {
        errno = 0;
        if (std::fflush(stdout) != 0) note_stdout_error(errno != 0 ? errno : EIO);
      }
    }
    writing_.clear();
  }

  void start_writer_locked() {
    if (writer_started_) return;
    writer_started_ = true;
    std::atexit(&flush_logging);
    std::thread([this] { write_loop(); }).detach();
  }

  // The writer: sleeps until lines gather, writes them, and goes on for the life of the process
  // (the sink is never destroyed; see output()).
  void write_loop() {
    for (;;) {
      {
        std::unique_lock lock(pending_mutex_);
        ready_.wait(lock, [&] { return !pending_.empty(); });
      }
      flush();
      if (stdout_write_error() != 0) {
        std::lock_guard lock(pending_mutex_);
        writer_stopped_ = true;
        pending_.clear();
        drained_.notify_all();
        return;
      }
    }
  }

  static std::string_view colour_of(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::trace: return "\033[37m";
      case spdlog::level::debug: return "\033[36m";
      case spdlog::level::info: return "\033[32m";
      case spdlog::level::warn: return "\033[33m\033[1m";
      default: return "\033[31m\033[1m";
    }
  }

  bool colour_;
  std::mutex formatter_mutex_;
  std::unique_ptr<spdlog::formatter> formatter_ = std::make_unique<spdlog::pattern_formatter>();
  std::atomic<std::uint64_t> generation_{0};  // written under formatter_mutex_; 0 until set_formatter

  std::mutex pending_mutex_;
  std::condition_variable ready_;    // lines gathered, for the writer
  std::condition_variable drained_;  // the buffer was taken, for threads held at kMaxPending
  std::string pending_;              // under pending_mutex_
  bool writer_started_ = false;      // under pending_mutex_
  bool writer_stopped_ = false;      // under pending_mutex_: the stream failed

  std::mutex write_mutex_;
  std::string writing_;  // under write_mutex_
};

// The sinks made so far, one per colour setting, never destroyed: a sink's writer thread runs for
// the life of the process, and a logger replaced at start-up may still be in use by a thread that
// took it before.
struct Sinks {
  std::mutex mutex;
  std::array<StdoutSink*, 2> by_colour{};
};
Sinks& sinks() {
  static auto* all = new Sinks;
  return *all;
}

void lock_sinks_for_fork() {
  Sinks& all = sinks();
  all.mutex.lock();
  for (StdoutSink* sink : all.by_colour) {
    if (sink != nullptr) sink->lock_for_fork();
  }
}
void unlock_sinks_after_fork(bool child) {
  Sinks& all = sinks();
  if (child) g_in_forked_child.store(true, std::memory_order_relaxed);
  for (StdoutSink* sink : all.by_colour) {
    if (sink != nullptr) sink->unlock_after_fork();
  }
  all.mutex.unlock();
}

std::shared_ptr<StdoutSink> sink_for(bool colour) {
  Sinks& all = sinks();
  std::lock_guard lock(all.mutex);
  StdoutSink*& sink = all.by_colour[colour ? 1 : 0];
  if (sink == nullptr) {
    if (std::none_of(all.by_colour.begin(), all.by_colour.end(), [](StdoutSink* s) { return s != nullptr; })) {
      ::pthread_atfork([] { lock_sinks_for_fork(); }, [] { unlock_sinks_after_fork(false); },
                       [] { unlock_sinks_after_fork(true); });
    }
    sink = new StdoutSink(colour);
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
    sink->set_formatter(std::move(formatter));
  }
  return std::shared_ptr<StdoutSink>(sink, [](StdoutSink*) {});
}

std::shared_ptr<spdlog::logger> make_logger(bool colour) {
  auto logger = std::make_shared<spdlog::logger>("quarn", sink_for(colour));
  logger->set_level(spdlog::level::trace);  // the facade's filter decides
  logger->flush_on(spdlog::level::off);     // the sink flushes what must be written at once
  return logger;
}

struct Output {
  std::mutex mutex;
  std::shared_ptr<const CaptureHook> hook;
  std::shared_ptr<spdlog::logger> logger;
};

// Never destroyed: detached threads may log while the process exits.
Output& output() {
  static auto* out = new Output;
  return *out;
}

std::string render(std::string_view target, std::string_view message, const std::vector<Field>& fields) {
  std::string line;
  line.reserve(target.size() + message.size() + 2 + fields.size() * 16);
  line.append(target).push_back(':');
  if (!message.empty()) line.append(" ").append(message);
  for (const auto& field : fields) line.append(" ").append(field.key).append("=").append(field.value);
  return line;
}

void get_filter_text(std::string& text, bool& debug_fallback) {
  const Filter* filter = g_filter.load(std::memory_order_acquire);
  text = filter != nullptr ? filter->text : std::string();
  debug_fallback = filter != nullptr && filter->debug_fallback;
}

CaptureHook current_hook() {
  auto& out = output();
  std::lock_guard lock(out.mutex);
  return out.hook ? *out.hook : CaptureHook();
}

}  // namespace

namespace detail {

std::atomic<std::uint8_t> g_log_min_level{static_cast<std::uint8_t>(Level::Info)};

bool log_enabled_slow(Level level, std::string_view target) noexcept {
  const auto wanted = static_cast<std::uint8_t>(level);
  const Filter* filter = g_filter.load(std::memory_order_acquire);
  if (filter == nullptr) return wanted >= static_cast<std::uint8_t>(Level::Info);
  for (const auto& directive : filter->directives) {
    if (matches(target, directive.target)) return wanted >= directive.level;
  }
  return wanted >= filter->default_level;
}

}  // namespace detail

void set_log_filter(std::string_view directives, bool debug_fallback) {
  auto parsed = parse_filter(directives);
  if (!parsed) parsed = parse_filter(debug_fallback ? "debug" : "info");
  parsed->text = std::string(directives);
  parsed->debug_fallback = debug_fallback;
  auto filter = std::make_unique<const Filter>(std::move(*parsed));
  const Filter* raw = filter.get();
  std::lock_guard lock(g_filters_mutex);
  published_filters().push_back(std::move(filter));
  g_filter.store(raw, std::memory_order_release);
  detail::g_log_min_level.store(raw->min_level, std::memory_order_relaxed);
}

namespace {

// The calling thread's open DeferredLogs scopes and the events they keep.
struct Deferral {
  std::size_t depth = 0;
  std::vector<Event> kept;
};
Deferral& deferral() noexcept {
  static thread_local Deferral d;
  return d;
}

void send_kept() {
  Deferral& d = deferral();
  if (d.depth != 0 || d.kept.empty()) return;
  std::vector<Event> out;
  out.swap(d.kept);
  for (Event& e : out) log_emit(e.level, e.target, std::move(e.message), std::move(e.fields));
}

}  // namespace

DeferredLogs::DeferredLogs() noexcept { ++deferral().depth; }

DeferredLogs::~DeferredLogs() { pause(); }

void DeferredLogs::pause() {
  if (!open_) return;
  open_ = false;
  --deferral().depth;
  send_kept();
}

void DeferredLogs::resume() noexcept {
  if (open_) return;
  open_ = true;
  ++deferral().depth;
}

void log_emit(Level level, std::string_view target, std::string message, std::vector<Field> fields) {
  if (Deferral& d = deferral(); d.depth != 0) {
    d.kept.push_back(Event{level, std::string(target), std::move(message), std::move(fields)});
    return;
  }
  std::shared_ptr<const CaptureHook> hook;
  std::shared_ptr<spdlog::logger> logger;
  {
    auto& out = output();
    std::lock_guard lock(out.mutex);
    hook = out.hook;
    if (!hook) {
      if (!out.logger) out.logger = make_logger(false);
      logger = out.logger;
    }
  }
  if (hook) {
    (*hook)(Event{level, std::string(target), std::move(message), std::move(fields)});
    return;
  }
  const std::string line = render(target, message, fields);
  logger->log(spdlog::source_loc{}, to_spdlog(level), spdlog::string_view_t(line.data(), line.size()));
}

void init_logging(const LogConfig& config) {
  flush_logging();  // the lines of a logger this one replaces come first
  {
    auto logger = make_logger(config.colour);
    auto& out = output();
    std::lock_guard lock(out.mutex);
    out.logger = std::move(logger);
    out.hook = nullptr;
  }
  const char* env = std::getenv("QUARN_LOG");
  set_log_filter(env != nullptr ? std::string_view(env) : std::string_view(), config.debug);
  g_flush_logger_hook = &flush_logging;
}

void set_capture_hook(CaptureHook hook) {
  auto shared = hook ? std::make_shared<const CaptureHook>(std::move(hook)) : nullptr;
  auto& out = output();
  std::lock_guard lock(out.mutex);
  out.hook = std::move(shared);
}

void flush_logging() noexcept {
  std::shared_ptr<spdlog::logger> logger;
  {
    auto& out = output();
    std::lock_guard lock(out.mutex);
    logger = out.logger;
  }
  if (logger) logger->flush();
}

// ---- LogCapture -------------------------------------------------------------------------------

LogCapture::LogCapture(std::string_view directives) : previous_hook_(current_hook()) {
  get_filter_text(previous_directives_, previous_debug_fallback_);
  set_capture_hook([this](const Event& event) {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  });
  set_log_filter(directives, false);
}

LogCapture::~LogCapture() {
  set_log_filter(previous_directives_, previous_debug_fallback_);
  set_capture_hook(std::move(previous_hook_));
}

std::vector<Event> LogCapture::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

std::string field(const Event& event, std::string_view key) {
  for (const auto& f : event.fields) {
    if (f.key == key) return f.value;
  }
  return "<missing>";
}

}  // namespace quarn_core::base
