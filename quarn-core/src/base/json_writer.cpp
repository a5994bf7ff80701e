/*
 * Turns an nlohmann JSON value into pretty-printed text, appended to one growing string.
 * `json_text` starts `write_json_value` at depth 0, which recurses through arrays and objects and
 * hands numbers to `write_json_float` and strings and keys to `write_json_string`. Floats are
 * built from `std::to_chars`'s shortest scientific digits, then laid out by where the decimal
 * point falls.
 */
#include "base/json_writer.hpp"

#include <fmt/format.h>
#include <quarn_types/utf8.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

namespace quarn_core::base {

using nlohmann::json;

// Non-finite values have no JSON spelling, so they become null; zero is handled apart so that its
// sign survives as "-0.0".
void write_json_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0.0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  char buf[40];
  // With no precision given, `to_chars` yields the shortest digits that round-trip, in a form such
  // as "1.2345e+03".
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(result.ptr - buf));  // [-]d[.ddd]e(+|-)xx
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const std::size_t e_pos = text.find('e');
  std::string digits;
  for (const char ch : text.substr(0, e_pos)) {
    if (ch != '.') digits.push_back(ch);
  }
  int exponent = 0;
  std::string_view exp_text = text.substr(e_pos + 1);
  // `from_chars` rejects a leading '+' but accepts '-', so only the plus sign is stripped before
  // parsing.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  const int length = static_cast<int>(digits.size());
  // For 1.2345e+03 the digits are "12345" and point is 4.
  const int point = exponent + 1;  // digits before the decimal point
  // Whole values that fit in 16 integer digits are padded with zeros: "1e+02" gives digits "1",
  // point 3, and "100.0".
  if (point >= length && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out += fmt::format("e{}", exponent);
  }
}

namespace {

void write_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (b < 0x20) {
            out += fmt::format("\\u{:04x}", b);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      s.remove_prefix(1);
      continue;
    }
    // Ill-formed UTF-8 becomes one U+FFFD per maximal subpart.
    const quarn_types::Utf8Step step = quarn_types::decode_utf8(s);
    // A valid multi-byte sequence is copied as it stands; `step.length` advances past it, or past
    // the bad bytes replaced by U+FFFD.
    if (step.valid) {
      out.append(s.substr(0, step.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    s.remove_prefix(step.length);
  }
  out.push_back('"');
}

// `depth` sets the indent of the closing bracket; each element or member goes one level deeper,
// two spaces per level.
void write_json_value(std::string& out, const json& value, int depth) {
  auto newline_indent = [&out](int level) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  };
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
    // Discarded and binary values have no JSON text and are written as null.
    case json::value_t::binary: out += "null"; return;
    case json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case json::value_t::number_integer: out += fmt::to_string(value.get<std::int64_t>()); return;
    case json::value_t::number_unsigned: out += fmt::to_string(value.get<std::uint64_t>()); return;
    case json::value_t::number_float: write_json_float(out, value.get<double>()); return;
    case json::value_t::string: write_json_string(out, value.get_ref<const std::string&>()); return;
    case json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const json& element : value) {
        if (!first) out.push_back(',');
        first = false;
        newline_indent(depth + 1);
        write_json_value(out, element, depth + 1);
      }
      newline_indent(depth);
      out.push_back(']');
      return;
    }
    case json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.items()) {  // std::map: ascending byte order
        if (!first) out.push_back(',');
        first = false;
        newline_indent(depth + 1);
        write_json_string(out, key);
        out += ": ";
        write_json_value(out, member, depth + 1);
      }
      newline_indent(depth);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

// The result has no trailing newline.
std::string json_text(const json& value) {
  std::string out;
  write_json_value(out, value, 0);
  return out;
}

}  // namespace quarn_core::base
