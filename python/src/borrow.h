#pragma once
// Borrows of caller memory for the length of one call.
//
// Core work reads (and later writes) NumPy arrays in place while the interpreter lock is
// released. Every such array is registered here by the byte range of its elements for as
// long as the call holds it: any number of reads may overlap, a write overlaps nothing.
// Ranges are compared by address, so views of one buffer, arrays over a shared base and
// arguments of concurrent calls on other threads are all seen. Registration and release
// happen with the interpreter lock held, which guards the table.
#include <Python.h>

#include <cstdint>

#include "ref.h"

namespace tervane::py::borrow {

enum class Mode : std::uint8_t { Read, Write };

// Bytes [begin, end) spanned by an array's elements; empty for an array without elements.
struct Range {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
  bool empty() const noexcept { return begin == end; }
};

// One registered borrow. Holds a reference to the array so its memory outlives the borrow;
// destroying it (interpreter lock held) releases both.
class ArrayBorrow {
 public:
  ArrayBorrow() = default;
  ArrayBorrow(ArrayBorrow&& other) noexcept;
  ArrayBorrow& operator=(ArrayBorrow&& other) noexcept;
  ArrayBorrow(const ArrayBorrow&) = delete;
  ArrayBorrow& operator=(const ArrayBorrow&) = delete;
  ~ArrayBorrow();

  // Registers the range, or sets TypeError naming `name` when it conflicts with a borrow
  // already held (a write overlapping it, or for a write any overlap) and returns false.
  bool acquire(PyObject* array, Range range, Mode mode, const char* name);
  // The same without an exception: false when the range conflicts.
  bool try_acquire(PyObject* array, Range range, Mode mode);

  PyObject* array() const noexcept { return array_.get(); }

 private:
  void release() noexcept;

  Ref array_;  // while registered
  Range range_;
  Mode mode_ = Mode::Read;
};

}  // namespace tervane::py::borrow
