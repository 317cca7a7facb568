/*
 * Defines the Python class Booster over one shared, immutable model. Each method parses its call
 * with args::parse and converts values in order with args::Steps. It then reads the model through
 * model_of, runs the core work through run_in_pool and returns a new Python object, or nullptr as
 * soon as any stage comes back empty. The read-only attributes read single fields of the model.
 * The method and attribute tables are bound to the class record g_class, which add_class, check
 * and wrap reach the interpreter through.
 */
#include "booster.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "args.h"
#include "booster_convert.h"
#include "booster_introspect.h"
#include "booster_predict.h"
#include "booster_uncertainty.h"
#include "call.h"
#include "codec.h"
#include "core_object.h"
#include "errors.h"
#include "model/slice.h"
#include "model/transform.h"
#include "ref.h"

namespace tervane::py::booster {
namespace {

using model::BoostedModel;

// Reaches the model through the stored shared pointer. Callers must already know self is a
// Booster, and the reference stays good while self is referenced.
const BoostedModel& model_of(PyObject* self) { return *value_of<Model>(self); }

// ---- whole models ------------------------------------------------------------------------

PyObject* load(PyObject*, PyObject* args, PyObject* kwargs) {
  // Registered with METH_STATIC, so the first parameter is unused. Both arguments are required,
  // and an empty decode result returns nullptr without wrapping anything.
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<2>(args, kwargs, "load", {"data", "format"});
    if (!in) return nullptr;
    auto decoded = codec::decode<codec::BoostedModels>((*in)[0], (*in)[1]);
    return decoded ? wrap(std::move(*decoded)) : nullptr;
  });
}

PyObject* save(PyObject* self, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<1>(args, kwargs, "save", {"format"});
    if (!in) return nullptr;
    // Hands back the codec's result as it is, a nullptr on failure included.
    return codec::encode<codec::BoostedModels>(model_of(self), (*in)[0]);
  });
}

PyObject* slice(PyObject* self, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<3>(args, kwargs, "slice", {"begin", "end", "step"});
    if (!in) return nullptr;
    const auto [begin_obj, end_obj, step_obj] = *in;
    // Steps stops at the first bad argument: slice(-1, "x", 1) raises the OverflowError naming
    // 'begin' and never converts 'end' or 'step'.
    args::Steps step;
    const auto begin = step([&] { return args::u64(begin_obj, "begin"); });
    const auto end = step([&] { return args::u64(end_obj, "end"); });
    // Named every because step already names the Steps object.
    const auto every = step([&] { return args::u64(step_obj, "step"); });
    if (!step.ok()) return nullptr;
    const BoostedModel& m = model_of(self);
    // A filled result becomes a new Booster that owns the sliced model; an empty one returns
    // nullptr.
    auto sliced = run_in_pool([&] { return model::slice(m, *begin, *end, *every); });
    return sliced ? wrap(std::move(*sliced)) : nullptr;
  });
}

// ---- attributes ----------------------------------------------------------------------------

PyObject* get_num_trees(PyObject* self, void*) { return PyLong_FromSize_t(model_of(self).trees().size()); }

PyObject* get_objective(PyObject* self, void*) {
  return errors::guarded([&] {
    // The objective's name is copied into a str by explicit length and decoded as UTF-8, so a bad
    // byte yields a nullptr with the decode error.
    const std::string name = model_of(self).objective().name();
    return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
  });
}

PyObject* get_num_outputs(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(model_of(self).n_outputs);
}

PyObject* get_num_targets(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(model_of(self).n_targets);
}

PyObject* get_base_margins(PyObject* self, void*) {
  // Each float intercept widens exactly to a Python float, giving one list entry per output.
  return list_of(model_of(self).base_score, [](float v) { return PyFloat_FromDouble(v); });
}

PyObject* get_num_features(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(model_of(self).n_features);
}

PyObject* get_vector_leaves(PyObject* self, void*) { return PyBool_FromLong(model_of(self).has_vector_leaves()); }

PyObject* get_best_iteration(PyObject* self, void*) {
  const std::optional<std::uint64_t>& best = model_of(self).best_iteration;
  // A missing best iteration maps to None rather than to 0, because 0 is a valid iteration.
  if (!best) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*best);
}

