#pragma once
// BinSearch: the table through which the binned index bins numeric cells. Each numeric
// feature's cuts are padded with +inf to a multiple of 16, and every group of 16 cuts is
// represented by its last cut (a key), so a lookup is two 16-wide counts of cuts <= x
// instead of a branchy binary search: keys first to find the group, then within it.
// The result equals the numeric rule of HistCuts::bin_of.
#include <cstdint>
#include <span>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "data/hist_cuts.h"

namespace tervane::data {

struct FeatureSearch {
  std::uint64_t first_bin;     // the feature's first cut pointer
  std::uint64_t n_cuts;        // cut values (categories for a categorical feature)
  std::uint64_t values_start;  // run in padded_values, 16 * ceil(n_cuts / 16) long
  std::uint64_t values_len;
  std::uint64_t keys_start;    // run in block_keys, 16 * ceil(ceil(n_cuts / 16) / 16) long
  std::uint64_t keys_len;
  bool categorical;            // empty runs; binned by HistCuts::bin_of
};

struct BinSearch {
  std::vector<FeatureSearch> features;
  std::vector<float> padded_values;
  std::vector<float> block_keys;
  const HistCuts* cuts = nullptr;

  // Checks the cuts' pointers (in order, within the cut values, one type per feature).
  static BinSearch build(const HistCuts& cuts);
};

// Number of the 16 values at v that are <= x (NaN x: none).
inline unsigned count_le16(const float* v, float x) {
#if defined(__SSE2__)
  // Each true lane is -1: sum the four compares, then the four lanes.
  const __m128 xv = _mm_set1_ps(x);
  const __m128i a = _mm_castps_si128(_mm_cmple_ps(_mm_loadu_ps(v), xv));
  const __m128i b = _mm_castps_si128(_mm_cmple_ps(_mm_loadu_ps(v + 4), xv));
  const __m128i c = _mm_castps_si128(_mm_cmple_ps(_mm_loadu_ps(v + 8), xv));
  const __m128i d = _mm_castps_si128(_mm_cmple_ps(_mm_loadu_ps(v + 12), xv));
  __m128i s = _mm_add_epi32(_mm_add_epi32(a, b), _mm_add_epi32(c, d));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return static_cast<unsigned>(-_mm_cvtsi128_si32(s));
#else
  unsigned c = 0;
  for (int k = 0; k < 16; ++k) c += v[k] <= x ? 1u : 0u;
  return c;
#endif
}

// Key runs longer than this are searched by bisection (the same count).
inline constexpr std::uint64_t kLinearKeyMax = 64;

// Local bin of a numeric feature: min(number of cuts <= x, n_cuts - 1), 0 without cuts.
inline std::uint32_t numeric_local_bin(const FeatureSearch& fs, const float* padded_values,
                                       const float* block_keys, float x) {
  if (fs.n_cuts == 0) return 0;
  const float* keys = block_keys + fs.keys_start;
  std::uint64_t c = 0;
  if (fs.keys_len <= kLinearKeyMax) {
    for (std::uint64_t g = 0; g < fs.keys_len; g += 16) c += count_le16(keys + g, x);
  } else {
    std::uint64_t lo = 0;
    std::uint64_t len = fs.keys_len;
    while (len > 0) {
      const std::uint64_t half = len / 2;
      if (keys[lo + half] <= x) {
        lo += half + 1;
        len -= half + 1;
      } else {
        len = half;
      }
    }
    c = lo;
  }
  const std::uint64_t p = 16 * c;
  const std::uint64_t local =
      p >= fs.values_len ? fs.n_cuts : p + count_le16(padded_values + fs.values_start + p, x);
  return static_cast<std::uint32_t>(local < fs.n_cuts ? local : fs.n_cuts - 1);
}

}  // namespace tervane::data
