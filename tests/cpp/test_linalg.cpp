// Dense Cholesky factorisations, triangular solves and the inner product under them:
// bit for bit against the operation order written out plainly, on both instruction sets
// and on 1 and 8 threads; close to an unblocked factor; the pivot and failure rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "inference/linalg.h"
#include "panic.h"
#include "simd/isa.h"

#include "pool_testing.h"

namespace tervane::inference::linalg {
namespace {

using simd::Isa;
using ::tervane::testing::pool_of;

// Quiet NaN and infinity, used as pivots that must fail and as right-hand-side values that a
// skipped zero factor entry must keep from spreading.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Stored above the diagonal of every ridge_system matrix. plain_cholesky reads and writes only the
// lower triangle, so a bit-for-bit match with it shows the tested factorisation left this value
// alone.
constexpr double kUpperSentinel = 1234.5;

// Compares raw bytes, so -0.0 against 0.0, or any NaN, counts as a difference, unlike ==. Spans of
// different length never match.
bool same_bits(std::span<const double> a, std::span<const double> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size_bytes()) == 0;
}

// Baseline is always tested; the AVX2/FMA path is added only when the running CPU supports it, so
// the loops below cover every path this machine can take.
std::vector<Isa> isas() {
  std::vector<Isa> out{Isa::Baseline};
  if (simd::supports(Isa::Avx2Fma)) out.push_back(Isa::Avx2Fma);
  return out;
}

// ---- the arithmetic written out plainly ----

double plain_dot(const double* x, const double* y, std::size_t len) {
  // Element e goes to lane e % 4 over the largest multiple of 4, and the remaining 0 to 3 products
  // go to a separate tail. The lanes are added pairwise before the tail. For len 6 the lanes take
  // elements 0 to 3 and the tail takes 4 and 5. Every tested path must reproduce this exact
  // rounding order.
  double lane[4] = {0.0, 0.0, 0.0, 0.0};
  const std::size_t body = len / 4 * 4;
  for (std::size_t e = 0; e < body; ++e) lane[e % 4] = lane[e % 4] + x[e] * y[e];
  double tail = 0.0;
  for (std::size_t e = body; e < len; ++e) tail = tail + x[e] * y[e];
  return ((lane[0] + lane[1]) + (lane[2] + lane[3])) + tail;
}

// The 64-column panel scheme without tasks, tiles or packing.
CholeskyResult plain_cholesky(std::vector<double>& a, std::size_t n) {
  auto at = [&](std::size_t i, std::size_t j) -> double& { return a[i * n + j]; };
  // Columns are handled in panels [k0, k1) of 64. For n 65 the first panel is 0 to 63 and the
  // second holds only column 64.
  for (std::size_t k0 = 0; k0 < n; k0 += 64) {
    const std::size_t k1 = std::min(k0 + 64, n);
    for (std::size_t j = k0; j < k1; ++j) {
      // The dot covers only this panel's columns k0 to j - 1; contributions from earlier panels
      // were already subtracted by their trailing update below.
      const double d = at(j, j) - plain_dot(&at(j, k0), &at(j, k0), j - k0);
      // !(d > 0) rejects zero, negative and NaN pivots, and isinf rejects +inf. The early return
      // leaves earlier panels already written, which FailsInTheSecondPanelAfterTheFirstWasWritten
      // relies on.
      if (!(d > 0.0) || std::isinf(d)) return CholeskyResult::Failed;
      at(j, j) = std::sqrt(d);
      for (std::size_t i = j + 1; i < k1; ++i)
        at(i, j) = (at(i, j) - plain_dot(&at(i, k0), &at(j, k0), j - k0)) / at(j, j);
    }
    // Rows below the panel are solved against its finished diagonal block column by column, so
    // at(r, i) uses the at(r, k0..i-1) values just computed.
    for (std::size_t r = k1; r < n; ++r)
      for (std::size_t i = k0; i < k1; ++i)
        at(r, i) = (at(r, i) - plain_dot(&at(r, k0), &at(i, k0), i - k0)) / at(i, i);
    // Trailing update: each lower-triangle entry right of the panel loses the full panel-width
    // dot, so the next panel starts from fully updated values.
    for (std::size_t r = k1; r < n; ++r)
      for (std::size_t c = k1; c <= r; ++c) at(r, c) -= plain_dot(&at(r, k0), &at(c, k0), k1 - k0);
  }
  return CholeskyResult::Succeeded;
}

// Greedy diagonal pivoting. d holds each original index's residual diagonal, perm maps positions
// to original indices, and l is an m by m lower factor in position order.
PivotedCholesky plain_pivoted(const std::vector<double>& k, std::size_t m) {
  std::vector<double> d(m), l(m * m, 0.0);
  std::vector<std::size_t> perm(m);
  double largest = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    perm[i] = i;
    d[i] = k[i * m + i];
    // Only finite diagonals count toward largest, which starts at 0, so a diagonal with no
    // positive finite entry gives a tolerance of 0.
    if (std::isfinite(d[i]) && d[i] > largest) largest = d[i];
  }
  // A residual must exceed this strictly to be picked; with largest 0 any positive residual
  // qualifies.
  const double tol = 1e-10 * largest;
  std::size_t r = 0;
  for (; r < m; ++r) {
    std::size_t best = m;
    for (std::size_t j = r; j < m; ++j) {
      const double v = d[perm[j]];
      // Strict > keeps the lowest position among equal residuals, and non-finite residuals are
      // never picked. For diagonal 1, 3, 3, position 0 is taken first and position 1 replaces it
      // with 3. Position 2's equal 3 does not replace it, so pivot 1 comes first.
      if (std::isfinite(v) && v > tol && (best == m || v > d[perm[best]])) best = j;
    }
    // No residual above tol is left, so r is the rank.
    if (best == m) break;
    std::swap(perm[r], perm[best]);
    // The already computed columns 0 to r - 1 of the two rows move with their pivots, so each row
    // of l stays tied to its position.
    for (std::size_t c = 0; c < r; ++c) std::swap(l[r * m + c], l[best * m + c]);
    l[r * m + r] = std::sqrt(d[perm[r]]);
    for (std::size_t j = r + 1; j < m; ++j)
      l[j * m + r] = (k[perm[j] * m + perm[r]] - plain_dot(&l[j * m], &l[r * m], r)) / l[r * m + r];
    // Residuals of the remaining positions shrink by the square of their new entry.
    for (std::size_t j = r + 1; j < m; ++j) d[perm[j]] -= l[j * m + r] * l[j * m + r];
  }
  PivotedCholesky out;
  out.rank = r;
  out.pivots.assign(perm.begin(), perm.begin() + static_cast<std::ptrdiff_t>(r));
  // The leading r by r lower triangle is copied into a row-major r * r block with zeros above the
  // diagonal.
  out.factor.assign(r * r, 0.0);
  for (std::size_t i = 0; i < r; ++i)
    for (std::size_t c = 0; c <= i; ++c) out.factor[i * r + c] = l[i * m + c];
  return out;
}

