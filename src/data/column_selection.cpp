// DMatrix::present_columns and select_columns: a table declared much wider than the columns
// it fills is binned and searched over the filled ones only.
#include <algorithm>
#include <bit>
#include <limits>

#include "data/dmatrix.h"
#include "panic.h"

namespace tervane::data {

// Returns the columns holding at least one non-missing cell, in ascending order. The scan stops
// once more than most distinct columns are found, so a result longer than most says only that the
// limit was passed. A dense matrix checks the limit once per row, so it can overshoot by up to a
// row's width.
std::vector<std::uint32_t> DMatrix::present_columns(std::uint64_t most) const {
  // One bit per column: a table declared far wider than it is filled is swept by words.
  std::vector<std::uint64_t> present((n_cols_ + 63) / 64, 0);
  std::uint64_t found = 0;
  const auto mark = [&](std::uint64_t c, bool on) {
    std::uint64_t& word = present[c / 64];
    const std::uint64_t bit = std::uint64_t{on} << (c % 64);
    // A bit is counted only when it turns on: a missing cell gives a zero bit, and a column
    // already marked is not counted again.
    found += static_cast<std::uint64_t>((word & bit) != bit);
    word |= bit;
  };
  if (const auto* dense = std::get_if<DenseStorage>(&storage_)) {
    const float* v = dense->values.data();
    for (std::uint64_t r = 0; r < n_rows_ && found <= most; ++r, v += n_cols_) {
      for (std::uint64_t c = 0; c < n_cols_; ++c) mark(c, !matches_missing(v[c], missing_));
    }
  } else {
    const auto& csr = std::get<CsrStorage>(storage_);
    for (std::uint64_t k = 0; k < csr.indices.size() && found <= most; ++k) {
      mark(csr.indices[k], !matches_missing(csr.values[k], missing_));
    }
  }
  std::vector<std::uint32_t> out;
  for (std::uint64_t w = 0; w < present.size(); ++w) {
    // bits &= bits - 1 clears the lowest set bit, so word 1 holding 0b1010 yields columns 65 and
    // 67.
    for (std::uint64_t bits = present[w]; bits != 0; bits &= bits - 1) {
      out.push_back(static_cast<std::uint32_t>(w * 64 + static_cast<std::uint64_t>(std::countr_zero(bits))));
    }
  }
  return out;
}

// Returns the highest column at or above from that holds a non-missing cell, or none. A from past
// the last column gives none.
std::optional<std::uint64_t> DMatrix::last_present_column(std::uint64_t from) const {
  std::optional<std::uint64_t> last;
  if (from >= n_cols_) return last;
  // Each row is read from its end down to the last column found so far.
  if (const auto* dense = std::get_if<DenseStorage>(&storage_)) {
    const float* row = dense->values.data();
    for (std::uint64_t r = 0; r < n_rows_; ++r, row += n_cols_) {
      // Once a column is found, later rows search only above it, so each row can stop early and
      // last only grows.
      for (std::uint64_t c = n_cols_; c-- > (last ? *last + 1 : from);) {
        if (matches_missing(row[c], missing_)) continue;
        last = c;
        break;
      }
    }
  } else {
    const auto& csr = std::get<CsrStorage>(storage_);
    for (std::uint64_t k = 0; k < csr.indices.size(); ++k) {
      const std::uint64_t c = csr.indices[k];
      // Entries at or below the current last are skipped, so last only grows.
      if (c >= (last ? *last + 1 : from) && !matches_missing(csr.values[k], missing_)) last = c;
    }
  }
  return last;
}

DMatrix DMatrix::select_columns(std::span<const std::uint32_t> columns) const {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    // Requiring strict ascent also refuses duplicates, and the CSR branch's binary search depends
    // on this order.
    TERVANE_CHECK(columns[i] < n_cols_ && (i == 0 || columns[i - 1] < columns[i]),
                  "selected columns out of order or beyond the matrix");
  }
  const std::uint64_t width = columns.size();
  Storage storage;
  if (const auto* dense = std::get_if<DenseStorage>(&storage_)) {
    auto values = SharedBuffer<float>::uninitialized(n_rows_ * width);
    float* out = values.unique_span().data();
    for (std::uint64_t r = 0; r < n_rows_; ++r) {
      const float* row = dense->values.data() + r * n_cols_;
      for (std::uint64_t i = 0; i < width; ++i) {
        const float x = row[columns[i]];
        // Cells that match the source's missing value are written as NaN.
        out[r * width + i] = matches_missing(x, missing_) ? std::numeric_limits<float>::quiet_NaN() : x;
      }
    }
    storage = DenseStorage{std::move(values)};
  } else {
    const auto& csr = std::get<CsrStorage>(storage_);
    std::vector<std::uint64_t> indptr{0};
    indptr.reserve(n_rows_ + 1);
    std::vector<std::uint32_t> indices;
    std::vector<float> values;
    for (std::uint64_t r = 0; r < n_rows_; ++r) {
      for (std::uint64_t k = csr.indptr[r]; k < csr.indptr[r + 1]; ++k) {
        // Example: with columns {3, 7, 9}, an entry at column 7 becomes index 1. Entries at
        // unselected columns or holding missing values are dropped.
        const auto at = std::lower_bound(columns.begin(), columns.end(), csr.indices[k]);
        if (at == columns.end() || *at != csr.indices[k] || matches_missing(csr.values[k], missing_)) continue;
        indices.push_back(static_cast<std::uint32_t>(at - columns.begin()));
        values.push_back(csr.values[k]);
      }
      // indptr closes every row, even an empty one, so it ends with n_rows + 1 entries.
      indptr.push_back(values.size());
    }
    storage = CsrStorage{SharedBuffer<std::uint64_t>::adopt(std::move(indptr)),
                         SharedBuffer<std::uint32_t>::adopt(std::move(indices)),
                         SharedBuffer<float>::adopt(std::move(values))};
  }
  // Built afresh rather than copied: the per-column vectors of the source are as wide as it.
  DMatrix out(n_rows_, width, std::move(storage));
  // Per-column metadata is remapped through columns. Per-row metadata (labels, bounds, weights,
  // margins, groups) is carried over unchanged.
  for (std::uint64_t i = 0; i < width; ++i) out.feature_types_[i] = feature_types_[columns[i]];
  if (feature_weights_) {
    out.feature_weights_.emplace(width);
    for (std::uint64_t i = 0; i < width; ++i) (*out.feature_weights_)[i] = (*feature_weights_)[columns[i]];
  }
  out.labels_ = labels_;
  out.label_bounds_ = label_bounds_;
  out.weights_ = weights_;
  out.base_margin_ = base_margin_;
  out.groups_ = groups_;
  out.n_targets_ = n_targets_;
  return out;
}

}  // namespace tervane::data
