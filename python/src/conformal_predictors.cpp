// SplitConformal and ConformalizedQuantile. Each instance holds the core predictor, whose
// shared model references keep the models alive after their Boosters are gone; the core
// objects are immutable, so any number of threads may predict with one at once.
#include "conformal_predictors.h"

#include <array>
#include <optional>
#include <utility>

#include "args.h"
#include "booster.h"
#include "call.h"
#include "conformal/conformalized_quantile.h"
#include "conformal/split_conformal.h"
#include "core_object.h"
#include "data.h"
#include "dmatrix.h"
#include "errors.h"
#include "model/model.h"

namespace tervane::py::conformal_predictors {
namespace {

using conformal::ConformalizedQuantile;
using conformal::QuantileBand;
using conformal::SharedModel;
using conformal::SplitConformal;

// ---- argument conversion ---------------------------------------------------------------

std::optional<SharedModel> booster_arg(PyObject* obj, const char* name) {
  // On success the result is the Booster's shared model, which the calibrated predictor keeps so
  // that the model outlives the Python Booster. Any other object raises a TypeError naming both
  // the argument and the type that was actually passed.
  if (!booster::check(obj)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected Booster, got %s", name, Py_TYPE(obj)->tp_name);
    return std::nullopt;
  }
  return booster::shared(obj);
}

// The pointer refers into the DMatrix object, which is itself held through the call's arguments.
// So it stays valid only while the method runs, and a predictor must not keep it.
std::optional<const tervane::data::DMatrix*> matrix_arg(PyObject* obj, const char* name) {
  if (!dmatrix::check(obj)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected DMatrix, got %s", name, Py_TYPE(obj)->tp_name);
    return std::nullopt;
  }
  return &dmatrix::core(obj);
}

// The two items of a tuple of length 2 (borrowed): TypeError for any other object, a list
// too, and ValueError for a tuple of another length.
std::optional<std::array<PyObject*, 2>> pair_arg(PyObject* obj, const char* name) {
  // PyTuple_Check also accepts tuple subclasses. A list is refused even when it has exactly two
  // items.
  if (!PyTuple_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected tuple, got %s", name, Py_TYPE(obj)->tp_name);
    return std::nullopt;
  }
  if (PyTuple_GET_SIZE(obj) != 2) {
    PyErr_Format(PyExc_ValueError, "argument '%s': expected tuple of length 2, but got tuple of length %zd", name,
                 PyTuple_GET_SIZE(obj));
    return std::nullopt;
  }
  // The size is already known to be 2, so the unchecked access is in range. Both items are
  // borrowed from the tuple.
  return std::array<PyObject*, 2>{PyTuple_GET_ITEM(obj, 0), PyTuple_GET_ITEM(obj, 1)};
}

// The lower model is read first, and a failure there stops the conversion before the upper one is
// looked at. Both errors name "models", so the message does not say which item was wrong.
std::optional<std::pair<SharedModel, SharedModel>> models_arg(PyObject* obj) {
  const auto items = pair_arg(obj, "models");
  if (!items) return std::nullopt;
  auto lower = booster_arg((*items)[0], "models");
  if (!lower) return std::nullopt;
  auto upper = booster_arg((*items)[1], "models");
  if (!upper) return std::nullopt;
  return std::pair{std::move(*lower), std::move(*upper)};
}

// Each item goes through args::u64, and the first failure ends the conversion with that item's
// exception.
std::optional<std::pair<std::uint64_t, std::uint64_t>> outputs_arg(PyObject* obj) {
  const auto items = pair_arg(obj, "outputs");
  if (!items) return std::nullopt;
  const auto lower = args::u64((*items)[0], "outputs");
  if (!lower) return std::nullopt;
  const auto upper = args::u64((*items)[1], "outputs");
  if (!upper) return std::nullopt;
  return std::pair{*lower, *upper};
}

// ---- members both predictors have ------------------------------------------------------

template <class P>
PyObject* predict_interval(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Shared by both classes. The single DMatrix argument is read, and the prediction runs through
  // run_in_pool; an empty result there ends the call with nullptr.
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<1>(args, kwargs, "predict_interval", {"data"});
    if (!in) return nullptr;
    const auto data = matrix_arg((*in)[0], "data");
    if (!data) return nullptr;
    // self is cast without a check, because this function is reached only through P's own method
    // table.
    const P& predictor = value_of<P>(self);
    // The lambda captures the predictor and the matrix by reference. Both outlive the pooled call,
    // because self and the argument stay referenced until the method returns.
    auto intervals = run_in_pool([&] { return predictor.predict_interval(**data); });
    return intervals ? data::intervals_to_numpy(std::move(*intervals)) : nullptr;
  });
}

// A getter with no closure, shared by both classes: each template instance reads the field of its
// own P.
template <class P>
PyObject* alpha(PyObject* self, void*) {
  return PyFloat_FromDouble(value_of<P>(self).alpha);
}

