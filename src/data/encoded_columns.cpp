/*
 * Builds the column-list helpers that the header's cell walkers use: a lookup from column to list
 * position, a check for repeated columns, the chunk size that chooses between the calling thread
 * and the pool, and the feature types after encoding. Each helper sorts list positions instead of
 * indexing by column value, so its cost follows the list's length.
 */
#include "data/encoded_columns.h"

#include <algorithm>
#include <numeric>

namespace tervane::data {

ColumnLookup::ColumnLookup(std::span<const std::uint64_t> columns) {
  std::vector<std::size_t> by_column(columns.size());
  std::iota(by_column.begin(), by_column.end(), std::size_t{0});
  // Sorting positions keeps sorted_ and position_ paired; e.g. columns {7, 2} give sorted_ {2, 7}
  // and position_ {1, 0}.
  std::sort(by_column.begin(), by_column.end(),
            [&](std::size_t a, std::size_t b) { return columns[a] < columns[b]; });
  sorted_.reserve(columns.size());
  position_.reserve(columns.size());
  for (std::size_t k : by_column) {
    sorted_.push_back(columns[k]);
    position_.push_back(k);
    // Bit column mod 64 is set, so find rejects a column whose residue no listed column has.
    mask_ |= std::uint64_t{1} << (columns[k] & 63);
  }
}

std::vector<std::uint8_t> repeated_earlier(std::span<const std::uint64_t> columns) {
  std::vector<std::size_t> by_column(columns.size());
  std::iota(by_column.begin(), by_column.end(), std::size_t{0});
  // Stable: among equal columns the earliest list position comes first.
  std::stable_sort(by_column.begin(), by_column.end(),
                   [&](std::size_t a, std::size_t b) { return columns[a] < columns[b]; });
  std::vector<std::uint8_t> repeated(columns.size(), 0);
  for (std::size_t i = 1; i < by_column.size(); ++i)
    if (columns[by_column[i]] == columns[by_column[i - 1]]) repeated[by_column[i]] = 1;
  return repeated;
}

std::size_t rows_per_chunk(std::uint64_t n_rows, std::uint64_t n_cells) {
  if (n_cells < kDenseParallelValues || parallel::current_num_threads() == 1) return 0;
  // Average cells per row, at least 1, so kDenseValueChunk / per_row rows hold about
  // kDenseValueChunk cells.
  const std::uint64_t per_row = std::max<std::uint64_t>(1, n_cells / std::max<std::uint64_t>(1, n_rows));
  return static_cast<std::size_t>(std::max<std::uint64_t>(1, kDenseValueChunk / per_row));
}

std::vector<std::uint8_t> types_without(const DMatrix& matrix,
                                        std::span<const std::uint64_t> columns) {
  std::vector<std::uint8_t> types = matrix.feature_types();
  for (std::uint64_t c : columns) types[c] = 0;
  return types;
}

}  // namespace tervane::data
