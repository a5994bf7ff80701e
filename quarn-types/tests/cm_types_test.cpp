/*
 * Tests the 24-byte tagged value: how it prints and compares, where its bytes and those of its
 * shared blocks sit, and when boxed objects die. Layout checks copy raw bytes out with memcpy
 * helpers. The tag is byte 0 and small payloads sit in the first two words; heap-backed variants
 * keep a block pointer at offset 8, and the block starts with a strong count and a weak count.
 * Counted objects bump a caller's int when destroyed, so lifetime tests can check that each object
 * dies once, together with its last holder.
 */
#include "quarn_types/cm_types.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quarn_types {
namespace {

using Raw = std::array<std::uint8_t, 24>;

// Copies the value's 24 bytes out so tests can check tag and payload offsets without going through
// the accessors.
Raw raw_bytes(const CmTypes& v) {
  Raw r;
  std::memcpy(r.data(), &v, sizeof v);
  return r;
}

// memcpy avoids misaligned or type-punned reads; the offset is counted in bytes from base.
template <class T>
T read_at(const void* base, std::size_t offset) {
  T out;
  std::memcpy(&out, static_cast<const char*>(base) + offset, sizeof out);
  return out;
}

// Reads the block pointer from bytes 8-15 of the value; the block begins with the strong count at
// 0 and the weak count at 8.
void* block_of(const CmTypes& v) { return reinterpret_cast<void*>(read_at<std::uintptr_t>(&v, 8)); }
std::uint64_t strong_of(const CmTypes& v) { return read_at<std::uint64_t>(block_of(v), 0); }
std::uint64_t weak_of(const CmTypes& v) { return read_at<std::uint64_t>(block_of(v), 8); }

// Counts its destructions.
struct Counted {
  int* destroyed;
  explicit Counted(int* d) : destroyed(d) {}
  // The move clears the source pointer, so a moved-from Counted, like the temporary handed to
  // SlicedType, is not counted when it is destroyed.
  Counted(Counted&& o) noexcept : destroyed(std::exchange(o.destroyed, nullptr)) {}
  ~Counted() {
    if (destroyed != nullptr) ++*destroyed;
  }
  // The lifetime test reaches this through the SlicedType operations table and expects 4.
  std::size_t len() const { return 4; }
};

// Makes n boxed Counted objects that share one destruction counter.
std::vector<AnyBox> counted_boxes(int* destroyed, int n) {
  std::vector<AnyBox> boxes;
  for (int i = 0; i < n; ++i) boxes.push_back(AnyBox::make<Counted>(destroyed));
  return boxes;
}

CmTypes vec(std::vector<CmTypes> items) { return CmTypes::VecCmt(std::move(items)); }

TEST(CmTypesDebugForm, EveryVariant) {
  int destroyed = 0;
  const CmTypes custom = CmTypes::CustomType(AnyBox::make<Counted>(&destroyed));
  const std::uint8_t ten[10] = {};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The float cases fix the layout: exponent form from 1e16 up and below 1e-4, so
  // 9999999999999998.0 stays positional, 0.00001 prints 1e-5, and -0.0 keeps its sign. Opaque
  // variants print only their name, or a count for VecAny.
  const struct {
    CmTypes value;
    const char* expected;
  } cases[] = {
      {CmTypes::Bool(true), "Bool(true)"},
      {CmTypes::Bool(false), "Bool(false)"},
      {CmTypes::I8(-128), "I8(-128)"},
      {CmTypes::I16(-300), "I16(-300)"},
      {CmTypes::I32(5), "I32(5)"},
      {CmTypes::I64(std::numeric_limits<std::int64_t>::min()), "I64(-9223372036854775808)"},
      {CmTypes::U8(255), "U8(255)"},
      {CmTypes::U16(65535), "U16(65535)"},
      {CmTypes::U32(4294967295u), "U32(4294967295)"},
      {CmTypes::U64(18446744073709551615ull), "U64(18446744073709551615)"},
      {CmTypes::F64(1.0), "F64(1.0)"},
      {CmTypes::F32(1e16f), "F32(1e16)"},
      {CmTypes::F64(1e16), "F64(1e16)"},
      {CmTypes::F64(9999999999999998.0), "F64(9999999999999998.0)"},
      {CmTypes::F64(0.00001), "F64(1e-5)"},
      {CmTypes::F64(0.0001), "F64(0.0001)"},
      {CmTypes::F32(0.1f), "F32(0.1)"},
      {CmTypes::F64(123.25), "F64(123.25)"},
      {CmTypes::F64(-0.0), "F64(-0.0)"},
      {CmTypes::F64(nan), "F64(NaN)"},
      {CmTypes::F64(inf), "F64(inf)"},
      {CmTypes::F32(-std::numeric_limits<float>::infinity()), "F32(-inf)"},
      {CmTypes::Char(U'a'), "Char('a')"},
      {CmTypes::Char(U'\''), "Char('\\'')"},
      {CmTypes::Char(U'"'), "Char('\"')"},
      {CmTypes::Char(U'\n'), "Char('\\n')"},
      {CmTypes::Usize(7), "Usize(7)"},
      {CmTypes::Isize(-7), "Isize(-7)"},
      {CmTypes::I128(static_cast<__int128>(static_cast<unsigned __int128>(1) << 127)),
       "I128(-170141183460469231731687303715884105728)"},
      {CmTypes::U128(~static_cast<unsigned __int128>(0)), "U128(340282366920938463463374607431768211455)"},
      {CmTypes::String("say \"hi\"\n"), "String(\"say \\\"hi\\\"\\n\")"},
      {CmTypes::String(""), "String(\"\")"},
      {CmTypes::String(std::string_view("a\0b\t'", 5)), "String(\"a\\0b\\t'\")"},
      {CmTypes::Complex32(C32{1.5f, -2.0f}), "Complex32(C32(Complex { re: 1.5, im: -2.0 }))"},
      {CmTypes::Complex64(C64{1e16, 0.00001}), "Complex64(C64(Complex { re: 1e16, im: 1e-5 }))"},
      {vec({CmTypes::I32(1), CmTypes::I32(2)}), "VecCmt([I32(1), I32(2)])"},
      {vec({}), "VecCmt([])"},
      {vec({vec({CmTypes::None()}), CmTypes::String("x")}), "VecCmt([VecCmt([None]), String(\"x\")])"},
      {CmTypes::Ref(0), "Ref(0)"},
      {CmTypes::Res(3), "Res(3)"},
      {CmTypes::Dep(4), "Dep(4)"},
      {CmTypes::Barrier("b\""), "Barrier(\"b\\\"\")"},
      {CmTypes::None(), "None"},
      {CmTypes::Init(), "Init"},
      {custom, "CustomType"},
      {CmTypes::SlicedType(Counted(&destroyed)), "SlicedType"},
      {CmTypes::VecAny(counted_boxes(&destroyed, 3)), "VecAny[3]"},
      {CmTypes::Bytes(std::span<const std::uint8_t>(ten)), "Bytes(len=10)"},
      {CmTypes::Bytes(ByteBuffer()), "Bytes(len=0)"},
      {custom.held(), "AnyHeld"},
  };
  // Every case goes through both debug_string and fmt with the dbg wrapper, so the two paths must
  // agree.
  for (const auto& c : cases) {
    EXPECT_EQ(debug_string(c.value), c.expected);
    EXPECT_EQ(fmt::format("{}", dbg(c.value)), c.expected);
  }
  // A list of values prints as a list.
  const std::vector<CmTypes> list = {CmTypes::I32(1), CmTypes::None()};
  // A vector of values prints as a bracketed, comma-separated list with no variant name around it.
  EXPECT_EQ(debug_string(list), "[I32(1), None]");
}

TEST(CmTypesEquality, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  int destroyed = 0;
  const CmTypes custom = CmTypes::CustomType(AnyBox::make<Counted>(&destroyed));
  const CmTypes bytes = CmTypes::Bytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("abc"), 3));
  const CmTypes nan_list = vec({CmTypes::I32(1), CmTypes::F64(nan)});
  const CmTypes vec_any = CmTypes::VecAny({});
  const CmTypes sliced = CmTypes::SlicedType(Counted(&destroyed));
  const CmTypes held = custom.held();
  // NaN is unequal even to itself, at top level and inside complex numbers and lists, while 0.0
  // and -0.0 compare equal, as IEEE comparison has it.
  const CmTypes f64_nan = CmTypes::F64(nan);

  // Two I32 5 that differ only in bytes the variant does not name.
  CmTypesRaw noisy = CmTypes::I32(5).raw();
  // None of byte1, half2, quad8 or quad16 is the I32 payload, which the layout test puts at bytes
  // 4-7, so equality has to ignore them.
  noisy.byte1 = 0xAB;
  noisy.half2 = 0x1234;
  noisy.quad8 = 99;
  noisy.quad16 = 7;
  CmTypesRaw bool_two = CmTypes::Bool(true).raw();
  // The case below expects any non-zero byte 1 to read as true, though Bool(true) stores 1.
  bool_two.byte1 = 2;

  // The tag takes part in comparison, so I32 1 differs from I64 1 and Ref 1 from Res 1.
  // CustomType, AnyHeld, VecAny and SlicedType are unequal even to their own clone, while Bytes
  // compare by content.
  const struct {
    const char* name;
    CmTypes a, b;
    bool equal;
  } cases[] = {
      {"NaN and itself", f64_nan, f64_nan, false},
      {"NaN and a copy", f64_nan, f64_nan.clone(), false},
      {"F32 NaN", CmTypes::F32(std::nanf("")), CmTypes::F32(std::nanf("")), false},
      {"0.0 and -0.0", CmTypes::F64(0.0), CmTypes::F64(-0.0), true},
      {"F32 0.0 and -0.0", CmTypes::F32(0.0f), CmTypes::F32(-0.0f), true},
      {"I32 1 and I64 1", CmTypes::I32(1), CmTypes::I64(1), false},
      {"I32 1 and I32 1", CmTypes::I32(1), CmTypes::I32(1), true},
      {"I32 1 and I32 2", CmTypes::I32(1), CmTypes::I32(2), false},
      {"unnamed bytes ignored", CmTypes::from_raw(noisy), CmTypes::I32(5), true},
      {"Bool byte 2 is true", CmTypes::from_raw(bool_two), CmTypes::Bool(true), true},
      {"Ref and Res", CmTypes::Ref(1), CmTypes::Res(1), false},
      {"String and Barrier", CmTypes::String("x"), CmTypes::Barrier("x"), false},
      {"String same text", CmTypes::String("x"), CmTypes::String("x"), true},
      {"String prefix", CmTypes::String("x"), CmTypes::String("xy"), false},
      {"Barrier same text", CmTypes::Barrier("b"), CmTypes::Barrier("b"), true},
      {"I128", CmTypes::I128(-5), CmTypes::I128(-5), true},
      {"U128", CmTypes::U128(5), CmTypes::U128(6), false},
      {"Complex32 same", CmTypes::Complex32({1, 2}), CmTypes::Complex32({1, 2}), true},
      {"Complex64 NaN part", CmTypes::Complex64({nan, 0}), CmTypes::Complex64({nan, 0}), false},
      {"Complex64 -0 part", CmTypes::Complex64({1, -0.0}), CmTypes::Complex64({1, 0.0}), true},
      {"CustomType and its copy", custom, custom.clone(), false},
      {"AnyHeld and its copy", held, held.clone(), false},
      {"VecAny and its copy", vec_any, vec_any.clone(), false},
      {"SlicedType and its copy", sliced, sliced.clone(), false},
      {"Bytes sharing one block", bytes, bytes.clone(), true},
      {"Bytes same content", bytes, CmTypes::Bytes(ByteBuffer::copy_of(*bytes.as_bytes())), true},
      {"Bytes other content", bytes, CmTypes::Bytes(std::span<const std::uint8_t>()), false},
      {"VecCmt holding NaN and its copy", nan_list, nan_list.clone(), false},
      {"VecCmt same elements", vec({CmTypes::I32(1)}), vec({CmTypes::I32(1)}), true},
      {"VecCmt other length", vec({CmTypes::I32(1)}), vec({CmTypes::I32(1), CmTypes::I32(1)}), false},
      {"VecCmt nested", vec({vec({CmTypes::String("a")})}), vec({vec({CmTypes::String("a")})}), true},
      {"None and None", CmTypes::None(), CmTypes::None(), true},
      {"Init and Init", CmTypes::Init(), CmTypes::Init(), true},
      {"None and Init", CmTypes::None(), CmTypes::Init(), false},
  };
  // Each case runs in both orders, so equality must be symmetric.
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.name;
    EXPECT_EQ(c.b == c.a, c.equal) << c.name << " (swapped)";
  }
}