template <class P>
PyObject* n_calibration(PyObject* self, void*) {
  // The count is returned as an unsigned long long, so any uint64 value converts without a sign
  // problem.
  return PyLong_FromUnsignedLongLong(value_of<P>(self).n_calibration);
}

// ---- SplitConformal ------------------------------------------------------------------------

const SplitConformal& split_of(PyObject* self) { return value_of<SplitConformal>(self); }

// Declared ahead of its definition because split_calibrate needs it, while g_split, which
// wrap_split uses, is defined only after the method table that names split_calibrate.
PyObject* wrap_split(SplitConformal&& value);

// A static method, so the first parameter (the class, or null) is ignored and the instance is
// built through wrap_split.
PyObject* split_calibrate(PyObject*, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<3>(args, kwargs, "calibrate", {"booster", "calibration", "alpha"});
    if (!in) return nullptr;
    const auto [booster_obj, calibration_obj, alpha_obj] = *in;
    // The three conversions go through one Steps object, and ok() is checked once before any of
    // their results is used.
    args::Steps step;
    // Not const, because the shared model is moved into the core calibration inside the pool.
    auto model = step([&] { return booster_arg(booster_obj, "booster"); });
    const auto calibration = step([&] { return matrix_arg(calibration_obj, "calibration"); });
    const auto alpha = step([&] { return args::f64(alpha_obj, "alpha"); });
    if (!step.ok()) return nullptr;
    auto calibrated =
        run_in_pool([&] { return SplitConformal::calibrate(std::move(*model), **calibration, *alpha); });
    // The new object takes over the calibrated value. An empty result from the pool becomes
    // nullptr.
    return calibrated ? wrap_split(std::move(*calibrated)) : nullptr;
  });
}

// The Q of the class doc `[f(x) - Q, f(x) + Q]`, read from the immutable core value.
PyObject* split_half_width(PyObject* self, void*) { return PyFloat_FromDouble(split_of(self).half_width); }

// METH_STATIC lets calibrate be called on the class itself, which is the only way to get an
// instance, since the class has no constructor. The null entry ends the table.
PyMethodDef kSplitMethods[] = {
    {"calibrate", method<split_calibrate>(), kKeywords | METH_STATIC,
     "calibrate(booster, calibration, alpha)\n--\n\n"
     "Calibrates `booster` on the labelled rows of `calibration` at\nmiscoverage `alpha`."},
    {"predict_interval", method<predict_interval<SplitConformal>>(), kKeywords, "predict_interval($self, data)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Each setter is null, so all three attributes are read-only.
PyGetSetDef kSplitAttributes[] = {
    {"half_width", split_half_width, nullptr, nullptr, nullptr},
    {"alpha", alpha<SplitConformal>, nullptr, nullptr, nullptr},
    {"n_calibration", n_calibration<SplitConformal>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// constinit puts the tables and names in place before module exec. The class object is made later,
// by add(). The null constructor makes the class uncallable from Python.
constinit CoreClass<SplitConformal> g_split = {
    "tervane._tervane.SplitConformal",
    "Split-conformal intervals `[f(x) - Q, f(x) + Q]` around a single-output\nmodel.",
    kSplitMethods,
    kSplitAttributes,
    nullptr,
};

// Valid only after add_split_class has created the class object, which is the precondition of
// wrap.
PyObject* wrap_split(SplitConformal&& value) { return g_split.wrap(std::move(value)); }

// ---- ConformalizedQuantile -----------------------------------------------------------------

const ConformalizedQuantile& quantile_of(PyObject* self) { return value_of<ConformalizedQuantile>(self); }

// Declared ahead for the same reason as wrap_split: build needs it before g_quantile exists.
PyObject* wrap_quantile(ConformalizedQuantile&& value);

// The three calibrations share the rest of the road: `calibrate` runs in the pool and its
// result becomes a new object.
template <class Calibrate>
PyObject* build(Calibrate&& calibrate) {
  // The calibrate callable holds references to locals of the enclosing guarded lambda, and those
  // locals live until build returns.
  auto calibrated = run_in_pool(calibrate);
  return calibrated ? wrap_quantile(std::move(*calibrated)) : nullptr;
}

PyObject* quantile_calibrate(PyObject*, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<3>(args, kwargs, "calibrate", {"models", "calibration", "alpha"});
    if (!in) return nullptr;
    const auto [models_obj, calibration_obj, alpha_obj] = *in;
    args::Steps step;
    auto models = step([&] { return models_arg(models_obj); });
    const auto calibration = step([&] { return matrix_arg(calibration_obj, "calibration"); });
    const auto alpha = step([&] { return args::f64(alpha_obj, "alpha"); });
    if (!step.ok()) return nullptr;
    return build([&] {
      auto& [lower, upper] = *models;
      // The check runs inside the pooled work, before any calibration. For example, a lower model
      // with 10 features and an upper one with 12 throws a dimension mismatch that reports both
      // counts.
      if (lower->n_features != upper->n_features) {
        throw TervaneError::dimension_mismatch("upper quantile model feature count", lower->n_features,
                                               upper->n_features);
      }
      // Both shared models are moved into the band, which then owns them for the life of the
      // predictor.
      QuantileBand band{QuantileBand::TwoModels{std::move(lower), std::move(upper)}};
      return ConformalizedQuantile::calibrate_band(std::move(band), **calibration, *alpha);
    });
  });
}

PyObject* quantile_calibrate_outputs(PyObject*, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in =
        args::parse<4>(args, kwargs, "calibrate_outputs", {"booster", "outputs", "calibration", "alpha"});
    if (!in) return nullptr;
    const auto [booster_obj, outputs_obj, calibration_obj, alpha_obj] = *in;
    args::Steps step;
    auto model = step([&] { return booster_arg(booster_obj, "booster"); });
    const auto outputs = step([&] { return outputs_arg(outputs_obj); });
    const auto calibration = step([&] { return matrix_arg(calibration_obj, "calibration"); });
    const auto alpha = step([&] { return args::f64(alpha_obj, "alpha"); });
    if (!step.ok()) return nullptr;
    return build([&] {
      // The pair is passed as given, lower index then upper index; any range check on them is left
      // to the core.
      return ConformalizedQuantile::calibrate_outputs(std::move(*model), outputs->first, outputs->second,
                                                      **calibration, *alpha);
    });
  });
}

