// The bridge's node functions: import Python callables and call them with values of the shared
// value type. Every export has the node-function shape (borrowed arguments, a new value out) and
// C linkage; a failure ends the process with a fatal error, nothing is returned as an error value.

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include <fmt/format.h>

#include "bridge.hpp"
#include "quarn_types/utf8.hpp"

namespace quarn_python_bridge {

namespace {

// Once per process: the banner on standard error (first callers wait until it is written).
std::once_flag BRIDGE_INIT;

// Walks one decoded sequence at a time; an empty text counts as valid.
bool is_utf8(std::string_view text) noexcept {
  while (!text.empty()) {
    const quarn_types::Utf8Step step = quarn_types::decode_utf8(text);
    if (!step.valid) return false;
    text.remove_prefix(step.length);
  }
  return true;
}

void ensure_logged() {
  // Concurrent first callers wait until the banner is written, so it appears once and before any
  // bridge work.
  std::call_once(BRIDGE_INIT, [] {
    std::string text;
    const char* requested = std::getenv("QUARN_PY_SUBINTERPRETERS");
    // Only the presence of the variable matters, and only when it is valid UTF-8; its value is not
    // otherwise read.
    if (requested != nullptr && is_utf8(requested)) {
      text +=
          "quarn-python-bridge: QUARN_PY_SUBINTERPRETERS requested but not yet implemented; falling back to tier 1\n";
    }
    text +=
        "quarn-python-bridge: tier 1 \u2014 standard GIL (NumPy/BLAS ops release GIL; use python3.13t for tier 3)\n";
    // One write keeps the banner's lines together.
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  });
}

bool is_handle(const CmTypes& value) noexcept { return value.is(CmTag::CustomType) || value.is(CmTag::AnyHeld); }

void require_handle(const CmTypes& value, std::string_view export_name) {
  if (!is_handle(value)) fatal(fmt::format("{}: args[0] must be CmTypes::Any (callable handle)", export_name));
}

// Builds a Python str from bytes that may contain NULs, since the length is passed.
PyRef new_str(std::string_view text) {
  return PyRef(checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()))));
}

// The converted values of args[first..], None values skipped, in order.
std::vector<PyRef> convert_rest(const CmTypes* args, std::size_t first, std::size_t count) {
  std::vector<PyRef> converted;
  for (std::size_t i = first; i < count; ++i) {
    if (args[i].is_none()) continue;
    if (converted.empty()) converted.reserve(4);
    converted.push_back(cm_to_py(args[i]));
  }
  return converted;
}

// Runs an export's body. Fatal errors end the process where they arise; only exhausted memory
// surfaces here, as an exception of the standard library.
template <class F>
CmTypes guarded(F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    static constexpr char kMessage[] = "quarn-python-bridge: memory allocation failed\n";
    std::fwrite(kMessage, 1, sizeof kMessage - 1, stderr);
    std::abort();
  } catch (const ModuleEntryFatal& e) {
    // A `ModuleEntryFatal` ends the process in the same way as a direct fatal error.
    die(e.message);
  }
}

}  // namespace

}  // namespace quarn_python_bridge

using namespace quarn_python_bridge;

extern "C" {

QUARN_BRIDGE_EXPORT CmTypes py_load_callable_cm(const CmTypes* args, std::size_t count) noexcept {
  return guarded([&] {
    ensure_logged();
    // Each index is checked before `args` is read, so a short argument list fails by name.
    require_index("py_load_callable", 0, count);
    if (!args[0].is(CmTag::String)) fatal("py_load_callable: args[0] must be String (module name)");
    require_index("py_load_callable", 1, count);
    if (!args[1].is(CmTag::String)) fatal("py_load_callable: args[1] must be String (function name)");

    // Held for the duration of the call.
    const CmTypes module_name = args[0];
    const CmTypes attribute_name = args[1];
    // These views borrow from the local copies, which outlive every use below.
    const std::string_view module_text = text_of(module_name);
    const std::string_view attribute_text = text_of(attribute_name);

    // The guard is declared before every PyRef, so all references are released while the thread is
    // still attached.
    const Attach attach;
    PyRef module;
    {
      // The name object is scoped so it is released right after the import.
      const PyRef name = new_str(module_text);
      module = PyRef(PyImport_Import(name.get()));
    }
    if (module.get() == nullptr) {
      // `take_python_error` clears the import error while building the message.
      fatal(fmt::format("py_load_callable: cannot import module '{}': {}", module_text, take_python_error()));
    }
    PyRef attribute;
    {
      const PyRef name = new_str(attribute_text);
      attribute = PyRef(PyObject_GetAttr(module.get(), name.get()));
    }
    if (attribute.get() == nullptr) {
      fatal(fmt::format("py_load_callable: '{}' not found in module '{}': {}", attribute_text, module_text,
                        take_python_error()));
    }
    // Any attribute is wrapped, callable or not; only a later call reveals whether it can be
    // called.
    return wrap_handle(std::move(attribute));
  });
}

QUARN_BRIDGE_EXPORT CmTypes py_call_any_cm(const CmTypes* args, std::size_t count) noexcept {
  return guarded([&] {
    require_index("py_call_any", 0, count);
    require_handle(args[0], "py_call_any");

    const Attach attach;
    // The handle and the arguments are converted only after attaching, because both create Python
    // references.
    const PyRef callable = get_callable(args[0]);
    const std::vector<PyRef> converted = convert_rest(args, 1, count);
    PyRef result;
    {
      // `PyTuple_SET_ITEM` steals a reference, so each element gets a new one while the vector
      // keeps its own.
      const PyRef tuple(checked(PyTuple_New(static_cast<Py_ssize_t>(converted.size()))));
      for (std::size_t i = 0; i < converted.size(); ++i) {
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), converted[i].new_ref());
      }
      // The call has positional arguments only, with no keywords.
      result = PyRef(PyObject_Call(callable.get(), tuple.get(), nullptr));
    }
    if (result.get() == nullptr) fatal("py_call_any: call failed: " + take_python_error());
    // Any result, numbers included, comes back as a handle rather than a converted value.
    return wrap_handle(std::move(result));
  });
}

