#include "quarn_types/text_forms.hpp"

#include "quarn_types/utf8.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

#include <unicode/uchar.h>

namespace quarn_types {

namespace {

// ---- integers ----------------------------------------------------------------------------------

// std::to_chars has no 128-bit overloads in strict C++20 mode, so those are written digit by digit.
void append_u128(std::string& out, unsigned __int128 v) {
  std::array<char, 40> buf{};  // 2^128 has 39 decimal digits
  std::size_t pos = buf.size();
  do {
    buf[--pos] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  out.append(buf.data() + pos, buf.size() - pos);
}

// ---- floats ------------------------------------------------------------------------------------

// std::to_chars gives the shortest digits that read back to the same value; the layout (where the
// point goes, when to switch to exponent form, no plus sign, no exponent padding) is ours, as no
// library format matches it.
template <class F>
void append_float(std::string& out, F v) {
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::signbit(v)) out.push_back('-');
  if (std::isinf(v)) {
    out.append("inf");
    return;
  }
  const F mag = std::fabs(v);
  if (mag == F(0)) {
    out.append("0.0");
    return;
  }

  // Scientific shortest form: "d[.ddd]e[+-]xx".
  std::array<char, 64> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), mag, std::chars_format::scientific);
  const std::string_view sci(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  digits.reserve(e_pos);
  for (std::size_t i = 0; i < e_pos; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  int exp = 0;
  {
    std::size_t i = e_pos + 1;
    const bool neg = sci[i] == '-';
    if (sci[i] == '-' || sci[i] == '+') ++i;
    std::from_chars(sci.data() + i, sci.data() + sci.size(), exp);
    if (neg) exp = -exp;
  }

  // The shortest digits stand for d.ddd * 10^exp. Exponent form exactly when that decimal is at
  // least 1e16 or below 1e-4; deciding on the decimal (not on the binary value) keeps a float whose
  // shortest form is 0.0001 positional, as it reads.
  if (exp >= 16 || exp < -4) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.append(std::to_string(exp));
    return;
  }
  if (exp < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits);
    return;
  }
  const auto int_len = static_cast<std::size_t>(exp) + 1;
  if (digits.size() <= int_len) {
    out.append(digits);
    out.append(int_len - digits.size(), '0');
    out.append(".0");
  } else {
    out.append(digits, 0, int_len);
    out.push_back('.');
    out.append(digits, int_len);
  }
}

// ---- texts and characters ----------------------------------------------------------------------

void append_hex_escape(std::string& out, const char* prefix, std::uint32_t v) {
  out.append(prefix);
  std::array<char, 16> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, 16);  // lower case
  out.append(buf.data(), res.ptr);
  out.push_back('}');
}

// A printable character is one a reader can see as itself: no controls, format characters,
// unassigned or private-use code points, surrogates, line or paragraph separators, and no space
// other than U+0020.
bool is_printable(UChar32 c) {
  if (c >= 0x20 && c < 0x7f) return true;
  if (c < 0x80) return false;
  switch (static_cast<UCharCategory>(u_charType(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_UNASSIGNED:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR: return false;
    default: return true;
  }
}

enum class Quote { Double, Single };

void append_escaped(std::string& out, char32_t c, Quote quote) {
  switch (c) {
    case U'\t': out.append("\\t"); return;
    case U'\r': out.append("\\r"); return;
    case U'\n': out.append("\\n"); return;
    case U'\\': out.append("\\\\"); return;
    case U'\0': out.append("\\0"); return;
    case U'"': out.append(quote == Quote::Double ? "\\\"" : "\""); return;
    case U'\'': out.append(quote == Quote::Single ? "\\'" : "'"); return;
    default: break;
  }
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    append_hex_escape(out, "\\u{", static_cast<std::uint32_t>(c));
    return;
  }
  const auto cp = static_cast<UChar32>(c);
  if (!is_printable(cp) || (c >= 0x80 && u_hasBinaryProperty(cp, UCHAR_GRAPHEME_EXTEND))) {
    append_hex_escape(out, "\\u{", static_cast<std::uint32_t>(c));
    return;
  }
  append_utf8(out, c);
}

// ---- fixed decimals ----------------------------------------------------------------------------

unsigned __int128 pow10_u128(int n) {
  unsigned __int128 r = 1;
  for (int i = 0; i < n; ++i) r *= 10;
  return r;
}

}  // namespace

void write_debug_i64(std::string& out, std::int64_t v) {
  std::array<char, 24> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  out.append(buf.data(), res.ptr);
}

void write_debug_u64(std::string& out, std::uint64_t v) {
  std::array<char, 24> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  out.append(buf.data(), res.ptr);
}