// Solves L y = b in place for q right-hand columns stored row-major as n by q. Products with a
// factor entry of exactly 0 are skipped, so 0 times an infinite b value never becomes NaN.
void plain_forward(const std::vector<double>& l, std::size_t n, std::vector<double>& b,
                   std::size_t q) {
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t col = 0; col < q; ++col) {
      for (std::size_t c = 0; c < i; ++c)
        if (l[i * n + c] != 0.0) b[i * q + col] -= l[i * n + c] * b[c * q + col];
      b[i * q + col] /= l[i * n + i];
    }
}

// Solves L^T x = y in place, from the last row to the first. Each row is divided by its diagonal,
// then subtracted, through the entries of L left of that diagonal, from every earlier row in
// increasing order. Only the lower triangle is read.
void plain_backward(const std::vector<double>& l, std::size_t n, std::vector<double>& b,
                    std::size_t q) {
  // r-- > 0 counts n - 1 down to 0 without wrapping the unsigned index; n 0 runs no iterations.
  for (std::size_t r = n; r-- > 0;)
    for (std::size_t col = 0; col < q; ++col) {
      b[r * q + col] /= l[r * n + r];
      for (std::size_t c = 0; c < r; ++c)
        if (l[r * n + c] != 0.0) b[c * q + col] -= l[r * n + c] * b[r * q + col];
    }
}

