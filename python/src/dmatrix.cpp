/*
 * Wraps the core DMatrix as an immutable Python class. The static factories dense and csr build a
 * new matrix from NumPy arrays, while with_info and select_rows build changed copies of an
 * existing one. The getters expose its metadata as fresh arrays or lists. Every method first
 * checks its arguments in order through args::Steps with the interpreter lock held, copying any
 * Python-owned input the core must not see change, such as row indices. It then does the heavy
 * construction inside run_in_pool and wraps the result. No method shown here writes to a matrix
 * after wrap.
 */
#include "dmatrix.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <vector>

#include "args.h"
#include "parallel/parallel.h"
#include "call.h"
#include "core_object.h"
#include "data.h"
#include "errors.h"
#include "info.h"
#include "ref.h"

namespace tervane::py::dmatrix {
namespace {

using Matrix = tervane::data::DMatrix;

// Every member reaches the wrapped matrix through this; core() hands out the same object as const.
Matrix& matrix_of(PyObject* self) { return value_of<Matrix>(self); }

// ---- factories and copies ------------------------------------------------------------

// Finite doubles from here on round to infinity as float32.
constexpr double kFloat32Overflow = 0x1.ffffffp+127;

// `missing` as the float32 marker. A finite value beyond float32's range would not become
// the marker the caller wrote (the narrowing is undefined), so it is refused; values that
// round to the largest float32 are taken.
std::optional<float> extract_missing(PyObject* obj) {
  // PyFloat_AsDouble also accepts ints and objects with __float__; -1.0 is its failure sentinel,
  // so only -1.0 together with a pending error counts as a failure and a genuine -1.0 marker
  // passes.
  const double wide = PyFloat_AsDouble(obj);
  if (wide == -1.0 && PyErr_Occurred()) {
    errors::reraise_prefixed(PyExc_TypeError, "argument 'missing'");
    return std::nullopt;
  }
  // NaN and the infinities skip this test, so NaN stays usable as the missing marker; for example
  // 3.5e38 is refused while 3.4028235e38 (the largest float32) is accepted.
  if (std::isfinite(wide) && std::fabs(wide) >= kFloat32Overflow) {
    PyErr_SetString(PyExc_ValueError,
                    fmt::format("argument 'missing': {} is outside the float32 range", wide).c_str());
    return std::nullopt;
  }
  return static_cast<float>(wide);
}

PyObject* dense(PyObject*, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<3>(args, kwargs, "dense", {"data", "missing", "info"});
    if (!in) return nullptr;
    const auto [data_obj, missing_obj, info_obj] = *in;
    // Later steps dereference the results of earlier ones (info needs the data's shape, values
    // needs data), so the steps must stay in this order.
    args::Steps step;
    const auto data = step([&] {
      return data::extract_array(data_obj, data::Dtype::Float32, 2, "argument 'data'");
    });
    const auto missing = step([&] { return extract_missing(missing_obj); });
    const auto info = step([&] {
      // The info fields are checked against the data's own (rows, columns), so a label of the
      // wrong length is refused before any matrix is built.
      return info::extract(info_obj, {static_cast<std::uint64_t>(data->shape()[0]),
                                      static_cast<std::uint64_t>(data->shape()[1])});
    });
    const auto values = step([&] { return data::row_major<float>(*data, "data"); });
    const auto slices = step([&] { return info->slices(); });
    if (!step.ok()) return nullptr;
    const auto rows = static_cast<std::uint64_t>(data->shape()[0]);
    const auto cols = static_cast<std::uint64_t>(data->shape()[1]);
    // The matrix is built and the info slices applied inside the pool; an empty result means a
    // Python exception is already set, so nullptr is returned without raising again.
    auto matrix = run_in_pool([&] {
      return slices->apply(Matrix::from_dense_with_missing(*values, rows, cols, *missing));
    });
    return matrix ? wrap(std::move(*matrix)) : nullptr;
  });
}