// Payloads sit by width: bool and 8-bit values at byte 1, 16-bit at 2, 32-bit, float and char at
// 4, and 64-bit values at 8.
TEST(CmTypesLayout, ValueBytes) {
  static_assert(sizeof(CmTypes) == 24 && alignof(CmTypes) == 8);
  {
    const Raw r = raw_bytes(CmTypes::I32(0x01020304));
    // Byte 0 holds the I32 tag, 3.
    EXPECT_EQ(r[0], 3);
    // Stored little-endian: 0x01020304 appears as 04 03 02 01 at offsets 4-7.
    EXPECT_EQ((std::array<std::uint8_t, 4>{r[4], r[5], r[6], r[7]}), (std::array<std::uint8_t, 4>{4, 3, 2, 1}));
  }
  EXPECT_EQ(raw_bytes(CmTypes::Bool(true))[1], 1);
  EXPECT_EQ(raw_bytes(CmTypes::I8(-1))[1], 0xFF);
  EXPECT_EQ(read_at<std::int16_t>(raw_bytes(CmTypes::I16(-2)).data(), 2), -2);
  EXPECT_EQ(read_at<float>(raw_bytes(CmTypes::F32(1.5f)).data(), 4), 1.5f);
  EXPECT_EQ(read_at<char32_t>(raw_bytes(CmTypes::Char(U'é')).data(), 4), U'é');
  EXPECT_EQ(read_at<double>(raw_bytes(CmTypes::F64(-2.5)).data(), 8), -2.5);
  EXPECT_EQ(read_at<std::uint64_t>(raw_bytes(CmTypes::Ref(9)).data(), 8), 9u);
  const std::uint8_t tags[] = {raw_bytes(CmTypes::Bool(false))[0], raw_bytes(CmTypes::U64(0))[0],
                               raw_bytes(CmTypes::Usize(0))[0],    raw_bytes(CmTypes::String(""))[0],
                               raw_bytes(CmTypes::Dep(0))[0],      raw_bytes(CmTypes::None())[0],
                               raw_bytes(CmTypes::Init())[0],      raw_bytes(CmTypes::Bytes(ByteBuffer()))[0]};
  // These tag numbers are fixed by this test, so any code that reads byte 0 can depend on them.
  EXPECT_EQ((std::vector<std::uint8_t>(std::begin(tags), std::end(tags))),
            (std::vector<std::uint8_t>{0, 8, 12, 16, 22, 24, 25, 29}));
}

