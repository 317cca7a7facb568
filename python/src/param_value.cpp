/*
 * Converts one parameter's Python value into a json::Value and converts core JSON values back into
 * plain Python objects. `convert` dispatches on type in a fixed order: None, bool, int, float,
 * str, list and tuple map directly, and any other object is sent through its tolist(). Each list,
 * tuple or tolist() result adds one level of depth, and too_deep stops the recursion at
 * kMaxNesting. Every failure leaves a Python exception set and returns nullopt or nullptr.
 */
#include "param_value.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include "errors.h"
#include "ref.h"

namespace tervane::py::params {
namespace {

void set_error(PyObject* cls, const std::string& message) {
  // Decoding with "replace" keeps invalid UTF-8 in a message, such as bytes from a parameter name,
  // from failing the decode.
  const Ref text(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                      "replace"));
  if (text) PyErr_SetObject(cls, text.get());
}

// The type's own name, as type(value).__name__ shows it.
std::string type_name(PyObject* value) {
  // PyType_GetName gives the short name, such as "ndarray"; tp_name, which may carry the module
  // prefix, is the fallback when it fails.
  const Ref name(PyType_GetName(Py_TYPE(value)));
  const char* utf8 = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return Py_TYPE(value)->tp_name;
  }
  return utf8;
}

std::optional<json::Value> unsupported(std::string_view name, PyObject* value) {
  set_error(PyExc_TypeError,
            fmt::format("parameter `{}` has unsupported type {}", name, type_name(value)));
  return std::nullopt;
}

std::optional<json::Value> from_int(std::string_view name, PyObject* value) {
  int overflow = 0;
  // The value is read as signed first. For example, 5 and -5 become I64, 2**63 overflows upward
  // and becomes U64, and 2**64 or -2**63-1 is refused.
  const long long wide = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (overflow == 0) {
    if (wide == -1 && PyErr_Occurred()) return std::nullopt;
    return json::Value(static_cast<std::int64_t>(wide));
  }
  if (overflow > 0) {
    const unsigned long long big = PyLong_AsUnsignedLongLong(value);
    if (!(big == static_cast<unsigned long long>(-1) && PyErr_Occurred()))
      return json::Value(static_cast<std::uint64_t>(big));
    // An error other than overflow from the unsigned read propagates as it is.
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return std::nullopt;
    PyErr_Clear();
  }
  // int's own repr, not a subclass's: the digits as Python prints the value.
  const Ref digits(PyLong_Type.tp_repr(value));
  if (!digits) return std::nullopt;
  const char* text = PyUnicode_AsUTF8(digits.get());
  if (text == nullptr) return std::nullopt;
  errors::raise(errors::refuse(fmt::format("parameter `{}`: {} does not fit in 64 bits", name, text)));
  return std::nullopt;
}

std::optional<json::Value> from_float(std::string_view name, PyObject* value) {
  // The unchecked macro is valid because convert calls this function only after PyFloat_Check.
  const double v = PyFloat_AS_DOUBLE(value);
  if (std::isfinite(v)) return json::Value(v);
  // NaN, inf and -inf are refused, each named in the message.
  const char* shown = std::isnan(v) ? "NaN" : (v > 0 ? "inf" : "-inf");
  errors::raise(errors::refuse(fmt::format("parameter `{}` must be finite, got {}", name, shown)));
  return std::nullopt;
}

std::optional<json::Value> from_str(PyObject* value) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
  if (utf8 == nullptr) return std::nullopt;  // lone surrogates: the interpreter's encoding error
  return json::Value(std::string(utf8, static_cast<std::size_t>(size)));
}

std::optional<json::Value> convert(std::string_view name, PyObject* value, std::size_t depth);

// Entering a container (or a tolist() result) one level below `depth`.
bool too_deep(std::string_view name, std::size_t depth) {
  if (depth < kMaxNesting) return false;
  errors::raise(errors::refuse(
      fmt::format("parameter `{}` is nested deeper than {} levels", name, kMaxNesting)));
  return true;
}

