#pragma once
// Reading request mappings (train, cv, cv_refit): items by str key, with every failure set as
// the argument error naming `request` and the key.
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace tervane::py::request
