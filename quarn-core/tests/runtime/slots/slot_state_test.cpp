#include "runtime/slots/slot_state.hpp"

#include "base/fatal.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace quarn_core::runtime {
namespace {

// Words exist only for the nodes named, one per slot each, and no two (slot, node) pairs share one.
TEST(SlotNodeWords, OneWordPerSlotForEachNodeNamedAndNoneForTheOthers) {
  const std::vector<bool> used{false, true, false, false, true, true};
  SlotNodeWords words(3, used);
  EXPECT_EQ(words.size(), 9u);
  for (std::size_t n = 0; n < used.size(); ++n) EXPECT_EQ(words.has(n), used[n]) << n;
  EXPECT_FALSE(words.has(used.size()));

  std::set<const void*> seen;
  for (std::size_t s = 0; s < 3; ++s) {
    for (std::size_t n = 0; n < used.size(); ++n) {
      if (!used[n]) continue;
      words.at(s, n).store(tagged_word(static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(n)));
      EXPECT_TRUE(seen.insert(&words.at(s, n)).second) << s << " " << n;
    }
  }
  for (std::size_t s = 0; s < 3; ++s) {
    for (std::size_t n : {1u, 4u, 5u}) EXPECT_EQ(words.at(s, n).load(), tagged_word(s, n)) << s << " " << n;
  }
  // A node without a word, or beyond the nodes, is a broken invariant.
  EXPECT_THROW((void)words.at(0, 0), base::FatalError);
  EXPECT_THROW((void)words.at(0, used.size()), base::FatalError);
}

// The slot tables give remaining-spawn words to condition nodes (at their factor) and fan-out words
// to one-to-one followers, and nothing to the other nodes.
TEST(SlotData, NodeWordsOnlyForTheNodesThatUseThem) {
  GraphCache cache;
  cache.node_cache.resize(4);
  cache.node_cache[1].condition_task = true;
  cache.node_cache[1].factor = 7;
  cache.node_cache[2].one_to_one = true;
  cache.node_cache[2].factor = 4;
  SlotData data(2, cache);
  EXPECT_EQ(data.remaining_spawns.size(), 2u);
  EXPECT_EQ(data.fanout_counts.size(), 2u);
  for (std::size_t n = 0; n < 4; ++n) {
    EXPECT_EQ(data.remaining_spawns.has(n), n == 1) << n;
    EXPECT_EQ(data.fanout_counts.has(n), n == 2) << n;
  }
  for (std::size_t s = 0; s < 2; ++s) {
    EXPECT_EQ(data.remaining_spawns.at(s, 1).load(), tagged_word(0, 7));
    EXPECT_EQ(data.fanout_counts.at(s, 2).load(), 0u);
  }
}

}  // namespace
}  // namespace quarn_core::runtime
