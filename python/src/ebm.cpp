/*
 * Exposes explainable-boosting-machine results to Python as two classes and one module function.
 * shape_functions checks that its argument is a Booster, asks the core for the intercept and each
 * term's TermShape, and wraps every shape in the TermShape class. That class's getters copy
 * features, axes and grid values out into lists and NumPy arrays, and its cell and value methods
 * look up a point. EbmInference objects come from its static fit and answer per-row standard
 * errors, intervals and per-term bands. Each computation goes through run_in_pool, and grid-shaped
 * arrays are always shaped by on_grid, so values and term_bands agree.
 */
#include "ebm.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "args.h"
#include "boulevard.h"
#include "booster.h"
#include "call.h"
#include "core_object.h"
#include "data.h"
#include "dmatrix.h"
#include "ebm/term_grid.h"
#include "inference/ebm.h"
#include "errors.h"
#include "ref.h"

namespace tervane::py::ebm {
namespace {

using tervane::ebm::AxisKind;
using tervane::ebm::TermShape;

// Reads the TermShape held by `self`; every caller here is a getter or method registered on
// g_shape, so `self` is of that class.
const TermShape& shape_of(PyObject* self) { return value_of<TermShape>(self); }

// One float32 per item of a sequence that is not a str.
std::optional<std::vector<float>> values_arg(PyObject* obj) {
  // A str or bytes is itself a sequence (of characters or of ints), so it is refused here before
  // PySequence_Fast could accept it.
  if (PyUnicode_Check(obj) || PyBytes_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "argument 'x': expected a sequence of numbers, got %s", Py_TYPE(obj)->tp_name);
    return std::nullopt;
  }
  // When `obj` is not iterable, PySequence_Fast raises its own TypeError with this message, and
  // that is what the caller sees.
  const Ref seq(PySequence_Fast(obj, "argument 'x': expected a sequence of numbers"));
  if (!seq) return std::nullopt;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(n));
  // Each item goes through args::f64 as argument "x" and is narrowed to float32, so [1, 2.5] gives
  // {1.0f, 2.5f}; the first failing item ends the loop with its error pending.
  for (Py_ssize_t i = 0; i < n; ++i) {
    const auto v = args::f64(PySequence_Fast_GET_ITEM(seq.get(), i), "x");
    if (!v) return std::nullopt;
    out.push_back(static_cast<float>(*v));
  }
  return out;
}

