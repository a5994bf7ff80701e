// UTF-8 decoding and encoding, as every text path of the system needs it.
//
// Well-formed means RFC 3629 / Unicode: shortest form only, no surrogates (U+D800..U+DFFF), nothing
// above U+10FFFF. Where a sequence is ill-formed, `decode_utf8` reports the "maximal subpart": the
// longest prefix that could still begin a well-formed sequence (at least one byte), so that a
// caller replacing bad input puts one replacement per maximal subpart, as Unicode recommends.
//
// The decoder and the encoder are inline: they sit in the per-character loops of the debug text
// form, the JSON reader and the report writer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quarn_types {

// One step of decoding: a scalar value and its byte length when `valid`; otherwise `code_point` is
// U+FFFD and `length` the byte length of the maximal subpart (at least 1).
struct Utf8Step {
  char32_t code_point;
  std::size_t length;
  bool valid;
};

// Decodes the sequence at the start of `s`. An empty `s` gives {U+FFFD, 0, false}.
inline Utf8Step decode_utf8(std::string_view s) noexcept {
  constexpr char32_t kReplacement = 0xFFFD;
  if (s.empty()) return Utf8Step{kReplacement, 0, false};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return Utf8Step{b0, 1, true};
  std::size_t need = 0;
  unsigned char lo = 0x80;  // allowed range of the second byte; later ones are 0x80..0xBF
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return Utf8Step{kReplacement, 1, false};  // a continuation byte, C0, C1 or F5..FF
  }
  char32_t c = b0 & (0xFFu >> (need + 1));
  std::size_t i = 1;
  for (; i < need && i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) break;
    c = (c << 6) | (b & 0x3F);
  }
  if (i != need) return Utf8Step{kReplacement, i, false};
  return Utf8Step{c, need, true};
}

// Appends the UTF-8 form of the scalar value `c` (which must not be a surrogate or above U+10FFFF).
inline void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Whether all of `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace quarn_types
