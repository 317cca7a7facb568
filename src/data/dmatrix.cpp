/*
 * Builds DMatrix values from dense or CSR input, validates them, and reads them back. Dense input
 * takes one of two paths. check_dense scans the caller's vector in place before adopting it, while
 * copy_checked_dense copies first and checks the copy. CSR input first has its offsets checked in
 * from_csr. check_csr_entries then checks column bounds, finiteness and repeats, searching large
 * inputs on the pool and re-running the serial checks only to name a fault. Every constructed or
 * re-stored matrix passes check_storage_shape, which keeps reader indexing inside the buffers.
 * dense_values_mut copies shared cells before handing out writable access.
 */
#include "data/dmatrix.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "error.h"
#include "panic.h"
#include "parallel/parallel.h"

namespace tervane::data {
namespace {

// Refusals are OR-ed over blocks so the inner loop stays branch-free and vectorises.
constexpr std::size_t kScanBlock = 1024;

// Works on raw bits. With a NaN marker, clearing the sign and comparing to 0x7f800000 matches only
// ±inf, since a NaN has a nonzero mantissa. With any other marker, a cell whose exponent bits are
// all ones is refused unless it equals the marker. For example, with marker -inf, a -inf cell
// passes, but +inf and NaN are refused.
template <bool kNanMarker>
bool any_refused(const float* values, std::size_t n, float missing) {
  for (std::size_t start = 0; start < n; start += kScanBlock) {
    const std::size_t end = std::min(n, start + kScanBlock);
    std::uint32_t bad = 0;
    for (std::size_t i = start; i < end; ++i) {
      const auto bits = std::bit_cast<std::uint32_t>(values[i]);
      if constexpr (kNanMarker) {
        // NaN cells are absent; only the infinities are refused.
        bad |= static_cast<std::uint32_t>((bits & 0x7fffffffu) == 0x7f800000u);
      } else {
        const bool non_finite = (bits & 0x7f800000u) == 0x7f800000u;
        bad |= static_cast<std::uint32_t>(non_finite & (values[i] != missing));
      }
    }
    // Checked once per block, so a refusal ends the scan within at most 1024 further values.
    if (bad != 0) return true;
  }
  return false;
}

// The NaN test on the marker picks the template once, keeping the per-value loop free of that
// branch.
bool refused_serial(std::span<const float> values, float missing) {
  return std::isnan(missing) ? any_refused<true>(values.data(), values.size(), missing)
                             : any_refused<false>(values.data(), values.size(), missing);
}

// Both conditions are needed: a one-thread pool gains nothing from chunking.
bool worth_parallel(std::size_t n_values) {
  return n_values >= kDenseParallelValues && parallel::current_num_threads() > 1;
}

// A per-row duplicate test that needs no n_cols-sized table.
bool row_has_duplicate(std::span<const std::uint32_t> cols, std::vector<std::uint32_t>& scratch) {
  // Rows of 0 or 1 entries cannot repeat a column.
  if (cols.size() < 2) return false;
  // Up to 16 entries, the pairwise test costs at most 120 comparisons and needs no allocation.
  if (cols.size() <= 16) {
    for (std::size_t k = 1; k < cols.size(); ++k)
      for (std::size_t j = 0; j < k; ++j)
        if (cols[j] == cols[k]) return true;
    return false;
  }
  // Longer rows sort a copy, so the stored order is untouched. The scratch vector is reused across
  // rows to avoid reallocating.
  scratch.assign(cols.begin(), cols.end());
  std::sort(scratch.begin(), scratch.end());
  return std::adjacent_find(scratch.begin(), scratch.end()) != scratch.end();
}

// The first column met again within the row, in stored order. Linear with a bit per column
// when the columns are few against the row, n log n otherwise: a long row must be named as
// quickly as it was found.
std::uint32_t first_repeat(std::span<const std::uint32_t> cols, std::uint64_t n_cols) {
  // The bitset is chosen when its word count, n_cols/64 + 1, is at most one past the row length.
  // For example, n_cols 1000 and a 20-entry row give 15 <= 20, so 16 words are used. Every column
  // must be below n_cols, which check_csr_entries ensures by checking bounds first.
  if (n_cols / 64 <= cols.size()) {
    std::vector<std::uint64_t> seen(n_cols / 64 + 1, 0);
    for (std::uint32_t c : cols) {
      const std::uint64_t bit = std::uint64_t{1} << (c % 64);
      if ((seen[c / 64] & bit) != 0) return c;
      seen[c / 64] |= bit;
    }
  } else {
    // The columns listed more than once, each once and ascending; then the first of them
    // whose second sighting comes earliest.
    std::vector<std::uint32_t> sorted(cols.begin(), cols.end());
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::uint32_t> repeated;
    for (std::size_t i = 1; i < sorted.size(); ++i) {
      if (sorted[i] == sorted[i - 1] && (repeated.empty() || repeated.back() != sorted[i])) {
        repeated.push_back(sorted[i]);
      }
    }
    std::vector<bool> seen(repeated.size(), false);
    for (std::uint32_t c : cols) {
      const auto at = std::lower_bound(repeated.begin(), repeated.end(), c);
      if (at == repeated.end() || *at != c) continue;
      const auto slot = static_cast<std::size_t>(at - repeated.begin());
      if (seen[slot]) return c;
      seen[slot] = true;
    }
  }
  // Reached only if no column repeats; both callers call this only for a row already found to
  // repeat one.
  panic("first_repeat called on a row without repeats");
}

// The first row of [lo, hi) that holds a column twice. Its columns are below n_cols.
std::optional<std::uint64_t> first_repeating_row(std::span<const std::uint64_t> indptr,
                                                 std::span<const std::uint32_t> indices,
                                                 std::uint64_t n_cols, std::uint64_t lo,
                                                 std::uint64_t hi) {
  // The stamp table is used when it is no larger than the entries in range. Stamping row + 1 keeps
  // 0 meaning never seen, so the table needs no reset between rows. For example, row 0 writes 1
  // and row 1 compares against 2.
  if (n_cols <= indptr[hi] - indptr[lo]) {
    // A stamp per column (row + 1 of its last sighting) costs no more than the indices.
    std::vector<std::uint64_t> stamp(n_cols, 0);
    for (std::uint64_t r = lo; r < hi; ++r) {
      for (std::uint64_t k = indptr[r]; k < indptr[r + 1]; ++k) {
        if (stamp[indices[k]] == r + 1) return r;
        stamp[indices[k]] = r + 1;
      }
    }
    return std::nullopt;
  }
  // Sparse in columns relative to entries: each row is tested on its own.
  std::vector<std::uint32_t> scratch;
  for (std::uint64_t r = lo; r < hi; ++r) {
    if (row_has_duplicate(indices.subspan(indptr[r], indptr[r + 1] - indptr[r]), scratch)) return r;
  }
  return std::nullopt;
}

void check_csr_duplicates(std::span<const std::uint64_t> indptr,
                          std::span<const std::uint32_t> indices, std::uint64_t n_cols) {
  const std::uint64_t n_rows = indptr.size() - 1;
  // Runs on the whole matrix, so the row named is the lowest-numbered offender.
  if (const auto r = first_repeating_row(indptr, indices, n_cols, 0, n_rows)) {
    const auto cols = indices.subspan(indptr[*r], indptr[*r + 1] - indptr[*r]);
    throw TervaneError::invalid_data(
        "csr indices", fmt::format("duplicate column {} in row {}", first_repeat(cols, n_cols), *r));
  }
}

// Rows [lo, hi) hold a column past n_cols, a non-finite value or a repeated column.
bool csr_rows_faulty(std::span<const std::uint64_t> indptr, std::span<const std::uint32_t> indices,
                     std::span<const float> values, std::uint64_t n_cols, std::uint64_t lo,
                     std::uint64_t hi) {
  // The entries of rows [lo, hi) are contiguous from indptr[lo] to indptr[hi].
  const std::uint64_t first = indptr[lo];
  const std::uint64_t last = indptr[hi];
  std::uint32_t largest = 0;
  std::uint32_t non_finite = 0;
  for (std::uint64_t k = first; k < last; ++k) {
    largest = std::max(largest, indices[k]);
    // Counts NaN as non-finite too: CSR cells admit no marker here, unlike dense input.
    non_finite |= static_cast<std::uint32_t>(
        (std::bit_cast<std::uint32_t>(values[k]) & 0x7f800000u) == 0x7f800000u);
  }
  // An empty range holds nothing to reject.
  if (first == last) return false;
  // Bounds must hold before the repeat search, because it indexes the stamp table by column.
  if (largest >= n_cols || non_finite != 0) return true;
  return first_repeating_row(indptr, indices, n_cols, lo, hi).has_value();
}

// Column bounds, finite values and repeats, in that order, the first fault named. Large
// inputs are first searched on the pool; the serial checks run only to name a fault found.
void check_csr_entries(std::span<const std::uint64_t> indptr,
                       std::span<const std::uint32_t> indices, std::span<const float> values,
                       std::uint64_t n_cols) {
  const std::uint64_t n_rows = indptr.size() - 1;
  // Small inputs, or a single-thread pool, go straight to the serial checks.
  if (csr_worth_parallel(indices.size())) {
    // Rows per chunk for about kDenseValueChunk entries each.
    const std::uint64_t rows = std::max<std::uint64_t>(
        1, n_rows * kDenseValueChunk / std::max<std::uint64_t>(indices.size(), 1));
    // Relaxed ordering suffices because parallel_for finishes every chunk before the flag is read.
    // Once the flag is set, later chunks skip their work.
    std::atomic<bool> faulty{false};
    parallel::parallel_for(0, n_rows, rows, [&](std::size_t lo, std::size_t hi) {
      if (!faulty.load(std::memory_order_relaxed) &&
          csr_rows_faulty(indptr, indices, values, n_cols, lo, hi))
        faulty.store(true, std::memory_order_relaxed);
    });
    // A clean parallel search ends here. A faulty one falls through so that the serial checks
    // report the first fault in their fixed order.
    if (!faulty.load()) return;
  }
  // Bounds come before duplicates because check_csr_duplicates may index a stamp table by column.
  if (!indices.empty()) {
    const std::uint32_t largest = *std::max_element(indices.begin(), indices.end());
    if (largest >= n_cols) throw TervaneError(TervaneError::FeatureIndexOutOfBounds{largest, n_cols});
  }
  if (!std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); }))
    throw TervaneError::invalid_data("csr values", "stored feature values must be finite");
  check_csr_duplicates(indptr, indices, n_cols);
}

