#pragma once
// The whole road from a caller's XGBoost-style parameter map to validated TrainingParams,
// in the order the Python Params class takes it:
//
//   FlatCollector entries;
//   for (key, value) in the caller's order:  entries.add(key, value);   // per-key checks
//   TrainingParams p = entries.into_params();                            // whole-map checks
//   ... the caller's own checks on p ...
//   p.validate();
//
// from_xgboost() runs all of it for callers without checks of their own (tests, and
// reading back what TrainingParams::to_xgboost wrote).
#include <span>
#include <string_view>

#include "config/params.h"
#include "json/value.h"

namespace tervane::config::xgboost {

class FlatCollector {
 public:
  // canonical_key, then normalize, then the entry read alone under its canonical key (so a
  // bad value is reported under its own key), then kept. A canonical key kept before (the
  // same setting through an alias and its name, or two aliases) fails with InvalidParameter
  // "is set twice (through an alias)".
  void add(std::string_view key, json::Value value);

  // All kept entries read as one object labelled "params", then Flat::into_params.
  // Not validated.
  TrainingParams into_params() const;

 private:
  json::Value entries_ = json::Value::empty_object();
};

// Every entry through FlatCollector::add in the given order, into_params, then validate.
TrainingParams from_xgboost(std::span<const json::Member> entries);

}  // namespace tervane::config::xgboost
