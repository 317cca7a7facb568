// Columns go in chunks of 8, each task reading one contiguous run of up to 8 values per row
// and writing 8 output columns. Chunks are further cut into row blocks so that narrow
// matrices (32 columns give 4 chunks) still spread over the pool; every output value is
// written once, so the layout does not depend on the split.
#include "data/transpose.h"

#include <algorithm>

#include "panic.h"
#include "parallel/parallel.h"

namespace tervane::data {
namespace {

constexpr std::uint64_t kChunkCols = 8;
constexpr std::uint64_t kSerialMaxValues = 0xFFFF;
constexpr std::uint64_t kRowBlock = 16384;

template <class T, std::uint64_t kCols>
void transpose_fixed(const T* in, std::uint64_t n_cols, T* out, std::uint64_t n_rows,
                     std::uint64_t r0, std::uint64_t r1) {
  for (std::uint64_t r = r0; r < r1; ++r) {
    const T* row = in + r * n_cols;
    for (std::uint64_t j = 0; j < kCols; ++j) out[j * n_rows + r] = row[j];
  }
}

// Chunk k (columns 8k .. 8k + nc), rows [r0, r1).
template <class T>
void transpose_block(const T* in, std::uint64_t n_rows, std::uint64_t n_cols, std::uint64_t k,
                     std::uint64_t r0, std::uint64_t r1, T* out) {
  const std::uint64_t c0 = k * kChunkCols;
  const std::uint64_t nc = std::min(kChunkCols, n_cols - c0);
  const T* src = in + c0;
  T* dst = out + c0 * n_rows;
  if (nc == kChunkCols) {
    transpose_fixed<T, kChunkCols>(src, n_cols, dst, n_rows, r0, r1);
    return;
  }
  for (std::uint64_t r = r0; r < r1; ++r) {
    const T* row = src + r * n_cols;
    for (std::uint64_t j = 0; j < nc; ++j) dst[j * n_rows + r] = row[j];
  }
}

}  // namespace

template <class T>
UninitVector<T> transpose_dense(std::span<const T> rows, std::uint64_t n_rows, std::uint64_t n_cols) {
  std::uint64_t n_values = 0;
  TERVANE_CHECK(!__builtin_mul_overflow(n_rows, n_cols, &n_values) && rows.size() >= n_values,
                "transpose input shorter than n_rows * n_cols");
  UninitVector<T> out(n_values);
  if (n_values == 0) return out;
  const std::uint64_t n_chunks = (n_cols + kChunkCols - 1) / kChunkCols;
  if (parallel::current_num_threads() < 2 || n_values <= kSerialMaxValues) {
    for (std::uint64_t k = 0; k < n_chunks; ++k)
      transpose_block(rows.data(), n_rows, n_cols, k, 0, n_rows, out.data());
    return out;
  }
  const std::uint64_t n_blocks = (n_rows + kRowBlock - 1) / kRowBlock;
  parallel::parallel_for(0, n_chunks * n_blocks, 1, [&](std::size_t task, std::size_t) {
    const std::uint64_t k = task / n_blocks;
    const std::uint64_t r0 = (task % n_blocks) * kRowBlock;
    transpose_block(rows.data(), n_rows, n_cols, k, r0, std::min(n_rows, r0 + kRowBlock), out.data());
  });
  return out;
}

template UninitVector<float> transpose_dense(std::span<const float>, std::uint64_t, std::uint64_t);
template UninitVector<std::uint16_t> transpose_dense(std::span<const std::uint16_t>, std::uint64_t,
                                                     std::uint64_t);
template UninitVector<std::uint32_t> transpose_dense(std::span<const std::uint32_t>, std::uint64_t,
                                                     std::uint64_t);

}  // namespace tervane::data