TEST(CmTypesLayout, SharedBlocks) {
  const CmTypes s = CmTypes::String("hello");
  // The length lives in the value itself, while the text starts 16 bytes into the block, just
  // after the two counts.
  EXPECT_EQ(read_at<std::uint64_t>(&s, 16), 5u);  // length at 16-23
  EXPECT_EQ(std::memcmp(static_cast<char*>(block_of(s)) + 16, "hello", 5), 0);
  EXPECT_EQ(strong_of(s), 1u);
  EXPECT_EQ(weak_of(s), 1u);
  {
    // A copy shares the block: same pointer, strong count up by one, weak count unchanged, and
    // back to 1 when the copy leaves scope.
    const CmTypes copy = s;
    EXPECT_EQ(block_of(copy), block_of(s));
    EXPECT_EQ(strong_of(s), 2u);
    EXPECT_EQ(weak_of(s), 1u);
  }
  EXPECT_EQ(strong_of(s), 1u);

  const CmTypes i = CmTypes::I128(-3);
  // The 128-bit payload sits at block offset 16, and the block is 16-byte aligned as __int128
  // needs.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block_of(i)) % 16, 0u);
  EXPECT_TRUE(read_at<__int128>(block_of(i), 16) == -3);

  const CmTypes c32 = CmTypes::Complex32({1.5f, -2.0f});
  // Complex32 keeps re at 16 and im at 20; Complex64 keeps im at 24.
  EXPECT_EQ(read_at<float>(block_of(c32), 16), 1.5f);
  EXPECT_EQ(read_at<float>(block_of(c32), 20), -2.0f);
  const CmTypes c64 = CmTypes::Complex64({1.5, -2.0});
  EXPECT_EQ(read_at<double>(block_of(c64), 24), -2.0);

  const CmTypes list = vec({CmTypes::I32(7), CmTypes::I32(8)});
  // After the counts, a list block holds capacity at 16, element pointer at 24 and length at 32.
  EXPECT_EQ(read_at<std::uint64_t>(block_of(list), 16), 2u);  // capacity
  EXPECT_EQ(read_at<std::uint64_t>(block_of(list), 32), 2u);  // length
  const auto* elems = read_at<const CmTypes*>(block_of(list), 24);
  EXPECT_EQ(elems[1], CmTypes::I32(8));

  const std::uint8_t data[] = {1, 2, 3};
  const CmTypes bytes = CmTypes::Bytes(std::span<const std::uint8_t>(data));
  // Bytes blocks hold the data pointer at 24 and the length at 32, as lists do.
  EXPECT_EQ(read_at<std::uint64_t>(block_of(bytes), 32), 3u);
  EXPECT_EQ(read_at<const std::uint8_t*>(block_of(bytes), 24)[2], 3);

  int destroyed = 0;
  const CmTypes custom = CmTypes::CustomType(AnyBox::make<Counted>(&destroyed));
  // After the counts comes the lock word, zero when unlocked, then the object pointer at 24 and
  // its operations table at 32, which records size, alignment and a type identity.
  EXPECT_EQ(read_at<std::uint64_t>(block_of(custom), 16), 0u);  // lock word unlocked
  const auto* obj = read_at<const Counted*>(block_of(custom), 24);
  EXPECT_EQ(obj->destroyed, &destroyed);
  const auto* ops = read_at<const ObjectOps*>(block_of(custom), 32);
  EXPECT_EQ(ops->size, sizeof(Counted));
  EXPECT_EQ(ops->align, alignof(Counted));
  EXPECT_TRUE(ops->type_identity(obj) == type_identity_of<Counted>());
  EXPECT_FALSE(ops->type_identity(obj) == type_identity_of<int>());

  const CmTypes held = custom.held();
  // AnyHeld, tag 30, shares the CustomType block, raising its strong count to 2, and keeps in
  // bytes 16-23 the address of the object-pointer slot 24 bytes into that block.
  EXPECT_EQ(raw_bytes(held)[0], 30);
  EXPECT_EQ(block_of(held), block_of(custom));
  EXPECT_EQ(read_at<std::uintptr_t>(&held, 16), reinterpret_cast<std::uintptr_t>(block_of(custom)) + 24);
  EXPECT_EQ(strong_of(custom), 2u);

  const CmTypes any = CmTypes::VecAny(counted_boxes(&destroyed, 2));
  // VecAny blocks put capacity at 24 and length at 40, eight bytes later than a VecCmt block.
  EXPECT_EQ(read_at<std::uint64_t>(block_of(any), 24), 2u);  // capacity
  EXPECT_EQ(read_at<std::uint64_t>(block_of(any), 40), 2u);  // length
}

