/*
 * Implements the pull reader as one cursor, pos_, moving over a borrowed string_view. peek and
 * skip_ws step over white space; begin_object, begin_array, next_key and next_element track
 * nesting in depth_; the read_ functions consume one scalar each. Every failure goes through
 * fail_at, which keeps only the first JsonError and turns its byte offset into a line and column
 * by rescanning the text. Since peek then returns -1 and every entry point checks ok(), a failed
 * reader does nothing more. check_json_syntax combines skip_value and finish to validate a whole
 * document.
 */
#include "base/json_reader.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "quarn_types/text_forms.hpp"
#include "quarn_types/utf8.hpp"

namespace quarn_core::base {

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Returns -1 for anything but a hex digit; read_hex4 treats a negative result as an invalid
// escape.
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string JsonError::to_string() const { return fmt::format("{} at line {} column {}", message, line, column); }

JsonReader::JsonReader(std::string_view text, std::size_t max_depth) : text_(text), max_depth_(max_depth) {}

// Only the four JSON white space bytes are skipped. Any other byte, such as a form feed, stops
// here and is then refused by whichever reader looks at it.
void JsonReader::skip_ws() noexcept {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

// The unsigned char cast keeps bytes from 0x80 up positive, so only the end of the text or a
// failure gives -1.
int JsonReader::peek() {
  if (!ok()) return -1;
  skip_ws();
  return at_end() ? -1 : static_cast<unsigned char>(text_[pos_]);
}

JsonError JsonReader::make_error(std::size_t offset, std::string message) const {
  if (offset > text_.size()) offset = text_.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  // Columns count characters: every byte that is not a UTF-8 continuation byte.
  std::size_t column = 1;
  for (std::size_t i = line_start; i < offset; ++i) {
    if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) ++column;
  }
  return JsonError{std::move(message), line, column};
}

// The first error wins: a later failure still returns false but leaves error_ unchanged.
bool JsonReader::fail_at(std::size_t offset, std::string message) {
  if (!error_) error_ = make_error(offset, std::move(message));
  return false;
}

bool JsonReader::fail(std::string message) { return fail_at(pos_, std::move(message)); }

// The depth is checked before the bracket is consumed, so the error points at the bracket itself.
// With max_depth 128, 128 nested arrays are read and the 129th '[' fails.
bool JsonReader::enter() {
  if (depth_ >= max_depth_) {
    return fail(fmt::format("nesting deeper than {} levels", max_depth_));
  }
  ++depth_;
  ++pos_;  // the bracket or brace
  return true;
}

bool JsonReader::begin_object() {
  if (!ok()) return false;
  if (peek() != '{') return fail("expected `{`");
  return enter();
}

bool JsonReader::begin_array() {
  if (!ok()) return false;
  if (peek() != '[') return fail("expected `[`");
  return enter();
}

// A comma is consumed only between items; a comma before the first item reaches the caller's value
// reader as Step::Item and fails there. For "[1,]" the comma is consumed and the ']' seen next
// fails as a trailing comma at offset 3, column 4.
JsonReader::Step JsonReader::next_item(bool& first, char close, const char* end_of_input,
                                       const char* expected_separator) {
  if (!ok()) return Step::Failed;
  int c = peek();
  if (c == -1) return fail(end_of_input), Step::Failed;
  if (c == close) {
    ++pos_;
    --depth_;
    return Step::End;
  }
  if (!first) {
    if (c != ',') return fail(expected_separator), Step::Failed;
    ++pos_;
    c = peek();
    if (c == -1) return fail(end_of_input), Step::Failed;
    if (c == close) return fail("trailing comma"), Step::Failed;
  }
  first = false;
  return Step::Item;
}

// After read_string_into the cursor is just past the closing quote, so pos_ - 1 is that quote's
// offset.
JsonReader::Step JsonReader::next_key(bool& first, std::string& key, std::size_t& key_offset) {
  const Step step = next_item(first, '}', "end of input while parsing an object", "expected `,` or `}`");
  if (step != Step::Item) return step;
  if (peek() != '"') return fail("key must be a string"), Step::Failed;
  key.clear();
  if (!read_string_into(&key)) return Step::Failed;
  key_offset = pos_ - 1;
  int c = peek();
  if (c == -1) return fail("end of input while parsing an object"), Step::Failed;
  if (c != ':') return fail("expected `:`"), Step::Failed;
  ++pos_;
  c = peek();
  if (c == -1) return fail("end of input while parsing a value"), Step::Failed;
  return Step::Item;
}

JsonReader::Step JsonReader::next_element(bool& first) {
  return next_item(first, ']', "end of input while parsing an array", "expected `,` or `]`");
}

bool JsonReader::read_string(std::string& out) {
  out.clear();
  if (!ok()) return false;
  if (peek() != '"') return fail("expected a string");
  return read_string_into(&out);
}

// The cursor must be on the opening quote. A null `out` validates the string without keeping it,
// which is how skip_value uses it.
bool JsonReader::read_string_into(std::string* out) {
  ++pos_;  // opening quote
  for (;;) {
    // Copy a run of plain ASCII characters in one go.
    std::size_t run = pos_;
    while (run < text_.size()) {
      const auto u = static_cast<unsigned char>(text_[run]);
      if (u == '"' || u == '\\' || u < 0x20 || u >= 0x80) break;
      ++run;
    }
    if (out && run > pos_) out->append(text_.substr(pos_, run - pos_));
    pos_ = run;
    if (at_end()) return fail("end of input while parsing a string");
    const auto u = static_cast<unsigned char>(text_[pos_]);
    if (u == '"') {
      ++pos_;
      return true;
    }
    // Raw bytes below 0x20 must be escaped inside a JSON string.
    if (u < 0x20) return fail("control character in string");
    // decode_utf8 checks the whole sequence, so overlong forms and other invalid bytes are refused
    // here and only valid UTF-8 is copied.
    if (u >= 0x80) {
      const quarn_types::Utf8Step step = quarn_types::decode_utf8(text_.substr(pos_));
      if (!step.valid) return fail("invalid UTF-8 in string");
      if (out) out->append(text_.substr(pos_, step.length));
      pos_ += step.length;
      continue;
    }
    // Escape sequence.
    ++pos_;
    if (at_end()) return fail("end of input while parsing a string");
    const char e = text_[pos_++];
    char simple = 0;
    switch (e) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      // pos_ has already moved past the escape letter, so pos_ - 1 puts the error on the letter.
      default: return fail_at(pos_ - 1, "invalid escape");
    }
    if (e != 'u') {
      if (out) out->push_back(simple);
      continue;
    }
    auto read_hex4 = [&](std::uint32_t& v) {
      v = 0;
      for (int i = 0; i < 4; ++i) {
        if (at_end()) return fail("end of input while parsing a string");
        const int h = hex_value(text_[pos_]);
        if (h < 0) return fail("invalid escape");
        v = v * 16 + static_cast<std::uint32_t>(h);
        ++pos_;
      }
      return true;
    };
    std::uint32_t cp = 0;
    if (!read_hex4(cp)) return false;
    // A low surrogate is valid only right after a high one, and that case is read in the branch
    // below.
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return fail("lone trailing surrogate in unicode escape");
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
        if (pos_ >= text_.size() || (text_[pos_] == '\\' && pos_ + 1 >= text_.size())) {
          return fail("end of input while parsing a string");
        }
        return fail("lone leading surrogate in unicode escape");
      }
      pos_ += 2;
      std::uint32_t low = 0;
      if (!read_hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) {
        return fail("lone leading surrogate in unicode escape");
      }
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    if (out) quarn_types::append_utf8(*out, cp);
  }
}

