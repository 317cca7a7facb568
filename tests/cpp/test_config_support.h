#pragma once
// Helpers shared by the training-parameter tests: parameter maps written as JSON text.
#include <string>
#include <string_view>

#include "config/params.h"
#include "config/xgboost/pipeline.h"
#include "error.h"
#include "json/parse.h"
#include "json/value.h"

namespace tervane::config::testing {

// The map's entries through the per-key checks and the conversion, without validation.
inline TrainingParams convert(std::string_view map_json) {
  const json::Value map = json::parse(map_json);
  xgboost::FlatCollector collector;
  for (const json::Member& m : map.as_object()) collector.add(m.key, m.value);
  return collector.into_params();
}

// The whole pipeline, validation included.
inline TrainingParams params(std::string_view map_json) {
  return xgboost::from_xgboost(json::parse(map_json).as_object());
}

// The display text of the TervaneError `f` throws, or "no error".
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const TervaneError& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace tervane::config::testing
