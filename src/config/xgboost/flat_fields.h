#pragma once
// The fields of Flat by key index (the order of kFlatKeys): whether one was given, and
// how a JSON value is read into it with the reader's messages.
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "config/xgboost/schema.h"
#include "json/source.h"

namespace tervane::config::xgboost {

struct FlatField {
  bool (*is_set)(const Flat& flat);
  // Reads the Source's next value into the field; throws json::Error.
  void (*read)(Flat& flat, json::Source& src);
};

extern const std::array<FlatField, kFlatKeyCount> kFlatFields;

// The index of a table key; nullopt for any other text.
std::optional<std::size_t> flat_key_index(std::string_view key);

}  // namespace tervane::config::xgboost