// Builds a Python list of the term's feature indices as ints.
PyObject* features(PyObject* self, void*) {
  const TermShape& s = shape_of(self);
  const Ref list(PyList_New(static_cast<Py_ssize_t>(s.features.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < s.features.size(); ++i) {
    PyObject* v = PyLong_FromUnsignedLong(s.features[i]);
    if (v == nullptr) return nullptr;
    // PyList_SET_ITEM steals `v`; on an early return the Ref drops the partly filled list.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), v);
  }
  // The Ref releases its own reference at scope end, so a new one is handed to the caller.
  return Py_NewRef(list.get());
}

// Turns one axis into a (kind, data) pair: a float32 NumPy array of the edges for a numeric axis,
// a list of int codes for a categorical one.
PyObject* axis_object(const tervane::ebm::TermAxis& axis) {
  switch (axis.kind) {
    case AxisKind::Numeric: {
      // The edges are copied because the axis stays owned by the TermShape, while to_numpy takes
      // over the vector it is given.
      std::vector<float> edges = axis.edges;
      const std::uint64_t n = edges.size();
      const Ref array(data::to_numpy(std::move(edges), {n}));
      if (!array) return nullptr;
      // The "O" format adds its own reference to the array, so the Ref can still drop the local
      // one.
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

// Makes one axis_object pair per axis, in axis order; a failure on any axis drops the whole list.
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

// The array shape of a term's grid: one axis per feature, its values and two more cells.
std::vector<std::uint64_t> on_grid(const TermShape& s) {
  std::vector<std::uint64_t> shape;
  // A numeric axis with 3 edges and a categorical axis with 4 codes give the shape {5, 6}, a grid
  // of 30 cells.
  for (const auto& a : s.axes) shape.push_back((a.kind == AxisKind::Numeric ? a.edges.size() : a.codes.size()) + 2);
  return shape;
}

PyObject* values(PyObject* self, void*) {
  const TermShape& s = shape_of(self);
  // Copied for the same reason as the edges in axis_object; on_grid gives the array one axis per
  // feature.
  std::vector<double> copy = s.values;
  return data::to_numpy(std::move(copy), on_grid(s));
}

// Shared body of cell and value. It parses the single argument "x", converts it with values_arg,
// and asks the TermShape for either the float value at that point or its flat cell index, as
// `value` chooses. `name` is the Python method name used in argument errors.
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

// Method table of TermShape: the docstring text before "--" is the signature CPython shows, and
// the all-null entry ends the table.
PyMethodDef kMethods[] = {
    {"cell", method<cell>(), kKeywords,
     "cell($self, x)\n--\n\nThe flat index into `values` of the cell holding `x`."},
    {"value", method<value>(), kKeywords, "value($self, x)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Read-only attributes: each one has a getter and no setter; the all-null entry ends the table.
PyGetSetDef kAttributes[] = {
    {"features", features, nullptr, nullptr, nullptr},
    {"axes", axes, nullptr,
     "One pair per feature: (\"numeric\", edges) with float32 edges, or\n(\"categorical\", codes) with int codes.",
     nullptr},
    {"values", values, nullptr,
     "The values on the grid, one array axis per feature (missing cell\nlast along each).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// No constructor is given; TermShape objects here come from g_shape.wrap in shape_functions and
// term_bands.
constinit CoreClass<TermShape> g_shape = {
    "tervane._tervane.TermShape", "One term's shape function.", kMethods, kAttributes, nullptr,
};

// Returns (intercept, [TermShape, ...]) for a Booster. The type check comes first, so
// booster::core is reached only for a Booster.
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
      // If a wrap fails, the list is dropped together with the shapes already wrapped.
      if (s == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s);
    }
    return Py_BuildValue("(dO)", intercept, list.get());
  });
}

// Module-level function definition; add_shape_functions binds it to the module.
PyMethodDef kShapeFunctionsDef = {
    "shape_functions", method<shape_functions>(), kKeywords,
    "shape_functions(booster)\n--\n\nThe intercept and every term's shape function of the EBM `booster`."};


using inference::EbmInference;

// Reads the EbmInference held by `self`; only EbmInference methods and getters call it.
const EbmInference& inference_of(PyObject* self) { return value_of<EbmInference>(self); }

// Declared ahead because g_inference, which it wraps with, is defined after the method table that
// refers to fit.
PyObject* wrap_inference(EbmInference&& inf);

// Parses the Boulevard fit arguments with boulevard::fit_args, fits inside run_in_pool, and wraps
// the result. The model is moved into the fit; the training data, noise and solver are passed as
// fit_args produced them.
PyObject* fit(PyObject*, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    auto in = boulevard::fit_args(args, kwargs);
    if (!in) return nullptr;
    auto fitted =
        run_in_pool([&] { return EbmInference::fit(std::move(in->model), *in->train, in->noise, in->solver); });
    if (!fitted) return nullptr;
    return wrap_inference(std::move(*fitted));
  });
}

PyObject* standard_errors(PyObject* self, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<1>(args, kwargs, "standard_errors", {"data"});
    if (!in) return nullptr;
    const auto matrix_obj = boulevard::matrix_arg((*in)[0], "data");
    if (!matrix_obj) return nullptr;
    const EbmInference& inf = inference_of(self);
    const tervane::data::DMatrix& matrix = dmatrix::core(*matrix_obj);
    auto out = run_in_pool([&] {
      std::vector<double> norms = inf.prediction_norms(matrix);
      const double sigma = std::sqrt(inf.noise_variance());
      // Each row's prediction norm becomes sigma * sqrt(norm), with a NaN or negative norm counted
      // as 0; a noise variance of 9 and a norm of 4 give 3 * 2 = 6.
      for (double& v : norms) v = sigma * std::sqrt(std::isnan(v) ? 0.0 : std::max(v, 0.0));
      return norms;
    });
    if (!out) return nullptr;
    const std::uint64_t rows = out->size();
    // One standard error per entry of the result, as a 1-D array.
    return data::to_numpy(std::move(*out), {rows});
  });
}

// Shared body of the two interval methods: `prediction` picks prediction_intervals over
// confidence_intervals, and `name` is the Python name used in argument errors.
PyObject* bounds(PyObject* self, PyObject* args, PyObject* kwargs, const char* name, bool prediction) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<2>(args, kwargs, name, {"data", "alpha"});
    if (!in) return nullptr;
    args::Steps step;
    const auto matrix_obj = step([&] { return boulevard::matrix_arg((*in)[0], "data"); });
    const auto alpha = step([&] { return args::f64((*in)[1], "alpha"); });
    // The data and alpha conversions both go through Steps and are checked together before either
    // value is used.
    if (!step.ok()) return nullptr;
    const EbmInference& inf = inference_of(self);
    const tervane::data::DMatrix& matrix = dmatrix::core(*matrix_obj);
    auto out = run_in_pool([&] {
      return prediction ? inf.prediction_intervals(matrix, *alpha) : inf.confidence_intervals(matrix, *alpha);
    });
    if (!out) return nullptr;
    return data::intervals_to_numpy(std::move(*out));
  });
}

PyObject* confidence_intervals(PyObject* self, PyObject* args, PyObject* kwargs) {
  return bounds(self, args, kwargs, "confidence_intervals", false);
}

PyObject* prediction_intervals(PyObject* self, PyObject* args, PyObject* kwargs) {
  return bounds(self, args, kwargs, "prediction_intervals", true);
}

