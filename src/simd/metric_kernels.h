#pragma once
// The per-cell formulas of the element-wise metrics. Each has a scalar routine over a
// cell range (the formula itself, library logarithms) and a whole-input evaluation that
// runs four-lane blocks of cells from cell 0 when there are at least kMinBlockCells cells,
// sending the tail (and, for the logarithmic kernels, any block holding a non-finite
// prediction) through the scalar routine. Sums are float64: the scalar routine in cell
// order, the blocks one partial sum per lane. Callers check the lengths first; `out` of the
// buffers is not read.
#include <cstdint>

#include "simd/buffers.h"

namespace tervane::simd::eval {

// Sum of weighted terms and sum of weights.
struct Sums {
  double terms = 0.0;
  double weights = 0.0;
};

enum class Distance { Absolute, Squared };
enum class Positive { Poisson, Gamma };

// ---- scalar routines over cells [start, end) ------------------------------------------

Sums distance_sum(Distance form, const CellBuffers& c, std::uint64_t start, std::uint64_t end);
Sums positive_nloglik(Positive form, const CellBuffers& c, std::uint64_t start, std::uint64_t end);
Sums tweedie_nloglik(double rho, const CellBuffers& c, std::uint64_t start, std::uint64_t end);
Sums log_loss(const CellBuffers& c, std::uint64_t start, std::uint64_t end);
Sums classification_error_sum(const CellBuffers& c, std::uint64_t start, std::uint64_t end);
// Rows [start, end) of a rows x num_class probability matrix (the predictions); one label
// (a class index below num_class) and one optional weight per row.
Sums multiclass_log_loss(const CellBuffers& c, std::uint64_t num_class, std::uint64_t start,
                         std::uint64_t end);

// ---- whole inputs ---------------------------------------------------------------------

Sums distance_cells(Distance form, const CellBuffers& c);
Sums positive_cells(Positive form, const CellBuffers& c);
// Blocks only for a finite rho in (1, 2); otherwise the scalar routine throughout.
Sums tweedie_cells(double rho, const CellBuffers& c);
Sums log_loss_cells(const CellBuffers& c);
Sums classification_error_cells(const CellBuffers& c);
// Every row of the labels.
Sums multiclass_log_loss_rows(const CellBuffers& c, std::uint64_t num_class);

}  // namespace tervane::simd::eval
