#pragma once
// Category codes (data/category_code.h) and the canonical form of a category set (sorted
// ascending, no repeats) under which reuse records compare sets.
#include <cstdint>
#include <span>
#include <vector>

#include "data/category_code.h"

namespace tervane::tree {

using data::category_code;

std::vector<std::uint32_t> canonical_categories(std::span<const std::uint32_t> codes);

}  // namespace tervane::tree
