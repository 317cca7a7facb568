// cv(request) and cv_refit(request): the request mapping read into a core cross-validation,
// run on the pool without the interpreter lock (no callbacks, so not interruptible), and the
// curves returned as (name, means, standard deviations) tuples.
#include "cv.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "args.h"
#include "booster.h"
#include "call.h"
#include "data.h"
#include "dmatrix.h"
#include "core_object.h"
#include "errors.h"
#include "numpy_api.h"
#include "params.h"
#include "ref.h"
#include "request.h"
#include "target_encoder.h"
#include "training/cv/cross_validation.h"

namespace tervane::py::train {
namespace {

using request::Presence;
using training::cv::CrossValidation;
using training::cv::CvResult;

// One list of row indices: a C-contiguous int64 array of non-negative values read in place,
// or any other integer sequence converted element by element.
struct IndexRows {
  // Set only on the fast path. It holds the array and its read borrow, so borrowed stays valid
  // while this IndexRows lives.
  std::optional<data::ArrayArg> array;
  // Filled on the element-by-element path from any integer sequence.
  std::vector<std::uint64_t> owned;
  // Points into the NumPy buffer held by array.
  std::span<const std::uint64_t> borrowed;

  // Chosen at call time. That keeps the span right after the IndexRows has moved, because a moved
  // vector keeps its buffer.
  std::span<const std::uint64_t> rows() const { return array ? borrowed : std::span<const std::uint64_t>(owned); }
};

// One fold's training rows and test rows, in the tuple order of the request.
struct FoldArgs {
  IndexRows train;
  IndexRows test;
};

// The request, holding a reference to every object the core reads in place.
struct CvRequest {
  // These references keep the Python objects alive while the core reads their contents in place
  // through the pointers that configured hands it.
  Ref params;
  Ref dtrain;
  std::uint64_t num_boost_round = 0;
  std::vector<FoldArgs> folds;
  // Empty when the key is absent. An explicit zero is kept here and refused later, in configured.
  std::optional<std::uint64_t> early_stopping_rounds;
  Ref encoder;
  // The column indices from target_stats. They are used only when encoder is set.
  std::vector<std::uint64_t> columns;
  std::optional<data::ArrayArg> target_stats_label;
  Ref init_model;
};

// The fast path: a 1-D int64 array in native order, C-contiguous and aligned. Negative
// values go the element-by-element way, which refuses them with the interpreter's own error.
bool read_in_place(PyObject* obj, const std::string& prefix, IndexRows& out) {
  // A false return with no exception set means the slow path should be tried. A false return with
  // an exception set is a failure that index_rows reports.
  if (!data::ensure_numpy() || !PyArray_Check(obj)) return false;
  auto* a = reinterpret_cast<PyArrayObject*>(obj);
  // Any array failing one of these tests, such as an int32 array or a strided slice, takes the
  // slow path instead of being refused.
  if (PyArray_NDIM(a) != 1 || PyArray_TYPE(a) != NPY_INT64 || !PyArray_ISNOTSWAPPED(a) ||
      !PyArray_IS_C_CONTIGUOUS(a) || !PyArray_ISALIGNED(a)) {
    return false;
  }
  // This checks dtype and rank again and takes a read borrow over the array's bytes. The borrow is
  // released if the local is dropped on a later false return.
  auto array = data::extract_array(obj, data::Dtype::Int64, 1, prefix);
  if (!array) return false;
  const auto values = data::row_major<std::int64_t>(*array, prefix.c_str());
  if (!values) return false;
  // Every value is scanned. A single negative, as in [0, -1, 2], sends the whole list to the slow
  // path.
  for (const std::int64_t v : *values) {
    if (v < 0) return false;
  }
  // Signed and unsigned forms of one integer type may alias.
  out.borrowed = std::span<const std::uint64_t>(reinterpret_cast<const std::uint64_t*>(values->data()), values->size());
  // borrowed was set first. Moving the ArrayArg does not move the NumPy buffer it points to, so
  // the span stays valid.
  out.array = std::move(array);
  return true;
}

// A prefixed error on failure. An exception already raised on the fast path is re-raised as a
// TypeError carrying the fold's prefix.
std::optional<IndexRows> index_rows(PyObject* obj, const std::string& prefix) {
  IndexRows out;
  if (read_in_place(obj, prefix, out)) return out;
  if (PyErr_Occurred()) {
    errors::reraise_prefixed(PyExc_TypeError, prefix);
    return std::nullopt;
  }
  // An OverflowError from the conversion, for a value too large or negative, keeps its type. Every
  // other failure becomes a TypeError, and both carry the prefix.
  if (!args::u64_list(obj, out.owned)) {
    errors::reraise_prefixed(PyErr_ExceptionMatches(PyExc_OverflowError) ? PyExc_OverflowError : PyExc_TypeError,
                             prefix);
    return std::nullopt;
  }
  return out;
}

// Required key. Each item must be an exact pair of row lists. The first bad item ends the read,
// and its number goes into the message.
std::optional<std::vector<FoldArgs>> folds_of(PyObject* mapping) {
  const char* key = "folds";
  const auto value = request::lookup(mapping, key, Presence::Required);
  if (!value) return std::nullopt;
  PyObject* seq = value->get();
  // Strings are sequences, so they are excluded explicitly; otherwise a string would be read as a
  // sequence of characters.
  if (PyUnicode_Check(seq) || !PySequence_Check(seq)) {
    request::wrong_type(key, "a sequence of (training rows, test rows) tuples", seq);
    return std::nullopt;
  }
  // PySequence_Size returns -1 with an exception set on failure.
  const Py_ssize_t n = PySequence_Size(seq);
  if (n < 0) {
    request::key_failed(key);
    return std::nullopt;
  }
  std::vector<FoldArgs> out;
  for (Py_ssize_t i = 0; i < n; ++i) {
    // A new reference, released at the end of each iteration. The pair's items stay alive
    // afterwards through the sequence itself.
    const Ref item(PySequence_GetItem(seq, i));
    if (!item) {
      request::key_failed(key);
      return std::nullopt;
    }
    PyObject* pair = item.get();
    // Only a tuple of exactly two is accepted, so a [train, test] list is refused.
    if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
      PyErr_Format(PyExc_TypeError, "%s: item %zd: expected a (training rows, test rows) tuple, got %R",
                   request::key_prefix(key).c_str(), i, pair);
      return std::nullopt;
    }
    auto train = index_rows(PyTuple_GET_ITEM(pair, 0),
                            fmt::format("{}: item {}: training rows", request::key_prefix(key), i));
    if (!train) return std::nullopt;
    auto test = index_rows(PyTuple_GET_ITEM(pair, 1), fmt::format("{}: item {}: test rows", request::key_prefix(key), i));
    if (!test) return std::nullopt;
    // An empty folds sequence gives an empty vector. Nothing in this file refuses it.
    out.push_back(FoldArgs{std::move(*train), std::move(*test)});
  }
  return out;
}

// (OrderedTargetEncoder, columns) into the request; false with an exception on failure.
bool target_stats_of(PyObject* mapping, CvRequest& r) {
  // The outer optional is empty when the lookup failed. The inner value is empty when the key is
  // absent, which leaves the request without target statistics.
  const char* key = "target_stats";
  const auto value = request::lookup(mapping, key, Presence::Optional);
  if (!value) return false;
  if (!*value) return true;
  PyObject* pair = value->get();
  // Tuple shape and encoder type are checked before the columns are converted.
  if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2 ||
      !target_encoder::check_ordered(PyTuple_GET_ITEM(pair, 0))) {
    PyErr_Format(PyExc_TypeError, "%s: expected an (OrderedTargetEncoder, columns) tuple, got %R",
                 request::key_prefix(key).c_str(), pair);
    return false;
  }
  if (!args::u64_list(PyTuple_GET_ITEM(pair, 1), r.columns)) {
    errors::reraise_prefixed(PyErr_ExceptionMatches(PyExc_OverflowError) ? PyExc_OverflowError : PyExc_TypeError,
                             request::key_prefix(key) + ": columns");
    return false;
  }
  // The encoder is stored only after the columns have converted, because configured uses its
  // presence to decide whether target statistics apply.
  r.encoder = Ref::borrow(PyTuple_GET_ITEM(pair, 0));
  return true;
}

