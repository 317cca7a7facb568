#pragma once
// The module functions train(request) and train_with_budget.
#include <Python.h>

namespace tervane::py::train {

// The module attribute: the function object (new reference), bound to the module.
PyObject* add_function(PyObject* module);

// The module attribute train_with_budget, likewise.
PyObject* add_budget_function(PyObject* module);

}  // namespace tervane::py::train
