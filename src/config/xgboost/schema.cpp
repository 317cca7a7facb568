/*
 * Maps a user's spelling to a table key. Aliases are rewritten, `missing` is refused with a
 * pointer to the data, table keys return their static text, and anything else fails as UnknownName
 * with a nearest-name suggestion. static_key serves callers already holding a table key, and
 * Flat::is_set looks fields up by key through the field table.
 */
#include "config/xgboost/schema.h"

#include <array>

#include "config/xgboost/flat_fields.h"
#include "config/xgboost/nearest_name.h"
#include "error.h"
#include "panic.h"

namespace tervane::config::xgboost {
namespace {

struct Alias {
  std::string_view alias;
  std::string_view key;
};

// Each alias maps straight to a table key, so one pass replaces it and no chaining is needed.
constexpr std::array<Alias, 6> kAliases = {{
    {"learning_rate", "eta"},
    {"min_split_loss", "gamma"},
    {"reg_lambda", "lambda"},
    {"reg_alpha", "alpha"},
    {"random_state", "seed"},
    {"n_jobs", "nthread"},
}};

// Suggested for unknown keys beside the table keys: the aliases, and the XGBoost keys the
// caller handles before the schema.
constexpr std::array<const char*, 11> kExtraCandidates = {
    "learning_rate", "min_split_loss",   "reg_lambda",           "reg_alpha",
    "random_state",  "n_jobs",           "updater",              "feature_selector",
    "lambdarank_pair_method", "max_cat_to_onehot", "max_cat_threshold",
};

// The nearest table key or extra candidate, or null when none is near enough.
const char* suggestion(std::string_view key) {
  NearestName nearest(key);
  // k.data() works as a C string because every kFlatKeys entry is a literal.
  for (std::string_view k : kFlatKeys) nearest.consider(k.data());
  for (const char* k : kExtraCandidates) nearest.consider(k);
  return nearest.best();
}

}  // namespace

bool Flat::is_set(std::string_view key) const {
  const std::optional<std::size_t> index = flat_key_index(key);
  // Unknown text yields false rather than an error.
  return index && kFlatFields[*index].is_set(*this);
}

const char* canonical_key(std::string_view key) {
  for (const Alias& a : kAliases) {
    if (key == a.alias) {
      key = a.key;
      break;
    }
  }
  // Tested after alias rewriting; no alias maps to `missing`.
  if (key == "missing") {
    throw TervaneError::invalid_parameter(
        "missing",
        "belongs to the data, not the training parameters: set it when constructing the DMatrix "
        "(`DMatrix::from_dense_with_missing`)");
  }
  // Returns the literal from kFlatKeys, so callers may keep the pointer.
  if (const std::optional<std::size_t> index = flat_key_index(key)) return kFlatKeys[*index].data();
  // The suggestion is null when no candidate lies within the threshold.
  throw TervaneError(TervaneError::UnknownName{"parameter", std::string(key), suggestion(key)});
}

const char* static_key(std::string_view key) {
  const std::optional<std::size_t> index = flat_key_index(key);
  TERVANE_CHECK(index.has_value(), "not a flat parameter key: " + std::string(key));
  return kFlatKeys[*index].data();
}

}  // namespace tervane::config::xgboost
