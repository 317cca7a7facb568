/*
 * Checks that the weights, each repeated `repeat` times, cover exactly n cells, rejecting any
 * overflowing product.
 */
#include "simd/buffers.h"

namespace tervane::simd {

bool CellWeights::fits(std::uint64_t n) const {
  if (!weights) return true;
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(weights->size()), repeat, &product)) {
    return false;
  }
  return product == n;
}

}  // namespace tervane::simd
