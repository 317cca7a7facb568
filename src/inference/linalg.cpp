#include "inference/linalg.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>
#include <utility>

#include "panic.h"
#include "parallel/parallel.h"
#include "simd/f64_lanes.h"
#include "simd/lanes.h"

namespace tervane::inference::linalg {
namespace {

constexpr std::size_t kPanel = 64;
// Rows per parallel task: at least 16 for the panel solve, 8 for the trailing update
// (an even count: its tiles take rows in pairs) and 64 for the pivoted column step.
constexpr std::size_t kPanelSolveRows = 16;
constexpr std::size_t kTrailingRows = 16;
constexpr std::size_t kPivotRows = 64;
// Panels whose products the trailing update applies in one pass over the matrix.
constexpr std::size_t kGroupPanels = 4;
// Packed rows a trailing-update task reuses from cache (32 KiB).
constexpr std::size_t kTrailingBlock = 16;
// Triangular solves: rows per block, and rows above a block taken per pass.
constexpr std::size_t kSolveBlock = 64;
constexpr std::size_t kSolveSpan = 256;
// Zero rows after the packed panel, read by the trailing update's edge tiles.
constexpr std::size_t kPanelPad = 4;

// The kernels see four float64 lanes through Ln: load, store, set1, zero, add, sub, mul,
// div, any_zero (of four values in memory) and the lane combinations of the inner product.
namespace scalar_path {

struct Ln {
  using V = simd::lanes::F64x4;
  static V load(const double* p) { return V{p[0], p[1], p[2], p[3]}; }
  static void store(double* p, V v) {
    for (int i = 0; i < 4; ++i) p[i] = v[i];
  }
  static V zero() { return simd::lanes::splat(0.0); }
  static V set1(double x) { return simd::lanes::splat(x); }
  static V add(V a, V b) { return a + b; }
  static V sub(V a, V b) { return a - b; }
  static V mul(V a, V b) { return a * b; }
  static V div(V a, V b) { return a / b; }
  static bool any_zero(const double* p) {
    return p[0] == 0.0 || p[1] == 0.0 || p[2] == 0.0 || p[3] == 0.0;
  }
  static double combine(V a) { return (a[0] + a[1]) + (a[2] + a[3]); }
  // The combined lanes of four accumulators, one per lane of the result.
  static V combine4(V a, V b, V c, V d) { return V{combine(a), combine(b), combine(c), combine(d)}; }
};

constexpr bool kWideColumns = false;
struct WideCols;

#include "inference/linalg_kernels.inc"

}  // namespace scalar_path

#if defined(__x86_64__)
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif
namespace avx2_path {

struct Ln : simd::lanes::D4 {
  using V = simd::lanes::D4::T;
  static bool any_zero(const double* p) { return mask(eq(load(p), zero())) != 0; }
  static double combine(V a) {
    const __m128d s = _mm_hadd_pd(_mm256_castpd256_pd128(a), _mm256_extractf128_pd(a, 1));
    return _mm_cvtsd_f64(s) + _mm_cvtsd_f64(_mm_unpackhi_pd(s, s));
  }
  static V combine4(V a, V b, V c, V d) {
    const V ab = _mm256_hadd_pd(a, b);  // a0+a1, b0+b1, a2+a3, b2+b3
    const V cd = _mm256_hadd_pd(c, d);
    return add(_mm256_permute2f128_pd(ab, cd, 0x20), _mm256_permute2f128_pd(ab, cd, 0x31));
  }
};

constexpr bool kWideColumns = false;
struct WideCols;

#include "inference/linalg_kernels.inc"

}  // namespace avx2_path
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

// The same kernels with eight columns per register in the triangular solves; the inner
// products keep their four lanes.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx2,fma")
#endif
namespace avx512_path {

using avx2_path::Ln;

constexpr bool kWideColumns = true;
struct WideCols {
  using T = __m512d;
  static constexpr std::size_t kWidth = 8;
  static T load(const double* p) { return _mm512_loadu_pd(p); }
  static void store(double* p, T v) { _mm512_storeu_pd(p, v); }
  static T set1(double v) { return _mm512_set1_pd(v); }
  static T sub(T a, T b) { return _mm512_sub_pd(a, b); }
  static T mul(T a, T b) { return _mm512_mul_pd(a, b); }
  static T div(T a, T b) { return _mm512_div_pd(a, b); }
};

#include "inference/linalg_kernels.inc"

}  // namespace avx512_path
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
using VectorKernels = avx2_path::Kernels;
using WideKernels = avx512_path::Kernels;
#else
using VectorKernels = scalar_path::Kernels;
using WideKernels = scalar_path::Kernels;
#endif

using ScalarKernels = scalar_path::Kernels;

bool vector_path(simd::Isa isa) {
  switch (isa) {
    case simd::Isa::Baseline:
      return false;
    case simd::Isa::Avx2Fma:
      return simd::supports(simd::Isa::Avx2Fma);
  }
  return false;
}

bool wide_path(simd::Isa isa, SolveLanes lanes) {
  switch (lanes) {
    case SolveLanes::Widest:
#if defined(__x86_64__)
      return vector_path(isa) && __builtin_cpu_supports("avx512f");
#else
      return false;
#endif
    case SolveLanes::Four:
      return false;
  }
  return false;
}

// True when an n x n matrix fits in a slice of `size` values.
bool holds_square(std::size_t size, std::size_t n) { return n == 0 || size / n >= n; }

// Panels go in groups of kGroupPanels: within a group each panel is first brought up to
// date with the group's earlier panels, and the rest of the matrix takes the whole
// group's products in one pass, one panel after another. Every entry still subtracts
// panel 0's product, then panel 1's, and so on, exactly as panel-by-panel updates would,
// while the matrix streams through memory once per group instead of once per panel.
template <class K>
CholeskyResult cholesky(double* a, std::size_t n) {
  constexpr std::size_t kGroup = kGroupPanels * kPanel;
  std::vector<double> d(kPanel * kPanel, 0.0);
  std::vector<double> x;
  for (std::size_t b0 = 0; b0 < n; b0 += kGroup) {
    const std::size_t b1 = std::min(b0 + kGroup, n);
    // Packed rows start below the group's first panel; four zero rows end them.
    typename K::Packed packed{nullptr, b0 + kPanel, kGroup, 0};
    if (packed.first < n) {
      const std::size_t rows = n - packed.first + kPanelPad;
      if (x.empty()) x.resize(rows * kGroup);
      std::fill_n(x.data() + (n - packed.first) * kGroup, kPanelPad * kGroup, 0.0);
      packed.x = x.data();
    }
    for (std::size_t k0 = b0; k0 < b1; k0 += kPanel) {
      const std::size_t k1 = std::min(k0 + kPanel, n);
      if (packed.panels > 0) {
        parallel::parallel_for(k0, n, kTrailingRows, [&](std::size_t lo, std::size_t hi) {
          K::update_rows(a, n, packed, k0, k1, lo, hi);
        });
      }
      if (!K::diagonal_block(a, n, k0, k1)) return CholeskyResult::Failed;
      if (k1 == n) return CholeskyResult::Succeeded;
      for (std::size_t i = 0; i < kPanel; ++i)
        std::copy_n(a + (k0 + i) * n + k0, i + 1, d.data() + i * kPanel);
      double* slot = x.data() + packed.panels * kPanel;
      parallel::parallel_for(k1, n, kPanelSolveRows, [&](std::size_t lo, std::size_t hi) {
        K::panel_rows(a, n, k0, d.data(), lo, hi, slot + (lo - packed.first) * kGroup, kGroup);
      });
      ++packed.panels;
    }
    parallel::parallel_for(b1, n, kTrailingRows, [&](std::size_t lo, std::size_t hi) {
      K::update_rows(a, n, packed, b1, n, lo, hi);
    });
  }
  return CholeskyResult::Succeeded;
}

template <class K>
PivotedCholesky pivoted(const double* k, std::size_t m) {
  std::vector<double> d(m);
  double largest = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    d[i] = k[i * m + i];
    if (std::isfinite(d[i]) && d[i] > largest) largest = d[i];
  }
  const double tolerance = 1e-10 * largest;
  std::vector<std::size_t> perm(m);
  std::iota(perm.begin(), perm.end(), std::size_t{0});
  std::vector<double> l(m * m, 0.0);
  std::size_t rank = 0;
  for (std::size_t s = 0; s < m; ++s) {
    std::size_t best = m;
    for (std::size_t j = s; j < m; ++j) {
      const double v = d[perm[j]];
      if (std::isfinite(v) && v > tolerance && (best == m || v > d[perm[best]])) best = j;
    }
    if (best == m) break;
    std::swap(perm[s], perm[best]);
    std::swap_ranges(l.data() + s * m, l.data() + s * m + s, l.data() + best * m);
    l[s * m + s] = std::sqrt(d[perm[s]]);
    parallel::parallel_for(s + 1, m, kPivotRows, [&](std::size_t lo, std::size_t hi) {
      K::pivot_column_rows(l.data(), k, perm.data(), m, s, lo, hi);
    });
    for (std::size_t i = s + 1; i < m; ++i) d[perm[i]] -= l[i * m + s] * l[i * m + s];
    rank = s + 1;
  }
  PivotedCholesky out;
  out.rank = rank;
  out.pivots.assign(perm.begin(), perm.begin() + static_cast<std::ptrdiff_t>(rank));
  out.factor.assign(rank * rank, 0.0);
  for (std::size_t i = 0; i < rank; ++i)
    std::copy_n(l.data() + i * m, i + 1, out.factor.data() + i * rank);
  return out;
}

}  // namespace

