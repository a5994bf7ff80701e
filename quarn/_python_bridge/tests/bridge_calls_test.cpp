// The bridge's node functions driven from a host that embeds CPython: argument handling of the
// three call shapes, conversion of every convertible kind, callable handles and their release.

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "bridge_host.hpp"

namespace {

using namespace bridge_test;

// Every test calls the bridge exports with the embedded interpreter running, so SetUp starts it
// first.
class BridgeCalls : public ::testing::Test {
 protected:
  void SetUp() override { start_python(); }
};

// ---- argument handling -----------------------------------------------------------------------------

TEST_F(BridgeCalls, CallAnySkipsNoneArgumentsAndPassesTheRestInOrder) {
  const CmTypes record = load_probe("record");
  struct Case {
    std::vector<CmTypes> rest;
    const char* expected;
  };
  // Each case lists the arguments after the handle. None values are dropped wherever they stand,
  // so None, 5, None reaches the callable as (5,); the six-integer case shows all six passed in
  // order.
  const Case cases[] = {
      {{}, "()"},
      {{CmTypes::None(), CmTypes::I32(5), CmTypes::None()}, "(5,)"},
      {{CmTypes::I32(1), CmTypes::String("two"), CmTypes::F64(3.5)}, "(1, 'two', 3.5)"},
      {{CmTypes::None(), CmTypes::None()}, "()"},
      {{CmTypes::I32(1), CmTypes::I32(2), CmTypes::I32(3), CmTypes::I32(4), CmTypes::I32(5), CmTypes::I32(6)},
       "(1, 2, 3, 4, 5, 6)"},
  };
  for (const Case& c : cases) {
    std::vector<CmTypes> args{record};
    args.insert(args.end(), c.rest.begin(), c.rest.end());
    const CmTypes result = call(bridge().call_any, args);
    ASSERT_TRUE(result.is(CmTag::CustomType));
    // The record probe returns its own argument tuple wrapped as a handle, so the tuple's repr
    // shows exactly what the bridge passed.
    EXPECT_EQ(repr_of(result), c.expected);
  }
}

TEST_F(BridgeCalls, CallVoidPassesTheFirstArgumentAlwaysAndTheRestAsAList) {
  const CmTypes record = load_probe("record_void");
  struct Case {
    std::vector<CmTypes> rest;
    const char* expected;
  };
  // Unlike call_any, call_void passes the first argument even when it is None (the first case
  // gives (None, [])). It drops None only from the rest, which arrive as one list, so 1, None, 2
  // becomes (1, [2]).
  const Case cases[] = {
      {{CmTypes::None()}, "(None, [])"},
      {{CmTypes::I32(1), CmTypes::None(), CmTypes::I32(2)}, "(1, [2])"},
      {{CmTypes::String("x"), CmTypes::I32(2), CmTypes::None(), CmTypes::Bool(true)}, "('x', [2, True])"},
  };
  for (const Case& c : cases) {
    std::vector<CmTypes> args{record};
    args.insert(args.end(), c.rest.begin(), c.rest.end());
    const CmTypes result = call(bridge().call_void, args);
    // The callable returns a text; the export's result is None whatever it returns.
    EXPECT_TRUE(result.is_none());
    // The export's result is None either way, so what was passed is read back from the probe's
    // calls list.
    EXPECT_EQ(eval_repr("calls[-1]"), c.expected);
  }
}

TEST_F(BridgeCalls, CallAnyWrapsANoneResultIntoAHandle) {
  const CmTypes result = call(bridge().call_any, {load_probe("returns_none")});
  ASSERT_TRUE(result.is(CmTag::CustomType));
  Gil gil;
  // A Python None result does not become a None value: it comes back as a CustomType handle whose
  // object is Py_None, read while holding the lock.
  EXPECT_EQ(object_in(result), Py_None);
}

TEST_F(BridgeCalls, TwoLoadsGiveTwoHandlesToOneObject) {
  const CmTypes first = load_probe("record");
  const CmTypes second = load_probe("record");
  ASSERT_TRUE(first.is(CmTag::CustomType));
  ASSERT_TRUE(second.is(CmTag::CustomType));
  // quad8 holds each value's block pointer, so different values mean each load makes its own block
  // with a count of one, while both blocks hold the same Python object.
  EXPECT_NE(first.raw().quad8, second.raw().quad8);
  EXPECT_EQ(first.strong_count(), 1u);
  EXPECT_EQ(second.strong_count(), 1u);
  EXPECT_NE(object_in(first), nullptr);
  EXPECT_EQ(object_in(first), object_in(second));
}

TEST_F(BridgeCalls, LoadIgnoresArgumentsBeyondTheSecondAndHandsTheTextsBack) {
  const CmTypes module = CmTypes::String("bridge_probe");
  const CmTypes name = CmTypes::String("MARKER");
  const CmTypes handle = call(bridge().load, {module, name, CmTypes::Char(U'x'), CmTypes::I32(1)});
  // The handle holds the attribute MARKER of bridge_probe, and the extra Char and I32 are ignored.
  // Afterwards each text argument is back to a count of one, so the bridge keeps no reference to
  // either.
  EXPECT_EQ(repr_of(handle), "'marker'");
  EXPECT_EQ(module.strong_count(), 1u);
  EXPECT_EQ(name.strong_count(), 1u);
}

TEST_F(BridgeCalls, CallBytesReturnsACopyOfTheBytesAndIgnoresFurtherArguments) {
  // The echo probe returns the payload followed by the meta text, so "ab" and "cd" give "abcd";
  // extra arguments after these three change nothing.
  const CmTypes payload = CmTypes::Bytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("ab"), 2));
  const CmTypes meta = CmTypes::String("cd");
  struct Case {
    const char* function;
    std::vector<CmTypes> extra;
    std::string expected;
  };
  // A bytes subclass result is copied as plain bytes, and an empty result gives an empty Bytes
  // value rather than None.
  const Case cases[] = {
      {"echo_bytes", {}, "abcd"},
      {"echo_bytes", {CmTypes::Char(U'z'), CmTypes::I128(1)}, "abcd"},
      {"returns_bytes_subclass", {}, "sub:ab"},
      {"returns_empty_bytes", {}, ""},
  };
  for (const Case& c : cases) {
    std::vector<CmTypes> args{load_probe(c.function), payload, meta};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const CmTypes result = call(bridge().call_bytes, args);
    ASSERT_TRUE(result.is(CmTag::Bytes)) << c.function;
    const auto bytes = result.as_bytes().value();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), c.expected) << c.function;
    const auto* blk = reinterpret_cast<const quarn_types::block::Bytes*>(result.raw().quad8);
    // Capacity equal to length shows the copy is sized exactly to the returned bytes.
    EXPECT_EQ(blk->list.capacity, blk->list.len);
    EXPECT_EQ(result.strong_count(), 1u);
  }
  // After all four calls the inputs are back to a count of one, so no call kept its arguments.
  EXPECT_EQ(payload.strong_count(), 1u);
  EXPECT_EQ(meta.strong_count(), 1u);
}