PyObject* get_prediction_width(PyObject* self, void*) {
  return errors::guarded([&] {
    const BoostedModel& m = model_of(self);
    // An Argmax transform reports one class index per row. So a 3-output model with that transform
    // has width 1, while any other transform gives 3. This is the count that predict_row_into's
    // out must hold outside margin mode.
    const bool argmax = m.transform().kind() == model::Transform::Kind::Argmax;
    return PyLong_FromUnsignedLongLong(argmax ? 1 : m.n_outputs);
  });
}

PyObject* get_num_parallel_tree(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(model_of(self).num_parallel_tree);
}

PyObject* get_num_boosted_rounds(PyObject* self, void*) {
  return errors::guarded([&] { return PyLong_FromUnsignedLongLong(model_of(self).num_boost_rounds()); });
}

// ---- type --------------------------------------------------------------------------------

PyMethodDef kMethods[] = {
    {"load", method<load>(), kKeywords | METH_STATIC,
     "load(data, format)\n--\n\n"
     "The model decoded from the bytes `data` in `format`; the format name\n"
     "`\"auto\"` detects the format from the bytes."},
    {"save", method<save>(), kKeywords, "save($self, format)\n--\n\nThe model encoded in `format`."},
    {"predict", method<predict>(), kKeywords,
     "predict($self, data, kind, iteration_range=None)\n--\n\n"
     "Predictions of `kind` (`value`, `margin`, `contribs`,\n"
     "`interactions`) shaped as XGBoost's Python package shapes them."},
    {"predict_rows", method<predict_rows>(), kKeywords,
     "predict_rows($self, rows, margin, iteration_range=None)\n--\n\n"
     "Predictions (`margin`: raw margins) of the C-contiguous `(rows,\n"
     "features)` rows, read in place (`NaN` for a missing value), shaped as\n"
     "`predict`'s; bit for bit `predict` of a matrix of them."},
    {"predict_row_into", method<predict_row_into>(), kKeywords,
     "predict_row_into($self, row, margin, out, iteration_range=None)\n--\n\n"
     "Writes the predictions (`margin`: raw margins) of one row of feature\n"
     "values (`NaN` for a missing one) into `out`, which holds\n"
     "`prediction_width` values (`margin`: `num_outputs`). Single-row work\n"
     "stays on the calling thread, off the pool, with the interpreter lock released."},
    {"transform_margin", method<transform_margin>(), kKeywords,
     "transform_margin($self, margin)\n--\n\n"
     "The prediction of one margin of a single-output model, by the\n"
     "objective's transform: bit for bit what `predict` reports for a row\n"
     "with that margin."},
    {"transform_margins_into", method<transform_margins_into>(), kKeywords,
     "transform_margins_into($self, margins, out)\n--\n\n"
     "Writes the predictions of whole rows of `num_outputs` margins\n"
     "(row-major, C-contiguous) into `out`, the same rows of\n"
     "`prediction_width` values: `predict`'s transform of its margins."},
    {"predict_leaf", method<predict_leaf>(), kKeywords,
     "predict_leaf($self, data, iteration_range=None)\n--\n\n"
     "The leaf each row reaches in every tree, `(rows, trees)`; ranges\n"
     "start at iteration 0 and default to every iteration."},
    {"predict_distribution", method<predict_distribution>(), kKeywords,
     "predict_distribution($self, data, iteration_range=None)\n--\n\n"
     "The distribution a `dist:*` model predicts for every row."},
    {"predict_virtual_ensembles", method<predict_virtual_ensembles>(), kKeywords,
     "predict_virtual_ensembles($self, data, count, output_margin)\n--\n\n"
     "The predictions (`output_margin`: raw margins) of a virtual ensemble\n"
     "of `count` members, `(count, rows)` or `(count, rows, width)`, and\n"
     "each member's iteration count."},
    {"predict_uncertainty", method<predict_uncertainty>(), kKeywords,
     "predict_uncertainty($self, data, count)\n--\n\n"
     "A virtual ensemble's `(mean, knowledge, data, total)` uncertainty,\n"
     "each `(rows,)` or `(rows, width)` with its own width (a multiclass\n"
     "`mean` per class, its uncertainties per row); `data` and `total`\n"
     "`None` for plain regression."},
    {"feature_importance", method<feature_importance>(), kKeywords,
     "feature_importance($self, importance_type)\n--\n\n"
     "`{feature index: score}` for every feature used in a split."},
    {"model_info", model_info, METH_NOARGS,
     "model_info($self)\n--\n\n"
     "The model's layout, `gblinear` and shrinkage records, and every\n"
     "tree's node arrays, as the dict `tervane.ModelInfo` wraps."},
    {"slice", method<slice>(), kKeywords,
     "slice($self, begin, end, step)\n--\n\nEvery `step`-th iteration of `begin..end`."},
    {"to_gpu", method<to_gpu>(), kKeywords,
     "to_gpu($self, device)\n--\n\n"
     "This model laid out for GPU batch prediction on `device` (`\"metal\"` for\n"
     "macOS, `\"wgpu\"` anywhere; None for Metal on macOS and the WebGPU device\n"
     "elsewhere). `gblinear` and `linear_tree` models are refused, as they\n"
     "do not predict through the forest."},
    {"to_compact", to_compact, METH_NOARGS,
     "to_compact($self)\n--\n\n"
     "This model in the bit-packed compact layout (the trees prediction\n"
     "uses by default)."},
    {"size_report", size_report, METH_NOARGS,
     "size_report($self)\n--\n\nNative versus compact size and the compact dictionary statistics."},
    {nullptr, nullptr, 0, nullptr},
};

