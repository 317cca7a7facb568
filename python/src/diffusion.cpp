/*
 * Exposes the diffusion core to Python as two classes and three module functions. DiffusionParams
 * is built from one request object: each field is read and converted here, zero counts are
 * refused, and the core params validate themselves before being wrapped. Its static preset returns
 * the same fields as a dict. DiffusionModel is made by fit or decode and then used through encode,
 * sample and read-only attributes. samples_mean, samples_quantiles and samples_crps share one
 * summarize path over a (rows, samples, outputs) float32 array. Every entry point except the
 * attribute getters runs inside errors::guarded, and the heavy core work is handed to run_in_pool.
 */
#include "diffusion.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "args.h"
#include "call.h"
#include "codec.h"
#include "core_object.h"
#include "data.h"
#include "diffusion/method_json.h"
#include "diffusion/model.h"
#include "diffusion/summary.h"
#include "dmatrix.h"
#include "errors.h"
#include "param_value.h"
#include "params.h"
#include "ref.h"
#include "request.h"
#include "text/quote.h"

namespace tervane::py::diffusion {
namespace {

namespace core = tervane::diffusion;

// ---- DiffusionParams ---------------------------------------------------------------------

template <class Convert>
auto field(PyObject* request, const char* key, Convert&& convert) {
  // Fixes the request type name "ParamsRequest" for request::field, so each DiffusionParams lookup
  // below supplies only the key and a converter.
  return request::field("ParamsRequest", request, key, std::forward<Convert>(convert));
}

// Adapts args::index_u64 to the one-argument converter shape that field expects.
std::optional<std::uint64_t> to_u64(PyObject* obj) { return args::index_u64(obj); }
using request::to_f64;
using request::to_string;
using request::to_training;
using request::tuple_items;

// The outer optional is empty on failure and the inner one is empty for None. Any other value must
// be a 2-item tuple of (rounds, eval fraction); for example (10, 0.1) gives EarlyStopping{10,
// 0.1}.
std::optional<std::optional<core::EarlyStopping>> to_early_stopping(PyObject* obj) {
  if (obj == Py_None) return std::optional<core::EarlyStopping>();
  const auto items = tuple_items(obj, 2);
  if (!items) return std::nullopt;
  const auto rounds = to_u64((*items)[0]);
  if (!rounds) return std::nullopt;
  const auto fraction = to_f64((*items)[1]);
  if (!fraction) return std::nullopt;
  return std::optional<core::EarlyStopping>(core::EarlyStopping{*rounds, *fraction});
}

// Works like to_early_stopping, but with a 3-item tuple (folds, training, rounds). For example (5,
// training, 50) gives folds 5 and num_boost_round 50 around the converted training.
std::optional<std::optional<core::ResidualizerParams>> to_residualizer(PyObject* obj) {
  if (obj == Py_None) return std::optional<core::ResidualizerParams>();
  const auto items = tuple_items(obj, 3);
  if (!items) return std::nullopt;
  const auto folds = to_u64((*items)[0]);
  if (!folds) return std::nullopt;
  auto training = to_training((*items)[1]);
  if (!training) return std::nullopt;
  const auto rounds = to_u64((*items)[2]);
  if (!rounds) return std::nullopt;
  return std::optional<core::ResidualizerParams>(core::ResidualizerParams{*folds, std::move(*training), *rounds});
}

// Raises the refusal only; each caller still returns nullptr itself, through the comma expression
// at the call site.
void refuse_zero(const char* key) { errors::raise(errors::refuse(fmt::format("{} must be at least 1, got 0", key))); }

// All eight fields go through one args::Steps, and only step.ok() decides whether to go on. The
// optionals below are dereferenced only after that check, because a failed field leaves its
// optional empty.
PyObject* new_params(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<1>(args, kwargs, "DiffusionParams", {"request"});
    if (!in) return nullptr;
    PyObject* request = (*in)[0];
    args::Steps step;
    const auto method_text = step([&] { return field(request, "method", to_string); });
    const auto n_repeats = step([&] { return field(request, "n_repeats", to_u64); });
    const auto n_steps = step([&] { return field(request, "n_steps", to_u64); });
    auto training = step([&] { return field(request, "training", to_training); });
    const auto num_boost_round = step([&] { return field(request, "num_boost_round", to_u64); });
    auto early_stopping = step([&] { return field(request, "early_stopping", to_early_stopping); });
    auto residualizer = step([&] { return field(request, "residualizer", to_residualizer); });
    const auto seed = step([&] { return field(request, "seed", to_u64); });
    if (!step.ok()) return nullptr;

    core::DiffusionParams p;
    // The method is JSON text parsed by core::read_method. A parse failure becomes a refusal that
    // quotes the text together with the parser's message.
    try {
      p.method = json::read_text(*method_text, core::read_method);
    } catch (const json::Error& e) {
      errors::raise(errors::refuse(fmt::format("invalid diffusion method {}: {}", *method_text, e.what())));
      return nullptr;
    }
    // Each count must be at least 1. The early-stopping rounds and the residualizer's
    // num_boost_round are checked only when those options are present, since None leaves the inner
    // optional empty.
    if (*n_repeats == 0) return refuse_zero("n_repeats"), nullptr;
    if (*n_steps == 0) return refuse_zero("n_steps"), nullptr;
    if (*num_boost_round == 0) return refuse_zero("num_boost_round"), nullptr;
    if (*early_stopping && (*early_stopping)->rounds == 0) return refuse_zero("early_stopping.rounds"), nullptr;
    if (*residualizer && (*residualizer)->num_boost_round == 0) {
      return refuse_zero("residualizer.num_boost_round"), nullptr;
    }
    p.training = std::move(*training);
    p.residualizer = std::move(*residualizer);
    p.n_repeats = *n_repeats;
    p.n_steps = *n_steps;
    p.num_boost_round = *num_boost_round;
    p.early_stopping = *early_stopping;
    p.seed = *seed;
    // The core's own validation runs on the fully assembled params, after this file's zero checks,
    // and before the object is created.
    p.validate();
    return CoreClass<core::DiffusionParams>::make(type, std::move(p));
  });
}