TEST_F(BridgeCalls, AnAnyHeldValueWorksAsTheHandleInEveryCallExport) {
  // held() turns the handle into an AnyHeld value, and each of the three call exports accepts it
  // in place of a CustomType handle.
  const CmTypes record = load_probe("record").held();
  ASSERT_TRUE(record.is(CmTag::AnyHeld));
  EXPECT_EQ(repr_of(call(bridge().call_any, {record, CmTypes::I32(7)})), "(7,)");

  const CmTypes record_void = load_probe("record_void").held();
  EXPECT_TRUE(call(bridge().call_void, {record_void, CmTypes::I32(8)}).is_none());
  EXPECT_EQ(eval_repr("calls[-1]"), "(8, [])");

  const CmTypes echo = load_probe("echo_bytes").held();
  const CmTypes result =
      call(bridge().call_bytes, {echo, CmTypes::Bytes(std::span<const std::uint8_t>()), CmTypes::String("m")});
  const auto bytes = result.as_bytes().value();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), "m");
}

// ---- conversion --------------------------------------------------------------------------------------

CmTypes bool_with_payload(std::uint8_t byte) {
  // Builds a Bool whose payload byte is 2 rather than 0 or 1; the case below expects any non-zero
  // byte to read as True.
  quarn_types::CmTypesRaw raw{};
  raw.tag = static_cast<std::uint8_t>(CmTag::Bool);
  raw.byte1 = byte;
  return CmTypes::from_raw(raw);
}

