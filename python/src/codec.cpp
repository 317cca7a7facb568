/*
 * Maps exact format names to boosted-model formats and builds the refusal messages for unknown
 * names. It also renders a diffusion method as a JSON str, turning JSON errors into a refusal.
 */
#include "codec.h"

#include <array>

#include "diffusion/method_json.h"
#include "json/error.h"
#include "text/quote.h"

namespace tervane::py::codec {
namespace {

using model::io::ModelFormat;

// Only formats listed here can be found by name, and the scan follows this order.
constexpr std::array<ModelFormat, 5> kModelFormats = {ModelFormat::Binary, ModelFormat::Json, ModelFormat::XgboostJson,
                                                      ModelFormat::XgboostUbjson, ModelFormat::LightgbmText};

}  // namespace

// Case-sensitive, exact comparison against each format's name. There is no detection here, so
// "auto" is not found.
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

std::string GenerativeFormats::unknown(std::string_view name) {
  return "unknown model format " + text::quoted(name) + "; expected \"binary\" or \"json\"";
}

PyObject* to_json(const tervane::diffusion::Method& method) {
  std::string text;
  try {
    text = tervane::diffusion::method_to_json(method);
  } catch (const json::Error& e) {
    // Only json::Error is converted here; any other exception propagates to the caller.
    errors::raise(errors::refuse(std::string("cannot describe the diffusion method: ") + e.what()));
    return nullptr;
  }
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

}  // namespace tervane::py::codec
