#include "codec.h"

#include <array>

#include "text/quote.h"

namespace tervane::py::codec {
namespace {

using model::io::ModelFormat;

constexpr std::array<ModelFormat, 5> kModelFormats = {ModelFormat::Binary, ModelFormat::Json, ModelFormat::XgboostJson,
                                                      ModelFormat::XgboostUbjson, ModelFormat::LightgbmText};

}  // namespace

std::optional<ModelFormat> BoostedModels::find(std::string_view name) {
  for (const ModelFormat f : kModelFormats) {
    if (model::io::name(f) == name) return f;
  }
  return std::nullopt;
}

std::string BoostedModels::unknown(std::string_view name) {
  return "unknown model format " + text::quoted(name) +
         "; expected \"binary\", \"json\", \"xgboost-json\", \"xgboost-ubjson\" or (to load) \"lightgbm\"";
}

}  // namespace tervane::py::codec
