#pragma once
// A resolution thread's list of the slots it checks, rebuilt from the frame list when marked
// dirty (a completion, an admission that activated a slot, a frame given up) or empty.

#include <cstddef>
#include <vector>

namespace quarn_core::runtime {

struct SlotCache {
  std::vector<std::size_t> slots;
  bool dirty = true;
};

}  // namespace quarn_core::runtime