// Every reader indexes the buffers by the shape; a mismatch would read out of bounds.
void check_storage_shape(std::uint64_t n_rows, std::uint64_t n_cols, const Storage& storage) {
  // An overflowing product fails the check rather than wrapping to a size that could match by
  // chance.
  if (const auto* dense = std::get_if<DenseStorage>(&storage)) {
    std::uint64_t n_values = 0;
    TERVANE_CHECK(!__builtin_mul_overflow(n_rows, n_cols, &n_values) &&
                      dense->values.size() == n_values,
                  "dense storage does not hold n_rows * n_cols values");
  } else {
    const auto& csr = std::get<CsrStorage>(storage);
    // The short-circuit means indptr[n_rows] is read only after indptr is known to hold n_rows + 1
    // offsets.
    TERVANE_CHECK(csr.indptr.size() == n_rows + 1 && csr.indices.size() == csr.values.size() &&
                      csr.indptr[n_rows] == csr.values.size(),
                  "csr storage does not match its row count");
  }
}

// The first three checks of check_dense.
void check_dense_shape(std::size_t n_values_given, std::uint64_t n_rows, std::uint64_t n_cols) {
  // The order decides which error a caller sees: empty shape first, then overflow, then length.
  if (n_rows == 0 || n_cols == 0) throw TervaneError::empty_dataset("from_dense: zero rows or columns");
  std::uint64_t n_values = 0;
  if (__builtin_mul_overflow(n_rows, n_cols, &n_values))
    throw TervaneError::invalid_data("data", "n_rows * n_cols overflows usize");
  if (n_values_given != n_values)
    throw TervaneError::dimension_mismatch("dense data length", n_values, n_values_given);
}

