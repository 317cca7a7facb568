#pragma once
// The native JSON model document: BoostedModel::serialize writes it,
// UncheckedBoostedModel::deserialize reads it, BoostedModel::try_from checks it. Beside
// them the model lists that other documents embed ("models": [document, ...]).
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "json/source.h"
#include "json/writer.h"
#include "model/model.h"

namespace tervane::model {

// A model from the bytes of one document (object or array form) with only whitespace
// after it. Reader errors are Json errors; conversion errors come back as they are.
BoostedModel decode_json(std::string_view text);

// The member "models": the key, then an array of documents at the writer's nesting level.
void write_models_member(json::Writer& writer, std::span<const BoostedModel> models);
// A JSON array of documents, each read and converted; a failed conversion is a JSON
// error carrying its text, which the enclosing reader positions.
std::vector<BoostedModel> read_model_list(json::Source& src);
// One document value, read and converted.
BoostedModel read_model_value(json::Source& src);
// The next element of an enclosing array as a model; nothing when the array has ended.
std::optional<BoostedModel> next_model_element(json::Source& src);

}  // namespace tervane::model
