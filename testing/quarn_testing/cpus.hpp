#pragma once
// Core lists for tests that split more threads than the process may use CPUs.
//
// A test asks for distinct cores (the core split needs them) and may have fewer allowed CPUs than
// threads, as under `taskset -c 4,5`. The list then goes on with CPU numbers the machine does not
// have: pinning to one of them fails, so that thread keeps running on the allowed CPUs. Numbers
// just past the last allowed CPU would not do: they may be CPUs of the machine outside the mask,
// and a thread may pin itself there, leaving the CPUs the run was given.

#include <unistd.h>

#include <cstddef>
#include <vector>

namespace quarn_testing {

// The first CPU number past every CPU of the machine.
inline std::size_t first_absent_cpu() {
  const long configured = ::sysconf(_SC_NPROCESSORS_CONF);
  return configured > 0 ? static_cast<std::size_t>(configured) : 1;
}

// The first `n` of `allowed` (sorted), followed by absent CPU numbers up to `n` entries.
inline std::vector<std::size_t> cores_within(const std::vector<std::size_t>& allowed, std::size_t n) {
  std::vector<std::size_t> cores(
      allowed.begin(), allowed.begin() + static_cast<std::ptrdiff_t>(n < allowed.size() ? n : allowed.size()));
  std::size_t next = first_absent_cpu();
  if (!allowed.empty() && allowed.back() >= next) next = allowed.back() + 1;
  while (cores.size() < n) cores.push_back(next++);
  return cores;
}

}  // namespace quarn_testing
