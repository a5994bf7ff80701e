/*
 * Checks the debug text forms of text_forms.hpp: debug_string for floats, texts, characters,
 * integers and composites, the DebugRecord and DebugTuple builders, dbg for fmt, fixed_decimals
 * and the duration forms. Local types plug in by specializing quarn_types::DebugForm with a static
 * write that appends to an output string through the builders; debug_string then finds them again
 * inside vectors and wrappers. Most tests are tables of values and expected texts, plus a
 * randomized round trip that reads float output back with std::from_chars.
 */
#include "quarn_types/text_forms.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

// A record and a one-field wrapper around it, as value types define their forms.
struct Complex {
  float re;
  float im;
};
// Wrapping Complex checks that the tuple builder nests a record's own form inside its parentheses.
struct C32 {
  Complex value;
};
// size_t fields check that record fields print through the integer form.
struct WorkerRange {
  std::size_t start;
  std::size_t end;
};
// Having no fields checks that a record with none prints only its name.
struct Marker {};

}  // namespace

// Each specialization chains field calls and ends with finish: the record builder writes Name {
// key: value, ... } and the tuple builder writes Name(value, ...).
template <>
struct quarn_types::DebugForm<Complex> {
  static void write(std::string& out, const Complex& c) {
    DebugRecord(out, "Complex").field("re", c.re).field("im", c.im).finish();
  }
};

template <>
struct quarn_types::DebugForm<C32> {
  // field takes only a value here, and the nested Complex is written through its own DebugForm
  // specialization.
  static void write(std::string& out, const C32& c) { DebugTuple(out, "C32").field(c.value).finish(); }
};

template <>
struct quarn_types::DebugForm<WorkerRange> {
  static void write(std::string& out, const WorkerRange& r) {
    DebugRecord(out, "WorkerRange").field("start", r.start).field("end", r.end).finish();
  }
};

template <>
struct quarn_types::DebugForm<Marker> {
  // With finish as the only call, the output is the bare name "Marker", with no braces.
  static void write(std::string& out, const Marker&) { DebugRecord(out, "Marker").finish(); }
};

