// Distributions: each member walks the rows once on the calling thread with the interpreter
// lock held; the per-row statistics are the core's (Dist and model::moments).
#include "distributions.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "args.h"
#include "core_object.h"
#include "data.h"
#include "errors.h"
#include "model/uncertainty.h"
#include "numpy_api.h"
#include "ref.h"

namespace tervane::py::distributions {
namespace {

using objective::Dist;
using objective::DistFamily;

// Each family's parameter names; the length of the list sets the width of params, so Poisson's
// single name gives one column.
constexpr std::array<std::string_view, 2> kMuSigma = {"mu", "sigma"};
constexpr std::array<std::string_view, 2> kMeanShape = {"mean", "shape"};
constexpr std::array<std::string_view, 1> kRate = {"rate"};
constexpr std::array<std::string_view, 2> kMeanSize = {"mean", "size"};

// Returns a span over one of the static arrays, so the table can keep it with no copy; the return
// after the switch gives mu and sigma for a value that matches no case.
std::span<const std::string_view> param_names_of(DistFamily family) {
  switch (family) {
    case DistFamily::Normal:
    case DistFamily::LogNormal: return kMuSigma;
    case DistFamily::Gamma: return kMeanShape;
    case DistFamily::Poisson: return kRate;
    case DistFamily::NegativeBinomial: return kMeanSize;
  }
  return kMuSigma;
}

// Holds the state behind one Distributions object; rows is filled once in wrap.
struct Table {
  std::vector<Dist> rows;
  std::string_view family;                     // static
  std::span<const std::string_view> param_names;  // static
};

// Every member takes the table as const and reads it only, so a table never changes after wrap.
const Table& table_of(PyObject* self) { return value_of<Table>(self); }

// ---- results ----------------------------------------------------------------------------------

PyObject* rows_result(std::vector<double>&& values) {
  // Packs one value per row into a new 1-D float64 array of length rows.
  const std::uint64_t n = values.size();
  return data::to_numpy(std::move(values), {n});
}

// Applies op to each row in order and keeps the results in the same order.
template <class Op>
std::vector<double> each_row(std::span<const Dist> rows, Op&& op) {
  std::vector<double> out(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) out[i] = op(rows[i]);
  return out;
}

// y[i] lies at byte offset i * stride from `base` (any stride, zero or negative included).
template <class Op>
std::vector<double> each_row_at(std::span<const Dist> rows, const std::byte* base, std::ptrdiff_t stride, Op&& op) {
  std::vector<double> out(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The offset is signed byte arithmetic, so a reversed view with stride -8 reads base, base -
    // 8, base - 16 for three rows; the cast relies on observations having required alignment and
    // native byte order.
    const double y = *reinterpret_cast<const double*>(base + static_cast<std::ptrdiff_t>(i) * stride);
    out[i] = op(rows[i], y);
  }
  return out;
}

// ---- arguments --------------------------------------------------------------------------------

// `y` as a 1-D float64 array held for reading: a native, aligned float64 vector as it is,
// anything else (a list, another dtype, a byte-swapped array) as NumPy converts it.
struct Observations {
  // array keeps the borrowed array alive, so base stays valid while this struct exists; converted
  // owns NumPy's copy when a conversion was needed.
  data::ArrayArg array;
  Ref converted;
  const std::byte* base = nullptr;
  std::ptrdiff_t stride = 0;
  std::uint64_t size = 0;
};

// Any failed test, such as a float32 array, a 2-D array or a big-endian array, sends y through
// PyArray_FromAny instead.
bool readable_in_place(PyObject* obj) {
  if (!PyArray_Check(obj)) return false;
  auto* a = reinterpret_cast<PyArrayObject*>(obj);
  return PyArray_NDIM(a) == 1 && PyArray_TYPE(a) == NPY_DOUBLE && PyArray_ISNOTSWAPPED(a) && PyArray_ISALIGNED(a);
}

std::optional<Observations> observations(PyObject* obj) {
  if (!data::ensure_numpy()) return std::nullopt;
  Observations y;
  PyObject* source = obj;
  if (!readable_in_place(obj)) {
    // A minimum and maximum depth of 1 make scalars and 2-D input fail here; PyArray_FromAny
    // steals the descriptor reference, so none is released.
    y.converted = Ref(PyArray_FromAny(obj, PyArray_DescrFromType(NPY_DOUBLE), 1, 1,
                                      NPY_ARRAY_ALIGNED | NPY_ARRAY_NOTSWAPPED, nullptr));
    if (!y.converted) {
      errors::reraise_prefixed(PyExc_TypeError, "argument 'y'");
      return std::nullopt;
    }
    source = y.converted.get();
  }
  // A conversion may still hand back a view of the caller's memory, so both roads borrow.
  auto held = data::extract_array(source, data::Dtype::Float64, 1, "argument 'y'");
  if (!held) return std::nullopt;
  auto* a = reinterpret_cast<PyArrayObject*>(held->object());
  y.base = static_cast<const std::byte*>(PyArray_DATA(a));
  y.stride = PyArray_STRIDES(a)[0];
  y.size = static_cast<std::uint64_t>(held->shape()[0]);
  // The data pointer, stride and length are read from held before held is moved into y.
  y.array = std::move(*held);
  return y;
}

// ---- members ----------------------------------------------------------------------------------

PyObject* get_family(PyObject* self, void*) {
  const std::string_view f = table_of(self).family;
  // The name is passed with its size because a string_view need not end in a NUL.
  return PyUnicode_FromStringAndSize(f.data(), static_cast<Py_ssize_t>(f.size()));
}

PyObject* get_param_names(PyObject* self, void*) {
  const std::span<const std::string_view> names = table_of(self).param_names;
  return list_of(names, [](std::string_view name) {
    return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
  });
}

PyObject* get_params(PyObject* self, void*) {
  return errors::guarded([&] {
    const Table& t = table_of(self);
    // The width is 1 for Poisson and 2 for the other families: 3 Gamma rows give [mean0, shape0,
    // mean1, shape1, mean2, shape2], shaped (3, 2).
    const std::uint64_t width = t.param_names.size();
    // Dist::params row by row without a vector per row: [first] for Poisson, else both.
    std::vector<double> flat;
    flat.reserve(t.rows.size() * width);
    for (const Dist& d : t.rows) {
      flat.push_back(d.first);
      if (width == 2) flat.push_back(d.second);
    }
    return data::to_numpy(std::move(flat), {t.rows.size(), width});
  });
}

PyObject* mean(PyObject* self, PyObject*) {
  return errors::guarded([&] {
    // Only the mean of model::moments for the row's family and its two parameters is kept.
    return rows_result(each_row(table_of(self).rows,
                                [](const Dist& d) { return model::moments(d.family, d.first, d.second).mean; }));
  });
}

PyObject* variance(PyObject* self, PyObject*) {
  return errors::guarded([&] {
    return rows_result(each_row(table_of(self).rows,
                                [](const Dist& d) { return model::moments(d.family, d.first, d.second).variance; }));
  });
}

PyObject* std_dev(PyObject* self, PyObject*) {
  return errors::guarded([&] {
    return rows_result(each_row(table_of(self).rows, [](const Dist& d) {
      // The square root is taken of the same variance that variance() returns.
      return std::sqrt(model::moments(d.family, d.first, d.second).variance);
    }));
  });
}

PyObject* quantile(PyObject* self, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<1>(args, kwargs, "quantile", {"q"});
    if (!in) return nullptr;
    const auto q = args::f64((*in)[0], "q");
    if (!q) return nullptr;
    // q is parsed once and captured by value, and each row's Dist::quantile is applied at that
    // level.
    return rows_result(each_row(table_of(self).rows, [q = *q](const Dist& d) { return d.quantile(q); }));
  });
}

