/*
 * Checks string_to_cmtype and the PARSERS table, which turn a type name and a text into a CmTypes
 * value or an error. Every case goes through outcome, which turns a success into its debug form
 * and a failure into "error: " plus the formatted message, so that one string comparison covers
 * both kinds of result. run applies that to a list of Case rows and labels each failure with its
 * input. The tests cover the table's names, integer limits and text shape, floats, booleans,
 * characters and texts, the three complex forms, the Vec<...> list form and the text forms of
 * CustomError.
 */
#include "quarn_types/parsers.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quarn_types {
namespace {

// The outcome of a parse as one text: the value's debug form, or "error: " and the message.
std::string outcome(const std::string& type, const std::string& value) {
  // r converts to true when it holds a value, which * then reads; otherwise error() carries the
  // failure, and fmt formats it through its display form.
  const ParseResult r = string_to_cmtype(type, value);
  // debug_string gives the same nested form the expected strings are written in, such as I8(-128)
  // or Complex32(C32(Complex { re: 3.5, im: -2.5 })).
  if (r) return debug_string(*r);
  // The prefix keeps an error from matching a success whose debug form happens to read the same as
  // the message.
  return "error: " + fmt::format("{}", r.error());
}

// One table row: the type name as passed to the parser, the input text, and the expected outcome
// string as outcome builds it.
struct Case {
  const char* type;
  std::string value;
  std::string expected;
};

// Each row is checked with EXPECT_EQ rather than an assertion, so one failing row does not hide
// the ones after it.
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // The rows carry no index, so the streamed message names the type and value to show which row
    // failed.
    EXPECT_EQ(outcome(c.type, c.value), c.expected) << "type " << c.type << ", value '" << c.value << "'";
  }
}

// Pins the table at exactly 27 entries and names each one, so that adding or removing a parser
// forces this list to change as well.
TEST(Parsers, TableHoldsTheTwentySevenNames) {
  // The size check and the contains checks together show that the table holds these names and no
  // others.
  EXPECT_EQ(PARSERS.size(), 27u);
  for (const char* name : {"bool",      "i8",   "i16",  "i32",  "i64",     "i128",    "u8",       "u16",    "u32",
                           "u64",       "u128", "f32",  "f64",  "char",    "usize",   "isize",    "String", "Complex32",
                           "Complex64", "$ref", "$res", "$dep", "$factor", "$worker", "$barrier", "None",   "Init"}) {
    EXPECT_TRUE(PARSERS.contains(name)) << name;
  }
  // Keys match byte for byte: there is no case folding ("I32", "string") and no trimming ("i32 ").
  EXPECT_FALSE(PARSERS.contains("I32"));
  EXPECT_FALSE(PARSERS.contains("i32 "));
  EXPECT_FALSE(PARSERS.contains("string"));
  // The entry found for "u16" is called directly on "7", bypassing string_to_cmtype, and its
  // result is compared with CmTypes::U16(7) by equality instead of through the debug form.
  const ParseResult direct = PARSERS.find("u16")("7");
  // An assertion here stops the test before *direct could read a result that holds no value.
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(*direct, CmTypes::U16(7));
}

