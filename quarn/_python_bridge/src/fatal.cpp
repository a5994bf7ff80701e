// Fatal errors of the bridge and the text of Python errors.

#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include <fmt/format.h>

#include "bridge.hpp"

namespace quarn_python_bridge {

namespace {
// Thread-local, so one thread's `FatalThrows` guard never makes `fatal` throw on another thread.
thread_local bool fatal_throws = false;
}  // namespace

void die(std::string_view message) noexcept {
  // Flushing standard output first keeps earlier output ahead of the error line.
  std::fflush(stdout);
  // One write keeps the line whole when several threads fail at once.
  std::string line;
  // Building the line may run out of memory; `die` is noexcept, so the failure is caught and the
  // message is written in two pieces instead.
  try {
    line.reserve(message.size() + 1);
    line.append(message);
    line.push_back('\n');
  } catch (const std::bad_alloc&) {
    line.clear();
  }
  if (line.empty()) {
    (void)!::write(STDERR_FILENO, message.data(), message.size());
    (void)!::write(STDERR_FILENO, "\n", 1);
  } else {
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  }
  std::fflush(stderr);
  // `_Exit` ends the process without running exit handlers or static destructors.
  std::_Exit(101);
}

void fatal(std::string message) {
  // The message is moved into the exception; otherwise it is passed on to `die`.
  if (fatal_throws) throw ModuleEntryFatal{std::move(message)};
  die(message);
}

// The previous state is saved so that nested guards restore it in reverse order.
FatalThrows::FatalThrows() noexcept : previous_(fatal_throws) { fatal_throws = true; }
FatalThrows::~FatalThrows() { fatal_throws = previous_; }

namespace {

// The UTF-8 text of a str object, or nothing (the error indicator cleared).
bool utf8_of(PyObject* str, std::string& out) {
  // A null str means the call that produced it failed, so its pending error is discarded.
  if (str == nullptr) {
    PyErr_Clear();
    return false;
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(str, &size);
  if (text == nullptr) {
    PyErr_Clear();
    return false;
  }
  out.assign(text, static_cast<std::size_t>(size));
  return true;
}

}  // namespace

std::string take_python_error() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // Fetching clears the error indicator; the three references become owned here.
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return "SystemError: attempted to fetch exception but none was set";
  // Normalising turns `value` into an exception instance, so its str() is the usual exception
  // text.
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef type_ref(type), value_ref(value), traceback_ref(traceback);

  std::string name;
  {
    PyRef qualname(PyObject_GetAttrString(type, "__qualname__"));
    if (!utf8_of(qualname.get(), name)) {
      // Falls back to the type's C name when `__qualname__` is missing or not text.
      name = PyType_Check(type) ? reinterpret_cast<PyTypeObject*>(type)->tp_name : "<unknown exception type>";
    }
  }
  std::string text;
  {
    PyRef str(value == nullptr ? nullptr : PyObject_Str(value));
    if (!utf8_of(str.get(), text)) text = "<exception str() failed>";
  }
  return name + ": " + text;
}

void python_api_failed() {
  // Prints the pending error and clears it before the fatal error ends the call.
  PyErr_Print();
  fatal("Python API call failed");
}

void require_index(std::string_view export_name, std::size_t index, std::size_t count) {
  if (index < count) return;
  fatal(fmt::format("{}: index {} out of range for {} argument(s)", export_name, index, count));
}

}  // namespace quarn_python_bridge
