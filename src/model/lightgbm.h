#pragma once
// LightGBM 4.x text models (format "v4"), read only: the header is checked against the
// tree blocks (LightGBM's per-tree byte sizes included), each tree is converted, and the
// objective line is mapped to a tervane objective with the same transform. What tervane
// cannot express exactly (random-forest averaging, unknown keys or objectives) is refused.
#include <string>
#include <string_view>

#include "error.h"
#include "model/model.h"

namespace tervane::model::lightgbm {

// A validated model from UTF-8 model text.
BoostedModel import_lightgbm_text(std::string_view text);

// "LightGBM model: {message}".
TervaneError format_error(std::string_view message);

}  // namespace tervane::model::lightgbm
