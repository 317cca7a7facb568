// libFuzzer target for the XGBoost JSON importer (checks in fuzz_import.h).
#include <cstddef>
#include <cstdint>

#include "fuzz_import.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz_model_import(data, size, tervane::model::io::ModelFormat::XgboostJson);
}
