#pragma once
// The byte formats a BoostedModel is saved and loaded in, recognised from the bytes alone,
// with encoding (BoostedModel::encode) and decoding routed to each format's code.
#include <cstdint>
#include <optional>
#include <string_view>

#include "model/model.h"

namespace tervane::model::io {

enum class ModelFormat : std::uint8_t {
  Binary = 0,
  Json = 1,
  XgboostJson = 2,
  XgboostUbjson = 3,
  LightgbmText = 4,
};

// "binary", "json", "xgboost-json", "xgboost-ubjson", "lightgbm".
std::string_view name(ModelFormat format) noexcept;
// "Binary", "Json", "XgboostJson", "XgboostUbjson", "LightgbmText".
std::string_view debug_name(ModelFormat format) noexcept;

// The format the bytes are in, or nothing when they match none. Never fails.
std::optional<ModelFormat> detect(std::string_view bytes) noexcept;

// A validated model from bytes in the given format.
BoostedModel decode(std::string_view bytes, ModelFormat format);

}  // namespace tervane::model::io
