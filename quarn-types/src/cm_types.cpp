// The value type: makers of shared payloads, reading, equality and the debug form.
// Layout, reference counting and the release of payloads are inline in cm_types.hpp, which the
// bridge library shares.
#include "quarn_types/cm_types.hpp"

#include <array>

namespace quarn_types {

namespace {

// Indexed by a tag's numeric value in cm_tag_name, so the names must stay in the same order as the
// CmTag values; the array is sized by kCmTagCount.
constexpr std::array<std::string_view, kCmTagCount> kTagNames = {
    "Bool", "I8",      "I16",   "I32",  "I64",        "U8",         "U16",       "U32",       "U64",     "F32", "F64",
    "Char", "Usize",   "Isize", "I128", "U128",       "String",     "Complex32", "Complex64", "VecCmt",  "Ref", "Res",
    "Dep",  "Barrier", "None",  "Init", "CustomType", "SlicedType", "VecAny",    "Bytes",     "AnyHeld",
};

// A NodeFunction that ignores its arguments and returns a default-constructed value;
// default_pointer hands out its address.
CmTypes none_node(const CmTypes*, std::size_t) { return CmTypes(); }

// The block holds only the bytes. The length travels in the value itself (as_str and as_barrier
// read it from r_.quad16), so callers must pass text.size() to shared_value alongside this block.
void* text_block(std::string_view text) noexcept {
  void* blk = block::allocate(block::text_size(text.size()));
  // Skipping the copy for empty text keeps a possibly null data() pointer away from memcpy.
  if (!text.empty()) std::memcpy(static_cast<block::Text*>(blk)->bytes(), text.data(), text.size());
  return blk;
}

}  // namespace

std::string_view cm_tag_name(CmTag tag) noexcept {
  const auto i = static_cast<std::size_t>(tag);
  // A byte outside the name table gives "?" instead of reading past the array.
  return i < kTagNames.size() ? kTagNames[i] : std::string_view("?");
}

// ---- makers of shared payloads ---------------------------------------------------------------------

CmTypes CmTypes::I128(__int128 v) noexcept {
  // The 128-bit value lives in a separately allocated block that shared_value attaches to the
  // value under the I128 tag; as_i128 reads it back from there.
  void* blk = block::allocate(sizeof(block::Int128));
  static_cast<block::Int128*>(blk)->value = v;
  return shared_value(CmTag::I128, blk);
}

CmTypes CmTypes::U128(unsigned __int128 v) noexcept {
  void* blk = block::allocate(sizeof(block::UInt128));
  static_cast<block::UInt128*>(blk)->value = v;
  return shared_value(CmTag::U128, blk);
}

CmTypes CmTypes::String(std::string_view text) noexcept {
  // String and Barrier build the same text block and differ only in the tag, so as_str and
  // as_barrier read them the same way.
  return shared_value(CmTag::String, text_block(text), text.size());
}

CmTypes CmTypes::Barrier(std::string_view text) noexcept {
  return shared_value(CmTag::Barrier, text_block(text), text.size());
}

CmTypes CmTypes::Complex32(C32 v) noexcept {
  void* blk = block::allocate(sizeof(block::Complex32));
  static_cast<block::Complex32*>(blk)->re = v.re;
  static_cast<block::Complex32*>(blk)->im = v.im;
  return shared_value(CmTag::Complex32, blk);
}

CmTypes CmTypes::Complex64(C64 v) noexcept {
  void* blk = block::allocate(sizeof(block::Complex64));
  static_cast<block::Complex64*>(blk)->re = v.re;
  static_cast<block::Complex64*>(blk)->im = v.im;
  return shared_value(CmTag::Complex64, blk);
}

// Each element is move-constructed in place into a cm_malloc'd array, and the list records n as
// both its length and its capacity. For an empty vector no array is allocated, and as_list returns
// an empty span without touching the pointer.
CmTypes CmTypes::VecCmt(std::vector<CmTypes> items) noexcept {
  auto* blk = static_cast<block::VecCmt*>(block::allocate(sizeof(block::VecCmt)));
  const std::size_t n = items.size();
  if (n > 0) {
    auto* elems = static_cast<CmTypes*>(cm_malloc(n * sizeof(CmTypes)));
    for (std::size_t i = 0; i < n; ++i) ::new (&elems[i]) CmTypes(std::move(items[i]));
    blk->list = {n, elems, n};
  }
  return shared_value(CmTag::VecCmt, blk);
}

CmTypes CmTypes::CustomType(AnyBox object) noexcept {
  auto* blk = static_cast<block::Custom*>(block::allocate(sizeof(block::Custom)));
  // release() moves ownership of the boxed object out of the AnyBox and into the block.
  blk->boxed = std::move(object).release();
  return shared_value(CmTag::CustomType, blk);
}

CmTypes CmTypes::VecAny(std::vector<AnyBox> objects) noexcept {
  auto* blk = static_cast<block::VecAny*>(block::allocate(sizeof(block::VecAny)));
  const std::size_t n = objects.size();
  if (n > 0) {
    auto* elems = static_cast<BoxedObject*>(cm_malloc(n * sizeof(BoxedObject)));
    // Each AnyBox gives up its object into the raw BoxedObject array, which the block then owns.
    for (std::size_t i = 0; i < n; ++i) elems[i] = std::move(objects[i]).release();
    blk->list = {n, elems, n};
  }
  return shared_value(CmTag::VecAny, blk);
}

CmTypes CmTypes::Bytes(ByteBuffer bytes) noexcept {
  auto* blk = static_cast<block::Bytes*>(block::allocate(sizeof(block::Bytes)));
  // The buffer's storage is handed to the block as it stands; try_take_bytes reverses this with
  // ByteBuffer::adopt.
  blk->list = std::move(bytes).release();
  return shared_value(CmTag::Bytes, blk);
}

CmTypes CmTypes::Bytes(std::span<const std::uint8_t> bytes) noexcept { return Bytes(ByteBuffer::copy_of(bytes)); }

// The object is placed at sliced_offset(align) past the block header. The block is aligned to at
// least 8 (align 4 gives 8, align 16 gives 16) and zeroed. Because it comes from AnyBox::allocate
// rather than block::allocate, the strong and weak counts are set to 1 by hand before `place`
// constructs the object. The ops pointer is kept as an integer in the value.
CmTypes CmTypes::SlicedType(const SlicedAccessOps* ops, void (*place)(void* storage, void* context),
                            void* context) noexcept {
  const std::size_t offset = block::sliced_offset(ops->base.align);
  const std::size_t size = offset + ops->base.size;
  void* blk = AnyBox::allocate(size, ops->base.align > 8 ? ops->base.align : 8);
  std::memset(blk, 0, size);
  static_cast<block::Header*>(blk)->strong = 1;
  static_cast<block::Header*>(blk)->weak = 1;
  place(static_cast<char*>(blk) + offset, context);
  return shared_value(CmTag::SlicedType, blk, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(ops)));
}

