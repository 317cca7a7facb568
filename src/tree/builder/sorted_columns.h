#pragma once
// The present values of every feature, sorted once per training run for the exact method:
// per feature a run of (row, value) pairs ascending by value, equal values in ascending row
// order. Missing cells have no entry.
#include <cstdint>
#include <span>

#include "data/dmatrix.h"
#include "data/uninit_vector.h"

namespace tervane::tree::builder::exact {

struct SortedColumns {
  std::vector<std::uint64_t> col_ptr;  // n_features + 1, from 0
  data::UninitVector<std::uint32_t> rows;
  data::UninitVector<float> values;
  std::uint64_t n_rows = 0;

  // Columns are sorted in parallel, one task per feature. Throws InvalidData past 2^32 rows.
  static SortedColumns from_dmatrix(const data::DMatrix& matrix);

  std::uint64_t n_features() const noexcept { return col_ptr.size() - 1; }
  std::span<const std::uint32_t> feature_rows(std::uint64_t f) const noexcept {
    return {rows.data() + col_ptr[f], col_ptr[f + 1] - col_ptr[f]};
  }
  std::span<const float> feature_values(std::uint64_t f) const noexcept {
    return {values.data() + col_ptr[f], col_ptr[f + 1] - col_ptr[f]};
  }
};

// Sorts one column's cells (rows ascending) by value with `<`, stably; NaN after every
// number. Writes the sorted rows and values into the two outputs (same length as the input).
void sort_column(std::span<const std::uint32_t> rows, std::span<const float> values,
                 std::span<std::uint32_t> out_rows, std::span<float> out_values);

}  // namespace tervane::tree::builder::exact
