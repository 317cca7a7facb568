#pragma once
// How a float category value becomes a u32 code; shared by the binned splits and the
// target statistics so both read a cell as the same category.
#include <cstdint>

namespace tervane::data {

// Truncation toward zero, saturating: negative values and NaN give 0, 2^32 and above give
// 0xFFFFFFFF.
inline std::uint32_t category_code(float value) noexcept {
  if (!(value > 0.0f)) return 0;
  if (value >= 4294967296.0f) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(value);
}

}  // namespace tervane::data
