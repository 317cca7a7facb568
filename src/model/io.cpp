/*
 * Names the model formats, recognises a format from its leading bytes, and routes decoding and
 * BoostedModel::encode to each format's reader or writer. detect looks only at prefixes and one
 * key search, so a corrupt document is left for decode to reject. XGBoost JSON and LightGBM text
 * are checked for UTF-8 before their importers run, and every format's name is looked up in tables
 * indexed by the enum value.
 */
#include "model/io.h"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "json/writer.h"
#include "model/container.h"
#include "model/json_document.h"
#include "model/lightgbm.h"
#include "model/native.h"
#include "model/xgboost/xgboost.h"
#include "panic.h"
#include "text/utf8.h"

namespace tervane::model::io {
namespace {

// Indexed by ModelFormat's value, so both tables must follow the enum order.
constexpr std::array<std::string_view, 5> kNames = {"binary", "json", "xgboost-json", "xgboost-ubjson",
                                                    "lightgbm"};
constexpr std::array<std::string_view, 5> kDebugNames = {"Binary", "Json", "XgboostJson", "XgboostUbjson",
                                                         "LightgbmText"};

// The whitespace skipped before a text document's first character.
bool is_ws(char c) noexcept { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool starts_with4(std::string_view bytes, const char* magic) noexcept {
  return bytes.size() >= 4 && std::memcmp(bytes.data(), magic, 4) == 0;
}

void require_utf8(std::string_view bytes, ModelFormat format) {
  if (const auto fault = text::find_utf8_fault(bytes)) {
    throw TervaneError::model_format(
        fmt::format("{} model is not UTF-8: {}", debug_name(format), text::describe(*fault)));
  }
}

// A generous guess of the pretty document's size (a node object takes about 350 bytes), so
// a large model is written without the buffer being copied as it grows.
std::size_t json_size_hint(const BoostedModel& m) {
  // Starts at 1 KiB plus 32 bytes per base score, then adds an allowance for each tree's nodes,
  // categories, leaf vectors and linear leaves, and for the linear weights.
  std::size_t n = 1024 + 32 * m.base_score.size();
  for (const tree::RegTree& t : m.trees()) {
    n += 384 * t.nodes.size() + 32 * (t.categories.size() + t.leaf_vectors.size());
    if (t.linear) n += 32 * (t.linear->offsets.size() + t.linear->intercepts.size() + 2 * t.linear->features.size());
  }
  if (m.linear) n += 32 * m.linear->weights.size();
  return n;
}

}  // namespace

std::string_view name(ModelFormat format) noexcept { return kNames[static_cast<std::size_t>(format)]; }

std::string_view debug_name(ModelFormat format) noexcept {
  return kDebugNames[static_cast<std::size_t>(format)];
}

std::optional<ModelFormat> detect(std::string_view bytes) noexcept {
  // Empty input matches no format.
  if (bytes.empty()) return std::nullopt;
  // The zstd frame magic or the native container's magic means the binary format, and so does the
  // third magic.
  if (starts_with4(bytes, "\x28\xB5\x2F\xFD") || starts_with4(bytes, "TVM\0") || starts_with4(bytes, "QLM\0")) {
    return ModelFormat::Binary;
  }
  std::size_t i = 0;
  while (i < bytes.size() && is_ws(bytes[i])) ++i;
  if (i == bytes.size()) return std::nullopt;
  const std::string_view rest = bytes.substr(i);
  // LightGBM text starts with the word tree and a line break; more than four bytes are required so
  // rest[4] exists.
  if (rest.size() > 4 && rest.starts_with("tree") && (rest[4] == '\n' || rest[4] == '\r')) {
    return ModelFormat::LightgbmText;
  }
  // Anything else must be an object with at least one byte after the brace.
  if (rest[0] != '{' || rest.size() == 1) return std::nullopt;
  // In UBJSON the first key of an object begins with a length type marker, or with a count or type
  // marker, so any of these right after the brace means UBJSON.
  switch (rest[1]) {
    case 'I': case 'L': case 'N': case 'U': case 'i': case 'l': case '#': case '$':
      return ModelFormat::XgboostUbjson;
    default:
      break;
  }
  std::size_t j = 1;
  while (j < rest.size() && is_ws(rest[j])) ++j;
  // In text JSON, after whitespace, the object must open a key or close straight away.
  if (j == rest.size() || (rest[j] != '"' && rest[j] != '}')) return std::nullopt;
  // The learner key anywhere in the input marks an XGBoost document; without it, the native JSON
  // document is assumed.
  if (bytes.find("\"learner\"") != std::string_view::npos) return ModelFormat::XgboostJson;
  return ModelFormat::Json;
}

BoostedModel decode(std::string_view bytes, ModelFormat format) {
  switch (format) {
    case ModelFormat::Binary:
      return BoostedModel::decode(bytes);
    case ModelFormat::Json:
      return decode_json(bytes);
    case ModelFormat::XgboostJson:
      require_utf8(bytes, format);
      return xgboost::import_xgboost_json(bytes);
    case ModelFormat::XgboostUbjson:
      return xgboost::import_xgboost_ubjson(bytes);
    case ModelFormat::LightgbmText:
      require_utf8(bytes, format);
      return lightgbm::import_lightgbm_text(bytes);
  }
  // Reached only with a value outside the enum.
  panic("unknown model format tag");
}

}  // namespace tervane::model::io

namespace tervane::model {

std::string BoostedModel::encode(io::ModelFormat format) const {
  using io::ModelFormat;
  switch (format) {
    case ModelFormat::Binary:
      // Sealed in the native container, compressed unless that would expand too far.
      return container::kNativeSpec.seal(native::sections(*this));
    case ModelFormat::Json: {
      std::string out;
      // Reserving the estimate keeps the string from reallocating while the pretty writer appends.
      out.reserve(io::json_size_hint(*this));
      json::Writer writer(out, json::Layout::kPretty);
      serialize(writer);
      return out;
    }
    case ModelFormat::XgboostJson:
      return xgboost::export_xgboost_json(*this);
    case ModelFormat::XgboostUbjson:
      return xgboost::export_xgboost_ubjson(*this);
    case ModelFormat::LightgbmText:
      // Saving is refused, with format named as the parameter at fault.
      throw TervaneError::invalid_parameter(
          "format", "LightGBM text is an import-only format: LightGBM models load, but do not save");
  }
  panic("unknown model format tag");
}

BoostedModel BoostedModel::decode(std::string_view bytes) {
  BoostedModel model = native::read(bytes);
  // Checked after reading, so a binary model is never returned before its structure is validated.
  model.validate_structure();
  return model;
}

}  // namespace tervane::model
