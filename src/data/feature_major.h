#pragma once
// The feature-major side of the binned index: the map from global bin to feature, the fill
// of a Sparse copy from the row-major codes, and (GHistIndex::feature_columns) per-feature
// columns of local bins.
#include <cstdint>
#include <span>
#include <vector>

#include "data/ghist_index.h"
#include "data/hist_cuts.h"

namespace tervane::data {

// Entry b is the feature whose bin range holds global bin b.
std::vector<std::uint32_t> bin_features(const HistCuts& cuts);

// Fills rows [r0, r1) of chunk k (features 8k .. 8k + nf, nf = chunk cells / n_rows) of a
// Sparse copy whose cells hold the sentinel: each cell takes the first code of its feature
// in its row. Defined for std::uint16_t and std::uint32_t codes.
template <class Code>
void transpose_sparse(std::uint64_t k, std::span<Code> chunk, std::uint64_t n_rows,
                      std::uint64_t r0, std::uint64_t r1, std::span<const Code> row_bins,
                      std::span<const std::uint64_t> row_offsets,
                      std::span<const std::uint32_t> map, Code sentinel);

// The Sparse copy of an index's row-major codes (its column_bins is not read).
ColumnBins sparse_column_bins(const GHistIndex& index);

}  // namespace tervane::data
