#pragma once
// The Python classes OnlineParams (an update mode) and OnlineModel (a model with its training
// data and update state, changed in place by update; the one mutable class of the module).
#include <Python.h>

namespace tervane::py::online {

// The module attributes: the class objects (new references), created once per process.
PyObject* add_model_class(PyObject* module);
PyObject* add_params_class(PyObject* module);

}  // namespace tervane::py::online