CmTypes CmTypes::held() const noexcept {
  // r_.quad8 holds the block address, and zero means there is no block. In that case, and for any
  // tag other than CustomType, the value itself is returned.
  if (!is(CmTag::CustomType) || r_.quad8 == 0) return *this;
  auto* blk = block_as<block::Custom>();
  // The AnyHeld value shares the Custom block, so it takes its own strong reference. It carries
  // the address of the block's boxed slot.
  block::retain(blk);
  return shared_value(CmTag::AnyHeld, blk, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&blk->boxed)));
}

// ---- reading ---------------------------------------------------------------------------------------

std::optional<__int128> CmTypes::as_i128() const noexcept {
  // Each reader gives nothing on a tag mismatch and otherwise reads the block that the matching
  // maker filled.
  if (!is(CmTag::I128)) return std::nullopt;
  return block_as<block::Int128>()->value;
}

std::optional<unsigned __int128> CmTypes::as_u128() const noexcept {
  if (!is(CmTag::U128)) return std::nullopt;
  return block_as<block::UInt128>()->value;
}

std::optional<C32> CmTypes::as_complex32() const noexcept {
  if (!is(CmTag::Complex32)) return std::nullopt;
  const auto* b = block_as<block::Complex32>();
  return C32{b->re, b->im};
}