// ---- fixtures ----

// A kernel-ridge-like system: sums of leaf co-membership blocks plus a ridge, with a
// sentinel above the diagonal that shows in the result if it is read or written.
std::vector<double> ridge_system(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<double> a(n * n, 0.0);
  // Each of six trees assigns every row a leaf in 0 to 1 + n / 8. It adds its weight w to every
  // lower entry whose two rows share a leaf, summing positive semidefinite co-membership blocks.
  for (int tree = 0; tree < 6; ++tree) {
    std::uniform_int_distribution<std::size_t> leaf_of(0, 1 + n / 8);
    std::vector<std::size_t> leaf(n);
    for (auto& v : leaf) v = leaf_of(rng);
    const double w = std::uniform_real_distribution<double>(0.05, 1.0)(rng);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j <= i; ++j)
        if (leaf[i] == leaf[j]) a[i * n + j] += w;
  }
  // Small off-diagonal noise, then a 0.7 ridge on the diagonal;
  // ReconstructsThePivotedBlockBitForBitOnEveryPath subtracts part or all of this 0.7 again.
  std::uniform_real_distribution<double> small(-1e-3, 1e-3);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < i; ++j) a[i * n + j] += small(rng);
    a[i * n + i] += 0.7;
    for (std::size_t j = i + 1; j < n; ++j) a[i * n + j] = kUpperSentinel;
  }
  return a;
}

// Lower-triangular with a positive diagonal, about a third of the entries below it 0,
// NaN above it.
std::vector<double> sparse_factor(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  // NaN fills the strict upper triangle, so reading it would turn results NaN and fail the bit
  // comparisons.
  std::vector<double> l(n * n, kNaN);
  for (std::size_t i = 0; i < n; ++i) {
    // rng() % 3 == 0 zeroes about a third of the entries, exercising the zero skip; the others are
    // scaled by 1 / sqrt(n).
    for (std::size_t j = 0; j < i; ++j) l[i * n + j] = rng() % 3 == 0 ? 0.0 : u(rng) / std::sqrt(double(n));
    // Diagonal in [0.5, 1.5], so every division is by a value of at least 0.5.
    l[i * n + i] = 0.5 + std::abs(u(rng));
  }
  return l;
}

std::vector<double> random_values(std::size_t len, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> v(len);
  // Each value is scaled by 2^k with k in -20 to 19, so sums mix magnitudes and a different
  // addition order would usually change the result's bits.
  for (auto& x : v) x = u(rng) * std::ldexp(1.0, static_cast<int>(rng() % 40) - 20);
  return v;
}

// ---- inner product ----

TEST(LinalgDot, FollowsTheFourLaneOrder) {
  // Lengths include 0, lengths below one group of four, exact multiples of 4, and remainders 1 and
  // 3.
  for (std::size_t len : {0, 1, 3, 4, 5, 8, 13, 64, 67, 1001}) {
    const auto x = random_values(len, 1 + len), y = random_values(len, 100 + len);
    const double want = plain_dot(x.data(), y.data(), len);
    for (Isa isa : isas()) {
      const double got = dot(x, y, isa);
      EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << "len " << len << " isa " << int(isa);
    }
  }
}

// ---- blocked Cholesky ----

