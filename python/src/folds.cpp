// k_fold and forward_chaining run on the calling thread with the interpreter lock held (they
// only count and copy); purged_forward sorts the caller's times and runs on the pool.
#include "folds.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "args.h"
#include "call.h"
#include "data.h"
#include "core_object.h"
#include "errors.h"
#include "ref.h"

namespace tervane::py::train {
namespace {

using training::cv::Fold;

// The three counts of k_fold and forward_chaining, in argument order.
std::optional<std::array<std::uint64_t, 3>> counts(PyObject* args, PyObject* kwargs, const char* function,
                                                   const std::array<const char*, 3>& names) {
  // Parses three arguments and converts each with args::u64 under its own name. The first failing
  // one returns with its error set, and the result keeps argument order.
  const auto in = args::parse<3>(args, kwargs, function, names);
  if (!in) return std::nullopt;
  std::array<std::uint64_t, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto value = args::u64((*in)[i], names[i]);
    if (!value) return std::nullopt;
    out[i] = *value;
  }
  return out;
}

PyObject* k_fold(PyObject*, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = counts(args, kwargs, "k_fold", {"n_rows", "nfold", "seed"});
    if (!in) return nullptr;
    // The indices follow the names given to counts: n_rows, nfold, seed.
    return fold_arrays(Fold::k_fold((*in)[0], (*in)[1], (*in)[2]));
  });
}

PyObject* forward_chaining(PyObject*, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = counts(args, kwargs, "forward_chaining", {"n_rows", "n_splits", "gap"});
    if (!in) return nullptr;
    // The indices follow the names given to counts: n_rows, n_splits, gap.
    return fold_arrays(Fold::forward_chaining((*in)[0], (*in)[1], (*in)[2]));
  });
}

PyObject* purged_forward(PyObject*, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    // All five arguments are converted through Steps: the two time arrays as 1-D int64 arrays,
    // then the three scalars, then the arrays' row-major contents. Nothing is used before
    // step.ok().
    const auto in = args::parse<5>(args, kwargs, "purged_forward",
                                   {"decision_at", "label_end", "validation_fraction", "blocks", "min_train"});
    if (!in) return nullptr;
    args::Steps step;
    const auto decision = step([&] {
      return data::extract_array((*in)[0], data::Dtype::Int64, 1, "argument 'decision_at'");
    });
    const auto label_end = step([&] {
      return data::extract_array((*in)[1], data::Dtype::Int64, 1, "argument 'label_end'");
    });
    const auto fraction = step([&] { return args::f64((*in)[2], "validation_fraction"); });
    const auto blocks = step([&] { return args::u64((*in)[3], "blocks"); });
    const auto min_train = step([&] { return args::u64((*in)[4], "min_train"); });
    const auto decision_at = step([&] { return data::row_major<std::int64_t>(*decision, "decision_at"); });
    const auto label_times = step([&] { return data::row_major<std::int64_t>(*label_end, "label_end"); });
    if (!step.ok()) return nullptr;
    // An empty result from run_in_pool means the Python error is already set.
    auto folds = run_in_pool(
        [&] { return Fold::purged_forward(*decision_at, *label_times, *fraction, *blocks, *min_train); });
    if (!folds) return nullptr;
    return fold_arrays(std::move(*folds));
  });
}

PyMethodDef kKFoldDef = {"k_fold", method<k_fold>(),
                         kKeywords,
                         "k_fold(n_rows, nfold, seed)\n--\n\nShuffled k-fold splits of `n_rows` rows."};

PyMethodDef kForwardChainingDef = {
    "forward_chaining", method<forward_chaining>(),
    kKeywords,
    "forward_chaining(n_rows, n_splits, gap)\n--\n\nForward-chaining (expanding-window) splits of `n_rows` "
    "time-ordered rows,\npurging `gap` rows before each test block."};

PyMethodDef kPurgedForwardDef = {
    "purged_forward", method<purged_forward>(),
    kKeywords,
    "purged_forward(decision_at, label_end, validation_fraction, blocks, min_train)\n--\n\nForward folds over "
    "timestamped rows, purging every training row whose\nlabel window reaches into its fold's test block."};

// Makes a function object bound to the module, with the module's name as its module name.
PyObject* add(PyObject* module, PyMethodDef* def) {
  const Ref name(PyModule_GetNameObject(module));
  if (!name) return nullptr;
  return PyCFunction_NewEx(def, module, name.get());
}

// A 1-D int64 array over the list's memory; row indices stay far below 2^63.
PyObject* index_array(training::cv::IndexList&& list) {
  // The shape records the list length before the list is moved into to_numpy, which takes it over
  // as the array's memory.
  const std::uint64_t shape[] = {list.size()};
  return data::to_numpy(std::move(list), shape, data::Dtype::Int64);
}

}  // namespace

PyObject* add_k_fold(PyObject* module) { return add(module, &kKFoldDef); }
PyObject* add_forward_chaining(PyObject* module) { return add(module, &kForwardChainingDef); }
PyObject* add_purged_forward(PyObject* module) { return add(module, &kPurgedForwardDef); }

PyObject* fold_arrays(std::vector<Fold>&& folds) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(folds.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < folds.size(); ++i) {
    // Each fold's train and test lists are moved into arrays; a failure drops the list built so
    // far.
    const Ref train(index_array(std::move(folds[i].train)));
    if (!train) return nullptr;
    const Ref test(index_array(std::move(folds[i].test)));
    if (!test) return nullptr;
    // Each entry is a (train, test) tuple; PyTuple_Pack adds its own references, so the Refs drop
    // theirs.
    PyObject* pair = PyTuple_Pack(2, train.get(), test.get());
    if (pair == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
  }
  // Hands the list's one reference to the caller.
  return list.release();
}

}  // namespace tervane::py::train
