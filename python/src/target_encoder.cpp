#include "target_encoder.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "call.h"
#include "core_object.h"
#include "data.h"
#include "dmatrix.h"
#include "errors.h"
#include "module.h"
#include "text/quote.h"

namespace tervane::py::target_encoder {
namespace {

using tervane::data::FittedTargetEncoder;
using tervane::data::OrderedTargetEncoder;

constinit PyObject* g_ordered_type = nullptr;
constinit PyObject* g_fitted_type = nullptr;

const FittedTargetEncoder& fitted_of(PyObject* self) { return value_of<FittedTargetEncoder>(self); }

// ---- argument conversion ---------------------------------------------------------------

// "argument '{name}'" as the prefix of an argument's conversion error.
std::string argument(const char* name) { return fmt::format("argument '{}'", name); }

std::optional<double> extract_f64(PyObject* obj, const char* name) {
  const double value = PyFloat_AsDouble(obj);
  if (value == -1.0 && PyErr_Occurred()) {
    errors::reraise_prefixed(PyExc_TypeError, argument(name));
    return std::nullopt;
  }
  return value;
}

// An int in [0, max]: TypeError for anything that is no int, OverflowError outside the range.
std::optional<std::uint64_t> extract_unsigned(PyObject* obj, const char* name, std::uint64_t max) {
  PyObject* index = PyNumber_Index(obj);
  if (index == nullptr) {
    errors::reraise_prefixed(PyExc_TypeError, argument(name));
    return std::nullopt;
  }
  const unsigned long long value = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    errors::reraise_prefixed(PyExc_OverflowError, argument(name));
    return std::nullopt;
  }
  if (value > max) {
    PyErr_Format(PyExc_OverflowError, "argument '%s': %llu is out of range", name, value);
    return std::nullopt;
  }
  return value;
}

std::optional<std::uint64_t> extract_u64(PyObject* obj, const char* name) {
  return extract_unsigned(obj, name, UINT64_MAX);
}

// Column indices from a sequence of ints; a str is refused rather than read as characters.
std::optional<std::vector<std::uint64_t>> extract_columns(PyObject* obj) {
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError,
                    "argument 'columns': expected a sequence of non-negative ints, got str");
    return std::nullopt;
  }
  Ref seq(PySequence_Fast(obj, ""));
  if (seq.obj == nullptr) {
    PyErr_Format(PyExc_TypeError,
                 "argument 'columns': expected a sequence of non-negative ints, got %s",
                 Py_TYPE(obj)->tp_name);
    return std::nullopt;
  }
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.obj);
  std::vector<std::uint64_t> columns;
  columns.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto column = extract_u64(PySequence_Fast_GET_ITEM(seq.obj, i), "columns");
    if (!column) return std::nullopt;
    columns.push_back(*column);
  }
  return columns;
}

bool check_matrix(PyObject* obj) {
  if (dmatrix::check(obj)) return true;
  PyErr_Format(PyExc_TypeError, "argument 'data': expected DMatrix, got %s", Py_TYPE(obj)->tp_name);
  return false;
}

// Runs op() on the calling thread with the interpreter lock released; nothing, with the
// Python exception set, when it throws. `op` must not touch any Python object.
template <class Op>
std::optional<std::invoke_result_t<Op&>> run_unlocked(Op&& op) {
  std::optional<std::invoke_result_t<Op&>> result;
  std::exception_ptr failure;
  PyThreadState* saved = PyEval_SaveThread();
  try {
    result.emplace(op());
  } catch (abi::__forced_unwind&) {
    PyEval_RestoreThread(saved);
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  PyEval_RestoreThread(saved);
  if (failure) {
    result.reset();
    errors::raise_exception(failure);
  }
  return result;
}

// ---- OrderedTargetEncoder ------------------------------------------------------------------

std::optional<tervane::data::TargetKind> extract_target(PyObject* obj) {
  if (!PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "argument 'target': expected str, got %s", Py_TYPE(obj)->tp_name);
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
  if (utf8 == nullptr) return std::nullopt;
  const std::string_view name(utf8, static_cast<std::size_t>(size));
  if (name == "regression") return tervane::data::TargetKind::Regression;
  if (name == "binary") return tervane::data::TargetKind::Binary;
  errors::raise(errors::refuse(fmt::format("target must be \"regression\" or \"binary\", got {}",
                                           text::quoted(name))));
  return std::nullopt;
}

PyObject* new_ordered(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    static const char* kNames[] = {"prior_weight", "prior", "permutations", "seed", "target",
                                   nullptr};
    PyObject* given[5] = {};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$OOOOO:OrderedTargetEncoder",
                                     const_cast<char**>(kNames), &given[0], &given[1], &given[2],
                                     &given[3], &given[4]))
      return nullptr;
    for (int i = 0; i < 5; ++i) {
      if (given[i] == nullptr) {
        PyErr_Format(PyExc_TypeError,
                     "OrderedTargetEncoder() missing required keyword-only argument: '%s'",
                     kNames[i]);
        return nullptr;
      }
    }
    tervane::data::OrderedTargetEncoderBuilder builder;
    const auto prior_weight = extract_f64(given[0], "prior_weight");
    if (!prior_weight) return nullptr;
    builder.prior_weight = *prior_weight;
    if (given[1] != Py_None) {
      builder.prior = extract_f64(given[1], "prior");
      if (!builder.prior) return nullptr;
    }
    const auto permutations = extract_u64(given[2], "permutations");
    if (!permutations) return nullptr;
    builder.permutations = *permutations;
    const auto seed = extract_u64(given[3], "seed");
    if (!seed) return nullptr;
    builder.seed = *seed;
    const auto target = extract_target(given[4]);
    if (!target) return nullptr;
    builder.target = *target;
    return new_core_object(type, builder.build());
  });
}

