#pragma once
// NumPy arrays in and out.
//
// In: an argument must be a NumPy array of exactly the declared dtype (native byte order)
// and, where one is declared, rank; it is never converted or copied. Extraction registers
// a read borrow of its memory for the rest of the call; row_major then gives the flat
// row-major view the core reads in place (C-contiguous and aligned arrays only).
// Out: to_numpy hands a result vector to a new array as its memory, without copying.
// All functions run with the interpreter lock held.
#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "borrow.h"
#include "conformal/quantile.h"
#include "ref.h"

namespace tervane::py::data {

enum class Dtype : std::uint8_t { Bool, Int32, Int64, Float32, Float64 };

template <class T>
constexpr Dtype dtype_of();
template <> constexpr Dtype dtype_of<bool>() { return Dtype::Bool; }
template <> constexpr Dtype dtype_of<std::int32_t>() { return Dtype::Int32; }
template <> constexpr Dtype dtype_of<std::int64_t>() { return Dtype::Int64; }
template <> constexpr Dtype dtype_of<float>() { return Dtype::Float32; }
template <> constexpr Dtype dtype_of<double>() { return Dtype::Float64; }

inline constexpr int kAnyRank = -1;

// Imports NumPy's C API once; false with a Python exception set when that fails.
bool ensure_numpy();

// An array argument that passed extraction, read-borrowed until this object is destroyed.
// Its shape, layout and memory are those it had at extraction: Python code run later in the
// same call (a caller's __float__ or __index__) may reshape the array in place, which moves
// NumPy's own shape record but never the memory the borrow holds.
class ArrayArg {
 public:
  PyObject* object() const noexcept { return borrow_.array(); }
  int ndim() const noexcept { return static_cast<int>(shape_.size()); }
  std::span<const Py_intptr_t> shape() const noexcept { return shape_; }

 private:
  friend std::optional<ArrayArg> extract_array(PyObject*, Dtype, int, std::string_view);
  friend std::optional<std::span<const std::byte>> row_major_bytes(const ArrayArg&, const char*);
  borrow::ArrayBorrow borrow_;
  std::vector<Py_intptr_t> shape_;
  const std::byte* data_ = nullptr;
  std::size_t size_bytes_ = 0;
  bool c_contiguous_ = false;
  bool aligned_ = false;
};

// Checks that `obj` is a NumPy array of `dtype` and `rank` (kAnyRank: any) and registers
// its read borrow. On refusal sets TypeError "{prefix}: expected a 2-D float32 array, got
// ..." (no prefix when empty) and returns nothing.
std::optional<ArrayArg> extract_array(PyObject* obj, Dtype dtype, int rank,
                                      std::string_view prefix);

// The elements in row-major order, read in place; TypeError "{name} must be a C-contiguous
// array" for other layouts. The view lives as long as the ArrayArg.
std::optional<std::span<const std::byte>> row_major_bytes(const ArrayArg& array,
                                                          const char* name);

template <class T>
std::optional<std::span<const T>> row_major(const ArrayArg& array, const char* name) {
  auto bytes = row_major_bytes(array, name);
  if (!bytes) return std::nullopt;
  return std::span<const T>(reinterpret_cast<const T*>(bytes->data()), bytes->size() / sizeof(T));
}

// An array argument the call writes into. Extraction checks its dtype and rank only; lend()
// then takes the write borrow, held until this object is destroyed, and elements() gives
// the writable view.
class OutArg {
 public:
  PyObject* object() const noexcept { return object_.get(); }

  // Registers the write borrow. False, with no exception set, when the array is read-only
  // or overlaps memory borrowed by this call or by another running one.
  bool lend();

  // The elements in row-major order, writable, after lend(): TypeError "{name} must be a
  // C-contiguous array" (or not aligned) for an array with elements in another layout.
  template <class T>
  std::optional<std::span<T>> elements(const char* name) const {
    auto bytes = element_bytes(name);
    if (!bytes) return std::nullopt;
    return std::span<T>(reinterpret_cast<T*>(bytes->data()), bytes->size() / sizeof(T));
  }

