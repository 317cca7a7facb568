#pragma once
// Dense float64 linear algebra under kernel-ridge inference: a blocked Cholesky
// factorisation, a pivoted Cholesky that stops at the numerical rank, the two triangular
// solves and the inner product they are built on. No BLAS: every result is fixed to the
// bit by the operation order below, on every thread count, with or without AVX2.
//
// Matrices are plain row-major slices with full storage: entry (i, j) of an n-column
// matrix sits at i * n + j. A Cholesky factor L lives in the lower triangle, diagonal
// included; no routine here reads a strict upper triangle.
//
// Inner products follow one order everywhere: element e of the first 4 * floor(len / 4)
// goes to lane e mod 4 (lanes start at +0.0, products and sums rounded separately, no
// fused multiply-add), the lanes combine as (l0 + l1) + (l2 + l3), and the remaining
// elements, summed in order from +0.0, are added last. The AVX2 path holds the four lanes
// in one register; the scalar path gives the same bits. The triangular solves, whose
// columns are independent, take eight columns per register where the processor has
// AVX-512, again with the same bits.
//
// The parallel steps run on the pool the caller runs on (parallel/parallel.h); each task
// writes only its own rows, so the thread count never changes a bit.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "simd/isa.h"

namespace tervane::inference::linalg {

enum class CholeskyResult {
  Succeeded,
  Failed,  // a pivot was not positive and finite; the matrix is partly overwritten
};

// Factors the symmetric n x n matrix a (lower triangle read) into L with L L^T = a, in
// place, over panels of 64 columns. A pivot must be positive and finite (a positive
// subnormal passes); the first one that is not stops the factorisation with Failed. The
// strict upper triangle keeps whatever it held. n = 0 succeeds.
[[nodiscard]] CholeskyResult cholesky_in_place(std::span<double> a, std::size_t n,
                                               simd::Isa isa = simd::best_isa());

// Columns per vector in the triangular solves on the vector path: Widest takes eight
// where the processor has AVX-512, Four keeps them at the AVX2 width. The bits agree.
enum class SolveLanes : std::uint8_t { Widest, Four };

// Partial Cholesky of the symmetric m x m matrix k with diagonal pivoting: pivots[u] is
// the row of k taken at step u, and factor (rank x rank, row-major, zero above the
// diagonal) satisfies factor factor^T = k[pivots, pivots].
struct PivotedCholesky {
  std::vector<std::size_t> pivots;
  std::vector<double> factor;
  std::size_t rank = 0;
};

// Never fails: pivoting stops once no remaining diagonal entry is finite and above
// 1e-10 times the largest finite diagonal entry of k (the tolerance is fixed before the
// first step). The largest qualifying entry wins, the first of equals. k is only read.
PivotedCholesky pivoted_cholesky(std::span<const double> k, std::size_t m,
                                 simd::Isa isa = simd::best_isa());

// Solves L Y = B in place: l is an n x n factor (lower triangle read), b an n x q
// row-major block (one right-hand side per column). Row i subtracts L[i][c] * row c for
// every c < i in ascending order, skipping factor entries equal to 0, then divides by
// L[i][i]. A column's bits do not depend on q or on the other columns, so solving rows
// one at a time or as the columns of one block gives the same result.
void forward_solve(std::span<const double> l, std::size_t n, std::span<double> b,
                   std::size_t q, simd::Isa isa = simd::best_isa(),
                   SolveLanes lanes = SolveLanes::Widest);

// Solves L^T X = B in place, same arguments: for row r from n - 1 down, row r is divided
// by L[r][r], then L[r][c] * row r is subtracted from row c for every c < r with
// L[r][c] != 0. Only row r of L is read at step r.
void backward_solve(std::span<const double> l, std::size_t n, std::span<double> b,
                    std::size_t q, simd::Isa isa = simd::best_isa(),
                    SolveLanes lanes = SolveLanes::Widest);

// The inner product of two slices of equal length, in the order above.
double dot(std::span<const double> x, std::span<const double> y,
           simd::Isa isa = simd::best_isa());

}  // namespace tervane::inference::linalg