PyObject* fit_transform(PyObject* self, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    static const char* kNames[] = {"data", "columns", "label", nullptr};
    PyObject* data_obj = nullptr;
    PyObject* columns_obj = nullptr;
    PyObject* label_obj = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:fit_transform", const_cast<char**>(kNames),
                                     &data_obj, &columns_obj, &label_obj))
      return nullptr;
    if (!check_matrix(data_obj)) return nullptr;
    const auto columns = extract_columns(columns_obj);
    if (!columns) return nullptr;
    std::optional<data::ArrayArg> label;
    std::optional<std::span<const float>> labels;
    if (label_obj != Py_None) {
      label = data::extract_array(label_obj, data::Dtype::Float32, 1, "argument 'label'");
      if (!label) return nullptr;
      labels = data::row_major<float>(*label, "label");
      if (!labels) return nullptr;
    }
    const OrderedTargetEncoder& encoder = ordered_core(self);
    const tervane::data::DMatrix& matrix = dmatrix::core(data_obj);
    auto fit = run_in_pool([&] {
      if (!labels) return encoder.fit_transform(matrix, *columns);
      if (labels->size() != matrix.n_rows())
        throw TervaneError::dimension_mismatch("target statistics labels", matrix.n_rows(),
                                               labels->size());
      for (float y : *labels)
        if (!std::isfinite(y))
          throw TervaneError::invalid_data("labels", "ordered target statistics need finite labels");
      return encoder.fit_labels(matrix, *columns, *labels);
    });
    if (!fit) return nullptr;
    Ref encoded(dmatrix::wrap(std::move(fit->matrix)));
    if (encoded.obj == nullptr) return nullptr;
    Ref fitted(wrap_fitted(std::move(fit->encoder)));
    if (fitted.obj == nullptr) return nullptr;
    return PyTuple_Pack(2, encoded.obj, fitted.obj);
  });
}

PyMethodDef kOrderedMethods[] = {
    {"fit_transform", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fit_transform)),
     METH_VARARGS | METH_KEYWORDS,
     "fit_transform($self, data, columns, label=None)\n--\n\n"
     "Fits the statistics on the labels of `data` (or on `label`, one per row),\n"
     "encodes `columns`, and returns the encoded matrix and the fitted statistics."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kOrderedSlots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "OrderedTargetEncoder(*, prior_weight, prior, permutations, seed, target)\n--\n\n"
                    "An unfitted ordered target-statistics encoder.")},
    {Py_tp_new, reinterpret_cast<void*>(new_ordered)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_core_object<OrderedTargetEncoder>)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse_type_only)},
    {Py_tp_clear, reinterpret_cast<void*>(clear_nothing)},
    {Py_tp_methods, kOrderedMethods},
    {0, nullptr},
};

PyType_Spec kOrderedSpec = {
    "tervane._tervane.OrderedTargetEncoder",
    static_cast<int>(sizeof(CoreObject<OrderedTargetEncoder>)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    kOrderedSlots,
};

// ---- FittedTargetEncoder -------------------------------------------------------------------

PyObject* transform(PyObject* self, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    static const char* kNames[] = {"data", nullptr};
    PyObject* data_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:transform", const_cast<char**>(kNames),
                                     &data_obj))
      return nullptr;
    if (!check_matrix(data_obj)) return nullptr;
    const FittedTargetEncoder& encoder = fitted_of(self);
    const tervane::data::DMatrix& matrix = dmatrix::core(data_obj);
    auto encoded = run_in_pool([&] { return encoder.transform(matrix); });
    return encoded ? dmatrix::wrap(std::move(*encoded)) : nullptr;
  });
}

