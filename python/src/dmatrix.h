#pragma once
// The Python class DMatrix: one immutable core matrix. Instances come only from the
// factories (dense, csr), the copying methods (with_info, select_rows) and other parts of
// the module through wrap(); Python cannot call the class.
#include <Python.h>

#include "data/dmatrix.h"

namespace tervane::py::dmatrix {

// The module attribute: the class object (new reference), created once per process.
PyObject* add_class(PyObject* module);

// Whether `obj` is a DMatrix.
bool check(PyObject* obj);

// The matrix of a DMatrix (check() first). Immutable: core work may read it without the
// interpreter lock while the caller keeps `obj` referenced.
const tervane::data::DMatrix& core(PyObject* obj);

// A new DMatrix around `matrix`, or nullptr with a Python exception set.
PyObject* wrap(tervane::data::DMatrix&& matrix);

}  // namespace tervane::py::dmatrix