QUARN_BRIDGE_EXPORT CmTypes py_call_void_cm(const CmTypes* args, std::size_t count) noexcept {
  return guarded([&] {
    // Calls `callable(first, [rest...])`. For example, [h, 5, 6, None, 7] calls it with 5 and [6,
    // 7]; the first argument is passed even when it is None.
    if (count < 2) fatal("py_call_void: need at least 2 args (callable, first_arg)");
    require_handle(args[0], "py_call_void");

    const Attach attach;
    const PyRef callable = get_callable(args[0]);
    PyRef first = cm_to_py(args[1]);
    const std::vector<PyRef> rest = convert_rest(args, 2, count);
    PyRef list(checked(PyList_New(static_cast<Py_ssize_t>(rest.size()))));
    for (std::size_t i = 0; i < rest.size(); ++i) {
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), rest[i].new_ref());
    }
    PyRef result;
    {
      const PyRef tuple(checked(PyTuple_New(2)));
      // `release` hands each reference to the tuple, which takes ownership of it.
      PyTuple_SET_ITEM(tuple.get(), 0, first.release());
      PyTuple_SET_ITEM(tuple.get(), 1, list.release());
      result = PyRef(PyObject_Call(callable.get(), tuple.get(), nullptr));
    }
    if (result.get() == nullptr) fatal("py_call_void: call failed: " + take_python_error());
    // The call's result is dropped; only success is reported.
    return CmTypes::None();
  });
}

QUARN_BRIDGE_EXPORT CmTypes py_call_bytes_cm(const CmTypes* args, std::size_t count) noexcept {
  return guarded([&] {
    require_index("py_call_bytes", 0, count);
    require_handle(args[0], "py_call_bytes");
    require_index("py_call_bytes", 1, count);
    // Calls `callable(bytes, str)` with exactly two arguments; later arguments are ignored.
    if (!args[1].is(CmTag::Bytes)) fatal("py_call_bytes: args[1] must be CmTypes::Bytes");
    require_index("py_call_bytes", 2, count);
    if (!args[2].is(CmTag::String)) fatal("py_call_bytes: args[2] must be CmTypes::String (metadata)");

    // Held for the duration of the call.
    const CmTypes payload = args[1];
    const CmTypes metadata = args[2];

    const Attach attach;
    const PyRef callable = get_callable(args[0]);
    PyRef result;
    {
      const ByteView bytes = bytes_of(payload);
      PyRef py_bytes(checked(
          PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data), static_cast<Py_ssize_t>(bytes.size))));
      PyRef py_meta = new_str(text_of(metadata));
      const PyRef tuple(checked(PyTuple_New(2)));
      PyTuple_SET_ITEM(tuple.get(), 0, py_bytes.release());
      PyTuple_SET_ITEM(tuple.get(), 1, py_meta.release());
      result = PyRef(PyObject_Call(callable.get(), tuple.get(), nullptr));
    }
    if (result.get() == nullptr) fatal("py_call_bytes: call failed: " + take_python_error());
    // Only an exact or derived bytes object is accepted; bytearray and other buffers fail here.
    if (!PyBytes_Check(result.get())) fatal("py_call_bytes: function must return bytes");
    const char* data = PyBytes_AsString(result.get());
    const Py_ssize_t size = PyBytes_Size(result.get());
    // The bytes are copied into a new value before `result`, which owns `data`, is released.
    return new_bytes(data, static_cast<std::size_t>(size));
  });
}

}  // extern "C"