PyObject* encoding(PyObject* self, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    static const char* kNames[] = {"column", "code", nullptr};
    PyObject* column_obj = nullptr;
    PyObject* code_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:encoding", const_cast<char**>(kNames),
                                     &column_obj, &code_obj))
      return nullptr;
    const auto column = extract_u64(column_obj, "column");
    if (!column) return nullptr;
    const auto code = extract_unsigned(code_obj, "code", UINT32_MAX);
    if (!code) return nullptr;
    const auto value = fitted_of(self).encoding(*column, static_cast<std::uint32_t>(*code));
    if (!value) Py_RETURN_NONE;
    return PyFloat_FromDouble(*value);
  });
}

PyObject* encode(PyObject* self, PyObject*) {
  return errors::guarded([&]() -> PyObject* {
    const FittedTargetEncoder& encoder = fitted_of(self);
    auto text = run_unlocked([&] { return encoder.to_json(); });
    if (!text) return nullptr;
    return PyBytes_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size()));
  });
}

PyObject* decode(PyObject*, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    static const char* kNames[] = {"data", nullptr};
    PyObject* data_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:decode", const_cast<char**>(kNames),
                                     &data_obj))
      return nullptr;
    if (!PyBytes_Check(data_obj)) {
      PyErr_Format(PyExc_TypeError, "argument 'data': expected bytes, got %s",
                   Py_TYPE(data_obj)->tp_name);
      return nullptr;
    }
    // bytes are immutable and stay referenced by the arguments for the whole call.
    const std::string_view text(PyBytes_AS_STRING(data_obj),
                                static_cast<std::size_t>(PyBytes_GET_SIZE(data_obj)));
    auto encoder = run_unlocked([&] { return FittedTargetEncoder::from_json(text); });
    return encoder ? wrap_fitted(std::move(*encoder)) : nullptr;
  });
}

PyObject* get_prior(PyObject* self, void*) { return PyFloat_FromDouble(fitted_of(self).prior()); }

PyObject* get_columns(PyObject* self, void*) {
  const auto& records = fitted_of(self).columns();
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(records.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < records.size(); ++i) {
    PyObject* item = PyLong_FromUnsignedLongLong(records[i].column);
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

PyMethodDef kFittedMethods[] = {
    {"transform", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(transform)),
     METH_VARARGS | METH_KEYWORDS,
     "transform($self, data)\n--\n\n`data` with the encoded columns replaced by their statistics."},
    {"encoding", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(encoding)),
     METH_VARARGS | METH_KEYWORDS,
     "encoding($self, column, code)\n--\n\n"
     "The encoding of category `code` in `column`, or `None` when `column` is\n"
     "not encoded."},
    {"encode", encode, METH_NOARGS,
     "encode($self)\n--\n\nThe statistics as UTF-8 JSON, serialized without the interpreter lock."},
    {"decode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decode)),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "decode(data)\n--\n\n"
     "Reads the statistics from `encode`'s JSON without the interpreter lock;\n"
     "invalid JSON or a table the core refuses raises `ModelFormatError`."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kFittedAttributes[] = {
    {"prior", get_prior, nullptr, nullptr, nullptr},
    {"columns", get_columns, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kFittedSlots[] = {
    {Py_tp_doc, const_cast<char*>("Fitted ordered target statistics over a whole training matrix.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_core_object<FittedTargetEncoder>)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse_type_only)},
    {Py_tp_clear, reinterpret_cast<void*>(clear_nothing)},
    {Py_tp_methods, kFittedMethods},
    {Py_tp_getset, kFittedAttributes},
    {0, nullptr},
};

PyType_Spec kFittedSpec = {
    "tervane._tervane.FittedTargetEncoder",
    static_cast<int>(sizeof(CoreObject<FittedTargetEncoder>)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    kFittedSlots,
};

}  // namespace

PyObject* add_ordered_class(PyObject* module) {
  return class_from_spec(module, &kOrderedSpec, &g_ordered_type);
}

PyObject* add_fitted_class(PyObject* module) {
  return class_from_spec(module, &kFittedSpec, &g_fitted_type);
}

bool check_ordered(PyObject* obj) {
  return g_ordered_type != nullptr &&
         PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(g_ordered_type));
}

const OrderedTargetEncoder& ordered_core(PyObject* obj) {
  return value_of<OrderedTargetEncoder>(obj);
}

PyObject* wrap_fitted(FittedTargetEncoder&& encoder) {
  return new_core_object(reinterpret_cast<PyTypeObject*>(g_fitted_type), std::move(encoder));
}

}  // namespace tervane::py::target_encoder
