// Syntax acceptance of the JSON reader, checked against nlohmann-json's `accept` on fixed tricky
// texts and on many random ones (valid documents and mutations of them).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>
#include <string>

#include "base/json_reader.hpp"
#include "graph/json_structs.hpp"

namespace quarn_core {
namespace {

// check_json_syntax returns an error only when it refuses the text, so an empty optional means the
// text is accepted.
bool ours_accepts(std::string_view text) { return !base::check_json_syntax(text).has_value(); }

// nlohmann differs from the graph file reader in two ways, on purpose of neither: it skips a
// leading byte-order mark, and it takes a NUL byte for the end of the input ("1\0x" passes).
// The reader refuses both; the comparison leaves such texts to that rule.
bool oracle_accepts(const std::string& text) {
  if (text.find('\0') != std::string::npos) return false;
  return nlohmann::json::accept(text);
}

// Each text probes one boundary: empty and blank input, numbers with missing or extra digits,
// numbers out of range, misspelled literals, misplaced commas and colons, and unclosed brackets.
// Others cover escapes including lone and paired surrogates, raw control and non-ASCII bytes
// inside strings, trailing text, and NUL bytes.
TEST(JsonSyntax, AgreesWithOracleOnTrickyTexts) {
  const std::vector<std::string> texts = {
      "",
      " ",
      "0",
      "-0",
      "-",
      "01",
      "1.",
      ".5",
      "1.5",
      "1e5",
      "1E+2",
      "1e-2",
      "1e",
      "1e+",
      "-1.0e-400",
      "1e400",
      "-1e400",
      "123456789012345678901234567890",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "true",
      "false",
      "null",
      "tru",
      "nul",
      "True",
      "nulll",
      "[]",
      "[1,]",
      "[,1]",
      "[1 2]",
      "[1,,2]",
      "{}",
      "{\"a\":1,}",
      "{\"a\"}",
      "{\"a\" 1}",
      "{a:1}",
      "{\"a\":1 \"b\":2}",
      "{,}",
      "[",
      "]",
      "{",
      "}",
      "\"",
      "\"abc",
      "\"\\\"",
      "\"\\u12\"",
      "\"\\u12G4\"",
      "\"\\ud800\"",
      "\"\\udc00\"",
      "\"\\ud800\\u0041\"",
      "\"\\ud83d\\ude00\"",
      "\"\\u0000\"",
      "\"\\/\"",
      "\"\\x\"",
      "\"a\tb\"",
      "\"\x7f\"",
      "\"\xC2\x80\"",
      "\"\xC1\xBF\"",
      "\"\xE0\x9F\xBF\"",
      "\"\xED\xA0\x80\"",
      "\"\xEF\xBF\xBF\"",
      "\"\xF0\x8F\xBF\xBF\"",
      "\"\xF4\x8F\xBF\xBF\"",
      "\"\xF4\x90\x80\x80\"",
      "\"\xF5\x80\x80\x80\"",
      "\"\x80\"",
      "\"\xC3\"",
      "[1]x",
      "[1] ",
      " \t\r\n[1]\n",
      "[1]\f",
      "\x00",
      std::string("[\0]", 3),
      "[\"a\"]]",
      "{\"a\":[1,{\"b\":null}]}",
      "{\"\":\"\"}",
      "[-]",
      "[-a]",
      "[+1]",
      "[1.e3]",
  };
  // PrintToString shows unprintable bytes escaped, so a failing text can be read in the test log.
  for (const std::string& t : texts) {
    EXPECT_EQ(ours_accepts(t), oracle_accepts(t)) << "text: " << ::testing::PrintToString(t);
  }
}

// Produces random JSON texts from a seeded engine. document builds a value by recursive descent
// with random whitespace around it, and mutate breaks a text with a few random edits.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  std::string document() {
    std::string out;
    ws(out);
    value(out, 0);
    ws(out);
    return out;
  }

  std::string mutate(std::string s) {
    // One to three edits per call, each at a freshly picked position, so later edits may land
    // inside the results of earlier ones.
    const int edits = 1 + pick(3);
    for (int i = 0; i < edits; ++i) {
      // On an empty string the position is 0, because pick needs a positive bound. Deletion,
      // replacement and duplication then do nothing, and only an insertion changes the text.
      const std::size_t at = s.empty() ? 0 : static_cast<std::size_t>(pick(static_cast<int>(s.size())));
      switch (pick(4)) {
        case 0:  // delete a byte
          if (!s.empty()) s.erase(at, 1);
          break;
        case 1:  // insert a token
          s.insert(at, kTokens[pick(static_cast<int>(std::size(kTokens)))]);
          break;
        case 2:  // replace a byte by any byte
          if (!s.empty()) s[at] = static_cast<char>(pick(256));
          break;
        default:  // duplicate a slice
          // substr stops at the end of the string, so a slice near the end comes out shorter than
          // asked. pick(8) can return 0, which inserts nothing.
          if (!s.empty()) s.insert(at, s.substr(at, static_cast<std::size_t>(pick(8))));
          break;
      }
    }
    return s;
  }