// Both dense paths report refused values with the same error.
TervaneError refused_values() {
  return TervaneError::invalid_data("data", "non-missing feature values must be finite");
}

// Copied first, then checked: the values are read once, so what is checked is what is
// stored even when another thread writes the source meanwhile.
SharedBuffer<float> copy_checked_dense(std::span<const float> values, float missing) {
  // The buffer starts uninitialized. Each chunk is written by copy_chunk before it is read, and on
  // a refusal the buffer is dropped by the throw.
  auto buffer = SharedBuffer<float>::uninitialized(values.size());
  float* out = buffer.unique_span().data();
  // One chunk is checked right after it is copied, while it is still in cache.
  auto copy_chunk = [&](std::size_t lo, std::size_t hi) {
    std::memcpy(out + lo, values.data() + lo, (hi - lo) * sizeof(float));
    return refused_serial(std::span<const float>(out + lo, hi - lo), missing);
  };
  bool refused = false;
  if (worth_parallel(values.size())) {
    std::atomic<bool> found{false};
    // In the parallel path every chunk is copied and checked; the flag only collects whether any
    // chunk refused.
    parallel::parallel_for(0, values.size(), kDenseValueChunk, [&](std::size_t lo, std::size_t hi) {
      if (copy_chunk(lo, hi)) found.store(true, std::memory_order_relaxed);
    });
    refused = found.load(std::memory_order_relaxed);
  } else {
    // The serial loop stops after the first refused chunk, because the buffer will be discarded.
    for (std::size_t lo = 0; lo < values.size() && !refused; lo += kDenseValueChunk)
      refused = copy_chunk(lo, std::min(values.size(), lo + kDenseValueChunk));
  }
  if (refused) throw refused_values();
  return buffer;
}

}  // namespace

