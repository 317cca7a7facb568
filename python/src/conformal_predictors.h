#pragma once
// The Python classes SplitConformal and ConformalizedQuantile: calibrated conformal
// predictors over Booster models. Instances come only from their static calibration
// methods; Python cannot call the classes.
#include <Python.h>

namespace tervane::py::conformal_predictors {

// The module attributes: the class objects (new references), created once per process.
PyObject* add_split_class(PyObject* module);
PyObject* add_quantile_class(PyObject* module);

}  // namespace tervane::py::conformal_predictors
