/*
 * Converts between NumPy arrays and the core's byte views. For inputs, extract_array checks that
 * an object is an array of the wanted dtype and rank, records its shape, data pointer, contiguity
 * and alignment, and takes a read borrow over exactly the bytes its elements span, as computed by
 * extent. For outputs, extract_out records the same facts but takes its write borrow only later,
 * through lend. The row-major accessors refuse non-contiguous or misaligned data only when the
 * bytes are requested. detail::adopt goes the other way: it wraps a finished buffer in a new array
 * whose base object keeps the buffer's owner alive.
 */
#define TERVANE_NUMPY_API_OWNER
#include "data.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "errors.h"
#include "numpy_api.h"

namespace tervane::py::data {
namespace {

// The closing return covers only values outside the enum.
int type_num(Dtype dtype) {
  switch (dtype) {
    case Dtype::Bool: return NPY_BOOL;
    case Dtype::Int32: return NPY_INT32;
    case Dtype::Int64: return NPY_INT64;
    case Dtype::Float32: return NPY_FLOAT32;
    case Dtype::Float64: return NPY_FLOAT64;
  }
  return NPY_NOTYPE;
}

const char* dtype_name(Dtype dtype) {
  switch (dtype) {
    case Dtype::Bool: return "bool";
    case Dtype::Int32: return "int32";
    case Dtype::Int64: return "int64";
    case Dtype::Float32: return "float32";
    case Dtype::Float64: return "float64";
  }
  return "?";
}

PyArrayObject* as_array(PyObject* obj) { return reinterpret_cast<PyArrayObject*>(obj); }

// Same element type in native byte order: a byte-swapped float32 is a different dtype here,
// since the core reads the bytes as they are.
bool dtype_matches(PyArrayObject* array, Dtype dtype) {
  // PyArray_DescrFromType returns a new reference, which the Ref releases. EquivTypes matches the
  // element kind, and ISNOTSWAPPED then refuses, say, a big-endian float32 array on a
  // little-endian machine.
  const Ref want(reinterpret_cast<PyObject*>(PyArray_DescrFromType(type_num(dtype))));
  return want &&
         PyArray_EquivTypes(PyArray_DESCR(array), reinterpret_cast<PyArray_Descr*>(want.get())) &&
         PyArray_ISNOTSWAPPED(array);
}

// This only feeds an error message, so a failed Str or AsUTF8 leaves "?" and the exception is
// cleared. For example: "a 2-D float64 array".
std::string describe(PyObject* obj) {
  if (!PyArray_Check(obj)) return Py_TYPE(obj)->tp_name;
  PyArrayObject* array = as_array(obj);
  std::string dtype = "?";
  if (const Ref text(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(array)))); text) {
    if (const char* utf8 = PyUnicode_AsUTF8(text.get())) dtype = utf8;
  }
  PyErr_Clear();
  return fmt::format("a {}-D {} array", PyArray_NDIM(array), dtype);
}

std::string expected(Dtype dtype, int rank) {
  if (rank == kAnyRank) return fmt::format("a {} array", dtype_name(dtype));
  return fmt::format("a {}-D {} array", rank, dtype_name(dtype));
}

// Bytes spanned by the elements, whatever the strides.
borrow::Range extent(PyArrayObject* array) {
  // Example: a float32 array of shape [2, 3] with strides [12, 4] spans from data to data + 4 + 12
  // + 8 = data + 24. A 1-D float64 array of length 3 with stride -8 spans from data - 16 to data +
  // 8. Any zero dimension gives the empty range.
  const int nd = PyArray_NDIM(array);
  const npy_intp* dims = PyArray_DIMS(array);
  const npy_intp* strides = PyArray_STRIDES(array);
  for (int d = 0; d < nd; ++d)
    if (dims[d] == 0) return {};
  auto begin = reinterpret_cast<std::uintptr_t>(PyArray_DATA(array));
  std::uintptr_t end = begin + static_cast<std::uintptr_t>(PyArray_ITEMSIZE(array));
  for (int d = 0; d < nd; ++d) {
    const npy_intp step = strides[d] * (dims[d] - 1);
    if (step < 0) {
      begin -= static_cast<std::uintptr_t>(-step);
    } else {
      end += static_cast<std::uintptr_t>(step);
    }
  }
  return {begin, end};
}

