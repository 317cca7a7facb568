// train(request): reads the request mapping, turns the Python objective, metric and round
// callback into core callbacks, and runs the core trainer interruptibly.
#include "train.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "args.h"
#include "booster.h"
#include "call.h"
#include "config/params.h"
#include "dmatrix.h"
#include "core_object.h"
#include "errors.h"
#include "metric/custom_metric.h"
#include "metric/eval_metric.h"
#include "objective/custom.h"
#include "params.h"
#include "ref.h"
#include "request.h"
#include "train_callbacks.h"
#include "train_runner.h"
#include "training/budget.h"
#include "training/eval.h"
#include "training/trainer.h"

namespace tervane::py::train {
namespace {

// The custom_metric entry as read: the function kept as a Ref, the name copied into a std::string,
// and maximize taken from a strict bool.
struct MetricRequest {
  Ref function;
  std::string name;
  bool maximize = false;
};

// One (DMatrix, str) pair of evals; the matrix gets its own reference, so it stays alive if the
// request's sequence changes later.
struct Eval {
  Ref matrix;
  std::string name;
};

// The request, with a reference to every object training reads, so that a callback that
// empties the mapping cannot free them.
struct TrainRequest {
  Ref params;
  Ref dtrain;
  std::uint64_t num_boost_round = 0;
  std::vector<Eval> evals;
  std::optional<std::uint64_t> early_stopping_rounds;
  Ref init_model;
  Ref obj;
  std::optional<std::uint64_t> outputs;
  std::optional<MetricRequest> custom_metric;
  Ref on_round;
};

// ---- reading the request -----------------------------------------------------------------

using request::count;
using request::instance;
using request::key_failed;
using request::key_prefix;
using request::lookup;
using request::Presence;
using request::wrong_type;

// Outer nullopt means a Python exception is set; an empty vector is returned when lookup yields no
// object.
std::optional<std::vector<Eval>> evals_of(PyObject* mapping) {
  const char* key = "evals";
  const auto value = lookup(mapping, key, Presence::OptionalNotNone);
  if (!value) return std::nullopt;
  std::vector<Eval> out;
  if (!*value) return out;
  PyObject* seq = value->get();
  // A str is itself a sequence, so it is rejected here; otherwise it would be walked item by item
  // and fail with the per-item message instead.
  if (PyUnicode_Check(seq) || !PySequence_Check(seq)) {
    wrong_type(key, "a sequence of (DMatrix, str) tuples", seq);
    return std::nullopt;
  }
  const Py_ssize_t n = PySequence_Size(seq);
  if (n < 0) {
    key_failed(key);
    return std::nullopt;
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    // PySequence_GetItem returns a new reference owned by `item`; the tuple slots read below are
    // borrowed from it, which is why push_back takes a reference of its own through Ref::borrow.
    const Ref item(PySequence_GetItem(seq, i));
    if (!item) {
      key_failed(key);
      return std::nullopt;
    }
    PyObject* pair = item.get();
    const bool fits = PyTuple_Check(pair) && PyTuple_GET_SIZE(pair) == 2 &&
                      dmatrix::check(PyTuple_GET_ITEM(pair, 0)) && PyUnicode_Check(PyTuple_GET_ITEM(pair, 1));
    if (!fits) {
      PyErr_Format(PyExc_TypeError, "%s: item %zd: expected a (DMatrix, str) tuple, got %R", key_prefix(key).c_str(),
                   i, pair);
      return std::nullopt;
    }
    const auto name = args::str(PyTuple_GET_ITEM(pair, 1), "evals");
    if (!name) {
      key_failed(key);
      return std::nullopt;
    }
    out.push_back(Eval{Ref::borrow(PyTuple_GET_ITEM(pair, 0)), std::string(*name)});
  }
  return out;
}

// Outer nullopt means a Python exception is set; an empty inner optional means no custom metric.
// The value only needs to support subscripting by string key.
std::optional<std::optional<MetricRequest>> metric_of(PyObject* mapping) {
  const char* key = "custom_metric";
  const auto value = lookup(mapping, key, Presence::Optional);
  if (!value) return std::nullopt;
  if (!*value) return std::optional<MetricRequest>();
  const auto member = [&](const char* name) -> std::optional<Ref> {
    const Ref k(PyUnicode_FromString(name));
    // If the key string cannot be created, `got` stays null and that failure is reraised with the
    // same missing-key prefix.
    Ref got(k ? PyObject_GetItem(value->get(), k.get()) : nullptr);
    if (!got) {
      errors::reraise_prefixed(PyExc_TypeError, fmt::format("{}: missing key \"{}\"", key_prefix(key), name));
      return std::nullopt;
    }
    return got;
  };
  MetricRequest request;
  auto function = member("function");
  if (!function) return std::nullopt;
  request.function = std::move(*function);
  const auto name = member("name");
  if (!name) return std::nullopt;
  if (!PyUnicode_Check(name->get())) {
    PyErr_Format(PyExc_TypeError, "%s: \"name\": expected str, got %s", key_prefix(key).c_str(),
                 Py_TYPE(name->get())->tp_name);
    return std::nullopt;
  }
  const auto text = args::str(name->get(), "name");
  if (!text) {
    key_failed(key);
    return std::nullopt;
  }
  request.name = std::string(*text);
  const auto maximize = member("maximize");
  if (!maximize) return std::nullopt;
  // PyBool_Check accepts only True and False, so 1 or 0 is rejected rather than read as a truth
  // value.
  if (!PyBool_Check(maximize->get())) {
    PyErr_Format(PyExc_TypeError, "%s: \"maximize\": expected bool, got %s", key_prefix(key).c_str(),
                 Py_TYPE(maximize->get())->tp_name);
    return std::nullopt;
  }
  request.maximize = maximize->get() == Py_True;
  return std::optional<MetricRequest>(std::move(request));
}

// The keys read_request reads, in that order.
constexpr std::array<const char*, 10> kRequestKeys = {
    "params", "dtrain", "num_boost_round", "evals", "early_stopping_rounds",
    "init_model", "obj", "outputs", "custom_metric", "on_round"};

// Unknown keys are rejected first; the keys are then read in kRequestKeys order and reading stops
// at the first failure, so the error names the earliest bad key.
std::optional<TrainRequest> read_request(PyObject* mapping) {
  if (!request::known_keys(mapping, kRequestKeys)) return std::nullopt;
  TrainRequest r;
  auto params = instance(mapping, "params", Presence::Required, params::check, "a Params");
  if (!params) return std::nullopt;
  r.params = std::move(*params);
  auto dtrain = instance(mapping, "dtrain", Presence::Required, dmatrix::check, "a DMatrix");
  if (!dtrain) return std::nullopt;
  r.dtrain = std::move(*dtrain);
  const auto rounds = count(mapping, "num_boost_round", Presence::Required);
  if (!rounds) return std::nullopt;
  // The double dereference relies on Presence::Required yielding an inner value whenever the outer
  // one is set.
  r.num_boost_round = **rounds;
  auto evals = evals_of(mapping);
  if (!evals) return std::nullopt;
  r.evals = std::move(*evals);
  const auto stopping = count(mapping, "early_stopping_rounds", Presence::Optional);
  if (!stopping) return std::nullopt;
  // The inner optional is kept, so a missing key stays distinct from an explicit 0, which train
  // rejects.
  r.early_stopping_rounds = *stopping;
  auto init = instance(mapping, "init_model", Presence::Optional, booster::check, "a Booster");
  if (!init) return std::nullopt;
  r.init_model = std::move(*init);
  auto obj = lookup(mapping, "obj", Presence::Optional);
  if (!obj) return std::nullopt;
  r.obj = std::move(*obj);
  const auto outputs = count(mapping, "outputs", Presence::Optional);
  if (!outputs) return std::nullopt;
  r.outputs = *outputs;
  auto metric = metric_of(mapping);
  if (!metric) return std::nullopt;
  r.custom_metric = std::move(*metric);
  auto on_round = lookup(mapping, "on_round", Presence::Optional);
  if (!on_round) return std::nullopt;
  r.on_round = std::move(*on_round);
  return r;
}

// ---- checks before any thread starts --------------------------------------------------------

// A custom objective's output count sizes rows x outputs buffers of gradient cells; 0 would
// divide by zero in the driver and a huge count would overflow the sizes.
void check_outputs(std::uint64_t outputs, const data::DMatrix& dtrain, const std::vector<Eval>& evals) {
  // Example: 2^62 rows with 4 outputs already overflow rows x outputs, so the run is refused here
  // before any buffer is sized.
  if (outputs == 0) throw TervaneError::invalid_parameter("outputs", "must be at least 1");
  const auto fits = [&](std::uint64_t rows) {
    std::uint64_t cells;
    std::uint64_t bytes;
    return !__builtin_mul_overflow(rows, outputs, &cells) && !__builtin_mul_overflow(cells, sizeof(GradPair), &bytes) &&
           bytes <= static_cast<std::uint64_t>(PY_SSIZE_T_MAX);
  };
  std::uint64_t rows = dtrain.n_rows();
  // Uses the largest row count among dtrain and every eval matrix, so the check covers the biggest
  // buffer of any set.
  for (const Eval& e : evals) rows = std::max(rows, dmatrix::core(e.matrix.get()).n_rows());
  if (!fits(rows)) {
    throw TervaneError::invalid_parameter(
        "outputs", fmt::format("{} outputs of {} rows overflow the size of a prediction buffer", outputs, rows));
  }
}

// ---- the function --------------------------------------------------------------------------

PyObject* train(PyObject*, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<1>(args, kwargs, "train", {"request"});
    if (!in) return nullptr;
    auto request = read_request((*in)[0]);
    if (!request) return nullptr;
    TrainRequest& r = *request;
    // An optional compared with 0u is equal only when it holds 0, so a missing key passes.
    if (r.early_stopping_rounds == 0u) {
      throw TervaneError::invalid_parameter("early_stopping_rounds", "must be greater than zero");
    }
    const data::DMatrix& dtrain = dmatrix::core(r.dtrain.get());
    // Shared by the objective callback, the metric callback and the round hook; the first Python
    // exception recorded by any of them is the one reported.
    const auto failure = std::make_shared<Failure>();

    const config::TrainingParams& given = params::core(r.params.get());
    std::optional<config::TrainingParams> custom;
    // Only with a custom objective: outputs default to dtrain's target count, and the Params are
    // copied so the caller's Params object is left unchanged.
    if (r.obj) {
      const std::uint64_t outputs = r.outputs.value_or(dtrain.n_targets());
      check_outputs(outputs, dtrain, r.evals);
      custom.emplace(given);
      // The custom loss starts from the given base_score, or 0 when none is set.
      const float base = given.base_score ? static_cast<float>(*given.base_score) : 0.0f;
      auto loss = std::make_shared<const objective::CustomLoss>(
          "custom", metric::EvalMetric::plain(metric::MetricTag::Rmse),
          ObjectiveCallback(failure, r.obj.get(), outputs), outputs, nullptr, nullptr, base);
      custom->objective = objective::Objective::custom(std::move(loss));
    }
    // Refers either to `custom` or to the caller's Params; both outlive the run below, which reads
    // the reference.
    const config::TrainingParams& params = custom ? *custom : given;

    std::unique_ptr<metric::Metric> metric;
    if (r.custom_metric) {
      // The metric callback's label width is dtrain's target count, independent of any `outputs`
      // value.
      metric = std::make_unique<metric::CustomMetric>(
          r.custom_metric->name, MetricCallback(failure, r.custom_metric->function.get(), dtrain.n_targets()),
          r.custom_metric->maximize);
    }
    // Borrowed from the Booster that r.init_model keeps alive for the whole call.
    const model::BoostedModel* init = r.init_model ? &booster::core(r.init_model.get()) : nullptr;

    // The body captures this frame by reference and runs on the training thread (inline on a pool
    // worker); `metric` is moved into the trainer, so the body must run only once.
    auto result = run_hooked(failure, r.on_round.get(), [&](RoundHook hook, const Gate&) {
      training::Trainer trainer(params, dtrain, r.num_boost_round);
      // A missing value becomes 0, a value the check above prevents a caller from passing
      // explicitly.
      trainer.early_stopping_rounds = r.early_stopping_rounds.value_or(0);
      trainer.init_model = init;
      trainer.custom_metric = std::move(metric);
      trainer.on_round(std::move(hook));
      // Eval sets are registered in the order of the request.
      for (const Eval& e : r.evals) trainer.eval(dmatrix::core(e.matrix.get()), e.name);
      return std::move(trainer).train();
    });
    if (!result) return nullptr;
    // booster::wrap returns null with an exception set when the Python object cannot be built.
    const Ref model(booster::wrap(std::move(result->model)));
    if (!model) return nullptr;
    // Without a best score the second tuple item is None.
    const Ref best(result->best_score ? PyFloat_FromDouble(*result->best_score) : Py_NewRef(Py_None));
    if (!best) return nullptr;
    // PyTuple_Pack takes its own references, so `model` and `best` release theirs on return.
    return PyTuple_Pack(2, model.get(), best.get());
  });
}

