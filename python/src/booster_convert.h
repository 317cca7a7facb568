#pragma once
// The conversion methods of Booster: the GPU layout, the compact model and the size report.
#include <Python.h>

namespace tervane::py::booster {

PyObject* to_gpu(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* to_compact(PyObject* self, PyObject* unused);
PyObject* size_report(PyObject* self, PyObject* unused);

}  // namespace tervane::py::booster