// The keys read_request reads, in that order.
constexpr std::array<const char*, 8> kRequestKeys = {
    "params", "dtrain", "num_boost_round", "folds", "early_stopping_rounds",
    "target_stats", "target_stats_label", "init_model"};

std::optional<CvRequest> read_request(PyObject* mapping) {
  // The mapping is checked against kRequestKeys before any value is read.
  if (!request::known_keys(mapping, kRequestKeys)) return std::nullopt;
  CvRequest r;
  auto params = request::instance(mapping, "params", Presence::Required, params::check, "a Params");
  if (!params) return std::nullopt;
  r.params = std::move(*params);
  auto dtrain = request::instance(mapping, "dtrain", Presence::Required, dmatrix::check, "a DMatrix");
  if (!dtrain) return std::nullopt;
  r.dtrain = std::move(*dtrain);
  const auto rounds = request::count(mapping, "num_boost_round", Presence::Required);
  if (!rounds) return std::nullopt;
  // Required, so the inner optional is present here.
  r.num_boost_round = **rounds;
  auto folds = folds_of(mapping);
  if (!folds) return std::nullopt;
  r.folds = std::move(*folds);
  const auto stopping = request::count(mapping, "early_stopping_rounds", Presence::Optional);
  if (!stopping) return std::nullopt;
  r.early_stopping_rounds = *stopping;
  if (!target_stats_of(mapping, r)) return std::nullopt;
  const char* label_key = "target_stats_label";
  const auto label = request::lookup(mapping, label_key, Presence::Optional);
  if (!label) return std::nullopt;
  // The label is extracted only when the key is present: a 1-D float32 array, read in place under
  // a read borrow.
  if (*label) {
    r.target_stats_label = data::extract_array(label->get(), data::Dtype::Float32, 1, request::key_prefix(label_key));
    if (!r.target_stats_label) return std::nullopt;
  }
  auto init = request::instance(mapping, "init_model", Presence::Optional, booster::check, "a Booster");
  if (!init) return std::nullopt;
  // Left empty when the key is absent, which configured tests before taking the core pointer.
  r.init_model = std::move(*init);
  return r;
}

