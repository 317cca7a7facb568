#pragma once
// The Python class TermShape and the module function shape_functions of an explainable
// boosting machine.
#include <Python.h>

namespace tervane::py::ebm {

PyObject* add_shape_class(PyObject* module);
PyObject* add_shape_functions(PyObject* module);
PyObject* add_inference_class(PyObject* module);

}  // namespace tervane::py::ebm
