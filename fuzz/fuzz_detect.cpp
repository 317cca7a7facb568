// libFuzzer target for format detection: never fails, and agrees with what the bytes
// must be by their first bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "model/io.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tervane::model::io::ModelFormat;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto format = tervane::model::io::detect(bytes);
  if (size >= 4 && std::memcmp(data, "TVM\0", 4) == 0 && format != ModelFormat::Binary) __builtin_trap();
  if (size == 0 && format) __builtin_trap();
  if (format == ModelFormat::Json && bytes.find("\"learner\"") != std::string_view::npos) __builtin_trap();
  return 0;
}
