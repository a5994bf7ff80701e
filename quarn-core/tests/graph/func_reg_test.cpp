/*
 * Checks that the built-in function registry resolves only the exact name "noop" and holds just
 * that one entry, and that noop returns None for any arguments, including a null pointer with a
 * count of 0.
 */
#include "graph/func_reg.hpp"

#include <gtest/gtest.h>

namespace quarn_core {
namespace {

using quarn_types::CmTypes;

TEST(FunctionRegistry, FindsOnlyTheExactName) {
  ASSERT_TRUE(find_function("noop").has_value());
  EXPECT_EQ(*find_function("noop"), &noop);
  // Case changes, a leading or trailing space, a prefix, the empty name and "noop" followed by a
  // NUL byte (a five-byte view) all miss. So a lookup matches the whole byte length, not a
  // C-string prefix.
  for (std::string_view miss : std::initializer_list<std::string_view>{"Noop", "NOOP", "noop ", " noop", "", "noo",
                                                                       std::string_view("noop\0", 5)}) {
    EXPECT_FALSE(find_function(miss).has_value()) << ::testing::PrintToString(std::string(miss));
  }
  ASSERT_EQ(registry_entries().size(), 1u);
  EXPECT_EQ(registry_entries()[0].first, "noop");
}

TEST(FunctionRegistry, NoopReturnsNoneWhateverItsArguments) {
  const CmTypes args[] = {CmTypes::I32(1), CmTypes::String("x"), CmTypes::Usize(3)};
  EXPECT_TRUE(noop(args, 3).is_none());
  EXPECT_TRUE(noop(nullptr, 0).is_none());
  EXPECT_TRUE((*find_function("noop"))(args, 1).is_none());
  // The value type's default function behaves the same and is no registry entry.
  EXPECT_TRUE(CmTypes::default_pointer()(args, 3).is_none());
  EXPECT_NE(CmTypes::default_pointer(), &noop);
}

}  // namespace
}  // namespace quarn_core