// Returns empty for any name other than the three known ones. "flow_matching" starts from the
// default params, replaces the method with a flow-matching configuration and sets n_steps to 5.
std::optional<core::DiffusionParams> preset_named(std::string_view name) {
  if (name == "default") return core::DiffusionParams{};
  if (name == "treeffuser") return core::DiffusionParams::treeffuser();
  if (name == "flow_matching") {
    core::DiffusionParams p;
    p.method = core::Method{core::FlowMatchingConfig{
        core::FlowPath{core::FlowPath::Kind::VariancePreserving, 0.1, 20.0}, core::OdeSolver::Heun,
        core::TimeSampling{core::TimeSampling::Kind::LogNoiseNormal, -1.2, 1.2}}};
    p.n_steps = 5;
    return p;
  }
  return std::nullopt;
}

// Takes ownership of `owned`, which is a fresh reference or null from a failed constructor. Null
// returns -1 and leaves that constructor's exception set. PyDict_SetItemString adds its own
// reference, and the Ref drops ours either way.
int set(PyObject* dict, const char* key, PyObject* owned) {
  const Ref value(owned);
  if (!value) return -1;
  return PyDict_SetItemString(dict, key, value.get());
}

// Builds a dict under exactly the eight keys new_params reads. Each training configuration is
// converted to its XGBoost form through params::to_python.
PyObject* preset(PyObject*, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<1>(args, kwargs, "preset", {"name"});
    if (!in) return nullptr;
    const auto name = args::str((*in)[0], "name");
    if (!name) return nullptr;
    const auto p = preset_named(*name);
    if (!p) {
      PyErr_SetString(PyExc_ValueError,
                      fmt::format("unknown diffusion preset {}; expected \"default\", \"treeffuser\" or \"flow_matching\"",
                                  text::quoted(*name))
                          .c_str());
      return nullptr;
    }
    Ref dict(PyDict_New());
    if (!dict) return nullptr;
    // The || chain stops at the first failure. Every value already created is released by set's
    // Ref, and the partly filled dict is released by its own Ref.
    if (set(dict.get(), "method", codec::to_json(p->method)) < 0 ||
        set(dict.get(), "n_repeats", PyLong_FromUnsignedLongLong(p->n_repeats)) < 0 ||
        set(dict.get(), "n_steps", PyLong_FromUnsignedLongLong(p->n_steps)) < 0 ||
        set(dict.get(), "training", params::to_python(p->training.to_xgboost())) < 0 ||
        set(dict.get(), "num_boost_round", PyLong_FromUnsignedLongLong(p->num_boost_round)) < 0) {
      return nullptr;
    }
    // Mirrors to_early_stopping's input: a (rounds, eval_fraction) tuple built with "K" for the
    // unsigned count and "d" for the fraction, or None.
    PyObject* early = p->early_stopping
                          ? Py_BuildValue("(Kd)", static_cast<unsigned long long>(p->early_stopping->rounds),
                                          p->early_stopping->eval_fraction)
                          : Py_NewRef(Py_None);
    if (set(dict.get(), "early_stopping", early) < 0) return nullptr;
    // Starts as a new None reference. When a residualizer is present, that reference is dropped
    // and replaced by a (folds, training, num_boost_round) tuple. "O" adds its own reference to
    // training, so the training Ref still releases only ours.
    PyObject* residual = Py_NewRef(Py_None);
    if (p->residualizer) {
      Py_DECREF(residual);
      const Ref training(params::to_python(p->residualizer->training.to_xgboost()));
      if (!training) return nullptr;
      residual = Py_BuildValue("(KOK)", static_cast<unsigned long long>(p->residualizer->folds), training.get(),
                               static_cast<unsigned long long>(p->residualizer->num_boost_round));
    }
    // A failed Py_BuildValue leaves residual null, and set then returns -1 with the build's
    // exception kept.
    if (set(dict.get(), "residualizer", residual) < 0 ||
        set(dict.get(), "seed", PyLong_FromUnsignedLongLong(p->seed)) < 0) {
      return nullptr;
    }
    return dict.release();
  });
}

