/*
 * Builds and applies the two ridge solvers for K + lambda I. The exact form adds lambda to the
 * diagonal of the dense kernel and Cholesky-factors it. The Nystrom form turns the landmark cross
 * block into features Phi with a forward solve against the landmark factor. It then sums Phi^T Phi
 * and Phi^T 1 over fixed row chunks, in chunk order, and factors M = Phi^T Phi + lambda I.
 * solve_vectors then applies whichever factor was stored to every whole vector of a block.
 */
#include "inference/solver.h"

#include <cmath>
#include <numeric>

#include <unistd.h>

#include <fmt/format.h>

#include "error.h"
#include "inference/dense_kernels.h"
#include "panic.h"
#include "rng.h"

namespace tervane::inference {
namespace {

// XORed into the caller's seed before seeding the landmark shuffle in landmark_rows.
constexpr std::uint64_t kLandmarkTag = 0x4E595354;
// Rows of Phi per Gram chunk; up to kGramWave chunks (within kGramBytes) are computed at
// once, then added in chunk order.
constexpr std::size_t kGramChunk = 1024;
constexpr std::size_t kGramWave = 16;
// Caps the chunk Gram matrices held at once: per_wave = 512 MiB / (r*r*8), clamped to [1, 16]. For
// example, r = 2048 gives 32 MiB per matrix and 16 chunks, r = 4096 gives 4, and r = 8192 gives 1.
constexpr std::size_t kGramBytes = std::size_t{512} << 20;  // chunk matrices held at once
// Feature rows solved together as the columns of one block.
constexpr std::size_t kFeatureRows = 128;

// Shared by both forms whenever the Cholesky factorisation reports failure.
TervaneError not_positive_definite() {
  return TervaneError::invalid_parameter("solver",
                                         "the kernel ridge system is not numerically positive definite");
}

std::uint64_t physical_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  // When the size cannot be read, or pages * page overflows, the limit becomes UINT64_MAX, so
  // check_feature_size then refuses only an overflowing n * r * 8.
  if (pages <= 0 || page <= 0) return UINT64_MAX;
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page), &bytes))
    return UINT64_MAX;
  return bytes;
}

bool all_finite(const double* x, std::size_t len) {
  // Scans every entry without stopping early; any infinity or NaN makes the result false.
  bool ok = true;
  for (std::size_t i = 0; i < len; ++i) ok &= std::isfinite(x[i]);
  return ok;
}

// The Gram chunk entry by entry, skipping zero x_p[i]: for rows holding an infinity or NaN,
// where a skipped product would not have been zero.
void gram_rows_literal(const double* x, std::size_t rows, std::size_t r, double* g, double* s) {
  for (std::size_t p = 0; p < rows; ++p) {
    const double* xp = x + p * r;
    // The column sums take every entry, zeros included; only the products are skipped.
    for (std::size_t c = 0; c < r; ++c) s[c] = s[c] + xp[c];
    for (std::size_t i = 0; i < r; ++i) {
      if (xp[i] == 0.0) continue;
      double* gi = g + i * r;
      // Only the lower triangle j <= i is written, which is the part that nystrom_from_cross adds
      // into m.
      for (std::size_t j = 0; j <= i; ++j) gi[j] = gi[j] + xp[i] * xp[j];
    }
  }
}

}  // namespace

RidgeSolver RidgeSolver::exact_from_dense(std::vector<double> kernel, std::uint64_t n, double lambda) {
  // The row limit is checked before the size check, so the exact template can pass an empty kernel
  // for an oversized n and still get this message.
  if (n > kMaxDenseRows) {
    throw TervaneError::invalid_parameter(
        "solver", fmt::format("the exact solver factors at most {} rows, got {}; use `KernelSolver::Nystrom`",
                              kMaxDenseRows, n));
  }
  TERVANE_CHECK(kernel.size() == n * n, "exact solver: kernel matrix is not n x n");
  // The kernel is row-major n x n, so i * n + i is the diagonal. The factor then overwrites the
  // same storage.
  for (std::uint64_t i = 0; i < n; ++i) kernel[i * n + i] += lambda;
  if (linalg::cholesky_in_place(kernel, n) == linalg::CholeskyResult::Failed) throw not_positive_definite();
  RidgeSolver out;
  out.form = Form::Exact;
  out.factor = std::move(kernel);
  out.n_rows = n;
  return out;
}

