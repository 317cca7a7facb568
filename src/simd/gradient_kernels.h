#pragma once
// Block kernels of the squared-error, logistic and log-link gradients. Each runs four cells at a time
// through the vector exponential when every exponent argument of the block lies within
// [-80, 80], and otherwise (and for inputs under kMinBlockCells cells and the cells after the
// last whole block) through its scalar routine with the library expf. Which route a cell
// takes depends only on its position from the start of the call.
//
// A call covers n = preds.size() cells; labels, out and the weights when present must hold
// at least n values, one weight per cell, else it panics. Absent weights count as 1.
#include <cstddef>

#include "simd/buffers.h"
#include "simd/isa.h"

namespace tervane::simd {

// Squared-error cells; the weight of a row labelled exactly 1 is scaled by
// scale_pos_weight. No exponential, so every route gives the scalar formula's bits.
void squared_error_cells(const CellBuffers& c, float scale_pos_weight, Isa isa = best_isa());
// Logistic cells; the weight of a row labelled exactly 1 is scaled by scale_pos_weight.
void logistic_cells(const CellBuffers& c, float scale_pos_weight, Isa isa = best_isa());
// Poisson cells; the hessian's exponent is raised by max_delta_step.
void poisson_cells(const CellBuffers& c, float max_delta_step, Isa isa = best_isa());
// Gamma cells; the weight of a row labelled exactly 1 is scaled by scale_pos_weight.
void gamma_cells(const CellBuffers& c, float scale_pos_weight, Isa isa = best_isa());
// Tweedie cells at variance power rho.
void tweedie_cells(const CellBuffers& c, float rho, Isa isa = best_isa());

// The scalar routines over cells [start, end).
void squared_error_gradient(const CellBuffers& c, float scale_pos_weight, std::size_t start,
                            std::size_t end);
void logistic_gradient(const CellBuffers& c, float scale_pos_weight, std::size_t start,
                       std::size_t end);
void poisson_gradient(const CellBuffers& c, float max_delta_step, std::size_t start,
                      std::size_t end);
void gamma_gradient(const CellBuffers& c, float scale_pos_weight, std::size_t start,
                    std::size_t end);
void tweedie_gradient(const CellBuffers& c, float rho, std::size_t start, std::size_t end);

}  // namespace tervane::simd
