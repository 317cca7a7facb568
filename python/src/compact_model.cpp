/*
 * Binds the CompactModel core to a Python class. load decodes bytes in the pool, save copies the
 * stored bytes out with the lock released, and predict scores a DMatrix in the pool. The read-only
 * attributes report sizes and counts from the core. wrap lets other modules hand a decoded model
 * to Python.
 */
#include "compact_model.h"

#include <string>
#include <string_view>

#include "args.h"
#include "call.h"
#include "core_object.h"
#include "data.h"
#include "dmatrix.h"
#include "errors.h"
#include "ref.h"

namespace tervane::py::compact_model {
namespace {

using tervane::model::compact::CompactModel;

const CompactModel& core(PyObject* self) { return value_of<CompactModel>(self); }

// This is a static method. The bytes are decoded in place, without first copying them into a
// std::string.
PyObject* load(PyObject*, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<1>(args, kwargs, "load", {"data"});
    if (!in) return nullptr;
    PyObject* data_obj = (*in)[0];
    if (!PyBytes_Check(data_obj)) {
      PyErr_Format(PyExc_TypeError, "argument 'data': expected bytes, got %s", Py_TYPE(data_obj)->tp_name);
      return nullptr;
    }
    // bytes are immutable and stay referenced by the arguments for the whole call.
    const std::string_view bytes(PyBytes_AS_STRING(data_obj), static_cast<std::size_t>(PyBytes_GET_SIZE(data_obj)));
    auto model = run_in_pool([&] { return CompactModel::decode(bytes); });
    // A decode failure leaves run_in_pool empty with its exception already set, so nullptr passes
    // it on.
    return model ? wrap(std::move(*model)) : nullptr;
  });
}

// save is registered as METH_NOARGS, so the second parameter is always null. The copy is light
// enough to run on the calling thread rather than the pool.
PyObject* save(PyObject* self, PyObject*) {
  return errors::guarded([&]() -> PyObject* {
    const CompactModel& model = core(self);
    auto bytes = run_unlocked([&] { return std::string(model.bytes()); });
    if (!bytes) return nullptr;
    return PyBytes_FromStringAndSize(bytes->data(), static_cast<Py_ssize_t>(bytes->size()));
  });
}

PyObject* predict(PyObject* self, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<2>(args, kwargs, "predict", {"data", "margin"});
    if (!in) return nullptr;
    PyObject* data_obj = (*in)[0];
    if (!dmatrix::check(data_obj)) {
      PyErr_Format(PyExc_TypeError, "argument 'data': expected DMatrix, got %s", Py_TYPE(data_obj)->tp_name);
      return nullptr;
    }
    const auto margin = args::boolean((*in)[1], "margin");
    if (!margin) return nullptr;
    const CompactModel& model = core(self);
    const tervane::data::DMatrix& matrix = dmatrix::core(data_obj);
    // margin chooses between raw margins and transformed predictions, and either runs on the pool.
    auto out = run_in_pool([&] { return *margin ? model.predict_margin(matrix) : model.predict(matrix); });
    if (!out) return nullptr;
    // A width of 1 gives shape (rows,), and any other width gives (rows, width). For example, 100
    // rows with 3 outputs become (100, 3).
    if (out->width == 1) return data::to_numpy(std::move(out->values), {out->rows});
    return data::to_numpy(std::move(out->values), {out->rows, out->width});
  });
}

PyObject* get_num_trees(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(core(self).num_trees()); }

// Guarded because building the name string can throw, which must not escape into CPython.
PyObject* get_objective(PyObject* self, void*) {
  return errors::guarded([&]() -> PyObject* {
    const std::string name = core(self).meta().objective.name();
    return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
  });
}

PyObject* get_size_bytes(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(core(self).size_bytes()); }

PyObject* get_num_outputs(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(core(self).num_outputs()); }

PyObject* get_num_features(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(core(self).num_features()); }

// Returns a new list with one int per dictionary entry, in entry order.
PyObject* get_used_features(PyObject* self, void*) {
  return list_of(core(self).dictionaries().entries,
                 [](const auto& entry) { return PyLong_FromUnsignedLong(entry.feature); });
}

PyObject* get_num_thresholds(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(core(self).num_thresholds()); }

PyObject* get_num_leaf_values(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(core(self).num_leaf_values());
}

PyMethodDef kMethods[] = {
    {"load", method<load>(), kKeywords | METH_STATIC,
     "load(data)\n--\n\nDecodes a compact model's bytes."},
    {"save", save, METH_NOARGS, "save($self)\n--\n\nThe serialized model, copied out without the GIL."},
    {"predict", method<predict>(), kKeywords,
     "predict($self, data, margin)\n--\n\nPredictions (`margin`: raw margins), `(rows,)` or `(rows, width)`."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kAttributes[] = {
    {"num_trees", get_num_trees, nullptr, nullptr, nullptr},
    {"objective", get_objective, nullptr, nullptr, nullptr},
    {"size_bytes", get_size_bytes, nullptr, nullptr, nullptr},
    {"num_outputs", get_num_outputs, nullptr, nullptr, nullptr},
    {"num_features", get_num_features, nullptr, nullptr, nullptr},
    {"used_features", get_used_features, nullptr, nullptr, nullptr},
    {"num_thresholds", get_num_thresholds, nullptr, nullptr, nullptr},
    {"num_leaf_values", get_num_leaf_values, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constinit CoreClass<CompactModel> g_class = {
    "tervane._tervane.CompactModel",
    "A tree ensemble in the bit-packed compact layout.",
    kMethods,
    kAttributes,
    nullptr,
};

}  // namespace

PyObject* add_class(PyObject* module) { return g_class.add(module); }

PyObject* wrap(CompactModel&& model) { return g_class.wrap(std::move(model)); }

}  // namespace tervane::py::compact_model
