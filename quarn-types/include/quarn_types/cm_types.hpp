// CmTypes: the one value type of quarn, and its byte layout at the library boundary.
//
// Node functions of the program and of the Python bridge library take and return CmTypes by value
// across a C ABI, and either side may release what the other made. This header is therefore the
// boundary contract: both deliverables include it unchanged. Everything that touches memory shared
// across the boundary (block layouts, reference counting, the release of every payload, the boxed
// object table and the lock word) is defined here, inline.
//
// A value is 24 bytes, aligned to 8, little-endian:
//
//   byte 0        tag (CmTag, 0 to 30)
//   byte 1        Bool (non-zero = true), I8, U8
//   bytes 2-3     I16, U16
//   bytes 4-7     I32, U32, F32, Char (code point)
//   bytes 8-15    I64, U64, F64, Usize, Isize, Ref, Res, Dep; the block pointer of a shared payload
//   bytes 16-23   String/Barrier text length; SlicedType operations table; AnyHeld object pointer
//
// Bytes a variant does not name carry no meaning and are never read.
//
// Shared payloads live in blocks from malloc, released with free:
//
//   offset 0   strong count (u64, atomic), 1 when made
//   offset 8   weak count (u64, atomic), 1 when made; all strong references together hold one
//   offset 16  the payload (see the block structs below)
//
// Lists inside blocks are raw (capacity, pointer, length) records of malloc'd buffers. A list with
// capacity 0 owns no buffer: its pointer may be null or dangling and is neither read nor freed.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "quarn_types/text_forms.hpp"

namespace quarn_types {

class CmTypes;

// The node-function shape: borrowed arguments in, a new value (owned by the caller) out.
using NodeFunction = CmTypes (*)(const CmTypes* args, std::size_t count);

// Tag numbers are part of the boundary format.
enum class CmTag : std::uint8_t {
  Bool = 0,
  I8 = 1,
  I16 = 2,
  I32 = 3,
  I64 = 4,
  U8 = 5,
  U16 = 6,
  U32 = 7,
  U64 = 8,
  F32 = 9,
  F64 = 10,
  Char = 11,
  Usize = 12,
  Isize = 13,
  I128 = 14,
  U128 = 15,
  String = 16,
  Complex32 = 17,
  Complex64 = 18,
  VecCmt = 19,
  Ref = 20,
  Res = 21,
  Dep = 22,
  Barrier = 23,
  None = 24,
  Init = 25,
  CustomType = 26,
  SlicedType = 27,
  VecAny = 28,
  Bytes = 29,
  AnyHeld = 30,
};

inline constexpr std::uint8_t kCmTagCount = 31;

// The variant name ("I32", "VecCmt", ...); "?" for a byte that is no tag.
std::string_view cm_tag_name(CmTag tag) noexcept;

// Complex numbers of two 32-bit and two 64-bit floats.
struct C32 {
  float re;
  float im;
};
struct C64 {
  double re;
  double im;
};

// ---- out-of-memory ------------------------------------------------------------------------------

// A failed allocation ends the process with the platform's out-of-memory report.
[[noreturn]] inline void cm_out_of_memory(std::size_t bytes) noexcept {
  char text[96];
  const int n = std::snprintf(text, sizeof text, "memory allocation of %zu bytes failed\n", bytes);
  if (n > 0) (void)!std::fwrite(text, 1, static_cast<std::size_t>(n), stderr);
  std::abort();
}

inline void* cm_malloc(std::size_t bytes) noexcept {
  void* p = std::malloc(bytes == 0 ? 1 : bytes);
  if (p == nullptr) cm_out_of_memory(bytes);
  return p;
}

// ---- the one-word reader-writer lock -------------------------------------------------------------

// One machine word, shared by both deliverables (it lives inside CustomType and VecAny blocks).
// Encoding: 0 = unlocked; bits 0-61 count shared holders; bit 63 = held exclusively; bit 62 = a
// writer waits (new shared holders stay out, so writers are not starved).
// It meets the standard Lockable and SharedLockable requirements (std::unique_lock, std::shared_lock).
// Waiting spins with the pause instruction, then yields: holds are short (a length read, a
// reference-count increment), and the word must stay one plain word that either side can use, so
// no futex queue or std::shared_mutex fits.
struct RwLockWord {
  std::uint64_t state = 0;

  static constexpr std::uint64_t kWriter = std::uint64_t{1} << 63;
  static constexpr std::uint64_t kWriterWaiting = std::uint64_t{1} << 62;
  static constexpr std::uint64_t kReaderMask = kWriterWaiting - 1;

