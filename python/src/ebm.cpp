#include "ebm.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "args.h"
#include "booster.h"
#include "call.h"
#include "core_object.h"
#include "data.h"
#include "ebm/term_grid.h"
#include "errors.h"
#include "ref.h"

namespace tervane::py::ebm {
namespace {

using tervane::ebm::AxisKind;
using tervane::ebm::TermShape;

const TermShape& shape_of(PyObject* self) { return value_of<TermShape>(self); }

// One float32 per item of a sequence that is not a str.
std::optional<std::vector<float>> values_arg(PyObject* obj) {
  if (PyUnicode_Check(obj) || PyBytes_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "argument 'x': expected a sequence of numbers, got %s", Py_TYPE(obj)->tp_name);
    return std::nullopt;
  }
  const Ref seq(PySequence_Fast(obj, "argument 'x': expected a sequence of numbers"));
  if (!seq) return std::nullopt;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const auto v = args::f64(PySequence_Fast_GET_ITEM(seq.get(), i), "x");
    if (!v) return std::nullopt;
    out.push_back(static_cast<float>(*v));
  }
  return out;
}

PyObject* features(PyObject* self, void*) {
  const TermShape& s = shape_of(self);
  const Ref list(PyList_New(static_cast<Py_ssize_t>(s.features.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < s.features.size(); ++i) {
    PyObject* v = PyLong_FromUnsignedLong(s.features[i]);
    if (v == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), v);
  }
  return Py_NewRef(list.get());
}

PyObject* axis_object(const tervane::ebm::TermAxis& axis) {
  switch (axis.kind) {
    case AxisKind::Numeric: {
      std::vector<float> edges = axis.edges;
      const std::uint64_t n = edges.size();
      const Ref array(data::to_numpy(std::move(edges), {n}));
      if (!array) return nullptr;
      return Py_BuildValue("(sO)", "numeric", array.get());
    }
    case AxisKind::Categorical: {
      const Ref codes(PyList_New(static_cast<Py_ssize_t>(axis.codes.size())));
      if (!codes) return nullptr;
      for (std::size_t i = 0; i < axis.codes.size(); ++i) {
        PyObject* v = PyLong_FromUnsignedLong(axis.codes[i]);
        if (v == nullptr) return nullptr;
        PyList_SET_ITEM(codes.get(), static_cast<Py_ssize_t>(i), v);
      }
      return Py_BuildValue("(sO)", "categorical", codes.get());
    }
  }
  return nullptr;
}

PyObject* axes(PyObject* self, void*) {
  const TermShape& s = shape_of(self);
  const Ref list(PyList_New(static_cast<Py_ssize_t>(s.axes.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < s.axes.size(); ++i) {
    PyObject* a = axis_object(s.axes[i]);
    if (a == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), a);
  }
  return Py_NewRef(list.get());
}

PyObject* values(PyObject* self, void*) {
  const TermShape& s = shape_of(self);
  std::vector<std::uint64_t> shape;
  for (const auto& a : s.axes) shape.push_back((a.kind == AxisKind::Numeric ? a.edges.size() : a.codes.size()) + 2);
  std::vector<double> copy = s.values;
  return data::to_numpy(std::move(copy), shape);
}

PyObject* cell_or_value(PyObject* self, PyObject* args, PyObject* kwargs, const char* name, bool value) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<1>(args, kwargs, name, {"x"});
    if (!in) return nullptr;
    const auto x = values_arg((*in)[0]);
    if (!x) return nullptr;
    const TermShape& s = shape_of(self);
    if (value) return PyFloat_FromDouble(s.value(*x));
    return PyLong_FromUnsignedLongLong(s.cell(*x));
  });
}

PyObject* cell(PyObject* self, PyObject* args, PyObject* kwargs) {
  return cell_or_value(self, args, kwargs, "cell", false);
}

PyObject* value(PyObject* self, PyObject* args, PyObject* kwargs) {
  return cell_or_value(self, args, kwargs, "value", true);
}

PyMethodDef kMethods[] = {
    {"cell", method<cell>(), kKeywords,
     "cell($self, x)\n--\n\nThe flat index into `values` of the cell holding `x`."},
    {"value", method<value>(), kKeywords, "value($self, x)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kAttributes[] = {
    {"features", features, nullptr, nullptr, nullptr},
    {"axes", axes, nullptr,
     "One pair per feature: (\"numeric\", edges) with float32 edges, or\n(\"categorical\", codes) with int codes.",
     nullptr},
    {"values", values, nullptr,
     "The values on the grid, one array axis per feature (missing cell\nlast along each).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constinit CoreClass<TermShape> g_shape = {
    "tervane._tervane.TermShape", "One term's shape function.", kMethods, kAttributes, nullptr,
};

PyObject* shape_functions(PyObject*, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<1>(args, kwargs, "shape_functions", {"booster"});
    if (!in) return nullptr;
    if (!booster::check((*in)[0])) {
      PyErr_Format(PyExc_TypeError, "argument 'booster': expected a Booster, got %s", Py_TYPE((*in)[0])->tp_name);
      return nullptr;
    }
    auto [shapes, intercept] = tervane::ebm::shape_functions(booster::core((*in)[0]));
    const Ref list(PyList_New(static_cast<Py_ssize_t>(shapes.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < shapes.size(); ++i) {
      PyObject* s = g_shape.wrap(std::move(shapes[i]));
      if (s == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s);
    }
    return Py_BuildValue("(dO)", intercept, list.get());
  });
}

PyMethodDef kShapeFunctionsDef = {
    "shape_functions", method<shape_functions>(), kKeywords,
    "shape_functions(booster)\n--\n\nThe intercept and every term's shape function of the EBM `booster`."};

}  // namespace

PyObject* add_shape_class(PyObject* module) { return g_shape.add(module); }

PyObject* add_shape_functions(PyObject* module) {
  const Ref name(PyModule_GetNameObject(module));
  if (!name) return nullptr;
  return PyCFunction_NewEx(&kShapeFunctionsDef, module, name.get());
}

}  // namespace tervane::py::ebm
