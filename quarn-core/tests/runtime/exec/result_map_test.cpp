/*
 * Exercises the lock-free result store on one thread. It checks the per-slot entry layout, the tag
 * and word of each inline kind, and that None and wider kinds are boxed and shared. It also checks
 * that reinit_slot empties one slot and lets go of its boxes, that get_run reads a run whole or
 * not at all, and that out-of-range writes are fatal. The fixture's store (factors 2, 1, 4 over
 * three slots) is shared by every step of a test. Box release is observed through strong_count on
 * a value the test keeps, so that copy always counts as one.
 */
#include "runtime/exec/result_map.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <quarn_testing/thrown.hpp>
#include <string>
#include <vector>

#include "base/fatal.hpp"

namespace quarn_core::buffers {
namespace {

using quarn_types::CmTag;
using quarn_types::CmTypes;

// Node k gets id k and factor factors[k]; the store's layout follows the order of this vector.
std::vector<Node> nodes_with_factors(std::vector<std::uint64_t> factors) {
  std::vector<Node> nodes;
  for (std::size_t k = 0; k < factors.size(); ++k) {
    Node n;
    n.id = static_cast<NodeId>(k);
    n.name = "n" + std::to_string(k);
    n.factor = factors[k];
    nodes.push_back(std::move(n));
  }
  return nodes;
}

// A key for one instance (count 1); the generation is left at its default.
NodeInfo key(std::size_t slot, std::uint16_t node, std::size_t index) {
  NodeInfo k;
  k.slot = slot;
  k.node_id = node;
  k.index = index;
  k.count = 1;
  return k;
}

// The store of the factors 2, 1, 4 over three slots.
class ResultStore : public ::testing::Test {
 protected:
  std::vector<Node> nodes = nodes_with_factors({2, 1, 4});
  LockFreeResultMap store{nodes, nodes.size(), 3};
};

TEST_F(ResultStore, LaysOutEntriesPerSlotByRunningSumOfFactors) {
  // Worked layout: per slot 2 + 1 + 4 = 7 entries, times 3 slots is 21; node 2 starts at 2 + 1 =
  // 3; entry (slot 2, node 2, index 3) is 2 * 7 + 3 + 3 = 20.
  EXPECT_EQ(store.per_slot_total(), 7u);
  EXPECT_EQ(store.entry_total(), 21u);
  EXPECT_EQ(store.node_offset(2), 3u);
  EXPECT_EQ(store.node_count(2), 4u);
  EXPECT_EQ(store.entry_index(2, 2, 3), 20u);
}

struct InlineCase {
  const char* name;
  CmTypes value;
  std::uint8_t tag;
  std::uint64_t word;
};

TEST_F(ResultStore, InlineKindsRoundTripThroughTheirTagAndWord) {
  // Signed kinds are sign-extended to 64 bits, so I32(-1) and I8(-1) both give UINT64_MAX; F32
  // keeps its 32-bit pattern in the low half; unsigned kinds and Char are zero-extended.
  const std::vector<InlineCase> cases = {
      {"F64", CmTypes::F64(-2.5), 1, std::bit_cast<std::uint64_t>(-2.5)},
      {"F32", CmTypes::F32(1.5f), 2, std::bit_cast<std::uint32_t>(1.5f)},
      {"I64", CmTypes::I64(-7), 3, static_cast<std::uint64_t>(-7)},
      {"U64", CmTypes::U64(UINT64_MAX), 4, UINT64_MAX},
      {"I32", CmTypes::I32(-1), 5, UINT64_MAX},
      {"U32", CmTypes::U32(UINT32_MAX), 6, UINT32_MAX},
      {"I16", CmTypes::I16(-2), 7, static_cast<std::uint64_t>(-2)},
      {"U16", CmTypes::U16(65535), 8, 65535},
      {"I8", CmTypes::I8(-1), 9, UINT64_MAX},
      {"U8", CmTypes::U8(200), 10, 200},
      {"Bool", CmTypes::Bool(true), 11, 1},
      {"Usize", CmTypes::Usize(123456789), 12, 123456789},
      {"Isize", CmTypes::Isize(-3), 13, static_cast<std::uint64_t>(-3)},
      {"Char", CmTypes::Char(U'\u00B5'), 14, 0xB5},
  };
  for (const InlineCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case writes the same entry, so each set overwrites the previous case's value.
    store.set(key(1, 2, 3), c.value);
    const std::size_t e = store.entry_index(1, 2, 3);
    EXPECT_EQ(store.tag_at(e), c.tag);
    EXPECT_EQ(store.word_at(e), c.word);
    const std::optional<CmTypes> got = store.get(key(1, 2, 3));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->tag(), c.value.tag());
    EXPECT_TRUE(*got == c.value);
  }
}

// None has no word of its own, so it is boxed like the shared kinds rather than given an inline
// tag.
TEST_F(ResultStore, NoneAndSharedKindsAreBoxedAndReadBackSharingOnePayload) {
  store.set(key(0, 0, 0), CmTypes::None());
  store.set(key(0, 0, 1), CmTypes::String("frame"));
  EXPECT_EQ(store.tag_at(store.entry_index(0, 0, 0)), LockFreeResultMap::kBoxed);
  EXPECT_EQ(store.tag_at(store.entry_index(0, 0, 1)), LockFreeResultMap::kBoxed);

  EXPECT_TRUE(store.get(key(0, 0, 0))->is_none());
  const CmTypes a = *store.get(key(0, 0, 1));
  const CmTypes b = *store.get(key(0, 0, 1));
  EXPECT_EQ(a.as_str(), "frame");
  EXPECT_EQ(a.as_str()->data(), b.as_str()->data());  // one payload
  // Two reads give copies of one payload: the store's box plus a and b make 3.
  EXPECT_EQ(a.strong_count(), 3u);                    // the store's box and the two copies
}

TEST_F(ResultStore, OtherBoxedKindsRoundTrip) {
  const std::vector<CmTypes> values = {CmTypes::I128(-1), CmTypes::U128(~static_cast<unsigned __int128>(0)),
                                       CmTypes::Complex64({1.0, -2.0}), CmTypes::VecCmt({CmTypes::I8(1)})};
  for (const CmTypes& v : values) {
    store.set(key(2, 1, 0), v);
    EXPECT_EQ(store.tag_at(store.entry_index(2, 1, 0)), LockFreeResultMap::kBoxed);
    EXPECT_TRUE(*store.get(key(2, 1, 0)) == v);
  }
}

TEST_F(ResultStore, ReplacingABoxedValueReleasesTheEarlierOne) {
  const CmTypes first = CmTypes::String("first");
  store.set(key(0, 2, 0), first);
  // The test's own copy plus the store's box.
  EXPECT_EQ(first.strong_count(), 2u);
  store.set(key(0, 2, 0), CmTypes::String("second"));
  // Overwriting the entry drops the store's hold on the first value.
  EXPECT_EQ(first.strong_count(), 1u);
  EXPECT_EQ(store.get(key(0, 2, 0))->as_str(), "second");
}

TEST_F(ResultStore, AnInlineWriteOverABoxedEntryLeavesNoBoxBehindAfterReinit) {
  const CmTypes boxed = CmTypes::String("boxed");
  store.set(key(1, 0, 0), boxed);
  store.set(key(1, 0, 0), CmTypes::U8(4));
  EXPECT_EQ(store.get(key(1, 0, 0))->as_u8(), 4);
  // The count is checked only after the reinit, so this does not pin down when the overwritten box
  // was let go.
  store.reinit_slot(1);
  EXPECT_EQ(boxed.strong_count(), 1u);
}

TEST_F(ResultStore, ReinitOfOneSlotEmptiesItAndLeavesTheOthers) {
  const CmTypes text = CmTypes::String("kept");
  for (std::size_t s = 0; s < 3; ++s) {
    store.set(key(s, 0, 1), CmTypes::I32(static_cast<std::int32_t>(s)));
    store.set(key(s, 2, 3), text);
  }
  // The test's copy plus one box in each of the three slots.
  EXPECT_EQ(text.strong_count(), 4u);
  store.reinit_slot(1);
  EXPECT_FALSE(store.get(key(1, 0, 1)).has_value());
  EXPECT_FALSE(store.get(key(1, 2, 3)).has_value());
  // Only slot 1's box is released; slots 0 and 2 keep theirs.
  EXPECT_EQ(text.strong_count(), 3u);
  for (std::size_t s : {0u, 2u}) {
    EXPECT_EQ(store.get(key(s, 0, 1))->as_i32(), static_cast<std::int32_t>(s));
    EXPECT_EQ(store.get(key(s, 2, 3))->as_str(), "kept");
  }
  // The slot takes new values after the reinit.
  store.set(key(1, 2, 3), CmTypes::Bool(false));
  EXPECT_EQ(store.get(key(1, 2, 3))->as_bool(), false);
}

// A reset skips a slot nothing was stored in since the last one; every kind of write after a
// reset (inline, boxed, skipped) has the next reset empty the slot again, frame after frame.
TEST_F(ResultStore, EveryFramesWritesAreEmptiedByTheNextReinit) {
  const CmTypes text = CmTypes::String("frame");
  // A reset of a slot that was never written must leave reads absent.
  store.reinit_slot(0);  // nothing stored yet
  EXPECT_FALSE(store.get(key(0, 0, 1)).has_value());
  for (int frame = 0; frame < 3; ++frame) {
    store.set(key(0, 0, 1), CmTypes::I32(frame));
    store.set(key(0, 2, 3), text);
    store.set_skipped(key(0, 1, 0));
    EXPECT_EQ(store.tag_at(store.entry_index(0, 1, 0)), LockFreeResultMap::kSkipped);
    store.reinit_slot(0);
    EXPECT_FALSE(store.get(key(0, 0, 1)).has_value());
    EXPECT_FALSE(store.get(key(0, 2, 3)).has_value());
    EXPECT_EQ(store.tag_at(store.entry_index(0, 1, 0)), LockFreeResultMap::kEmpty);
    EXPECT_EQ(text.strong_count(), 1u);
    // Back-to-back resets: the next frame's writes must still be emptied by the following reset.
    store.reinit_slot(0);  // a second reset with nothing stored in between
  }
  // A mark set by a write in one slot does not stand for another.
  store.set_skipped(key(2, 1, 0));
  // Slot 2 was written, but resetting slot 1 must not clear it.
  store.reinit_slot(1);
  EXPECT_EQ(store.tag_at(store.entry_index(2, 1, 0)), LockFreeResultMap::kSkipped);
  store.reinit_slot(2);
  EXPECT_EQ(store.tag_at(store.entry_index(2, 1, 0)), LockFreeResultMap::kEmpty);
}

TEST_F(ResultStore, ReleasingTheStoreReleasesEveryBox) {
  const CmTypes text = CmTypes::String("held");
  {
    // A store of two slots over the same nodes; its destructor alone must release both boxes.
    LockFreeResultMap local(nodes, nodes.size(), 2);
    local.set(key(0, 1, 0), text);
    local.set(key(1, 2, 2), text);
    EXPECT_EQ(text.strong_count(), 3u);
  }
  // Only the test's copy is left once the local store is gone.
  EXPECT_EQ(text.strong_count(), 1u);
}

TEST_F(ResultStore, ACharWordThatIsNoScalarValueReadsAsNul) {
  // 0xD800 is a surrogate and 0x110000 lies past the last code point, so neither is a Unicode
  // scalar value.
  for (char32_t bad : {char32_t{0xD800}, char32_t{0x110000}}) {
    store.set(key(0, 1, 0), CmTypes::Char(bad));
    EXPECT_EQ(store.get(key(0, 1, 0))->as_char(), U'\0');
  }
}

TEST_F(ResultStore, GetAnswersAbsentForUnwrittenAndOutOfRangeKeys) {
  EXPECT_FALSE(store.get(key(0, 0, 0)).has_value());
  // Slot 3 is one past the three slots; node 3 and index 4 are likewise one past the node count
  // and node 2's factor.
  EXPECT_FALSE(store.get(key(3, 0, 0)).has_value());
  EXPECT_FALSE(store.get(key(0, 3, 0)).has_value());
  EXPECT_FALSE(store.get(key(0, 2, 4)).has_value());
}

// A run is read only when every value of it is stored; otherwise the output is left as it was.
TEST_F(ResultStore, ARunIsReadWholeOrNotAtAll) {
  store.set(key(1, 2, 1), CmTypes::U64(7));
  store.set(key(1, 2, 2), CmTypes::None());
  store.set(key(1, 2, 3), CmTypes::String("s"));
  // Prefilled with I8(-1) so the test can see whether get_run wrote anything.
  std::vector<CmTypes> out(3, CmTypes::I8(-1));
  ASSERT_TRUE(store.get_run(1, 2, 1, 3, out.data()));
  EXPECT_EQ(out[0], CmTypes::U64(7));
  EXPECT_TRUE(out[1].is_none());
  EXPECT_EQ(out[2], CmTypes::String("s"));

  struct Case {
    const char* name;
    std::size_t slot, node, first, n;
  };
  // Slot 2 gets a skipped mark at index 1 beside a stored value at index 2, so the run 1..2 fails
  // on the skip alone.
  store.set_skipped(key(2, 2, 1));
  store.set(key(2, 2, 2), CmTypes::U64(1));
  // Run from index 2 of length 3 would cover 2..4, but node 2 has only instances 0..3.
  const Case cases[] = {
      {"one not stored yet", 1, 2, 0, 3},        {"one settled without a result", 2, 2, 1, 2},
      {"past the node's instances", 1, 2, 2, 3}, {"slot out of range", 3, 2, 0, 1},
      {"node out of range", 1, 3, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Four entries, at least as many as any case's n, so any partial write would show.
    std::vector<CmTypes> untouched(4, CmTypes::I8(-1));
    EXPECT_FALSE(store.get_run(c.slot, c.node, c.first, c.n, untouched.data()));
    for (const CmTypes& v : untouched) EXPECT_EQ(v, CmTypes::I8(-1));
  }
}

TEST_F(ResultStore, OutOfRangeWritesAndReinitsAreFatalWithTheirTexts) {
  using quarn_testing::message_thrown;
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { store.set(key(3, 2, 0), CmTypes::U8(1)); }, "Invalid node_info: slot=3, id=2"},
      {[&] { store.set(key(0, 3, 0), CmTypes::U8(1)); }, "Invalid node_info: slot=0, id=3"},
      {[&] { store.set(key(0, 2, 4), CmTypes::U8(1)); }, "Index 4 out of bounds for node 2"},
      {[&] { store.reinit_slot(3); }, "Slot 3 out of bounds"},
  };
  // message_thrown runs the body and returns the text of the FatalError it throws.
  for (const auto& [body, text] : cases) EXPECT_EQ(message_thrown<base::FatalError>(body), text);
}

}  // namespace
}  // namespace quarn_core::buffers
