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

using RegistryEntry = std::pair<std::string_view, quarn_types::NodeFunction>;

// A table of named functions that loading and compilation bind from. The program uses only the
// built-in one; tests may hand loading and compilation a table of their own.
struct FunctionRegistry {
  std::span<const RegistryEntry> entries;

  // The function registered under exactly `name` (byte for byte, nothing trimmed), or nullopt.
  std::optional<quarn_types::NodeFunction> find(std::string_view name) const noexcept;
};

// The built-in registry: `noop` only.
const FunctionRegistry& builtin_registry() noexcept;

// The entries of the built-in registry, in a fixed order.
std::span<const RegistryEntry> registry_entries() noexcept;

// The function the built-in registry holds under exactly `name`, or nullopt.
std::optional<quarn_types::NodeFunction> find_function(std::string_view name) noexcept;

}  // namespace quarn_core