TEST_F(BridgeCalls, ValuesBecomePythonObjectsOfTheirKindAtEveryLimit) {
  const CmTypes describe = load_probe("describe");
  const std::uint8_t raw_bytes[] = {0x00, 0x7f, 0xff};
  const CmTypes marker = load_probe("MARKER");
  struct Case {
    CmTypes value;
    const char* expected;
  };
  // Each case sits at a limit of its kind: signed minimums, unsigned maximums, float32 0.1 widened
  // to 0.10000000149011612, infinity, NaN, multi-byte UTF-8, and empty and non-ASCII bytes. A
  // handle, plain or held, passes its own object, here the text 'marker'.
  const Case cases[] = {
      {CmTypes::Bool(true), "bool:True"},
      {CmTypes::Bool(false), "bool:False"},
      {bool_with_payload(2), "bool:True"},
      {CmTypes::I8(-128), "int:-128"},
      {CmTypes::I16(-32768), "int:-32768"},
      {CmTypes::I32(std::numeric_limits<std::int32_t>::min()), "int:-2147483648"},
      {CmTypes::I64(-1), "int:-1"},
      {CmTypes::I64(std::numeric_limits<std::int64_t>::min()), "int:-9223372036854775808"},
      {CmTypes::U8(255), "int:255"},
      {CmTypes::U16(65535), "int:65535"},
      {CmTypes::U32(4294967295u), "int:4294967295"},
      {CmTypes::U64(std::numeric_limits<std::uint64_t>::max()), "int:18446744073709551615"},
      {CmTypes::Usize(std::numeric_limits<std::size_t>::max()), "int:18446744073709551615"},
      {CmTypes::Isize(std::numeric_limits<std::int64_t>::min()), "int:-9223372036854775808"},
      {CmTypes::F32(0.1f), "float:0.10000000149011612"},
      {CmTypes::F32(-std::numeric_limits<float>::infinity()), "float:-inf"},
      {CmTypes::F64(0.1), "float:0.1"},
      {CmTypes::F64(std::nan("")), "float:nan"},
      {CmTypes::String("h\xc3\xa9llo \xe2\x98\x83 \xf0\x9d\x84\x9e"),
       "str:'h\xc3\xa9llo \xe2\x98\x83 \xf0\x9d\x84\x9e'"},
      {CmTypes::String(""), "str:''"},
      {CmTypes::Bytes(std::span<const std::uint8_t>()), "bytes:b''"},
      {CmTypes::Bytes(std::span<const std::uint8_t>(raw_bytes)), "bytes:b'\\x00\\x7f\\xff'"},
      {marker, "str:'marker'"},
      {marker.held(), "str:'marker'"},
  };
  for (const Case& c : cases) {
    const CmTypes result = call(bridge().call_any, {describe, c.value});
    // On failure the tag is printed, so a mismatch names the kind that converted wrongly.
    EXPECT_EQ(str_of(result), c.expected) << "tag " << static_cast<int>(c.value.raw().tag);
  }
}

TEST_F(BridgeCalls, NoneBecomesTheNoneSingletonAsAFirstArgument) {
  const CmTypes identity = load_probe("record_void");
  EXPECT_TRUE(call(bridge().call_void, {identity, CmTypes::None()}).is_none());
  // The is test runs in Python, so it shows the argument is the None singleton itself.
  EXPECT_EQ(eval_repr("calls[-1][0] is None"), "True");
}

TEST_F(BridgeCalls, AHandleArgumentPassesItsObjectItself) {
  const CmTypes record = load_probe("record");
  const CmTypes result = call(bridge().call_any, {record, record});
  Gil gil;
  PyObject* tuple = object_in(result);
  ASSERT_TRUE(PyTuple_Check(tuple));
  // A handle given as an argument is unwrapped: the recorded tuple's first element is the very
  // object that the handle holds.
  EXPECT_EQ(PyTuple_GET_ITEM(tuple, 0), object_in(record));
}

// ---- handle release ------------------------------------------------------------------------------

TEST_F(BridgeCalls, AHandleReleasedOffAnyBridgeCallIsFreedAtTheNextCall) {
  const CmTypes make = load_probe("make_tracked");
  const CmTypes alive = load_probe("alive");
  // alive reports how many Tracked objects exist, and that number is the baseline for the counts
  // below.
  const long before = std::stol(repr_of(call(bridge().call_any, {alive})));

  CmTypes tracked = call(bridge().call_any, {make});
  EXPECT_EQ(std::stol(eval_repr("Tracked.alive")), before + 1);
  // A copy made here shares the block: only the last release gives the Python object back.
  CmTypes copy = tracked;
  // Dropping the original leaves the copy's shared block at count one, so the copy now holds the
  // last reference.
  tracked = CmTypes::None();
  EXPECT_EQ(copy.strong_count(), 1u);

  // The last reference is moved to a thread that is in no bridge call and is released there.
  std::thread releaser([value = std::move(copy)]() mutable { value = CmTypes::None(); });
  releaser.join();
  // The releasing thread held no attachment: the object waits for the next bridge call.
  EXPECT_EQ(std::stol(eval_repr("Tracked.alive")), before + 1);

  // This call frees the deferred object before it counts, so the alive count is back to the
  // baseline.
  EXPECT_EQ(std::stol(repr_of(call(bridge().call_any, {alive}))), before);
}

TEST_F(BridgeCalls, HandlesMadeByTheBridgeCarryTheSharedBoxIdentity) {
  const CmTypes handle = load_probe("record");
  bool recognised = false;
  // The handle counts as a bridge box only if its ops report both the shared PyObjectBox identity
  // and the PyObjectBox size.
  handle.with_object([&](const quarn_types::BoxedObject& boxed) {
    recognised = boxed.ops->type_identity(boxed.object) == quarn_types::kPyObjectBoxIdentity &&
                 boxed.ops->size == sizeof(quarn_types::PyObjectBox);
  });
  EXPECT_TRUE(recognised);
}

}  // namespace
