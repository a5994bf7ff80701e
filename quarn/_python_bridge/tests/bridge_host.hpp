#pragma once
// Test host for the bridge library: loads the built library by path, starts an embedded CPython
// 3.10 the way the program does (no signal handlers, the interpreter lock released at once), and
// writes the Python modules the tests call into a temporary directory on its import path.
//
// Each test program includes this header from its one source file.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <quarn_testing/temp_dir.hpp>

#include "quarn_types/cm_types.hpp"
#include "quarn_types/py_object_box.hpp"

namespace bridge_test {

using quarn_types::CmTag;
using quarn_types::CmTypes;
using quarn_types::NodeFunction;

inline constexpr std::string_view kBridgePath = QUARN_BRIDGE_PATH;
inline constexpr std::string_view kSanitizer = QUARN_SANITIZER_NAME;
inline constexpr std::string_view kTierLine =
    "quarn-python-bridge: tier 1 \u2014 standard GIL (NumPy/BLAS ops release GIL; use python3.13t for tier 3)\n";
inline constexpr std::string_view kSubinterpretersLine =
    "quarn-python-bridge: QUARN_PY_SUBINTERPRETERS requested but not yet implemented; falling back to tier 1\n";

// ---- the library ---------------------------------------------------------------------------------

struct Bridge {
  void* library;
  NodeFunction load;
  NodeFunction call_any;
  NodeFunction call_void;
  NodeFunction call_bytes;
  std::uint32_t (*python_abi)();
  std::uint32_t (*abi_version)();
};

inline const Bridge& bridge() {
  static const Bridge loaded = [] {
    Bridge b{};
    b.library = ::dlopen(std::string(kBridgePath).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (b.library == nullptr) {
      std::fprintf(stderr, "cannot load the bridge: %s\n", ::dlerror());
      std::abort();
    }
    auto sym = [&](const char* name) {
      void* p = ::dlsym(b.library, name);
      if (p == nullptr) {
        std::fprintf(stderr, "the bridge lacks %s\n", name);
        std::abort();
      }
      return p;
    };
    b.load = reinterpret_cast<NodeFunction>(sym("py_load_callable_cm"));
    b.call_any = reinterpret_cast<NodeFunction>(sym("py_call_any_cm"));
    b.call_void = reinterpret_cast<NodeFunction>(sym("py_call_void_cm"));
    b.call_bytes = reinterpret_cast<NodeFunction>(sym("py_call_bytes_cm"));
    b.python_abi = reinterpret_cast<std::uint32_t (*)()>(sym("quarn_python_bridge_abi"));
    b.abi_version = reinterpret_cast<std::uint32_t (*)()>(sym("quarn_abi_version"));
    return b;
  }();
  return loaded;
}

inline CmTypes call(NodeFunction f, const std::vector<CmTypes>& args) { return f(args.data(), args.size()); }

// ---- the Python modules the tests call -------------------------------------------------------------

inline constexpr std::string_view kProbeModule = R"PY(
calls = []
MARKER = "marker"

def record(*args):
    calls.append(args)
    return args

def describe(*args):
    return " ".join(type(a).__name__ + ":" + repr(a) for a in args)

def record_void(first, rest):
    calls.append((first, rest))
    return "ignored"

def returns_none(*args):
    return None

def echo_bytes(payload, meta):
    return payload + meta.encode()

class BytesChild(bytes):
    pass

def returns_bytes_subclass(payload, meta):
    return BytesChild(b"sub:" + payload)

def returns_bytearray(payload, meta):
    return bytearray(payload)

def returns_str(payload, meta):
    return "not bytes"

def returns_empty_bytes(payload, meta):
    return b""

def fail(*args):
    raise ValueError("boom")

class Outer:
    class InnerError(Exception):
        pass

def fail_nested(*args):
    raise Outer.InnerError("nested failure")

class BadStr(Exception):
    def __str__(self):
        raise RuntimeError("no text")

def fail_bad_str(*args):
    raise BadStr()

class Tracked:
    alive = 0
    def __init__(self):
        Tracked.alive += 1
    def __del__(self):
        Tracked.alive -= 1

def make_tracked(*args):
    return Tracked()

def alive():
    return Tracked.alive

counter = 0

def bump(first, rest):
    global counter
    counter += 1

def add(a, b):
    return a + b
)PY";

inline constexpr std::string_view kBrokenModule = R"PY(
raise RuntimeError("broken on purpose")
)PY";

