#include "params.h"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "args.h"
#include "config/xgboost/pipeline.h"
#include "core_object.h"
#include "error.h"
#include "errors.h"
#include "json/writer.h"
#include "param_value.h"
#include "ref.h"

namespace tervane::py::params {
namespace {

using tervane::config::TrainingParams;

TrainingParams& params_of(PyObject* self) { return value_of<TrainingParams>(self); }

// ---- XGBoost settings implemented at one value only ------------------------------------

// Taken off before the schema sees the keys; an accepted one is dropped. The only value is
// the string `text`, or the integer `number` when there is no text.
struct OneValueSetting {
  const char* key;
  const char* text;
  std::uint64_t number;

  json::Value only() const { return text != nullptr ? json::Value(text) : json::Value(number); }
};

constexpr std::array<OneValueSetting, 5> kOneValueSettings = {{
    {"updater", "coord_descent", 0},
    {"feature_selector", "cyclic", 0},
    {"lambdarank_pair_method", "topk", 0},
    {"max_cat_to_onehot", nullptr, 4},
    {"max_cat_threshold", nullptr, 64},
}};

const OneValueSetting* one_value_setting(std::string_view key) {
  for (const OneValueSetting& setting : kOneValueSettings)
    if (key == setting.key) return &setting;
  return nullptr;
}

bool is_lambdamart(const objective::Objective& objective) {
  using objective::ObjectiveTag;
  const ObjectiveTag tag = objective.tag();
  return tag == ObjectiveTag::RankPairwise || tag == ObjectiveTag::RankNdcg ||
         tag == ObjectiveTag::RankMap;
}

// An accepted one-value key must apply to the finished parameters.
void check_accepted(const char* key, const TrainingParams& params) {
  const bool gblinear = config::kind(params.booster) == config::BoosterKind::Gblinear;
  const std::string_view k = key;
  if (k == "updater" && !gblinear)
    throw TervaneError::invalid_parameter(
        key, "`coord_descent` is gblinear's updater; tree boosters take no `updater`");
  if (k == "feature_selector" && !gblinear)
    throw TervaneError::invalid_parameter(
        key, "is gblinear's coordinate selection; tree boosters take no `feature_selector`");
  if (k == "lambdarank_pair_method" && !is_lambdamart(params.objective))
    throw TervaneError::invalid_parameter(key,
                                          "applies only to the LambdaMART `rank:*` objectives");
}

// ---- construction ------------------------------------------------------------------------

struct Entry {
  std::string key;
  json::Value value;
};

// Every key checked and every value converted, in the mapping's item order; nullopt with a
// Python exception set at the first failing item.
std::optional<std::vector<Entry>> converted_items(PyObject* mapping) {
  const Ref items(PyMapping_Items(mapping));
  if (!items) return std::nullopt;
  const Py_ssize_t n = PyList_GET_SIZE(items.get());
  std::vector<Entry> entries;
  entries.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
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

// Keys canonicalised and read, the whole map converted, accepted one-value keys checked,
// then validated. Throws the first TervaneError.
TrainingParams build(std::vector<Entry> entries) {
  config::xgboost::FlatCollector collector;
  std::vector<const char*> accepted;
  for (Entry& entry : entries) {
    if (const OneValueSetting* setting = one_value_setting(entry.key)) {
      const json::Value only = setting->only();
      if (!(entry.value == only))
        throw TervaneError::invalid_parameter(
            setting->key, fmt::format("is only implemented as {}, got {}", json::to_string(only),
                                      json::to_string(entry.value)));
      accepted.push_back(setting->key);
      continue;
    }
    collector.add(entry.key, std::move(entry.value));
  }
  TrainingParams params = collector.into_params();
  for (const char* key : accepted) check_accepted(key, params);
  params.validate();
  return params;
}

// The argument, checked to be a mapping.
std::optional<PyObject*> mapping_arg(PyObject* obj) {
  const int ok = args::is_mapping(obj);
  if (ok < 0) return std::nullopt;
  if (ok == 0) {
    const Ref name(PyType_GetName(Py_TYPE(obj)));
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
    auto entries = step([&] { return converted_items(*mapping); });
    if (!step.ok()) return nullptr;
    return CoreClass<TrainingParams>::make(type, build(std::move(*entries)));
  });
}

// ---- methods -----------------------------------------------------------------------------

PyObject* to_dict(PyObject* self, PyObject*) {
  return errors::guarded([&] { return to_python(params_of(self).to_xgboost()); });
}

// ---- type --------------------------------------------------------------------------------

PyMethodDef kMethods[] = {
    {"to_dict", to_dict, METH_NOARGS,
     "to_dict($self)\n--\n\nEvery setting under its canonical XGBoost name, as\n"
     "`TrainingParams::to_xgboost` gives it."},
    {nullptr, nullptr, 0, nullptr},
};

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

const TrainingParams& core(PyObject* obj) { return params_of(obj); }

}  // namespace tervane::py::params
