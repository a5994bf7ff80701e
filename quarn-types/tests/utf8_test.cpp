/*
 * Tests the shared UTF-8 helpers: `decode_utf8` on single sequences, the round trip of
 * `append_utf8` over every scalar value, and `is_valid_utf8` on whole texts. For a malformed
 * start, `decode_utf8` is expected to report U+FFFD, not valid, and the length of the maximal
 * subpart: the lead byte plus every following byte that can still continue it. `hex_bytes` only
 * labels failures.
 */
#include "quarn_types/utf8.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quarn_types {
namespace {

using namespace std::string_view_literals;

// "e2 82 ac": the bytes of a text, for failure messages.
std::string hex_bytes(std::string_view s) {
  std::string out;
  // The separator is added before every byte except the first. The cast to unsigned char makes a
  // byte such as 0xE2 print as "e2".
  for (const char c : s) out += fmt::format("{}{:02x}", out.empty() ? "" : " ", static_cast<unsigned char>(c));
  return out;
}

// One expectation for `decode_utf8`: `length` is the bytes consumed, the maximal subpart when
// invalid, and 0 for empty input.
struct DecodeCase {
  std::string_view bytes;
  char32_t code_point;  // U+FFFD where invalid
  std::size_t length;
  bool valid;
};

// Only the first sequence is decoded, so trailing bytes never change the result. For example,
// "\xF0\x9F\xC3\xA9" stops at length 2 because \xC3 cannot continue the sequence.
TEST(Utf8, DecodesOneSequenceOrItsMaximalSubpart) {
  const DecodeCase cases[] = {
      // Well-formed: the boundaries of each length and around the surrogates; what follows is not read.
      {"A", U'A', 1, true},
      {"\x7F", 0x7F, 1, true},
      {"\xC2\x80", 0x80, 2, true},
      {"\xDF\xBF", 0x7FF, 2, true},
      {"\xC3\xA9x", 0xE9, 2, true},
      {"\xE0\xA0\x80", 0x800, 3, true},
      {"\xED\x9F\xBF", 0xD7FF, 3, true},
      {"\xEE\x80\x80", 0xE000, 3, true},
      {"\xEF\xBF\xBF", 0xFFFF, 3, true},
      {"\xF0\x90\x80\x80", 0x10000, 4, true},
      {"\xF0\x9F\x98\x80\x80", 0x1F600, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      // Overlong forms: the lead byte alone.
      {"\xC0\x80", 0xFFFD, 1, false},
      {"\xC1\xBF", 0xFFFD, 1, false},
      {"\xE0\x80\x80", 0xFFFD, 1, false},
      {"\xE0\x9F\xBF", 0xFFFD, 1, false},
      {"\xF0\x8F\xBF\xBF", 0xFFFD, 1, false},
      // Surrogates.
      {"\xED\xA0\x80", 0xFFFD, 1, false},
      {"\xED\xBF\xBF", 0xFFFD, 1, false},
      // Above U+10FFFF and bytes that never begin a sequence.
      {"\xF4\x90\x80\x80", 0xFFFD, 1, false},
      {"\xF5\x80\x80\x80", 0xFFFD, 1, false},
      {"\xF8\x88\x80\x80\x80", 0xFFFD, 1, false},
      {"\xFF", 0xFFFD, 1, false},
      // Truncated: every byte that still fits a sequence belongs to the subpart.
      {"\xC3", 0xFFFD, 1, false},
      {"\xC3"
       "A",
       0xFFFD, 1, false},
      {"\xE2\x82", 0xFFFD, 2, false},
      {"\xE2\x82"
       "A",
       0xFFFD, 2, false},
      {"\xE2"
       "A",
       0xFFFD, 1, false},
      {"\xF0\x9F\x98", 0xFFFD, 3, false},
      {"\xF0\x9F\x98"
       "A",
       0xFFFD, 3, false},
      {"\xF0\x9F\xC3\xA9", 0xFFFD, 2, false},
      // Lone continuation bytes.
      {"\x80", 0xFFFD, 1, false},
      {"\xBF\xBF", 0xFFFD, 1, false},
      // Nothing at all.
      {"", 0xFFFD, 0, false},
  };
  for (const auto& c : cases) {
    // Each failure is labelled with the input's bytes, since the inputs are mostly unprintable.
    SCOPED_TRACE(hex_bytes(c.bytes));
    const Utf8Step step = decode_utf8(c.bytes);
    EXPECT_EQ(step.valid, c.valid);
    EXPECT_EQ(step.length, c.length);
    // Comparing as integers makes a failure print numbers rather than characters.
    EXPECT_EQ(static_cast<std::uint32_t>(step.code_point), static_cast<std::uint32_t>(c.code_point));
  }
}

TEST(Utf8, EveryScalarValueRoundTrips) {
  std::string buf;
  // The bound 0x10FFFF is reached and passed, since char32_t holds 0x110000, so the loop ends.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates D800 to DFFF are not scalar values, so the loop jumps over the whole range.
    if (c == 0xD800) c = 0xE000;
    buf.clear();
    append_utf8(buf, c);
    const Utf8Step step = decode_utf8(buf);
    // ASSERT stops at the first bad value instead of reporting up to a million failures.
    ASSERT_TRUE(step.valid) << static_cast<std::uint32_t>(c);
    // The decoded length equals the whole buffer, so `append_utf8` wrote exactly one sequence.
    ASSERT_EQ(step.length, buf.size()) << static_cast<std::uint32_t>(c);
    ASSERT_EQ(static_cast<std::uint32_t>(step.code_point), static_cast<std::uint32_t>(c));
    ASSERT_TRUE(is_valid_utf8(buf));
  }
}

TEST(Utf8, WholeTextValidity) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {"ends cut \xE2\x82", false},
      {"\x80 leads", false},
      {"surrogate \xED\xA0\x80 inside", false},
      {"overlong \xC0\xAF slash", false},
      {"nul \0 is ASCII"sv, true},
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(is_valid_utf8(text), valid) << hex_bytes(text);
  }
}

}  // namespace
}  // namespace quarn_types
