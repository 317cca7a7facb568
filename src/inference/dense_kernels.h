#pragma once
// Vector loops of the ridge solvers and weight norms, compiled for the baseline and for
// AVX2 with the same bits (separate multiplies and adds), chosen by the running CPU.
#include <cstddef>

namespace tervane::inference::kernels {

// y[c] += a * x[c] for c < len.
void axpy(double a, const double* x, double* y, std::size_t len);

// Accumulates rows [0, rows) of x (row length r, all finite) into s (s += x_p) and into
// the lower triangle of the r x r matrix g (g[i][0..i] += x_p[i] x_p[0..i]), row by row.
void gram_rows(const double* x, std::size_t rows, std::size_t r, double* g, double* s);

// p[q] += k[q][j] z[j] over the training rows j in order, skipping zero k[q][j]: Z^T k_q
// for b kernel rows (k: b x n, z: n x r, p: b x r).
void project_rows(const double* k, std::size_t b, std::size_t n, const double* z, std::size_t r,
                  double* p);

}  // namespace tervane::inference::kernels
