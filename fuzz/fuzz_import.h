#pragma once
// Shared body of the XGBoost and LightGBM import fuzz targets: any bytes either load as a
// validated model or fail with a TervaneError. A model that loads must save and load again
// in the native binary format to the same bytes, and one that XGBoost can carry must export
// to a document that imports back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"
#include "model/io.h"
#include "model/model.h"

inline int fuzz_model_import(const std::uint8_t* data, std::size_t size, tervane::model::io::ModelFormat format) {
  using tervane::model::BoostedModel;
  using tervane::model::io::ModelFormat;
  namespace io = tervane::model::io;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string native;
  std::string document;
  try {
    const BoostedModel m = io::decode(bytes, format);
    native = m.encode(ModelFormat::Binary);
    document = m.encode(ModelFormat::XgboostUbjson);
  } catch (const tervane::TervaneError&) {
    if (native.empty()) return 0;
  }
  if (BoostedModel::decode(native).encode(ModelFormat::Binary) != native) __builtin_trap();
  if (document.empty()) return 0;
  try {
    io::decode(document, ModelFormat::XgboostUbjson);
  } catch (const tervane::TervaneError&) {
    __builtin_trap();
  }
  return 0;
}
