#pragma once
// A small pull reader for JSON text.
//
// The graph file reader needs things that a DOM parser does not give: a duplicate key must be
// reported before its value is read, the first error must win over every later one (a syntax
// error further on included), every error carries the line and column at which reading stopped,
// and values of unknown keys are skipped while still being checked for syntax. So records are
// read straight off the text with this cursor, and nlohmann-json is only used as the oracle of a
// differential test of what counts as valid syntax.
//
// Error handling is sticky: the first failure is stored, every later operation fails at once,
// and all operations return false (or Step::Failed) once the reader has failed.

#include <fmt/format.h>

#include "quarn_types/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_core::base {

// One reader error: its message and the 1-based line and column (counted in characters) of the
// character at which reading stopped: the first character the reader has not consumed. A
// character refused by the syntax is that character; an error found after a value, key or
// closing bracket was read (a wrong type, a duplicate or missing field, a short array) lies just
// past what was read; at the end of the text, the position just past its end.
struct JsonError {
  std::string message;
  std::size_t line = 1;
  std::size_t column = 1;

  // "{message} at line {line} column {column}"
  std::string to_string() const;
  bool operator==(const JsonError&) const = default;
};

// A JSON number as written. Integers (no fraction, no exponent) that fit are kept exactly.
struct JsonNumber {
  enum class Kind : std::uint8_t { Unsigned, Negative, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t unsigned_value = 0;  // Kind::Unsigned ("-0" is the unsigned 0)
  std::int64_t negative_value = 0;   // Kind::Negative: an integer from -2^63 to -1
  double float_value = 0.0;          // every kind: the value as a double
  std::string_view text;             // the number exactly as written
};

class JsonReader {
 public:
  static constexpr std::size_t kDefaultMaxDepth = 128;

  explicit JsonReader(std::string_view text, std::size_t max_depth = kDefaultMaxDepth);

  enum class Step : std::uint8_t { Item, End, Failed };

  bool ok() const noexcept { return !error_.has_value(); }
  const std::optional<JsonError>& error() const noexcept { return error_; }

  // Skips white space and returns the next character without consuming it, or -1 at the end
  // of the text (and after a failure).
  int peek();

  // Current byte offset (after `peek`, the offset of the next value's first character).
  std::size_t offset() const noexcept { return pos_; }

  // Objects: `begin_object` consumes the "{" that `peek` showed. `next_key` reads the next key
  // and its ":" (or the closing brace, then Step::End); `first` starts true and is kept by the
  // caller. `key_offset` receives the offset of the key's closing quote.
  bool begin_object();
  Step next_key(bool& first, std::string& key, std::size_t& key_offset);

  // Arrays: `begin_array` consumes the "[" that `peek` showed; `next_element` positions the
  // cursor on the next element (Step::Item) or consumes the closing bracket (Step::End).
  bool begin_array();
  Step next_element(bool& first);

  // Reads the string at the cursor (unescaped, always valid UTF-8).
  bool read_string(std::string& out);
  // Reads the number at the cursor.
  bool read_number(JsonNumber& out);
  // Reads the literal null at the cursor (the caller saw 'n' with `peek`).
  bool read_null();
  // Reads and discards one value of any kind, checking its syntax fully.
  bool skip_value();
  // Accepts only white space up to the end of the text.
  bool finish();

  // Failures. Each records the error unless one is recorded already, and returns false.
  bool fail(std::string message);  // at the current position
  bool fail_at(std::size_t offset, std::string message);
  // "invalid type: {what is at the cursor}, expected {expected}". A scalar at the cursor is read
  // (so that a syntax error inside it wins) and the error lies just past it; a container is
  // only named, and the error lies at its opening bracket.
  bool invalid_type(std::string_view expected);
  // "invalid value: {found}, expected {expected}" at `offset`.
  bool invalid_value(std::size_t offset, std::string_view found, std::string_view expected);
  // "invalid length {length}, expected {expected}" at `offset`.
  bool invalid_length(std::size_t offset, std::size_t length, std::string_view expected);

  // Describes a number or string for the messages above ("integer `5`", "string \"x\"").
  static std::string describe_number(const JsonNumber& n);
  static std::string describe_string(std::string_view s);

 private:
  // What objects and arrays share: consumes the closing `close` (Step::End, one level up) or,
  // after the first item, the comma before the next one (Step::Item, cursor on that item).
  Step next_item(bool& first, char close, const char* end_of_input, const char* expected_separator);
  bool read_string_into(std::string* out);
  bool read_literal(std::string_view word);
  bool enter();
  void skip_ws() noexcept;
  bool at_end() const noexcept { return pos_ >= text_.size(); }
  JsonError make_error(std::size_t offset, std::string message) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::size_t max_depth_;
  std::optional<JsonError> error_;
};

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
using quarn_types::is_valid_utf8;

// Checks that `text` is exactly one JSON value surrounded by white space.
std::optional<JsonError> check_json_syntax(std::string_view text, std::size_t max_depth = JsonReader::kDefaultMaxDepth);

}  // namespace quarn_core::base

template <>
struct fmt::formatter<quarn_core::base::JsonError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quarn_core::base::JsonError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