// int64 offsets and column indices as the core's unsigned types; the first bad entry fails.
std::vector<std::uint64_t> csr_offsets(std::span<const std::int64_t> indptr) {
  // Only the sign is checked here, not order or the final offset; for example [0, 2, -1] converts
  // 0 and 2, then throws naming -1.
  std::vector<std::uint64_t> out;
  out.reserve(indptr.size());
  for (std::int64_t v : indptr) {
    if (v < 0) throw TervaneError::invalid_data("csr indptr", fmt::format("negative entry {}", v));
    out.push_back(static_cast<std::uint64_t>(v));
  }
  return out;
}

// Column indices as uint32, converted on the pool when large. A bad entry found there is
// named by a serial pass that converts everything again, each value read once, so that
// what is kept is what that pass checked even when another thread writes the array
// meanwhile (the call runs without the interpreter lock).
tervane::data::SharedBuffer<std::uint32_t> csr_columns(std::span<const std::int64_t> indices) {
  // The buffer starts uninitialised; whichever pass returns has written every slot.
  auto out = tervane::data::SharedBuffer<std::uint32_t>::uninitialized(indices.size());
  const auto dst = out.unique_span();
  // Negative values wrap past the 32-bit range too.
  constexpr auto too_large = [](std::int64_t v) {
    return static_cast<std::uint64_t>(v) > std::numeric_limits<std::uint32_t>::max();
  };
  auto convert = [&](std::size_t lo, std::size_t hi) {
    // Bad entries are ORed into a flag rather than branched on, so the loop has no early exit and
    // converts every value in its range.
    std::uint32_t bad = 0;
    for (std::size_t k = lo; k < hi; ++k) {
      const std::int64_t v = indices[k];
      bad |= static_cast<std::uint32_t>(too_large(v));
      dst[k] = static_cast<std::uint32_t>(v);
    }
    return bad == 0;
  };
  // Large inputs are split into chunks of kDenseValueChunk across the pool; a chunk that saw a bad
  // entry sets the shared flag.
  if (tervane::data::csr_worth_parallel(indices.size())) {
    std::atomic<bool> bad{false};
    parallel::parallel_for(0, indices.size(), tervane::data::kDenseValueChunk,
                           [&](std::size_t lo, std::size_t hi) {
                             if (!convert(lo, hi)) bad.store(true, std::memory_order_relaxed);
                           });
    if (!bad.load()) return out;
  } else if (convert(0, indices.size())) {
    return out;
  }
  // The serial pass reports the first bad entry in index order: -3 gives "negative entry -3", and
  // 5000000000 gives "column 5000000000 does not fit in 32 bits".
  for (std::size_t k = 0; k < indices.size(); ++k) {
    const std::int64_t v = indices[k];
    if (v < 0) throw TervaneError::invalid_data("csr indices", fmt::format("negative entry {}", v));
    if (too_large(v))
      throw TervaneError::invalid_data("csr indices", fmt::format("column {} does not fit in 32 bits", v));
    dst[k] = static_cast<std::uint32_t>(v);
  }
  return out;
}

// The (indptr, indices, values) tuple of csr(): its shape, then each item in turn.
std::optional<std::array<PyObject*, 3>> csr_items(PyObject* obj) {
  // Only a real tuple is taken; a list of three arrays is refused with a TypeError naming its
  // type.
  if (!PyTuple_Check(obj)) {
    PyErr_Format(PyExc_TypeError,
                 "argument 'csr': expected a tuple (indptr, indices, values), got %s",
                 Py_TYPE(obj)->tp_name);
    return std::nullopt;
  }
  if (PyTuple_GET_SIZE(obj) != 3) {
    PyErr_Format(PyExc_ValueError,
                 "argument 'csr': expected a tuple of length 3, got a tuple of length %zd",
                 PyTuple_GET_SIZE(obj));
    return std::nullopt;
  }
  // PyTuple_GET_ITEM returns borrowed references, which stay valid while the caller's tuple is
  // referenced through the parsed arguments.
  return std::array<PyObject*, 3>{PyTuple_GET_ITEM(obj, 0), PyTuple_GET_ITEM(obj, 1),
                                  PyTuple_GET_ITEM(obj, 2)};
}