TEST(CmTypesLifetime, CustomTypeInsideVecCmtIsDestroyedOnceWithTheLastCopy) {
  int destroyed = 0;
  CmTypes custom = CmTypes::CustomType(AnyBox::make<Counted>(&destroyed));
  // Moving custom into the nested list leaves it None, so the object is now reachable only through
  // the list.
  CmTypes list = vec({CmTypes::I32(1), vec({std::move(custom), CmTypes::String("s")})});
  EXPECT_TRUE(custom.is_none());  // moved from
  std::vector<CmTypes> copies(5, list);
  // held reaches two lists deep and takes its own reference to the CustomType block, which then
  // outlives the list and all five copies.
  CmTypes held = (*(*list.as_list())[1].as_list())[0].held();
  copies.clear();
  list = CmTypes::None();
  EXPECT_EQ(destroyed, 0);  // the AnyHeld still holds the block
  held = CmTypes::None();
  EXPECT_EQ(destroyed, 1);

  // VecAny and SlicedType objects go with their last value too.
  {
    CmTypes any = CmTypes::VecAny(counted_boxes(&destroyed, 3));
    CmTypes sliced = CmTypes::SlicedType(Counted(&destroyed));
    // len is called through the operations table on the object 16 bytes into the SlicedType block;
    // Counted::len gives 4.
    EXPECT_EQ(sliced.sliced_ops()->len(static_cast<char*>(block_of(sliced)) + 16), 4u);
    const CmTypes copies2[] = {any, any, sliced};
    (void)copies2;
    EXPECT_EQ(destroyed, 1);
  }
  // When the last copies go, the three boxed objects and the sliced object die, taking the count
  // from 1 to 5.
  EXPECT_EQ(destroyed, 5);
}

