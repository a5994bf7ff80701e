/*
 * Holds the built-in function table and looks names up by exact comparison, entry by entry. The
 * process-wide registry is a function-local static that wraps the same table registry_entries
 * returns.
 */
#include "graph/func_reg.hpp"

#include <array>

namespace quarn_core {

quarn_types::CmTypes noop(const quarn_types::CmTypes* /*args*/, std::size_t /*count*/) {
  return quarn_types::CmTypes::None();
}

namespace {

// The table holds a single entry, "noop".
constexpr std::array<std::pair<std::string_view, quarn_types::NodeFunction>, 1> kRegistry{{
    {"noop", &noop},
}};

}  // namespace

std::optional<quarn_types::NodeFunction> FunctionRegistry::find(std::string_view name) const noexcept {
  for (const auto& [key, fn] : entries) {
    // The first entry whose key matches wins.
    if (key == name) return fn;
  }
  return std::nullopt;
}

const FunctionRegistry& builtin_registry() noexcept {
  // Built once on the first call; C++ makes that first initialisation thread-safe.
  static const FunctionRegistry registry{kRegistry};
  return registry;
}

std::span<const RegistryEntry> registry_entries() noexcept { return kRegistry; }

std::optional<quarn_types::NodeFunction> find_function(std::string_view name) noexcept {
  return builtin_registry().find(name);
}

}  // namespace quarn_core