// The core request over the Python request's objects, which must outlive it; nothing with
// an exception set on failure.
std::optional<CrossValidation> configured(const CvRequest& r) {
  // Comparing the optional with 0 is true only when it holds 0; an absent key compares unequal. So
  // a 0 in the core below stands only for an absent key.
  if (r.early_stopping_rounds == 0u) {
    throw TervaneError::invalid_parameter("early_stopping_rounds", "must be greater than zero");
  }
  // Both are references into the Python objects that r keeps alive.
  CrossValidation cv{.params = params::core(r.params.get()), .dtrain = dmatrix::core(r.dtrain.get())};
  cv.num_boost_round = r.num_boost_round;
  cv.early_stopping_rounds = r.early_stopping_rounds.value_or(0);
  cv.folds.reserve(r.folds.size());
  // The spans point into r's vectors or into NumPy buffers, so r must outlive cv. run keeps r in
  // its frame until the pooled work has returned.
  for (const FoldArgs& f : r.folds) cv.folds.push_back(training::cv::FoldRows{f.train.rows(), f.test.rows()});
  if (r.encoder) cv.target_stats = training::cv::TargetStats{target_encoder::ordered_core(r.encoder.get()), r.columns};
  if (r.target_stats_label) {
    // This fails with an exception set if the label array is not C-contiguous or not aligned.
    const auto labels = data::row_major<float>(*r.target_stats_label, "target_stats_label");
    if (!labels) return std::nullopt;
    cv.target_stats_label = *labels;
  }
  if (r.init_model) cv.init_model = &booster::core(r.init_model.get());
  return cv;
}

// The member pointer picks either mean or std, so one function builds both lists. On failure the
// Ref drops the list together with the items already stored in it.
PyObject* float_list(const std::vector<training::cv::MeanStd>& values, double training::cv::MeanStd::*field) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* x = PyFloat_FromDouble(values[i].*field);
    if (x == nullptr) return nullptr;
    // PyList_SET_ITEM steals x, so x needs no release of its own.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), x);
  }
  return list.release();
}