std::optional<C64> CmTypes::as_complex64() const noexcept {
  if (!is(CmTag::Complex64)) return std::nullopt;
  const auto* b = block_as<block::Complex64>();
  return C64{b->re, b->im};
}

std::optional<std::string_view> CmTypes::as_str() const noexcept {
  if (!is(CmTag::String)) return std::nullopt;
  return std::string_view(block_as<block::Text>()->bytes(), r_.quad16);
}

std::optional<std::string_view> CmTypes::as_barrier() const noexcept {
  if (!is(CmTag::Barrier)) return std::nullopt;
  return std::string_view(block_as<block::Text>()->bytes(), r_.quad16);
}

std::optional<std::string> CmTypes::as_string() const {
  if (auto s = as_str()) return std::string(*s);
  return std::nullopt;
}

std::optional<std::span<const CmTypes>> CmTypes::as_list() const noexcept {
  if (!is(CmTag::VecCmt)) return std::nullopt;
  const auto* b = block_as<block::VecCmt>();
  // An empty list returns a default span, so the pointer of a list that was never allocated is not
  // read.
  if (b->list.len == 0) return std::span<const CmTypes>();
  return std::span<const CmTypes>(b->list.ptr, b->list.len);
}

std::optional<std::span<const std::uint8_t>> CmTypes::as_bytes() const noexcept {
  if (!is(CmTag::Bytes)) return std::nullopt;
  const auto* b = block_as<block::Bytes>();
  if (b->list.len == 0) return std::span<const std::uint8_t>();
  return std::span<const std::uint8_t>(b->list.ptr, b->list.len);
}

std::optional<std::size_t> CmTypes::vec_any_len() const noexcept {
  block::VecAny* b = vec_any_block();
  if (b == nullptr) return std::nullopt;
  // The length is read under the block's shared lock, so it is consistent with anyone changing the
  // list while holding the lock exclusively.
  b->lock.lock_shared();
  const std::size_t len = b->list.len;
  b->lock.unlock_shared();
  return len;
}

std::optional<ByteBuffer> CmTypes::try_take_bytes() noexcept {
  // A value with no block, or one that is not Bytes, has nothing to take.
  if (!is(CmTag::Bytes) || r_.quad8 == 0) return std::nullopt;
  auto* blk = block_as<block::Bytes>();
  std::uint64_t expected = 1;
  // This succeeds only when this value is the sole strong holder: the count goes from 1 to 0 in
  // one step. With a count of 2 the exchange fails, nothing changes and nothing is returned.
  // Acquire ordering on success makes the other holders' earlier writes visible before the buffer
  // is adopted.
  if (!std::atomic_ref<std::uint64_t>(blk->header.strong)
           .compare_exchange_strong(expected, 0, std::memory_order_acquire, std::memory_order_relaxed)) {
    return std::nullopt;
  }
  ByteBuffer taken = ByteBuffer::adopt(blk->list);
  // The value becomes None so that its own destructor no longer touches the block. Releasing the
  // weak reference then lets the block itself go, without the buffer that was just moved out.
  r_ = none_raw();
  block::release_weak(blk);
  return taken;
}

// ---- equality --------------------------------------------------------------------------------------

