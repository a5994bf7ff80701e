// Internals of the Python bridge library, shared by its source files. Nothing here is exported:
// the library's only public symbols are listed in exports.map.
//
// The library links no Python library. Every C-API function it calls resolves from the process
// that loads it (a program that embeds CPython, or the interpreter itself).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "quarn_types/cm_types.hpp"
#include "quarn_types/py_object_box.hpp"

// Marks the library's public entry points (everything else is hidden).
#define QUARN_BRIDGE_EXPORT __attribute__((visibility("default")))

namespace quarn_python_bridge {

using quarn_types::CmTag;
using quarn_types::CmTypes;
using quarn_types::CmTypesRaw;

// ---- fatal errors ------------------------------------------------------------------------------

// A fatal error raised while `FatalThrows` is active on the thread (the module entry, which must
// hand failures to the importer as a Python exception instead of ending the process).
struct ModuleEntryFatal {
  std::string message;
};

// Ends the process: flushes standard output, writes the message and a line end to standard
// error, exits with status 101. No exception leaves the library's C entry points, so nothing
// unwinds across them.
[[noreturn]] void die(std::string_view message) noexcept;

// A fatal error: ends the process (`die`), or throws ModuleEntryFatal inside the module entry.
[[noreturn]] void fatal(std::string message);

// Makes `fatal` throw on this thread for the guard's lifetime.
class FatalThrows {
 public:
  FatalThrows() noexcept;
  ~FatalThrows();
  FatalThrows(const FatalThrows&) = delete;
  FatalThrows& operator=(const FatalThrows&) = delete;

 private:
  bool previous_;
};

// The pending Python exception, taken (the error indicator is cleared), as "<qualified type
// name>: <str of the exception>". Without a pending exception, the system error that says so.
std::string take_python_error();

// A C-API constructor returned nothing: prints the pending Python error, then the fatal error
// "Python API call failed".
[[noreturn]] void python_api_failed();

// The object a C-API constructor returned; an empty result is `python_api_failed`.
inline PyObject* checked(PyObject* object) {
  if (object == nullptr) python_api_failed();
  return object;
}

// "<export>: index <i> out of range for <n> argument(s)" unless `index` < `count`.
void require_index(std::string_view export_name, std::size_t index, std::size_t count);

// ---- attachment to the interpreter -------------------------------------------------------------

// Attachments the calling thread holds through the bridge; above zero means the thread holds the
// interpreter lock on the bridge's account.
std::intptr_t& attach_count() noexcept;

// Releases the references that threads without the interpreter lock handed over. The caller is
// attached.
void release_deferred();

// One attachment for the duration of an export call: takes the interpreter lock unless the thread
// already holds it through the bridge, then releases deferred references. Python references that
// the call holds must be released before this guard goes (declare it first).
class Attach {
 public:
  Attach();
  ~Attach();
  Attach(const Attach&) = delete;
  Attach& operator=(const Attach&) = delete;

 private:
  bool took_lock_ = false;
  PyGILState_STATE state_{};
};

// One owned Python reference, released when dropped (the thread must be attached).
class PyRef {
 public:
  PyRef() noexcept = default;
  explicit PyRef(PyObject* owned) noexcept : object_(owned) {}
  PyRef(PyRef&& o) noexcept : object_(std::exchange(o.object_, nullptr)) {}
  PyRef& operator=(PyRef&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(object_);
      object_ = std::exchange(o.object_, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { Py_XDECREF(object_); }

  PyObject* get() const noexcept { return object_; }
  // Gives up ownership.
  PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  // A new reference to the object.
  PyObject* new_ref() const noexcept {
    Py_XINCREF(object_);
    return object_;
  }

 private:
  PyObject* object_ = nullptr;
};

// ---- values and handles ------------------------------------------------------------------------

// A new Python object for a value (borrowed). Kinds without a Python form are fatal errors.
PyRef cm_to_py(const CmTypes& value);

// A new reference to the Python object of a callable handle (CustomType or AnyHeld).
PyRef get_callable(const CmTypes& value);

// A new callable handle (CustomType) that takes over the owned reference.
CmTypes wrap_handle(PyRef object);

// The text of a String value (borrowed from the value).
inline std::string_view text_of(const CmTypes& value) noexcept {
  const CmTypesRaw& r = value.raw();
  const auto* blk = reinterpret_cast<const quarn_types::block::Text*>(static_cast<std::uintptr_t>(r.quad8));
  return {blk->bytes(), static_cast<std::size_t>(r.quad16)};
}

// The bytes of a Bytes value (borrowed from the value); null data when empty.
struct ByteView {
  const std::uint8_t* data;
  std::size_t size;
};
inline ByteView bytes_of(const CmTypes& value) noexcept {
  const auto* blk = reinterpret_cast<const quarn_types::block::Bytes*>(static_cast<std::uintptr_t>(value.raw().quad8));
  const std::size_t n = static_cast<std::size_t>(blk->list.len);
  return {n == 0 ? nullptr : blk->list.ptr, n};
}

// A new Bytes value holding a copy of `size` bytes (capacity equal to length).
CmTypes new_bytes(const char* data, std::size_t size);

}  // namespace quarn_python_bridge
