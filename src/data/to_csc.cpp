// DMatrix::to_csc: a counting sort of the present cells by column. The parallel form cuts
// the rows into blocks, counts each block's cells per column, and gives every block its own
// insert positions inside each column, so the output equals the serial one exactly.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "data/dmatrix.h"
#include "error.h"
#include "parallel/parallel.h"

namespace tervane::data {
namespace {

constexpr std::size_t kTileBytes = std::size_t{1} << 15;

template <bool kNanMarker>
bool is_absent(float v, float missing) {
  if constexpr (kNanMarker) {
    return std::isnan(v);
  } else {
    return v == missing;
  }
}

// Adds the present cells of rows [row_begin, row_end) to counts[column].
template <bool kNanMarker>
void count(const Storage& storage, std::uint64_t n_cols, float missing, std::uint64_t row_begin,
           std::uint64_t row_end, std::uint64_t* counts) {
  if (const auto* dense = std::get_if<DenseStorage>(&storage)) {
    const float* values = dense->values.data();
    for (std::uint64_t r = row_begin; r < row_end; ++r) {
      const float* row = values + r * n_cols;
      for (std::uint64_t c = 0; c < n_cols; ++c) counts[c] += is_absent<kNanMarker>(row[c], missing) ? 0 : 1;
    }
    return;
  }
  const auto& csr = std::get<CsrStorage>(storage);
  for (std::uint64_t k = csr.indptr[row_begin]; k < csr.indptr[row_end]; ++k)
    counts[csr.indices[k]] += is_absent<kNanMarker>(csr.values[k], missing) ? 0 : 1;
}

// Writes the present cells of rows [row_begin, row_end) at their columns' insert positions
// `pos`, which move on. Dense rows are transposed a cache-sized tile at a time, so both the
// reads and each column's writes are sequential.
template <bool kNanMarker>
void scatter(const Storage& storage, std::uint64_t n_cols, float missing, std::uint64_t row_begin,
             std::uint64_t row_end, std::uint64_t* pos, std::uint32_t* row_idx, float* out_values) {
  const auto* dense = std::get_if<DenseStorage>(&storage);
  if (dense == nullptr) {
    const auto& csr = std::get<CsrStorage>(storage);
    for (std::uint64_t r = row_begin; r < row_end; ++r)
      for (std::uint64_t k = csr.indptr[r]; k < csr.indptr[r + 1]; ++k)
        if (!is_absent<kNanMarker>(csr.values[k], missing)) {
          const std::uint64_t at = pos[csr.indices[k]]++;
          row_idx[at] = static_cast<std::uint32_t>(r);
          out_values[at] = csr.values[k];
        }
    return;
  }
  if (n_cols == 0) return;  // rows without cells; the tile size below divides by the width
  const float* values = dense->values.data();
  const std::uint64_t tile = std::max<std::uint64_t>(1, kTileBytes / (n_cols * sizeof(float)));
  std::vector<float> columns(tile * n_cols);
  for (std::uint64_t lo = row_begin; lo < row_end; lo += tile) {
    const std::uint64_t rows = std::min(row_end - lo, tile);
    for (std::uint64_t i = 0; i < rows; ++i) {
      const float* row = values + (lo + i) * n_cols;
      for (std::uint64_t c = 0; c < n_cols; ++c) columns[c * tile + i] = row[c];
    }
    for (std::uint64_t c = 0; c < n_cols; ++c) {
      const float* column = columns.data() + c * tile;
      std::uint64_t at = pos[c];  // a local, so the stores below cannot alias it
      for (std::uint64_t i = 0; i < rows; ++i) {
        if (is_absent<kNanMarker>(column[i], missing)) continue;
        row_idx[at] = static_cast<std::uint32_t>(lo + i);
        out_values[at] = column[i];
        ++at;
      }
      pos[c] = at;
    }
  }
}

template <bool kNanMarker>
CscMatrix to_csc_impl(const Storage& storage, std::uint64_t n_rows, std::uint64_t n_cols,
                      float missing, std::uint64_t n_stored) {
  CscMatrix out;
  out.n_rows = n_rows;
  out.n_cols = n_cols;
  out.col_ptr.assign(n_cols + 1, 0);

  // Row blocks: one for the serial form, which is the same code run inline. The per-block
  // column counts cost blocks * n_cols words, so wide sparse data gets fewer blocks.
  const std::size_t threads = parallel::current_num_threads();
  std::size_t n_blocks = 1;
  if (threads > 1 && n_stored >= kDenseParallelValues) {
    n_blocks = std::min<std::uint64_t>({threads * 4, n_rows, n_stored / kDenseValueChunk,
                                        std::max<std::uint64_t>(1, n_stored / (n_cols + 1))});
    n_blocks = std::max<std::size_t>(n_blocks, 1);
  }
  const std::uint64_t rows_per_block = (n_rows + n_blocks - 1) / n_blocks;
  auto block_rows = [&](std::size_t b) {
    const std::uint64_t lo = std::min(n_rows, b * rows_per_block);
    return std::pair{lo, std::min(n_rows, lo + rows_per_block)};
  };

  // counts[b * n_cols + c]: present cells of column c in block b; later its insert position.
  std::vector<std::uint64_t> counts(n_blocks * n_cols, 0);
  parallel::parallel_for(0, n_blocks, 1, [&](std::size_t b, std::size_t) {
    auto [lo, hi] = block_rows(b);
    count<kNanMarker>(storage, n_cols, missing, lo, hi, counts.data() + b * n_cols);
  });
  std::uint64_t total = 0;
  for (std::uint64_t c = 0; c < n_cols; ++c) {
    out.col_ptr[c] = total;
    for (std::size_t b = 0; b < n_blocks; ++b) {
      const std::uint64_t count = counts[b * n_cols + c];
      counts[b * n_cols + c] = total;
      total += count;
    }
  }
  out.col_ptr[n_cols] = total;
  out.row_idx.resize(total);
  out.values.resize(total);
  std::uint32_t* row_idx = out.row_idx.data();
  float* values = out.values.data();
  parallel::parallel_for(0, n_blocks, 1, [&](std::size_t b, std::size_t) {
    auto [lo, hi] = block_rows(b);
    scatter<kNanMarker>(storage, n_cols, missing, lo, hi, counts.data() + b * n_cols, row_idx,
                        values);
  });
  return out;
}

}  // namespace

CscMatrix DMatrix::to_csc() const {
  // Row indices are 32-bit: refuse rather than wrap.
  if (n_rows_ > std::uint64_t{1} << 32)
    throw TervaneError::invalid_data("data",
                                     fmt::format("{} rows do not fit 32-bit row indices", n_rows_));
  const std::uint64_t n_stored = is_dense() ? std::get<DenseStorage>(storage_).values.size()
                                            : std::get<CsrStorage>(storage_).values.size();
  return std::isnan(missing_) ? to_csc_impl<true>(storage_, n_rows_, n_cols_, missing_, n_stored)
                              : to_csc_impl<false>(storage_, n_rows_, n_cols_, missing_, n_stored);
}

}  // namespace tervane::data
