// Attachment to the interpreter, callable handles and the conversion of values to Python objects.

#include <atomic>
#include <cstdio>
#include <mutex>
#include <new>
#include <vector>

#include <fmt/format.h>

#include "bridge.hpp"

namespace quarn_python_bridge {

namespace block = quarn_types::block;
using quarn_types::BoxedObject;
using quarn_types::kPyObjectBoxIdentity;
using quarn_types::ObjectOps;
using quarn_types::PyObjectBox;

// ---- attachment ----------------------------------------------------------------------------------

namespace {

// Bridge attachments held by this thread; nested `Attach` guards only raise it.
thread_local std::intptr_t attach_depth = 0;

// References released by threads that were not attached. The list is never destroyed: a handle
// may be released during process exit, after static destructors would have run.
constinit std::mutex deferred_mutex;
// Lets `release_deferred` skip the mutex when nothing is waiting, which is the common case.
constinit std::atomic<bool> deferred_pending{false};
// Allocated on the first deferral and never freed.
std::vector<PyObject*>* deferred_list = nullptr;  // guarded by deferred_mutex

void defer_release(PyObject* object) {
  std::lock_guard lock(deferred_mutex);
  if (deferred_list == nullptr) deferred_list = new std::vector<PyObject*>();
  deferred_list->push_back(object);
  // Release ordering, paired with the acquire load in `release_deferred`, makes the pushed pointer
  // visible to the thread that sees the flag.
  deferred_pending.store(true, std::memory_order_release);
}

// Gives back one reference: at once on an attached thread, else through the deferred list.
void release_reference(PyObject* object) {
  if (object == nullptr) return;
  // A positive depth means this thread holds the interpreter lock through the bridge, so
  // decrementing is allowed here; otherwise the reference waits for an attached thread.
  if (attach_depth > 0) {
    Py_DECREF(object);
  } else {
    defer_release(object);
  }
}

}  // namespace

std::intptr_t& attach_count() noexcept { return attach_depth; }

void release_deferred() {
  // A deferral that races with this check is picked up by a later attachment.
  if (!deferred_pending.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> taken;
  {
    std::lock_guard lock(deferred_mutex);
    // Swapping empties the shared list, so each deferred reference is released once.
    if (deferred_list != nullptr) taken.swap(*deferred_list);
    deferred_pending.store(false, std::memory_order_relaxed);
  }
  // Outside the mutex: a release may run Python code that releases further handles.
  for (PyObject* object : taken) Py_DECREF(object);
}

Attach::Attach() {
  // Only the outermost attachment on a thread takes the interpreter lock; inner ones count.
  if (attach_depth > 0) {
    ++attach_depth;
  } else {
    // Checked before `PyGILState_Ensure`, which needs an initialised interpreter.
    if (!Py_IsInitialized()) {
      fatal(
          "quarn-python-bridge: the Python interpreter is not initialised; the host must initialise it "
          "before calling any bridge function");
    }
    state_ = PyGILState_Ensure();
    took_lock_ = true;
    ++attach_depth;
  }
  // Runs on every attachment, nested ones included, once the lock is held.
  release_deferred();
}

Attach::~Attach() {
  // Only the guard that took the lock gives it back, with the state it got from Ensure.
  if (took_lock_) PyGILState_Release(state_);
  --attach_depth;
}

// ---- the Python object box -------------------------------------------------------------------------

namespace {

void release_box(void* object) noexcept {
  auto* box = static_cast<PyObjectBox*>(object);
  PyObject* held = static_cast<PyObject*>(box->object);
  // The box is emptied before the reference is given back, so it no longer points at a released
  // object.
  box->object = nullptr;
  try {
    release_reference(held);
  } catch (const std::bad_alloc&) {
    // Deferring may allocate when the list grows; that failure is reported as out of memory, since
    // this function is noexcept.
    quarn_types::cm_out_of_memory(sizeof(PyObject*));
  }
}

// Every Python box reports the same identity, whatever object it holds.
unsigned __int128 box_identity(const void*) noexcept { return kPyObjectBoxIdentity; }

constinit const ObjectOps kPyObjectBoxOps{&release_box, sizeof(PyObjectBox), alignof(PyObjectBox), &box_identity};

bool is_python_box(const BoxedObject& boxed) noexcept {
  // Each pointer is checked before `type_identity` is called, so a box with no identity function
  // simply does not match.
  return boxed.object != nullptr && boxed.ops != nullptr && boxed.ops->type_identity != nullptr &&
         boxed.ops->type_identity(boxed.object) == kPyObjectBoxIdentity;
}

PyRef new_ref_in(const BoxedObject& boxed) noexcept {
  auto* object = static_cast<PyObject*>(static_cast<const PyObjectBox*>(boxed.object)->object);
  // The caller gets its own reference; the box keeps its own.
  Py_INCREF(object);
  return PyRef(object);
}

// The object of a CustomType value's box, looked up under the block's shared lock. On a mismatch
// the standard-output line comes first, then the fatal error `what` + the type name.
PyRef lookup_custom(const CmTypes& value, std::string_view what) {
  block::Custom* blk = value.custom_block();
  // The shared lock is held while the box is read and its object gains a reference, so a
  // concurrent change to the block cannot swap it out in between.
  blk->lock.lock_shared();
  if (is_python_box(blk->boxed)) {
    PyRef object = new_ref_in(blk->boxed);
    blk->lock.unlock_shared();
    return object;
  }
  const std::string line = fmt::format("Downcast failed: Expected type '{}', but got type '\"{}\"'\n",
                                       quarn_types::kPyObjectBoxTypeName, quarn_types::kAnyBoxTypeName);
  std::fwrite(line.data(), 1, line.size(), stdout);
  // The lock is dropped before `fatal`, which either ends the process or throws.
  blk->lock.unlock_shared();
  fatal(fmt::format("{}{}", what, quarn_types::kPyObjectBoxTypeName));
}

// The object an AnyHeld value designates, without the lock.
PyRef lookup_held(const CmTypes& value, std::string_view what) {
  const BoxedObject* held = value.held_object();
  // A held value that is null or not a Python box is a fatal error.
  if (held != nullptr && is_python_box(*held)) return new_ref_in(*held);
  fatal(fmt::format("{}{}", what, quarn_types::kPyObjectBoxTypeName));
}

constexpr std::string_view kAnySlot = "py bridge: Any slot does not contain ";
constexpr std::string_view kCallableSlot = "py bridge: callable slot does not contain ";

}  // namespace

// The box takes over the PyRef's reference; `release_box`, the release function in the ops table,
// gives it back. The block's address is stored in `quad8`, the same field that `custom_block` and
// the other readers use.
CmTypes wrap_handle(PyRef object) {
  auto* box = static_cast<PyObjectBox*>(quarn_types::cm_malloc(sizeof(PyObjectBox)));
  box->object = object.release();
  auto* blk = static_cast<block::Custom*>(block::allocate(sizeof(block::Custom)));
  blk->boxed = BoxedObject{box, &kPyObjectBoxOps};
  CmTypesRaw raw{};
  raw.tag = static_cast<std::uint8_t>(CmTag::CustomType);
  raw.quad8 = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(blk));
  return CmTypes::from_raw(raw);
}

PyRef get_callable(const CmTypes& value) {
  if (value.is(CmTag::AnyHeld)) return lookup_held(value, kCallableSlot);
  if (value.is(CmTag::CustomType)) return lookup_custom(value, kCallableSlot);
  fatal(fmt::format("{}{}", kCallableSlot, quarn_types::kPyObjectBoxTypeName));
}

CmTypes new_bytes(const char* data, std::size_t size) {
  auto* blk = static_cast<block::Bytes*>(block::allocate(sizeof(block::Bytes)));
  // For size 0 no buffer is allocated and nothing is copied.
  if (size > 0) {
    auto* copy = static_cast<std::uint8_t*>(quarn_types::cm_malloc(size));
    std::memcpy(copy, data, size);
    // Length and capacity are both `size`; the block owns the copy.
    blk->list = {size, copy, size};
  }
  CmTypesRaw raw{};
  raw.tag = static_cast<std::uint8_t>(CmTag::Bytes);
  raw.quad8 = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(blk));
  return CmTypes::from_raw(raw);
}

