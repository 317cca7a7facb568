/*
 * Exposes the BoulevardInference class and the honest_refit function to Python. The static fit
 * checks its six arguments through fit_args, runs the core fit in the pool and wraps the result.
 * An instance then answers standard errors and four kinds of intervals for a DMatrix. Each entry
 * point follows the same order: parse and check arguments with the interpreter lock held, take
 * references to the core objects, run the numeric work through run_in_pool, and convert the result
 * to NumPy. A failure at any step returns nullptr with the Python exception set.
 */
#include "boulevard.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "args.h"
#include "booster.h"
#include "call.h"
#include "core_object.h"
#include "data.h"
#include "dmatrix.h"
#include "errors.h"
#include "inference/boulevard.h"
#include "inference/refit.h"
#include "ref.h"

namespace tervane::py::boulevard {
namespace {

using inference::BoulevardInference;
using inference::Bounds;

// The core state keeps the model and the holdout rows alive by reference count.
const BoulevardInference& inference_of(PyObject* self) { return value_of<BoulevardInference>(self); }

// Returns the same object it was given, not a new reference. Any other type raises a TypeError
// naming the received type.
std::optional<PyObject*> booster_arg(PyObject* obj) {
  if (booster::check(obj)) return obj;
  PyErr_Format(PyExc_TypeError, "argument 'booster': expected a Booster, got %s", Py_TYPE(obj)->tp_name);
  return std::nullopt;
}

// `None`, or the value the conversion gives.
template <class Convert>
auto optional_arg(PyObject* obj, Convert&& convert)
    -> std::optional<std::optional<std::remove_cvref_t<decltype(*convert(obj))>>> {
  using T = std::remove_cvref_t<decltype(*convert(obj))>;
  // The nested optional keeps the two outcomes apart. None gives an engaged outer holding an empty
  // inner. A failed conversion gives an empty outer, with the exception already set by `convert`.
  // For example, holdout=None yields {{}}, while holdout=3 yields {} and a TypeError.
  if (obj == Py_None) return std::optional<T>();
  auto value = convert(obj);
  if (!value) return std::nullopt;
  return std::optional<T>(std::move(*value));
}

// A new BoulevardInference taking over `inf`.
PyObject* wrap(BoulevardInference&& inf);

// This is a static method, so the first parameter is unused. fit_args does all refusals with the
// lock held, and the model shared_ptr is moved into the core fit.
PyObject* fit(PyObject*, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    auto in = fit_args(args, kwargs);
    if (!in) return nullptr;
    auto fitted = run_in_pool(
        [&] { return BoulevardInference::fit(std::move(in->model), *in->train, in->noise, in->solver); });
    if (!fitted) return nullptr;
    return wrap(std::move(*fitted));
  });
}

PyObject* standard_errors(PyObject* self, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<1>(args, kwargs, "standard_errors", {"data"});
    if (!in) return nullptr;
    const auto matrix_obj = matrix_arg((*in)[0], "data");
    if (!matrix_obj) return nullptr;
    const BoulevardInference& inf = inference_of(self);
    const tervane::data::DMatrix& matrix = dmatrix::core(*matrix_obj);
    // Only core references obtained beforehand are used inside the pool. Each row's value is
    // sqrt(noise variance) times the square root of its weight-norm entry. For example, a variance
    // of 4 and an entry of 0.25 give 2 × 0.5 = 1.0.
    auto errors = run_in_pool([&] {
      std::vector<double> norms = inf.weight_norms(matrix);
      const double sigma = std::sqrt(inf.noise_variance());
      for (double& v : norms) v = sigma * std::sqrt(v);
      return norms;
    });
    if (!errors) return nullptr;
    // The length is read before the vector is moved into the array, which is one-dimensional with
    // one value per row.
    const std::uint64_t rows = errors->size();
    return data::to_numpy(std::move(*errors), {rows});
  });
}

// Picks which core interval method bounds runs, so the four public methods share one parsing and
// conversion path.
enum class Kind : std::uint8_t { Confidence, Prediction, Reproduction, Calibrated };

