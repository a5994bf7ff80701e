#pragma once
// The names every part of the runtime speaks in: the task descriptor, the value, the clock, the
// locked value.

#include "base/locked.hpp"
#include "sched/node_info.hpp"

#include <quarn_types/cm_types.hpp>

#include <chrono>

namespace quarn_core::runtime {

using base::Locked;
using base::RwLocked;
using buffers::NodeInfo;
using quarn_types::CmTypes;
using Instant = std::chrono::steady_clock::time_point;

}  // namespace quarn_core::runtime
