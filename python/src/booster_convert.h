#pragma once
// The conversion methods of Booster: the compact model and the size report.
#include <Python.h>

namespace tervane::py::booster {

PyObject* to_compact(PyObject* self, PyObject* unused);
PyObject* size_report(PyObject* self, PyObject* unused);

}  // namespace tervane::py::booster
