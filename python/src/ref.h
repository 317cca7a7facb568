#pragma once
// The binding's owning reference to a Python object, used for every reference it holds.
#include <Python.h>

#include <cstddef>
#include <iterator>
#include <utility>

namespace tervane::py {

// Whether the interpreter has begun to shut down. From then on it ends every thread but its
// own that takes the interpreter lock, so a thread of ours that asks for the lock never
// returns.
inline bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// Whether a destructor on this thread may touch Python objects: it holds the interpreter lock
// and the interpreter is not finalizing. At exit the interpreter unwinds the threads it ends,
// and once it has torn down its thread-state records PyGILState_Check answers yes on every
// thread; from then on objects are left to the ending process.
inline bool may_touch_objects() noexcept { return !interpreter_finalizing() && PyGILState_Check(); }

// Owns one strong reference (or none) and releases it on every exit, exceptions included.
class Ref {
 public:
  Ref() = default;
  // Takes over a new reference; nullptr (a failed call) makes an empty Ref.
  explicit Ref(PyObject* owned) noexcept : obj_(owned) {}
  // A new reference to an object the caller only borrows.
  static Ref borrow(PyObject* obj) noexcept { return Ref(Py_XNewRef(obj)); }

  Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      reset();
      obj_ = std::exchange(other.obj_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;

  // A thread that no longer holds the interpreter lock here is being unwound by the
  // interpreter at exit: it leaves the object alone rather than touch it without the lock.
  ~Ref() {
    if (obj_ != nullptr && may_touch_objects()) Py_DECREF(obj_);
  }

  PyObject* get() const noexcept { return obj_; }
  explicit operator bool() const noexcept { return obj_ != nullptr; }

  // Hands the reference over: to the caller, or to a function that steals it.
  PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
  void reset() noexcept { Py_CLEAR(obj_); }

 private:
  PyObject* obj_ = nullptr;
};

// A reference owned by core objects, which may drop it on a pool worker that does not hold
// the interpreter lock: the release takes the lock through the thread-state interface. At
// exit the reference is left to the dying interpreter instead of taking the lock.
class AnyThreadRef {
 public:
  AnyThreadRef() = default;
  // Takes over the reference of `owned` (interpreter lock held).
  explicit AnyThreadRef(Ref owned) noexcept : obj_(owned.release()) {}
  AnyThreadRef(AnyThreadRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  AnyThreadRef& operator=(AnyThreadRef&& other) noexcept {
    if (this != &other) {
      reset();
      obj_ = std::exchange(other.obj_, nullptr);
    }
    return *this;
  }
  AnyThreadRef(const AnyThreadRef&) = delete;
  AnyThreadRef& operator=(const AnyThreadRef&) = delete;
  ~AnyThreadRef() { reset(); }

  // The object, for use with the interpreter lock held.
  PyObject* get() const noexcept { return obj_; }
  explicit operator bool() const noexcept { return obj_ != nullptr; }

  // Hands the reference over (interpreter lock held).
  Ref take() noexcept { return Ref(std::exchange(obj_, nullptr)); }

  void reset() noexcept {
    PyObject* obj = std::exchange(obj_, nullptr);
    if (obj == nullptr) return;
    if (interpreter_finalizing()) return;
    const PyGILState_STATE state = PyGILState_Ensure();
    Py_DECREF(obj);
    PyGILState_Release(state);
  }

 private:
  PyObject* obj_ = nullptr;
};

// A new list of make(v) for each v of `values`; nullptr (with the exception set) when the
// list or an item cannot be made.
template <class Range, class Make>
PyObject* list_of(Range&& values, Make&& make) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(std::size(values))));
  if (!list) return nullptr;
  std::size_t i = 0;
  for (auto&& v : values) {
    PyObject* item = make(v);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i++), item);
  }
  return list.release();
}

}  // namespace tervane::py
