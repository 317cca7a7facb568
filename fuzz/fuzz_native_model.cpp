// libFuzzer target for the native binary model reader. The first byte picks the input's
// role: even, the rest is a sections block that is framed and checksummed here, so the
// fuzzer reaches the section parser and the model reader past the checksum; odd, the rest
// is handed over as it is (sealed or raw bytes, the zstd path included). A model that
// loads must save and load again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"
#include "model/container.h"
#include "model/io.h"
#include "model/model.h"

namespace {

std::string framed(std::string_view block) {
  std::string frame("TVM\0\3", 5);
  frame += block;
  const std::uint64_t sum = tervane::model::container::xxh64(frame);
  frame.append(reinterpret_cast<const char*>(&sum), 8);
  return frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tervane::model::BoostedModel;
  using tervane::model::io::ModelFormat;
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string bytes = (data[0] & 1) == 0 ? framed(rest) : std::string(rest);
  std::string saved;
  try {
    saved = BoostedModel::decode(bytes).encode(ModelFormat::Binary);
  } catch (const tervane::TervaneError&) {
    return 0;
  }
  // Writing is a function of the model: what loads saves back to the same bytes.
  if (BoostedModel::decode(saved).encode(ModelFormat::Binary) != saved) __builtin_trap();
  return 0;
}
