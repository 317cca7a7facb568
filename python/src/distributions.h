#pragma once
// The Python class Distributions: the predictive distributions of a dist:* model, one per
// row, with vectorised summaries and scores. Immutable; instances come only from
// Booster.predict_distribution.
#include <Python.h>

#include <vector>

#include "objective/distributional/dist.h"

namespace tervane::py::distributions {

// The module attribute: the class object (new reference), created once per process.
PyObject* add_class(PyObject* module);

// A new Distributions taking over `rows` (at least one, all of the first row's family), or
// nullptr with a Python exception set.
PyObject* wrap(std::vector<objective::Dist>&& rows);

}  // namespace tervane::py::distributions