PyObject* term_standard_errors(PyObject* self, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<2>(args, kwargs, "term_standard_errors", {"term", "data"});
    if (!in) return nullptr;
    args::Steps step;
    const auto term = step([&] { return args::u64((*in)[0], "term"); });
    const auto matrix_obj = step([&] { return boulevard::matrix_arg((*in)[1], "data"); });
    if (!step.ok()) return nullptr;
    const EbmInference& inf = inference_of(self);
    const tervane::data::DMatrix& matrix = dmatrix::core(*matrix_obj);
    // The term index and matrix are passed to the core as converted; its vector becomes a 1-D
    // array.
    auto out = run_in_pool([&] { return inf.term_standard_errors(*term, matrix); });
    if (!out) return nullptr;
    const std::uint64_t rows = out->size();
    return data::to_numpy(std::move(*out), {rows});
  });
}

// Returns (TermShape, standard errors, lower, upper), the three arrays all shaped like the term's
// grid.
PyObject* term_bands(PyObject* self, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<2>(args, kwargs, "term_bands", {"term", "alpha"});
    if (!in) return nullptr;
    args::Steps step;
    const auto term = step([&] { return args::u64((*in)[0], "term"); });
    const auto alpha = step([&] { return args::f64((*in)[1], "alpha"); });
    if (!step.ok()) return nullptr;
    const EbmInference& inf = inference_of(self);
    auto bands = run_in_pool([&] { return inf.term_bands(*term, *alpha); });
    if (!bands) return nullptr;
    // The grid is taken before bands->shape is moved into its wrapper below, after which the shape
    // can no longer feed on_grid.
    const std::vector<std::uint64_t> grid = on_grid(bands->shape);
    const Ref se(data::to_numpy(std::move(bands->standard_errors), grid));
    if (!se) return nullptr;
    const Ref lower(data::to_numpy(std::move(bands->lower), grid));
    if (!lower) return nullptr;
    const Ref upper(data::to_numpy(std::move(bands->upper), grid));
    if (!upper) return nullptr;
    const Ref shape(g_shape.wrap(std::move(bands->shape)));
    if (!shape) return nullptr;
    // PyTuple_Pack takes its own references, so the four Refs still drop theirs.
    return PyTuple_Pack(4, shape.get(), se.get(), lower.get(), upper.get());
  });
}

PyObject* noise_variance(PyObject* self, void*) { return PyFloat_FromDouble(inference_of(self).noise_variance()); }

PyObject* intercept_standard_error(PyObject* self, void*) {
  const EbmInference& inf = inference_of(self);
  // The intercept's standard error is sqrt(noise variance / training rows): a variance of 4 over
  // 100 rows gives 0.2.
  return PyFloat_FromDouble(std::sqrt(inf.noise_variance() / static_cast<double>(inf.n_rows())));
}

PyMethodDef kInferenceMethods[] = {
    {"fit", method<fit>(), kKeywords | METH_STATIC,
     "fit(booster, train, holdout, noise_variance, landmarks, seed)\n--\n\n"
     "As `BoulevardInference.fit`, for a Boulevard EBM."},
    {"standard_errors", method<standard_errors>(), kKeywords, "standard_errors($self, data)\n--\n\n"},
    {"confidence_intervals", method<confidence_intervals>(), kKeywords,
     "confidence_intervals($self, data, alpha)\n--\n\n"},
    {"prediction_intervals", method<prediction_intervals>(), kKeywords,
     "prediction_intervals($self, data, alpha)\n--\n\n"},
    {"term_standard_errors", method<term_standard_errors>(), kKeywords,
     "term_standard_errors($self, term, data)\n--\n\n"},
    {"term_bands", method<term_bands>(), kKeywords, "term_bands($self, term, alpha)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kInferenceAttributes[] = {
    {"noise_variance", noise_variance, nullptr, nullptr, nullptr},
    {"intercept_standard_error", intercept_standard_error, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// No constructor is given; objects come from the static fit through wrap_inference.
constinit CoreClass<EbmInference> g_inference = {
    "tervane._tervane.EbmInference",
    "The Boulevard EBM's variance machinery: bands on its shape functions.",
    kInferenceMethods,
    kInferenceAttributes,
    nullptr,
};

PyObject* wrap_inference(EbmInference&& inf) { return g_inference.wrap(std::move(inf)); }

}  // namespace

// Each add_* registers its class or function on `module`.
PyObject* add_shape_class(PyObject* module) { return g_shape.add(module); }

PyObject* add_inference_class(PyObject* module) { return g_inference.add(module); }

// The function is bound with the module as its self and the module's name as its module name.
PyObject* add_shape_functions(PyObject* module) {
  const Ref name(PyModule_GetNameObject(module));
  if (!name) return nullptr;
  return PyCFunction_NewEx(&kShapeFunctionsDef, module, name.get());
}

}  // namespace tervane::py::ebm
