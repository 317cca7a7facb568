/*
 * Turns Python request mappings into C++ values and reshapes each failure into the binding's
 * argument errors. lookup is the base of the keyed readers: its result separates a failure
 * (nothing, exception set), an absent key (empty Ref) and a value, and count and instance build on
 * that. The to_* conversions and tuple_items only check and convert. item, extract_failed and
 * argument_failed work on the pending exception instead: they take it, prefix or wrap it, set it
 * again, then attach a note through note_processing.
 */
#include "request.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "args.h"
#include "config/xgboost/nearest_name.h"
#include "errors.h"
#include "params.h"

namespace tervane::py::request {

std::string key_prefix(const char* key) { return fmt::format("argument 'request': key \"{}\"", key); }

void key_failed(const char* key) { errors::reraise_prefixed(PyExc_TypeError, key_prefix(key)); }

void wrong_type(const char* key, const char* expected, PyObject* got) {
  PyErr_Format(PyExc_TypeError, "%s: expected %s, got %s", key_prefix(key).c_str(), expected, Py_TYPE(got)->tp_name);
}

namespace {

// Only str keys can match, so a key such as 1 is always unknown; the comparison with each ASCII
// name is exact.
bool is_known(PyObject* key, std::span<const char* const> keys) {
  return PyUnicode_Check(key) && std::any_of(keys.begin(), keys.end(), [&](const char* k) {
           return PyUnicode_CompareWithASCIIString(key, k) == 0;
         });
}

// " (did you mean '{}'?)" with the known key nearest to a str `key`, when one is near.
std::string hint(PyObject* key, std::span<const char* const> keys) {
  Py_ssize_t size = 0;
  // A non-str key gives nullptr with no exception; a str holding lone surrogates fails to encode
  // and sets one. Both end in the branch below.
  const char* utf8 = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &size) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();  // a key that is no valid UTF-8 gets no hint
    return {};
  }
  config::xgboost::NearestName nearest(std::string_view(utf8, static_cast<std::size_t>(size)));
  for (const char* k : keys) nearest.consider(k);
  const char* best = nearest.best();
  return best == nullptr ? std::string() : fmt::format(" (did you mean '{}'?)", best);
}

void refuse_unknown(const Ref& key, std::span<const char* const> keys) {
  const Ref shown(PyObject_Repr(key.get()));
  const char* shown_utf8 = shown ? PyUnicode_AsUTF8(shown.get()) : nullptr;
  // When repr or its UTF-8 form fails, that failure stays set and becomes the error known_keys
  // reports.
  if (shown_utf8 == nullptr) return;
  std::string known;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // For keys a, b, c: i=0 adds no separator, i=1 adds ", " and i=2 (the last) adds " and ",
    // giving 'a', 'b' and 'c'; a single key gives just 'a'.
    known += fmt::format("{}'{}'", i == 0 ? "" : i + 1 == keys.size() ? " and " : ", ", keys[i]);
  }
  const std::string text =
      fmt::format("argument 'request': unknown key {}{}; the keys are {}", shown_utf8, hint(key.get(), keys), known);
  PyErr_SetString(PyExc_ValueError, text.c_str());
}

}  // namespace

bool known_keys(PyObject* request, std::span<const char* const> keys) {
  // Other mappings are not iterated, so their extra keys are never looked at.
  if (!PyDict_Check(request)) return true;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  // PyDict_Next hands out borrowed references, valid only while the dict is not changed.
  while (PyDict_Next(request, &pos, &key, &value)) {
    if (is_known(key, keys)) continue;
    // The key's repr may run code that changes the dict: hold the key, and read no further.
    refuse_unknown(Ref::borrow(key), keys);
    return false;
  }
  return true;
}

std::optional<Ref> lookup(PyObject* mapping, const char* key, Presence presence) {
  const Ref name(PyUnicode_FromString(key));
  if (!name) return std::nullopt;
  Ref value(PyObject_GetItem(mapping, name.get()));
  if (!value) {
    // A failure that ordinary_pending does not accept is passed up as it is, even for an optional
    // key.
    if (!errors::ordinary_pending()) return std::nullopt;
    // Any accepted failure of a required key, not only KeyError, is reported as the missing key.
    if (presence == Presence::Required) {
      errors::reraise_prefixed(PyExc_TypeError, fmt::format("argument 'request': missing key \"{}\"", key));
      return std::nullopt;
    }
    PyErr_Clear();
    return Ref();
  }
  // Only Optional turns None into absent. OptionalNotNone returns None as a value for the caller
  // to refuse, though its failed lookup is cleared just as Optional's is.
  if (value.get() == Py_None && presence == Presence::Optional) return Ref();
  return value;
}