TEST(LinalgCholesky, FollowsThePanelSchemeBitForBitOnEveryPathAndThreadCount) {
  // Sizes straddle the 64-column panel boundary: one partial panel, one full panel, a second panel
  // of one column, and several panels with a partial last one.
  for (std::size_t n : {1, 2, 63, 64, 65, 129, 300, 520}) {
    const auto input = ridge_system(n, n);
    auto want = input;
    ASSERT_EQ(plain_cholesky(want, n), CholeskyResult::Succeeded) << n;
    for (Isa isa : isas())
      for (std::size_t threads : {1, 8}) {
        auto a = input;
        // The factor must be the same for 1 and 8 threads on every instruction set, so parallel
        // work must not change any summation order.
        const auto result = pool_of(threads)->install([&] { return cholesky_in_place(a, n, isa); });
        ASSERT_EQ(result, CholeskyResult::Succeeded) << n;
        // The strict upper triangle (the sentinel) is neither read nor written.
        EXPECT_TRUE(same_bits(a, want)) << "n " << n << " isa " << int(isa) << " threads " << threads;
      }
  }
}

// Checks accuracy rather than order: a column-by-column factor with long double sums on the same
// input must agree within 1e-13 in every lower entry.
TEST(LinalgCholesky, AgreesWithAnUnblockedFactor) {
  for (std::size_t n : {63, 64, 65, 129}) {
    const auto input = ridge_system(n, 7 * n);
    auto a = input;
    ASSERT_EQ(cholesky_in_place(a, n), CholeskyResult::Succeeded);
    // Column-by-column Cholesky with long double sums.
    std::vector<long double> l(n * n, 0.0L);
    for (std::size_t j = 0; j < n; ++j) {
      long double d = input[j * n + j];
      for (std::size_t c = 0; c < j; ++c) d -= l[j * n + c] * l[j * n + c];
      l[j * n + j] = std::sqrt(d);
      for (std::size_t i = j + 1; i < n; ++i) {
        long double s = input[i * n + j];
        for (std::size_t c = 0; c < j; ++c) s -= l[i * n + c] * l[j * n + c];
        l[i * n + j] = s / l[j * n + j];
      }
    }
    double worst = 0.0;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j <= i; ++j)
        worst = std::max(worst, static_cast<double>(std::abs(a[i * n + j] - l[i * n + j])));
    EXPECT_LT(worst, 1e-13) << n;
  }
}

// Each 1 by 1 matrix is just its pivot. denorm_min and the largest double pass because they are
// finite and above 0; ±0, -1, NaN and ±infinity fail on every path.
TEST(LinalgCholesky, OneByOnePivots) {
  const double tiny = std::numeric_limits<double>::denorm_min();
  const double big = std::numeric_limits<double>::max();
  struct Case {
    double value;
    bool ok;
  };
  for (const Case& c : {Case{4.0, true}, Case{tiny, true}, Case{big, true}, Case{0.0, false},
                        Case{-0.0, false}, Case{-1.0, false}, Case{kNaN, false},
                        Case{kInf, false}, Case{-kInf, false}}) {
    for (Isa isa : isas()) {
      std::vector<double> a{c.value};
      const auto result = cholesky_in_place(a, 1, isa);
      EXPECT_EQ(result == CholeskyResult::Succeeded, c.ok) << c.value;
      if (c.ok) {
        // A successful 1 by 1 factor holds exactly the square root of its entry.
        EXPECT_EQ(a[0], std::sqrt(c.value));
      }
    }
  }
  std::vector<double> empty;
  // n 0 on an empty vector succeeds.
  EXPECT_EQ(cholesky_in_place(empty, 0), CholeskyResult::Succeeded);
}

