#pragma once
// The Python classes OrderedTargetEncoder (checked options, built by its keyword-only
// constructor) and FittedTargetEncoder (fitted statistics; instances come from
// fit_transform, decode and other parts of the module through wrap_fitted()).
#include <Python.h>

#include "data/target_stats.h"

namespace tervane::py::target_encoder {

// The module attributes: the class objects (new references), created once per process.
PyObject* add_ordered_class(PyObject* module);
PyObject* add_fitted_class(PyObject* module);

// Whether `obj` is an OrderedTargetEncoder.
bool check_ordered(PyObject* obj);

// The options of an OrderedTargetEncoder (check_ordered() first). Immutable.
const tervane::data::OrderedTargetEncoder& ordered_core(PyObject* obj);

// A new FittedTargetEncoder around `encoder`, or nullptr with a Python exception set.
PyObject* wrap_fitted(tervane::data::FittedTargetEncoder&& encoder);

}  // namespace tervane::py::target_encoder