std::optional<std::optional<std::uint64_t>> count(PyObject* mapping, const char* key, Presence presence) {
  const auto value = lookup(mapping, key, presence);
  if (!value) return std::nullopt;
  // Absent: the outer optional is present and the inner one is empty, so callers can tell it from
  // failure.
  if (!*value) return std::optional<std::uint64_t>();
  const auto n = args::index_u64(value->get());
  if (!n) {
    key_failed(key);
    return std::nullopt;
  }
  return std::optional<std::uint64_t>(*n);
}


std::optional<std::string> to_string(PyObject* obj) {
  if (!PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyString'", Py_TYPE(obj)->tp_name);
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  // Fails with the codec error set for lone surrogates; passing size keeps any embedded NUL
  // characters in the copy.
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
  if (utf8 == nullptr) return std::nullopt;
  return std::string(utf8, static_cast<std::size_t>(size));
}

std::optional<config::TrainingParams> to_training(PyObject* obj) {
  if (!params::check(obj)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'Params'", Py_TYPE(obj)->tp_name);
    return std::nullopt;
  }
  // Copies the parameters into the result, so the Params object need not outlive it.
  return params::core(obj);
}

std::optional<double> to_f64(PyObject* obj) {
  const double v = PyFloat_AsDouble(obj);
  // -1.0 is also a valid result, so only -1.0 together with a set exception counts as failure.
  if (v == -1.0 && PyErr_Occurred()) return std::nullopt;
  return v;
}

// The items of a tuple of exactly `n`, or nothing with the binding layer's error.
std::optional<std::span<PyObject*>> tuple_items(PyObject* obj, Py_ssize_t n) {
  if (!PyTuple_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyTuple'", Py_TYPE(obj)->tp_name);
    return std::nullopt;
  }
  if (PyTuple_GET_SIZE(obj) != n) {
    PyErr_Format(PyExc_ValueError, "expected tuple of length %zd, but got tuple of length %zd", n,
                 PyTuple_GET_SIZE(obj));
    return std::nullopt;
  }
  // The span borrows the tuple's item array and holds no references: it is valid only while the
  // caller keeps the tuple.
  return std::span<PyObject*>(&PyTuple_GET_ITEM(obj, 0), static_cast<std::size_t>(n));
}

namespace {

void note_processing(const char* name) {
  Ref exc = errors::take_pending();
  if (!exc) return;
  const std::string note = fmt::format("while processing '{}'", name);
  // A failing add_note is cleared, so the original exception, not the note's failure, is the one
  // set again.
  if (!Ref(PyObject_CallMethod(exc.get(), "add_note", "s", note.c_str()))) PyErr_Clear();
  errors::set_pending(exc);
}

}  // namespace

void note_request() { note_processing("request"); }

void argument_failed(const char* name) {
  // Only an accepted failure gets the argument prefix; any pending failure still gets the note
  // below.
  if (errors::ordinary_pending()) {
    // OverflowError is tested before ValueError; every other kind becomes TypeError.
    PyObject* kind = PyErr_ExceptionMatches(PyExc_OverflowError) ? PyExc_OverflowError
                     : PyErr_ExceptionMatches(PyExc_ValueError)  ? PyExc_ValueError
                                                                 : PyExc_TypeError;
    errors::reraise_prefixed(kind, fmt::format("argument '{}'", name));
  }
  note_processing(name);
}

void extract_failed(const char* record, const char* key) {
  if (errors::ordinary_pending()) {
    Ref cause = errors::take_pending();
    // PyErr_Format replaces the pending exception, so the cause is taken first and the new
    // TypeError is fetched back to chain the two.
    PyErr_Format(PyExc_TypeError, "failed to extract field %s.%s", record, key);
    const Ref exc = errors::take_pending();
    // PyException_SetCause steals the cause reference, hence release().
    PyException_SetCause(exc.get(), cause.release());
    errors::set_pending(exc);
  }
  note_request();
}

std::optional<Ref> item(PyObject* request, const char* key) {
  // A missing key raises what the mapping's item access raises (KeyError for a dict), left
  // unwrapped apart from the note.
  Ref value(PyMapping_GetItemString(request, key));
  if (!value) {
    note_request();
    return std::nullopt;
  }
  return value;
}

}  // namespace tervane::py::request