// L0 L0^T with small integers, so every step is exact: the leading 80 columns have unit
// pivots and pivot 81 is exactly 0 (or NaN), found in the second panel.
TEST(LinalgCholesky, FailsInTheSecondPanelAfterTheFirstWasWritten) {
  // Row 80 of l0 has a 0 diagonal, and each row has at most 80 off-diagonal entries of -1, 0 or 1.
  // The integer products are therefore exact, and the pivot at index 80, in the panel starting at
  // 64, comes out exactly 0.
  constexpr std::size_t n = 100;
  std::mt19937_64 rng(5);
  std::vector<double> l0(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < std::min<std::size_t>(i, 80); ++j)
      l0[i * n + j] = static_cast<double>(static_cast<int>(rng() % 3) - 1);
    l0[i * n + i] = i == 80 ? 0.0 : 1.0;
  }
  std::vector<double> a(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j <= i; ++j)
      for (std::size_t c = 0; c <= j; ++c) a[i * n + j] += l0[i * n + c] * l0[j * n + c];
  auto nan_at_70 = a;
  // A NaN on diagonal 70 makes the pivot at index 70 fail instead, still inside the second panel.
  nan_at_70[70 * n + 70] = kNaN;
  for (const auto& input : {a, nan_at_70})
    for (Isa isa : isas())
      for (std::size_t threads : {1, 8}) {
        auto m = input;
        const auto result = pool_of(threads)->install([&] { return cholesky_in_place(m, n, isa); });
        EXPECT_EQ(result, CholeskyResult::Failed);
        // Failure leaves the whole first panel, rows 0 to 63, holding l0 exactly; rows from 64 on
        // are not checked.
        for (std::size_t i = 0; i < 64; ++i)
          for (std::size_t j = 0; j <= i; ++j) ASSERT_EQ(m[i * n + j], l0[i * n + j]) << i << "," << j;
      }
}

// ---- pivoted Cholesky ----

struct PivotCase {
  const char* name;
  std::size_t m;
  std::vector<double> k;
  // Expected pivot order; its size is the expected rank.
  std::vector<std::size_t> pivots;
  // Expected row-major rank by rank factor, with zeros above the diagonal.
  std::vector<double> factor;
};

TEST(LinalgPivotedCholesky, PivotRuleAndTolerance) {
  const double r3 = std::sqrt(3.0);
  // With all ones, index 0 wins among equals and leaves residuals of 1 - 1 = 0. With NaN and
  // infinity ignored, largest is 1 and tol is 1e-10, so 2e-10 is picked after 1. In the 2 by 2
  // case, 1 + 1e-11 goes first and leaves position 0 a residual near 1e-11, below a tol near
  // 1e-10, giving rank 1. An all-zero diagonal gives tol 0 and no pivot above it.
  const std::vector<PivotCase> cases = {
      {"empty", 0, {}, {}, {}},
      {"four", 1, {4.0}, {0}, {2.0}},
      {"zero", 1, {0.0}, {}, {}},
      {"negative", 1, {-1.0}, {}, {}},
      {"all ones: first of equals, then residual 0", 3, std::vector<double>(9, 1.0), {0}, {1.0}},
      {"equal largest: the lowest position wins", 3,
       {1, 0, 0, 0, 3, 0, 0, 0, 3}, {1, 2, 0}, {r3, 0, 0, 0, r3, 0, 0, 0, 1}},
      {"NaN and infinity neither picked nor in the tolerance", 4,
       {kNaN, 0, 0, 0, 0, kInf, 0, 0, 0, 0, 2e-10, 0, 0, 0, 0, 1}, {3, 2},
       {1, 0, 0, std::sqrt(2e-10)}},
      {"residual at the tolerance stops", 2, {1, 1, 1, 1 + 1e-11}, {1}, {std::sqrt(1 + 1e-11)}},
      {"all-zero diagonal", 2, {0, 1, 1, 0}, {}, {}},
  };
  for (const auto& c : cases)
    for (Isa isa : isas()) {
      const PivotedCholesky got = pivoted_cholesky(c.k, c.m, isa);
      EXPECT_EQ(got.rank, c.pivots.size()) << c.name;
      EXPECT_EQ(got.pivots, c.pivots) << c.name;
      ASSERT_EQ(got.factor.size(), c.factor.size()) << c.name;
      for (std::size_t i = 0; i < c.factor.size(); ++i)
        EXPECT_DOUBLE_EQ(got.factor[i], c.factor[i]) << c.name << " entry " << i;
    }
}