PyObject* interval(PyObject* self, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<1>(args, kwargs, "interval", {"coverage"});
    if (!in) return nullptr;
    const auto coverage = args::f64((*in)[0], "coverage");
    if (!coverage) return nullptr;
    const double c = *coverage;
    // The midpoint of 1 and c without overflowing past half the largest double.
    constexpr double kHalfMax = 8.988465674311579e307;
    // For c = 0.9 the levels are 0.05 and 0.95, so each row yields the pair (quantile(0.05),
    // quantile(0.95)).
    const double lower = (1.0 - c) * 0.5;
    const double upper = std::fabs(c) <= kHalfMax ? (c + 1.0) * 0.5 : c * 0.5 + 0.5;
    const std::vector<Dist>& rows = table_of(self).rows;
    // The pairs are stored interleaved, one (lower, upper) pair per row, to fill the (rows, 2)
    // result.
    std::vector<double> flat(2 * rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      flat[2 * i] = rows[i].quantile(lower);
      flat[2 * i + 1] = rows[i].quantile(upper);
    }
    return data::to_numpy(std::move(flat), {rows.size(), 2});
  });
}

// cdf, log_prob and crps: the core operation of row i at the i-th value of y.
template <double (Dist::*Op)(double) const>
PyObject* score(PyObject* self, PyObject* args, PyObject* kwargs, const char* name) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<1>(args, kwargs, name, {"y"});
    if (!in) return nullptr;
    const auto y = observations((*in)[0]);
    if (!y) return nullptr;
    const std::vector<Dist>& rows = table_of(self).rows;
    // The lengths must match exactly, checked before any row is evaluated: 5 values for 4 rows is
    // refused with "y has 5 values for 4 distributions".
    if (y->size != rows.size()) {
      errors::raise(errors::refuse(fmt::format("y has {} values for {} distributions", y->size, rows.size())));
      return nullptr;
    }
    return rows_result(each_row_at(rows, y->base, y->stride, [](const Dist& d, double v) { return (d.*Op)(v); }));
  });
}