// Each width accepts its exact minimum and maximum and rejects one step beyond, with the error
// quoting the text unchanged; u128 is also tried with one extra digit, far past the limit. $ref,
// $res and $dep take non-negative integers: $res accepts the full 64-bit maximum, and a negative,
// non-numeric or empty text fails with the lower-case name in the message.
TEST(Parsers, IntegersAtTheirLimits) {
  run({
      {"i8", "-128", "I8(-128)"},
      {"i8", "127", "I8(127)"},
      {"i8", "128", "error: invalid i8: '128'"},
      {"i8", "-129", "error: invalid i8: '-129'"},
      {"i16", "-32768", "I16(-32768)"},
      {"i16", "32768", "error: invalid i16: '32768'"},
      {"i32", "2147483647", "I32(2147483647)"},
      {"i32", "-2147483648", "I32(-2147483648)"},
      {"i32", "2147483648", "error: invalid i32: '2147483648'"},
      {"i64", "-9223372036854775808", "I64(-9223372036854775808)"},
      {"i64", "9223372036854775808", "error: invalid i64: '9223372036854775808'"},
      {"i128", "-170141183460469231731687303715884105728", "I128(-170141183460469231731687303715884105728)"},
      {"i128", "170141183460469231731687303715884105727", "I128(170141183460469231731687303715884105727)"},
      {"i128", "170141183460469231731687303715884105728",
       "error: invalid i128: '170141183460469231731687303715884105728'"},
      {"i128", "-170141183460469231731687303715884105729",
       "error: invalid i128: '-170141183460469231731687303715884105729'"},
      {"u8", "255", "U8(255)"},
      {"u8", "256", "error: invalid u8: '256'"},
      {"u16", "65536", "error: invalid u16: '65536'"},
      {"u32", "4294967295", "U32(4294967295)"},
      {"u32", "4294967296", "error: invalid u32: '4294967296'"},
      {"u64", "18446744073709551615", "U64(18446744073709551615)"},
      {"u64", "18446744073709551616", "error: invalid u64: '18446744073709551616'"},
      {"u128", "340282366920938463463374607431768211455", "U128(340282366920938463463374607431768211455)"},
      {"u128", "340282366920938463463374607431768211456",
       "error: invalid u128: '340282366920938463463374607431768211456'"},
      {"u128", "3402823669209384634633746074317682114550",
       "error: invalid u128: '3402823669209384634633746074317682114550'"},
      {"usize", "18446744073709551615", "Usize(18446744073709551615)"},
      {"usize", "18446744073709551616", "error: invalid usize: '18446744073709551616'"},
      {"isize", "-9223372036854775808", "Isize(-9223372036854775808)"},
      {"isize", "9223372036854775808", "error: invalid isize: '9223372036854775808'"},
      {"$ref", "3", "Ref(3)"},
      {"$ref", "-1", "error: invalid ref: '-1'"},
      {"$res", "18446744073709551615", "Res(18446744073709551615)"},
      {"$res", "x", "error: invalid res: 'x'"},
      {"$dep", "0", "Dep(0)"},
      {"$dep", "", "error: invalid dep: ''"},
  });
}

// The integer grammar is one optional leading sign followed by decimal digits only. A plus sign is
// allowed even for unsigned types, and leading zeros are accepted, but "-0" parses only for the
// signed types. Whitespace on either side, a hex prefix, digit separators, a decimal point, a lone
// or doubled sign and the empty text all fail.
TEST(Parsers, IntegerTextShape) {
  run({
      {"i32", "+5", "I32(5)"},
      {"u8", "+5", "U8(5)"},
      {"i32", "-0", "I32(0)"},
      {"u8", "-0", "error: invalid u8: '-0'"},
      {"u64", "-0", "error: invalid u64: '-0'"},
      {"i32", "007", "I32(7)"},
      {"i32", " 1", "error: invalid i32: ' 1'"},
      {"i32", "1 ", "error: invalid i32: '1 '"},
      {"u8", " 1", "error: invalid u8: ' 1'"},
      {"i32", "0x10", "error: invalid i32: '0x10'"},
      {"i32", "1_000", "error: invalid i32: '1_000'"},
      {"i32", "+", "error: invalid i32: '+'"},
      {"i32", "-", "error: invalid i32: '-'"},
      {"i32", "+-1", "error: invalid i32: '+-1'"},
      {"i32", "1.0", "error: invalid i32: '1.0'"},
      {"i8", "", "error: invalid i8: ''"},
      {"i128", "", "error: invalid i128: ''"},
      {"u128", "+0", "U128(0)"},
      {"u128", "-1", "error: invalid u128: '-1'"},
  });
}