// alpha is only converted to a double here, with no range check. Its meaning and limits are left
// to the core interval methods.
PyObject* bounds(PyObject* self, PyObject* args, PyObject* kwargs, const char* name, Kind kind) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<2>(args, kwargs, name, {"data", "alpha"});
    if (!in) return nullptr;
    args::Steps step;
    const auto matrix_obj = step([&] { return matrix_arg((*in)[0], "data"); });
    const auto alpha = step([&] { return args::f64((*in)[1], "alpha"); });
    if (!step.ok()) return nullptr;
    const BoulevardInference& inf = inference_of(self);
    const tervane::data::DMatrix& matrix = dmatrix::core(*matrix_obj);
    auto out = run_in_pool([&]() -> std::vector<Bounds> {
      switch (kind) {
        case Kind::Confidence:
          return inf.confidence_intervals(matrix, *alpha);
        case Kind::Prediction:
          return inf.prediction_intervals(matrix, *alpha);
        case Kind::Reproduction:
          return inf.reproduction_intervals(matrix, *alpha);
        case Kind::Calibrated:
          return inf.calibrated_prediction_intervals(matrix, *alpha);
      }
      // Reached only for a value outside the four enumerators, and then yields no intervals.
      return {};
    });
    if (!out) return nullptr;
    return data::intervals_to_numpy(std::move(*out));
  });
}

PyObject* confidence_intervals(PyObject* self, PyObject* args, PyObject* kwargs) {
  return bounds(self, args, kwargs, "confidence_intervals", Kind::Confidence);
}

PyObject* prediction_intervals(PyObject* self, PyObject* args, PyObject* kwargs) {
  return bounds(self, args, kwargs, "prediction_intervals", Kind::Prediction);
}

PyObject* reproduction_intervals(PyObject* self, PyObject* args, PyObject* kwargs) {
  return bounds(self, args, kwargs, "reproduction_intervals", Kind::Reproduction);
}

PyObject* calibrated_prediction_intervals(PyObject* self, PyObject* args, PyObject* kwargs) {
  return bounds(self, args, kwargs, "calibrated_prediction_intervals", Kind::Calibrated);
}

PyObject* noise_variance(PyObject* self, void*) { return PyFloat_FromDouble(inference_of(self).noise_variance()); }

// fit carries METH_STATIC, so it is called on the class. Each docstring's "name(...)\n--\n\n"
// prefix is CPython's text-signature form.
PyMethodDef kMethods[] = {
    {"fit", method<fit>(), kKeywords | METH_STATIC,
     "fit(booster, train, holdout, noise_variance, landmarks, seed)\n--\n\n"
     "Fits the leaf kernel of `booster` over `train` (its training rows,\n"
     "or the rows of an honest refit). The noise variance comes from the\n"
     "labelled `holdout` rows, a known `noise_variance`, or (neither) the\n"
     "training residuals; `landmarks` selects the Nyström solver."},
    {"standard_errors", method<standard_errors>(), kKeywords,
     "standard_errors($self, data)\n--\n\n"},
    {"confidence_intervals", method<confidence_intervals>(), kKeywords,
     "confidence_intervals($self, data, alpha)\n--\n\n"},
    {"prediction_intervals", method<prediction_intervals>(), kKeywords,
     "prediction_intervals($self, data, alpha)\n--\n\n"},
    {"reproduction_intervals", method<reproduction_intervals>(), kKeywords,
     "reproduction_intervals($self, data, alpha)\n--\n\n"},
    {"calibrated_prediction_intervals", method<calibrated_prediction_intervals>(), kKeywords,
     "calibrated_prediction_intervals($self, data, alpha)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kAttributes[] = {
    {"noise_variance", noise_variance, nullptr, "The noise variance the fit settled on.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constinit CoreClass<BoulevardInference> g_class = {
    "tervane._tervane.BoulevardInference",
    "The leaf-kernel variance machinery of one Boulevard model.",
    kMethods,
    kAttributes,
    nullptr,
};

// Defined after g_class because it needs the class object. It is declared earlier so fit can use
// it.
PyObject* wrap(BoulevardInference&& inf) { return g_class.wrap(std::move(inf)); }

// A module-level function, not a method, so the first parameter is the module and goes unused. The
// refit keeps the tree structures, and its result becomes a new Booster.
PyObject* honest_refit(PyObject*, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<2>(args, kwargs, "honest_refit", {"booster", "values"});
    if (!in) return nullptr;
    args::Steps step;
    const auto booster_obj = step([&] { return booster_arg((*in)[0]); });
    const auto values_obj = step([&] { return matrix_arg((*in)[1], "values"); });
    if (!step.ok()) return nullptr;
    const model::BoostedModel& m = booster::core(*booster_obj);
    const tervane::data::DMatrix& values = dmatrix::core(*values_obj);
    auto refit = run_in_pool([&] { return inference::refit::honest_refit(m, values); });
    if (!refit) return nullptr;
    return booster::wrap(std::move(*refit));
  });
}