// The "name(...)\n--\n\n" head of the docstring is CPython's text-signature form, from which
// inspect reads the signature.
PyMethodDef kTrainDef = {
    "train", method<train>(), kKeywords,
    "train(request)\n--\n\nTrains a model; returns it with the best score (with early stopping).\n"
    "The evaluation history reaches Python through `on_round`."};

// ---- budget mode ---------------------------------------------------------------------------

// None (or left out) is absent.
std::optional<std::optional<std::uint64_t>> optional_u64(PyObject* obj, const char* name) {
  // obj is nullptr when the optional argument was not passed; that case and None both give an
  // empty inner optional, while outer nullopt means conversion failed.
  if (obj == nullptr || obj == Py_None) return std::optional<std::uint64_t>();
  const auto n = args::u64(obj, name);
  if (!n) return std::nullopt;
  return std::optional<std::uint64_t>(*n);
}

// params and dtrain are type-checked by hand; the three numeric arguments go through args::Steps,
// and step.ok() is checked before any of them is dereferenced.
PyObject* train_with_budget(PyObject*, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<5>(args, kwargs, "train_with_budget",
                                   {"params", "dtrain", "budget", "iteration_limit", "stopping_rounds"}, 3);
    if (!in) return nullptr;
    const auto& [params_obj, dtrain_obj, budget_obj, limit_obj, stopping_obj] = *in;
    if (!params::check(params_obj)) {
      PyErr_Format(PyExc_TypeError, "argument 'params': expected a Params, got %s", Py_TYPE(params_obj)->tp_name);
      return nullptr;
    }
    if (!dmatrix::check(dtrain_obj)) {
      PyErr_Format(PyExc_TypeError, "argument 'dtrain': expected a DMatrix, got %s", Py_TYPE(dtrain_obj)->tp_name);
      return nullptr;
    }
    args::Steps step;
    const auto budget = step([&] { return args::f64(budget_obj, "budget"); });
    const auto limit = step([&] { return optional_u64(limit_obj, "iteration_limit"); });
    const auto stopping = step([&] { return optional_u64(stopping_obj, "stopping_rounds"); });
    if (!step.ok()) return nullptr;
    // BudgetConfig takes the iteration limit, the stopping rounds and the budget, in that order.
    const training::budget::BudgetConfig config{*limit, *stopping, *budget};
    const config::TrainingParams& params = params::core(params_obj);
    const data::DMatrix& dtrain = dmatrix::core(dtrain_obj);
    auto result = run_in_pool([&] { return training::budget::train_with_budget(params, dtrain, config); });
    if (!result) return nullptr;
    return booster::wrap(std::move(result->model));
  });
}

PyMethodDef kTrainWithBudgetDef = {
    "train_with_budget", method<train_with_budget>(),
    kKeywords,
    "train_with_budget(params, dtrain, budget, iteration_limit=None, stopping_rounds=None)\n--\n\n"
    "Trains in budget mode (`tervane::training::budget`). There is no\n"
    "round hook, so it is not interruptible."};

}  // namespace

// The module's name object becomes the function's __module__; PyCFunction_NewEx takes its own
// reference, so `name` is released here.
PyObject* add_budget_function(PyObject* module) {
  const Ref name(PyModule_GetNameObject(module));
  if (!name) return nullptr;
  return PyCFunction_NewEx(&kTrainWithBudgetDef, module, name.get());
}

// Same construction as add_budget_function, for kTrainDef; the module is the function's self.
PyObject* add_function(PyObject* module) {
  const Ref name(PyModule_GetNameObject(module));
  if (!name) return nullptr;
  return PyCFunction_NewEx(&kTrainDef, module, name.get());
}

}  // namespace tervane::py::train
