/*
 * Keeps a registry of counter tables, each an address range with a function that names a counter
 * inside it. `counter_place` uses the registry to turn a failing counter's address into a
 * description. The two fault functions put that description into the fatal message and end the
 * process.
 */
#include "runtime/state/counter_checks.hpp"

#include "base/fatal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace quarn_core::runtime {

namespace {

struct Table {
  const void* begin;
  const void* end;
  DescribeCounter describe;
  const void* table;
};

// The registered tables; read only when a check fails.
std::mutex g_tables_mutex;
std::vector<Table>& tables() {
  // Allocated and never freed, so a thread that fails after static destruction still finds a valid
  // vector.
  static std::vector<Table>* t = new std::vector<Table>();  // never destroyed: detached threads may fail late
  return *t;
}

// Reports first and then exits with the fatal status, so the message is out before the process
// ends.
[[noreturn]] void end_with(std::string message) noexcept {
  base::report_fatal(base::FatalError(std::move(message)));
  base::exit_process(base::kFatalExitStatus);
}

}  // namespace

void counter_below_zero(std::string_view counter, const std::string& place, std::uint64_t before,
                        std::uint64_t amount) noexcept {
  end_with(fmt::format("counter fault: {} of {}: {} less {} goes below 0", counter, place, before, amount));
}

void counter_past_bound(std::string_view counter, const std::string& place, std::uint64_t before,
                        std::uint64_t amount, std::uint64_t bound) noexcept {
  end_with(fmt::format("counter fault: {} of {}: {} plus {} passes {}", counter, place, before, amount, bound));
}

void name_counter_table(const void* begin, const void* end, DescribeCounter describe, const void* table) {
  if constexpr (kCounterChecks) {
    std::lock_guard lock(g_tables_mutex);
    tables().push_back(Table{begin, end, describe, table});
  }
}

void forget_counter_table(const void* begin) noexcept {
  if constexpr (kCounterChecks) {
    std::lock_guard lock(g_tables_mutex);
    std::vector<Table>& t = tables();
    // Removes every entry with this begin address, whatever its end or describer.
    t.erase(std::remove_if(t.begin(), t.end(), [&](const Table& x) { return x.begin == begin; }), t.end());
  }
}

std::string counter_place(const void* at) {
  std::lock_guard lock(g_tables_mutex);
  const auto* p = static_cast<const char*>(at);
  for (const Table& t : tables()) {
    // Ranges are half-open, and the first matching table wins. `describe` runs under the registry
    // lock, so it must not register or forget a table.
    if (p >= static_cast<const char*>(t.begin) && p < static_cast<const char*>(t.end)) return t.describe(t.table, at);
  }
  return "an unnamed table";
}

}  // namespace quarn_core::runtime