// A single definition rather than a table, because it is turned into a function object by
// add_refit_function and not installed on a class.
PyMethodDef kRefitDef = {
    "honest_refit", method<honest_refit>(), kKeywords,
    "honest_refit(booster, values)\n--\n\n"
    "Refits every leaf of the Boulevard model `booster` on the labelled rows\n"
    "`values`, keeping its tree structures."};

}  // namespace

// Returns the same object it was given (a borrowed reference) when it is a DMatrix.
std::optional<PyObject*> matrix_arg(PyObject* obj, const char* name) {
  if (dmatrix::check(obj)) return obj;
  PyErr_Format(PyExc_TypeError, "argument '%s': expected a DMatrix, got %s", name, Py_TYPE(obj)->tp_name);
  return std::nullopt;
}

// holdout, noise_variance and landmarks accept None. seed is always converted, even when landmarks
// is None and the exact solver ignores it.
std::optional<FitArgs> fit_args(PyObject* args, PyObject* kwargs) {
  const auto in = args::parse<6>(args, kwargs, "fit",
                                 {"booster", "train", "holdout", "noise_variance", "landmarks", "seed"});
  if (!in) return std::nullopt;
  args::Steps step;
  const auto booster_obj = step([&] { return booster_arg((*in)[0]); });
  const auto train_obj = step([&] { return matrix_arg((*in)[1], "train"); });
  const auto holdout_obj = step([&] {
    return optional_arg((*in)[2], [](PyObject* o) { return matrix_arg(o, "holdout"); });
  });
  const auto noise = step([&] {
    return optional_arg((*in)[3], [](PyObject* o) { return args::f64(o, "noise_variance"); });
  });
  const auto landmarks = step([&] {
    return optional_arg((*in)[4], [](PyObject* o) { return args::u64(o, "landmarks"); });
  });
  const auto seed = step([&] { return args::u64((*in)[5], "seed"); });
  if (!step.ok()) return std::nullopt;
  // Both sources given is refused before the landmarks check, so that error is reported first.
  if (*holdout_obj && *noise) {
    errors::raise(errors::refuse("pass either holdout rows or a known noise_variance, not both"));
    return std::nullopt;
  }
  std::shared_ptr<const model::BoostedModel> model = booster::shared(*booster_obj);
  // With neither holdout nor noise_variance, the source stays Train, which estimates the noise
  // from the training residuals.
  inference::NoiseVariance source{inference::NoiseVariance::Train{}};
  if (*holdout_obj) {
    // The noise source holds its own DMatrix through a shared_ptr, so it does not depend on the
    // Python holdout object staying alive.
    source.source = inference::NoiseVariance::Holdout{std::make_shared<const tervane::data::DMatrix>(dmatrix::core(**holdout_obj))};
  } else if (*noise) {
    source.source = inference::NoiseVariance::Known{**noise};
  }
  if (*landmarks && **landmarks == 0) {
    errors::raise(errors::refuse("landmarks must be at least 1, got 0"));
    return std::nullopt;
  }
  const inference::KernelSolver solver =
      *landmarks ? inference::KernelSolver::nystrom(**landmarks, *seed) : inference::KernelSolver::exact();
  // train is a pointer into the Python DMatrix's core. It stays valid only while that argument
  // object lives, which fit relies on for the length of the call.
  return FitArgs{std::move(model), &dmatrix::core(*train_obj), std::move(source), solver};
}

PyObject* add_class(PyObject* module) { return g_class.add(module); }

PyObject* add_refit_function(PyObject* module) {
  // PyCFunction_NewEx takes its own reference to the module name, which becomes the function's
  // __module__. The Ref can therefore drop its reference on return.
  const Ref name(PyModule_GetNameObject(module));
  if (!name) return nullptr;
  return PyCFunction_NewEx(&kRefitDef, module, name.get());
}

}  // namespace tervane::py::boulevard
