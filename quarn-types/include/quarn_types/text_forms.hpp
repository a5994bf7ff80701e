// Text forms shared by every module: the debug form of values (what a "{:?}" placeholder prints),
// floats with a fixed number of decimals, and the debug form of durations.
//
// Debug forms follow one scheme:
//   texts       "a\tb\"c"        quoted; \t \r \n \\ \0 \" escaped; \u{hex} for characters that are
//                                 not printable or that extend a grapheme (combining marks)
//   characters  'a' '\''          quoted like texts, but \' is escaped and a double quote is not
//   integers    -12               decimal (128-bit ones included)
//   floats      1.0 1e16 1.5e-5   shortest digits that read back to the same value of that width
//   optionals   Some(1) None
//   lists       [1, 2]
//   records     Name { a: 1, b: "x" }      (DebugRecord)
//   wrappers    Name(1)                    (DebugTuple)
//
// A type gains a debug form by specialising DebugForm:
//
//   template <> struct quarn_types::DebugForm<WorkerRange> {
//     static void write(std::string& out, const WorkerRange& r) {
//       quarn_types::DebugRecord(out, "WorkerRange").field("start", r.start).field("end", r.end).finish();
//     }
//   };
//
// and is then printed with debug_string(x) or fmt::format("{}", dbg(x)).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace quarn_types {

// Customisation point: specialise with `static void write(std::string& out, const T& v)`.
template <class T, class Enable = void>
struct DebugForm;

template <class T>
void write_debug(std::string& out, const T& v) {
  DebugForm<T>::write(out, v);
}

template <class T>
std::string debug_string(const T& v) {
  std::string out;
  write_debug(out, v);
  return out;
}

// ---- primitive writers (text_forms.cpp) --------------------------------------------------------

void write_debug_i64(std::string& out, std::int64_t v);
void write_debug_u64(std::string& out, std::uint64_t v);
void write_debug_i128(std::string& out, __int128 v);
void write_debug_u128(std::string& out, unsigned __int128 v);
void write_debug_f32(std::string& out, float v);
void write_debug_f64(std::string& out, double v);
// A UTF-8 text between double quotes, escaped. A byte that is not part of a well-formed UTF-8
// sequence is written as \x{hex} (two lower-case digits), so the form stays lossless.
void write_debug_str(std::string& out, std::string_view utf8);
// A character between single quotes, escaped. A value that is not a Unicode scalar value
// (a surrogate or above U+10FFFF) is written as \u{hex}.
void write_debug_char(std::string& out, char32_t c);

// ---- built-in forms ----------------------------------------------------------------------------

namespace detail {
// Integers print in decimal. Character types are excluded: char32_t is a character with its own
// form, and plain char / char8_t / char16_t / wchar_t have no meaning of their own here.
template <class T>
inline constexpr bool is_debug_integer_v =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> && !std::is_same_v<T, wchar_t> &&
    !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t>;
}  // namespace detail

template <>
struct DebugForm<bool> {
  static void write(std::string& out, bool v) { out.append(v ? "true" : "false"); }
};

template <class T>
struct DebugForm<T, std::enable_if_t<detail::is_debug_integer_v<T>>> {
  static void write(std::string& out, T v) {
    if constexpr (std::is_signed_v<T>) {
      write_debug_i64(out, static_cast<std::int64_t>(v));
    } else {
      write_debug_u64(out, static_cast<std::uint64_t>(v));
    }
  }
};

// Spelled out: with strict C++20 the standard traits do not count the 128-bit types as integers.
template <>
struct DebugForm<__int128> {
  static void write(std::string& out, __int128 v) { write_debug_i128(out, v); }
};

template <>
struct DebugForm<unsigned __int128> {
  static void write(std::string& out, unsigned __int128 v) { write_debug_u128(out, v); }
};

template <>
struct DebugForm<float> {
  static void write(std::string& out, float v) { write_debug_f32(out, v); }
};

template <>
struct DebugForm<double> {
  static void write(std::string& out, double v) { write_debug_f64(out, v); }
};

template <>
struct DebugForm<char32_t> {
  static void write(std::string& out, char32_t v) { write_debug_char(out, v); }
};

template <>
struct DebugForm<std::string> {
  static void write(std::string& out, const std::string& v) { write_debug_str(out, v); }
};

template <>
struct DebugForm<std::string_view> {
  static void write(std::string& out, std::string_view v) { write_debug_str(out, v); }
};

template <>
struct DebugForm<const char*> {
  static void write(std::string& out, const char* v) { write_debug_str(out, v); }
};

template <>
struct DebugForm<char*> {
  static void write(std::string& out, const char* v) { write_debug_str(out, v); }
};

