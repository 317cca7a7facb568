#include "config/xgboost/schema.h"

#include <algorithm>
#include <array>
#include <limits>

#include "config/xgboost/flat_fields.h"
#include "config/xgboost/unicode_text.h"
#include "error.h"
#include "panic.h"

namespace tervane::config::xgboost {
namespace {

struct Alias {
  std::string_view alias;
  std::string_view key;
};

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

// Unit-cost edit distance over characters, by the single-row dynamic programme over the
// candidate's characters.
std::size_t levenshtein(const std::vector<char32_t>& key, const std::vector<char32_t>& candidate,
                        std::vector<std::size_t>& row) {
  row.resize(candidate.size() + 1);
  for (std::size_t j = 0; j < row.size(); ++j) row[j] = j;
  for (std::size_t i = 0; i < key.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i + 1;
    for (std::size_t j = 1; j < row.size(); ++j) {
      const std::size_t above = row[j];
      const std::size_t substitution = diagonal + (key[i] == candidate[j - 1] ? 0 : 1);
      row[j] = std::min({above + 1, row[j - 1] + 1, substitution});
      diagonal = above;
    }
  }
  return row.back();
}

// The nearest candidate within a third of the key's byte length (at least 1); among equal
// distances the smallest in byte order, so the candidate order does not matter.
const char* suggestion(std::string_view key) {
  const std::size_t threshold = std::max<std::size_t>(key.size() / 3, 1);
  const std::vector<char32_t> key_chars = decode_utf8(key);
  std::vector<std::size_t> row;
  const char* best = nullptr;
  std::size_t best_distance = std::numeric_limits<std::size_t>::max();
  auto consider = [&](const char* candidate) {
    const std::vector<char32_t> chars = decode_utf8(candidate);
    // The distance is at least the difference in length: a candidate beyond the threshold
    // that way cannot be suggested, and skipping it keeps long keys cheap.
    const std::size_t gap = key_chars.size() > chars.size() ? key_chars.size() - chars.size()
                                                            : chars.size() - key_chars.size();
    if (gap > threshold) return;
    const std::size_t d = levenshtein(key_chars, chars, row);
    if (d < best_distance || (d == best_distance && std::string_view(candidate) < best)) {
      best = candidate;
      best_distance = d;
    }
  };
  for (std::string_view k : kFlatKeys) consider(k.data());
  for (const char* k : kExtraCandidates) consider(k);
  return best_distance <= threshold ? best : nullptr;
}

}  // namespace

bool Flat::is_set(std::string_view key) const {
  const std::optional<std::size_t> index = flat_key_index(key);
  return index && kFlatFields[*index].is_set(*this);
}

const char* canonical_key(std::string_view key) {
  for (const Alias& a : kAliases) {
    if (key == a.alias) {
      key = a.key;
      break;
    }
  }
  if (key == "missing") {
    throw TervaneError::invalid_parameter(
        "missing",
        "belongs to the data, not the training parameters: set it when constructing the DMatrix "
        "(`DMatrix::from_dense_with_missing`)");
  }
  if (const std::optional<std::size_t> index = flat_key_index(key)) return kFlatKeys[*index].data();
  throw TervaneError(TervaneError::UnknownName{"parameter", std::string(key), suggestion(key)});
}

const char* static_key(std::string_view key) {
  const std::optional<std::size_t> index = flat_key_index(key);
  TERVANE_CHECK(index.has_value(), "not a flat parameter key: " + std::string(key));
  return kFlatKeys[*index].data();
}

}  // namespace tervane::config::xgboost