PyObject* csr(PyObject*, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<3>(args, kwargs, "csr", {"csr", "n_cols", "info"});
    if (!in) return nullptr;
    const auto [csr_obj, n_cols_obj, info_obj] = *in;
    args::Steps step;
    const auto items = step([&] { return csr_items(csr_obj); });
    const auto indptr = step([&] {
      return data::extract_array((*items)[0], data::Dtype::Int64, 1,
                                 "argument 'csr': item 0 (indptr)");
    });
    const auto indices = step([&] {
      return data::extract_array((*items)[1], data::Dtype::Int64, 1,
                                 "argument 'csr': item 1 (indices)");
    });
    const auto values = step([&] {
      return data::extract_array((*items)[2], data::Dtype::Float32, 1,
                                 "argument 'csr': item 2 (values)");
    });
    const auto n_cols = step([&] { return args::u64(n_cols_obj, "n_cols"); });
    const auto info = step([&] {
      // The row count is one less than the number of offsets; indptr [0, 2, 5] gives 2 rows, and
      // an empty indptr gives 0 rather than wrapping around.
      const auto offsets = static_cast<std::uint64_t>(indptr->shape()[0]);
      return info::extract(info_obj, {offsets == 0 ? 0 : offsets - 1, *n_cols});
    });
    const auto indptr_view = step([&] { return data::row_major<std::int64_t>(*indptr, "indptr"); });
    const auto indices_view =
        step([&] { return data::row_major<std::int64_t>(*indices, "indices"); });
    const auto values_view = step([&] { return data::row_major<float>(*values, "values"); });
    const auto slices = step([&] { return info->slices(); });
    if (!step.ok()) return nullptr;
    // The index conversions and their checks run inside the pool, and their failures are thrown as
    // core errors rather than set as Python exceptions.
    auto matrix = run_in_pool([&] {
      auto offsets = csr_offsets(*indptr_view);
      auto columns = csr_columns(*indices_view);
      // The float32 values are copied in parallel under the same size test that csr_columns uses.
      auto cells = tervane::data::copy_dense(*values_view, tervane::data::csr_worth_parallel(values_view->size()));
      return slices->apply(
          Matrix::from_csr(tervane::data::SharedBuffer<std::uint64_t>::adopt(std::move(offsets)),
                           std::move(columns), std::move(cells), *n_cols));
    });
    return matrix ? wrap(std::move(*matrix)) : nullptr;
  });
}

PyObject* with_info(PyObject* self, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<1>(args, kwargs, "with_info", {"info"});
    if (!in) return nullptr;
    const Matrix& source = matrix_of(self);
    args::Steps step;
    // The replacement info is checked against the source's own dimensions, so it must describe
    // exactly as many rows and columns.
    const auto info = step([&] { return info::extract((*in)[0], {source.n_rows(), source.n_cols()}); });
    const auto slices = step([&] { return info->slices(); });
    if (!step.ok()) return nullptr;
    // The source is copied and the slices applied to that copy, leaving the matrix behind self
    // unchanged.
    auto matrix = run_in_pool([&] { return slices->apply(Matrix(source)); });
    return matrix ? wrap(std::move(*matrix)) : nullptr;
  });
}

// The row indices, checked against the matrix and copied with the lock held, so the core
// never sees an index that another thread wrote into the array after the check.
std::optional<std::vector<std::uint64_t>> selection(std::span<const std::int64_t> rows,
                                                    std::uint64_t n_rows) {
  // Order and duplicates are kept: [2, 0, 2] on 3 rows gives [2, 0, 2], while 3 or -1 is refused
  // as out of range before any copy is made.
  std::vector<std::uint64_t> out;
  out.reserve(rows.size());
  for (std::int64_t r : rows) {
    if (r < 0 || static_cast<std::uint64_t>(r) >= n_rows) {
      errors::raise(
          errors::refuse(fmt::format("row index {} is out of range for {} rows", r, n_rows)));
      return std::nullopt;
    }
    out.push_back(static_cast<std::uint64_t>(r));
  }
  return out;
}