// The directory of the test modules. A process started by a death test inherits it through the
// environment; the first process makes it and removes it when it ends normally.
inline const std::filesystem::path& module_dir() {
  static std::unique_ptr<quarn_testing::TempDir> owned;
  static const std::filesystem::path dir = [] {
    if (const char* inherited = std::getenv("QUARN_BRIDGE_TEST_MODULES")) return std::filesystem::path(inherited);
    owned = std::make_unique<quarn_testing::TempDir>("quarn-bridge-test");
    std::ofstream(owned->path() / "bridge_probe.py") << kProbeModule;
    std::ofstream(owned->path() / "bridge_broken.py") << kBrokenModule;
    ::setenv("QUARN_BRIDGE_TEST_MODULES", owned->path().c_str(), 1);
    return owned->path();
  }();
  return dir;
}

// ---- the embedded interpreter --------------------------------------------------------------------

// Starts the interpreter once per process and releases its lock, as the program does.
inline void start_python() {
  static const bool started = [] {
    const std::string dir = module_dir().string();
    // Under AddressSanitizer the interpreter allocates with malloc, so that the bridge's use of
    // Python objects is checked too.
    if (kSanitizer == "address") ::setenv("PYTHONMALLOC", "malloc", 1);
    ::setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
    Py_InitializeEx(0);
    PyObject* sys_path = PySys_GetObject("path");
    PyObject* entry = PyUnicode_FromString(dir.c_str());
    PyList_Insert(sys_path, 0, entry);
    Py_DECREF(entry);
    (void)PyEval_SaveThread();
    return true;
  }();
  (void)started;
}

// Holds the interpreter lock for the host's own look at Python objects (not a bridge call).
class Gil {
 public:
  Gil() : state_(PyGILState_Ensure()) {}
  ~Gil() { PyGILState_Release(state_); }
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;

 private:
  PyGILState_STATE state_;
};

// The Python object a callable handle holds (borrowed), null when the value is no handle.
inline PyObject* object_in(const CmTypes& handle) {
  PyObject* found = nullptr;
  handle.with_object([&](const quarn_types::BoxedObject& boxed) {
    if (auto* box = quarn_types::downcast<quarn_types::PyObjectBox>(boxed)) found = static_cast<PyObject*>(box->object);
  });
  return found;
}

inline std::string utf8(PyObject* str) {
  if (str == nullptr) {
    PyErr_Print();
    return "<error>";
  }
  Py_ssize_t n = 0;
  const char* text = PyUnicode_AsUTF8AndSize(str, &n);
  return text == nullptr ? "<error>" : std::string(text, static_cast<std::size_t>(n));
}

// repr() of the object in a handle.
inline std::string repr_of(const CmTypes& handle) {
  Gil gil;
  PyObject* object = object_in(handle);
  if (object == nullptr) return "<no python object>";
  PyObject* r = PyObject_Repr(object);
  std::string text = utf8(r);
  Py_XDECREF(r);
  return text;
}

// The text of a handle that holds a str.
inline std::string str_of(const CmTypes& handle) {
  Gil gil;
  PyObject* object = object_in(handle);
  if (object == nullptr || !PyUnicode_Check(object)) return "<not a str>";
  return utf8(object);
}

// repr() of a Python expression evaluated in the probe module's namespace (not a bridge call).
inline std::string eval_repr(const char* expression) {
  Gil gil;
  PyObject* module = PyImport_ImportModule("bridge_probe");
  if (module == nullptr) {
    PyErr_Print();
    return "<no module>";
  }
  PyObject* globals = PyModule_GetDict(module);
  PyObject* result = PyRun_String(expression, Py_eval_input, globals, globals);
  std::string text = "<error>";
  if (result != nullptr) {
    PyObject* r = PyObject_Repr(result);
    text = utf8(r);
    Py_XDECREF(r);
    Py_DECREF(result);
  } else {
    PyErr_Print();
  }
  Py_DECREF(module);
  return text;
}

// Runs Python statements in the probe module's namespace.
inline void exec_in_probe(const char* statements) {
  Gil gil;
  PyObject* module = PyImport_ImportModule("bridge_probe");
  ASSERT_NE(module, nullptr);
  PyObject* globals = PyModule_GetDict(module);
  PyObject* result = PyRun_String(statements, Py_file_input, globals, globals);
  if (result == nullptr) PyErr_Print();
  Py_XDECREF(result);
  Py_DECREF(module);
}

// A handle to bridge_probe.<name>, made by the bridge.
inline CmTypes load_probe(std::string_view name) {
  return call(bridge().load, {CmTypes::String("bridge_probe"), CmTypes::String(name)});
}

// A boxed object that is not a Python object box.
struct NotPython {
  int value;
};

// Death tests run in a fresh process started from the test program, so that process-wide state
// (the interpreter, the banner's once-flag) starts over.
inline void use_fresh_processes_for_death_tests() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

}  // namespace bridge_test

// The embedded interpreter keeps allocations until the process ends; only those are not reported.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() { return "leak:libpython3.10.so\n"; }
#endif