// Shape mismatches panic through TERVANE_CHECK rather than throwing: this constructor expects
// storage that was already validated.
DMatrix::DMatrix(std::uint64_t n_rows, std::uint64_t n_cols, Storage storage)
    : feature_types_(n_cols, 0),
      n_rows_(n_rows),
      n_cols_(n_cols),
      storage_(std::move(storage)),
      missing_(std::numeric_limits<float>::quiet_NaN()) {
  check_storage_shape(n_rows_, n_cols_, storage_);
}

DMatrix DMatrix::with_storage(Storage storage, float missing) const {
  // The check runs before the copy, so a mismatched storage builds nothing. The copy then drops
  // its share of the old cells when storage_ is replaced.
  check_storage_shape(n_rows_, n_cols_, storage);
  DMatrix out(*this);
  out.storage_ = std::move(storage);
  out.missing_ = missing;
  return out;
}

bool csr_worth_parallel(std::size_t n_entries) {
  return n_entries >= kCsrParallelEntries && parallel::current_num_threads() > 1;
}

bool rejects_dense(std::span<const float> values, float missing) {
  return refused_serial(values, missing);
}

// Chunks return early once another chunk has found a refusal. The answer is only whether any value
// is refused, not which.
bool rejects_dense_values(std::span<const float> values, float missing) {
  if (!worth_parallel(values.size())) return rejects_dense(values, missing);
  std::atomic<bool> found{false};
  parallel::parallel_for(0, values.size(), kDenseValueChunk, [&](std::size_t lo, std::size_t hi) {
    if (found.load(std::memory_order_relaxed)) return;
    if (refused_serial(values.subspan(lo, hi - lo), missing))
      found.store(true, std::memory_order_relaxed);
  });
  return found.load(std::memory_order_relaxed);
}

SharedBuffer<float> copy_dense(std::span<const float> values, bool parallel) {
  auto buffer = SharedBuffer<float>::uninitialized(values.size());
  float* out = buffer.unique_span().data();
  if (!parallel) {
    // memcpy is skipped for empty input, where data() may be null.
    if (!values.empty()) std::memcpy(out, values.data(), values.size_bytes());
    return buffer;
  }
  parallel::parallel_for(0, values.size(), kDenseValueChunk, [&](std::size_t lo, std::size_t hi) {
    std::memcpy(out + lo, values.data() + lo, (hi - lo) * sizeof(float));
  });
  return buffer;
}

bool check_dense(std::span<const float> values, std::uint64_t n_rows, std::uint64_t n_cols,
                 float missing) {
  check_dense_shape(values.size(), n_rows, n_cols);
  if (rejects_dense_values(values, missing)) throw refused_values();
  // The parallel hint lets a caller size its copy with the same threshold used for the scan.
  return worth_parallel(values.size());
}

DMatrix DMatrix::from_dense_vec(std::vector<float>&& values, std::uint64_t n_rows,
                                std::uint64_t n_cols) {
  // The vector is checked in place with the NaN marker before it is adopted, so NaN cells become
  // absent cells.
  check_dense(values, n_rows, n_cols, std::numeric_limits<float>::quiet_NaN());
  return DMatrix(n_rows, n_cols, DenseStorage{SharedBuffer<float>::adopt(std::move(values))});
}

DMatrix DMatrix::from_dense_with_missing(std::span<const float> values, std::uint64_t n_rows,
                                         std::uint64_t n_cols, float missing) {
  // The shape is checked before any buffer is allocated.
  check_dense_shape(values.size(), n_rows, n_cols);
  DMatrix m(n_rows, n_cols, DenseStorage{copy_checked_dense(values, missing)});
  // Set after construction, because the constructor always installs a NaN marker.
  m.missing_ = missing;
  return m;
}

