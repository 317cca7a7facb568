#pragma once
// Python objects that hold one core value and no Python references: their layout, their
// construction and the collector slots every class wrapping a core type shares.
#include <Python.h>

#include <new>
#include <type_traits>
#include <utility>

namespace tervane::py {

template <class T>
struct CoreObject {
  PyObject_HEAD
  T value;
};

template <class T>
T& value_of(PyObject* self) {
  return reinterpret_cast<CoreObject<T>*>(self)->value;
}

// A new instance of `type` taking over `value`, or nullptr with a Python exception set.
template <class T>
PyObject* new_core_object(PyTypeObject* type, T&& value) {
  static_assert(!std::is_reference_v<T>);
  PyObject* obj = type->tp_alloc(type, 0);
  if (obj == nullptr) return nullptr;
  new (&value_of<T>(obj)) T(std::move(value));
  return obj;
}

// A heap type's instances reference their type, which the collector must see.
inline int traverse_type_only(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  return 0;
}

inline int clear_nothing(PyObject*) { return 0; }

template <class T>
void dealloc_core_object(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  value_of<T>(self).~T();
  type->tp_free(self);
  Py_DECREF(type);
}

// Owns one reference; released on every exit, exceptions included.
struct Ref {
  PyObject* obj;
  explicit Ref(PyObject* o) : obj(o) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(obj); }
};

}  // namespace tervane::py
