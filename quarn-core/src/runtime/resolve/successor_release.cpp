/*
 * Releases a lone task through the input gate and splits instance ranges into near-equal tasks.
 */
#include "runtime/resolve/successor_release.hpp"

namespace quarn_core::runtime {

bool admit_released_single(ResolveCtx& shared, NodeInfo& task) {
  // Scratch for gate runs; discarded, since a single task yields none.
  std::vector<NodeInfo> also;
  return admit_or_hold(shared, task, false, also);
}

void append_split(std::vector<NodeInfo>& out, NodeInfo proto, std::size_t first, std::size_t n, std::size_t parts) {
  const std::size_t q = n / parts;
  const std::size_t r = n % parts;
  std::size_t at = first;
  for (std::size_t j = 0; j < parts; ++j) {
    // E.g. n = 7, parts = 3: q = 2, r = 1, lengths 3, 2, 2.
    const std::size_t len = q + (j < r ? 1 : 0);
    proto.index = at;
    proto.count = len;
    out.push_back(proto);
    at += len;
  }
}

}  // namespace quarn_core::runtime
