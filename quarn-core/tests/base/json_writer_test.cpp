/*
 * Tests the JSON text writer. write_json_float prints doubles in the shortest form that reads back
 * to the same value, and json_text renders nlohmann::json values with escaped strings, sorted keys
 * and two-space indentation.
 */
#include "base/json_writer.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace quarn_core::base {
namespace {

using nlohmann::json;

TEST(JsonText, FloatsInShortestRoundTripFormWithPointZero) {
  struct Case {
    double value;
    const char* text;
  };
  // 9007199254740993 has no exact double, so the literal already holds 9007199254740992. Numbers
  // stay plain below 1e16 and from 0.00001 up, and take exponent form otherwise, with no plus sign
  // or padding. NaN and both infinities become null.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {333.33, "333.33"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {123456.789, "123456.789"},
      {9007199254740993.0, "9007199254740992.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e21, "1e21"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000015, "0.000015"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    std::string out;
    write_json_float(out, c.value);
    EXPECT_EQ(out, c.text) << c.text;
  }
}

TEST(JsonText, StringsEscapeOnlyWhatJsonNeedsAndInvalidUtf8NeverThrows) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Only the quote, the backslash and bytes below 0x20 are escaped, with short forms where JSON
  // has them; the slash and 0x7f pass through unchanged. A byte that cannot begin or continue a
  // valid sequence becomes its own U+FFFD, while a valid lead cut short becomes a single U+FFFD.
  const std::vector<Case> cases = {
      {"plain", "\"plain\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {std::string("nul\0end", 7), "\"nul\\u0000end\""},
      {"\u00b5s \u2014 \u2013 \u00a7 \U0001F600", "\"\u00b5s \u2014 \u2013 \u00a7 \U0001F600\""},
      {"a\xff"
       "b",
       "\"a\uFFFDb\""},
      {"\xe2\x80", "\"\uFFFD\""},
      {"\xe2\x80x", "\"\uFFFDx\""},
      {"\xed\xa0\x80", "\"\uFFFD\uFFFD\uFFFD\""},
      {"\xc0\xaf", "\"\uFFFD\uFFFD\""},
      {"\xf4\x90\x80\x80", "\"\uFFFD\uFFFD\uFFFD\uFFFD\""},
      {"\xf0\x9f\x98", "\"\uFFFD\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_text(json(c.in)), c.out) << c.out;
  }
}

TEST(JsonText, LayoutIsSortedKeysTwoSpacesAndNoFinalNewline) {
  // Keys sort by byte value, so "B" comes before "a". Empty containers print as {} and [] on one
  // line, and 1.0 keeps its point.
  json value = json::object();
  value["b"] = json::array({1, -2, json::object(), json::array()});
  value["a"] = json::object({{"z", nullptr}, {"Y", true}});
  value["B"] = 1.0;
  value["empty"] = json::object();
  EXPECT_EQ(json_text(value),
            "{\n"
            "  \"B\": 1.0,\n"
            "  \"a\": {\n"
            "    \"Y\": true,\n"
            "    \"z\": null\n"
            "  },\n"
            "  \"b\": [\n"
            "    1,\n"
            "    -2,\n"
            "    {},\n"
            "    []\n"
            "  ],\n"
            "  \"empty\": {}\n"
            "}");
  EXPECT_EQ(json_text(json::array()), "[]");
}

}  // namespace
}  // namespace quarn_core::base
