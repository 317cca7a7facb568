// DMatrix::select_rows: a new matrix of listed rows (any order, repeats allowed) whose cells
// and per-row meta information follow the list; query groups must stay whole.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "data/dmatrix.h"
#include "error.h"
#include "panic.h"
#include "parallel/parallel.h"

namespace tervane::data {
namespace {

// The values of each listed row, `width` per row, in list order.
template <class T>
std::vector<T> gather_rows(const std::vector<T>& source, std::span<const std::uint64_t> rows,
                           std::uint64_t width) {
  // Row r's values are source[r * width, (r + 1) * width); a repeated row is copied again, so the
  // result holds rows.size() * width values.
  std::vector<T> out;
  out.reserve(rows.size() * width);
  for (std::uint64_t r : rows) {
    const auto first = source.begin() + static_cast<std::ptrdiff_t>(r * width);
    out.insert(out.end(), first, first + static_cast<std::ptrdiff_t>(width));
  }
  return out;
}

template <class T>
std::optional<std::vector<T>> gather_rows(const std::optional<std::vector<T>>& source,
                                          std::span<const std::uint64_t> rows, std::uint64_t width) {
  // An absent source stays absent rather than becoming an empty vector.
  if (!source) return std::nullopt;
  return gather_rows(*source, rows, width);
}

// Copies the listed rows; with a non-NaN marker, cells matching it become NaN.
SharedBuffer<float> gather_dense(std::span<const float> values, std::uint64_t n_cols,
                                 std::span<const std::uint64_t> rows, std::uint64_t n_values,
                                 float missing) {
  // Left uninitialised because each row's n_cols cells are written by the memcpy below, and
  // n_values equals rows.size() * n_cols.
  auto buffer = SharedBuffer<float>::uninitialized(n_values);
  float* out = buffer.unique_span().data();
  // A NaN marker needs no rewrite: the cells it marks are already NaN.
  const bool remap = !std::isnan(missing);
  auto copy = [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      float* dst = out + i * n_cols;
      std::memcpy(dst, values.data() + rows[i] * n_cols, n_cols * sizeof(float));
      if (remap) {
        for (std::uint64_t c = 0; c < n_cols; ++c)
          if (dst[c] == missing) dst[c] = std::numeric_limits<float>::quiet_NaN();
      }
    }
  };
  if (n_values >= kDenseParallelValues && parallel::current_num_threads() > 1) {
    // At least one row per chunk, so a row wider than kDenseValueChunk still makes progress.
    const std::size_t rows_per_chunk = std::max<std::uint64_t>(1, kDenseValueChunk / n_cols);
    parallel::parallel_for(0, rows.size(), rows_per_chunk, copy);
  } else {
    copy(0, rows.size());
  }
  return buffer;
}

}  // namespace

std::optional<GroupSelection> DMatrix::selected_group_sizes(
    std::span<const std::uint64_t> rows) const {
  // Without query groups there is nothing to keep whole.
  if (!groups_) return std::nullopt;
  const std::vector<std::uint64_t>& ptr = groups_->group_ptr;
  TERVANE_CHECK(ptr.size() >= 2 && ptr.front() == 0, "query groups without a first offset of 0");
  GroupSelection out;
  std::size_t p = 0;
  // Walks the list a group at a time: each listed row must start a group whose rows follow it
  // consecutively and in row order.
  while (p < rows.size()) {
    const std::uint64_t row = rows[p];
    // The last group whose first row is not above `row`.
    const auto after = std::upper_bound(ptr.begin(), ptr.end() - 1, row);
    const std::size_t g = static_cast<std::size_t>(after - ptr.begin()) - 1;
    const std::uint64_t first = ptr[g];
    const std::uint64_t end = ptr[g + 1];
    const std::uint64_t size = end - first;
    // Checked first so that comparing the group's rows never reads past the list; with ptr {0, 3,
    // 5}, the list [3] fails here and [4] fails on the row check.
    bool whole = size <= rows.size() - p;
    for (std::uint64_t k = 0; whole && k < size; ++k) whole = rows[p + k] == first + k;
    if (!whole) {
      // Sizes are dropped so that a failed selection reports only the error.
      out.sizes.clear();
      out.error = fmt::format(
          "split query group {} (rows {}..{}), reorder it, or interleave it with other rows; "
          "select whole groups, each group's rows together and in row order",
          g, first, end);
      return out;
    }
    out.sizes.push_back(size);
    p += size;
  }
  return out;
}

DMatrix DMatrix::select_rows(std::span<const std::uint64_t> rows) const {
  // Every index is checked before any copy, so the gathers below read in range.
  for (std::uint64_t r : rows) {
    if (r >= n_rows_)
      throw TervaneError::invalid_parameter(
          "rows", fmt::format("row index {} is out of bounds for {} rows", r, n_rows_));
  }
  const std::optional<GroupSelection> groups = selected_group_sizes(rows);
  if (groups && !groups->error.empty())
    throw TervaneError::invalid_parameter("rows", fmt::format("rows {}", groups->error));

  std::optional<DMatrix> selected;
  if (const auto* dense = std::get_if<DenseStorage>(&storage_)) {
    // An empty list is refused for dense storage only; the CSR path goes on with an indptr of {0}.
    if (rows.empty()) throw TervaneError::empty_dataset("from_dense: zero rows or columns");
    std::uint64_t n_values = 0;
    // The checked product sizes the gathered dense buffer.
    if (__builtin_mul_overflow(rows.size(), n_cols_, &n_values))
      throw TervaneError::invalid_data("data", "n_rows * n_cols overflows usize");
    selected.emplace(rows.size(), n_cols_,
                     DenseStorage{gather_dense(dense->values.span(), n_cols_, rows, n_values,
                                               missing_)});
  } else {
    const auto& csr = std::get<CsrStorage>(storage_);
    std::vector<std::uint64_t> indptr;
    indptr.reserve(rows.size() + 1);
    indptr.push_back(0);
    std::vector<std::uint32_t> indices;
    std::vector<float> values;
    // Entries matching the missing marker are left out of the new rows, and each row's end offset
    // is the running count of kept values.
    for (std::uint64_t r : rows) {
      for (std::uint64_t k = csr.indptr[r]; k < csr.indptr[r + 1]; ++k) {
        if (matches_missing(csr.values[k], missing_)) continue;
        indices.push_back(csr.indices[k]);
        values.push_back(csr.values[k]);
      }
      indptr.push_back(values.size());
    }
    selected.emplace(from_csr(std::move(indptr), std::move(indices), std::move(values), n_cols_));
  }

  DMatrix& out = *selected;
  out.feature_types_ = feature_types_;
  out.feature_weights_ = feature_weights_;
  out.n_targets_ = n_targets_;
  // Labels keep n_targets_ values per row; weights and label bounds keep one.
  out.labels_ = gather_rows(labels_, rows, n_targets_);
  out.weights_ = gather_rows(weights_, rows, 1);
  if (label_bounds_)
    out.label_bounds_ = LabelBounds{gather_rows(label_bounds_->lower, rows, 1),
                                    gather_rows(label_bounds_->upper, rows, 1)};
  // The per-row margin width comes from the stored length: 300 values over 100 rows give 3 per
  // row.
  if (base_margin_) out.base_margin_ = gather_rows(*base_margin_, rows, base_margin_->size() / n_rows_);
  // The group sizes follow the list order, since each group was matched as a consecutive run.
  if (groups && !rows.empty()) out.groups_ = GroupInfo::from_sizes(groups->sizes);
  return std::move(out);
}

}  // namespace tervane::data
