/*
 * Implements the Params class: a mapping of parameter names to values is checked item by item,
 * each value is converted with to_value, and the collected entries are fed in order to the core's
 * MapReader, whose finish() yields the validated TrainingParams. to_dict converts those settings
 * back into a dict through to_python. Other sources reach the wrapped value through check and
 * core.
 */
#include "params.h"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "args.h"
#include "config/xgboost/pipeline.h"
#include "core_object.h"
#include "errors.h"
#include "param_value.h"
#include "ref.h"

namespace tervane::py::params {
namespace {

using tervane::config::TrainingParams;

TrainingParams& params_of(PyObject* self) { return value_of<TrainingParams>(self); }

// ---- construction ------------------------------------------------------------------------

struct Entry {
  // The key as UTF-8 text, taken from the str key.
  std::string key;
  json::Value value;
};

// Every key checked and every value converted, in the mapping's item order; nullopt with a
// Python exception set at the first failing item.
std::optional<std::vector<Entry>> converted_items(PyObject* mapping) {
  // PyMapping_Items gives a list, so the items are indexed with the list macros below.
  const Ref items(PyMapping_Items(mapping));
  if (!items) return std::nullopt;
  const Py_ssize_t n = PyList_GET_SIZE(items.get());
  std::vector<Entry> entries;
  entries.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    // A mapping's items() may yield anything, so each item must be a tuple of exactly two
    // elements.
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
      PyErr_Format(PyExc_TypeError, "params.items() must give (key, value) pairs, got %R", item);
      return std::nullopt;
    }
    PyObject* key = PyTuple_GET_ITEM(item, 0);
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "parameter names must be str, got %R", key);
      return std::nullopt;
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
    if (utf8 == nullptr) return std::nullopt;
    std::string name(utf8, static_cast<std::size_t>(size));
    // Refused before its value is converted, pointing at the Python call that takes it; the
    // core's reader refuses the key too, in its own words.
    if (name == "missing") {
      errors::raise(errors::refuse(
          "`missing` is not a training parameter: pass it to DMatrix(data, missing=...)"));
      return std::nullopt;
    }
    auto value = to_value(name, PyTuple_GET_ITEM(item, 1));
    if (!value) return std::nullopt;
    entries.push_back(Entry{std::move(name), std::move(*value)});
  }
  return entries;
}

// The converted map through the core's reader. Throws the first TervaneError.
TrainingParams build(std::vector<Entry> entries) {
  config::xgboost::MapReader map;
  // Entries are moved into the reader in mapping order; any repeated key is left to the reader to
  // handle.
  for (Entry& entry : entries) map.add(entry.key, std::move(entry.value));
  return map.finish();
}

// The argument, checked to be a mapping.
std::optional<PyObject*> mapping_arg(PyObject* obj) {
  // is_mapping returns -1 with an error set, 0 for a non-mapping and 1 for a mapping.
  const int ok = args::is_mapping(obj);
  if (ok < 0) return std::nullopt;
  if (ok == 0) {
    const Ref name(PyType_GetName(Py_TYPE(obj)));
    // If PyType_GetName fails, its own exception is the one left set.
    if (name) PyErr_Format(PyExc_TypeError, "params must be a mapping, got %U", name.get());
    return std::nullopt;
  }
  return obj;
}

PyObject* new_params(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return errors::guarded([&]() -> PyObject* {
    const auto in = args::parse<1>(args, kwargs, "Params", {"params"});
    if (!in) return nullptr;
    args::Steps step;
    const auto mapping = step([&] { return mapping_arg((*in)[0]); });
    // Runs only on a mapping; the step's checks guard `*mapping`.
    auto entries = step([&] { return converted_items(*mapping); });
    if (!step.ok()) return nullptr;
    // build may throw; this call sits inside errors::guarded together with the rest of the
    // construction.
    return CoreClass<TrainingParams>::make(type, build(std::move(*entries)));
  });
}

// ---- methods -----------------------------------------------------------------------------

PyObject* to_dict(PyObject* self, PyObject*) {
  // Converts what to_xgboost returns into plain Python objects.
  return errors::guarded([&] { return to_python(params_of(self).to_xgboost()); });
}

// ---- type --------------------------------------------------------------------------------

PyMethodDef kMethods[] = {
    {"to_dict", to_dict, METH_NOARGS,
     "to_dict($self)\n--\n\nEvery setting under its canonical XGBoost name, as\n"
     "`TrainingParams::to_xgboost` gives it."},
    {nullptr, nullptr, 0, nullptr},
};

// new_params is the only construction path, so every Params object holds a TrainingParams that
// passed the reader.
constinit CoreClass<TrainingParams> g_class = {
    "tervane._tervane.Params",
    "Params(params)\n--\n\nValidated training parameters.",
    kMethods,
    nullptr,
    new_params,
};

}  // namespace

PyObject* add_class(PyObject* module) { return g_class.add(module); }

bool check(PyObject* obj) { return g_class.check(obj); }

// Returns a reference into the object, valid while that object is alive.
const TrainingParams& core(PyObject* obj) { return params_of(obj); }

}  // namespace tervane::py::params
