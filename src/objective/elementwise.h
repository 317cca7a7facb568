#pragma once
// The driver that most objectives' gradients run on: every cell depends only on its own
// row, so large buffers split into fixed 8192-row chunks on the pool, and results are the
// same bits on any thread count.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "grad_pair.h"
#include "panic.h"
#include "parallel/parallel.h"

namespace tervane::objective {

using Weights = std::optional<std::span<const float>>;

inline constexpr std::size_t kChunkRows = 8192;
inline constexpr std::size_t kParallelRows = 16384;

// The rows a cell function computes: rows first_row .. first_row + rows - 1 of the call.
// In a parallel chunk the spans are exactly the chunk's slices; a serial call gets the
// caller's whole buffers (which may be longer than `rows` asks).
struct RowChunk {
  std::size_t first_row = 0;
  std::size_t rows = 0;
  std::span<const float> preds;   // rows * width
  std::span<const float> labels;  // rows * label width
  Weights weights;                // rows, when present
  std::span<GradPair> out;        // rows * width
};

namespace detail {
bool go_parallel(std::size_t width, std::size_t label_width, std::size_t rows,
                 std::size_t n_preds, std::size_t n_labels, const Weights& weights,
                 std::size_t n_out);
RowChunk slice(std::size_t width, std::size_t label_width, std::span<const float> preds,
               std::span<const float> labels, const Weights& weights, std::span<GradPair> out,
               std::size_t begin, std::size_t end);
}  // namespace detail

// Runs cell_fn(const RowChunk&) once on the whole buffers (first row 0) when the call is
// small, the pool has one thread or the lengths disagree; otherwise once per chunk of
// 8192 rows, a row count that is not a multiple of 8192 folding its last chunk and the
// remainder into one tail call that runs beside the head.
template <class CellFn>
void rowwise_cells(std::size_t width, std::size_t label_width, std::size_t rows,
                   std::span<const float> preds, std::span<const float> labels,
                   const Weights& weights, std::span<GradPair> out, CellFn&& cell_fn) {
  TERVANE_CHECK(width > 0, "gradient width must be positive");
  if (!detail::go_parallel(width, label_width, rows, preds.size(), labels.size(), weights,
                           out.size())) {
    cell_fn(RowChunk{0, rows, preds, labels, weights, out});
    return;
  }
  auto run = [&](std::size_t begin, std::size_t end) {
    cell_fn(detail::slice(width, label_width, preds, labels, weights, out, begin, end));
  };
  if (rows % kChunkRows == 0) {
    parallel::parallel_for(0, rows, kChunkRows, run);
    return;
  }
  const std::size_t mid = (rows / kChunkRows - 1) * kChunkRows;
  parallel::join([&] { parallel::parallel_for(0, mid, kChunkRows, run); },
                 [&] { run(mid, rows); });
}

// The entry of the fixed-width multi-output objectives: one label per row, `width`
// cells per row, rows = the label count.
template <class RowFn>
void multi_output_cells(std::size_t width, std::span<const float> preds,
                        std::span<const float> labels, const Weights& weights,
                        std::span<GradPair> out, RowFn&& row_fn) {
  rowwise_cells(width, 1, labels.size(), preds, labels, weights, out,
                std::forward<RowFn>(row_fn));
}

// Panics unless preds and out hold rows * width values, labels rows * label_width and
// the weights (when present) rows, at least.
void check_cells(const RowChunk& chunk, std::size_t width = 1, std::size_t label_width = 1);

// A cell function from an element formula f(pred, label) -> GradPair (width 1); with
// weights each cell is (w * g, w * h).
template <class F>
auto elementwise_gradient(F f) {
  return [f](const RowChunk& c) {
    check_cells(c);
    const float* m = c.preds.data();
    const float* y = c.labels.data();
    GradPair* out = c.out.data();
    if (c.weights) {
      const float* w = c.weights->data();
      for (std::size_t i = 0; i < c.rows; ++i) {
        const GradPair gh = f(m[i], y[i]);
        out[i] = GradPair{w[i] * gh.grad, w[i] * gh.hess};
      }
    } else {
      for (std::size_t i = 0; i < c.rows; ++i) out[i] = f(m[i], y[i]);
    }
  };
}

// The gradient entry of a single-output objective: one cell per prediction.
template <class CellFn>
void single_output_cells(std::span<const float> preds, std::span<const float> labels,
                         const Weights& weights, std::span<GradPair> out, CellFn&& cell_fn) {
  if (preds.empty()) return;
  rowwise_cells(1, 1, preds.size(), preds, labels, weights, out, std::forward<CellFn>(cell_fn));
}

}  // namespace tervane::objective