PyObject* quantile_calibrate_distribution(PyObject*, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<3>(args, kwargs, "calibrate_distribution", {"booster", "calibration", "alpha"});
    if (!in) return nullptr;
    const auto [booster_obj, calibration_obj, alpha_obj] = *in;
    args::Steps step;
    auto model = step([&] { return booster_arg(booster_obj, "booster"); });
    const auto calibration = step([&] { return matrix_arg(calibration_obj, "calibration"); });
    const auto alpha = step([&] { return args::f64(alpha_obj, "alpha"); });
    if (!step.ok()) return nullptr;
    return build([&] {
      // The levels come before alpha is checked: a bad alpha fails in the calibration.
      const double lower_level = *alpha * 0.5;
      // For example, alpha = 0.1 gives the levels 0.05 and 0.95, a band meant to hold 90% of
      // outcomes before the calibration corrects it.
      const double upper_level = 1.0 - *alpha * 0.5;
      QuantileBand band{QuantileBand::Distribution{std::move(*model), lower_level, upper_level}};
      return ConformalizedQuantile::calibrate_band(std::move(band), **calibration, *alpha);
    });
  });
}

// The Q of `[q_lo(x) - Q, q_hi(x) + Q]`, as fixed by the calibration.
PyObject* quantile_correction(PyObject* self, void*) { return PyFloat_FromDouble(quantile_of(self).correction); }

// Three static builders that differ only in how the band is formed. All of them pass through build
// and share predict_interval.
PyMethodDef kQuantileMethods[] = {
    {"calibrate", method<quantile_calibrate>(), kKeywords | METH_STATIC,
     "calibrate(models, calibration, alpha)\n--\n\nA band from two single-output quantile models."},
    {"calibrate_outputs", method<quantile_calibrate_outputs>(), kKeywords | METH_STATIC,
     "calibrate_outputs(booster, outputs, calibration, alpha)\n--\n\n"
     "A band from outputs `outputs = (lower, upper)` of one model."},
    {"calibrate_distribution", method<quantile_calibrate_distribution>(), kKeywords | METH_STATIC,
     "calibrate_distribution(booster, calibration, alpha)\n--\n\n"
     "A band from a `dist:*` model's `alpha / 2` and `1 - alpha / 2`\nquantiles."},
    {"predict_interval", method<predict_interval<ConformalizedQuantile>>(), kKeywords, "predict_interval($self, data)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kQuantileAttributes[] = {
    {"correction", quantile_correction, nullptr, nullptr, nullptr},
    {"alpha", alpha<ConformalizedQuantile>, nullptr, nullptr, nullptr},
    {"n_calibration", n_calibration<ConformalizedQuantile>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Like g_split: a constant class description whose class object is created once, by add().
constinit CoreClass<ConformalizedQuantile> g_quantile = {
    "tervane._tervane.ConformalizedQuantile",
    "Conformalized quantile regression: a band `[q_lo(x), q_hi(x)]` adjusted\n"
    "to `[q_lo(x) - Q, q_hi(x) + Q]`.",
    kQuantileMethods,
    kQuantileAttributes,
    nullptr,
};

// Valid only after add_quantile_class has created the class object.
PyObject* wrap_quantile(ConformalizedQuantile&& value) { return g_quantile.wrap(std::move(value)); }

}  // namespace

// CoreClass::add makes the class on its first call and later returns the same object, so a module
// re-exec reuses it.
PyObject* add_split_class(PyObject* module) { return g_split.add(module); }

PyObject* add_quantile_class(PyObject* module) { return g_quantile.add(module); }

}  // namespace tervane::py::conformal_predictors
