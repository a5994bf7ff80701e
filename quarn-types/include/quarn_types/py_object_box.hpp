// The boxed object of a callable handle: a CustomType value whose box holds one owned reference to
// a Python object.
//
// Only the Python bridge library makes these boxes and releases their references (it alone knows
// the interpreter of its host). Both deliverables share this declaration so that the box type has
// one identity everywhere: code on either side recognises a callable handle by comparing the
// boxed object's type identity with `kPyObjectBoxIdentity`, never by the address of an
// operations table.
#pragma once

#include <string_view>

#include "quarn_types/cm_types.hpp"

namespace quarn_types {

struct PyObjectBox {
  // The owned Python object (a PyObject*); this header does not depend on the Python headers.
  void* object;
};

inline constexpr unsigned __int128 kPyObjectBoxIdentity = type_identity_of<PyObjectBox>();

// The type name that the bridge's messages give for a Python object reference.
inline constexpr std::string_view kPyObjectBoxTypeName = "quarn_types::PyObjectBox";

// The type name of the slot a CustomType value declares: any boxed object.
inline constexpr std::string_view kAnyBoxTypeName = "quarn_types::AnyBox";

}  // namespace quarn_types