// Low rank through repeated rows (two rows in every tree's same leaf), full rank with a ridge.
TEST(LinalgPivotedCholesky, ReconstructsThePivotedBlockBitForBitOnEveryPath) {
  struct Case {
    std::size_t m;
    double ridge;
  };
  for (const Case& c : {Case{150, 0.0}, Case{200, 0.5}}) {
    const std::vector<double> src = ridge_system(c.m, 3);
    std::vector<double> k(c.m * c.m);
    for (std::size_t i = 0; i < c.m; ++i)
      for (std::size_t j = 0; j < c.m; ++j) {
        // Symmetric: rows 2t and 2t + 1 equal when there is no ridge.
        const std::size_t a = c.ridge == 0.0 ? i / 2 * 2 : i, b = c.ridge == 0.0 ? j / 2 * 2 : j;
        const std::size_t lo = std::min(a, b), hi = std::max(a, b);
        // Reads src only from its lower triangle. The diagonal loses 0.7 - ridge: for ridge 0 this
        // removes all of ridge_system's 0.7, and for ridge 0.5 it leaves 0.5.
        k[i * c.m + j] = src[hi * c.m + lo] - (lo == hi ? 0.7 - c.ridge : 0.0);
      }
    const PivotedCholesky want = plain_pivoted(k, c.m);
    if (c.ridge == 0.0) {
      // m / 2 is 75 for m 150.
      EXPECT_LE(want.rank, c.m / 2);
    } else {
      EXPECT_EQ(want.rank, c.m);
    }
    const std::size_t r = want.rank;
    double worst = 0.0;
    // Checks the plain factor itself: L L^T at the pivot rows must match k within 1e-12.
    for (std::size_t i = 0; i < r; ++i)
      for (std::size_t j = 0; j <= i; ++j) {
        double s = 0.0;
        for (std::size_t t = 0; t <= j; ++t) s += want.factor[i * r + t] * want.factor[j * r + t];
        worst = std::max(worst, std::abs(s - k[want.pivots[i] * c.m + want.pivots[j]]));
      }
    EXPECT_LT(worst, 1e-12);
    for (Isa isa : isas())
      for (std::size_t threads : {1, 8}) {
        const PivotedCholesky got =
            pool_of(threads)->install([&] { return pivoted_cholesky(k, c.m, isa); });
        // Pivots and factor bits must match the plain order for every path and thread count.
        EXPECT_EQ(got.pivots, want.pivots);
        EXPECT_TRUE(same_bits(got.factor, want.factor)) << "isa " << int(isa) << " threads " << threads;
      }
  }
}

// ---- triangular solves ----

// q = 61 takes every column chunk of the eight-lane solves (32, 16, 8, 4, 1); they and
// the four-lane ones must give the substitution's bits.
TEST(LinalgSolve, ForwardAndBackwardFollowTheSubstitutionOrder) {
  // q 0 covers a solve with no right-hand columns.
  for (std::size_t n : {1, 5, 63, 130, 300})
    for (std::size_t q : {0, 1, 3, 4, 8, 13, 32, 61}) {
      const auto l = sparse_factor(n, n);
      // The three values past n * q are part of the same_bits comparison, so the solves must not
      // touch them.
      const auto b0 = random_values(n * q + 3, n * 31 + q);  // 3 values past the block
      auto want_y = b0, want_x = b0;
      plain_forward(l, n, want_y, q);
      // The backward reference starts from the forward result, just as b does below.
      want_x = want_y;
      plain_backward(l, n, want_x, q);
      for (Isa isa : isas())
        for (SolveLanes lanes : {SolveLanes::Widest, SolveLanes::Four}) {
          auto b = b0;
          forward_solve(l, n, b, q, isa, lanes);
          EXPECT_TRUE(same_bits(b, want_y))
              << "forward n " << n << " q " << q << " isa " << int(isa) << " lanes " << int(lanes);
          // Runs on the forward result already in b, so backward gets exactly the input its
          // reference used.
          backward_solve(l, n, b, q, isa, lanes);
          EXPECT_TRUE(same_bits(b, want_x))
              << "backward n " << n << " q " << q << " isa " << int(isa) << " lanes " << int(lanes);
        }
    }
}