 private:
  // Fragments meant to land in the middle of JSON syntax: brackets, separators, quotes, escape
  // starts, lone surrogate escapes, partial literals, number pieces, whitespace, and raw control
  // and high bytes.
  static constexpr const char* kTokens[] = {
      "{",    "}",        "[",        "]",    ",",     ":",      "\"",   "\\",   "\\u",  "\\ud800", "\\udc00", "-",
      "0",    "1",        ".",        "e",    "E",     "+",      "true", "null", "fals", " ",       "\n",      "\t",
      "\x01", "\xC3\xA9", "\xE2\x82", "\xFF", "1e400", "\"k\":", "[]",   "{}",   "\"\"", "\\n",     "\\/"};

  // Uniform over 0 to n - 1. n must be at least 1, since a range from 0 to -1 is not valid for the
  // distribution.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  void ws(std::string& out) {
    // Three of the seven entries are empty, so a value gets no whitespace at that spot with
    // probability 3/7.
    static constexpr const char* kWs[] = {"", "", "", " ", "\n", "\t", "\r\n  "};
    out += kWs[pick(static_cast<int>(std::size(kWs)))];
  }

  void string(std::string& out) {
    static constexpr const char* kPieces[] = {"a",
                                              "key",
                                              "\\\"",
                                              "\\\\",
                                              "\\/",
                                              "\\b",
                                              "\\f",
                                              "\\n",
                                              "\\r",
                                              "\\t",
                                              "\\u0041",
                                              "\\u00e9",
                                              "\\ud83d\\ude00",
                                              "\xC3\xA9",
                                              "\xE2\x82\xAC",
                                              "\xF0\x9F\x98\x80",
                                              " ",
                                              "0"};
    out += '"';
    const int n = pick(4);
    for (int i = 0; i < n; ++i) out += kPieces[pick(static_cast<int>(std::size(kPieces)))];
    out += '"';
  }

  void number(std::string& out) {
    // Includes integers just inside and just past the 64-bit ranges, and exponents near and beyond
    // the double limits, so both sides are compared on how they treat large and tiny numbers.
    static constexpr const char* kNumbers[] = {"0",
                                               "-0",
                                               "1",
                                               "42",
                                               "-7",
                                               "3.25",
                                               "-0.5",
                                               "1e3",
                                               "2E-2",
                                               "6.02e+23",
                                               "1e-400",
                                               "18446744073709551615",
                                               "18446744073709551616",
                                               "-9223372036854775808",
                                               "1e308"};
    out += kNumbers[pick(static_cast<int>(std::size(kNumbers)))];
  }

  void value(std::string& out, int depth) {
    // Past depth 6 only scalars (kinds 0 to 3) are drawn, which ends the recursion after at most
    // seven container levels. Below that, arrays take two of the seven kinds and objects one.
    const int kind = depth > 6 ? pick(4) : pick(7);
    switch (kind) {
      case 0: string(out); break;
      case 1: number(out); break;
      case 2: out += pick(2) ? "true" : "false"; break;
      case 3: out += "null"; break;
      case 4:
      case 5: {
        out += '[';
        const int n = pick(4);
        for (int i = 0; i < n; ++i) {
          if (i) out += ',';
          ws(out);
          value(out, depth + 1);
          ws(out);
        }
        out += ']';
        break;
      }
      default: {
        out += '{';
        const int n = pick(4);
        // Keys come from string and may repeat; JSON syntax allows repeated keys, so a repeat
        // alone does not make the text invalid.
        for (int i = 0; i < n; ++i) {
          if (i) out += ',';
          ws(out);
          string(out);
          ws(out);
          out += ':';
          ws(out);
          value(out, depth + 1);
        }
        out += '}';
        break;
      }
    }
  }

  // Seeded in the constructor, so every run yields the same sequence of texts and a failure can be
  // reproduced.
  std::mt19937_64 rng_;
};

TEST(JsonSyntax, AgreesWithOracleOnRandomTexts) {
  Generator gen(0x5eed);
  int accepted = 0;
  int refused = 0;
  for (int i = 0; i < 40000; ++i) {
    std::string text = gen.document();
    // Odd iterations are mutated and even ones stay as generated, giving a mix of texts to accept
    // and to refuse.
    if (i % 2) text = gen.mutate(std::move(text));
    // Texts starting with a byte-order mark are skipped, because the oracle skips the mark while
    // the reader refuses it.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) continue;
    const bool ours = ours_accepts(text);
    // ASSERT stops the loop at the first disagreement instead of reporting thousands of follow-on
    // failures.
    ASSERT_EQ(ours, oracle_accepts(text)) << "text: " << ::testing::PrintToString(text);
    (ours ? accepted : refused) += 1;
  }
  // Both kinds must be well represented for the comparison to mean anything.
  EXPECT_GT(accepted, 10000);
  EXPECT_GT(refused, 5000);
}

TEST(JsonSyntax, SkippedValuesOfUnknownKeysAreChecked) {
  // Whatever the oracle refuses under an unknown key, the graph file reader refuses too.
  Generator gen(0xfeed);
  for (int i = 0; i < 5000; ++i) {
    const std::string value = gen.mutate(gen.document());
    // With an empty nodes list the file is otherwise complete, so only the value under the unknown
    // key decides the outcome. A mutation that unbalances brackets changes the outer document too,
    // and the oracle judges the whole text either way.
    const std::string text = "{\"nodes\":[],\"unknown\":" + value + "}";
    if (!oracle_accepts(text)) {
      EXPECT_FALSE(read_graph_file(text)) << ::testing::PrintToString(text);
    } else {
      EXPECT_TRUE(read_graph_file(text)) << ::testing::PrintToString(text);
    }
  }
}

}  // namespace
}  // namespace quarn_core