// METH_STATIC lets preset be called on the class itself, with no instance.
PyMethodDef kParamsMethods[] = {
    {"preset", method<preset>(),
     kKeywords | METH_STATIC,
     "preset(name)\n--\n\n"
     "The preset `name` (`\"default\"`, `\"treeffuser\"`, `\"flow_matching\"`) as\n"
     "the `dict` the constructor takes, with every training configuration\n"
     "as its XGBoost `dict` instead of `Params`."},
    {nullptr, nullptr, 0, nullptr},
};

constinit CoreClass<core::DiffusionParams> g_params = {
    "tervane._tervane.DiffusionParams",
    "DiffusionParams(request)\n--\n\nA validated fit configuration.",
    kParamsMethods,
    nullptr,
    new_params,
};

// ---- DiffusionModel ----------------------------------------------------------------------

const core::DiffusionModel& model_of(PyObject* self) { return value_of<core::DiffusionModel>(self); }

// Declared ahead because fit and decode wrap their results before g_model is defined.
PyObject* wrap_model(core::DiffusionModel&& model);

// Both argument types are checked before value_of and dmatrix::core read them. An empty result
// from run_in_pool makes the call return nullptr.
PyObject* fit(PyObject*, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<2>(args, kwargs, "fit", {"params", "data"});
    if (!in) return nullptr;
    const auto [params_obj, data_obj] = *in;
    if (!g_params.check(params_obj)) {
      PyErr_Format(PyExc_TypeError, "argument 'params': expected DiffusionParams, got %s",
                   Py_TYPE(params_obj)->tp_name);
      return nullptr;
    }
    if (!dmatrix::check(data_obj)) {
      PyErr_Format(PyExc_TypeError, "argument 'data': expected DMatrix, got %s", Py_TYPE(data_obj)->tp_name);
      return nullptr;
    }
    const core::DiffusionParams& p = value_of<core::DiffusionParams>(params_obj);
    const tervane::data::DMatrix& matrix = dmatrix::core(data_obj);
    auto model = run_in_pool([&] { return core::DiffusionModel::fit(p, matrix); });
    return model ? wrap_model(std::move(*model)) : nullptr;
  });
}