PyObject* cdf(PyObject* self, PyObject* args, PyObject* kwargs) {
  return score<&Dist::cdf>(self, args, kwargs, "cdf");
}
PyObject* log_prob(PyObject* self, PyObject* args, PyObject* kwargs) {
  return score<&Dist::log_prob>(self, args, kwargs, "log_prob");
}
PyObject* crps(PyObject* self, PyObject* args, PyObject* kwargs) {
  return score<&Dist::crps>(self, args, kwargs, "crps");
}

// Backs len() through the mapping length slot.
Py_ssize_t length(PyObject* self) { return static_cast<Py_ssize_t>(table_of(self).rows.size()); }

PyObject* repr(PyObject* self) {
  return errors::guarded([&] {
    const Table& t = table_of(self);
    // Only the family and the row count are shown, not the parameters.
    const std::string text = fmt::format("Distributions(family='{}', rows={})", t.family, t.rows.size());
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

// ---- type -------------------------------------------------------------------------------------

PyMethodDef kMethods[] = {
    {"mean", mean, METH_NOARGS, "mean($self)\n--\n\nEach row's mean, float64 ``(rows,)``."},
    {"variance", variance, METH_NOARGS, "variance($self)\n--\n\nEach row's variance, float64 ``(rows,)``."},
    {"std", std_dev, METH_NOARGS,
     "std($self)\n--\n\nEach row's standard deviation (the square root of its variance),\nfloat64 ``(rows,)``."},
    {"quantile", method<quantile>(), kKeywords,
     "quantile($self, q)\n--\n\nEach row's quantile at level ``q``, float64 ``(rows,)``; ``NaN`` for ``q``\n"
     "outside ``[0, 1]``."},
    {"interval", method<interval>(), kKeywords,
     "interval($self, coverage)\n--\n\nEach row's central interval holding ``coverage`` of its probability:\n"
     "the quantiles at ``(1 - coverage) / 2`` and ``(1 + coverage) / 2``, float64\n``(rows, 2)``."},
    {"cdf", method<cdf>(), kKeywords,
     "cdf($self, y)\n--\n\nEach row's cumulative probability at its value of ``y`` (one per row),\nfloat64 ``(rows,)``."},
    {"log_prob", method<log_prob>(), kKeywords,
     "log_prob($self, y)\n--\n\nEach row's log density (log mass for count families) at its value of\n"
     "``y`` (one per row), float64 ``(rows,)``."},
    {"crps", method<crps>(), kKeywords,
     "crps($self, y)\n--\n\nEach row's continuous ranked probability score at its value of ``y``\n"
     "(one per row), float64 ``(rows,)``."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kAttributes[] = {
    {"family", get_family, nullptr, "The ``dist:*`` objective name of the rows' family, ``str``.", nullptr},
    {"param_names", get_param_names, nullptr, "The family's parameter names, a new ``list`` of ``str``.", nullptr},
    {"params", get_params, nullptr,
     "Each row's parameters in the order of ``param_names``, float64\n``(rows, len(param_names))``.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Only length and repr are given as slots, so len() and repr() work but no indexing slot is
// provided.
const PyType_Slot kSlots[] = {
    {Py_mp_length, reinterpret_cast<void*>(&length)},
    {Py_tp_repr, reinterpret_cast<void*>(&repr)},
    {0, nullptr},
};

constinit CoreClass<Table> g_class = {
    "tervane._tervane.Distributions",
    "The conditional distributions a ``dist:*`` model predicts, one per row, as\n"
    "returned by ``Booster.predict_distribution``. Every summary is vectorised over\n"
    "the rows and returns a float64 array; methods taking ``y`` expect one value per\nrow.",
    kMethods,
    kAttributes,
    nullptr,
    kSlots,
};

}  // namespace

PyObject* add_class(PyObject* module) { return g_class.add(module); }

PyObject* wrap(std::vector<Dist>&& rows) {
  const DistFamily family = rows.front().family;
  // The family name and parameter names come from the first row alone and are stored once for the
  // whole table.
  return g_class.wrap(Table{std::move(rows), objective::objective_name(family), param_names_of(family)});
}

}  // namespace tervane::py::distributions
