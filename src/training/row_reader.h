#pragma once
// One row of a matrix as tree walks read it: a cell's value, or nothing when it is missing
// (the matrix's marker, not stored, or a column beyond the matrix). Dense rows are read in
// place; CSR rows through DMatrix::get.
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "data/dmatrix.h"

namespace tervane::training {

class MatrixRows {
 public:
  explicit MatrixRows(const data::DMatrix& m) : matrix_(&m), n_cols_(m.n_cols()), missing_(m.missing()) {
    if (const auto* dense = std::get_if<data::DenseStorage>(&m.storage())) values_ = dense->values.span();
  }

  class Row {
   public:
    std::optional<float> operator()(std::uint32_t col) const {
      if (owner_->values_.data() == nullptr) return owner_->matrix_->get(row_, col);
      if (col >= owner_->n_cols_) return std::nullopt;
      const float v = owner_->values_[row_ * owner_->n_cols_ + col];
      if (data::matches_missing(v, owner_->missing_)) return std::nullopt;
      return v;
    }

   private:
    friend class MatrixRows;
    Row(const MatrixRows* owner, std::uint64_t row) : owner_(owner), row_(row) {}
    const MatrixRows* owner_;
    std::uint64_t row_;
  };

  Row row(std::uint64_t r) const { return Row(this, r); }

 private:
  const data::DMatrix* matrix_;
  std::span<const float> values_;
  std::uint64_t n_cols_;
  float missing_;
};

}  // namespace tervane::training
