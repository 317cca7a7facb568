#pragma once
// Parameter values between Python and JSON: to_value reads what a caller passes for one
// parameter, to_python hands a core JSON value back as plain Python objects. Both run with
// the interpreter lock held.
#include <Python.h>

#include <cstddef>
#include <optional>
#include <string_view>

#include "json/value.h"

namespace tervane::py::params {

// Lists, tuples and tolist() results nest at most this deep in to_value; a list holding
// itself ends here instead of exhausting the C stack.
inline constexpr std::size_t kMaxNesting = 128;

// The JSON value of `value`, or nullopt with a Python exception set. `name` is the parameter
// named in messages. None, bool, int (64-bit signed or unsigned), finite float, str, list and
// tuple map directly; any other object goes through its tolist().
std::optional<json::Value> to_value(std::string_view name, PyObject* value);

// A new Python object (None, bool, int, float, str, list, dict in key order), or nullptr
// with a Python exception set.
PyObject* to_python(const json::Value& value);

}  // namespace tervane::py::params