bool CmTypes::eq(const CmTypes& o) const noexcept {
  // Values of different tags are never equal, so each case below may read both sides with the same
  // layout.
  if (r_.tag != o.r_.tag) return false;
  switch (tag()) {
    // Bool compares truthiness, so stored bytes 1 and 2 are equal.
    case CmTag::Bool: return (r_.byte1 != 0) == (o.r_.byte1 != 0);
    case CmTag::I8:
    case CmTag::U8: return r_.byte1 == o.r_.byte1;
    case CmTag::I16:
    case CmTag::U16: return r_.half2 == o.r_.half2;
    case CmTag::I32:
    case CmTag::U32:
    case CmTag::Char: return r_.word4 == o.r_.word4;
    case CmTag::I64:
    case CmTag::U64:
    case CmTag::Usize:
    case CmTag::Isize:
    case CmTag::Ref:
    case CmTag::Res:
    case CmTag::Dep: return r_.quad8 == o.r_.quad8;
    // Floats compare as floats, not as bits: NaN is unequal to itself, and 0.0 equals -0.0. The
    // complex cases behave the same way.
    case CmTag::F32: return std::bit_cast<float>(r_.word4) == std::bit_cast<float>(o.r_.word4);
    case CmTag::F64: return std::bit_cast<double>(r_.quad8) == std::bit_cast<double>(o.r_.quad8);
    case CmTag::I128: return *as_i128() == *o.as_i128();
    case CmTag::U128: return *as_u128() == *o.as_u128();
    case CmTag::String: return *as_str() == *o.as_str();
    case CmTag::Barrier: return *as_barrier() == *o.as_barrier();
    case CmTag::Complex32: {
      const C32 a = *as_complex32(), b = *o.as_complex32();
      return a.re == b.re && a.im == b.im;
    }
    case CmTag::Complex64: {
      const C64 a = *as_complex64(), b = *o.as_complex64();
      return a.re == b.re && a.im == b.im;
    }
    case CmTag::VecCmt: {
      const auto a = *as_list(), b = *o.as_list();
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!a[i].eq(b[i])) return false;
      }
      return true;
    }
    case CmTag::None:
    case CmTag::Init: return true;
    case CmTag::Bytes: {
      // Two values on the same block are equal without comparing bytes. The empty check keeps
      // empty spans, whose data may be null, away from memcmp.
      if (r_.quad8 == o.r_.quad8) return true;
      const auto a = *as_bytes(), b = *o.as_bytes();
      return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
    }
    case CmTag::CustomType:
    case CmTag::SlicedType:
    case CmTag::VecAny:
    // Boxed and sliced payloads have no comparison here, so they are unequal even to themselves.
    case CmTag::AnyHeld: return false;
  }
  return false;  // a byte that is no tag
}

// ---- debug form ------------------------------------------------------------------------------------

