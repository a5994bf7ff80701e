# CPython 3.10 with its shared library. The prefix comes from the cache variable
# QUARN_PYTHON_PREFIX, by default from pyenv (`pyenv prefix 3.10.13`).
if(NOT QUARN_PYTHON_PREFIX)
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/python-prefix
    OUTPUT_VARIABLE _py_prefix OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _py_rc)
  if(_py_rc EQUAL 0)
    set(_py_default "${_py_prefix}")
  else()
    set(_py_default "")
  endif()
  set(QUARN_PYTHON_PREFIX "${_py_default}" CACHE PATH "Prefix of a CPython 3.10 with libpython3.10.so" FORCE)
endif()

set(_py_lib "${QUARN_PYTHON_PREFIX}/lib/libpython3.10.so")
set(_py_inc "${QUARN_PYTHON_PREFIX}/include/python3.10")
if(NOT QUARN_PYTHON_PREFIX OR NOT EXISTS "${_py_lib}" OR NOT EXISTS "${_py_inc}/Python.h")
  message(FATAL_ERROR
    "No CPython 3.10 with its shared library was found (QUARN_PYTHON_PREFIX='${QUARN_PYTHON_PREFIX}'). "
    "Install one with `pyenv install 3.10.13` (built with --enable-shared) or configure with "
    "-DQUARN_PYTHON_PREFIX=/path/to/python3.10-prefix.")
endif()
message(STATUS "CPython 3.10: ${QUARN_PYTHON_PREFIX}")

add_library(Python310::Headers INTERFACE IMPORTED)
set_target_properties(Python310::Headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_py_inc}")
target_compile_options(Python310::Headers INTERFACE -Wno-register)

add_library(Python310::Embed SHARED IMPORTED)
set_target_properties(Python310::Embed PROPERTIES
  IMPORTED_LOCATION "${_py_lib}"
  INTERFACE_INCLUDE_DIRECTORIES "${_py_inc}")
# The program finds libpython through its rpath, wherever it is started.
set(CMAKE_BUILD_RPATH "${QUARN_PYTHON_PREFIX}/lib")
set(CMAKE_INSTALL_RPATH "${QUARN_PYTHON_PREFIX}/lib")
