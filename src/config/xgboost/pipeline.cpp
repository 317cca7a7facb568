#include "config/xgboost/pipeline.h"

#include <string>
#include <vector>

#include "config/xgboost/parse.h"
#include "config/xgboost/schema.h"
#include "error.h"

namespace tervane::config::xgboost {

void FlatCollector::add(std::string_view key, json::Value value) {
  const char* canonical = canonical_key(key);
  json::Value normalized = normalize(canonical, std::move(value));
  std::vector<json::Member> alone;
  alone.push_back(json::Member{canonical, normalized});
  flat_from(canonical, json::Value::object(std::move(alone)));
  if (entries_.find(canonical) != nullptr) {
    throw TervaneError::invalid_parameter(canonical, "is set twice (through an alias)");
  }
  entries_.set(canonical, std::move(normalized));
}

TrainingParams FlatCollector::into_params() const {
  return flat_from("params", entries_).into_params();
}

TrainingParams from_xgboost(std::span<const json::Member> entries) {
  FlatCollector collector;
  for (const json::Member& entry : entries) collector.add(entry.key, entry.value);
  TrainingParams params = collector.into_params();
  params.validate();
  return params;
}

}  // namespace tervane::config::xgboost
