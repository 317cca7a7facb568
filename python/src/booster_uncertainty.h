#pragma once
// Booster's predictive distributions and virtual ensembles: the core work in the pool, the
// results handed to Python without copies.
#include <Python.h>

namespace tervane::py::booster {

PyObject* predict_distribution(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* predict_virtual_ensembles(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* predict_uncertainty(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace tervane::py::booster
