// Parsers from a (type name, value text) pair of the graph file to a CmTypes value.
//
//   string_to_cmtype("i32", "+5")            -> I32(5)
//   string_to_cmtype("Vec<i32>", "1, 2,3")   -> VecCmt([I32(1), I32(2), I32(3)])
//   string_to_cmtype("u8", "256")            -> CustomError "invalid u8: '256'"
//
// PARSERS maps each of the 27 type names to its parser; names are compared exactly.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "quarn_types/cm_types.hpp"
#include "quarn_types/custom_error.hpp"

namespace quarn_types {

using ParseResult = tl::expected<CmTypes, CustomError>;

// A parser: a borrowed text in, a new value or an error out.
using Parser = ParseResult (*)(std::string_view text);

// The parser table. The map behind it is built on first use (thread-safe) and never changes; it
// hashes with a seed chosen per process.
struct ParserTable {
  // The parser of a type name, or null.
  Parser find(std::string_view type_name) const;
  bool contains(std::string_view type_name) const { return find(type_name) != nullptr; }
  std::size_t size() const;
};

inline constexpr ParserTable PARSERS{};

// Looks the type name up in PARSERS, falls back to the list form "Vec<T>" (the value split at
// every comma, each piece trimmed and parsed as T), and reports every failure as a CustomError
// naming the offending input. The value text reaches a parser exactly as given.
ParseResult string_to_cmtype(std::string type_name, std::string value);

}  // namespace quarn_types
