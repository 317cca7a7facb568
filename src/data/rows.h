#pragma once
// The rows a prediction reads: a borrowed DMatrix (its missing marker and base margin
// included), or a borrowed row-major float32 slice whose only missing value is NaN.
#include <cstdint>
#include <span>

#include "data/dmatrix.h"
#include "panic.h"

namespace tervane::data {

class Rows {
 public:
  static Rows matrix(const DMatrix& m) noexcept { return Rows(&m, {}, m.n_cols()); }
  // Panics on 0 columns.
  static Rows dense(std::span<const float> values, std::uint64_t n_cols) {
    TERVANE_CHECK(n_cols != 0, "dense rows need at least one column");
    return Rows(nullptr, values, n_cols);
  }

  // The matrix, or nullptr for a dense slice.
  const DMatrix* as_matrix() const noexcept { return matrix_; }
  std::span<const float> dense_values() const noexcept { return values_; }
  std::uint64_t n_rows() const noexcept { return matrix_ ? matrix_->n_rows() : values_.size() / n_cols_; }
  std::uint64_t n_cols() const noexcept { return n_cols_; }

 private:
  Rows(const DMatrix* m, std::span<const float> values, std::uint64_t n_cols) noexcept
      : matrix_(m), values_(values), n_cols_(n_cols) {}

  const DMatrix* matrix_;
  std::span<const float> values_;
  std::uint64_t n_cols_;
};

}  // namespace tervane::data
