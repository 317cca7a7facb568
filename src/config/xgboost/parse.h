#pragma once
// Reading the flat parameter map: the shortcut forms some keys accept, and the reading of
// a JSON object into a Flat with the JSON reader's messages.
#include "config/xgboost/schema.h"
#include "json/value.h"

namespace tervane::config::xgboost {

// The value of a canonical key in the form the reader takes: a string `eval_metric` and a
// number `quantile_alpha` / `expectile_alpha` become one-element lists; `monotone_constraints`
// as "(1,-1,0)" or as an array of -1/0/1 becomes a list of names; `interaction_constraints`
// as a JSON text becomes the parsed value. Every other value is returned unchanged.
// Throws InvalidParameter on `monotone_constraints` / `interaction_constraints`.
json::Value normalize(std::string_view key, json::Value value);

// Reads a JSON object into a Flat. Members are read in key order and the first failure
// is thrown as InvalidParameter with `name` (a static text: a canonical key, or "params")
// as key and the reader's message, which carries no position.
Flat flat_from(const char* name, const json::Value& object);

}  // namespace tervane::config::xgboost