// Solves A x = b through L and then L^T for five columns, and checks A x against b with a relative
// tolerance of 1e-9.
TEST(LinalgSolve, SolvesTheFactoredSystem) {
  constexpr std::size_t n = 129, q = 5;
  const auto input = ridge_system(n, 11);
  auto l = input;
  ASSERT_EQ(cholesky_in_place(l, n), CholeskyResult::Succeeded);
  const auto b0 = random_values(n * q, 12);
  auto x = b0;
  forward_solve(l, n, x, q);
  backward_solve(l, n, x, q);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t col = 0; col < q; ++col) {
      double s = 0.0;
      // max/min read input only from its lower triangle, skipping the sentinel.
      for (std::size_t j = 0; j < n; ++j) s += input[std::max(i, j) * n + std::min(i, j)] * x[j * q + col];
      EXPECT_NEAR(s, b0[i * q + col], 1e-9 * (1.0 + std::abs(b0[i * q + col])));
    }
}

// A zero factor entry must not multiply an infinite value into NaN: column 0 and the
// last row are 0 off the diagonal, every other entry is not.
TEST(LinalgSolve, ZeroFactorEntriesAreSkipped) {
  for (std::size_t n : {6, 200})
    for (std::size_t q : {1, 4, 9})
      for (Isa isa : isas()) {
        std::vector<double> l(n * n, kNaN);
        for (std::size_t i = 0; i < n; ++i) {
          for (std::size_t c = 0; c < i; ++c)
            l[i * n + c] = c == 0 || i == n - 1 ? 0.0 : 0.01 * static_cast<double>((i * 7 + c * 3) % 5 + 1) / n;
          l[i * n + i] = 2.0;
        }
        std::vector<double> b(n * q, 1.0);
        // Only row 0 of b is infinite. Forward substitution divides it by 2, and every later row
        // reaches it only through column 0, which is all 0.
        std::fill_n(b.begin(), q, kInf);
        forward_solve(l, n, b, q, isa);
        // Checking starts at index q, after row 0, which stays infinite.
        for (std::size_t i = q; i < n * q; ++i) ASSERT_TRUE(std::isfinite(b[i])) << "forward n " << n << " entry " << i;
        std::fill(b.begin(), b.end(), 1.0);
        // Backward substitution reaches earlier rows from the last row only through its
        // off-diagonal entries, all 0, so only the last row may stay infinite.
        std::fill_n(b.begin() + (n - 1) * q, q, kInf);
        backward_solve(l, n, b, q, isa);
        for (std::size_t i = 0; i < (n - 1) * q; ++i) ASSERT_TRUE(std::isfinite(b[i])) << "backward n " << n << " entry " << i;
      }
}

TEST(Linalg, ShortSlicesPanic) {
  // m holds 8 values, one short of 3 by 3; b holds 3.
  std::vector<double> m(8, 1.0), b(3, 1.0);
  EXPECT_THROW((void)cholesky_in_place(m, 3), Panic);
  EXPECT_THROW((void)pivoted_cholesky(m, 3), Panic);
  // n 2 with q 2 needs 4 right-hand values, but b has 3.
  EXPECT_THROW(forward_solve(m, 2, b, 2), Panic);
  EXPECT_THROW(backward_solve(m, 2, b, 2), Panic);
  // b is long enough here, but m is shorter than 3 by 3.
  EXPECT_THROW(forward_solve(m, 3, b, 1), Panic);
  // Vectors of length 8 and 3 differ in length.
  EXPECT_THROW((void)dot(m, b), Panic);
}

}  // namespace
}  // namespace tervane::inference::linalg