namespace quarn_types {
namespace {

// Shared by the float and fixed-decimal tables for their non-finite rows.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---- floats ------------------------------------------------------------------------------------

struct F64Case {
  double value;
  const char* text;
};

// Shortest round-trip digits. The cases place the switch to exponent form between 1e15 and 1e16
// and between 1e-4 and 1e-5. Plain forms always show a fractional digit, exponents have no plus
// sign and no leading zeros, -0.0 keeps its sign, NaN prints without a sign whatever its sign bit,
// and infinities keep theirs.
TEST(FloatDebugForm, DoubleShortestDigitsWithExponentThresholds) {
  const F64Case cases[] = {
      {1.0, "1.0"},
      {0.5, "0.5"},
      {123.25, "123.25"},
      {100.0, "100.0"},
      {-2.0, "-2.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {1e-5, "1e-5"},
      {1.5e-5, "1.5e-5"},
      {-1.5e-5, "-1.5e-5"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.2345e20, "1.2345e20"},
      {-1e100, "-1e100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {kNaN, "NaN"},
      {-kNaN, "NaN"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_string(c.value), c.text) << "value " << c.value;
  }
}

struct F32Case {
  float value;
  const char* text;
};

// A float prints the shortest digits of its own width, so 0.1f is "0.1" and not the longer digits
// of its value widened to double; the exponent thresholds match those for double.
TEST(FloatDebugForm, FloatUsesShortestDigitsOfItsOwnWidth) {
  const F32Case cases[] = {
      {1.0f, "1.0"},
      {0.1f, "0.1"},
      {-0.0f, "-0.0"},
      {1e16f, "1e16"},
      {1e-5f, "1e-5"},
      {0.0001f, "0.0001"},  // the float just below 1e-4 whose shortest form is 0.0001
      {1.5e-5f, "1.5e-5"},
      {123.25f, "123.25"},
      {16777216.0f, "16777216.0"},
      {std::numeric_limits<float>::max(), "3.4028235e38"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_string(c.value), c.text) << "value " << c.value;
  }
}

// Reinterprets random bits as F and skips infinities and NaNs. The text must read back with
// from_chars to the identical bits, be consumed in full, contain an 'e' or a '.', and have no '+'.
template <class F, class Bits>
void expect_round_trips(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 200000; ++i) {
    // For float the 64-bit draw is truncated to its low 32 bits.
    const auto bits = static_cast<Bits>(rng());
    F v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    const std::string text = debug_string(v);
    F back{};
    const auto res = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(res.ec, std::errc()) << text;
    ASSERT_EQ(res.ptr, text.data() + text.size()) << text;
    // The bytes are compared instead of using ==, so a sign flip on zero still counts as a
    // mismatch.
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text;
    const bool exponent = text.find('e') != std::string::npos;
    // Requiring an 'e' or a '.' keeps a whole-number float such as 16777216.0 from printing like
    // an integer.
    ASSERT_TRUE(exponent || text.find('.') != std::string::npos) << text;
    ASSERT_EQ(text.find('+'), std::string::npos) << text;
  }
}

// The fixed seeds make the 200000 draws per width repeat the same way on every run.
TEST(FloatDebugForm, RandomBitPatternsReadBackToTheSameValue) {
  expect_round_trips<double, std::uint64_t>(1);
  expect_round_trips<float, std::uint32_t>(2);
}

// ---- texts and characters ----------------------------------------------------------------------

struct TextCase {
  std::string input;
  const char* text;
};

TEST(TextDebugForm, EscapesControlsQuotesAndInvisibleCharacters) {
  const TextCase cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"it's", R"("it's")"},
      {"line\nnext", R"("line\nnext")"},
      {"a\tb\rc\\d", R"("a\tb\rc\\d")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"e\u0301", R"("e\u{301}")"},  // combining acute accent extends a grapheme
      {"soft\u00adhyphen", R"("soft\u{ad}hyphen")"},
      {"\u00e9t\u00e9", "\"\u00e9t\u00e9\""},  // precomposed é stays
      {"\u65e5\u672c", "\"\u65e5\u672c\""},
      {"\U0001F600", "\"\U0001F600\""},
      {"a\u00a0b", R"("a\u{a0}b")"},  // no-break space
      {"\u2028\u2029", R"("\u{2028}\u{2029}")"},
      {"\u200b\ufeff", R"("\u{200b}\u{feff}")"},
      {"\ue000", R"("\u{e000}")"},  // private use
      {"\u0378", R"("\u{378}")"},   // unassigned
      {"\u200d", R"("\u{200d}")"},  // zero-width joiner
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_string(c.input), c.text) << "input " << c.input;
  }
}

// Each byte that does not belong to a well-formed sequence is escaped on its own as \x{hh}, and
// decoding picks up again at the next byte, as the 'A' after the cut-off sequence shows.
TEST(TextDebugForm, IllFormedUtf8BytesAreEscapedOneByOne) {
  const TextCase cases[] = {
      {"\xff", R"("\x{ff}")"},
      {"a\x80z", R"("a\x{80}z")"},
      {"\xe2\x82"
       "A",
       R"("\x{e2}\x{82}A")"},                                 // truncated sequence
      {"\xe2\x82", R"("\x{e2}\x{82}")"},                      // truncated at the end
      {"\xc0\xaf", R"("\x{c0}\x{af}")"},                      // overlong '/'
      {"\xed\xa0\x80", R"("\x{ed}\x{a0}\x{80}")"},            // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\x{f4}\x{90}\x{80}\x{80}")"},  // above U+10FFFF
      {"\xe2\x82\xac", "\"\u20ac\""},                         // well-formed euro sign
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_string(c.input), c.text);
  }
}

// A pointer, a string_view, an array literal and a std::string all give the same output.
TEST(TextDebugForm, AllTextTypesShareOneForm) {
  const char* cstr = "a\"b";
  EXPECT_EQ(debug_string(cstr), R"("a\"b")");
  EXPECT_EQ(debug_string(std::string_view("a\"b")), R"("a\"b")");
  EXPECT_EQ(debug_string("a\"b"), R"("a\"b")");
  EXPECT_EQ(debug_string(std::string("a\"b")), R"("a\"b")");
}

struct CharCase {
  char32_t input;
  const char* text;
};

TEST(CharDebugForm, QuotesInSingleQuotesAndEscapesLikeTexts) {
  const CharCase cases[] = {
      {U'a', "'a'"},
      {U'\'', R"('\'')"},
      {U'"', R"('"')"},
      {U'\n', R"('\n')"},
      {U'\0', R"('\0')"},
      {U'\\', R"('\\')"},
      {U'\u00e9', "'\u00e9'"},
      {U'\u0301', R"('\u{301}')"},
      {U'\u00ad', R"('\u{ad}')"},
      {U' ', "' '"},
      {char32_t{0xD800}, R"('\u{d800}')"},  // not a scalar value
      {char32_t{0x110000}, R"('\u{110000}')"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_string(c.input), c.text) << "code point " << static_cast<std::uint32_t>(c.input);
  }
}

// ---- integers and booleans ---------------------------------------------------------------------

TEST(ScalarDebugForm, IntegersInDecimalAcrossAllWidths) {
  EXPECT_EQ(debug_string(true), "true");
  EXPECT_EQ(debug_string(false), "false");
  EXPECT_EQ(debug_string(std::int8_t{-128}), "-128");
  EXPECT_EQ(debug_string(std::uint8_t{255}), "255");
  EXPECT_EQ(debug_string(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(debug_string(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(debug_string(std::size_t{42}), "42");
  // All bits set gives the 128-bit unsigned maximum; setting only bit 127 and casting to signed
  // gives the signed minimum.
  const auto u128_max = ~static_cast<unsigned __int128>(0);
  const auto i128_min = static_cast<__int128>(static_cast<unsigned __int128>(1) << 127);
  EXPECT_EQ(debug_string(u128_max), "340282366920938463463374607431768211455");
  EXPECT_EQ(debug_string(i128_min), "-170141183460469231731687303715884105728");
  EXPECT_EQ(debug_string(static_cast<__int128>(-7)), "-7");
  EXPECT_EQ(debug_string(static_cast<unsigned __int128>(0)), "0");
}

// ---- composites --------------------------------------------------------------------------------

TEST(CompositeDebugForm, OptionalsListsRecordsAndWrappers) {
  // An optional prints as Some(x) or None, and sequences print in brackets separated by ", ",
  // including the vector<bool> proxy and span.
  EXPECT_EQ(debug_string(std::optional<int>(5)), "Some(5)");
  EXPECT_EQ(debug_string(std::optional<int>()), "None");
  EXPECT_EQ(debug_string(std::optional<std::string>("x")), R"(Some("x"))");
  EXPECT_EQ(debug_string(std::vector<int>{1, 2}), "[1, 2]");
  EXPECT_EQ(debug_string(std::vector<int>{}), "[]");
  EXPECT_EQ(debug_string(std::vector<std::optional<double>>{1.0, std::nullopt}), "[Some(1.0), None]");
  EXPECT_EQ(debug_string(std::vector<std::vector<int>>{{1}, {}, {2, 3}}), "[[1], [], [2, 3]]");
  EXPECT_EQ(debug_string(std::vector<bool>{true, false}), "[true, false]");
  const int arr[] = {7, 8, 9};
  EXPECT_EQ(debug_string(std::span<const int>(arr)), "[7, 8, 9]");
  EXPECT_EQ(debug_string(std::vector<std::string>{"a", "b\n"}), R"(["a", "b\n"])");

  EXPECT_EQ(debug_string(WorkerRange{0, 8}), "WorkerRange { start: 0, end: 8 }");
  EXPECT_EQ(debug_string(Marker{}), "Marker");
  EXPECT_EQ(debug_string(C32{{1.5f, -2.0f}}), "C32(Complex { re: 1.5, im: -2.0 })");
  EXPECT_EQ(debug_string(std::vector<WorkerRange>{{0, 1}, {1, 2}}),
            "[WorkerRange { start: 0, end: 1 }, WorkerRange { start: 1, end: 2 }]");

  // The builders append to a string owned by the caller, so it is cleared before being reused.
  std::string out;
  DebugTuple(out, "Pair").field(1).field("x").finish();
  EXPECT_EQ(out, R"(Pair(1, "x"))");
  out.clear();
  // A tuple with no fields prints only its name, with no parentheses.
  DebugTuple(out, "Empty").finish();
  EXPECT_EQ(out, "Empty");
}

// dbg wraps a value so that fmt's {} prints its debug form, and a width spec pads that whole text.
TEST(CompositeDebugForm, FmtPrintsTheDebugFormThroughDbg) {
  EXPECT_EQ(fmt::format("{}", dbg(std::string("a\"b"))), R"("a\"b")");
  EXPECT_EQ(fmt::format("x = {}", dbg(WorkerRange{2, 4})), "x = WorkerRange { start: 2, end: 4 }");
  EXPECT_EQ(fmt::format("{}", dbg(1e16)), "1e16");
  EXPECT_EQ(fmt::format("[{:>6}]", dbg(1.0)), "[   1.0]");
  EXPECT_EQ(fmt::format("{}", dbg(std::optional<char32_t>(U'\''))), R"(Some('\''))");
}

// ---- fixed decimals ----------------------------------------------------------------------------

struct FixedCase {
  double value;
  int decimals;
  const char* text;
};

// Rounds the exact binary value, with ties going to even, so it follows the stored double rather
// than the decimal literal. A negative decimals count acts as zero, NaN and the infinities ignore
// the count, and -0.0 keeps its sign.
TEST(FixedDecimals, RoundsTheExactValueWithTiesToEven) {
  const FixedCase cases[] = {
      {100.0 / 3.0, 1, "33.3"},
      {1.0 / 16.0 * 100.0, 1, "6.2"},  // 6.25 exactly: tie to the even 2
      {0.125, 2, "0.12"},
      {0.375, 2, "0.38"},
      {2.5, 0, "2"},
      {3.5, 0, "4"},
      {1.005, 2, "1.00"},  // the double is just below 1.005
      {0.15, 1, "0.1"},    // likewise just below 0.15
      {100.0, 1, "100.0"},
      {0.0, 1, "0.0"},
      {-0.0, 1, "-0.0"},
      {-6.25, 1, "-6.2"},
      {2.5, -3, "2"},
      {0.1, 20, "0.10000000000000000555"},
      {kNaN, 1, "NaN"},
      {kInf, 1, "inf"},
      {-kInf, 4, "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fixed_decimals(c.value, c.decimals), c.text) << c.value << " with " << c.decimals;
  }
  // The largest double has 309 integer digits; with ".0" the text is 311 characters, and its
  // leading 17 digits are the shortest form's digits.
  const std::string max = fixed_decimals(std::numeric_limits<double>::max(), 1);
  EXPECT_EQ(max.size(), 311u);
  EXPECT_EQ(max.substr(0, 17), "17976931348623157");
  EXPECT_EQ(max.substr(309), ".0");
}

// ---- durations ---------------------------------------------------------------------------------

struct DurationCase {
  std::uint64_t nanos;
  const char* text;
};

// Chooses the largest of ns, µs (U+00B5), ms and s that the value reaches, with s as the top unit
// (61 s stays in seconds), and rounds to four decimals with ties going to even. A rounding carry
// stays in the chosen unit: 999999950 ns is 999.99995 ms, which becomes 1000.0000ms.
TEST(DurationDebugForm, FourDecimalsInTheLargestWholeUnit) {
  const DurationCase cases[] = {
      {0, "0.0000ns"},
      {999, "999.0000ns"},
      {1'000, "1.0000\u00b5s"},
      {12'345, "12.3450\u00b5s"},
      {999'999, "999.9990\u00b5s"},
      {1'000'000, "1.0000ms"},
      {1'500'000, "1.5000ms"},
      {1'000'050, "1.0000ms"},  // tie, 0 is even
      {1'000'150, "1.0002ms"},  // tie, 1 is odd
      {1'000'051, "1.0001ms"},
      {999'999'950, "1000.0000ms"},  // carry stays in the unit
      {1'000'000'000, "1.0000s"},
      {1'000'050'000, "1.0000s"},
      {1'999'950'000, "2.0000s"},
      {1'234'567'890, "1.2346s"},
      {61'000'000'000, "61.0000s"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073.7096s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(duration_debug_ns(c.nanos), c.text) << c.nanos << " ns";
  }
}

TEST(DurationDebugForm, SecondsAndNanosecondsAndOtherPrecisions) {
  // duration_debug takes seconds and nanoseconds, so (0, 1500000000) first carries into 1 s and
  // then prints as 1.5000s.
  EXPECT_EQ(duration_debug(61, 0), "61.0000s");
  EXPECT_EQ(duration_debug(0, 12'345), "12.3450\u00b5s");
  EXPECT_EQ(duration_debug(0, 1'500'000'000), "1.5000s");  // nanoseconds past a second carry
  // A carry past the largest 64-bit second count is kept, not wrapped.
  EXPECT_EQ(duration_debug(std::numeric_limits<std::uint64_t>::max(), 999'999'999), "18446744073709551616.0000s");

  // The second argument sets the number of decimals; zero prints no point, and a count above 9
  // pads with zeros.
  EXPECT_EQ(duration_debug_ns(1'234'567'890, 2), "1.23s");
  EXPECT_EQ(duration_debug_ns(1'234'567'890, 9), "1.234567890s");
  EXPECT_EQ(duration_debug_ns(1'234'567'890, 12), "1.234567890000s");
  EXPECT_EQ(duration_debug_ns(12'345, 0), "12\u00b5s");
  EXPECT_EQ(duration_debug_ns(12'500, 0), "12\u00b5s");  // tie to the even integer
  EXPECT_EQ(duration_debug_ns(13'500, 0), "14\u00b5s");
  // 999999500 ns is 999.9995 ms, which rounds to 1000 and stays in ms.
  EXPECT_EQ(duration_debug_ns(999'999'500, 0), "1000ms");
  EXPECT_EQ(duration_debug_ns(5, 2), "5.00ns");
  EXPECT_EQ(duration_debug_ns(1'000'005, 5), "1.00000ms");  // tie at the fifth digit
  EXPECT_EQ(duration_debug_ns(1'000'015, 5), "1.00002ms");
  EXPECT_EQ(duration_debug_ns(1'000'001, 6), "1.000001ms");
}

}  // namespace
}  // namespace quarn_types
