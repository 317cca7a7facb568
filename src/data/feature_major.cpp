/*
 * Turns a GHistIndex's row-major bin codes into feature-major forms: a Sparse copy in which each
 * feature owns n_rows consecutive cells, and per-feature vectors of local bins. bin_features maps
 * each global bin to its feature, and both the Sparse fill and the row-based columns use that map
 * to place codes. sparse_fill presets cells to the sentinel, then transpose_sparse keeps the first
 * code per feature and row, with work split over chunks of eight features and, for large inputs,
 * blocks of rows. feature_columns reads an existing copy when there is one, else builds columns
 * from the rows after a size check.
 */
#include "data/feature_major.h"

#include <fmt/format.h>

#include <algorithm>

#include "error.h"
#include "panic.h"
#include "parallel/parallel.h"

namespace tervane::data {
namespace {

// Features per chunk; transpose_sparse takes the chunk's first feature as k * kChunkFeatures.
constexpr std::uint64_t kChunkFeatures = 8;
// At or below this many cells the fill runs on the calling thread.
constexpr std::uint64_t kSerialMaxCells = 0xFFFF;
// Rows per parallel task.
constexpr std::uint64_t kRowBlock = 16384;
// feature_columns without a copy may always take this many cells.
constexpr std::uint64_t kSmallColumnCells = std::uint64_t{1} << 24;

template <class Code>
ColumnBins sparse_fill(const GHistIndex& index, std::span<const Code> row_bins, Code sentinel) {
  const std::uint64_t n_rows = index.row_offsets.size() - 1;
  const std::uint64_t n_features = index.n_features;
  const std::vector<std::uint32_t> map = bin_features(index.cuts);
  ColumnBins out;
  out.layout = ColumnLayout::Sparse;
  // Feature f occupies cells [f * n_rows, (f + 1) * n_rows).
  out.codes = BinCodes::of_width(index.row_bins.width(), n_rows * n_features);
  auto& cells = std::get<UninitVector<Code>>(out.codes.codes);
  if (n_rows == 0 || n_features == 0) return out;
  const std::uint64_t n_chunks = (n_features + kChunkFeatures - 1) / kChunkFeatures;
  auto fill = [&](std::uint64_t k, std::uint64_t r0, std::uint64_t r1) {
    const std::uint64_t f0 = k * kChunkFeatures;
    const std::uint64_t nf = std::min(kChunkFeatures, n_features - f0);
    // The last chunk may be short; e.g. 20 features give chunks of 8, 8 and 4.
    const std::span<Code> chunk(cells.data() + f0 * n_rows, nf * n_rows);
    for (std::uint64_t d = 0; d < nf; ++d)
      std::fill(chunk.begin() + d * n_rows + r0, chunk.begin() + d * n_rows + r1, sentinel);
    transpose_sparse<Code>(k, chunk, n_rows, r0, r1, row_bins, index.row_offsets, map, sentinel);
  };
  if (parallel::current_num_threads() < 2 || n_rows * n_features <= kSerialMaxCells) {
    for (std::uint64_t k = 0; k < n_chunks; ++k) fill(k, 0, n_rows);
    return out;
  }
  const std::uint64_t n_blocks = (n_rows + kRowBlock - 1) / kRowBlock;
  // Task t fills chunk t / n_blocks, row block t % n_blocks; e.g. with 3 blocks, task 7 fills
  // chunk 2 from row 16384.
  parallel::parallel_for(0, n_chunks * n_blocks, 1, [&](std::size_t task, std::size_t) {
    const std::uint64_t r0 = (task % n_blocks) * kRowBlock;
    fill(task / n_blocks, r0, std::min(n_rows, r0 + kRowBlock));
  });
  return out;
}

// Columns from a Dense or Sparse copy.
template <class Code>
std::vector<std::vector<std::uint32_t>> columns_from_copy(const GHistIndex& index,
                                                          std::span<const Code> cells,
                                                          bool sparse, Code sentinel) {
  const std::uint64_t n_rows = index.n_rows;
  return parallel::parallel_map(index.n_features, [&](std::size_t f) {
    const std::uint32_t first = index.cuts.cut_ptrs[f];
    const Code* column = cells.data() + f * n_rows;
    std::vector<std::uint32_t> out(n_rows);
    if (sparse) {
      for (std::uint64_t r = 0; r < n_rows; ++r)
        out[r] = column[r] == sentinel ? kMissingBin : std::uint32_t{column[r]} - first;
    } else {
      // A Dense copy holds a code in every cell, so none is missing.
      for (std::uint64_t r = 0; r < n_rows; ++r) out[r] = std::uint32_t{column[r]} - first;
    }
    return out;
  });
}

// Columns from the row-major codes: the first code of a feature in a row wins.
template <class Code>
std::vector<std::vector<std::uint32_t>> columns_from_rows(const GHistIndex& index,
                                                          std::span<const Code> codes) {
  const std::uint64_t n_rows = index.row_offsets.size() - 1;
  const std::vector<std::uint32_t> map = bin_features(index.cuts);
  std::vector<std::vector<std::uint32_t>> columns(index.n_features,
                                                  std::vector<std::uint32_t>(n_rows, kMissingBin));
  for (std::uint64_t r = 0; r < n_rows; ++r) {
    for (std::uint64_t k = index.row_offsets[r]; k < index.row_offsets[r + 1]; ++k) {
      const std::uint32_t c = codes[k];
      const std::uint32_t f = map[c];
      std::uint32_t& cell = columns[f][r];
      // Only the first code of the feature in a row is kept; later ones in that row are ignored.
      if (cell == kMissingBin) cell = c - index.cuts.cut_ptrs[f];
    }
  }
  return columns;
}

}  // namespace

std::vector<std::uint32_t> bin_features(const HistCuts& cuts) {
  const std::uint64_t total = cuts.total_bins();
  // One pointer per feature and one more closing the last range.
  TERVANE_CHECK(cuts.cut_ptrs.size() == cuts.n_features + 1, "one cut pointer per feature and one");
  std::vector<std::uint32_t> map(total, 0);
  for (std::uint64_t f = 0; f < cuts.n_features; ++f) {
    const std::uint64_t lo = cuts.cut_ptrs[f];
    const std::uint64_t hi = cuts.cut_ptrs[f + 1];
    TERVANE_CHECK(lo <= hi && hi <= total, "cut pointers out of order or beyond the cuts");
    // Bins outside every feature's range keep feature 0.
    std::fill(map.begin() + lo, map.begin() + hi, static_cast<std::uint32_t>(f));
  }
  return map;
}

template <class Code>
void transpose_sparse(std::uint64_t k, std::span<Code> chunk, std::uint64_t n_rows,
                      std::uint64_t r0, std::uint64_t r1, std::span<const Code> row_bins,
                      std::span<const std::uint64_t> row_offsets,
                      std::span<const std::uint32_t> map, Code sentinel) {
  TERVANE_CHECK(n_rows > 0 && chunk.size() % n_rows == 0 && r1 <= n_rows &&
                    row_offsets.size() == n_rows + 1 && row_offsets[n_rows] <= row_bins.size(),
                "sparse transpose arguments do not match");
  const std::uint64_t nf = chunk.size() / n_rows;
  const std::uint64_t f0 = k * kChunkFeatures;
  const Code* codes = row_bins.data();
  Code* cells = chunk.data();
  for (std::uint64_t r = r0; r < r1; ++r) {
    for (std::uint64_t i = row_offsets[r]; i < row_offsets[r + 1]; ++i) {
      const Code c = codes[i];
      // Features past the chunk give d >= nf and those below it wrap to a huge value, so the one
      // comparison rejects both.
      const std::uint64_t d = std::uint64_t{map[c]} - f0;  // wraps for features below the chunk
      if (d < nf) {
        Code& cell = cells[d * n_rows + r];
        // The caller preset the cell to the sentinel, so the first code for the feature in this
        // row wins.
        if (cell == sentinel) cell = c;
      }
    }
  }
}

// Explicit instantiations for the two code widths the header promises.
template void transpose_sparse(std::uint64_t, std::span<std::uint16_t>, std::uint64_t,
                               std::uint64_t, std::uint64_t, std::span<const std::uint16_t>,
                               std::span<const std::uint64_t>, std::span<const std::uint32_t>,
                               std::uint16_t);
template void transpose_sparse(std::uint64_t, std::span<std::uint32_t>, std::uint64_t,
                               std::uint64_t, std::uint64_t, std::span<const std::uint32_t>,
                               std::span<const std::uint64_t>, std::span<const std::uint32_t>,
                               std::uint32_t);

ColumnBins sparse_column_bins(const GHistIndex& index) {
  if (index.row_bins.width() == BinWidth::U16)
    return sparse_fill<std::uint16_t>(index, index.row_bins.u16(), kSparseSentinel16);
  return sparse_fill<std::uint32_t>(index, index.row_bins.u32(), kSparseSentinel32);
}

std::vector<std::vector<std::uint32_t>> GHistIndex::feature_columns() const {
  TERVANE_CHECK(cuts.cut_ptrs.size() == n_features + 1 && row_offsets.size() == n_rows + 1,
                "index shape does not match its cuts");
  const bool sparse = column_bins.layout == ColumnLayout::Sparse;
  // A Dense or Sparse copy already holds feature-major codes and is read directly.
  if (column_bins.layout != ColumnLayout::Absent) {
    if (column_bins.codes.width() == BinWidth::U16)
      return columns_from_copy<std::uint16_t>(*this, column_bins.codes.u16(), sparse, kSparseSentinel16);
    return columns_from_copy<std::uint32_t>(*this, column_bins.codes.u32(), sparse, kSparseSentinel32);
  }
  // Without a copy the columns cost n_features x n_rows cells whatever the sparsity.
  const unsigned __int128 cells = static_cast<unsigned __int128>(n_rows) * n_features;
  const unsigned __int128 allowed =
      std::max<unsigned __int128>(2 * static_cast<unsigned __int128>(row_bins.size()), kSmallColumnCells);
  if (cells > allowed)
    throw TervaneError::invalid_data(
        "data", fmt::format("feature columns of {} rows and {} features would take {} cells for "
                            "{} binned values; the data is too sparse for dense columns",
                            n_rows, n_features, cells, row_bins.size()));
  if (row_bins.width() == BinWidth::U16) return columns_from_rows<std::uint16_t>(*this, row_bins.u16());
  return columns_from_rows<std::uint32_t>(*this, row_bins.u32());
}

}  // namespace tervane::data
