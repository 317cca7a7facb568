#pragma once
// The fold builders k_fold, forward_chaining and purged_forward, and the conversion of core
// folds into NumPy index arrays.
#include <Python.h>

#include <vector>

#include "training/cv/folds.h"

namespace tervane::py::train {

// The module attributes: the function objects (new references), bound to the module.
PyObject* add_k_fold(PyObject* module);
PyObject* add_forward_chaining(PyObject* module);
PyObject* add_purged_forward(PyObject* module);

// A list of (training rows, test rows) int64 arrays that take over the folds' index lists as
// their memory; nullptr with a Python exception set on failure.
PyObject* fold_arrays(std::vector<training::cv::Fold>&& folds);

}  // namespace tervane::py::train