// Every entry has a getter and no setter, so these attributes are read-only and assigning one
// raises AttributeError. The all-null entry ends the table, as the one in kMethods does.
PyGetSetDef kAttributes[] = {
    {"num_trees", get_num_trees, nullptr, nullptr, nullptr},
    {"objective", get_objective, nullptr, nullptr, nullptr},
    {"num_outputs", get_num_outputs, nullptr, nullptr, nullptr},
    {"num_targets", get_num_targets, nullptr, nullptr, nullptr},
    {"base_margins", get_base_margins, nullptr, "Per-output intercepts in margin space.", nullptr},
    {"num_features", get_num_features, nullptr, nullptr, nullptr},
    {"vector_leaves", get_vector_leaves, nullptr, nullptr, nullptr},
    {"best_iteration", get_best_iteration, nullptr, nullptr, nullptr},
    {"prediction_width", get_prediction_width, nullptr,
     "Values per row of a value prediction: `num_outputs`, except `1` for\n`multi:softmax`.", nullptr},
    {"num_parallel_tree", get_num_parallel_tree, nullptr, nullptr, nullptr},
    {"num_boosted_rounds", get_num_boosted_rounds, nullptr, nullptr, nullptr},
    {"boulevard", get_boulevard, nullptr, "The Boulevard record of a `booster = boulevard` model, else `None`.", nullptr},
    {"ebm", get_ebm, nullptr, "The EBM record of a `booster = ebm` model, else `None`.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// One class record per process, constant-initialized, carrying the dotted class name, the
// docstring and both tables. The method docstrings open with a signature line followed by "--",
// the form CPython reads as the text signature shown by help and inspect.
constinit CoreClass<Model> g_class = {
    "tervane._tervane.Booster",
    "A trained model, shared read-only.",
    kMethods,
    kAttributes,
    nullptr,
};

}  // namespace

// Builds the class and attaches it to module; the returned new reference belongs to the caller.
PyObject* add_class(PyObject* module) { return g_class.add(module); }

bool check(PyObject* obj) { return g_class.check(obj); }

const BoostedModel& core(PyObject* obj) { return model_of(obj); }

// core returns a plain reference for work that holds self. shared hands out the pointer itself, so
// compact or GPU objects can keep the model alive after the Booster is gone.
Model shared(PyObject* obj) { return value_of<Model>(obj); }

// Moves the model into a new shared const object, so each Booster made by load or slice holds its
// own model that nothing can change afterwards.
PyObject* wrap(BoostedModel&& model) {
  return g_class.wrap(std::make_shared<const BoostedModel>(std::move(model)));
}

}  // namespace tervane::py::booster