// A character array is taken as a literal: its final NUL, when present, is not part of the text.
template <std::size_t N>
struct DebugForm<char[N]> {
  static void write(std::string& out, const char (&v)[N]) {
    std::size_t len = N;
    if (len > 0 && v[len - 1] == '\0') --len;
    write_debug_str(out, std::string_view(v, len));
  }
};

template <class T>
struct DebugForm<std::optional<T>> {
  static void write(std::string& out, const std::optional<T>& v) {
    if (!v) {
      out.append("None");
      return;
    }
    out.append("Some(");
    write_debug(out, *v);
    out.push_back(')');
  }
};

template <class T, std::size_t Extent>
struct DebugForm<std::span<T, Extent>> {
  static void write(std::string& out, std::span<T, Extent> v) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : v) {
      if (!first) out.append(", ");
      first = false;
      write_debug(out, static_cast<const std::remove_cv_t<T>&>(item));
    }
    out.push_back(']');
  }
};

template <class T, class Alloc>
struct DebugForm<std::vector<T, Alloc>> {
  static void write(std::string& out, const std::vector<T, Alloc>& v) {
    DebugForm<std::span<const T>>::write(out, std::span<const T>(v.data(), v.size()));
  }
};

// std::vector<bool> has no contiguous storage to view as a span.
template <class Alloc>
struct DebugForm<std::vector<bool, Alloc>> {
  static void write(std::string& out, const std::vector<bool, Alloc>& v) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out.append(", ");
      out.append(v[i] ? "true" : "false");
    }
    out.push_back(']');
  }
};

// ---- records and one-field wrappers ------------------------------------------------------------

// Name { a: 1, b: "x" }; a record without fields is its bare name.
class DebugRecord {
 public:
  DebugRecord(std::string& out, std::string_view name) : out_(out) { out_.append(name); }

  template <class T>
  DebugRecord& field(std::string_view name, const T& v) {
    out_.append(has_fields_ ? ", " : " { ");
    has_fields_ = true;
    out_.append(name);
    out_.append(": ");
    write_debug(out_, v);
    return *this;
  }

  void finish() {
    if (has_fields_) out_.append(" }");
    has_fields_ = false;
  }

 private:
  std::string& out_;
  bool has_fields_ = false;
};

// Name(a, b); a wrapper without fields is its bare name.
class DebugTuple {
 public:
  DebugTuple(std::string& out, std::string_view name) : out_(out) { out_.append(name); }

  template <class T>
  DebugTuple& field(const T& v) {
    out_.append(has_fields_ ? ", " : "(");
    has_fields_ = true;
    write_debug(out_, v);
    return *this;
  }

  void finish() {
    if (has_fields_) out_.push_back(')');
    has_fields_ = false;
  }

 private:
  std::string& out_;
  bool has_fields_ = false;
};

// ---- fmt bridge --------------------------------------------------------------------------------

// A reference to a value that fmt prints in its debug form: fmt::format("{}", dbg(x)).
// It refers to the value, so use it within the formatting expression.
template <class T>
struct DebugRef {
  const T& value;
};

template <class T>
DebugRef<T> dbg(const T& v) {
  return DebugRef<T>{v};
}

// ---- fixed decimals and durations --------------------------------------------------------------

// `v` with exactly `decimals` digits after the point (none, and no point, for 0; a negative count
// counts as 0), rounded to nearest from the exact binary value with ties to even: 100.0 / 3 with
// 1 decimal is "33.3", 6.25 is "6.2", 0.125 with 2 is "0.12". NaN is "NaN", the infinities "inf"
// and "-inf"; negative zero keeps its sign ("-0.0").
std::string fixed_decimals(double v, int decimals);

// The debug form of a duration with `decimals` fraction digits ("{:.4?}"): seconds when there is
// at least one whole second, else ms, µs (U+00B5) or ns by the nanoseconds; the fraction rounded
// to nearest with ties to even, a carry running into the integer part while the unit stays
// (999,999,950 ns is "1000.0000ms"). No point when `decimals` is 0 (a negative count counts as 0).
// A `subsec_nanos` of a second or more carries into the seconds.
std::string duration_debug(std::uint64_t secs, std::uint32_t subsec_nanos, int decimals = 4);
std::string duration_debug_ns(std::uint64_t nanos, int decimals = 4);

}  // namespace quarn_types

// fmt::format("{}", quarn_types::dbg(x)) writes the debug form of x. Width, fill and alignment
// apply to the whole form ("{:>12}").
template <class T>
struct fmt::formatter<quarn_types::DebugRef<T>> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const quarn_types::DebugRef<T>& ref, FormatContext& ctx) const -> decltype(ctx.out()) {
    std::string text;
    quarn_types::write_debug(text, ref.value);
    return fmt::formatter<std::string_view>::format(std::string_view(text), ctx);
  }
};