// Float texts that overflow become ±inf and texts that underflow become ±0.0, so they do not fail;
// the subnormal 1e-310 survives. Either the integer or the fraction digits may be missing, but not
// both, and "InFinity" and "NaN" are matched in any case. Commas, nan payloads, a bare or missing
// exponent, hex floats and surrounding spaces are rejected. f32 rounds to its own width, so
// 16777217 becomes 16777216.0, the nearest float.
TEST(Parsers, FloatsBoolsCharsAndTexts) {
  // bool takes only the exact lower-case words. char keeps the first UTF-8 character and ignores
  // the rest ("éa" gives 'é'), and fails on empty or ill-formed input. String and $barrier keep
  // the text byte for byte, with no trimming or unescaping, so a literal backslash-n shows up
  // doubled in the debug form. $factor and $worker gave the fixed Ref(0) and Ref(1) for the texts
  // tried, and None and Init ignore their text.
  run({
      {"f64", "1e400", "F64(inf)"},
      {"f64", "-1e400", "F64(-inf)"},
      {"f64", "1e-400", "F64(0.0)"},
      {"f64", "-1e-400", "F64(-0.0)"},
      {"f64", "0.000000000000000000000000000000000001e-400", "F64(0.0)"},
      {"f64", "1e-310", "F64(1e-310)"},
      {"f64", ".5", "F64(0.5)"},
      {"f64", "1.", "F64(1.0)"},
      {"f64", "+1.5E+2", "F64(150.0)"},
      {"f64", "1,5", "error: invalid f64: '1,5'"},
      {"f64", "nan(1)", "error: invalid f64: 'nan(1)'"},
      {"f64", ".", "error: invalid f64: '.'"},
      {"f64", "1e", "error: invalid f64: '1e'"},
      {"f64", "e5", "error: invalid f64: 'e5'"},
      {"f64", " 1", "error: invalid f64: ' 1'"},
      {"f64", "0x1p3", "error: invalid f64: '0x1p3'"},
      {"f64", "infin", "error: invalid f64: 'infin'"},
      {"f64", "-InFinity", "F64(-inf)"},
      {"f64", "", "error: invalid f64: ''"},
      {"f32", "NaN", "F32(NaN)"},
      {"f32", "+inf", "F32(inf)"},
      {"f32", "1e39", "F32(inf)"},
      {"f32", "1e-46", "F32(0.0)"},
      {"f32", "3.4028235e38", "F32(3.4028235e38)"},
      {"f32", "0.1", "F32(0.1)"},
      {"f32", "16777217", "F32(16777216.0)"},
      {"bool", "true", "Bool(true)"},
      {"bool", "false", "Bool(false)"},
      {"bool", "True", "error: invalid bool: 'True'"},
      {"bool", " true", "error: invalid bool: ' true'"},
      {"char", "abc", "Char('a')"},
      {"char", "éa", "Char('é')"},
      {"char", "", "error: invalid char: ''"},
      {"char", "\xff", "error: invalid char: '\xff'"},
      {"String", "  x ", "String(\"  x \")"},
      {"String", "a\\nb", "String(\"a\\\\nb\")"},
      {"String", "", "String(\"\")"},
      {"$barrier", "b ", "Barrier(\"b \")"},
      {"$factor", "anything", "Ref(0)"},
      {"$worker", "", "Ref(1)"},
      {"None", "x", "None"},
      {"Init", "", "Init"},
  });
}

