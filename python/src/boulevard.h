#pragma once
// The Python class BoulevardInference (standard errors and intervals of one Boulevard
// model's predictions) and the module function honest_refit.
#include <Python.h>

namespace tervane::py::boulevard {

// The module attributes: the class object and the function object (new references).
PyObject* add_class(PyObject* module);
PyObject* add_refit_function(PyObject* module);

}  // namespace tervane::py::boulevard