// Both arguments go unchanged to codec::decode for diffusion models, which returns empty on
// failure.
PyObject* decode(PyObject*, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<2>(args, kwargs, "decode", {"data", "format"});
    if (!in) return nullptr;
    auto model = codec::decode<codec::DiffusionModels>((*in)[0], (*in)[1]);
    return model ? wrap_model(std::move(*model)) : nullptr;
  });
}

PyObject* encode(PyObject* self, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<1>(args, kwargs, "encode", {"format"});
    if (!in) return nullptr;
    return codec::encode<codec::DiffusionModels>(model_of(self), (*in)[0]);
  });
}

// The trailing 3 lets n_steps be left out; steps_obj is then null. Null and None both give an
// empty inner optional, which is passed to the core unchanged. Only an explicit 0 for n_steps is
// refused here; n_samples is not checked for zero at this level.
PyObject* sample(PyObject* self, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<4>(args, kwargs, "sample", {"data", "n_samples", "seed", "n_steps"}, 3);
    if (!in) return nullptr;
    const auto [data_obj, samples_obj, seed_obj, steps_obj] = *in;
    if (!dmatrix::check(data_obj)) {
      PyErr_Format(PyExc_TypeError, "argument 'data': expected DMatrix, got %s", Py_TYPE(data_obj)->tp_name);
      return nullptr;
    }
    args::Steps step;
    const auto n_samples = step([&] { return args::u64(samples_obj, "n_samples"); });
    const auto seed = step([&] { return args::u64(seed_obj, "seed"); });
    const auto n_steps = step([&]() -> std::optional<std::optional<std::uint64_t>> {
      if (steps_obj == nullptr || steps_obj == Py_None) return std::optional<std::uint64_t>();
      const auto v = args::u64(steps_obj, "n_steps");
      if (!v) return std::nullopt;
      return std::optional<std::uint64_t>(*v);
    });
    if (!step.ok()) return nullptr;
    if (*n_steps && **n_steps == 0) {
      refuse_zero("n_steps");
      return nullptr;
    }
    const core::DiffusionModel& model = model_of(self);
    const tervane::data::DMatrix& matrix = dmatrix::core(data_obj);
    auto draws = run_in_pool([&] { return model.sample(matrix, *n_samples, *seed, *n_steps); });
    if (!draws) return nullptr;
    // The result has shape (rows, n_samples, n_outputs) and takes over the draws vector without a
    // copy. to_numpy raises if the product of the three sizes differs from the number of values.
    return data::to_numpy(std::move(draws->values), {draws->rows, draws->n_samples, draws->n_outputs});
  });
}

// Each getter reads the wrapped model directly. method is returned as JSON through codec::to_json,
// and is_residualized reports whether a residualizer is present.
PyObject* get_method(PyObject* self, void*) { return codec::to_json(model_of(self).method); }
PyObject* get_n_steps(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(model_of(self).n_steps); }
PyObject* get_n_features(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(model_of(self).n_features); }
PyObject* get_n_outputs(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(model_of(self).n_outputs); }
PyObject* get_is_residualized(PyObject* self, void*) {
  return PyBool_FromLong(model_of(self).residualizer.has_value() ? 1 : 0);
}

