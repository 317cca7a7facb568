#include "borrow.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace tervane::py::borrow {
namespace {

struct Entry {
  Range range;
  Mode mode;
  std::uint64_t count;  // identical read ranges share one entry
};

// Few borrows are live at any time (a handful per running call), so a flat table serves.
// Guarded by the interpreter lock; never freed (it is empty whenever no call runs).
std::vector<Entry>& table() {
  static std::vector<Entry>* entries = new std::vector<Entry>();
  return *entries;
}

bool overlaps(Range a, Range b) { return a.begin < b.end && b.begin < a.end; }

}  // namespace

ArrayBorrow::ArrayBorrow(ArrayBorrow&& other) noexcept
    : array_(std::move(other.array_)), range_(other.range_), mode_(other.mode_) {}

ArrayBorrow& ArrayBorrow::operator=(ArrayBorrow&& other) noexcept {
  if (this != &other) {
    release();
    array_ = std::move(other.array_);
    range_ = other.range_;
    mode_ = other.mode_;
  }
  return *this;
}

ArrayBorrow::~ArrayBorrow() { release(); }

namespace {

// The borrow that `range` in `mode` conflicts with, or nullptr.
const Entry* conflict(Range range, Mode mode) {
  if (range.empty()) return nullptr;
  for (const Entry& e : table()) {
    if (overlaps(e.range, range) && (mode == Mode::Write || e.mode == Mode::Write)) return &e;
  }
  return nullptr;
}

}  // namespace

bool ArrayBorrow::acquire(PyObject* array, Range range, Mode mode, const char* name) {
  release();
  if (const Entry* e = conflict(range, mode)) {
    PyErr_SetString(PyExc_TypeError,
                    fmt::format("{} is already borrowed{}", name,
                                e->mode == Mode::Write ? " for writing" : " for reading")
                        .c_str());
    return false;
  }
  return try_acquire(array, range, mode);
}

bool ArrayBorrow::try_acquire(PyObject* array, Range range, Mode mode) {
  release();
  if (conflict(range, mode) != nullptr) return false;
  if (!range.empty()) {
    std::vector<Entry>& entries = table();
    auto same = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) {
      return e.mode == Mode::Read && mode == Mode::Read && e.range.begin == range.begin &&
             e.range.end == range.end;
    });
    if (same != entries.end()) {
      ++same->count;
    } else {
      entries.push_back(Entry{range, mode, 1});
    }
  }
  array_ = Ref::borrow(array);
  range_ = range;
  mode_ = mode;
  return true;
}

void ArrayBorrow::release() noexcept {
  // Without the lock (the interpreter unwinding this thread at exit) the table is not ours.
  if (!array_ || !may_touch_objects()) return;
  if (!range_.empty()) {
    std::vector<Entry>& entries = table();
    auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) {
      return e.mode == mode_ && e.range.begin == range_.begin && e.range.end == range_.end;
    });
    if (it != entries.end() && --it->count == 0) entries.erase(it);
  }
  array_.reset();
}

}  // namespace tervane::py::borrow