// The "a+bi" form trims whitespace at both ends, including the no-break space U+00A0 and the
// ideographic space U+3000, but allows none inside. It needs a real part and a lower-case i. An
// exponent sign in the imaginary part is taken for the split, so "1+2e-3i" fails on its real part,
// while a signed exponent in the real part ("1e-3+2i") works, and inf and nan are accepted.
TEST(Parsers, ComplexForms) {
  const std::string use32 = "invalid Complex32 format. Use: '3.5+2.5i', '3.5,2.5', or '{\"re\":3.5,\"im\":2.5}'";
  const std::string use64 = "invalid Complex64 format. Use: '3.5+2.5i', '3.5,2.5', or '{\"re\":3.5,\"im\":2.5}'";
  // The comma form trims each part and needs exactly two, so a third part ends up in the imaginary
  // part and fails there. The JSON form allows surrounding whitespace and other members in any
  // order, but needs re and im as numbers given once each, and rejects trailing text and an
  // unclosed object. A number beyond the f32 range becomes inf in Complex32, while one beyond the
  // double range rejects the whole Complex64 text.
  run({
      {"Complex32", "3.5-2.5i", "Complex32(C32(Complex { re: 3.5, im: -2.5 }))"},
      {"Complex32", "  3.5-2.5i \t", "Complex32(C32(Complex { re: 3.5, im: -2.5 }))"},
      {"Complex32",
       "\xC2\xA0"
       "3.5-2.5i\xE3\x80\x80",
       "Complex32(C32(Complex { re: 3.5, im: -2.5 }))"},
      {"Complex32", "1e-3+2i", "Complex32(C32(Complex { re: 0.001, im: 2.0 }))"},
      {"Complex32", "-1-1i", "Complex32(C32(Complex { re: -1.0, im: -1.0 }))"},
      {"Complex32", "inf+nani", "Complex32(C32(Complex { re: inf, im: NaN }))"},
      {"Complex32", "1+2e-3i", "error: Complex32 parse error for '1+2e-3i': invalid Complex32 real part"},
      {"Complex32", "3.5 + 2.5i", "error: Complex32 parse error for '3.5 + 2.5i': invalid Complex32 imaginary part"},
      {"Complex32", "-2.5i", "error: Complex32 parse error for '-2.5i': " + use32},
      {"Complex32", "2.5", "error: Complex32 parse error for '2.5': " + use32},
      {"Complex32", " ", "error: Complex32 parse error for ' ': " + use32},
      {"Complex32", "3.5+2.5I", "error: Complex32 parse error for '3.5+2.5I': " + use32},
      {"Complex32", "3.5,2.5", "Complex32(C32(Complex { re: 3.5, im: 2.5 }))"},
      {"Complex64", "3.5, 2.5", "Complex64(C64(Complex { re: 3.5, im: 2.5 }))"},
      {"Complex64", " 3.5 ,2.5 ", "Complex64(C64(Complex { re: 3.5, im: 2.5 }))"},
      {"Complex64", "x,2.5", "error: Complex64 parse error for 'x,2.5': invalid Complex64 real part"},
      {"Complex64", "1,2,3", "error: Complex64 parse error for '1,2,3': invalid Complex64 imaginary part"},
      {"Complex64", "1,", "error: Complex64 parse error for '1,': invalid Complex64 imaginary part"},
      {"Complex64", "{\"re\":3.5,\"im\":-2}", "Complex64(C64(Complex { re: 3.5, im: -2.0 }))"},
      {"Complex64", " {\"im\": 1e300, \"note\": [1, {\"re\": \"x\"}], \"re\": 0.1} ",
       "Complex64(C64(Complex { re: 0.1, im: 1e300 }))"},
      {"Complex32", "{\"re\":0.1,\"im\":1e39}", "Complex32(C32(Complex { re: 0.1, im: inf }))"},
      {"Complex32", "{\"re\":1.5}", "error: Complex32 parse error for '{\"re\":1.5}': invalid Complex32 JSON format"},
      {"Complex64", "{\"re\":1,\"im\":2,\"re\":3}",
       "error: Complex64 parse error for '{\"re\":1,\"im\":2,\"re\":3}': invalid Complex64 JSON format"},
      {"Complex64", "{\"re\":\"1\",\"im\":2}",
       "error: Complex64 parse error for '{\"re\":\"1\",\"im\":2}': invalid Complex64 JSON format"},
      {"Complex64", "{\"re\":[1],\"im\":2}",
       "error: Complex64 parse error for '{\"re\":[1],\"im\":2}': invalid Complex64 JSON format"},
      {"Complex64", "{\"re\":1,\"im\":2} x",
       "error: Complex64 parse error for '{\"re\":1,\"im\":2} x': invalid Complex64 JSON format"},
      {"Complex64", "{\"re\":1e400,\"im\":2}",
       "error: Complex64 parse error for '{\"re\":1e400,\"im\":2}': invalid Complex64 JSON format"},
      {"Complex64", "{\"re\":1,\"im\":2",
       "error: Complex64 parse error for '{\"re\":1,\"im\":2': invalid Complex64 JSON format"},
      {"Complex64", "", "error: Complex64 parse error for '': " + use64},
  });
}

