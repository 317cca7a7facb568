#pragma once
// The module function train(request).
#include <Python.h>

namespace tervane::py::train {

// The module attribute: the function object (new reference), bound to the module.
PyObject* add_function(PyObject* module);

}  // namespace tervane::py::train