DMatrix DMatrix::from_csr(std::vector<std::uint64_t>&& indptr, std::vector<std::uint32_t>&& indices,
                          std::vector<float>&& values, std::uint64_t n_cols) {
  return from_csr(SharedBuffer<std::uint64_t>::adopt(std::move(indptr)),
                  SharedBuffer<std::uint32_t>::adopt(std::move(indices)),
                  SharedBuffer<float>::adopt(std::move(values)), n_cols);
}

DMatrix DMatrix::from_csr(SharedBuffer<std::uint64_t> indptr, SharedBuffer<std::uint32_t> indices,
                          SharedBuffer<float> values, std::uint64_t n_cols) {
  // Checked before size() == 1 and indptr[0], both of which assume at least one offset.
  if (indptr.empty()) throw TervaneError::empty_dataset("from_csr: empty indptr");
  if (n_cols == 0 || indptr.size() == 1)
    throw TervaneError::empty_dataset("from_csr: zero rows or columns");
  // Column indices are 32-bit; a larger count would only size tables nobody can fill.
  if (n_cols > std::numeric_limits<std::uint32_t>::max())
    throw TervaneError::invalid_data(
        "data", fmt::format("{} columns do not fit 32-bit column indices", n_cols));
  if (values.size() != indices.size())
    throw TervaneError::dimension_mismatch("csr indices/values length", indices.size(),
                                           values.size());
  if (indptr[0] != 0) throw TervaneError::invalid_data("csr indptr", "the first offset must be 0");
  // Each offset must be non-decreasing and within values. Together with the terminal check, this
  // lets every row slice be taken safely in check_csr_entries.
  for (std::size_t k = 1; k < indptr.size(); ++k) {
    if (indptr[k] < indptr[k - 1] || indptr[k] > values.size())
      throw TervaneError::invalid_data("csr indptr",
                                       "offsets must be monotonic and within the values array");
  }
  if (indptr[indptr.size() - 1] != values.size())
    throw TervaneError::dimension_mismatch("csr indptr terminal", values.size(),
                                           indptr[indptr.size() - 1]);
  // Runs only after the offsets are known to be sound, since it slices indices and values by them.
  check_csr_entries(indptr.span(), indices.span(), values.span(), n_cols);

  const std::uint64_t n_rows = indptr.size() - 1;
  return DMatrix(n_rows, n_cols,
                 CsrStorage{std::move(indptr), std::move(indices), std::move(values)});
}

std::optional<float> DMatrix::get(std::uint64_t row, std::uint64_t col) const {
  if (row >= n_rows_ || col >= n_cols_) return std::nullopt;
  std::optional<float> value;
  if (const auto* dense = std::get_if<DenseStorage>(&storage_)) {
    // Row-major cells: for example, row 2, col 3 of a 5-column matrix is cell 13.
    value = dense->values[row * n_cols_ + col];
  } else {
    const auto& csr = std::get<CsrStorage>(storage_);
    // A linear scan of the row, because stored columns within a row are distinct but not kept
    // sorted.
    for (std::uint64_t k = csr.indptr[row]; k < csr.indptr[row + 1]; ++k) {
      if (csr.indices[k] == col) {
        value = csr.values[k];
        break;
      }
    }
  }
  // A stored cell equal to the marker reads as absent, just like an unstored CSR cell.
  if (value && matches_missing(*value, missing_)) return std::nullopt;
  return value;
}

std::optional<std::span<float>> DMatrix::dense_values_mut() {
  auto* dense = std::get_if<DenseStorage>(&storage_);
  if (dense == nullptr) return std::nullopt;
  // Copy-on-write: a shared buffer is replaced by a private copy, so writes never show through
  // other matrices sharing these cells.
  if (dense->values.shared()) {
    const auto values = dense->values.span();
    dense->values = copy_dense(values, worth_parallel(values.size()));
  }
  return dense->values.unique_span();
}

MetaInfo DMatrix::info() const {
  MetaInfo view;
  // The view borrows this matrix's vectors. It is valid only while this DMatrix lives and those
  // fields are not replaced.
  if (labels_) view.labels = std::span<const float>(*labels_);
  view.n_targets = n_targets_;
  if (weights_) view.weights = std::span<const float>(*weights_);
  if (label_bounds_) view.label_bounds = LabelBoundsView{label_bounds_->lower, label_bounds_->upper};
  view.groups = groups_ ? &*groups_ : nullptr;
  view.n_rows = n_rows_;
  return view;
}

}  // namespace tervane::data
