#pragma once
// The Python class CompactModel: one immutable core compact model, predicted from its packed
// bits. Instances come from the static method load and from Booster.to_compact (through
// wrap()); Python cannot call the class.
#include <Python.h>

#include "model/compact/decode.h"

namespace tervane::py::compact_model {

// The module attribute: the class object (new reference), created once per process.
PyObject* add_class(PyObject* module);

// A new CompactModel around `model`, or nullptr with a Python exception set.
PyObject* wrap(tervane::model::compact::CompactModel&& model);

}  // namespace tervane::py::compact_model
