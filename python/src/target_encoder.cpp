/*
 * Exposes the core's ordered target encoder to Python as two classes: an unfitted
 * OrderedTargetEncoder built from keyword arguments, and a FittedTargetEncoder holding the fitted
 * statistics. The path runs from new_ordered, which converts the arguments into a builder, through
 * fit_transform, which fits over a DMatrix and returns the encoded matrix with a wrapped fitted
 * encoder. That fitted object then transforms more matrices, answers single encodings and
 * round-trips through JSON bytes with encode and decode. Each entry point wraps its body in
 * errors::guarded and gathers conversion failures with args::Steps. Each one then hands the core
 * work to run_in_pool or run_unlocked and wraps the result back into a Python object.
 */
#include "target_encoder.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "args.h"
#include "call.h"
#include "core_object.h"
#include "data.h"
#include "dmatrix.h"
#include "errors.h"
#include "ref.h"
#include "text/quote.h"
#include "training/cv/cross_validation.h"

namespace tervane::py::target_encoder {
namespace {

using tervane::data::FittedTargetEncoder;
using tervane::data::OrderedTargetEncoder;

const FittedTargetEncoder& fitted_of(PyObject* self) { return value_of<FittedTargetEncoder>(self); }

// ---- argument conversion ---------------------------------------------------------------

std::optional<std::uint32_t> extract_u32(PyObject* obj, const char* name) {
  // args::u64 rejects non-ints and negatives. This adds only the 32-bit bound: 4294967295 passes,
  // while 4294967296 raises OverflowError naming the argument.
  const auto value = args::u64(obj, name);
  if (!value) return std::nullopt;
  if (*value > UINT32_MAX) {
    PyErr_Format(PyExc_OverflowError, "argument '%s': %llu does not fit in 32 bits", name,
                 static_cast<unsigned long long>(*value));
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*value);
}

// Column indices: a sequence (not a str) of ints in [0, 2^64).
std::optional<std::vector<std::uint64_t>> extract_columns(PyObject* obj) {
  std::vector<std::uint64_t> columns;
  // Filled in place. On failure an OverflowError keeps its kind and any other failure becomes
  // TypeError, both prefixed with the argument name.
  if (args::u64_list(obj, columns)) return columns;
  errors::reraise_prefixed(
      PyErr_ExceptionMatches(PyExc_OverflowError) ? PyExc_OverflowError : PyExc_TypeError,
      "argument 'columns'");
  return std::nullopt;
}

std::optional<PyObject*> extract_matrix(PyObject* obj) {
  // Returns the object borrowed. The call's arguments keep it referenced for as long as its core
  // matrix is in use.
  if (dmatrix::check(obj)) return obj;
  PyErr_Format(PyExc_TypeError, "argument 'data': expected DMatrix, got %s", Py_TYPE(obj)->tp_name);
  return std::nullopt;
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
  // Matching is exact and case-sensitive, so "Binary" or "regression " reach the refusal below.
  if (name == "regression") return tervane::data::TargetKind::Regression;
  if (name == "binary") return tervane::data::TargetKind::Binary;
  // The refusal becomes the pending exception, and the empty result marks the step as failed.
  errors::raise(errors::refuse(fmt::format("target must be \"regression\" or \"binary\", got {}",
                                           text::quoted(name))));
  return std::nullopt;
}

PyObject* new_ordered(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    static const char* kNames[] = {"prior_weight", "prior", "permutations", "seed", "target",
                                   nullptr};
    PyObject* given[5] = {};
    // '|$' makes every name keyword-only and optional to the parser. The loop below then reports
    // an absent name itself, naming the first one missing in kNames order.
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
    args::Steps step;
    const auto prior_weight = step([&] { return args::f64(given[0], "prior_weight"); });
    // Three outcomes: None gives an inner empty optional (no prior), a number gives that prior,
    // and a failed conversion gives the outer nothing that fails the step.
    const auto prior = step([&]() -> std::optional<std::optional<double>> {
      if (given[1] == Py_None) return std::optional<double>();
      const auto value = args::f64(given[1], "prior");
      if (!value) return std::nullopt;
      return value;
    });
    const auto permutations = step([&] { return args::u64(given[2], "permutations"); });
    const auto seed = step([&] { return args::u64(given[3], "seed"); });
    const auto target = step([&] { return extract_target(given[4]); });
    // No result is dereferenced until every step has succeeded.
    if (!step.ok()) return nullptr;
    // Aggregate initialisation is positional. The order prior, prior_weight, permutations, seed,
    // target must follow the builder's fields, not the keyword order. prior and prior_weight are
    // both doubles, and permutations and seed are both u64, so a swapped pair still compiles.
    const tervane::data::OrderedTargetEncoderBuilder builder{*prior, *prior_weight, *permutations,
                                                             *seed, *target};
    return CoreClass<OrderedTargetEncoder>::make(type, builder.build());
  });
}