PyObject* select_rows(PyObject* self, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<1>(args, kwargs, "select_rows", {"rows"});
    if (!in) return nullptr;
    const Matrix& source = matrix_of(self);
    args::Steps step;
    const auto rows = step([&] {
      return data::extract_array((*in)[0], data::Dtype::Int64, 1, "argument 'rows'");
    });
    const auto view = step([&] { return data::row_major<std::int64_t>(*rows, "rows"); });
    const auto picked = step([&] { return selection(*view, source.n_rows()); });
    if (!step.ok()) return nullptr;
    // The pool reads only the checked copy, never the caller's array.
    auto matrix = run_in_pool([&] { return source.select_rows(*picked); });
    return matrix ? wrap(std::move(*matrix)) : nullptr;
  });
}

// ---- attributes ------------------------------------------------------------------------

// A fresh float32 array of a stored vector of m values: (n,) when m / n is 1, else
// (n, m / n), n taken as 1 when it is 0.
PyObject* vector_array(const std::vector<float>& stored, std::uint64_t n) {
  // The column count is the stored length divided by n: 6 values for n = 3 give (3, 2), and 3
  // values for n = 3 give (3,).
  const std::uint64_t width = stored.size() / (n == 0 ? 1 : n);
  // The array gets its own copy, so writing to it in Python never reaches the matrix.
  std::vector<float> copy(stored);
  if (width == 1) return data::to_numpy(std::move(copy), {n});
  return data::to_numpy(std::move(copy), {n, width});
}

PyObject* vector_array(const std::optional<std::vector<float>>& stored, std::uint64_t n) {
  if (!stored) Py_RETURN_NONE;
  return vector_array(*stored, n);
}

PyObject* get_num_row(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(matrix_of(self).n_rows());
}

PyObject* get_num_col(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(matrix_of(self).n_cols());
}

PyObject* get_label(PyObject* self, void*) {
  return errors::guarded([&]() -> PyObject* {
    const Matrix& m = matrix_of(self);
    // Labels are (rows,) for a single target and (rows, targets) otherwise.
    if (!m.labels()) Py_RETURN_NONE;
    std::vector<float> copy(*m.labels());
    if (m.n_targets() == 1) return data::to_numpy(std::move(copy), {m.n_rows()});
    return data::to_numpy(std::move(copy), {m.n_rows(), m.n_targets()});
  });
}

PyObject* get_weight(PyObject* self, void*) {
  return errors::guarded([&] { return vector_array(matrix_of(self).weights(), matrix_of(self).n_rows()); });
}

PyObject* get_base_margin(PyObject* self, void*) {
  return errors::guarded(
      [&] { return vector_array(matrix_of(self).base_margin(), matrix_of(self).n_rows()); });
}

PyObject* get_label_lower_bound(PyObject* self, void*) {
  return errors::guarded([&]() -> PyObject* {
    const Matrix& m = matrix_of(self);
    if (!m.label_bounds()) Py_RETURN_NONE;
    return vector_array(m.label_bounds()->lower, m.n_rows());
  });
}

PyObject* get_label_upper_bound(PyObject* self, void*) {
  return errors::guarded([&]() -> PyObject* {
    const Matrix& m = matrix_of(self);
    if (!m.label_bounds()) Py_RETURN_NONE;
    return vector_array(m.label_bounds()->upper, m.n_rows());
  });
}

// Feature weights are sized by columns rather than rows.
PyObject* get_feature_weights(PyObject* self, void*) {
  return errors::guarded(
      [&] { return vector_array(matrix_of(self).feature_weights(), matrix_of(self).n_cols()); });
}