// One (name, means, standard deviations) tuple per result.
PyObject* history(std::vector<CvResult>&& results) {
  // A failure at any step drops the partial list through its Ref and returns nullptr with the
  // exception set.
  Ref list(PyList_New(static_cast<Py_ssize_t>(results.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const CvResult& r = results[i];
    const Ref name(PyUnicode_FromStringAndSize(r.name.data(), static_cast<Py_ssize_t>(r.name.size())));
    if (!name) return nullptr;
    const Ref means(float_list(r.values, &training::cv::MeanStd::mean));
    if (!means) return nullptr;
    const Ref stds(float_list(r.values, &training::cv::MeanStd::std));
    if (!stds) return nullptr;
    // PyTuple_Pack takes its own references, so the three Refs still release theirs at the end of
    // the iteration.
    PyObject* item = PyTuple_Pack(3, name.get(), means.get(), stds.get());
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// Reads and checks the request, then runs `op` on the core request in the pool.
template <class Op>
auto run(PyObject* args, PyObject* kwargs, const char* function, Op op)
    -> std::optional<std::invoke_result_t<Op&, CrossValidation&&>> {
  // The steps run in order: argument parsing, then read_request, then configured, then the pool.
  // The request stays in this frame until run_in_pool returns, which keeps valid every span handed
  // to the core.
  const auto in = args::parse<1>(args, kwargs, function, {"request"});
  if (!in) return std::nullopt;
  const auto request = read_request((*in)[0]);
  if (!request) return std::nullopt;
  auto cv = configured(*request);
  if (!cv) return std::nullopt;
  return run_in_pool([&] { return op(std::move(*cv)); });
}

PyObject* cv(PyObject*, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    // Returns only the history: one (name, means, stds) tuple per result.
    auto results = run(args, kwargs, "cv", [](CrossValidation&& r) { return CrossValidation::run(std::move(r)); });
    if (!results) return nullptr;
    return history(std::move(*results));
  });
}

PyObject* cv_refit(PyObject*, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    auto refit =
        run(args, kwargs, "cv_refit", [](CrossValidation&& r) { return CrossValidation::refit(std::move(r)); });
    if (!refit) return nullptr;
    // results are moved out first. The model and encoder are wrapped after that, each failure
    // stopping before the tuple is built.
    const Ref curves(history(std::move(refit->results)));
    if (!curves) return nullptr;
    const Ref model(booster::wrap(std::move(refit->model)));
    if (!model) return nullptr;
    const Ref rounds(PyLong_FromUnsignedLongLong(refit->rounds));
    if (!rounds) return nullptr;
    // None when the refit returns no encoder.
    const Ref encoder(refit->encoder ? target_encoder::wrap_fitted(std::move(*refit->encoder)) : Py_NewRef(Py_None));
    if (!encoder) return nullptr;
    // The order is (history, booster, rounds, encoder), as the docstring gives.
    return PyTuple_Pack(4, curves.get(), model.get(), rounds.get(), encoder.get());
  });
}

// Static storage, because the function object keeps a pointer to this definition for as long as it
// exists.
PyMethodDef kCvDef = {"cv", method<cv>(),
                      kKeywords,
                      "cv(request)\n--\n\nCross-validates as `request` describes; returns the history."};

PyMethodDef kCvRefitDef = {
    "cv_refit", method<cv_refit>(), kKeywords,
    "cv_refit(request)\n--\n\nCross-validates as `request` describes, then retrains on every row for\nthe chosen "
    "round count: `(history, booster, rounds, the encoder fitted\non every row with target_stats)`."};

// The module is bound as the function's self, and the module's name becomes its __module__.
PyObject* add(PyObject* module, PyMethodDef* def) {
  const Ref name(PyModule_GetNameObject(module));
  if (!name) return nullptr;
  return PyCFunction_NewEx(def, module, name.get());
}

}  // namespace

PyObject* add_cv(PyObject* module) { return add(module, &kCvDef); }
PyObject* add_cv_refit(PyObject* module) { return add(module, &kCvRefitDef); }

}  // namespace tervane::py::train