 private:
  friend std::optional<OutArg> extract_out(PyObject*, Dtype, int, std::string_view);
  std::optional<std::span<std::byte>> element_bytes(const char* name) const;

  Ref object_;
  borrow::ArrayBorrow borrow_;
  borrow::Range range_;
  std::byte* data_ = nullptr;
  std::size_t size_bytes_ = 0;
  bool writeable_ = false;
  bool c_contiguous_ = false;
  bool aligned_ = false;
};

// Checks that `obj` is a NumPy array of `dtype` and `rank` (kAnyRank: any), refused as by
// extract_array; takes no borrow.
std::optional<OutArg> extract_out(PyObject* obj, Dtype dtype, int rank, std::string_view prefix);

// A float32 array of rank 1 (width 1) or 2 (width = second length) as a flat view; any
// other rank is refused with TervaneError "{name} must be 1-D or 2-D, got shape [..]"
// before the layout is looked at.
struct VectorOrMatrix {
  std::span<const float> values;
  std::uint64_t width;
};
std::optional<VectorOrMatrix> row_major_vector_or_matrix(const ArrayArg& array, const char* name);

namespace detail {
// A new array of `dtype` over `data`, shape `shape`, C order, writeable, whose base is
// `owner` (released on failure).
PyObject* adopt(Dtype dtype, std::size_t element_size, void* data, std::size_t count,
                std::span<const std::uint64_t> shape, Ref owner);

template <class Vec>
void destroy_owned(PyObject* capsule) {
  delete static_cast<Vec*>(PyCapsule_GetPointer(capsule, "tervane.result"));
}

// A new array over the vector's memory, owned by a capsule that frees the vector; each item
// holds `per_item` elements of `element_size` bytes.
template <class Vec>
PyObject* adopt_vector(Vec&& values, Dtype dtype, std::size_t element_size, std::size_t per_item,
                       std::span<const std::uint64_t> shape) {
  using Owned = std::remove_cvref_t<Vec>;
  if (!ensure_numpy()) return nullptr;
  auto owned = std::make_unique<Owned>(std::move(values));
  void* data = owned->data();
  const std::size_t count = owned->size() * per_item;
  Ref owner(PyCapsule_New(owned.get(), "tervane.result", &destroy_owned<Owned>));
  if (!owner) return nullptr;
  owned.release();
  return adopt(dtype, element_size, data, count, shape, std::move(owner));
}
}  // namespace detail

// A new array that takes over `values` as its memory (no copy), or nullptr with a Python
// exception: TervaneError "unexpected result shape: ..." when the shape's product is not
// the number of values. `Vec` is a std::vector of the element type, any allocator.
template <class Vec>
PyObject* to_numpy(Vec&& values, std::span<const std::uint64_t> shape,
                   Dtype dtype = dtype_of<typename std::remove_cvref_t<Vec>::value_type>()) {
  using Owned = std::remove_cvref_t<Vec>;
  return detail::adopt_vector(std::forward<Vec>(values), dtype, sizeof(typename Owned::value_type), 1, shape);
}

template <class Vec>
PyObject* to_numpy(Vec&& values, std::initializer_list<std::uint64_t> shape) {
  return to_numpy(std::forward<Vec>(values), std::span<const std::uint64_t>(shape.begin(), shape.size()));
}

// (n, 2) array of intervals, lower ends in column 0 and upper ends in column 1, taking
// the vector over as its memory (an interval is two adjacent T).
template <class T>
PyObject* intervals_to_numpy(std::vector<conformal::Interval<T>>&& intervals) {
  static_assert(sizeof(conformal::Interval<T>) == 2 * sizeof(T));
  const std::uint64_t shape[] = {intervals.size(), 2};
  return detail::adopt_vector(std::move(intervals), dtype_of<T>(), sizeof(T), 2, shape);
}

}  // namespace tervane::py::data
