#pragma once
// The serial histogram walk and its helpers: feature blocks that keep the written part of a
// histogram within a share of the core's L2 cache, and the view of one feature-major column
// over a run of rows.
#include <cstdint>
#include <span>
#include <vector>

#include "data/ghist_index.h"
#include "grad_pair.h"
#include "tree/grad_stats.h"
#include "tree/histogram/quant_cells.h"

namespace tervane::tree::histogram::walk {

// Consecutive features [first, end).
struct FeatureBlock {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
  friend bool operator==(const FeatureBlock&, const FeatureBlock&) = default;
};

// Bytes of written cells per feature block: a quarter of the core's L2 cache, at least
// 64 KiB. Histograms that fit are walked in one pass, which measured faster than blocks
// sized for L1 once L2 holds them; larger ones are split, each block a pass over tiles of
// rows. Any split gives the same cells.
std::uint64_t block_bytes();

template <class Cell>
std::uint64_t block_cells() {
  return block_bytes() / sizeof(Cell);
}

// Adds values[r] into the cell of every bin of row r, for each listed row, without clearing
// hist. Each cell receives its rows in list order. Panics when hist is not the index's bin
// count long or a row id is beyond the dataset or the values. Instances: float cells of
// GradPair values, and 32/64/128-bit packed cells of 32-bit packed values.
template <class Cell, class Value>
void accumulate(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                std::span<const Value> values, std::span<Cell> hist);

extern template void accumulate<GradStats, GradPair>(
    const data::GHistIndex&, std::span<const std::uint32_t>, std::span<const GradPair>,
    std::span<GradStats>);
extern template void accumulate<std::int32_t, std::int32_t>(const data::GHistIndex&,
                                                            std::span<const std::uint32_t>,
                                                            std::span<const std::int32_t>,
                                                            std::span<std::int32_t>);
extern template void accumulate<std::int64_t, std::int32_t>(const data::GHistIndex&,
                                                            std::span<const std::uint32_t>,
                                                            std::span<const std::int32_t>,
                                                            std::span<std::int64_t>);
extern template void accumulate<Int128, std::int32_t>(const data::GHistIndex&,
                                                      std::span<const std::uint32_t>,
                                                      std::span<const std::int32_t>,
                                                      std::span<Int128>);

// Groups consecutive features so that each group spans at most max_bins bins (a single
// feature with more bins forms a group alone). No features: the one block (0, 0).
std::vector<FeatureBlock> feature_blocks(std::span<const std::uint32_t> cut_ptrs,
                                         std::uint64_t n_features, std::uint64_t max_bins);

}  // namespace tervane::tree::histogram::walk

namespace tervane::tree::histogram::accumulate_columns {

// Feature f's column cut to rows [start, end): cells f * n_rows + start .. f * n_rows + end.
// Panics unless start <= end <= n_rows and the column lies within cells.
std::span<const std::uint16_t> column(std::span<const std::uint16_t> cells, std::uint64_t f,
                                      std::uint64_t n_rows, std::uint64_t start, std::uint64_t end);
std::span<const std::uint32_t> column(std::span<const std::uint32_t> cells, std::uint64_t f,
                                      std::uint64_t n_rows, std::uint64_t start, std::uint64_t end);

}  // namespace tervane::tree::histogram::accumulate_columns
