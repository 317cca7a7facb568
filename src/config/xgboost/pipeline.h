#pragma once
// The whole road from a caller's XGBoost-style parameter map to validated TrainingParams:
//
//   MapReader map;
//   for (key, value) in the caller's order:  map.add(key, value);   // per-key checks
//   TrainingParams p = map.finish();          // whole-map checks, then validation
//
// MapReader takes the few XGBoost settings implemented at one value only off the map and
// hands every other entry to FlatCollector, the schema's own per-key road. Every reader of
// parameter maps (the Python Params class, tests, the read-back of what
// TrainingParams::to_xgboost wrote) goes through it, so all accept exactly the same maps.
#include <span>
#include <string_view>
#include <vector>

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

class MapReader {
 public:
  // `updater` ("coord_descent"), `feature_selector` ("cyclic"), `lambdarank_pair_method`
  // ("topk"), `max_cat_to_onehot` (4) and `max_cat_threshold` (64), matched by exact key, are
  // accepted at that JSON value (4.0 is not 4) and dropped; another value fails with
  // InvalidParameter "is only implemented as {}, got {}". Every other key goes through
  // FlatCollector::add.
  void add(std::string_view key, json::Value value);

  // FlatCollector::into_params, then the accepted one-value settings checked against the
  // result in the order they came (`updater` and `feature_selector` need gblinear,
  // `lambdarank_pair_method` a LambdaMART `rank:*` objective), then validate.
  TrainingParams finish() const;

 private:
  FlatCollector collector_;
  std::vector<const char*> accepted_;
};

// Every entry through MapReader::add in the given order, then MapReader::finish.
TrainingParams from_xgboost(std::span<const json::Member> entries);

}  // namespace tervane::config::xgboost
