#pragma once
// The Python class Params: one validated, immutable TrainingParams built from a mapping of
// XGBoost-style keys to plain Python values.
#include <Python.h>

#include "config/params.h"

namespace tervane::py::params {

// The module attribute: the class object (new reference), created once per process.
PyObject* add_class(PyObject* module);

// Whether `obj` is a Params.
bool check(PyObject* obj);

// The parameters of a Params (check() first). Immutable: core work may read them without
// the interpreter lock while the caller keeps `obj` referenced.
const tervane::config::TrainingParams& core(PyObject* obj);

}  // namespace tervane::py::params