void write_debug_i128(std::string& out, __int128 v) {
  if (v < 0) {
    out.push_back('-');
    // Negate in unsigned arithmetic so that the smallest value does not overflow.
    append_u128(out, -static_cast<unsigned __int128>(v));
  } else {
    append_u128(out, static_cast<unsigned __int128>(v));
  }
}

void write_debug_u128(std::string& out, unsigned __int128 v) { append_u128(out, v); }

void write_debug_f32(std::string& out, float v) { append_float(out, v); }

void write_debug_f64(std::string& out, double v) { append_float(out, v); }

void write_debug_str(std::string& out, std::string_view utf8) {
  out.reserve(out.size() + utf8.size() + 2);
  out.push_back('"');
  while (!utf8.empty()) {
    const Utf8Step step = decode_utf8(utf8);
    if (!step.valid) {  // every byte of an ill-formed sequence is shown on its own
      append_hex_escape(out, "\\x{", static_cast<unsigned char>(utf8[0]));
      utf8.remove_prefix(1);
      continue;
    }
    append_escaped(out, step.code_point, Quote::Double);
    utf8.remove_prefix(step.length);
  }
  out.push_back('"');
}

void write_debug_char(std::string& out, char32_t c) {
  out.push_back('\'');
  append_escaped(out, c, Quote::Single);
  out.push_back('\'');
}

std::string fixed_decimals(double v, int decimals) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  decimals = std::max(decimals, 0);
  // The largest double has 309 integer digits; the fraction needs exactly `decimals` more.
  std::string out(static_cast<std::size_t>(decimals) + 320, '\0');
  // libstdc++ converts from the exact binary value and rounds ties to even.
  const auto res = std::to_chars(out.data(), out.data() + out.size(), v, std::chars_format::fixed, decimals);
  out.resize(static_cast<std::size_t>(res.ptr - out.data()));
  return out;
}

std::string duration_debug(std::uint64_t secs, std::uint32_t subsec_nanos, int decimals) {
  constexpr std::uint32_t kNanosPerSec = 1'000'000'000;
  decimals = std::max(decimals, 0);
  // 128 bits: seconds near 2^64 may still gain a carry from the nanoseconds or the rounding.
  unsigned __int128 whole_secs = static_cast<unsigned __int128>(secs) + subsec_nanos / kNanosPerSec;
  const std::uint32_t nanos = subsec_nanos % kNanosPerSec;

  unsigned __int128 integer = 0;
  std::uint64_t fraction = 0;  // the remainder below one unit, in nanoseconds
  int fraction_digits = 0;     // decimal digits of one unit in nanoseconds: 10^fraction_digits ns
  const char* unit = "ns";
  if (whole_secs > 0) {
    integer = whole_secs;
    fraction = nanos;
    fraction_digits = 9;
    unit = "s";
  } else if (nanos >= 1'000'000) {
    integer = nanos / 1'000'000;
    fraction = nanos % 1'000'000;
    fraction_digits = 6;
    unit = "ms";
  } else if (nanos >= 1'000) {
    integer = nanos / 1'000;
    fraction = nanos % 1'000;
    fraction_digits = 3;
    unit = "\u00b5s";
  } else {
    integer = nanos;
  }

  // The shown fraction digits, as an integer of `shown` digits.
  const int shown = std::min(decimals, fraction_digits);
  const int dropped = fraction_digits - shown;
  std::uint64_t kept = fraction;
  if (dropped > 0) {
    const auto divisor = static_cast<std::uint64_t>(pow10_u128(dropped));
    kept = fraction / divisor;
    const std::uint64_t rest = fraction % divisor;
    const std::uint64_t half = divisor / 2;  // divisor is a power of ten above 1: even
    // Ties go to the even last shown digit: that of the integer part when no fraction is shown.
    const bool last_odd = shown > 0 ? kept % 2 == 1 : integer % 2 == 1;
    if (rest > half || (rest == half && last_odd)) {
      ++kept;
      if (kept == static_cast<std::uint64_t>(pow10_u128(shown))) {
        kept = 0;
        ++integer;
      }
    }
  }

  std::string out;
  append_u128(out, integer);
  if (decimals > 0) {
    out.push_back('.');
    std::array<char, 24> buf{};
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), kept);
    const auto len = static_cast<std::size_t>(res.ptr - buf.data());
    out.append(static_cast<std::size_t>(shown) - std::min<std::size_t>(len, static_cast<std::size_t>(shown)), '0');
    if (shown > 0) out.append(buf.data(), len);
    out.append(static_cast<std::size_t>(decimals - shown), '0');
  }
  out.append(unit);
  return out;
}

std::string duration_debug_ns(std::uint64_t nanos, int decimals) {
  return duration_debug(nanos / 1'000'000'000, static_cast<std::uint32_t>(nanos % 1'000'000'000), decimals);
}

}  // namespace quarn_types