std::vector<std::uint64_t> RidgeSolver::landmark_rows(std::uint64_t n, std::uint64_t m, std::uint64_t seed) {
  // A request of m >= n keeps n rows, so the limit applies to min(m, n).
  const std::uint64_t kept = std::min(m, n);
  if (kept > kMaxDenseRows) {
    throw TervaneError::invalid_parameter(
        "solver", fmt::format("the Nyström solver takes at most {} landmarks, got {}", kMaxDenseRows, kept));
  }
  std::vector<std::uint64_t> rows(n);
  std::iota(rows.begin(), rows.end(), std::uint64_t{0});
  // Returns rows 0..n-1 in order without touching the random generator.
  if (m >= n) return rows;
  Rng rng(seed ^ kLandmarkTag);
  rng.shuffle(rows);
  rows.resize(m);
  // For n = 100 and m = 10, the ten rows left after the shuffle are returned in ascending order.
  std::sort(rows.begin(), rows.end());
  return rows;
}

void RidgeSolver::check_feature_size(std::uint64_t n, std::uint64_t r) {
  std::uint64_t bytes = 0;
  // Feature bytes are n * r * 8. For example, n = 1,000,000 and r = 1000 need 8e9 bytes, and
  // overflow of either product is refused like a size above memory.
  const bool overflow = __builtin_mul_overflow(n, r, &bytes) || __builtin_mul_overflow(bytes, 8, &bytes);
  const std::uint64_t memory = physical_memory();
  if (overflow || bytes > memory) {
    throw TervaneError::invalid_parameter(
        "solver", fmt::format("the Nyström features of {} rows and {} landmarks need more than this "
                              "machine's {} bytes of memory; use fewer landmarks",
                              n, r, memory));
  }
}

RidgeSolver RidgeSolver::nystrom_from_cross(std::vector<double> cross, std::uint64_t n,
                                            const linalg::PivotedCholesky& landmark_factor,
                                            double lambda) {
  const std::uint64_t r = landmark_factor.rank;
  TERVANE_CHECK(cross.size() == n * r, "Nystrom solver: cross block is not n x r");

  // Phi = Q R^-T: every row z solves R z = (row of Q); rows go in blocks as the columns
  // of one forward solve, which gives each column the bits of a solve on its own.
  parallel::parallel_for(0, n, kFeatureRows, [&](std::size_t lo, std::size_t hi) {
    // Each item covers at most kFeatureRows = 128 training rows.
    const std::size_t b = hi - lo;
    // Transposes the b rows into an r x b matrix whose column i is training row lo + i, the layout
    // forward_solve takes for b right-hand sides.
    std::vector<double> block(r * b);
    for (std::size_t i = 0; i < b; ++i)
      for (std::uint64_t c = 0; c < r; ++c) block[c * b + i] = cross[(lo + i) * r + c];
    linalg::forward_solve(landmark_factor.factor, r, block, b);
    for (std::size_t i = 0; i < b; ++i)
      for (std::uint64_t c = 0; c < r; ++c) cross[(lo + i) * r + c] = block[c * b + i];
  });

  // M = Phi^T Phi + lambda I and Phi^T 1 from 1024-row chunks added in chunk order.
  std::vector<double> m(r * r, 0.0);
  std::vector<double> sums(r, 0.0);
  // Rounds up. For example, n = 2500 gives 3 chunks of 1024, 1024 and 452 rows.
  const std::size_t chunks = (n + kGramChunk - 1) / kGramChunk;
  const std::size_t per_wave =
      std::clamp<std::size_t>(kGramBytes / std::max<std::size_t>(r * r * sizeof(double), 1), 1, kGramWave);
  // These buffers are reused across waves and reset per chunk, so at most per_wave Gram matrices
  // exist at once.
  std::vector<std::vector<double>> grams(std::min(chunks, per_wave));
  std::vector<std::vector<double>> partial_sums(grams.size());
  for (std::size_t c0 = 0; c0 < chunks; c0 += per_wave) {
    const std::size_t wave = std::min(per_wave, chunks - c0);
    parallel::parallel_for(0, wave, 1, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t w = lo; w < hi; ++w) {
        const std::size_t first = (c0 + w) * kGramChunk;
        const std::size_t rows = std::min<std::size_t>(kGramChunk, n - first);
        grams[w].assign(r * r, 0.0);
        partial_sums[w].assign(r, 0.0);
        const double* x = cross.data() + first * r;
        // The fast kernel is used only on all-finite chunks; otherwise the entry-by-entry path is
        // taken.
        if (all_finite(x, rows * r)) {
          kernels::gram_rows(x, rows, r, grams[w].data(), partial_sums[w].data());
        } else {
          gram_rows_literal(x, rows, r, grams[w].data(), partial_sums[w].data());
        }
      }
    });
    // Adds chunk results in w order after the parallel step ends, and waves run in c0 order, so m
    // and sums get the same additions in the same order for any thread count.
    for (std::size_t w = 0; w < wave; ++w) {
      for (std::uint64_t i = 0; i < r; ++i)
        for (std::uint64_t j = 0; j <= i; ++j) m[i * r + j] += grams[w][i * r + j];
      for (std::uint64_t c = 0; c < r; ++c) sums[c] += partial_sums[w][c];
    }
  }
  // lambda is added once after all chunks, not per chunk.
  for (std::uint64_t i = 0; i < r; ++i) m[i * r + i] += lambda;
  if (linalg::cholesky_in_place(m, r) == linalg::CholeskyResult::Failed) throw not_positive_definite();

  RidgeSolver out;
  out.form = Form::Nystrom;
  out.factor = std::move(m);
  out.feature_matrix = std::move(cross);
  // Phi^T 1 is only stored here; solve_vectors does not read it.
  out.feature_sums = std::move(sums);
  out.n_rows = n;
  out.rank = r;
  return out;
}