CholeskyResult cholesky_in_place(std::span<double> a, std::size_t n, simd::Isa isa) {
  TERVANE_CHECK(holds_square(a.size(), n), "cholesky_in_place: matrix shorter than n x n");
  return vector_path(isa) ? cholesky<VectorKernels>(a.data(), n)
                          : cholesky<ScalarKernels>(a.data(), n);
}

PivotedCholesky pivoted_cholesky(std::span<const double> k, std::size_t m, simd::Isa isa) {
  TERVANE_CHECK(holds_square(k.size(), m), "pivoted_cholesky: matrix shorter than m x m");
  return vector_path(isa) ? pivoted<VectorKernels>(k.data(), m)
                          : pivoted<ScalarKernels>(k.data(), m);
}

void forward_solve(std::span<const double> l, std::size_t n, std::span<double> b,
                   std::size_t q, simd::Isa isa,
                   SolveLanes lanes) {
  TERVANE_CHECK(holds_square(l.size(), n), "forward_solve: factor shorter than n x n");
  if (n == 0 || q == 0) return;
  TERVANE_CHECK(b.size() / q >= n, "forward_solve: block shorter than n x q");
  if (wide_path(isa, lanes)) {
    WideKernels::forward(l.data(), n, b.data(), q);
  } else if (vector_path(isa)) {
    VectorKernels::forward(l.data(), n, b.data(), q);
  } else {
    ScalarKernels::forward(l.data(), n, b.data(), q);
  }
}

void backward_solve(std::span<const double> l, std::size_t n, std::span<double> b,
                    std::size_t q, simd::Isa isa,
                    SolveLanes lanes) {
  TERVANE_CHECK(holds_square(l.size(), n), "backward_solve: factor shorter than n x n");
  if (n == 0 || q == 0) return;
  TERVANE_CHECK(b.size() / q >= n, "backward_solve: block shorter than n x q");
  if (wide_path(isa, lanes)) {
    WideKernels::backward(l.data(), n, b.data(), q);
  } else if (vector_path(isa)) {
    VectorKernels::backward(l.data(), n, b.data(), q);
  } else {
    ScalarKernels::backward(l.data(), n, b.data(), q);
  }
}

double dot(std::span<const double> x, std::span<const double> y, simd::Isa isa) {
  TERVANE_CHECK(x.size() == y.size(), "dot: slices of different lengths");
  return vector_path(isa) ? VectorKernels::dot(x.data(), y.data(), x.size())
                          : ScalarKernels::dot(x.data(), y.data(), x.size());
}

}  // namespace tervane::inference::linalg