// A leading '0' is taken alone, so in "01" the '1' is left unread for the caller or finish to
// refuse.
bool JsonReader::read_number(JsonNumber& out) {
  if (!ok()) return false;
  skip_ws();
  const std::size_t start = pos_;
  bool negative = false;
  if (!at_end() && text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (at_end()) return fail("end of input while parsing a number");
  if (!is_digit(text_[pos_])) return fail("invalid number");
  bool integer = true;
  bool fits = true;
  std::uint64_t magnitude = 0;
  if (text_[pos_] == '0') {
    ++pos_;
  } else {
    while (!at_end() && is_digit(text_[pos_])) {
      const auto d = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Once the next digit would overflow, fits stays false and the magnitude is frozen while the
      // digits are still consumed. For 18446744073709551616 the last step has magnitude
      // 1844674407370955161, which exceeds (2^64 - 1 - 6) / 10 = 1844674407370955160.
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) fits = false;
      if (fits) magnitude = magnitude * 10 + d;
      ++pos_;
    }
  }
  if (!at_end() && text_[pos_] == '.') {
    integer = false;
    ++pos_;
    if (at_end()) return fail("end of input while parsing a number");
    if (!is_digit(text_[pos_])) return fail("invalid number");
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  }
  if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integer = false;
    ++pos_;
    if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (at_end()) return fail("end of input while parsing a number");
    if (!is_digit(text_[pos_])) return fail("invalid number");
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  }
  out = JsonNumber{};
  out.text = text_.substr(start, pos_ - start);
  constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;  // |INT64_MIN|
  // "-0" has magnitude 0 and is stored as the unsigned 0.
  if (integer && fits && (!negative || magnitude == 0)) {
    out.kind = JsonNumber::Kind::Unsigned;
    out.unsigned_value = magnitude;
    out.float_value = static_cast<double>(magnitude);
    return true;
  }
  // 2^63 cannot be negated within int64, so -9223372036854775808 is mapped to INT64_MIN directly.
  if (integer && fits && magnitude <= kMinMagnitude) {
    out.kind = JsonNumber::Kind::Negative;
    out.negative_value =
        magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
    out.float_value = static_cast<double>(out.negative_value);
    return true;
  }
  // strtod needs a terminated copy; numbers are short except in hostile input.
  const std::string copy(out.text);
  errno = 0;
  const double v = std::strtod(copy.c_str(), nullptr);
  if (!std::isfinite(v)) return fail("number out of range");  // after the whole number
  out.kind = JsonNumber::Kind::Float;
  out.float_value = v;
  return true;
}

