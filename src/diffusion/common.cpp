/*
 * Implements the input checks and buffers shared by the generative models. refuse_meta_information
 * throws on the first kind of meta information the matrix carries. dense_features fills a whole
 * row-major buffer with NaN, then writes only the present cells, so absent CSR cells and cells
 * equal to the marker both stay NaN. Both storage branches split the rows into chunks of 4096 on
 * the pool, and each row is written by one task only. The process helpers turn a failed allocation
 * into a parameter error.
 */
#include "diffusion/common.h"

#include <fmt/format.h>

#include <limits>
#include <variant>

#include "parallel/parallel.h"

namespace tervane::diffusion {

namespace fit {

void refuse_meta_information(const data::DMatrix& data, const char* model) {
  const auto refuse = [&](const char* subject, const char* what) {
    throw TervaneError::invalid_data(subject, fmt::format("{} models do not support {}", model, what));
  };
  if (data.weights()) refuse("weights", "instance weights");
  if (data.base_margin()) refuse("base_margin", "base margins");
  if (data.groups()) refuse("group_sizes", "ranking groups");
  if (data.label_bounds()) refuse("label_bounds", "label bounds");
  if (data.feature_weights()) refuse("feature_weights", "feature weights");
}

std::vector<float> dense_features(const data::DMatrix& data) {
  const std::uint64_t rows = data.n_rows();
  const std::uint64_t cols = data.n_cols();
  std::uint64_t cells = 0;
  // Sparse data can name more cells than memory holds.
  if (__builtin_mul_overflow(rows, cols, &cells)) {
    throw TervaneError::invalid_data(
        "data", fmt::format("a dense copy of {} rows × {} columns overflows usize", rows, cols));
  }
  std::vector<float> out(cells, std::numeric_limits<float>::quiet_NaN());
  const float missing = data.missing();
  constexpr std::size_t kRowChunk = 4096;
  if (const auto* dense = std::get_if<data::DenseStorage>(&data.storage())) {
    const float* values = dense->values.data();
    parallel::parallel_for(0, rows, kRowChunk, [&](std::size_t begin, std::size_t end) {
      // Row-major layout makes the rows [begin, end) the flat range [begin * cols, end * cols);
      // with 3 columns, chunk [0, 2) covers cells 0 to 5.
      for (std::size_t i = begin * cols; i < end * cols; ++i) {
        if (!data::matches_missing(values[i], missing)) out[i] = values[i];
      }
    });
    return out;
  }
  const auto& csr = std::get<data::CsrStorage>(data.storage());
  parallel::parallel_for(0, rows, kRowChunk, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      for (std::uint64_t k = csr.indptr[r]; k < csr.indptr[r + 1]; ++k) {
        const float v = csr.values[k];
        // A stored cell that equals the marker is skipped, so it stays NaN just like an unstored
        // one.
        if (!data::matches_missing(v, missing)) out[r * cols + csr.indices[k]] = v;
      }
    }
  });
  return out;
}

}  // namespace fit

namespace process {

void out_of_memory(const char* key, std::uint64_t count) {
  throw TervaneError::invalid_parameter(key, fmt::format("{} values do not fit in memory", count));
}

// Returns `count` zero floats; an allocation failure is reported under the key n_imputations.
std::vector<float> try_filled(std::uint64_t count) { return try_zeros<float>(count, "n_imputations"); }

}  // namespace process

}  // namespace tervane::diffusion
