#pragma once
// Category codes: how a float category value becomes a u32 code, and the canonical form of a
// category set (sorted ascending, no repeats) under which reuse records compare sets.
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

namespace tervane::tree {

// Truncation toward zero, saturating: negative values and NaN give 0, 2^32 and above give
// 0xFFFFFFFF.
inline std::uint32_t category_code(float value) noexcept {
  if (!(value > 0.0f)) return 0;
  if (value >= 4294967296.0f) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(value);
}

std::vector<std::uint32_t> canonical_categories(std::span<const std::uint32_t> codes);

}  // namespace tervane::tree