TEST(CmTypesLifetime, MoveAndAssignment) {
  CmTypes a = CmTypes::String("x");
  CmTypes b = std::move(a);
  EXPECT_TRUE(a.is_none());
  EXPECT_EQ(b.strong_count(), 1u);
  CmTypes& self = b;
  // Self-assignment must neither release nor double-count the block, so the strong count stays at
  // 1.
  b = self;  // self-assignment keeps the reference
  EXPECT_EQ(b.strong_count(), 1u);
  a = b;
  EXPECT_EQ(b.strong_count(), 2u);
  a = CmTypes::I32(1);
  EXPECT_EQ(b.strong_count(), 1u);
  // into_raw gives up the value as raw bytes and leaves b None; from_raw rebuilds a value from
  // them with its text intact.
  CmTypesRaw raw = std::move(b).into_raw();
  EXPECT_TRUE(b.is_none());
  CmTypes back = CmTypes::from_raw(raw);
  EXPECT_EQ(back.as_string(), "x");
}

TEST(CmTypesReading, AccessorsAndAsString) {
  EXPECT_EQ(CmTypes::String("").as_string(), std::string());
  EXPECT_EQ(CmTypes::String("héllo").as_string(), "héllo");
  // as_string answers only for String; Barrier text needs as_barrier, and an I32 has no text.
  EXPECT_EQ(CmTypes::Barrier("b").as_string(), std::nullopt);
  EXPECT_EQ(CmTypes::I32(1).as_string(), std::nullopt);
  EXPECT_EQ(CmTypes::Barrier("b").as_barrier(), "b");
  EXPECT_EQ(CmTypes::I32(-4).as_i32(), -4);
  // Accessors do not convert between widths: an I32 read as I64 gives nothing.
  EXPECT_EQ(CmTypes::I32(-4).as_i64(), std::nullopt);
  EXPECT_EQ(CmTypes::Ref(2).as_ref(), 2u);
  EXPECT_EQ(CmTypes::U16(65535).as_u16(), 65535);
  EXPECT_EQ(CmTypes::I128(-9).as_i128().value(), -9);
  EXPECT_EQ(cm_tag_name(CmTag::AnyHeld), "AnyHeld");

  int destroyed = 0;
  const CmTypes custom = CmTypes::CustomType(AnyBox::make<Counted>(&destroyed));
  const Counted* seen = nullptr;
  // with_object reports whether the value held an object, calling the callback only when it did.
  EXPECT_TRUE(custom.with_object([&](const BoxedObject& b) { seen = downcast<Counted>(b); }));
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->destroyed, &destroyed);
  const CmTypes held = custom.held();
  EXPECT_EQ(downcast<Counted>(*held.held_object()), seen);
  // downcast checks the stored type, so asking a Counted for int gives null.
  EXPECT_EQ(downcast<int>(*held.held_object()), nullptr);
  EXPECT_FALSE(CmTypes::I32(1).with_object([](const BoxedObject&) {}));
  // held() on a value that holds no object returns an equal value, not an AnyHeld.
  EXPECT_EQ(CmTypes::I32(1).held(), CmTypes::I32(1));
}

