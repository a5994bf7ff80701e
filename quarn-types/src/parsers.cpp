// The value parsers: integer, float, character, text, complex and marker parsers, the PARSERS
// table and the list form of string_to_cmtype.
#include "quarn_types/parsers.hpp"
#include "quarn_types/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

namespace quarn_types {

namespace {

using u128 = unsigned __int128;

ParseResult fail(std::string text) { return tl::unexpected(CustomError(std::move(text))); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ---- integer text ------------------------------------------------------------------------------
// An optional sign ("+" always, "-" only for signed kinds), then one or more ASCII digits, and
// nothing else. Out-of-range values fail. The accumulator is 64-bit for the kinds that fit it.
template <class Acc>
bool parse_integer_text(std::string_view s, bool is_signed, Acc max_positive, bool& negative, Acc& magnitude) {
  std::size_t i = 0;
  negative = false;
  if (!s.empty() && (s[0] == '+' || (s[0] == '-' && is_signed))) {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  // The magnitude of the most negative value is one more than the largest positive one.
  const Acc limit = negative ? static_cast<Acc>(max_positive + 1) : max_positive;
  Acc m = 0;
  for (; i < s.size(); ++i) {
    if (!is_digit(s[i])) return false;
    const Acc d = static_cast<Acc>(s[i] - '0');
    if (m > (limit - d) / 10) return false;
    m = m * 10 + d;
  }
  magnitude = m;
  return true;
}

template <class T, class Acc>
std::optional<T> parse_integer(std::string_view s, bool is_signed, Acc max_positive) {
  bool negative = false;
  Acc magnitude = 0;
  if (!parse_integer_text<Acc>(s, is_signed, max_positive, negative, magnitude)) return std::nullopt;
  // Conversion to a signed type is modular, so the negated magnitude lands on the right value.
  return static_cast<T>(negative ? static_cast<Acc>(Acc{0} - magnitude) : magnitude);
}

template <class T>
std::optional<T> parse_small_integer(std::string_view s) {
  return parse_integer<T, std::uint64_t>(s, std::numeric_limits<T>::is_signed,
                                         static_cast<std::uint64_t>(std::numeric_limits<T>::max()));
}

std::optional<__int128> parse_i128(std::string_view s) { return parse_integer<__int128, u128>(s, true, ~u128{0} >> 1); }

std::optional<u128> parse_u128(std::string_view s) { return parse_integer<u128, u128>(s, false, ~u128{0}); }

// ---- float text --------------------------------------------------------------------------------

bool equals_ignoring_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// An optional sign, then inf, infinity or nan in any case, or digits with an optional point and
// fraction (at least one digit in all), optionally e/E, an optional sign and digits. Rounded to
// the nearest value of the width; too large becomes an infinity, too small zero.
template <class F>
std::optional<F> parse_float_text(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const auto sign = [negative](F v) { return negative ? -v : v; };
  if (equals_ignoring_case(s, "inf") || equals_ignoring_case(s, "infinity")) {
    return sign(std::numeric_limits<F>::infinity());
  }
  if (equals_ignoring_case(s, "nan")) return sign(std::numeric_limits<F>::quiet_NaN());

  // Check the shape ourselves: std::from_chars also takes forms this text must refuse ("nan(1)").
  std::size_t i = 0;
  const std::size_t int_begin = i;
  while (i < s.size() && is_digit(s[i])) ++i;
  const std::size_t int_end = i;
  std::size_t frac_begin = i, frac_end = i;
  if (i < s.size() && s[i] == '.') {
    frac_begin = ++i;
    while (i < s.size() && is_digit(s[i])) ++i;
    frac_end = i;
  }
  if (int_end == int_begin && frac_end == frac_begin) return std::nullopt;
  std::int64_t exponent = 0;  // saturated; only its sign matters below
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
    const std::size_t exp_begin = i;
    while (i < s.size() && is_digit(s[i])) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
      ++i;
    }
    if (i == exp_begin) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (i != s.size()) return std::nullopt;

  F value{};
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone when the number is beyond the width: an infinity when the
    // leading digit's power of ten is not negative, zero otherwise.
    std::int64_t lead = 0;
    bool found = false;
    for (std::size_t k = int_begin; k < int_end && !found; ++k) {
      if (s[k] != '0') {
        lead = static_cast<std::int64_t>(int_end - k) - 1;
        found = true;
      }
    }
    for (std::size_t k = frac_begin; k < frac_end && !found; ++k) {
      if (s[k] != '0') {
        lead = -static_cast<std::int64_t>(k - frac_begin) - 1;
        found = true;
      }
    }
    value = found && lead + exponent >= 0 ? std::numeric_limits<F>::infinity() : F{0};
  } else if (ec != std::errc() || ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  return sign(value);
}

// ---- characters and whitespace -----------------------------------------------------------------

// The first character of a UTF-8 text, when it is a well-formed scalar value.
std::optional<char32_t> first_char(std::string_view s) {
  const Utf8Step step = decode_utf8(s);
  if (!step.valid) return std::nullopt;
  return step.code_point;
}

// Unicode whitespace (the White_Space property): ASCII tab to carriage return and blank, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000. The set is fixed and
// small, so it is spelled out as UTF-8 rather than asked of ICU.
std::size_t whitespace_prefix(std::string_view s) noexcept {
  if (s.empty()) return 0;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (s.size() >= 2 && c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() >= 3) {
    if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
    if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
      return 3;
    }
    if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
    if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  }
  return 0;
}

std::size_t whitespace_suffix(std::string_view s) noexcept {
  for (std::size_t len : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    if (s.size() >= len && whitespace_prefix(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

std::string_view trim(std::string_view s) noexcept {
  while (std::size_t n = whitespace_prefix(s)) s.remove_prefix(n);
  while (std::size_t n = whitespace_suffix(s)) s.remove_suffix(n);
  return s;
}

// ---- complex text ------------------------------------------------------------------------------

// Reads {"re": number, "im": number, ...} under the JSON grammar: other members are read (their
// syntax checked) and ignored, whatever they hold, a number beyond the 64-bit float range
// included; a missing or repeated "re"/"im" (keys compared after unescaping), a value of another
// type, an "re"/"im" beyond the 64-bit float range and anything but white space after the
// closing brace fail. The numbers are kept as written, so that each part is rounded once, to its
// own width, and -0 keeps its sign. (nlohmann's parser refuses any number beyond the float range,
// even one it would ignore, and reads -0 as the integer 0, so it does not fit here.)
class ComplexJson {
 public:
  explicit ComplexJson(std::string_view text) : t_(text) {}

  // The texts of "re" and "im", or nothing when the text is not such an object.
  std::optional<std::pair<std::string_view, std::string_view>> read() {
    skip_ws();
    if (!eat('{')) return std::nullopt;
    std::optional<std::string_view> re, im;
    skip_ws();
    if (!eat('}')) {
      for (;;) {
        skip_ws();
        std::string key;
        if (!string(&key)) return std::nullopt;
        skip_ws();
        if (!eat(':')) return std::nullopt;
        skip_ws();
        if (key == "re" || key == "im") {
          std::optional<std::string_view>& part = key == "re" ? re : im;
          if (part) return std::nullopt;  // repeated
          std::string_view n;
          if (!number(n)) return std::nullopt;
          part = n;
        } else if (!skip_value()) {
          return std::nullopt;
        }
        skip_ws();
        if (eat('}')) break;
        if (!eat(',')) return std::nullopt;
      }
    }
    skip_ws();
    if (pos_ != t_.size() || !re || !im) return std::nullopt;
    return std::pair{*re, *im};
  }

 private:
  bool at_end() const { return pos_ >= t_.size(); }
  char cur() const { return t_[pos_]; }
  bool eat(char c) {
    if (at_end() || cur() != c) return false;
    ++pos_;
    return true;
  }
  void skip_ws() {
    while (!at_end() && (cur() == ' ' || cur() == '\t' || cur() == '\n' || cur() == '\r')) ++pos_;
  }
  bool digits() {
    const std::size_t from = pos_;
    while (!at_end() && is_digit(cur())) ++pos_;
    return pos_ > from;
  }
  // A JSON number; `out` is its text.
  bool number(std::string_view& out) {
    const std::size_t from = pos_;
    eat('-');
    if (eat('0')) {
      // no further integer digits after a leading zero
    } else if (!digits()) {
      return false;
    }
    if (eat('.') && !digits()) return false;
    if (!at_end() && (cur() == 'e' || cur() == 'E')) {
      ++pos_;
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    out = t_.substr(from, pos_ - from);
    return true;
  }
  bool hex4(std::uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return false;
      const char c = cur();
      std::uint32_t d = 0;
      if (c >= '0' && c <= '9') {
        d = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
      out = out * 16 + d;
      ++pos_;
    }
    return true;
  }
  // A JSON string, unescaped into `out` when given. Surrogate escapes must pair up.
  bool string(std::string* out) {
    if (!eat('"')) return false;
    for (;;) {
      if (at_end()) return false;
      const auto u = static_cast<unsigned char>(cur());
      if (u == '"') {
        ++pos_;
        return true;
      }
      if (u < 0x20) return false;
      if (u != '\\') {
        const Utf8Step step = decode_utf8(t_.substr(pos_));
        if (!step.valid) return false;
        if (out) out->append(t_.substr(pos_, step.length));
        pos_ += step.length;
        continue;
      }
      ++pos_;
      if (at_end()) return false;
      const char e = t_[pos_++];
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': break;
        default: return false;
      }
      if (e != 'u') {
        if (out) out->push_back(plain);
        continue;
      }
      std::uint32_t cp = 0;
      if (!hex4(cp)) return false;
      if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        std::uint32_t low = 0;
        if (!eat('\\') || !eat('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      if (out) append_utf8(*out, static_cast<char32_t>(cp));
    }
  }
  bool literal(std::string_view word) {
    if (t_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  // One value of any kind, its syntax checked. Containers are tracked on a stack of their
  // closing brackets, so that deep nesting costs no recursion.
  bool skip_value() {
    std::vector<char> open;
    for (;;) {
      // A value is due.
      skip_ws();
      if (at_end()) return false;
      const char c = cur();
      if (c == '{' || c == '[') {
        ++pos_;
        const char close = c == '{' ? '}' : ']';
        skip_ws();
        if (!eat(close)) {
          open.push_back(close);
          if (close == '}' && !member_key()) return false;
          continue;  // its first element or member value
        }
      } else if (!scalar()) {
        return false;
      }
      // A value is complete: close containers, or go on to the next element or member.
      for (;;) {
        if (open.empty()) return true;
        skip_ws();
        if (eat(open.back())) {
          open.pop_back();
          continue;
        }
        if (!eat(',')) return false;
        if (open.back() == '}' && !member_key()) return false;
        break;
      }
    }
  }
  bool scalar() {
    std::string_view n;
    switch (cur()) {
      case '"': return string(nullptr);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return (cur() == '-' || is_digit(cur())) && number(n);
    }
  }
  // A member's key and its colon.
  bool member_key() {
    skip_ws();
    if (!string(nullptr)) return false;
    skip_ws();
    return eat(':');
  }

  std::string_view t_;
  std::size_t pos_ = 0;
};

template <class F>
tl::expected<std::pair<F, F>, std::string> parse_complex_parts(std::string_view s, std::string_view word) {
  const std::string_view t = trim(s);
  const auto parts = [&](std::string_view re, std::string_view im) -> tl::expected<std::pair<F, F>, std::string> {
    const auto r = parse_float_text<F>(trim(re));
    if (!r) return tl::unexpected(fmt::format("invalid {} real part", word));
    const auto i = parse_float_text<F>(trim(im));
    if (!i) return tl::unexpected(fmt::format("invalid {} imaginary part", word));
    return std::pair{*r, *i};
  };

  if (!t.empty() && t.front() == '{') {
    const auto re_im = ComplexJson(t).read();
    const auto json_part = [](std::string_view text) -> std::optional<F> {
      // The number must lie within the 64-bit float range; it is then rounded to the part width.
      const auto wide = parse_float_text<double>(text);
      if (!wide || !std::isfinite(*wide)) return std::nullopt;
      return parse_float_text<F>(text);
    };
    const auto re = re_im ? json_part(re_im->first) : std::nullopt;
    const auto im = re_im ? json_part(re_im->second) : std::nullopt;
    if (!re || !im) return tl::unexpected(fmt::format("invalid {} JSON format", word));
    return std::pair{*re, *im};
  }
  if (const std::size_t comma = t.find(','); comma != std::string_view::npos) {
    return parts(t.substr(0, comma), t.substr(comma + 1));
  }
  if (!t.empty() && t.back() == 'i') {
    const std::string_view b = t.substr(0, t.size() - 1);
    // A sign in the first character never splits; skip that whole character.
    std::size_t first_len = 1;
    while (first_len < b.size() && (static_cast<unsigned char>(b[first_len]) & 0xC0) == 0x80) ++first_len;
    std::size_t split = std::string_view::npos;
    for (std::size_t k = first_len; k < b.size(); ++k) {
      if (b[k] == '+' || b[k] == '-') split = k;
    }
    if (split != std::string_view::npos) return parts(b.substr(0, split), b.substr(split));
  }
  return tl::unexpected(
      fmt::format("invalid {} format. Use: '3.5+2.5i', '3.5,2.5', or '{{\"re\":3.5,\"im\":2.5}}'", word));
}

// ---- the parsers -------------------------------------------------------------------------------

template <class T, CmTypes (*Make)(T)>
ParseResult small_integer_parser(std::string_view s, std::string_view name) {
  if (auto v = parse_small_integer<T>(s)) return Make(*v);
  return fail(fmt::format("invalid {}: '{}'", name, s));
}

ParseResult parse_bool(std::string_view s) {
  if (s == "true") return CmTypes::Bool(true);
  if (s == "false") return CmTypes::Bool(false);
  return fail(fmt::format("invalid bool: '{}'", s));
}

ParseResult parse_i8(std::string_view s) { return small_integer_parser<std::int8_t, &CmTypes::I8>(s, "i8"); }
ParseResult parse_i16(std::string_view s) { return small_integer_parser<std::int16_t, &CmTypes::I16>(s, "i16"); }
ParseResult parse_i32(std::string_view s) { return small_integer_parser<std::int32_t, &CmTypes::I32>(s, "i32"); }
ParseResult parse_i64(std::string_view s) { return small_integer_parser<std::int64_t, &CmTypes::I64>(s, "i64"); }
ParseResult parse_u8(std::string_view s) { return small_integer_parser<std::uint8_t, &CmTypes::U8>(s, "u8"); }
ParseResult parse_u16(std::string_view s) { return small_integer_parser<std::uint16_t, &CmTypes::U16>(s, "u16"); }
ParseResult parse_u32(std::string_view s) { return small_integer_parser<std::uint32_t, &CmTypes::U32>(s, "u32"); }
ParseResult parse_u64(std::string_view s) { return small_integer_parser<std::uint64_t, &CmTypes::U64>(s, "u64"); }
ParseResult parse_usize(std::string_view s) { return small_integer_parser<std::size_t, &CmTypes::Usize>(s, "usize"); }
ParseResult parse_isize(std::string_view s) { return small_integer_parser<std::int64_t, &CmTypes::Isize>(s, "isize"); }
ParseResult parse_ref(std::string_view s) { return small_integer_parser<std::size_t, &CmTypes::Ref>(s, "ref"); }
ParseResult parse_res(std::string_view s) { return small_integer_parser<std::size_t, &CmTypes::Res>(s, "res"); }
ParseResult parse_dep(std::string_view s) { return small_integer_parser<std::size_t, &CmTypes::Dep>(s, "dep"); }

ParseResult parse_i128_value(std::string_view s) {
  if (auto v = parse_i128(s)) return CmTypes::I128(*v);
  return fail(fmt::format("invalid i128: '{}'", s));
}

ParseResult parse_u128_value(std::string_view s) {
  if (auto v = parse_u128(s)) return CmTypes::U128(*v);
  return fail(fmt::format("invalid u128: '{}'", s));
}

ParseResult parse_f32(std::string_view s) {
  if (auto v = parse_float_text<float>(s)) return CmTypes::F32(*v);
  return fail(fmt::format("invalid f32: '{}'", s));
}

ParseResult parse_f64(std::string_view s) {
  if (auto v = parse_float_text<double>(s)) return CmTypes::F64(*v);
  return fail(fmt::format("invalid f64: '{}'", s));
}

// The first character; the rest is ignored. A text that does not start with a well-formed UTF-8
// character has no first character and fails like the empty one.
ParseResult parse_char(std::string_view s) {
  if (auto c = first_char(s)) return CmTypes::Char(*c);
  return fail(fmt::format("invalid char: '{}'", s));
}

ParseResult parse_string(std::string_view s) { return CmTypes::String(s); }

ParseResult parse_complex32(std::string_view s) {
  auto parts = parse_complex_parts<float>(s, "Complex32");
  if (!parts) return fail(fmt::format("Complex32 parse error for '{}': {}", s, parts.error()));
  return CmTypes::Complex32(C32{parts->first, parts->second});
}

ParseResult parse_complex64(std::string_view s) {
  auto parts = parse_complex_parts<double>(s, "Complex64");
  if (!parts) return fail(fmt::format("Complex64 parse error for '{}': {}", s, parts.error()));
  return CmTypes::Complex64(C64{parts->first, parts->second});
}

ParseResult parse_factor(std::string_view) { return CmTypes::Ref(0); }
ParseResult parse_worker(std::string_view) { return CmTypes::Ref(1); }
ParseResult parse_barrier(std::string_view s) { return CmTypes::Barrier(s); }
ParseResult parse_none(std::string_view) { return CmTypes::None(); }
ParseResult parse_init(std::string_view) { return CmTypes::Init(); }

// absl's hash is seeded per process (it mixes in an address that changes with each run).
using ParserMap = absl::flat_hash_map<std::string_view, Parser>;

const ParserMap& parser_map() {
  static const ParserMap map = [] {
    ParserMap m;
    m.reserve(27);
    m.emplace("bool", &parse_bool);
    m.emplace("i8", &parse_i8);
    m.emplace("i16", &parse_i16);
    m.emplace("i32", &parse_i32);
    m.emplace("i64", &parse_i64);
    m.emplace("i128", &parse_i128_value);
    m.emplace("u8", &parse_u8);
    m.emplace("u16", &parse_u16);
    m.emplace("u32", &parse_u32);
    m.emplace("u64", &parse_u64);
    m.emplace("u128", &parse_u128_value);
    m.emplace("f32", &parse_f32);
    m.emplace("f64", &parse_f64);
    m.emplace("char", &parse_char);
    m.emplace("usize", &parse_usize);
    m.emplace("isize", &parse_isize);
    m.emplace("String", &parse_string);
    m.emplace("Complex32", &parse_complex32);
    m.emplace("Complex64", &parse_complex64);
    m.emplace("$ref", &parse_ref);
    m.emplace("$res", &parse_res);
    m.emplace("$dep", &parse_dep);
    m.emplace("$factor", &parse_factor);
    m.emplace("$worker", &parse_worker);
    m.emplace("$barrier", &parse_barrier);
    m.emplace("None", &parse_none);
    m.emplace("Init", &parse_init);
    return m;
  }();
  return map;
}

}  // namespace

Parser ParserTable::find(std::string_view type_name) const {
  const ParserMap& map = parser_map();
  const auto it = map.find(type_name);
  return it == map.end() ? nullptr : it->second;
}

std::size_t ParserTable::size() const { return parser_map().size(); }

ParseResult string_to_cmtype(std::string type_name, std::string value) {
  if (const Parser parser = PARSERS.find(type_name)) return parser(value);

  const std::string_view name = type_name;
  if (!name.starts_with("Vec")) return fail(fmt::format("Unable to parse type '{}' with value '{}'", name, value));
  if (name.size() < 5 || !name.starts_with("Vec<") || !name.ends_with('>')) {
    return fail(fmt::format("Invalid Vec format: {}", name));
  }
  const std::string_view element_type = name.substr(4, name.size() - 5);
  const Parser element_parser = PARSERS.find(element_type);

  std::vector<CmTypes> items;
  std::string_view rest = value;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view piece = rest.substr(0, comma);
    if (element_parser == nullptr) return fail(fmt::format("Unable to parse type '{}'", element_type));
    ParseResult item = element_parser(trim(piece));
    if (!item) return item;
    items.push_back(std::move(*item));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return CmTypes::VecCmt(std::move(items));
}

std::string_view trim_whitespace(std::string_view text) noexcept { return trim(text); }

}  // namespace quarn_types