// Members other than "re" and "im" are read (their syntax checked) and ignored, whatever they
// hold; the parts keep their sign, -0 included.
TEST(Parsers, ComplexJsonFormIgnoresOtherMembersAndKeepsTheSignOfZero) {
  run({
      {"Complex64", R"({"re":1,"im":2,"x":1e400})", "Complex64(C64(Complex { re: 1.0, im: 2.0 }))"},
      {"Complex32", R"({"x":-1e999,"re":1,"im":2})", "Complex32(C32(Complex { re: 1.0, im: 2.0 }))"},
      {"Complex64", R"({"re":1,"im":2,"x":[1e400,{"y":-1e400}]})", "Complex64(C64(Complex { re: 1.0, im: 2.0 }))"},
      {"Complex64", R"({"re":-0,"im":-0.0})", "Complex64(C64(Complex { re: -0.0, im: -0.0 }))"},
      {"Complex32", R"({"re":-0,"im":0})", "Complex32(C32(Complex { re: -0.0, im: 0.0 }))"},
      {"Complex64", R"({"r\u0065":1,"im":2,"re":3})",
       R"(error: Complex64 parse error for '{"r\u0065":1,"im":2,"re":3}': invalid Complex64 JSON format)"},
      {"Complex64", R"({"re":1,"im":2,"x":[1,]})",
       R"(error: Complex64 parse error for '{"re":1,"im":2,"x":[1,]}': invalid Complex64 JSON format)"},
      {"Complex64", R"({"re":1,"im":-1e400})",
       R"(error: Complex64 parse error for '{"re":1,"im":-1e400}': invalid Complex64 JSON format)"},
      {"Complex64", R"({"re":01,"im":2})",
       R"(error: Complex64 parse error for '{"re":01,"im":2}': invalid Complex64 JSON format)"},
  });
  // Deep nesting in an ignored member costs no recursion.
  const std::string deep = R"({"re":1,"im":2,"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // With 100000 levels of brackets in the ignored member, success shows that the reader skips to
  // the matching close without any depth limit turning this into an error.
  EXPECT_EQ(outcome("Complex64", deep), "Complex64(C64(Complex { re: 1.0, im: 2.0 }))");
}

// The JSON form accepts exactly the texts that a full JSON parser accepts, whatever an ignored
// member holds (numbers inside the float range, so that the two can agree).
TEST(Parsers, ComplexJsonFormAcceptsExactlyWellFormedJson) {
  // Each member is spliced between re and im. The list mixes valid JSON with near misses:
  // truncated literals, malformed numbers, lone surrogate escapes, an unknown escape, a raw tab
  // inside a string, a cut-off UTF-8 byte, and unbalanced containers or containers with extra
  // commas.
  const std::vector<std::string> members = {"null",
                                            "true",
                                            "false",
                                            "tru",
                                            "nul",
                                            "0",
                                            "-0",
                                            "-",
                                            "1.",
                                            ".5",
                                            "1e",
                                            "1e+",
                                            "1E-2",
                                            "-12.5e3",
                                            "00",
                                            "\"\"",
                                            "\"a\\u00e9\\ud83d\\ude00\"",
                                            "\"\\ud800\"",
                                            "\"\\udc00\"",
                                            "\"\\x\"",
                                            "\"\t\"",
                                            "\"\\/\"",
                                            "\"\xC3\xA9\"",
                                            "\"\xC3\"",
                                            "[]",
                                            "[ ]",
                                            "[1,2]",
                                            "[1,]",
                                            "[,1]",
                                            "[1 2]",
                                            "{}",
                                            "{ }",
                                            "{\"a\":1}",
                                            "{\"a\":1,}",
                                            "{\"a\"}",
                                            "{\"a\":}",
                                            "{1:2}",
                                            "{\"a\":[{\"b\":{}}]}",
                                            "[[[[]]]]",
                                            "[[]",
                                            "[]]",
                                            "{\"a\":1}}"};
  for (const std::string& m : members) {
    // Placing x between re and im also checks that skipping an ignored member leaves the reader at
    // the right spot for the member after it.
    const std::string text = R"({"re":1,"x":)" + m + R"(,"im":2})";
    const bool accepted = string_to_cmtype("Complex64", text).has_value();
    // Only the accept-or-reject decision is compared with nlohmann::json::accept; re=1 and im=2 do
    // not change between members, so the parsed values carry no information here.
    EXPECT_EQ(accepted, nlohmann::json::accept(text)) << text;
  }
}

