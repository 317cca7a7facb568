/*
 * Plans a GPU margin call and fills the dense float blocks the forest kernel reads. plan_margins
 * checks the feature count and base margin, returns finished CPU predictions for shrinkage models
 * and for calls with no rows or no rounds, and otherwise returns the tree range with the starting
 * margins, refusing data whose dense copy would pass kMaxDenseCells. materialize_rows then fills
 * one block of rows at a time. Dense data with a NaN marker and a full buffer is copied with one
 * memcpy. Other data goes row by row through fill_dense or fill_csr, on the thread pool when the
 * block is large, and missing markers, absent cells and rows past the matrix all become the quiet
 * NaN.
 */
#include "backend/shared.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "data/dmatrix.h"
#include "data/rows.h"
#include "error.h"
#include "model/predict.h"
#include "panic.h"
#include "parallel/parallel.h"
#include "parallel/thread_pool.h"

namespace tervane::backend::shared {
namespace {

// Bit pattern of the quiet NaN written for every missing cell; bit_cast keeps the pattern exact.
constexpr std::uint32_t kQuietNan = 0x7FC00000u;
// Rows per parallel item of the per-row fill, and the least work worth the pool.
constexpr std::size_t kFillChunkRows = 1024;
// 2^18 values; for example, 256 rows of 1024 columns reach it, and smaller blocks fill on the
// calling thread.
constexpr std::size_t kFillParallelValues = std::size_t{1} << 18;

float quiet_nan() { return std::bit_cast<float>(kQuietNan); }

// Dense cells with a marker other than NaN, or a NaN marker over a short buffer.
void fill_dense(std::span<const float> values, std::uint64_t n_cols, float missing, std::uint64_t row,
                std::span<float> out) {
  // Both the start and the count are clamped to the buffer. With 10 values, n_cols 4 and row 2,
  // begin is 8 and present is 2, so cells 2 and 3 become NaN.
  const std::uint64_t begin = std::min<std::uint64_t>(row * n_cols, values.size());
  const std::uint64_t present = std::min<std::uint64_t>(n_cols, values.size() - begin);
  const float* in = values.data() + begin;
  const float nan = quiet_nan();
  // in[c] != in[c] holds only for NaN, so a stored NaN and the missing marker both become the one
  // quiet NaN.
  for (std::uint64_t c = 0; c < present; ++c) out[c] = in[c] != in[c] || in[c] == missing ? nan : in[c];
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(present), out.end(), nan);
}

// The row's stored cells over a row of NaN (a row's columns are distinct and in range).
// A row storing every column in order, as rows from dense data do, is a select-copy.
void fill_csr(const data::CsrStorage& csr, std::span<const std::uint32_t> in_order, float missing,
              std::uint64_t row, std::span<float> out) {
  const float nan = quiet_nan();
  const std::uint64_t begin = csr.indptr[row];
  // The row's end is clamped to the stored values.
  const std::uint64_t end = std::min<std::uint64_t>(csr.indptr[row + 1], csr.values.size());
  const std::uint32_t* indices = csr.indices.data() + begin;
  const float* values = csr.values.data() + begin;
  // Fast path: the row stores exactly as many cells as the output holds, with indices 0, 1, 2, ...
  // in order. std::equal reads out.size() indices, which exist because the counts match.
  if (end - begin == out.size() && std::equal(in_order.begin(), in_order.end(), indices)) {
    for (std::uint64_t c = 0; c < out.size(); ++c) {
      out[c] = values[c] != values[c] || values[c] == missing ? nan : values[c];
    }
    return;
  }
  // Otherwise the row starts as all NaN and each stored cell lands at its column; columns at or
  // past the width are skipped.
  std::fill(out.begin(), out.end(), nan);
  for (std::uint64_t i = 0; i < end - begin; ++i) {
    const std::uint32_t c = indices[i];
    if (c >= out.size()) continue;
    const float v = values[i];
    out[c] = v != v || v == missing ? nan : v;
  }
}

}  // namespace

