#pragma once
// Classes whose instances hold one core value and no Python references: the instance layout,
// the class definition and its creation, construction of instances and the collector slots
// they share. Every class of the module is made here.
#include <Python.h>

#include <array>
#include <new>
#include <type_traits>
#include <utility>

namespace tervane::py {

// A method entry's function: CPython calls keyword methods through the plain signature.
template <auto F>
constexpr PyCFunction method() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

constexpr int kKeywords = METH_VARARGS | METH_KEYWORDS;

template <class T>
struct CoreObject {
  PyObject_HEAD
  T value;
};

template <class T>
T& value_of(PyObject* self) {
  return reinterpret_cast<CoreObject<T>*>(self)->value;
}

namespace detail {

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

}  // namespace detail

// One class of the module holding a T per instance. Constant-initialised from static tables;
// the class object is created by add() once per process and kept for it.
template <class T>
struct CoreClass {
  const char* name;  // "tervane._tervane.{class}"
  const char* doc;
  PyMethodDef* methods;
  PyGetSetDef* attributes;  // nullptr: none
  newfunc construct;        // nullptr: Python cannot call the class
  const PyType_Slot* extra_slots = nullptr;  // more slots (len, repr), ended by {0, nullptr}
  PyObject* type = nullptr;

  // The class object (new reference), created on the first call. A second exec of the
  // module (a re-import after removal from sys.modules) gets the same object, so it never
  // fails for a class that exists already.
  PyObject* add(PyObject* module) {
    if (type == nullptr) {
      std::array<PyType_Slot, 16> slots{};
      std::size_t n = 0;
      slots[n++] = {Py_tp_doc, const_cast<char*>(doc)};
      slots[n++] = {Py_tp_dealloc, reinterpret_cast<void*>(&detail::dealloc_core_object<T>)};
      slots[n++] = {Py_tp_traverse, reinterpret_cast<void*>(&detail::traverse_type_only)};
      slots[n++] = {Py_tp_clear, reinterpret_cast<void*>(&detail::clear_nothing)};
      slots[n++] = {Py_tp_methods, methods};
      if (attributes != nullptr) slots[n++] = {Py_tp_getset, attributes};
      if (construct != nullptr) slots[n++] = {Py_tp_new, reinterpret_cast<void*>(construct)};
      for (const PyType_Slot* s = extra_slots; s != nullptr && s->slot != 0; ++s) {
        if (n + 1 >= slots.size()) {
          PyErr_SetString(PyExc_SystemError, "too many type slots");
          return nullptr;
        }
        slots[n++] = *s;
      }
      unsigned flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
      if (construct == nullptr) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
      PyType_Spec spec = {name, static_cast<int>(sizeof(CoreObject<T>)), 0, flags, slots.data()};
      type = PyType_FromModuleAndSpec(module, &spec, nullptr);
      if (type == nullptr) return nullptr;
    }
    return Py_NewRef(type);
  }

  // Whether `obj` is an instance (of a subclass too).
  bool check(PyObject* obj) const {
    return type != nullptr && PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(type));
  }

  // A new instance of `cls` (this class or a subclass) taking over `value`, or nullptr with
  // a Python exception set.
  static PyObject* make(PyTypeObject* cls, T&& value) {
    static_assert(!std::is_reference_v<T>);
    PyObject* obj = cls->tp_alloc(cls, 0);
    if (obj == nullptr) return nullptr;
    new (&value_of<T>(obj)) T(std::move(value));
    return obj;
  }

  // A new instance of this class taking over `value` (add() has run).
  PyObject* wrap(T&& value) const {
    return make(reinterpret_cast<PyTypeObject*>(type), std::move(value));
  }
};

}  // namespace tervane::py
