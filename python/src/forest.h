#pragma once
// The Python classes ForestParams (a validated forest fit configuration built from a request
// mapping, with the two presets as mappings) and ForestModel (a fitted forest flow or
// diffusion model: fit, decode, encode, sample, sample_for_labels, impute and its settings).
#include <Python.h>

namespace tervane::py::forest {

// The module attributes (new references), created once per process.
PyObject* add_params_class(PyObject* module);
PyObject* add_model_class(PyObject* module);

}  // namespace tervane::py::forest
