/*
 * Routes each entry of an XGBoost-style map to its checks. MapReader intercepts the five one-value
 * settings, requires their exact value and remembers the key. Every other entry goes to
 * FlatCollector, which canonicalises, normalises, reads it alone and stores it. finish reads all
 * stored entries at once, then checks the remembered settings against booster and objective, then
 * validates. The booster and objective may arrive after a one-value setting, so those checks can
 * only run once the whole map is read.
 */
#include "config/xgboost/pipeline.h"

#include <fmt/format.h>

#include <array>
#include <string>
#include <vector>

#include "config/xgboost/parse.h"
#include "config/xgboost/schema.h"
#include "error.h"
#include "json/writer.h"

namespace tervane::config::xgboost {
namespace {

// An XGBoost setting implemented at one value only: the string `text`, or the integer
// `number` when there is no text.
struct OneValueSetting {
  const char* key;
  const char* text;
  std::uint64_t number;

  // number is used only when text is null; the 0 beside a text entry is never read.
  json::Value only() const { return text != nullptr ? json::Value(text) : json::Value(number); }
};

constexpr std::array<OneValueSetting, 5> kOneValueSettings = {{
    {"updater", "coord_descent", 0},
    {"feature_selector", "cyclic", 0},
    {"lambdarank_pair_method", "topk", 0},
    {"max_cat_to_onehot", nullptr, 4},
    {"max_cat_threshold", nullptr, 64},
}};

// Keys are matched exactly, so aliases do not reach these settings.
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

// An accepted one-value setting must apply to the finished parameters.
void check_accepted(const char* key, const TrainingParams& params) {
  const bool gblinear = kind(params.booster) == BoosterKind::Gblinear;
  const std::string_view k = key;
  if (k == "updater" && !gblinear)
    throw TervaneError::invalid_parameter(
        key, "`coord_descent` is gblinear's updater; tree boosters take no `updater`");
  if (k == "feature_selector" && !gblinear)
    throw TervaneError::invalid_parameter(
        key, "is gblinear's coordinate selection; tree boosters take no `feature_selector`");
  // Only RankPairwise, RankNdcg and RankMap count as LambdaMART here.
  if (k == "lambdarank_pair_method" && !is_lambdamart(params.objective))
    throw TervaneError::invalid_parameter(key,
                                          "applies only to the LambdaMART `rank:*` objectives");
}

}  // namespace

void FlatCollector::add(std::string_view key, json::Value value) {
  const char* canonical = canonical_key(key);
  // canonical_key throws for an unknown key or `missing` before the value is looked at.
  json::Value normalized = normalize(canonical, std::move(value));
  std::vector<json::Member> alone;
  alone.push_back(json::Member{canonical, normalized});
  // The Flat is discarded; reading the entry alone only makes a bad value fail under its own key
  // rather than "params".
  flat_from(canonical, json::Value::object(std::move(alone)));
  // This runs after the lone read, so a bad value under a repeated key reports the value error
  // first. For "eta" then "learning_rate", both resolve to "eta" and the second fails as set
  // twice.
  if (entries_.find(canonical) != nullptr) {
    throw TervaneError::invalid_parameter(canonical, "is set twice (through an alias)");
  }
  // Normalised values are kept, so into_params reads the expanded forms.
  entries_.set(canonical, std::move(normalized));
}

TrainingParams FlatCollector::into_params() const {
  return flat_from("params", entries_).into_params();
}

void MapReader::add(std::string_view key, json::Value value) {
  if (const OneValueSetting* setting = one_value_setting(key)) {
    const json::Value only = setting->only();
    // JSON equality, so 4.0 does not match 4 and a string "4" does not either.
    if (!(value == only))
      throw TervaneError::invalid_parameter(
          setting->key, fmt::format("is only implemented as {}, got {}", json::to_string(only),
                                    json::to_string(value)));
    // The pointer is into kOneValueSettings' string literals, so it stays valid after this call.
    accepted_.push_back(setting->key);
    return;
  }
  collector_.add(key, std::move(value));
}

TrainingParams MapReader::finish() const {
  TrainingParams params = collector_.into_params();
  // Checked in arrival order, so the first offending key is the one thrown, and validate runs only
  // after all pass.
  for (const char* key : accepted_) check_accepted(key, params);
  params.validate();
  return params;
}

TrainingParams from_xgboost(std::span<const json::Member> entries) {
  MapReader map;
  for (const json::Member& entry : entries) map.add(entry.key, entry.value);
  return map.finish();
}

}  // namespace tervane::config::xgboost
