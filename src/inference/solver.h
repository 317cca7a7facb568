#pragma once
// Ridge solvers of kernel-ridge inference: a factorisation of K + lambda I over the n
// training rows of a kernel, applied to many vectors at once.
//
// Exact: the dense Cholesky factor of K + lambda I (at most 8192 rows, 512 MiB).
// Nystrom: landmark rows L (m of them, or every row), a pivoted Cholesky R R^T of the
// landmark block that keeps its numerical rank r, features Phi = K[:, S] R^-T (n x r, S
// the r pivoted landmarks) with Phi Phi^T ~ K, and the Cholesky factor of
// M = Phi^T Phi + lambda I; (Phi Phi^T + lambda I)^-1 v = (v - Phi M^-1 Phi^T v) / lambda.
//
// Every parallel step writes its own rows or chunk results, combined in chunk order, so
// no bit depends on the thread count.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "inference/kernel.h"
#include "inference/linalg.h"
#include "parallel/parallel.h"

namespace tervane::inference {

// The caller's choice of solver.
struct KernelSolver {
  struct Exact {};
  struct Nystrom {
    std::uint64_t landmarks = 1;  // at least 1
    std::uint64_t seed = 0;
  };
  std::variant<Exact, Nystrom> choice;

  static KernelSolver exact() { return {Exact{}}; }
  static KernelSolver nystrom(std::uint64_t landmarks, std::uint64_t seed) {
    return {Nystrom{landmarks, seed}};
  }
};

// Largest system either form factors densely: the exact n x n matrix, the m x m landmark block.
inline constexpr std::uint64_t kMaxDenseRows = 8192;

struct RidgeSolver {
  enum class Form : std::uint8_t { Exact, Nystrom };

  Form form = Form::Exact;
  std::vector<double> factor;          // exact: n x n; Nystrom: r x r
  std::vector<double> feature_matrix;  // Nystrom: Phi, n x r
  std::vector<double> feature_sums;    // Nystrom: Phi^T 1
  std::uint64_t n_rows = 0;
  std::uint64_t rank = 0;

  template <Kernel K>
  static RidgeSolver build(const K& kernel, double lambda, const KernelSolver& choice);
  template <Kernel K>
  static RidgeSolver exact(const K& kernel, double lambda);
  template <Kernel K>
  static RidgeSolver nystrom(const K& kernel, double lambda, std::uint64_t landmarks,
                             std::uint64_t seed);

  // Replaces each whole vector of length n in `block` by (K~ + lambda I)^-1 v; entries
  // after the last whole vector stay. k (at least the number of whole vectors) is the
  // exact form's scratch width; lambda is read by the Nystrom form only.
  void solve_vectors(std::span<double> block, std::uint64_t k, double lambda) const;

  // ---- steps shared by the kernel templates ----
  // The exact solver of the dense kernel matrix: K + lambda I factored in place.
  static RidgeSolver exact_from_dense(std::vector<double> kernel, std::uint64_t n, double lambda);
  // The sorted landmark rows: all n rows when m >= n (no draw), else m rows of a shuffle
  // seeded with seed ^ 0x4E595354. Refuses more than kMaxDenseRows landmarks.
  static std::vector<std::uint64_t> landmark_rows(std::uint64_t n, std::uint64_t m, std::uint64_t seed);
  // Refuses an n x r feature matrix that cannot be allocated.
  static void check_feature_size(std::uint64_t n, std::uint64_t r);
  // The Nystrom solver from the cross block Q = K[:, S] (n x r, overwritten) and R.
  static RidgeSolver nystrom_from_cross(std::vector<double> cross, std::uint64_t n,
                                        const linalg::PivotedCholesky& landmark_factor,
                                        double lambda);
};

// ---- kernel templates ----

template <Kernel K>
RidgeSolver RidgeSolver::build(const K& kernel, double lambda, const KernelSolver& choice) {
  if (const auto* ny = std::get_if<KernelSolver::Nystrom>(&choice.choice))
    return nystrom(kernel, lambda, ny->landmarks, ny->seed);
  return exact(kernel, lambda);
}

template <Kernel K>
RidgeSolver RidgeSolver::exact(const K& kernel, double lambda) {
  const std::uint64_t n = kernel.n_rows();
  if (n > kMaxDenseRows) return exact_from_dense({}, n, lambda);  // refuses before allocating
  return exact_from_dense(dense(kernel), n, lambda);
}

template <Kernel K>
RidgeSolver RidgeSolver::nystrom(const K& kernel, double lambda, std::uint64_t landmarks,
                                 std::uint64_t seed) {
  const std::uint64_t n = kernel.n_rows();
  const std::vector<std::uint64_t> marks = landmark_rows(n, landmarks, seed);
  const std::uint64_t m = marks.size();

  // Landmark block W: row a holds k(L_a, L_b) for every landmark b.
  std::vector<double> w(m * m);
  parallel::parallel_for(0, m, 8, [&](std::size_t lo, std::size_t hi) {
    typename K::Scratch scratch = kernel.scratch();
    std::vector<double> row(n);
    for (std::size_t a = lo; a < hi; ++a) {
      std::fill(row.begin(), row.end(), 0.0);
      kernel.add_row(marks[a], scratch, row);
      for (std::uint64_t b = 0; b < m; ++b) w[a * m + b] = row[marks[b]];
    }
  });
  const linalg::PivotedCholesky pc = linalg::pivoted_cholesky(w, m);
  std::vector<double>().swap(w);
  const std::uint64_t r = pc.rank;
  check_feature_size(n, r);

  // Cross block Q (n x r): column u is the kernel row of landmark S_u; eight columns per
  // item so that each training row receives contiguous values.
  constexpr std::size_t kCols = 8;
  std::vector<double> q(n * r);
  parallel::parallel_for(0, (r + kCols - 1) / kCols, 1, [&](std::size_t lo, std::size_t hi) {
    typename K::Scratch scratch = kernel.scratch();
    std::vector<double> rows(kCols * n);
    for (std::size_t g = lo; g < hi; ++g) {
      const std::uint64_t u0 = g * kCols;
      const std::uint64_t width = std::min<std::uint64_t>(kCols, r - u0);
      std::fill(rows.begin(), rows.end(), 0.0);
      for (std::uint64_t c = 0; c < width; ++c)
        kernel.add_row(marks[pc.pivots[u0 + c]], scratch, std::span<double>(rows).subspan(c * n, n));
      for (std::uint64_t i = 0; i < n; ++i) {
        double* dst = q.data() + i * r + u0;
        for (std::uint64_t c = 0; c < width; ++c) dst[c] = rows[c * n + i];
      }
    }
  });
  return nystrom_from_cross(std::move(q), n, pc, lambda);
}

}  // namespace tervane::inference