// Vec<T> splits the text on commas, trims each piece (no-break space included) and parses it with
// T's parser, returning the first piece's error as it is. A trailing or doubled comma therefore
// fails as an empty element, and an empty text gives one empty String. Splitting happens first, so
// the comma and JSON complex forms are cut apart. Only an exact Vec<...> with a single, non-Vec
// element type is accepted.
TEST(Parsers, ListForm) {
  run({
      {"Vec<i32>", "1, 2,3", "VecCmt([I32(1), I32(2), I32(3)])"},
      {"Vec<i32>",
       "\t1 ,\xC2\xA0"
       "2",
       "VecCmt([I32(1), I32(2)])"},
      {"Vec<i32>", "1,2,", "error: invalid i32: ''"},
      {"Vec<i32>", "1,,2", "error: invalid i32: ''"},
      {"Vec<i32>", "1,x", "error: invalid i32: 'x'"},
      {"Vec<String>", "", "VecCmt([String(\"\")])"},
      {"Vec<String>", " a , b", "VecCmt([String(\"a\"), String(\"b\")])"},
      {"Vec<Complex64>", "1+2i,3-4i",
       "VecCmt([Complex64(C64(Complex { re: 1.0, im: 2.0 })), Complex64(C64(Complex { re: 3.0, im: -4.0 }))])"},
      {"Vec<Complex64>", "1,2",
       "error: Complex64 parse error for '1': invalid Complex64 format. Use: '3.5+2.5i', '3.5,2.5', or "
       "'{\"re\":3.5,\"im\":2.5}'"},
      {"Vec<Complex64>", "{\"re\":1,\"im\":2}",
       "error: Complex64 parse error for '{\"re\":1': invalid Complex64 JSON format"},
      {"Vec<None>", "a,b", "VecCmt([None, None])"},
      {"Vec", "1", "error: Invalid Vec format: Vec"},
      {"Vec<i32", "1", "error: Invalid Vec format: Vec<i32"},
      {"Vector<i32>", "1", "error: Invalid Vec format: Vector<i32>"},
      {"Vec<>", "1", "error: Unable to parse type ''"},
      {"Vec<Vec<i32>>", "1", "error: Unable to parse type 'Vec<i32>'"},
      {"Vec<int>", "", "error: Unable to parse type 'int'"},
      {"int", "1", "error: Unable to parse type 'int' with value '1'"},
      {"I32", "1", "error: Unable to parse type 'I32' with value '1'"},
      {"", "", "error: Unable to parse type '' with value ''"},
  });
}

// Display prints the details unchanged and honours fmt width and alignment, the debug form quotes
// the details with escaping, description returns them, and equality compares them.
TEST(CustomErrorForms, DisplayDebugAndDescription) {
  const CustomError e("invalid i32: 'a\"b'");
  EXPECT_EQ(fmt::format("{}", e), "invalid i32: 'a\"b'");
  // The message is 18 characters, so right-aligning it in 22 columns adds 4 leading spaces.
  EXPECT_EQ(fmt::format("{:>22}", e), "    invalid i32: 'a\"b'");
  // The inner double quote is escaped as \" in the debug form, while the single quotes are left as
  // they are.
  EXPECT_EQ(debug_string(e), "CustomError { details: \"invalid i32: 'a\\\"b'\" }");
  EXPECT_EQ(e.description(), e.details);
  // Building from a std::string and from a string literal gives errors that compare equal.
  EXPECT_EQ(CustomError(std::string("x")), CustomError("x"));
}

}  // namespace
}  // namespace quarn_types
