#pragma once
// The load context and the init objects: the values that arguments of type "$ref" and counts by
// name refer to.

#include <tl/expected.hpp>

#include <cstdint>
#include <vector>

#include "graph/func_reg.hpp"
#include "graph/json_structs.hpp"

namespace quarn_core {

// Init objects are numbered with 16 bits from 2 on: at most 65534 of them.
inline constexpr std::size_t kMaxInitObjects = 65534;
// Bounds on what a graph file may make the loader allocate: init-object instances in all, and
// predecessor indexes that ranges expand to in all. A short file must not ask for gigabytes.
inline constexpr std::uint64_t kMaxInitInstances = std::uint64_t{1} << 24;
inline constexpr std::uint64_t kMaxRangeIndexes = std::uint64_t{1} << 24;

// What one load knows while it runs; dropped at its end.
struct LoadContext {
  InitObjects objects;       // objects 0 and 1 are the placeholders
  ObjectNames object_names;  // "$index" -> 0, "$workers" -> 1, then the init objects
  NodeNames node_names;      // "$network" and the nodes parsed so far
  std::uint64_t workers = 0;
  // Where init and network functions are bound from.
  const FunctionRegistry* registry = &builtin_registry();
  // Spent so far of the two bounds above.
  std::uint64_t init_instances = 0;
  std::uint64_t range_indexes = 0;

  // Objects 0 = [Usize 0] and 1 = [Usize 1] with their names, no nodes.
  static LoadContext with_placeholders(std::uint64_t workers);
};

// Builds the init objects of the graph file in file order, appending each to the context's
// objects and entering its name (a repeated name then refers to the later object).
tl::expected<void, LoadError> build_init_objects(const std::vector<InitJson>& inits, LoadContext& ctx);

}  // namespace quarn_core
