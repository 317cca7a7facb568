#pragma once
// Reading a Python request mapping key by key: a missing key raises what item access raises,
// a value that does not convert raises TypeError "failed to extract field {record}.{key}"
// with the conversion error as its cause; both carry the note "while processing 'request'".
#include <Python.h>

#include <optional>
#include <span>
#include <string>
#include <utility>

#include "config/params.h"
#include "ref.h"

namespace tervane::py::request {

// Conversions of request values; nothing with the binding layer's error set.
std::optional<std::string> to_string(PyObject* obj);
std::optional<config::TrainingParams> to_training(PyObject* obj);
std::optional<double> to_f64(PyObject* obj);
// The items of a tuple of exactly `n`.
std::optional<std::span<PyObject*>> tuple_items(PyObject* obj, Py_ssize_t n);

void note_request();
void extract_failed(const char* record, const char* key);
std::optional<Ref> item(PyObject* request, const char* key);

template <class Convert>
auto field(const char* record, PyObject* request, const char* key, Convert&& convert)
    -> decltype(convert(std::declval<PyObject*>())) {
  const auto value = item(request, key);
  if (!value) return std::nullopt;
  auto out = convert(value->get());
  if (!out) extract_failed(record, key);
  return out;
}

}  // namespace tervane::py::request
