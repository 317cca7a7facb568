#pragma once
// Galloping search: the first position of [at, end) where `before` stops holding (it holds
// on a prefix of the range). Steps forward from `at` in doubling strides, then halves the
// last one, so walking ascending targets through one range costs about one step per target
// that lies near the last.
#include <algorithm>
#include <cstddef>

namespace tervane::tree::builder {

template <class Before>
std::size_t gallop(std::size_t at, std::size_t end, Before before) {
  if (at == end || !before(at)) return at;
  std::size_t stride = 1;  // before(at) holds throughout
  while (stride < end - at && before(at + stride)) {
    at += stride;
    stride *= 2;
  }
  std::size_t lo = at + 1;
  std::size_t hi = std::min(end, at + stride);
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (before(mid)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

}  // namespace tervane::tree::builder