PyObject* fit_transform(PyObject* self, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    static const char* kNames[] = {"data", "columns", "label", nullptr};
    PyObject* data_obj = nullptr;
    PyObject* columns_obj = nullptr;
    // None by default: an omitted label fits the statistics on the matrix's own labels.
    PyObject* label_obj = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:fit_transform", const_cast<char**>(kNames),
                                     &data_obj, &columns_obj, &label_obj))
      return nullptr;
    args::Steps step;
    const auto matrix_obj = step([&] { return extract_matrix(data_obj); });
    const auto columns = step([&] { return extract_columns(columns_obj); });
    // Declared outside the branch because labels views memory that label owns, so label must
    // outlive the fit below.
    std::optional<data::ArrayArg> label;
    std::optional<std::span<const float>> labels;
    if (label_obj != Py_None) {
      label = step([&] {
        return data::extract_array(label_obj, data::Dtype::Float32, 1, "argument 'label'");
      });
      labels = step([&] { return data::row_major<float>(*label, "label"); });
    }
    if (!step.ok()) return nullptr;
    // The core references are taken with the interpreter lock held. self and the call's arguments
    // keep their owners referenced while the pooled fit runs.
    const OrderedTargetEncoder& encoder = ordered_core(self);
    const tervane::data::DMatrix& matrix = dmatrix::core(*matrix_obj);
    auto fit = run_in_pool([&] { return training::cv::fit_encoder(encoder, *columns, matrix, labels); });
    // An empty result ends the call with the failure already set.
    if (!fit) return nullptr;
    // Each wrapped result is held by a Ref, so a failure in a later step releases the objects
    // already made.
    const Ref encoded(dmatrix::wrap(std::move(fit->matrix)));
    if (!encoded) return nullptr;
    const Ref fitted(wrap_fitted(std::move(fit->encoder)));
    if (!fitted) return nullptr;
    // PyTuple_Pack adds its own references and the Refs drop theirs on return, leaving the tuple
    // to own both objects.
    return PyTuple_Pack(2, encoded.get(), fitted.get());
  });
}

// The first docstring line, ending in "--", is the text signature that Python's introspection
// reads.
PyMethodDef kOrderedMethods[] = {
    {"fit_transform", method<fit_transform>(),
     kKeywords,
     "fit_transform($self, data, columns, label=None)\n--\n\n"
     "Fits the statistics on the labels of `data` (or on `label`, one per row),\n"
     "encodes `columns`, and returns the encoded matrix and the fitted statistics."},
    {nullptr, nullptr, 0, nullptr},
};

// Gives, in order, the qualified name, the docstring, the methods, the attributes (none here) and
// the constructor new_ordered.
constinit CoreClass<OrderedTargetEncoder> g_ordered = {
    "tervane._tervane.OrderedTargetEncoder",
    "OrderedTargetEncoder(*, prior_weight, prior, permutations, seed, target)\n--\n\n"
    "An unfitted ordered target-statistics encoder.",
    kOrderedMethods,
    nullptr,
    new_ordered,
};

// ---- FittedTargetEncoder -------------------------------------------------------------------

PyObject* transform(PyObject* self, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<1>(args, kwargs, "transform", {"data"});
    if (!in) return nullptr;
    const auto matrix_obj = extract_matrix((*in)[0]);
    if (!matrix_obj) return nullptr;
    const FittedTargetEncoder& encoder = fitted_of(self);
    const tervane::data::DMatrix& matrix = dmatrix::core(*matrix_obj);
    // The matrix is wrapped only when the pooled run produced one; otherwise the set failure ends
    // the call.
    auto encoded = run_in_pool([&] { return encoder.transform(matrix); });
    return encoded ? dmatrix::wrap(std::move(*encoded)) : nullptr;
  });
}

