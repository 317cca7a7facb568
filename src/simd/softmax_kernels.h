#pragma once
// The softmax cross-entropy gradient: per row of K margins and one class label, the
// gradient p_k - [k = label] and the hessian 2 p_k (1 - p_k) floored at 1e-16, both
// times the row weight.
//
// Two numeric paths. The exact path uses the library expf and a float64 sum. The
// polynomial path uses the vector exponential (|x| <= 80), a float32 sum and one
// reciprocal per row; it only takes rows whose margins are all finite and span at most
// 80. Rows of K >= 8 run across their classes, rows of K = 2..4 four rows at a time (a
// block of four takes the polynomial path only as a whole); K = 1 and 5..7 stay exact.
#include <cstddef>

#include "simd/buffers.h"
#include "simd/isa.h"

namespace tervane::simd {

// R = labels.size() rows; preds and out must hold at least R * K values and the weights,
// when present, at least R (one per row), else the call panics. Absent weights count as 1.

// Every row by the fastest path that suits it.
void softmax_cells(const CellBuffers& c, std::size_t num_class, Isa isa = best_isa());

// Rows [first, end) by the exact path.
void softmax_gradient_rows_scalar(const CellBuffers& c, std::size_t first, std::size_t end,
                                  std::size_t num_class);

}  // namespace tervane::simd