std::optional<json::Value> from_list(std::string_view name, PyObject* list, std::size_t depth) {
  json::Array items;
  items.reserve(static_cast<std::size_t>(PyList_GET_SIZE(list)));
  // The size is re-read each step and the item held: a tolist() run below may change the list.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    // Ref::borrow holds the item so that it stays alive even if a nested tolist() removes it from
    // the list.
    const Ref item = Ref::borrow(PyList_GET_ITEM(list, i));
    auto converted = convert(name, item.get(), depth + 1);
    if (!converted) return std::nullopt;
    items.push_back(std::move(*converted));
  }
  return json::Value(std::move(items));
}

std::optional<json::Value> from_tuple(std::string_view name, PyObject* tuple, std::size_t depth) {
  // A tuple cannot change size, so its length is read once and its items are used borrowed.
  const Py_ssize_t n = PyTuple_GET_SIZE(tuple);
  json::Array items;
  items.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto converted = convert(name, PyTuple_GET_ITEM(tuple, i), depth + 1);
    if (!converted) return std::nullopt;
    items.push_back(std::move(*converted));
  }
  return json::Value(std::move(items));
}

std::optional<json::Value> from_tolist(std::string_view name, PyObject* value,
                                       std::size_t depth) {
  const Ref method(PyObject_GetAttrString(value, "tolist"));
  // A missing tolist is reported as an unsupported type; any other lookup failure propagates.
  if (!method) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return std::nullopt;
    PyErr_Clear();
    return unsupported(name, value);
  }
  const Ref result(PyObject_CallNoArgs(method.get()));
  if (!result) return std::nullopt;
  // A tolist() returning the object itself would recurse without end, so it counts as unsupported.
  if (result.get() == value) return unsupported(name, value);
  // The tolist() result counts as one more level, like a container.
  if (too_deep(name, depth)) return std::nullopt;
  return convert(name, result.get(), depth + 1);
}

std::optional<json::Value> convert(std::string_view name, PyObject* value, std::size_t depth) {
  if (value == Py_None) return json::Value(nullptr);
  // Before int: True must not become the number 1.
  if (PyBool_Check(value)) return json::Value(value == Py_True);
  // PyLong_Check also accepts int subclasses, which is why from_int uses int's own repr.
  if (PyLong_Check(value)) return from_int(name, value);
  if (PyFloat_Check(value)) return from_float(name, value);
  if (PyUnicode_Check(value)) return from_str(value);
  if (PyList_Check(value)) {
    if (too_deep(name, depth)) return std::nullopt;
    return from_list(name, value, depth);
  }
  if (PyTuple_Check(value)) {
    if (too_deep(name, depth)) return std::nullopt;
    return from_tuple(name, value, depth);
  }
  return from_tolist(name, value, depth);
}

}  // namespace

std::optional<json::Value> to_value(std::string_view name, PyObject* value) {
  return convert(name, value, 0);
}

PyObject* to_python(const json::Value& value) {
  // U64 and I64 stay separate kinds, so values above 2**63-1 come back as positive ints.
  switch (value.kind()) {
    case json::Value::Kind::Null: Py_RETURN_NONE;
    case json::Value::Kind::Bool: return PyBool_FromLong(value.as_bool() ? 1 : 0);
    case json::Value::Kind::U64: return PyLong_FromUnsignedLongLong(value.as_u64());
    case json::Value::Kind::I64: return PyLong_FromLongLong(value.as_i64());
    case json::Value::Kind::F64: return PyFloat_FromDouble(value.as_f64());
    case json::Value::Kind::String: {
      const std::string& s = value.as_string();
      return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
    }
    case json::Value::Kind::Array: {
      // Each item is converted recursively; list_of builds the list.
      return list_of(value.as_array(), [](const json::Value& item) { return to_python(item); });
    }
    case json::Value::Kind::Object: {
      Ref dict(PyDict_New());
      if (!dict) return nullptr;
      // Keys are inserted in member order, so the dict keeps the JSON object's order.
      for (const json::Member& member : value.as_object()) {
        const Ref key(PyUnicode_DecodeUTF8(member.key.data(),
                                           static_cast<Py_ssize_t>(member.key.size()), nullptr));
        if (!key) return nullptr;
        const Ref item(to_python(member.value));
        if (!item || PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) return nullptr;
      }
      return dict.release();
    }
  }
  return nullptr;  // unreachable: every kind is handled above
}

}  // namespace tervane::py::params
