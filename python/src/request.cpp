#include "request.h"

#include <fmt/format.h>

#include "args.h"
#include "errors.h"

namespace tervane::py::request {

std::string key_prefix(const char* key) { return fmt::format("argument 'request': key \"{}\"", key); }

void key_failed(const char* key) { errors::reraise_prefixed(PyExc_TypeError, key_prefix(key)); }

void wrong_type(const char* key, const char* expected, PyObject* got) {
  PyErr_Format(PyExc_TypeError, "%s: expected %s, got %s", key_prefix(key).c_str(), expected, Py_TYPE(got)->tp_name);
}

std::optional<Ref> lookup(PyObject* mapping, const char* key, Presence presence) {
  const Ref name(PyUnicode_FromString(key));
  if (!name) return std::nullopt;
  Ref value(PyObject_GetItem(mapping, name.get()));
  if (!value) {
    if (!errors::ordinary_pending()) return std::nullopt;
    if (presence == Presence::Required) {
      errors::reraise_prefixed(PyExc_TypeError, fmt::format("argument 'request': missing key \"{}\"", key));
      return std::nullopt;
    }
    PyErr_Clear();
    return Ref();
  }
  if (value.get() == Py_None && presence == Presence::Optional) return Ref();
  return value;
}

std::optional<std::optional<std::uint64_t>> count(PyObject* mapping, const char* key, Presence presence) {
  const auto value = lookup(mapping, key, presence);
  if (!value) return std::nullopt;
  if (!*value) return std::optional<std::uint64_t>();
  const auto n = args::index_u64(value->get());
  if (!n) {
    key_failed(key);
    return std::nullopt;
  }
  return std::optional<std::uint64_t>(*n);
}

}  // namespace tervane::py::request
