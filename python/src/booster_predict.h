#pragma once
// The prediction methods of Booster and the conversion of a Python `iteration_range`.
#include <Python.h>

#include <optional>

#include "model/model.h"

namespace tervane::data {
class DMatrix;
}

namespace tervane::py::booster {

// The DMatrix argument `name`: TypeError naming it for any other object.
std::optional<const tervane::data::DMatrix*> matrix_arg(PyObject* obj, const char* name);

// `iteration_range` as the core's rounds: None (or left out) the model's default, or
// `every` when set; a tuple (begin, end) of ints, end 0 meaning the last boosted round.
// TypeError naming the argument for another object or a non-int element, ValueError for
// another length, OverflowError outside [0, 2^64).
std::optional<model::Iterations> iteration_range(PyObject* obj, const model::BoostedModel& model,
                                                 bool every = false);

PyObject* predict(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* predict_rows(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* predict_row_into(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* transform_margin(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* transform_margins_into(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* predict_leaf(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace tervane::py::booster