// Shrinkage models are handed to the CPU through margins_of. Otherwise the round range becomes a
// tree range: rounds [2, 5) with 3 trees per round give trees [6, 15).
MarginPlan plan_margins(const model::BoostedModel& m, const data::DMatrix& data,
                        const model::Iterations& iterations) {
  const data::Rows rows = data::Rows::matrix(data);
  model::check_feature_count(m.n_features, data.n_cols());
  model::check_base_margin(rows, m.n_outputs);
  if (m.shrinkage) return m.margins_of(rows, iterations);
  const model::RoundRange range = m.resolve_iterations(iterations, "iterations");
  const std::uint64_t per_round = m.trees_per_round();
  std::vector<float> margins = model::initial_margins(m.base_score, rows);
  const std::uint64_t n = data.n_rows();
  if (n == 0 || range.start >= range.end) return model::Predictions<float>{std::move(margins), n, m.n_outputs};
  std::uint64_t cells = 0;
  // The row count is tested on its own too, so a huge row count with zero columns is refused.
  // __builtin_mul_overflow catches products past 64 bits.
  if (n > kMaxDenseCells || __builtin_mul_overflow(n, data.n_cols(), &cells) || cells > kMaxDenseCells) {
    throw TervaneError::invalid_data(
        "data", fmt::format("GPU prediction needs a dense row copy ({} rows x {} features) that exceeds 4 GiB", n,
                            data.n_cols()));
  }
  return GpuPlan{range.start * per_round, range.end * per_round, std::move(margins)};
}

void materialize_rows(const data::DMatrix& data, std::uint64_t first_row, std::span<float> out) {
  const std::uint64_t n_cols = data.n_cols();
  if (n_cols == 0 || out.empty()) return;
  // Callers pass a whole number of rows.
  TERVANE_CHECK(out.size() % n_cols == 0, "a row copy holds whole rows");
  const std::uint64_t count = out.size() / n_cols;
  const float missing = data.missing();
  if (const auto* dense = std::get_if<data::DenseStorage>(&data.storage())) {
    const std::span<const float> values(dense->values.data(), dense->values.size());
    // The memcpy path needs a NaN marker, since then stored values pass unchanged. It also needs a
    // buffer of exactly n_rows x n_cols and every requested row present. Any other marker needs a
    // per-cell rewrite.
    if (missing != missing && values.size() == data.n_rows() * n_cols && first_row <= data.n_rows() &&
        count <= data.n_rows() - first_row) {
      std::memcpy(out.data(), values.data() + first_row * n_cols, out.size() * sizeof(float));
      return;
    }
  }
  const std::uint64_t n_rows = data.n_rows();
  // fill_rows takes a per-row filler. Rows at or past n_rows become all NaN, which pads the last
  // block of a batch.
  auto fill_rows = [&](auto&& fill_row) {
    auto body = [&](std::size_t lo, std::size_t hi) {
      for (std::size_t r = lo; r < hi; ++r) {
        const std::span<float> dst = out.subspan(r * n_cols, n_cols);
        const std::uint64_t row = first_row + r;
        if (row < n_rows) {
          fill_row(row, dst);
        } else {
          std::fill(dst.begin(), dst.end(), quiet_nan());
        }
      }
    };
    // The pool is used only for blocks of at least 2^18 values when at least two threads are
    // available, in chunks of 1024 rows.
    if (out.size() >= kFillParallelValues && parallel::current_num_threads() >= 2) {
      parallel::parallel_for(0, count, kFillChunkRows, body);
    } else {
      body(0, count);
    }
  };
  if (const auto* dense = std::get_if<data::DenseStorage>(&data.storage())) {
    const std::span<const float> values(dense->values.data(), dense->values.size());
    fill_rows([&](std::uint64_t row, std::span<float> dst) { fill_dense(values, n_cols, missing, row, dst); });
  } else {
    const auto& csr = std::get<data::CsrStorage>(data.storage());
    // The identity order 0..n_cols-1 is built once per call and shared by every row for the
    // fast-path comparison in fill_csr.
    std::vector<std::uint32_t> in_order(n_cols);
    for (std::uint64_t c = 0; c < n_cols; ++c) in_order[c] = static_cast<std::uint32_t>(c);
    fill_rows([&](std::uint64_t row, std::span<float> dst) { fill_csr(csr, in_order, missing, row, dst); });
  }
}

}  // namespace tervane::backend::shared