PyMethodDef kModelMethods[] = {
    {"fit", method<fit>(),
     kKeywords | METH_STATIC,
     "fit(params, data)\n--\n\nFits a model of `p(y | x)` to the features and labels of `data`."},
    {"decode", method<decode>(),
     kKeywords | METH_STATIC,
     "decode(data, format)\n--\n\nDecodes a model in `format` (`\"auto\"` detects it from the bytes)."},
    {"encode", method<encode>(), kKeywords,
     "encode($self, format)\n--\n\nThe model encoded in `format`."},
    {"sample", method<sample>(), kKeywords,
     "sample($self, data, n_samples, seed, n_steps=None)\n--\n\n"
     "`n_samples` draws for every row of `data`, `(rows, n_samples,\noutputs)`."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kModelAttributes[] = {
    {"method", get_method, nullptr, "The JSON of the model's [`Method`].", nullptr},
    {"n_steps", get_n_steps, nullptr, nullptr, nullptr},
    {"n_features", get_n_features, nullptr, nullptr, nullptr},
    {"n_outputs", get_n_outputs, nullptr, nullptr, nullptr},
    {"is_residualized", get_is_residualized, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constinit CoreClass<core::DiffusionModel> g_model = {
    "tervane._tervane.DiffusionModel",
    "A fitted conditional diffusion or flow-matching model.",
    kModelMethods,
    kModelAttributes,
    nullptr,
};

PyObject* wrap_model(core::DiffusionModel&& model) { return g_model.wrap(std::move(model)); }

// ---- sample summaries ----------------------------------------------------------------------

enum class Summary : std::uint8_t { Mean, Quantiles, Crps };

// A str is refused first because it would otherwise pass as a sequence of characters. Any other
// sequence is read item by item with PyFloat_AsDouble, where -1.0 together with a set error marks
// a failure. For example [0.1, 0.9] gives {0.1, 0.9}, and an empty sequence gives an empty vector.
std::optional<std::vector<double>> to_levels(PyObject* obj) {
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "argument 'levels': Can't extract `str` to `Vec`");
    return std::nullopt;
  }
  const Ref seq(PySequence_Fast(obj, "argument 'levels': expected a sequence of numbers"));
  if (!seq) return std::nullopt;
  std::vector<double> out;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const double v = PyFloat_AsDouble(PySequence_Fast_GET_ITEM(seq.get(), i));
    if (v == -1.0 && PyErr_Occurred()) {
      errors::reraise_prefixed(PyExc_TypeError, "argument 'levels'");
      return std::nullopt;
    }
    out.push_back(v);
  }
  return out;
}

// Formats a shape for error messages: {4, 5} becomes "[4, 5]", and an empty shape becomes "[]".
std::string shape_text(std::span<const Py_intptr_t> shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out + "]";
}

// Mean parses only "samples" and stores nullptr as the second entry, so all three kinds share one
// two-slot array. Quantiles names its second argument "levels" and Crps names it "labels".
PyObject* summarize(Summary kind, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    static constexpr std::array<const char*, 2> kSecond = {"levels", "labels"};
    const char* fname = kind == Summary::Mean ? "samples_mean" : kind == Summary::Quantiles ? "samples_quantiles" : "samples_crps";
    std::optional<std::array<PyObject*, 2>> in;
    if (kind == Summary::Mean) {
      const auto one = args::parse<1>(args, kwargs, fname, {"samples"});
      if (!one) return nullptr;
      in = std::array<PyObject*, 2>{(*one)[0], nullptr};
    } else {
      in = args::parse<2>(args, kwargs, fname, {"samples", kSecond[kind == Summary::Crps ? 1 : 0]});
      if (!in) return nullptr;
    }
    // samples is extracted at any rank, and its rank is checked only after the second argument. A
    // bad levels or labels argument is therefore reported before a wrong-rank samples array.
    // labels_arg keeps its read borrow alive until the pooled work finishes.
    auto samples = data::extract_array((*in)[0], data::Dtype::Float32, data::kAnyRank, "argument 'samples'");
    if (!samples) return nullptr;
    std::vector<double> levels;
    std::optional<data::ArrayArg> labels_arg;
    std::span<const float> labels;
    if (kind == Summary::Quantiles) {
      auto got = to_levels((*in)[1]);
      if (!got) return nullptr;
      levels = std::move(*got);
    } else if (kind == Summary::Crps) {
      labels_arg = data::extract_array((*in)[1], data::Dtype::Float32, data::kAnyRank, "argument 'labels'");
      if (!labels_arg) return nullptr;
      const auto view = data::row_major<float>(*labels_arg, "labels");
      if (!view) return nullptr;
      labels = *view;
    }
    // Only rank 3 is accepted. A 2-D array of shape (10, 5), for example, is refused with "got
    // shape [10, 5]".
    if (samples->ndim() != 3) {
      errors::raise(errors::refuse(fmt::format("samples must be a (rows, samples, outputs) array, got shape {}",
                                               shape_text(samples->shape()))));
      return nullptr;
    }
    const auto values = data::row_major<float>(*samples, "samples");
    if (!values) return nullptr;
    // The sizes come from the shape recorded at extraction, so a later in-place reshape cannot
    // change them. check_layout works out the row count from the values, n_samples and outputs,
    // while the output shape uses shape[0].
    const auto shape = samples->shape();
    const auto first = static_cast<std::uint64_t>(shape[0]);
    const auto n_samples = static_cast<std::uint64_t>(shape[1]);
    const auto outputs = static_cast<std::uint64_t>(shape[2]);
    auto result = run_in_pool([&] {
      const std::uint64_t rows = core::sample::check_layout(*values, n_samples, outputs);
      const core::sample::SamplesView view{*values, rows, n_samples, outputs};
      // The switch covers every Summary. The final empty return only fixes the lambda's return
      // type.
      switch (kind) {
        case Summary::Mean: return view.mean();
        case Summary::Quantiles: return view.quantiles(levels);
        case Summary::Crps: return view.crps(labels);
      }
      return std::vector<double>();
    });
    if (!result) return nullptr;
    // Quantiles output is (rows, levels, outputs). For example 4 rows, three levels and 2 outputs
    // give shape (4, 3, 2), which needs 24 values. Mean and CRPS give (rows, outputs).
    if (kind == Summary::Quantiles) return data::to_numpy(std::move(*result), {first, levels.size(), outputs});
    return data::to_numpy(std::move(*result), {first, outputs});
  });
}

