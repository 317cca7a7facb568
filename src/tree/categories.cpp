/*
 * Builds the canonical form by copying the codes, sorting them and dropping adjacent repeats; e.g.
 * {5, 2, 5} becomes {2, 5}.
 */
#include "tree/categories.h"

#include <algorithm>

namespace tervane::tree {

std::vector<std::uint32_t> canonical_categories(std::span<const std::uint32_t> codes) {
  std::vector<std::uint32_t> out(codes.begin(), codes.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace tervane::tree
