#pragma once
// The function registry: the table, fixed at build time, that binds the function names of a
// graph (node, condition, init and network functions) to node functions.

#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "quarn_types/cm_types.hpp"

namespace quarn_core {

// Ignores its arguments and returns None.
quarn_types::CmTypes noop(const quarn_types::CmTypes* args, std::size_t count);

// The entries of the registry, in a fixed order.
std::span<const std::pair<std::string_view, quarn_types::NodeFunction>> registry_entries() noexcept;

// The function registered under exactly `name` (byte for byte, nothing trimmed), or nullopt.
std::optional<quarn_types::NodeFunction> find_function(std::string_view name) noexcept;

}  // namespace quarn_core