std::string shape_text(std::span<const Py_intptr_t> shape) {
  // For example, shape [5, 3] prints as "[5, 3]".
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

// Whether `obj` is an array of `dtype` and `rank`; TypeError otherwise.
bool check_array(PyObject* obj, Dtype dtype, int rank, std::string_view prefix) {
  // If NumPy cannot be imported, the import's own exception is left set.
  if (!ensure_numpy()) return false;
  const bool fits = PyArray_Check(obj) && dtype_matches(as_array(obj), dtype) &&
                    (rank == kAnyRank || PyArray_NDIM(as_array(obj)) == rank);
  if (!fits) {
    const std::string why = fmt::format("expected {}, got {}", expected(dtype, rank), describe(obj));
    // With an empty prefix, the message has no leading "prefix: " part.
    const std::string message = prefix.empty() ? why : fmt::format("{}: {}", prefix, why);
    PyErr_SetString(PyExc_TypeError, message.c_str());
  }
  return fits;
}

}  // namespace

bool ensure_numpy() {
  // PyArray_API is set by the first successful import, so later calls return at once.
  if (PyArray_API != nullptr) return true;
  return _import_array() >= 0;
}

std::optional<ArrayArg> extract_array(PyObject* obj, Dtype dtype, int rank,
                                      std::string_view prefix) {
  if (!check_array(obj, dtype, rank, prefix)) return std::nullopt;
  ArrayArg arg;
  // The name used when the borrow cannot be taken.
  const std::string name = prefix.empty() ? std::string("the array") : std::string(prefix);
  PyArrayObject* array = as_array(obj);
  // If the read borrow over the element bytes cannot be acquired, nothing is returned and the
  // ArrayArg is dropped.
  if (!arg.borrow_.acquire(obj, extent(array), borrow::Mode::Read, name.c_str()))
    return std::nullopt;
  arg.shape_.assign(PyArray_DIMS(array), PyArray_DIMS(array) + PyArray_NDIM(array));
  arg.data_ = static_cast<const std::byte*>(PyArray_DATA(array));
  // Counted from elements, not from extent, so a strided array's size_bytes is less than the span
  // it borrows.
  arg.size_bytes_ = static_cast<std::size_t>(PyArray_SIZE(array)) * PyArray_ITEMSIZE(array);
  arg.c_contiguous_ = PyArray_IS_C_CONTIGUOUS(array);
  // An empty array may have null data, which is never counted as aligned.
  arg.aligned_ = PyArray_ISALIGNED(array) && arg.data_ != nullptr;
  return arg;
}

std::optional<OutArg> extract_out(PyObject* obj, Dtype dtype, int rank, std::string_view prefix) {
  if (!check_array(obj, dtype, rank, prefix)) return std::nullopt;
  OutArg arg;
  PyArrayObject* array = as_array(obj);
  // Only a reference is taken here. The write borrow waits for lend, so a failed output check
  // holds no borrow.
  arg.object_ = Ref::borrow(obj);
  arg.range_ = extent(array);
  arg.data_ = static_cast<std::byte*>(PyArray_DATA(array));
  arg.size_bytes_ = static_cast<std::size_t>(PyArray_SIZE(array)) * PyArray_ITEMSIZE(array);
  arg.writeable_ = PyArray_ISWRITEABLE(array);
  arg.c_contiguous_ = PyArray_IS_C_CONTIGUOUS(array);
  arg.aligned_ = PyArray_ISALIGNED(array) && arg.data_ != nullptr;
  return arg;
}

bool OutArg::lend() {
  // A read-only array returns false without any borrow being attempted.
  return writeable_ && borrow_.try_acquire(object_.get(), range_, borrow::Mode::Write);
}

std::optional<std::span<std::byte>> OutArg::element_bytes(const char* name) const {
  // An empty output passes before the layout checks. In row_major_bytes, contiguity is checked
  // before the empty case.
  if (size_bytes_ == 0) return std::span<std::byte>();
  if (!c_contiguous_) {
    PyErr_SetString(PyExc_TypeError, fmt::format("{} must be a C-contiguous array", name).c_str());
    return std::nullopt;
  }
  if (!aligned_) {
    PyErr_SetString(PyExc_TypeError,
                    fmt::format("{} is not aligned to its element size", name).c_str());
    return std::nullopt;
  }
  return std::span<std::byte>(data_, size_bytes_);
}

