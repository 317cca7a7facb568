#include "model/xgboost/xgboost.h"

#include "error.h"
#include "json/parse.h"
#include "json/writer.h"
#include "model/ubjson.h"
#include "model/xgboost/document.h"

namespace tervane::model::xgboost {

std::string export_xgboost_json(const BoostedModel& model) {
  return json::to_string(model_to_value(model), json::Layout::kPretty);
}

std::string export_xgboost_ubjson(const BoostedModel& model) {
  const auto policy = [](std::string_view key, const json::Value& holder) { return xgboost_typed_array(key, holder); };
  ubjson::Encoder encoder(policy);
  encoder.value(model_to_value(model));
  return std::move(encoder).take();
}

BoostedModel import_xgboost_json(std::string_view text) {
  json::Value document;
  try {
    document = json::parse(text);
  } catch (json::Error& e) {
    throw TervaneError(std::move(e));
  }
  return model_from_value(document);
}

BoostedModel import_xgboost_ubjson(std::string_view bytes) { return model_from_value(ubjson::decode_document(bytes)); }

}  // namespace tervane::model::xgboost
