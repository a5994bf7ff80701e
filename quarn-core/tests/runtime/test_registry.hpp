#pragma once
// A function registry for tests whose graphs compute: loading and compilation bind from it
// (from_json_str(text, workers, test_registry()), CompileOptions::registry), so a test can check
// what every node instance received and returned.
//
//   "noop"      None
//   "identity"  its first argument (None without arguments)
//   "sum"       U64: the wrapping sum of its integer arguments (other kinds count 0)
//   "record"    appends a CallRecord to recorded_calls() and returns U64 of its index argument:
//               node = argument 0, index = argument 1 (write them as a constant and "$factor");
//               slot and generation come from the innermost TaskScope on the calling thread
//               (all bits set without one)
//   "checksum"  a sink: folds its integer arguments into checksum() and returns None

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "sched/node_info.hpp"
#include "graph/func_reg.hpp"
#include "quarn_types/cm_types.hpp"

namespace quarn_core::testing {

// An integer argument as a 64-bit word; 0 for any other kind.
inline std::uint64_t as_word(const quarn_types::CmTypes& v) noexcept {
  if (auto x = v.as_u64()) return *x;
  if (auto x = v.as_usize()) return *x;
  if (auto x = v.as_u32()) return *x;
  if (auto x = v.as_u16()) return *x;
  if (auto x = v.as_u8()) return *x;
  if (auto x = v.as_i64()) return static_cast<std::uint64_t>(*x);
  if (auto x = v.as_isize()) return static_cast<std::uint64_t>(*x);
  if (auto x = v.as_i32()) return static_cast<std::uint64_t>(*x);
  if (auto x = v.as_i16()) return static_cast<std::uint64_t>(*x);
  if (auto x = v.as_i8()) return static_cast<std::uint64_t>(*x);
  if (auto x = v.as_bool()) return *x ? 1 : 0;
  return 0;
}

struct CallRecord {
  std::uint64_t slot;
  std::uint64_t generation;
  std::uint64_t node;
  std::uint64_t index;
  friend bool operator==(const CallRecord&, const CallRecord&) = default;
};

inline std::mutex& recorded_calls_mutex() {
  static std::mutex m;
  return m;
}
inline std::vector<CallRecord>& recorded_calls() {
  static std::vector<CallRecord> calls;
  return calls;
}
inline std::vector<CallRecord> take_recorded_calls() {
  std::lock_guard lock(recorded_calls_mutex());
  return std::exchange(recorded_calls(), {});
}
inline std::atomic<std::uint64_t>& checksum() {
  static std::atomic<std::uint64_t> sum{0};
  return sum;
}

// The task whose node function the current thread is about to call, for "record".
inline thread_local std::optional<buffers::NodeInfo> current_task;
class TaskScope {
 public:
  explicit TaskScope(const buffers::NodeInfo& task) : previous_(current_task) { current_task = task; }
  ~TaskScope() { current_task = previous_; }
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

 private:
  std::optional<buffers::NodeInfo> previous_;
};

namespace detail {

inline quarn_types::CmTypes identity(const quarn_types::CmTypes* args, std::size_t n) {
  return n == 0 ? quarn_types::CmTypes::None() : args[0];
}

inline quarn_types::CmTypes sum(const quarn_types::CmTypes* args, std::size_t n) {
  std::uint64_t s = 0;
  for (std::size_t i = 0; i < n; ++i) s += as_word(args[i]);
  return quarn_types::CmTypes::U64(s);
}

inline quarn_types::CmTypes record(const quarn_types::CmTypes* args, std::size_t n) {
  constexpr std::uint64_t kUnknown = std::numeric_limits<std::uint64_t>::max();
  CallRecord r{kUnknown, kUnknown, n > 0 ? as_word(args[0]) : kUnknown, n > 1 ? as_word(args[1]) : kUnknown};
  if (current_task) {
    r.slot = current_task->slot;
    r.generation = current_task->generation;
  }
  {
    std::lock_guard lock(recorded_calls_mutex());
    recorded_calls().push_back(r);
  }
  return quarn_types::CmTypes::U64(r.index);
}

inline quarn_types::CmTypes checksum_sink(const quarn_types::CmTypes* args, std::size_t n) {
  std::uint64_t h = 0;
  for (std::size_t i = 0; i < n; ++i) h = h * 1000003u + as_word(args[i]);
  checksum().fetch_add(h, std::memory_order_relaxed);
  return quarn_types::CmTypes::None();
}

inline constexpr RegistryEntry kEntries[] = {
    {"noop", &noop}, {"identity", &identity}, {"sum", &sum}, {"record", &record}, {"checksum", &checksum_sink},
};

}  // namespace detail

inline const FunctionRegistry& test_registry() {
  static const FunctionRegistry registry{detail::kEntries};
  return registry;
}

}  // namespace quarn_core::testing