std::optional<std::span<const std::byte>> row_major_bytes(const ArrayArg& arg, const char* name) {
  if (!arg.c_contiguous_) {
    PyErr_SetString(PyExc_TypeError, fmt::format("{} must be a C-contiguous array", name).c_str());
    return std::nullopt;
  }
  if (arg.size_bytes_ == 0) return std::span<const std::byte>();
  if (!arg.aligned_) {
    PyErr_SetString(PyExc_TypeError,
                    fmt::format("{} is not aligned to its element size", name).c_str());
    return std::nullopt;
  }
  return std::span<const std::byte>(arg.data_, arg.size_bytes_);
}

std::optional<VectorOrMatrix> row_major_vector_or_matrix(const ArrayArg& array, const char* name) {
  const int nd = array.ndim();
  if (nd != 1 && nd != 2) {
    errors::raise(errors::refuse(
        fmt::format("{} must be 1-D or 2-D, got shape {}", name, shape_text(array.shape()))));
    return std::nullopt;
  }
  // A 1-D array is one column. A 2-D array of shape [5, 3] gives width 3.
  const std::uint64_t width = nd == 1 ? 1 : static_cast<std::uint64_t>(array.shape()[1]);
  auto values = row_major<float>(array, name);
  if (!values) return std::nullopt;
  return VectorOrMatrix{*values, width};
}

namespace detail {

// Wraps count values of element_size bytes at data in a new array of the given shape. The array's
// base object takes over owner, which keeps the buffer alive.
PyObject* adopt(Dtype dtype, std::size_t element_size, void* data, std::size_t count,
                std::span<const std::uint64_t> shape, Ref owner) {
  // The shape must describe exactly the values: anything else is a fault in the caller.
  std::uint64_t product = 1;
  const char* mismatch = nullptr;
  for (std::uint64_t d : shape) {
    // For example, shape [2^33, 2^32] overflows uint64 and is refused before any comparison with
    // count.
    if (__builtin_mul_overflow(product, d, &product)) {
      mismatch = "the shape's product overflows";
      break;
    }
  }
  if (mismatch == nullptr && product > count) mismatch = "too few values for the shape";
  // Shape [2, 3] needs exactly 6 values; 5 or 7 are both refused.
  if (mismatch == nullptr && product < count) mismatch = "too many values for the shape";
  if (mismatch == nullptr && shape.size() > NPY_MAXDIMS) mismatch = "too many dimensions";
  // Each dimension is cast to npy_intp below, so the total must fit in it.
  if (mismatch == nullptr && product > static_cast<std::uint64_t>(NPY_MAX_INTP))
    mismatch = "more values than an array can hold";
  if (mismatch != nullptr) {
    errors::raise(errors::refuse(fmt::format("unexpected result shape: {}", mismatch)));
    return nullptr;
  }
  npy_intp dims[NPY_MAXDIMS];
  npy_intp strides[NPY_MAXDIMS];
  npy_intp stride = static_cast<npy_intp>(element_size);
  // Strides are built from the last dimension back. For float32 with shape [2, 3] they are [12,
  // 4]. A zero dimension counts as 1, so the other strides stay non-zero.
  for (std::size_t d = shape.size(); d-- > 0;) {
    dims[d] = static_cast<npy_intp>(shape[d]);
    strides[d] = stride;
    stride *= dims[d] == 0 ? 1 : dims[d];
  }
  // A new reference, which the array creation below takes over.
  PyArray_Descr* descr = PyArray_DescrFromType(type_num(dtype));
  if (descr == nullptr) return nullptr;
  // PyArray_NewFromDescr steals descr.
  if (data == nullptr) {
    // An empty vector may have no buffer; NumPy then gives the empty array its own.
    return PyArray_NewFromDescr(&PyArray_Type, descr, static_cast<int>(shape.size()), dims,
                                nullptr, nullptr, 0, nullptr);
  }
  // The array points at data without copying it and is marked writeable.
  Ref array(PyArray_NewFromDescr(&PyArray_Type, descr, static_cast<int>(shape.size()), dims,
                                 strides, data, NPY_ARRAY_WRITEABLE, nullptr));
  // On failure the Ref still holds owner and releases it here.
  if (!array) return nullptr;
  // Steals owner, also on failure.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), owner.release()) < 0)
    return nullptr;
  // Ownership of the new array passes to the caller.
  return array.release();
}

}  // namespace detail
}  // namespace tervane::py::data