PyObject* samples_mean(PyObject*, PyObject* args, PyObject* kwargs) { return summarize(Summary::Mean, args, kwargs); }
PyObject* samples_quantiles(PyObject*, PyObject* args, PyObject* kwargs) {
  return summarize(Summary::Quantiles, args, kwargs);
}
PyObject* samples_crps(PyObject*, PyObject* args, PyObject* kwargs) { return summarize(Summary::Crps, args, kwargs); }

PyMethodDef kMeanDef = {"samples_mean", method<samples_mean>(),
                        kKeywords,
                        "samples_mean(samples)\n--\n\nThe Monte Carlo mean of each row's draws, `(rows, outputs)`."};
PyMethodDef kQuantilesDef = {
    "samples_quantiles", method<samples_quantiles>(),
    kKeywords,
    "samples_quantiles(samples, levels)\n--\n\nEmpirical quantiles of each row's draws, `(rows, levels, outputs)`."};
PyMethodDef kCrpsDef = {
    "samples_crps", method<samples_crps>(),
    kKeywords,
    "samples_crps(samples, labels)\n--\n\nThe ensemble CRPS of each label under its row's draws, `(rows, outputs)`."};

// Creates a builtin function bound to the module, with the module's name as its __module__. It
// does not add the function to the module; the caller receives the new reference.
PyObject* add_function(PyObject* module, PyMethodDef* def) {
  const Ref name(PyModule_GetNameObject(module));
  if (!name) return nullptr;
  return PyCFunction_NewEx(def, module, name.get());
}

}  // namespace

// These five are this file's only external entry points. The class adders register through
// CoreClass::add, and the function adders return new, unattached function objects.
PyObject* add_params_class(PyObject* module) { return g_params.add(module); }
PyObject* add_model_class(PyObject* module) { return g_model.add(module); }
PyObject* add_samples_mean(PyObject* module) { return add_function(module, &kMeanDef); }
PyObject* add_samples_quantiles(PyObject* module) { return add_function(module, &kQuantilesDef); }
PyObject* add_samples_crps(PyObject* module) { return add_function(module, &kCrpsDef); }

}  // namespace tervane::py::diffusion