// Matches byte by byte and fails at the first byte that differs. The byte after the word is not
// checked, so in "nulls" the 's' is left for the caller.
bool JsonReader::read_literal(std::string_view word) {
  for (char expected : word) {
    if (at_end()) return fail("end of input while parsing a value");
    if (text_[pos_] != expected) return fail("expected value");
    ++pos_;
  }
  return true;
}

bool JsonReader::read_null() {
  if (!ok()) return false;
  skip_ws();
  return read_literal("null");
}

// Recursion is bounded because each container passes through enter and its depth limit.
bool JsonReader::skip_value() {
  const int c = peek();
  switch (c) {
    // peek also returns -1 after a failure, and then no second error is made.
    case -1: return ok() ? fail("end of input while parsing a value") : false;
    case '"': return read_string_into(nullptr);
    case '{': {
      if (!enter()) return false;
      bool first = true;
      std::string key;
      std::size_t key_offset = 0;
      for (;;) {
        const Step s = next_key(first, key, key_offset);
        if (s == Step::End) return true;
        if (s == Step::Failed || !skip_value()) return false;
      }
    }
    case '[': {
      if (!enter()) return false;
      bool first = true;
      for (;;) {
        const Step s = next_element(first);
        if (s == Step::End) return true;
        if (s == Step::Failed || !skip_value()) return false;
      }
    }
    case 't': return read_literal("true");
    case 'f': return read_literal("false");
    case 'n': return read_literal("null");
    default:
      if (c == '-' || is_digit(static_cast<char>(c))) {
        JsonNumber n;
        return read_number(n);
      }
      return fail("expected value");
  }
}

// peek comes first so that an earlier failure makes this return false without recording anything
// new.
bool JsonReader::finish() {
  const int c = peek();
  if (!ok()) return false;
  if (c != -1) return fail("trailing characters");
  return true;
}

std::string JsonReader::describe_number(const JsonNumber& n) {
  switch (n.kind) {
    case JsonNumber::Kind::Unsigned:
    case JsonNumber::Kind::Negative: return fmt::format("integer `{}`", n.text);
    case JsonNumber::Kind::Float: break;
  }
  return fmt::format("number `{}`", n.text);
}

std::string JsonReader::describe_string(std::string_view s) {
  std::string out = "string ";
  quarn_types::write_debug_str(out, s);
  return out;
}

// For expected "a string" and the text "  42,", the number is read and the error lies just past
// "42": "invalid type: integer `42`, expected a string".
bool JsonReader::invalid_type(std::string_view expected) {
  const int c = peek();
  if (!ok()) return false;
  const std::size_t start = pos_;
  std::string found;
  switch (c) {
    case -1: return fail("end of input while parsing a value");
    case '"': {
      std::string s;
      if (!read_string_into(&s)) return false;
      found = describe_string(s);
      break;
    }
    case '{': found = "object"; break;
    case '[': found = "array"; break;
    case 't':
      if (!read_literal("true")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      if (!read_literal("false")) return false;
      found = "boolean `false`";
      break;
    case 'n':
      if (!read_literal("null")) return false;
      found = "null";
      break;
    default:
      if (c == '-' || is_digit(static_cast<char>(c))) {
        JsonNumber n;
        if (!read_number(n)) return false;
        found = describe_number(n);
        break;
      }
      return fail("expected value");
  }
  // A scalar was read whole, so reading stopped after it; a container was only looked at.
  const bool container = c == '{' || c == '[';
  // A scalar was read whole, so its error lies after it. A container was only peeked at, so its
  // error points at its opening bracket.
  return fail_at(container ? start : pos_, fmt::format("invalid type: {}, expected {}", found, expected));
}

bool JsonReader::invalid_value(std::size_t offset, std::string_view found, std::string_view expected) {
  return fail_at(offset, fmt::format("invalid value: {}, expected {}", found, expected));
}

bool JsonReader::invalid_length(std::size_t offset, std::size_t length, std::string_view expected) {
  return fail_at(offset, fmt::format("invalid length {}, expected {}", length, expected));
}

// finish runs only after a successful skip_value. The returned optional is empty exactly when the
// text is one valid value.
std::optional<JsonError> check_json_syntax(std::string_view text, std::size_t max_depth) {
  JsonReader r(text, max_depth);
  if (r.skip_value()) r.finish();
  return r.error();
}

}  // namespace quarn_core::base