// ---- values to Python ------------------------------------------------------------------------------

PyRef cm_to_py(const CmTypes& value) {
  const CmTypesRaw& r = value.raw();
  switch (value.tag()) {
    case CmTag::Bool: {
      // Python's True and False are shared objects, so a reference is added rather than a new
      // object made.
      PyObject* b = r.byte1 != 0 ? Py_True : Py_False;
      Py_INCREF(b);
      return PyRef(b);
    }
    // Signed kinds are sign-extended from their raw width; for example, I8 with byte 0xFF becomes
    // -1.
    case CmTag::I8: return PyRef(checked(PyLong_FromLong(static_cast<std::int8_t>(r.byte1))));
    case CmTag::I16: return PyRef(checked(PyLong_FromLong(static_cast<std::int16_t>(r.half2))));
    case CmTag::I32: return PyRef(checked(PyLong_FromLong(static_cast<std::int32_t>(r.word4))));
    case CmTag::I64:
    case CmTag::Isize: return PyRef(checked(PyLong_FromLong(static_cast<long>(static_cast<std::int64_t>(r.quad8)))));
    case CmTag::U8: return PyRef(checked(PyLong_FromLong(static_cast<long>(r.byte1))));
    case CmTag::U16: return PyRef(checked(PyLong_FromLong(static_cast<long>(r.half2))));
    case CmTag::U32: return PyRef(checked(PyLong_FromLong(static_cast<long>(r.word4))));
    case CmTag::U64:
    // 64-bit unsigned values go through the unsigned constructor, so values above the signed
    // maximum stay positive.
    case CmTag::Usize: return PyRef(checked(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(r.quad8))));
    // The stored bits are reinterpreted as a float and widened to a Python float, which is a
    // double.
    case CmTag::F32: return PyRef(checked(PyFloat_FromDouble(static_cast<double>(std::bit_cast<float>(r.word4)))));
    case CmTag::F64: return PyRef(checked(PyFloat_FromDouble(std::bit_cast<double>(r.quad8))));
    case CmTag::String: {
      const std::string_view text = text_of(value);
      return PyRef(checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()))));
    }
    case CmTag::None: Py_INCREF(Py_None); return PyRef(Py_None);
    // Handles convert to the Python object they hold, not to a wrapper.
    case CmTag::CustomType: return lookup_custom(value, kAnySlot);
    case CmTag::Bytes: {
      const ByteView bytes = bytes_of(value);
      return PyRef(checked(
          PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data), static_cast<Py_ssize_t>(bytes.size))));
    }
    case CmTag::AnyHeld: return lookup_held(value, kAnySlot);
    default: break;
  }
  // Kinds not listed above reach this point; the message carries the raw tag number.
  fatal(fmt::format("quarn-python-bridge: cannot convert CmTypes variant to Python (discriminant Discriminant({}))",
                    static_cast<unsigned>(r.tag)));
}

}  // namespace quarn_python_bridge
