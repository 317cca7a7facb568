#pragma once
// The module functions cv(request) and cv_refit(request).
#include <Python.h>

namespace tervane::py::train {

// The module attributes: the function objects (new references), bound to the module.
PyObject* add_cv(PyObject* module);
PyObject* add_cv_refit(PyObject* module);

}  // namespace tervane::py::train