TEST(CmTypesBytes, BufferIsTakenBackOnlyFromTheSoleHolder) {
  ByteBuffer buf = ByteBuffer::with_capacity(64);
  std::memcpy(buf.data(), "packet", 6);
  buf.set_size(6);
  const std::uint8_t* address = buf.data();
  CmTypes bytes = CmTypes::Bytes(std::move(buf));
  // Wrapping the buffer keeps its storage; the data pointer does not change.
  EXPECT_EQ(bytes.as_bytes()->data(), address);  // wrapped without copying

  CmTypes other = bytes;
  // While another copy shares the block, try_take_bytes refuses and leaves the count at 2.
  EXPECT_FALSE(bytes.try_take_bytes().has_value());
  EXPECT_EQ(bytes.strong_count(), 2u);
  other = CmTypes::None();

  // As sole holder, the value gives the buffer back with its address, size and capacity intact and
  // becomes None.
  std::optional<ByteBuffer> back = bytes.try_take_bytes();
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(bytes.is_none());
  EXPECT_EQ(back->data(), address);
  EXPECT_EQ(back->size(), 6u);
  EXPECT_EQ(back->capacity(), 64u);
  EXPECT_FALSE(CmTypes::I32(1).try_take_bytes().has_value());
}

TEST(CmTypesNodeFunction, DefaultPointerReturnsNone) {
  const NodeFunction f = CmTypes::default_pointer();
  const CmTypes args[] = {CmTypes::I32(1), CmTypes::String("x")};
  // The default function ignores its arguments, even a null pointer with count 0, and returns
  // None.
  EXPECT_TRUE(f(args, 2).is_none());
  EXPECT_TRUE(f(nullptr, 0).is_none());
}

