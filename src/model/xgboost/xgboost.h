#pragma once
// XGBoost model documents as bytes: pretty JSON text or UBJSON, written from and read
// into a BoostedModel.
#include <string>
#include <string_view>

#include "model/model.h"

namespace tervane::model::xgboost {

std::string export_xgboost_json(const BoostedModel& model);
std::string export_xgboost_ubjson(const BoostedModel& model);

// UTF-8 JSON text; reader failures are Json errors.
BoostedModel import_xgboost_json(std::string_view text);
// One UBJSON document.
BoostedModel import_xgboost_ubjson(std::string_view bytes);

}  // namespace tervane::model::xgboost
