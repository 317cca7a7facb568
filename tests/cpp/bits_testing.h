#pragma once
// Bitwise equality of result arrays, so that -0 / +0 and NaN payload differences show. Both
// cell types are pairs of floats without padding, so their bytes are their values.
#include <cstring>
#include <span>

#include "grad_pair.h"
#include "tree/grad_stats.h"

namespace tervane::testing {

template <class Cell>
bool same_cell_bits(std::span<const Cell> a, std::span<const Cell> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size_bytes()) == 0;
}

inline bool same_bits(std::span<const GradPair> a, std::span<const GradPair> b) {
  return same_cell_bits(a, b);
}

inline bool same_bits(std::span<const tree::GradStats> a, std::span<const tree::GradStats> b) {
  return same_cell_bits(a, b);
}

}  // namespace tervane::testing
