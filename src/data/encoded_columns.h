#pragma once
// Walking and rewriting a chosen list of columns of a matrix, row chunk by row chunk on
// the pool. Shared by the target-statistics fit and the fitted encoder's transform.
//
// Column lookups are sized by the list, never by the matrix's column count: a CSR matrix
// may have 2^32 - 1 columns and a fitted encoder's column count comes from outside.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <variant>
#include <vector>

#include "data/dmatrix.h"
#include "data/shared_buffer.h"
#include "parallel/parallel.h"

namespace tervane::data {

// The list position of a column, or kNone.
class ColumnLookup {
 public:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  // `columns` must be distinct.
  explicit ColumnLookup(std::span<const std::uint64_t> columns);

  std::size_t find(std::uint64_t column) const noexcept {
    // One bit per column residue rejects most unlisted columns before the search.
    if (((mask_ >> (column & 63)) & 1) == 0) return kNone;
    std::size_t lo = 0;
    std::size_t hi = sorted_.size();
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (sorted_[mid] < column) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo < sorted_.size() && sorted_[lo] == column ? position_[lo] : kNone;
  }

 private:
  std::vector<std::uint64_t> sorted_;
  std::vector<std::size_t> position_;
  std::uint64_t mask_ = 0;
};

// For each entry of `columns`, whether the same column appears earlier in the list; the
// cost follows the list's length, not the column values.
std::vector<std::uint8_t> repeated_earlier(std::span<const std::uint64_t> columns);

// Rows per chunk so that a chunk holds about kDenseValueChunk cells; 0 when the work is
// small enough for the calling thread.
std::size_t rows_per_chunk(std::uint64_t n_rows, std::uint64_t n_cells);

// Runs body(row_begin, row_end) over fixed row chunks, on the pool when worth it.
template <class Body>
void for_row_chunks(std::uint64_t n_rows, std::uint64_t n_cells, const Body& body) {
  const std::size_t chunk = rows_per_chunk(n_rows, n_cells);
  if (chunk == 0) {
    body(std::size_t{0}, static_cast<std::size_t>(n_rows));
    return;
  }
  parallel::parallel_for(0, n_rows, chunk, body);
}

// Calls visit(k, row, value) for every present cell of listed column k = lookup position
// (dense: cells not matching the marker; CSR: every stored entry). Rows of different
// chunks may be visited concurrently; within a row, in column-list or storage order.
template <class Visit>
void visit_listed_cells(const DMatrix& matrix, std::span<const std::uint64_t> columns,
                        const ColumnLookup& lookup, const Visit& visit) {
  const std::uint64_t n_cols = matrix.n_cols();
  const float missing = matrix.missing();
  if (const auto* dense = std::get_if<DenseStorage>(&matrix.storage())) {
    const float* values = dense->values.data();
    for_row_chunks(matrix.n_rows(), dense->values.size(), [&](std::size_t lo, std::size_t hi) {
      for (std::size_t r = lo; r < hi; ++r) {
        const float* row = values + r * n_cols;
        for (std::size_t k = 0; k < columns.size(); ++k) {
          const float v = row[columns[k]];
          if (!matches_missing(v, missing)) visit(k, r, v);
        }
      }
    });
    return;
  }
  const auto& csr = std::get<CsrStorage>(matrix.storage());
  for_row_chunks(matrix.n_rows(), csr.values.size(), [&](std::size_t lo, std::size_t hi) {
    for (std::size_t r = lo; r < hi; ++r) {
      for (std::uint64_t e = csr.indptr[r]; e < csr.indptr[r + 1]; ++e) {
        const std::size_t k = lookup.find(csr.indices[e]);
        if (k != ColumnLookup::kNone) visit(k, r, csr.values[e]);
      }
    }
  });
}

// New cells for `matrix` in which the cells visit_listed_cells would visit hold
// encode(k, row, value), dense cells matching the marker hold NaN, and every other cell
// keeps its value. CSR row pointers and column indices are shared with the input.
template <class Encode>
Storage rewrite_listed_cells(const DMatrix& matrix, std::span<const std::uint64_t> columns,
                             const ColumnLookup& lookup, const Encode& encode) {
  const std::uint64_t n_cols = matrix.n_cols();
  const float missing = matrix.missing();
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  if (const auto* dense = std::get_if<DenseStorage>(&matrix.storage())) {
    const float* in = dense->values.data();
    auto buffer = SharedBuffer<float>::uninitialized(dense->values.size());
    float* out = buffer.unique_span().data();
    const bool nan_marker = std::isnan(missing);
    for_row_chunks(matrix.n_rows(), dense->values.size(), [&](std::size_t lo, std::size_t hi) {
      for (std::size_t r = lo; r < hi; ++r) {
        const float* src = in + r * n_cols;
        float* dst = out + r * n_cols;
        if (nan_marker) {
          std::memcpy(dst, src, n_cols * sizeof(float));
        } else {
          for (std::uint64_t c = 0; c < n_cols; ++c) dst[c] = src[c] == missing ? kNaN : src[c];
        }
        for (std::size_t k = 0; k < columns.size(); ++k) {
          const float v = src[columns[k]];
          if (!matches_missing(v, missing)) dst[columns[k]] = encode(k, r, v);
        }
      }
    });
    return DenseStorage{std::move(buffer)};
  }
  const auto& csr = std::get<CsrStorage>(matrix.storage());
  auto buffer = SharedBuffer<float>::uninitialized(csr.values.size());
  float* out = buffer.unique_span().data();
  for_row_chunks(matrix.n_rows(), csr.values.size(), [&](std::size_t lo, std::size_t hi) {
    for (std::size_t r = lo; r < hi; ++r) {
      for (std::uint64_t e = csr.indptr[r]; e < csr.indptr[r + 1]; ++e) {
        const std::size_t k = lookup.find(csr.indices[e]);
        out[e] = k == ColumnLookup::kNone ? csr.values[e] : encode(k, r, csr.values[e]);
      }
    }
  });
  return CsrStorage{csr.indptr, csr.indices, std::move(buffer)};
}

// The matrix's feature types with the listed columns set to numeric.
std::vector<std::uint8_t> types_without(const DMatrix& matrix,
                                        std::span<const std::uint64_t> columns);

}  // namespace tervane::data
