#pragma once
// Booster's view of a trained model's contents: the node arrays of model_info, feature
// importances, and the EBM and Boulevard records.
#include <Python.h>

namespace tervane::py::booster {

PyObject* model_info(PyObject* self, PyObject* unused);
PyObject* feature_importance(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* get_ebm(PyObject* self, void* closure);
PyObject* get_boulevard(PyObject* self, void* closure);

}  // namespace tervane::py::booster
