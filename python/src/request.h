#pragma once
// Reading Python request mappings.
// - train, cv, cv_refit: items by str key, every failure set as the argument error naming
//   `request` and the key; a dict with a key they do not read is refused.
// - the generative models: a missing key raises what item access raises, a value that does
//   not convert raises TypeError "failed to extract field {record}.{key}" with the conversion
//   error as its cause; both carry the note "while processing 'request'".
#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "config/params.h"
#include "ref.h"

namespace tervane::py::request {

// "argument 'request': key \"{key}\"".
std::string key_prefix(const char* key);

// The pending failure of reading `key`, as the argument error naming `request`.
void key_failed(const char* key);

// TypeError "{key_prefix}: expected {expected}, got {type of got}".
void wrong_type(const char* key, const char* expected, PyObject* got);

enum class Presence : std::uint8_t { Required, Optional, OptionalNotNone };

// The value under `key` (new reference). Any failing lookup of an optional key, and None,
// leave it empty; a required key that cannot be looked up fails. Nothing, with the Python
// exception set, on failure.
std::optional<Ref> lookup(PyObject* mapping, const char* key, Presence presence);

// For a dict, refuses the first key that is none of `keys` (a misspelt key would otherwise
// leave its setting out without a word): ValueError naming `request`, the key, the nearest
// known key when one is close, and the known keys. Other mappings are only subscripted.
// False, with the exception set, on refusal.
bool known_keys(PyObject* request, std::span<const char* const> keys);

// An instance checked by `is`, or empty when an optional key is absent.
template <class Check>
std::optional<Ref> instance(PyObject* mapping, const char* key, Presence presence, Check is, const char* expected) {
  auto value = lookup(mapping, key, presence);
  if (!value || !*value) return value;
  if (!is(value->get())) {
    wrong_type(key, expected, value->get());
    return std::nullopt;
  }
  return value;
}

// A count under `key`: nothing with an exception, or an empty optional inside when absent.
std::optional<std::optional<std::uint64_t>> count(PyObject* mapping, const char* key, Presence presence);

// ---- generative-model requests

// Conversions of request values; nothing with the binding layer's error set.
std::optional<std::string> to_string(PyObject* obj);
std::optional<config::TrainingParams> to_training(PyObject* obj);
std::optional<double> to_f64(PyObject* obj);
// The items of a tuple of exactly `n`.
std::optional<std::span<PyObject*>> tuple_items(PyObject* obj, Py_ssize_t n);

void note_request();
// The pending failure of converting the argument `name`, raised again as its kind
// (OverflowError, ValueError, else TypeError) naming the argument, with the note
// "while processing '{name}'".
void argument_failed(const char* name);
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
