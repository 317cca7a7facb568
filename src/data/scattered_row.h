#pragma once
// ScatteredRow: the rows of a CSR matrix spread one at a time over dense cells, a fixed
// number per column, so that a reader looks a column up instead of searching the row's
// entries. Loading the next row resets only the cells the last one set: a row costs its
// stored entries, not the width. Cells exist for the columns readers ask for, which may
// be fewer than the matrix has.
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "data/dmatrix.h"
#include "panic.h"

namespace tervane::data {

// put(column, value) for each stored entry of a CSR row, the value absent when it matches
// the marker; last entry first, so that a column listed twice ends with its first value,
// as DMatrix::get finds it.
template <class Put>
void for_each_stored(const DMatrix& m, const CsrStorage& csr, std::uint64_t row, Put&& put) {
  const float missing = m.missing();
  for (std::uint64_t k = csr.indptr[row + 1]; k-- > csr.indptr[row];) {
    const float x = csr.values[k];
    put(csr.indices[k], matches_missing(x, missing) ? std::nullopt : std::optional<float>(x));
  }
}

template <class Cell>
class ScatteredRow {
 public:
  // Panics unless the matrix is CSR. The cells are made by the loads.
  ScatteredRow(const DMatrix& m, std::uint64_t cells_per_column, Cell absent)
      : matrix_(&m), csr_(std::get_if<CsrStorage>(&m.storage())), per_column_(cells_per_column), absent_(absent) {
    TERVANE_CHECK(csr_ != nullptr && per_column_ != 0, "scattered rows read a CSR matrix");
  }

  // The cells of row `row` < n_rows for at least its first `columns` <= n_cols columns:
  // column c's at [c * cells_per_column, ...), written by put(pointer to them, value or
  // absent) for each stored entry, `absent` elsewhere. Valid until the next load.
  template <class Put>
  std::span<const Cell> load(std::uint64_t row, std::uint64_t columns, Put&& put) {
    TERVANE_CHECK(row < matrix_->n_rows() && columns <= matrix_->n_cols(), "scattered row beyond the matrix");
    // Cells only grow, so the last row's entries past them were never set.
    if (columns > width_) {
      cells_.resize(columns * per_column_, absent_);
      width_ = columns;
    }
    if (loaded_ != kNone) {
      for (std::uint64_t k = csr_->indptr[loaded_]; k < csr_->indptr[loaded_ + 1]; ++k) {
        if (csr_->indices[k] >= width_) continue;
        Cell* c = cells_.data() + csr_->indices[k] * per_column_;
        for (std::uint64_t j = 0; j < per_column_; ++j) c[j] = absent_;
      }
    }
    for_each_stored(*matrix_, *csr_, row, [&](std::uint32_t col, std::optional<float> v) {
      if (col < width_) put(cells_.data() + col * per_column_, v);
    });
    loaded_ = row;
    return cells_;
  }

 private:
  static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

  const DMatrix* matrix_;
  const CsrStorage* csr_;
  std::uint64_t per_column_;
  Cell absent_;
  std::vector<Cell> cells_;
  std::uint64_t width_ = 0;  // columns with cells
  std::uint64_t loaded_ = kNone;
};

}  // namespace tervane::data
