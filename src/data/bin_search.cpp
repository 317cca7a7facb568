/*
 * Builds the padded cut table that numeric_local_bin searches. After checking the cut pointers, it
 * copies each numeric feature's cuts into padded_values, padded with +inf to whole groups of 16.
 * It then stores each group's last cut in block_keys, padded with +inf to a whole run of 16 keys.
 * Categorical features get empty runs at the current offsets.
 */
#include "data/bin_search.h"

#include <algorithm>
#include <limits>

#include "panic.h"

namespace tervane::data {

BinSearch BinSearch::build(const HistCuts& cuts) {
  const std::uint64_t n_features = cuts.n_features;
  TERVANE_CHECK(cuts.cut_ptrs.size() == n_features + 1 && cuts.feature_types.size() == n_features &&
                    cuts.cut_ptrs[0] == 0 && cuts.cut_ptrs[n_features] == cuts.cut_values.size(),
                "cut pointers do not match the cuts");
  for (std::uint64_t f = 0; f < n_features; ++f)
    TERVANE_CHECK(cuts.cut_ptrs[f] <= cuts.cut_ptrs[f + 1], "cut pointers out of order");
  constexpr float kInf = std::numeric_limits<float>::infinity();
  BinSearch search;
  // The table keeps a pointer to the cuts, which must outlive it.
  search.cuts = &cuts;
  search.features.reserve(n_features);
  for (std::uint64_t f = 0; f < n_features; ++f) {
    const std::uint64_t first = cuts.cut_ptrs[f];
    const std::uint64_t n = cuts.cut_ptrs[f + 1] - first;
    if (cuts.is_categorical(f)) {
      search.features.push_back({first, n, search.padded_values.size(), 0,
                                 search.block_keys.size(), 0, true});
      continue;
    }
    const std::uint64_t groups = (n + 15) / 16;
    const std::uint64_t values_start = search.padded_values.size();
    const std::uint64_t values_len = 16 * groups;
    search.padded_values.insert(search.padded_values.end(), cuts.cut_values.begin() + first,
                                cuts.cut_values.begin() + first + n);
    search.padded_values.resize(values_start + values_len, kInf);
    const std::uint64_t keys_start = search.block_keys.size();
    const std::uint64_t keys_len = 16 * ((groups + 15) / 16);
    for (std::uint64_t g = 0; g < groups; ++g)
      search.block_keys.push_back(cuts.cut_values[first + std::min(n, 16 * (g + 1)) - 1]);
    search.block_keys.resize(keys_start + keys_len, kInf);
    search.features.push_back({first, n, values_start, values_len, keys_start, keys_len, false});
  }
  return search;
}

}  // namespace tervane::data