void RidgeSolver::solve_vectors(std::span<double> block, std::uint64_t k, double lambda) const {
  if (block.empty()) return;
  const std::uint64_t n = n_rows;
  TERVANE_CHECK(n > 0, "solve_vectors: solver over no rows");
  // Integer division drops a trailing partial vector, which keeps its values.
  const std::uint64_t whole = block.size() / n;
  switch (form) {
    case Form::Exact: {
      TERVANE_CHECK(k >= whole, "solve_vectors: fewer columns than vectors");
      if (k == 0) return;
      // Vector v becomes column v of an n x k matrix. Columns from whole to k - 1 stay zero, which
      // is why k must be at least whole.
      std::vector<double> s(n * k, 0.0);
      for (std::uint64_t v = 0; v < whole; ++v)
        for (std::uint64_t i = 0; i < n; ++i) s[i * k + v] = block[v * n + i];
      linalg::forward_solve(factor, n, s, k);
      // The forward then backward solve against the stored factor gives (K + lambda I)^-1 for
      // every column at once.
      linalg::backward_solve(factor, n, s, k);
      for (std::uint64_t v = 0; v < whole; ++v)
        for (std::uint64_t i = 0; i < n; ++i) block[v * n + i] = s[i * k + v];
      return;
    }
    case Form::Nystrom: {
      const std::uint64_t r = rank;
      std::vector<double> u(r);
      for (std::uint64_t v = 0; v < whole; ++v) {
        double* x = block.data() + v * n;
        std::fill(u.begin(), u.end(), 0.0);
        for (std::uint64_t i = 0; i < n; ++i) {
          // Accumulates u = Phi^T x row by row, skipping rows whose entry is zero.
          if (x[i] != 0.0) kernels::axpy(x[i], feature_matrix.data() + i * r, u.data(), r);
        }
        linalg::forward_solve(factor, r, u, 1);
        linalg::backward_solve(factor, r, u, 1);
        // Each x[i] is read before it is overwritten, and u no longer depends on x, so the update
        // can run in place.
        for (std::uint64_t i = 0; i < n; ++i) {
          const double d = linalg::dot(std::span<const double>(feature_matrix).subspan(i * r, r), u);
          x[i] = (x[i] - d) / lambda;
        }
      }
      return;
    }
  }
}

}  // namespace tervane::inference
