// libFuzzer target for the native JSON model reader: any bytes either load as a validated
// model or fail with a TervaneError. A model that loads must save and load again, in JSON
// and in the binary format, to the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"
#include "model/io.h"
#include "model/model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tervane::model::BoostedModel;
  using tervane::model::io::ModelFormat;
  namespace io = tervane::model::io;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string saved;
  try {
    saved = io::decode(text, ModelFormat::Json).encode(ModelFormat::Json);
  } catch (const tervane::TervaneError&) {
    return 0;
  }
  const BoostedModel again = io::decode(saved, ModelFormat::Json);
  if (again.encode(ModelFormat::Json) != saved) __builtin_trap();
  if (BoostedModel::decode(again.encode(ModelFormat::Binary)).encode(ModelFormat::Json) != saved) __builtin_trap();
  return 0;
}