PyObject* encoding(PyObject* self, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<2>(args, kwargs, "encoding", {"column", "code"});
    if (!in) return nullptr;
    args::Steps step;
    const auto column = step([&] { return args::u64((*in)[0], "column"); });
    // Only code is bounded to 32 bits; column accepts any u64.
    const auto code = step([&] { return extract_u32((*in)[1], "code"); });
    if (!step.ok()) return nullptr;
    // An empty result means column is not an encoded column, and the call returns None; otherwise
    // the value becomes a float.
    const auto value = fitted_of(self).encoding(*column, *code);
    if (!value) Py_RETURN_NONE;
    return PyFloat_FromDouble(*value);
  });
}

PyObject* encode(PyObject* self, PyObject*) {
  return errors::guarded([&]() -> PyObject* {
    const FittedTargetEncoder& encoder = fitted_of(self);
    // to_json runs without the interpreter lock. PyBytes_FromStringAndSize copies the text, so the
    // string is free to go afterwards.
    auto text = run_unlocked([&] { return encoder.to_json(); });
    if (!text) return nullptr;
    return PyBytes_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size()));
  });
}

// Registered with METH_STATIC, so it is called on the class and its first parameter carries no
// instance.
PyObject* decode(PyObject*, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<1>(args, kwargs, "decode", {"data"});
    if (!in) return nullptr;
    PyObject* data_obj = (*in)[0];
    if (!PyBytes_Check(data_obj)) {
      PyErr_Format(PyExc_TypeError, "argument 'data': expected bytes, got %s",
                   Py_TYPE(data_obj)->tp_name);
      return nullptr;
    }
    // bytes are immutable and stay referenced by the arguments for the whole call.
    const std::string_view text(PyBytes_AS_STRING(data_obj),
                                static_cast<std::size_t>(PyBytes_GET_SIZE(data_obj)));
    // A failed parse leaves encoder empty with the exception set, and the call returns nullptr.
    auto encoder = run_unlocked([&] { return FittedTargetEncoder::from_json(text); });
    return encoder ? wrap_fitted(std::move(*encoder)) : nullptr;
  });
}

// The attributes are read-only because the table gives no setter; each getter reads the fitted
// core directly.
PyObject* get_prior(PyObject* self, void*) { return PyFloat_FromDouble(fitted_of(self).prior()); }

PyObject* get_columns(PyObject* self, void*) {
  // Gives one int per column record, in the encoder's order. list_of returns nullptr if the list
  // or any int cannot be made.
  return list_of(fitted_of(self).columns(),
                 [](const auto& record) { return PyLong_FromUnsignedLongLong(record.column); });
}

// encode takes no arguments (METH_NOARGS), while decode is static and takes the bytes to read.
PyMethodDef kFittedMethods[] = {
    {"transform", method<transform>(),
     kKeywords,
     "transform($self, data)\n--\n\n`data` with the encoded columns replaced by their statistics."},
    {"encoding", method<encoding>(),
     kKeywords,
     "encoding($self, column, code)\n--\n\n"
     "The encoding of category `code` in `column`, or `None` when `column` is\n"
     "not encoded."},
    {"encode", encode, METH_NOARGS,
     "encode($self)\n--\n\nThe statistics as UTF-8 JSON, serialized without the interpreter lock."},
    {"decode", method<decode>(),
     kKeywords | METH_STATIC,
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

// No constructor function is given. In this file fitted objects are made only by wrap_fitted,
// called from fit_transform and decode.
constinit CoreClass<FittedTargetEncoder> g_fitted = {
    "tervane._tervane.FittedTargetEncoder",
    "Fitted ordered target statistics over a whole training matrix.",
    kFittedMethods,
    kFittedAttributes,
    nullptr,
};

}  // namespace

PyObject* add_ordered_class(PyObject* module) { return g_ordered.add(module); }

PyObject* add_fitted_class(PyObject* module) { return g_fitted.add(module); }

bool check_ordered(PyObject* obj) { return g_ordered.check(obj); }

const OrderedTargetEncoder& ordered_core(PyObject* obj) {
  return value_of<OrderedTargetEncoder>(obj);
}

// Takes the encoder by rvalue, so the caller's encoder is left moved-from.
PyObject* wrap_fitted(FittedTargetEncoder&& encoder) { return g_fitted.wrap(std::move(encoder)); }

}  // namespace tervane::py::target_encoder
