// The version words and the Python module entry of the bridge library.
//
// The library has two ways in: a program that embeds Python opens it by path and reads the Python
// version it was built for; the import machinery imports it as the module `quarn_python_bridge`,
// which has no members.

#include <atomic>
#include <cstdint>

#include <fmt/format.h>

#include "bridge.hpp"

namespace quarn_python_bridge {

namespace {

#ifdef Py_GIL_DISABLED
constexpr std::uint32_t kFreeThreaded = 1;
#else
constexpr std::uint32_t kFreeThreaded = 0;
#endif

constexpr std::uint32_t kPythonVersionWord = (static_cast<std::uint32_t>(PY_MAJOR_VERSION) << 24) |
                                             (static_cast<std::uint32_t>(PY_MINOR_VERSION) << 16) |
                                             (kFreeThreaded << 15);
static_assert(PY_MAJOR_VERSION == 3 && PY_MINOR_VERSION == 10, "the bridge is built against CPython 3.10");
static_assert(kPythonVersionWord == 0x030A0000u);

// Revision of the node-function calling shape and of the value layout.
constexpr std::uint32_t kNodeAbiVersion = 3;

// The API version that PyModule_Create2 is given.
constexpr int kModuleApiVersion = 1013;

constexpr const char* kModuleDoc =
    "Python import entry point (`import quarn._lib.quarn_python_bridge`).\n"
    "\n"
    "The bridge is normally opened by the embedding program (by path, as its --dylib) rather than "
    "imported from Python; the packaging installs the library as an importable extension module so "
    "that it can also be found through the import system. The module declares itself usable without "
    "the GIL, so that a direct import on a free-threaded interpreter of version 3.13 or later does not "
    "switch the GIL back on; this is sound because the bridge keeps no mutable statics: its shared "
    "state is a once-flag and per-value lock-guarded handles owned by the runtime.";

// One definition per process, with the interpreter of its first creation and the module object.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "quarn_python_bridge",  // m_name
    kModuleDoc,             // m_doc
    0,                      // m_size
    nullptr,                // m_methods
    nullptr,                // m_slots
    nullptr,                // m_traverse
    nullptr,                // m_clear
    nullptr,                // m_free
};
constexpr std::int64_t kNoInterpreter = -1;
constinit std::atomic<std::int64_t> first_interpreter{kNoInterpreter};
constinit std::atomic<PyObject*> module_object{nullptr};

// The exception type of fatal errors raised inside the module entry (made on first use).
PyObject* entry_error_type = nullptr;

void set_entry_error(const std::string& message) {
  if (entry_error_type == nullptr) {
    entry_error_type = PyErr_NewException("quarn_python_bridge.BridgeFatalError", nullptr, nullptr);
    if (entry_error_type == nullptr) PyErr_Clear();
  }
  PyErr_SetString(entry_error_type != nullptr ? entry_error_type : PyExc_SystemError, message.c_str());
}

// Takes the pending Python error (a system error when none is pending) and hands it back to the
// interpreter.
void restore_pending_error() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    PyErr_Fetch(&type, &value, &traceback);
  }
  PyErr_Restore(type, value, traceback);
}

PyObject* create_module() {
  PyInterpreterState* interpreter = PyInterpreterState_Get();
  const std::int64_t id = interpreter == nullptr ? -1 : PyInterpreterState_GetID(interpreter);
  if (id < 0) {
    restore_pending_error();
    return nullptr;
  }
  std::int64_t recorded = kNoInterpreter;
  if (!first_interpreter.compare_exchange_strong(recorded, id, std::memory_order_acq_rel) && recorded != id) {
    PyErr_SetString(PyExc_ImportError,
                    fmt::format("quarn_python_bridge does not support sub-interpreters: it was first imported "
                                "in interpreter {}, not in interpreter {}",
                                recorded, id)
                        .c_str());
    return nullptr;
  }
  // Imports run with the interpreter lock held, so the module is created once.
  if (PyObject* existing = module_object.load(std::memory_order_acquire)) {
    Py_INCREF(existing);
    return existing;
  }
  PyObject* created = PyModule_Create2(&module_def, kModuleApiVersion);
  if (created == nullptr) {
    restore_pending_error();
    return nullptr;
  }
  // The module body adds no attribute. The definition keeps one reference for later imports.
  module_object.store(created, std::memory_order_release);
  Py_INCREF(created);
  return created;
}

}  // namespace

}  // namespace quarn_python_bridge

using namespace quarn_python_bridge;

extern "C" {

QUARN_BRIDGE_EXPORT std::uint32_t quarn_python_bridge_abi() noexcept { return kPythonVersionWord; }

QUARN_BRIDGE_EXPORT std::uint32_t quarn_abi_version() noexcept { return kNodeAbiVersion; }

QUARN_BRIDGE_EXPORT PyObject* PyInit_quarn_python_bridge() noexcept {
  // The importer holds the interpreter lock: this thread counts as attached meanwhile.
  ++attach_count();
  struct Leave {
    ~Leave() { --attach_count(); }
  } leave;
  const FatalThrows throws;
  try {
    release_deferred();
    return create_module();
  } catch (const ModuleEntryFatal& e) {
    set_entry_error(e.message);
    return nullptr;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  }
}

}  // extern "C"