  bool try_lock_shared() noexcept {
    std::atomic_ref<std::uint64_t> word(state);
    std::uint64_t s = word.load(std::memory_order_relaxed);
    while ((s & (kWriter | kWriterWaiting)) == 0 && (s & kReaderMask) != kReaderMask) {
      if (word.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }

  void lock_shared() noexcept {
    for (unsigned spins = 0; !try_lock_shared(); ++spins) backoff(spins);
  }

  void unlock_shared() noexcept { std::atomic_ref<std::uint64_t>(state).fetch_sub(1, std::memory_order_release); }

  bool try_lock() noexcept {
    std::atomic_ref<std::uint64_t> word(state);
    std::uint64_t s = word.load(std::memory_order_relaxed);
    while ((s & ~kWriterWaiting) == 0) {
      if (word.compare_exchange_weak(s, kWriter, std::memory_order_acquire, std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }

  void lock() noexcept {
    std::atomic_ref<std::uint64_t> word(state);
    for (unsigned spins = 0; !try_lock(); ++spins) {
      if ((word.load(std::memory_order_relaxed) & kWriterWaiting) == 0) {
        word.fetch_or(kWriterWaiting, std::memory_order_relaxed);
      }
      backoff(spins);
    }
  }

  void unlock() noexcept { std::atomic_ref<std::uint64_t>(state).fetch_and(~kWriter, std::memory_order_release); }

  static void backoff(unsigned spins) noexcept {
    if (spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    } else {
      std::this_thread::yield();
    }
  }
};

// ---- boxed objects -------------------------------------------------------------------------------

// The operations table of a boxed object's type, in this order: release (destroys the object in
// place; its storage is freed afterwards by the value model with free), size, alignment, type
// identity. Code that knows a concrete type recognises its own objects by the identity.
struct ObjectOps {
  void (*release)(void* object);
  std::size_t size;
  std::size_t align;
  unsigned __int128 (*type_identity)(const void* object);
};

// A boxed object: the object's address (storage from malloc or aligned_alloc, never null) and the
// operations table of its type.
struct BoxedObject {
  void* object;
  const ObjectOps* ops;
};

// Destroys a boxed object through its table and frees its storage.
inline void destroy_boxed(const BoxedObject& boxed) noexcept {
  if (boxed.object == nullptr) return;
  if (boxed.ops != nullptr && boxed.ops->release != nullptr) boxed.ops->release(boxed.object);
  std::free(boxed.object);
}

// A stable 128-bit identity of a C++ type: FNV-1a over the compiler's spelling of the type, so it
// is the same in every binary built by the same compiler.
template <class T>
constexpr unsigned __int128 type_identity_of() noexcept {
  constexpr std::string_view name = __PRETTY_FUNCTION__;
  constexpr unsigned __int128 prime = (static_cast<unsigned __int128>(1) << 88) + 0x13B;
  unsigned __int128 h = (static_cast<unsigned __int128>(0x6c62272e07bb0142ULL) << 64) | 0x62b821756295c58dULL;
  for (char c : name) {
    h ^= static_cast<unsigned char>(c);
    h *= prime;
  }
  return h;
}

namespace detail {
template <class T>
void release_object(void* object) noexcept {
  static_cast<T*>(object)->~T();
}
template <class T>
unsigned __int128 identity_of_object(const void*) noexcept {
  return type_identity_of<T>();
}
}  // namespace detail

// The operations table of T.
template <class T>
inline constexpr ObjectOps kObjectOpsOf{&detail::release_object<T>, sizeof(T), alignof(T),
                                        &detail::identity_of_object<T>};

// An owned boxed object (C++ side): destroyed through its table when dropped.
class AnyBox {
 public:
  AnyBox() noexcept : boxed_{nullptr, nullptr} {}
  AnyBox(const AnyBox&) = delete;
  AnyBox& operator=(const AnyBox&) = delete;
  AnyBox(AnyBox&& o) noexcept : boxed_(std::exchange(o.boxed_, BoxedObject{nullptr, nullptr})) {}
  AnyBox& operator=(AnyBox&& o) noexcept {
    if (this != &o) {
      destroy_boxed(boxed_);
      boxed_ = std::exchange(o.boxed_, BoxedObject{nullptr, nullptr});
    }
    return *this;
  }
  ~AnyBox() { destroy_boxed(boxed_); }

  // Boxes a T made from `args`.
  template <class T, class... A>
  static AnyBox make(A&&... args) {
    static_assert(std::is_nothrow_destructible_v<T>);
    void* storage = allocate(sizeof(T), alignof(T));
    try {
      ::new (storage) T(std::forward<A>(args)...);
    } catch (...) {
      std::free(storage);
      throw;
    }
    return adopt(BoxedObject{storage, &kObjectOpsOf<T>});
  }

  // Takes ownership of a boxed object.
  static AnyBox adopt(BoxedObject boxed) noexcept {
    AnyBox b;
    b.boxed_ = boxed;
    return b;
  }
  // Gives up ownership.
  BoxedObject release() && noexcept { return std::exchange(boxed_, BoxedObject{nullptr, nullptr}); }

  const BoxedObject& get() const noexcept { return boxed_; }
  explicit operator bool() const noexcept { return boxed_.object != nullptr; }

  // Storage for an object of this size and alignment, freeable with free.
  static void* allocate(std::size_t size, std::size_t align) noexcept {
    if (align <= alignof(std::max_align_t)) return cm_malloc(size);
    const std::size_t rounded = (size + align - 1) / align * align;
    void* p = std::aligned_alloc(align, rounded == 0 ? align : rounded);
    if (p == nullptr) cm_out_of_memory(rounded);
    return p;
  }

 private:
  BoxedObject boxed_;
};

// The object of a boxed object when it is a T (by type identity), else null.
template <class T>
T* downcast(const BoxedObject& boxed) noexcept {
  if (boxed.object == nullptr || boxed.ops == nullptr || boxed.ops->type_identity == nullptr) return nullptr;
  if (boxed.ops->type_identity(boxed.object) != type_identity_of<T>()) return nullptr;
  return static_cast<T*>(boxed.object);
}

// The operations of an object behind a SlicedType value. Nothing in the system calls `len`; the
// value model only copies such values and destroys the object through `base.release` (the object
// lives inside the block, so its storage goes with the block).
struct SlicedAccessOps {
  ObjectOps base;
  std::size_t (*len)(const void* object);
};

// ---- shared blocks -------------------------------------------------------------------------------

namespace block {

// The two counts at the start of every block. Plain words used through std::atomic_ref, so a block
// made by either deliverable is just memory with this layout.
struct Header {
  std::uint64_t strong;
  std::uint64_t weak;
};

// A raw list record: (capacity, pointer, length).
template <class T>
struct RawList {
  std::uint64_t capacity;
  T* ptr;
  std::uint64_t len;
};

struct alignas(16) Int128 {
  Header header;
  __int128 value;
};
struct alignas(16) UInt128 {
  Header header;
  unsigned __int128 value;
};
// Text bytes follow the header directly (no terminator); block size 16 + length, rounded up to 8.
struct Text {
  Header header;
  char* bytes() noexcept { return reinterpret_cast<char*>(this) + sizeof(Header); }
  const char* bytes() const noexcept { return reinterpret_cast<const char*>(this) + sizeof(Header); }
};
struct Complex32 {
  Header header;
  float re;
  float im;
};
struct Complex64 {
  Header header;
  double re;
  double im;
};
struct VecCmt {
  Header header;
  RawList<CmTypes> list;
};
struct Bytes {
  Header header;
  RawList<std::uint8_t> list;
};
struct Custom {
  Header header;
  RwLockWord lock;
  BoxedObject boxed;
};
struct VecAny {
  Header header;
  RwLockWord lock;
  RawList<BoxedObject> list;
};

static_assert(offsetof(Header, strong) == 0 && offsetof(Header, weak) == 8 && sizeof(Header) == 16);
static_assert(offsetof(Int128, value) == 16 && sizeof(Int128) == 32 && alignof(Int128) == 16);
static_assert(offsetof(UInt128, value) == 16 && sizeof(UInt128) == 32 && alignof(UInt128) == 16);
static_assert(offsetof(Complex32, re) == 16 && offsetof(Complex32, im) == 20 && sizeof(Complex32) == 24);
static_assert(offsetof(Complex64, re) == 16 && offsetof(Complex64, im) == 24 && sizeof(Complex64) == 32);
static_assert(offsetof(VecCmt, list) == 16 && offsetof(VecCmt, list.capacity) == 16 &&
              offsetof(VecCmt, list.ptr) == 24 && offsetof(VecCmt, list.len) == 32 && sizeof(VecCmt) == 40);
static_assert(offsetof(Bytes, list.capacity) == 16 && offsetof(Bytes, list.ptr) == 24 &&
              offsetof(Bytes, list.len) == 32 && sizeof(Bytes) == 40);
static_assert(offsetof(Custom, lock) == 16 && offsetof(Custom, boxed) == 24 && offsetof(Custom, boxed.object) == 24 &&
              offsetof(Custom, boxed.ops) == 32 && sizeof(Custom) == 40);
static_assert(offsetof(VecAny, lock) == 16 && offsetof(VecAny, list.capacity) == 24 &&
              offsetof(VecAny, list.ptr) == 32 && offsetof(VecAny, list.len) == 40 && sizeof(VecAny) == 48);
static_assert(sizeof(BoxedObject) == 16 && offsetof(BoxedObject, object) == 0 && offsetof(BoxedObject, ops) == 8);
static_assert(sizeof(RwLockWord) == 8 && alignof(RwLockWord) == 8);
static_assert(offsetof(ObjectOps, release) == 0 && offsetof(ObjectOps, size) == 8 && offsetof(ObjectOps, align) == 16 &&
              offsetof(ObjectOps, type_identity) == 24);
// malloc's alignment covers the 128-bit payloads.
static_assert(alignof(std::max_align_t) >= 16);
static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free);

// Size of a text block for a text of `len` bytes.
constexpr std::size_t text_size(std::size_t len) noexcept { return (sizeof(Header) + len + 7) / 8 * 8; }

// Offset of a SlicedType object inside its block.
constexpr std::size_t sliced_offset(std::size_t align) noexcept { return (sizeof(Header) + align - 1) / align * align; }

// A new block of `bytes` bytes, both counts 1, the rest zero.
inline void* allocate(std::size_t bytes) noexcept {
  void* p = cm_malloc(bytes);
  std::memset(p, 0, bytes);
  auto* h = static_cast<Header*>(p);
  h->strong = 1;
  h->weak = 1;
  return p;
}

// Takes one more strong reference. A count past the largest signed 64-bit value ends the process.
inline void retain(void* blk) noexcept {
  auto* h = static_cast<Header*>(blk);
  const std::uint64_t old = std::atomic_ref<std::uint64_t>(h->strong).fetch_add(1, std::memory_order_relaxed);
  if (old >= static_cast<std::uint64_t>(INT64_MAX)) std::abort();
}

// Drops one strong reference; true when it was the last one. The last holder then acquires (the
// load below), so every earlier use of the payload on other threads happens before its destruction.
// (A load rather than a fence: ThreadSanitizer follows loads, not fences.)
inline bool release_strong(void* blk) noexcept {
  std::atomic_ref<std::uint64_t> strong(static_cast<Header*>(blk)->strong);
  if (strong.fetch_sub(1, std::memory_order_release) != 1) return false;
  (void)strong.load(std::memory_order_acquire);
  return true;
}

// Drops the weak reference that the strong ones held together and frees the block when it was
// the last.
inline void release_weak(void* blk) noexcept {
  std::atomic_ref<std::uint64_t> weak(static_cast<Header*>(blk)->weak);
  if (weak.fetch_sub(1, std::memory_order_release) != 1) return;
  (void)weak.load(std::memory_order_acquire);
  std::free(blk);
}

inline std::uint64_t strong_count(const void* blk) noexcept {
  return std::atomic_ref<std::uint64_t>(const_cast<Header*>(static_cast<const Header*>(blk))->strong)
      .load(std::memory_order_relaxed);
}

}  // namespace block

// ---- an owned byte buffer ------------------------------------------------------------------------

// A byte list from malloc, owned; what a Bytes value is made around without copying and what can
// be taken back out of a Bytes value that has no other holder.
class ByteBuffer {
 public:
  ByteBuffer() noexcept = default;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ByteBuffer(ByteBuffer&& o) noexcept
      : ptr_(std::exchange(o.ptr_, nullptr)), len_(std::exchange(o.len_, 0)), cap_(std::exchange(o.cap_, 0)) {}
  ByteBuffer& operator=(ByteBuffer&& o) noexcept {
    if (this != &o) {
      reset();
      ptr_ = std::exchange(o.ptr_, nullptr);
      len_ = std::exchange(o.len_, 0);
      cap_ = std::exchange(o.cap_, 0);
    }
    return *this;
  }
  ~ByteBuffer() { reset(); }

  // A buffer of `capacity` bytes, length 0.
  static ByteBuffer with_capacity(std::size_t capacity) noexcept {
    ByteBuffer b;
    if (capacity > 0) {
      b.ptr_ = static_cast<std::uint8_t*>(cm_malloc(capacity));
      b.cap_ = capacity;
    }
    return b;
  }
  // A copy of `bytes`, capacity equal to length.
  static ByteBuffer copy_of(std::span<const std::uint8_t> bytes) noexcept {
    ByteBuffer b = with_capacity(bytes.size());
    if (!bytes.empty()) std::memcpy(b.ptr_, bytes.data(), bytes.size());
    b.len_ = bytes.size();
    return b;
  }
  // Takes ownership of a malloc'd list (capacity 0: owns nothing).
  static ByteBuffer adopt(block::RawList<std::uint8_t> list) noexcept {
    ByteBuffer b;
    if (list.capacity > 0) {
      b.ptr_ = list.ptr;
      b.cap_ = list.capacity;
      b.len_ = list.len;
    }
    return b;
  }
  // Gives up ownership.
  block::RawList<std::uint8_t> release() && noexcept {
    block::RawList<std::uint8_t> list{cap_, ptr_, len_};
    ptr_ = nullptr;
    len_ = cap_ = 0;
    return list;
  }

  std::uint8_t* data() noexcept { return ptr_; }
  const std::uint8_t* data() const noexcept { return ptr_; }
  std::size_t size() const noexcept { return len_; }
  std::size_t capacity() const noexcept { return cap_; }
  // Sets the length; at most the capacity (larger values are cut to it).
  void set_size(std::size_t n) noexcept { len_ = n < cap_ ? n : cap_; }
  std::span<std::uint8_t> span() noexcept { return {ptr_, len_}; }
  std::span<const std::uint8_t> span() const noexcept { return {ptr_, len_}; }

 private:
  void reset() noexcept {
    if (cap_ > 0) std::free(ptr_);
    ptr_ = nullptr;
    len_ = cap_ = 0;
  }

  std::uint8_t* ptr_ = nullptr;
  std::size_t len_ = 0;
  std::size_t cap_ = 0;
};

// ---- the value ------------------------------------------------------------------------------------

// The 24 bytes of a value, as named positions.
struct CmTypesRaw {
  std::uint8_t tag;      // 0
  std::uint8_t byte1;    // 1
  std::uint16_t half2;   // 2-3
  std::uint32_t word4;   // 4-7
  std::uint64_t quad8;   // 8-15
  std::uint64_t quad16;  // 16-23
};
static_assert(sizeof(CmTypesRaw) == 24 && alignof(CmTypesRaw) == 8);
static_assert(offsetof(CmTypesRaw, tag) == 0 && offsetof(CmTypesRaw, byte1) == 1 && offsetof(CmTypesRaw, half2) == 2 &&
              offsetof(CmTypesRaw, word4) == 4 && offsetof(CmTypesRaw, quad8) == 8 &&
              offsetof(CmTypesRaw, quad16) == 16);
static_assert(std::endian::native == std::endian::little);

namespace detail {
constexpr std::uint32_t tag_bit(CmTag tag) noexcept { return 1u << static_cast<std::uint8_t>(tag); }
// Tags whose payload is a shared block (pointer in bytes 8-15).
inline constexpr std::uint32_t kSharedTagMask =
    tag_bit(CmTag::I128) | tag_bit(CmTag::U128) | tag_bit(CmTag::String) | tag_bit(CmTag::Complex32) |
    tag_bit(CmTag::Complex64) | tag_bit(CmTag::VecCmt) | tag_bit(CmTag::Barrier) | tag_bit(CmTag::CustomType) |
    tag_bit(CmTag::SlicedType) | tag_bit(CmTag::VecAny) | tag_bit(CmTag::Bytes) | tag_bit(CmTag::AnyHeld);
constexpr bool is_shared_tag(std::uint8_t tag) noexcept { return tag < 32 && ((kSharedTagMask >> tag) & 1u) != 0; }
}  // namespace detail

// The value type. Copying shares the payload (one atomic increment, never an allocation); the
// destructor gives the reference back; a moved-from value is None.
class CmTypes {
 public:
  using Tag = CmTag;

  CmTypes() noexcept : r_{static_cast<std::uint8_t>(CmTag::None), 0, 0, 0, 0, 0} {}
  CmTypes(const CmTypes& o) noexcept : r_(o.r_) {
    if (detail::is_shared_tag(r_.tag) && r_.quad8 != 0) block::retain(block_ptr());
  }
  CmTypes(CmTypes&& o) noexcept : r_(o.r_) { o.r_ = none_raw(); }
  CmTypes& operator=(const CmTypes& o) noexcept {
    CmTypes copy(o);
    swap(copy);
    return *this;
  }
  CmTypes& operator=(CmTypes&& o) noexcept {
    CmTypes moved(std::move(o));
    swap(moved);
    return *this;
  }
  ~CmTypes() {
    if (detail::is_shared_tag(r_.tag)) release_shared();
  }
  void swap(CmTypes& o) noexcept { std::swap(r_, o.r_); }

  CmTypes clone() const noexcept { return *this; }

  // ---- makers (one per variant) -------------------------------------------------------------------
  static CmTypes Bool(bool v) noexcept {
    return inline_value(CmTag::Bool, [&](CmTypesRaw& r) { r.byte1 = v ? 1 : 0; });
  }
  static CmTypes I8(std::int8_t v) noexcept {
    return inline_value(CmTag::I8, [&](CmTypesRaw& r) { r.byte1 = static_cast<std::uint8_t>(v); });
  }
  static CmTypes I16(std::int16_t v) noexcept {
    return inline_value(CmTag::I16, [&](CmTypesRaw& r) { r.half2 = static_cast<std::uint16_t>(v); });
  }
  static CmTypes I32(std::int32_t v) noexcept {
    return inline_value(CmTag::I32, [&](CmTypesRaw& r) { r.word4 = static_cast<std::uint32_t>(v); });
  }
  static CmTypes I64(std::int64_t v) noexcept {
    return inline_value(CmTag::I64, [&](CmTypesRaw& r) { r.quad8 = static_cast<std::uint64_t>(v); });
  }
  static CmTypes U8(std::uint8_t v) noexcept {
    return inline_value(CmTag::U8, [&](CmTypesRaw& r) { r.byte1 = v; });
  }
  static CmTypes U16(std::uint16_t v) noexcept {
    return inline_value(CmTag::U16, [&](CmTypesRaw& r) { r.half2 = v; });
  }
  static CmTypes U32(std::uint32_t v) noexcept {
    return inline_value(CmTag::U32, [&](CmTypesRaw& r) { r.word4 = v; });
  }
  static CmTypes U64(std::uint64_t v) noexcept {
    return inline_value(CmTag::U64, [&](CmTypesRaw& r) { r.quad8 = v; });
  }
  static CmTypes F32(float v) noexcept {
    return inline_value(CmTag::F32, [&](CmTypesRaw& r) { r.word4 = std::bit_cast<std::uint32_t>(v); });
  }
  static CmTypes F64(double v) noexcept {
    return inline_value(CmTag::F64, [&](CmTypesRaw& r) { r.quad8 = std::bit_cast<std::uint64_t>(v); });
  }
  // A Unicode scalar value (not a surrogate, at most U+10FFFF).
  static CmTypes Char(char32_t v) noexcept {
    return inline_value(CmTag::Char, [&](CmTypesRaw& r) { r.word4 = static_cast<std::uint32_t>(v); });
  }
  static CmTypes Usize(std::size_t v) noexcept {
    return inline_value(CmTag::Usize, [&](CmTypesRaw& r) { r.quad8 = v; });
  }
  static CmTypes Isize(std::int64_t v) noexcept {
    return inline_value(CmTag::Isize, [&](CmTypesRaw& r) { r.quad8 = static_cast<std::uint64_t>(v); });
  }
  static CmTypes Ref(std::size_t v) noexcept {
    return inline_value(CmTag::Ref, [&](CmTypesRaw& r) { r.quad8 = v; });
  }
  static CmTypes Res(std::size_t v) noexcept {
    return inline_value(CmTag::Res, [&](CmTypesRaw& r) { r.quad8 = v; });
  }
  static CmTypes Dep(std::size_t v) noexcept {
    return inline_value(CmTag::Dep, [&](CmTypesRaw& r) { r.quad8 = v; });
  }
  static CmTypes None() noexcept { return CmTypes(); }
  static CmTypes Init() noexcept {
    return inline_value(CmTag::Init, [](CmTypesRaw&) {});
  }

  static CmTypes I128(__int128 v) noexcept;
  static CmTypes U128(unsigned __int128 v) noexcept;
  static CmTypes String(std::string_view text) noexcept;
  static CmTypes Barrier(std::string_view text) noexcept;
  static CmTypes Complex32(C32 v) noexcept;
  static CmTypes Complex64(C64 v) noexcept;
  // The elements move into one new buffer (capacity = length).
  static CmTypes VecCmt(std::vector<CmTypes> items) noexcept;
  // The object moves into a new lock-guarded block.
  static CmTypes CustomType(AnyBox object) noexcept;
  static CmTypes VecAny(std::vector<AnyBox> objects) noexcept;
  // Around an owned byte list, without copying it.
  static CmTypes Bytes(ByteBuffer bytes) noexcept;
  // A copy of `bytes` (capacity = length).
  static CmTypes Bytes(std::span<const std::uint8_t> bytes) noexcept;
  // An object with its SlicedAccess operations, placed inside the block.
  static CmTypes SlicedType(const SlicedAccessOps* ops, void (*place)(void* storage, void* context),
                            void* context) noexcept;
  template <class T>
  static CmTypes SlicedType(T object) noexcept;

  // The AnyHeld form of a CustomType value: one more reference to its block plus the address of
  // its boxed object, reachable without the lock. Any other value gives a plain copy.
  CmTypes held() const noexcept;

  // Adopts the 24 bytes of a value made elsewhere (with their reference), and the reverse.
  static CmTypes from_raw(const CmTypesRaw& raw) noexcept {
    CmTypes v;
    v.r_ = raw;
    return v;
  }
  CmTypesRaw into_raw() && noexcept { return std::exchange(r_, none_raw()); }
  const CmTypesRaw& raw() const noexcept { return r_; }

  // ---- reading ---------------------------------------------------------------------------------------
  CmTag tag() const noexcept { return static_cast<CmTag>(r_.tag); }
  bool is(CmTag t) const noexcept { return r_.tag == static_cast<std::uint8_t>(t); }
  bool is_none() const noexcept { return is(CmTag::None); }
  bool is_shared() const noexcept { return detail::is_shared_tag(r_.tag); }

  std::optional<bool> as_bool() const noexcept { return when(CmTag::Bool, r_.byte1 != 0); }
  std::optional<std::int8_t> as_i8() const noexcept { return when(CmTag::I8, static_cast<std::int8_t>(r_.byte1)); }
  std::optional<std::int16_t> as_i16() const noexcept { return when(CmTag::I16, static_cast<std::int16_t>(r_.half2)); }
  std::optional<std::int32_t> as_i32() const noexcept { return when(CmTag::I32, static_cast<std::int32_t>(r_.word4)); }
  std::optional<std::int64_t> as_i64() const noexcept { return when(CmTag::I64, static_cast<std::int64_t>(r_.quad8)); }
  std::optional<std::uint8_t> as_u8() const noexcept { return when(CmTag::U8, r_.byte1); }
  std::optional<std::uint16_t> as_u16() const noexcept { return when(CmTag::U16, r_.half2); }
  std::optional<std::uint32_t> as_u32() const noexcept { return when(CmTag::U32, r_.word4); }
  std::optional<std::uint64_t> as_u64() const noexcept { return when(CmTag::U64, r_.quad8); }
  std::optional<float> as_f32() const noexcept { return when(CmTag::F32, std::bit_cast<float>(r_.word4)); }
  std::optional<double> as_f64() const noexcept { return when(CmTag::F64, std::bit_cast<double>(r_.quad8)); }
  std::optional<char32_t> as_char() const noexcept { return when(CmTag::Char, static_cast<char32_t>(r_.word4)); }
  std::optional<std::size_t> as_usize() const noexcept { return when(CmTag::Usize, std::size_t{r_.quad8}); }
  std::optional<std::int64_t> as_isize() const noexcept {
    return when(CmTag::Isize, static_cast<std::int64_t>(r_.quad8));
  }
  std::optional<std::size_t> as_ref() const noexcept { return when(CmTag::Ref, std::size_t{r_.quad8}); }
  std::optional<std::size_t> as_res() const noexcept { return when(CmTag::Res, std::size_t{r_.quad8}); }
  std::optional<std::size_t> as_dep() const noexcept { return when(CmTag::Dep, std::size_t{r_.quad8}); }
  std::optional<__int128> as_i128() const noexcept;
  std::optional<unsigned __int128> as_u128() const noexcept;
  std::optional<C32> as_complex32() const noexcept;
  std::optional<C64> as_complex64() const noexcept;
  // The text of a String value (borrowed; valid while this value lives).
  std::optional<std::string_view> as_str() const noexcept;
  // The text of a Barrier value (borrowed).
  std::optional<std::string_view> as_barrier() const noexcept;
  // A copy of the text of a String value; absent for every other variant (Barrier included).
  std::optional<std::string> as_string() const;
  // The elements of a VecCmt value (borrowed).
  std::optional<std::span<const CmTypes>> as_list() const noexcept;
  // The bytes of a Bytes value (borrowed).
  std::optional<std::span<const std::uint8_t>> as_bytes() const noexcept;
  // The number of objects of a VecAny value, read under a shared hold of its lock.
  std::optional<std::size_t> vec_any_len() const noexcept;

  // The lock-guarded block of a CustomType or AnyHeld value, else null.
  block::Custom* custom_block() const noexcept {
    return is(CmTag::CustomType) || is(CmTag::AnyHeld) ? static_cast<block::Custom*>(block_ptr()) : nullptr;
  }
  // The boxed object an AnyHeld value designates (no lock needed), else null.
  BoxedObject* held_object() const noexcept {
    return is(CmTag::AnyHeld) ? reinterpret_cast<BoxedObject*>(static_cast<std::uintptr_t>(r_.quad16)) : nullptr;
  }
  // The VecAny block, else null.
  block::VecAny* vec_any_block() const noexcept {
    return is(CmTag::VecAny) ? static_cast<block::VecAny*>(block_ptr()) : nullptr;
  }
  // The operations of a SlicedType value's object, else null.
  const SlicedAccessOps* sliced_ops() const noexcept {
    return is(CmTag::SlicedType) ? reinterpret_cast<const SlicedAccessOps*>(static_cast<std::uintptr_t>(r_.quad16))
                                 : nullptr;
  }

  // Calls f(const BoxedObject&) with the object of a CustomType (under a shared hold of its lock)
  // or of an AnyHeld value (without the lock); false for every other variant.
  template <class F>
  bool with_object(F&& f) const {
    if (BoxedObject* held = held_object()) {
      f(static_cast<const BoxedObject&>(*held));
      return true;
    }
    if (!is(CmTag::CustomType)) return false;
    block::Custom* c = custom_block();
    c->lock.lock_shared();
    struct Unlock {
      RwLockWord& l;
      ~Unlock() { l.unlock_shared(); }
    } unlock{c->lock};
    f(static_cast<const BoxedObject&>(c->boxed));
    return true;
  }

  // The strong count of a shared payload's block (0 for an inline value). For tests and for
  // deciding whether a buffer can be taken back.
  std::uint64_t strong_count() const noexcept { return is_shared() ? block::strong_count(block_ptr()) : 0; }

  // The byte list of a Bytes value that has no other holder: taken out, and this value becomes
  // None. Otherwise absent, and the value is unchanged.
  std::optional<ByteBuffer> try_take_bytes() noexcept;

  // ---- comparison, text ------------------------------------------------------------------------------
  // Same variant and equal payloads: floats by IEEE comparison (NaN equals nothing, 0.0 equals
  // -0.0), lists element by element, Bytes sharing one block without a look at the bytes;
  // CustomType, SlicedType, VecAny and AnyHeld never, not even to a copy of themselves.
  bool eq(const CmTypes& o) const noexcept;
  friend bool operator==(const CmTypes& a, const CmTypes& b) noexcept { return a.eq(b); }

  // The debug form, e.g. I32(5), String("a\"b"), VecCmt([I32(1), I32(2)]), VecAny[3].
  void write_debug(std::string& out) const;

  // A node function that ignores its arguments and returns None.
  static NodeFunction default_pointer() noexcept;

 private:
  static constexpr CmTypesRaw none_raw() noexcept {
    return CmTypesRaw{static_cast<std::uint8_t>(CmTag::None), 0, 0, 0, 0, 0};
  }
  template <class F>
  static CmTypes inline_value(CmTag tag, F&& fill) noexcept {
    CmTypes v;
    v.r_.tag = static_cast<std::uint8_t>(tag);
    fill(v.r_);
    return v;
  }
  static CmTypes shared_value(CmTag tag, void* blk, std::uint64_t second = 0) noexcept {
    CmTypes v;
    v.r_.tag = static_cast<std::uint8_t>(tag);
    v.r_.quad8 = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(blk));
    v.r_.quad16 = second;
    return v;
  }
  template <class T>
  std::optional<T> when(CmTag t, T v) const noexcept {
    if (is(t)) return v;
    return std::nullopt;
  }
  void* block_ptr() const noexcept { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(r_.quad8)); }
  template <class B>
  B* block_as() const noexcept {
    return static_cast<B*>(block_ptr());
  }

  void release_shared() noexcept {
    void* blk = block_ptr();
    if (blk == nullptr) return;
    if (!block::release_strong(blk)) return;
    drop_payload();
    block::release_weak(blk);
  }
  // Destroys the payload of a block whose last strong reference went (the block itself stays).
  void drop_payload() noexcept;

  CmTypesRaw r_;
};

static_assert(sizeof(CmTypes) == 24 && alignof(CmTypes) == 8);
static_assert(std::is_standard_layout_v<CmTypes>);

// ---- inline parts that the boundary needs ----------------------------------------------------------

inline void CmTypes::drop_payload() noexcept {
  switch (tag()) {
    case CmTag::VecCmt: {
      auto* b = block_as<block::VecCmt>();
      for (std::uint64_t i = 0; i < b->list.len; ++i) b->list.ptr[i].~CmTypes();
      if (b->list.capacity > 0) std::free(b->list.ptr);
      break;
    }
    case CmTag::Bytes: {
      auto* b = block_as<block::Bytes>();
      if (b->list.capacity > 0) std::free(b->list.ptr);
      break;
    }
    case CmTag::CustomType: {
      auto* b = block_as<block::Custom>();
      destroy_boxed(b->boxed);
      break;
    }
    case CmTag::VecAny: {
      auto* b = block_as<block::VecAny>();
      for (std::uint64_t i = 0; i < b->list.len; ++i) destroy_boxed(b->list.ptr[i]);
      if (b->list.capacity > 0) std::free(b->list.ptr);
      break;
    }
    case CmTag::SlicedType: {
      const SlicedAccessOps* ops = sliced_ops();
      if (ops != nullptr && ops->base.release != nullptr) {
        ops->base.release(static_cast<char*>(block_ptr()) + block::sliced_offset(ops->base.align));
      }
      break;
    }
    case CmTag::AnyHeld: {
      // The block is a CustomType block: its object goes with it.
      auto* b = block_as<block::Custom>();
      destroy_boxed(b->boxed);
      break;
    }
    default:  // I128, U128, String, Barrier, Complex32, Complex64: plain bytes in the block
      break;
  }
}

template <class T>
CmTypes CmTypes::SlicedType(T object) noexcept {
  static_assert(std::is_nothrow_move_constructible_v<T> && std::is_nothrow_destructible_v<T>);
  static constexpr SlicedAccessOps ops{kObjectOpsOf<T>,
                                       [](const void* o) -> std::size_t { return static_cast<const T*>(o)->len(); }};
  return SlicedType(
      &ops, [](void* storage, void* ctx) { ::new (storage) T(std::move(*static_cast<T*>(ctx))); }, &object);
}

// ---- debug forms -------------------------------------------------------------------------------------

template <>
struct DebugForm<CmTypes> {
  static void write(std::string& out, const CmTypes& v) { v.write_debug(out); }
};

// C32(Complex { re: 1.5, im: -2.0 })
template <>
struct DebugForm<C32> {
  static void write(std::string& out, const C32& v);
};
template <>
struct DebugForm<C64> {
  static void write(std::string& out, const C64& v);
};

}  // namespace quarn_types