void CmTypes::write_debug(std::string& out) const {
  // Writes the name and the opening parenthesis. The closing one is appended after the switch, and
  // cases that return early skip it. For example, I8 with byte 0xFF prints "I8(-1)", while U8 with
  // the same byte prints "U8(255)".
  const auto open = [&](std::string_view name) {
    out.append(name);
    out.push_back('(');
  };
  switch (tag()) {
    case CmTag::Bool:
      open("Bool");
      out.append(r_.byte1 != 0 ? "true" : "false");
      break;
    case CmTag::I8:
      open("I8");
      write_debug_i64(out, static_cast<std::int8_t>(r_.byte1));
      break;
    case CmTag::I16:
      open("I16");
      write_debug_i64(out, static_cast<std::int16_t>(r_.half2));
      break;
    case CmTag::I32:
      open("I32");
      write_debug_i64(out, static_cast<std::int32_t>(r_.word4));
      break;
    case CmTag::I64:
      open("I64");
      write_debug_i64(out, static_cast<std::int64_t>(r_.quad8));
      break;
    case CmTag::U8:
      open("U8");
      write_debug_u64(out, r_.byte1);
      break;
    case CmTag::U16:
      open("U16");
      write_debug_u64(out, r_.half2);
      break;
    case CmTag::U32:
      open("U32");
      write_debug_u64(out, r_.word4);
      break;
    case CmTag::U64:
      open("U64");
      write_debug_u64(out, r_.quad8);
      break;
    case CmTag::F32:
      open("F32");
      write_debug_f32(out, std::bit_cast<float>(r_.word4));
      break;
    case CmTag::F64:
      open("F64");
      write_debug_f64(out, std::bit_cast<double>(r_.quad8));
      break;
    case CmTag::Char:
      open("Char");
      write_debug_char(out, static_cast<char32_t>(r_.word4));
      break;
    case CmTag::Usize:
      open("Usize");
      write_debug_u64(out, r_.quad8);
      break;
    case CmTag::Isize:
      open("Isize");
      write_debug_i64(out, static_cast<std::int64_t>(r_.quad8));
      break;
    case CmTag::I128:
      open("I128");
      write_debug_i128(out, *as_i128());
      break;
    case CmTag::U128:
      open("U128");
      write_debug_u128(out, *as_u128());
      break;
    case CmTag::String:
      open("String");
      write_debug_str(out, *as_str());
      break;
    case CmTag::Barrier:
      open("Barrier");
      write_debug_str(out, *as_barrier());
      break;
    case CmTag::Complex32:
      open("Complex32");
      DebugForm<C32>::write(out, *as_complex32());
      break;
    case CmTag::Complex64:
      open("Complex64");
      DebugForm<C64>::write(out, *as_complex64());
      break;
    case CmTag::VecCmt: {
      open("VecCmt");
      out.push_back('[');
      bool first = true;
      // Elements are written recursively, separated by ", ", e.g. "VecCmt([I32(1), I32(2)])".
      const std::span<const CmTypes> items = *as_list();
      for (const CmTypes& item : items) {
        if (!first) out.append(", ");
        first = false;
        item.write_debug(out);
      }
      out.push_back(']');
      break;
    }
    case CmTag::Ref:
      open("Ref");
      write_debug_u64(out, r_.quad8);
      break;
    case CmTag::Res:
      open("Res");
      write_debug_u64(out, r_.quad8);
      break;
    case CmTag::Dep:
      open("Dep");
      write_debug_u64(out, r_.quad8);
      break;
    case CmTag::None:
    case CmTag::Init:
    case CmTag::CustomType:
    case CmTag::SlicedType:
    // These tags print as their bare name, with no parentheses and no payload.
    case CmTag::AnyHeld: out.append(cm_tag_name(tag())); return;
    case CmTag::VecAny:
      // Prints only the element count, as in "VecAny[3]", with no parentheses.
      out.append("VecAny[");
      write_debug_u64(out, *vec_any_len());
      out.push_back(']');
      return;
    case CmTag::Bytes:
      // The contents are not printed; four bytes give "Bytes(len=4)".
      out.append("Bytes(len=");
      write_debug_u64(out, as_bytes()->size());
      break;
    default:  // a byte that is no tag: say so rather than guess
      out.append("<invalid tag ");
      // A tag byte of 200 would print as "<invalid tag 200>".
      write_debug_u64(out, r_.tag);
      out.push_back('>');
      return;
  }
  out.push_back(')');
}

NodeFunction CmTypes::default_pointer() noexcept { return &none_node; }

namespace {
// Produces "C32(Complex { re: …, im: … })", with each part in the float debug form, so a Complex32
// value prints as "Complex32(C32(Complex { … }))".
template <class F>
void write_complex(std::string& out, std::string_view name, F re, F im) {
  out.append(name);
  out.append("(Complex { re: ");
  quarn_types::write_debug(out, re);
  out.append(", im: ");
  quarn_types::write_debug(out, im);
  out.append(" })");
}
}  // namespace

void DebugForm<C32>::write(std::string& out, const C32& v) { write_complex(out, "C32", v.re, v.im); }
void DebugForm<C64>::write(std::string& out, const C64& v) { write_complex(out, "C64", v.re, v.im); }

}  // namespace quarn_types
