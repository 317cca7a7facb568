/*
 * Turns Python argument objects into C++ values, and each function leaves a Python exception set
 * when it returns nothing or false. The integer readers go through __index__ and the interpreter's
 * unsigned conversion. They then tell a real 2^64 - 1 apart from the error marker by asking
 * whether an exception is pending.
 */
#include "args.h"

#include <string>

#include "errors.h"
#include "ref.h"

namespace tervane::py::args {
namespace {

// collections.abc.Mapping, imported on first need and kept for the process.
constinit PyObject* g_mapping_abc = nullptr;

}  // namespace

int is_mapping(PyObject* obj) {
  if (PyDict_Check(obj)) return 1;
  // The looked-up class is kept and never released, so the import runs once per process. A failed
  // import or lookup leaves it null, and the next call tries again.
  if (g_mapping_abc == nullptr) {
    const Ref abc(PyImport_ImportModule("collections.abc"));
    if (!abc) return -1;
    g_mapping_abc = PyObject_GetAttrString(abc.get(), "Mapping");
    if (g_mapping_abc == nullptr) return -1;
  }
  const int found = PyObject_IsInstance(obj, g_mapping_abc);
  if (found < 0) {
    // Reports and clears the isinstance error, so the caller gets 0 with no exception pending.
    PyErr_WriteUnraisable(obj);
    return 0;
  }
  return found;
}

std::optional<std::uint64_t> index_u64(PyObject* obj) {
  const Ref index(PyNumber_Index(obj));
  if (!index) return std::nullopt;
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // All ones is both the value 2^64 - 1 and the failure marker (for example, the OverflowError
  // raised for -1), so only a pending exception marks a failure.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> u64(PyObject* obj, const char* name) {
  const std::string prefix = std::string("argument '") + name + "'";
  const Ref index(PyNumber_Index(obj));
  if (!index) {
    errors::reraise_prefixed(PyExc_TypeError, prefix);
    return std::nullopt;
  }
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    errors::reraise_prefixed(PyExc_OverflowError, prefix);
    return std::nullopt;
  }
  return value;
}

std::optional<double> f64(PyObject* obj, const char* name) {
  const double value = PyFloat_AsDouble(obj);
  if (value == -1.0 && PyErr_Occurred()) {
    errors::reraise_prefixed(PyExc_TypeError, std::string("argument '") + name + "'");
    return std::nullopt;
  }
  return value;
}

std::optional<bool> boolean(PyObject* obj, const char* name) {
  if (!PyBool_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected bool, got %s", name, Py_TYPE(obj)->tp_name);
    return std::nullopt;
  }
  // Bool has only the two instances True and False, so an identity test reads the value, and the
  // ints 0 and 1 are refused above.
  return obj == Py_True;
}

std::optional<std::string_view> str(PyObject* obj, const char* name) {
  if (!PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected str, got %s", name, Py_TYPE(obj)->tp_name);
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
  if (utf8 == nullptr) return std::nullopt;
  return std::string_view(utf8, static_cast<std::size_t>(size));
}

bool u64_list(PyObject* obj, std::vector<std::uint64_t>& out,
              const std::function<bool(std::uint64_t)>& last) {
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "expected a sequence of non-negative ints, got %s",
                 Py_TYPE(obj)->tp_name);
    return false;
  }
  const Ref iter(PyObject_GetIter(obj));
  if (!iter) return false;
  // Grown as items arrive: a length reported by the object is no safe size to reserve.
  while (const Ref item{PyIter_Next(iter.get())}) {
    const Ref index(PyNumber_Index(item.get()));
    if (!index) break;
    const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) break;
    out.push_back(value);
    // The value is appended before the test, so the one that stops reading is kept: with last = v
    // >= 10, the list [3, 12, 5] yields 3 and 12 and returns true.
    if (last && last(value)) break;
  }
  // PyIter_Next returns null both at the end and on error, so the pending exception decides the
  // result; values read before a failure stay in out.
  return !PyErr_Occurred();
}

}  // namespace tervane::py::args