TEST(CmTypesLock, SharedAndExclusiveExcludeEachOther) {
  RwLockWord lock;
  // Any number of shared holders may coexist, but shared and exclusive holders exclude each other,
  // and the state returns to 0 once all are released.
  EXPECT_TRUE(lock.try_lock_shared());
  EXPECT_TRUE(lock.try_lock_shared());
  EXPECT_FALSE(lock.try_lock());
  lock.unlock_shared();
  lock.unlock_shared();
  EXPECT_EQ(lock.state, 0u);
  EXPECT_TRUE(lock.try_lock());
  EXPECT_FALSE(lock.try_lock_shared());
  EXPECT_FALSE(lock.try_lock());
  lock.unlock();
  EXPECT_EQ(lock.state, 0u);
  // A waiting writer keeps new readers out.
  lock.state = RwLockWord::kWriterWaiting;
  EXPECT_FALSE(lock.try_lock_shared());
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
  EXPECT_EQ(lock.state, 0u);
}

using CmTypesDeathTest = ::testing::Test;

TEST(CmTypesDeathTest, StrongCountPastInt64MaxAborts) {
  const CmTypes s = CmTypes::String("x");
  // EXPECT_DEATH runs the block in a child process, so setting the strong count to INT64_MAX and
  // copying must abort there while the parent's count stays 1.
  EXPECT_DEATH(
      {
        std::uint64_t max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        std::memcpy(block_of(s), &max, sizeof max);
        CmTypes copy = s;
      },
      "");
  EXPECT_EQ(strong_of(s), 1u);
}

}  // namespace
}  // namespace quarn_types