PyObject* int_list(const std::vector<std::uint64_t>& values) {
  return list_of(values, [](std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); });
}

PyObject* get_group(PyObject* self, void*) {
  return errors::guarded([&]() -> PyObject* {
    const auto& groups = matrix_of(self).groups();
    if (!groups) Py_RETURN_NONE;
    std::vector<std::uint64_t> sizes;
    sizes.reserve(groups->n_groups());
    // Each group's size is its range length: ranges [0, 3) and [3, 5) give [3, 2].
    for (const auto& range : groups->iter_ranges()) sizes.push_back(range.end - range.first);
    return int_list(sizes);
  });
}

PyObject* get_categorical(PyObject* self, void*) {
  return errors::guarded([&]() -> PyObject* {
    const auto& types = matrix_of(self).feature_types();
    std::vector<std::uint64_t> columns;
    // Bit 0 of a feature type marks a categorical column: types [0, 1, 0, 3] give [1, 3].
    for (std::size_t c = 0; c < types.size(); ++c)
      if (types[c] & 1) columns.push_back(c);
    return int_list(columns);
  });
}

// ---- type --------------------------------------------------------------------------

PyMethodDef kMethods[] = {
    {"dense", method<dense>(),
     kKeywords | METH_STATIC,
     "dense(data, missing, info)\n--\n\n"
     "A dense matrix from a C-contiguous `(rows, features)` array, where\n"
     "values equal to `missing` (any NaN when `missing` is NaN) are absent."},
    {"csr", method<csr>(),
     kKeywords | METH_STATIC,
     "csr(csr, n_cols, info)\n--\n\nA sparse matrix from CSR arrays; absent entries are missing."},
    {"with_info", method<with_info>(),
     kKeywords,
     "with_info($self, info)\n--\n\n"
     "A copy with the fields present in `info` replaced, sharing this\n"
     "matrix's feature values (so only the metadata is copied)."},
    {"select_rows", method<select_rows>(),
     kKeywords,
     "select_rows($self, rows)\n--\n\n"
     "The rows `rows`, in that order, with their metadata (query groups\n"
     "only when `rows` lists whole groups, each in row order)."},
    {nullptr, nullptr, 0, nullptr},
};

// Every attribute has a null setter, so all of them are read-only from Python.
PyGetSetDef kAttributes[] = {
    {"num_row", get_num_row, nullptr, nullptr, nullptr},
    {"num_col", get_num_col, nullptr, nullptr, nullptr},
    {"label", get_label, nullptr, nullptr, nullptr},
    {"weight", get_weight, nullptr, nullptr, nullptr},
    {"base_margin", get_base_margin, nullptr, nullptr, nullptr},
    {"label_lower_bound", get_label_lower_bound, nullptr, nullptr, nullptr},
    {"label_upper_bound", get_label_upper_bound, nullptr, nullptr, nullptr},
    {"feature_weights", get_feature_weights, nullptr, nullptr, nullptr},
    {"group", get_group, nullptr, "Query-group sizes, if any.", nullptr},
    {"categorical", get_categorical, nullptr, "Indices of the categorical columns.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constinit CoreClass<Matrix> g_class = {
    "tervane._tervane.DMatrix",
    "An immutable tervane dataset: features plus labels, weights, margins,\n"
    "groups and feature types. Build a changed copy with `with_info`.",
    kMethods,
    kAttributes,
    nullptr,
};

}  // namespace

PyObject* add_class(PyObject* module) { return g_class.add(module); }

// Callers must use this before core(), which performs no type check of its own.
bool check(PyObject* obj) { return g_class.check(obj); }

const Matrix& core(PyObject* obj) { return matrix_of(obj); }

PyObject* wrap(Matrix&& matrix) { return g_class.wrap(std::move(matrix)); }

}  // namespace tervane::py::dmatrix
