#pragma once
// The Python class Booster: a shared, read-only handle on one trained model. Instances come
// from training, Booster.load and Booster.slice; Python cannot call the class.
#include <Python.h>

#include <memory>

#include "model/model.h"

namespace tervane::py::booster {

using Model = std::shared_ptr<const model::BoostedModel>;

// The module attribute: the class object (new reference), created once per process.
PyObject* add_class(PyObject* module);

// Whether `obj` is a Booster.
bool check(PyObject* obj);

// The model of a Booster (check() first). Immutable: core work may read it without the
// interpreter lock while the caller keeps `obj` referenced.
const model::BoostedModel& core(PyObject* obj);

// The model of a Booster as a shared reference (check() first), for objects that outlive it.
Model shared(PyObject* obj);

// A new Booster taking over `model`, or nullptr with a Python exception set.
PyObject* wrap(model::BoostedModel&& model);

}  // namespace tervane::py::booster
