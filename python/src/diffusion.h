#pragma once
// The Python classes DiffusionParams (a validated fit configuration built from a request
// mapping, with the presets as mappings) and DiffusionModel (a fitted conditional model:
// fit, decode, encode, sample and its settings), and the module functions summarising
// draw arrays: samples_mean, samples_quantiles and samples_crps.
#include <Python.h>

namespace tervane::py::diffusion {

// The module attributes (new references), created once per process.
PyObject* add_params_class(PyObject* module);
PyObject* add_model_class(PyObject* module);
PyObject* add_samples_mean(PyObject* module);
PyObject* add_samples_quantiles(PyObject* module);
PyObject* add_samples_crps(PyObject* module);

}  // namespace tervane::py::diffusion
