/*
 * Tests how histogram cut points are built from a DMatrix. It covers single-column numeric and
 * categorical cases over dense and CSR storage, categorical columns that keep every category past
 * `max_bin`, and bin lookup. It also checks that results are bit-identical across thread counts
 * and storage, and covers hessian-weighted sketching with its input checks and the 32-bit limit on
 * cut pointers. Builds run inside cached thread pools, and results are compared bit for bit, so
 * signed zeros and rounding differences count as failures.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "data/dmatrix.h"
#include "data/hist_cuts.h"
#include "data_testing.h"
#include "panic.h"
#include "parallel/thread_pool.h"
#include "rng.h"
#include "tree_testing.h"

namespace tervane::data {
namespace {

using testing::as_csr;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kEps = 1e-5f;

// Keeps one pool per thread count in a nine-slot static array, so `threads` must lie in 0..8. Each
// pool is built lazily on first request and reused for the rest of the run.
parallel::ThreadPool& pool(std::size_t threads) {
  static std::shared_ptr<parallel::ThreadPool> pools[9];
  if (!pools[threads]) pools[threads] = parallel::ThreadPool::build(threads);
  return *pools[threads];
}

DMatrix dense(std::vector<float> values, std::uint64_t rows, std::uint64_t cols, float missing = kNaN) {
  return DMatrix::from_dense_with_missing(values, rows, cols, missing);
}

// Cut values are compared by bit pattern rather than with float `==`, which would treat -0 and +0
// as equal.
void expect_same_cuts(const HistCuts& a, const HistCuts& b) {
  EXPECT_EQ(a.cut_ptrs, b.cut_ptrs);
  ASSERT_EQ(a.cut_values.size(), b.cut_values.size());
  for (std::size_t i = 0; i < a.cut_values.size(); ++i)
    ASSERT_EQ(std::bit_cast<std::uint32_t>(a.cut_values[i]), std::bit_cast<std::uint32_t>(b.cut_values[i])) << i;
  EXPECT_EQ(a.feature_types, b.feature_types);
  EXPECT_EQ(a.n_features, b.n_features);
}

// Copies feature f's slice of the cut values into a vector so gtest can compare and print it.
std::vector<float> cuts_of(const HistCuts& cuts, std::uint64_t f) {
  const auto s = cuts.feature_cuts(f);
  return {s.begin(), s.end()};
}

TEST(HistCuts, OneColumnCases) {
  struct Case {
    const char* name;
    std::vector<float> values;
    float missing;
    bool categorical;
    std::vector<float> weights;  // empty: none
    std::vector<float> want;
  };
  // Numeric columns get a last cut equal to the top value plus (itself plus kEps), so {1,2,3}
  // gives 2, 3 and 3+(3+kEps); a column with no present value gets the single cut kEps.
  // Categorical columns get their distinct values sorted, or a lone 0 when none is present. 0 and
  // -0 collapse into one category, kept here as -0. Rows with weight 0 drop out, so {5,1,2,9}
  // weighted {0,1,1,0} leaves only 1 and 2.
  const std::vector<Case> cases = {
      {"numeric 1 2 3", {1, 2, 3}, kNaN, false, {}, {2, 3, 3.0f + (3.0f + kEps)}},
      {"numeric none present", {kNaN, kNaN}, kNaN, false, {}, {kEps}},
      {"categorical distinct sorted", {3, 1, 3, 7}, kNaN, true, {}, {1, 3, 7}},
      {"categorical none present", {kNaN}, kNaN, true, {}, {0}},
      {"categorical signed zeros", {0.0f, -0.0f, 2}, kNaN, true, {}, {-0.0f, 2}},
      {"zero weights drop rows", {5, 1, 2, 9}, kNaN, false, {0, 1, 1, 0}, {2, 2.0f + (2.0f + kEps)}},
      {"present rows all weigh zero", {5, kNaN, 1}, kNaN, false, {0, 1, 0}, {kEps}},
      {"missing -1 skipped", {-1, 4, -1, 6}, -1.0f, false, {}, {6, 6.0f + (6.0f + kEps)}},
      {"missing 0 skips -0", {0, -0.0f, 3, 4}, 0.0f, false, {}, {4, 4.0f + (4.0f + kEps)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t rows = c.values.size();
    std::vector<DMatrix> forms;
    forms.push_back(dense(c.values, rows, 1, c.missing));
    // `as_csr` takes no missing value, so the sparse form is added only for cases whose dense form
    // also treats NaN as missing.
    if (std::isnan(c.missing)) forms.push_back(as_csr(c.values, rows, 1));
    for (DMatrix& m : forms) {
      // Feature type 1 marks the column categorical.
      if (c.categorical) m = std::move(m).with_feature_types(std::vector<std::uint8_t>{1});
      if (!c.weights.empty()) m = std::move(m).with_weights(c.weights);
      const HistCuts cuts = HistCuts::from_dmatrix(m, 256);
      // With a single feature, cut_ptrs is just {0, number of cuts}.
      EXPECT_EQ(cuts.cut_ptrs, (std::vector<std::uint32_t>{0, static_cast<std::uint32_t>(c.want.size())}));
      const std::vector<float> got = cuts_of(cuts, 0);
      ASSERT_EQ(got.size(), c.want.size());
      for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(c.want[i])) << i;
    }
  }
}

// Because 7 and 500 share no factor, (i*7)%500 hits each of 0..499 exactly once. The test expects
// all 500 categories as sorted cuts even though max_bin is 16.
TEST(HistCuts, CategoricalKeepsEveryCategoryPastMaxBin) {
  std::vector<float> values;
  for (int i = 0; i < 500; ++i) values.push_back(static_cast<float>((i * 7) % 500));
  DMatrix m = dense(values, 500, 1).with_feature_types(std::vector<std::uint8_t>{1});
  const HistCuts cuts = HistCuts::from_dmatrix(m, 16);
  ASSERT_EQ(cuts.total_bins(), 500u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(cuts.cut_values[i], static_cast<float>(i));
}

// Feature 0 gets cuts {2, 3, 3+(3+kEps)} at global bins 0..2. Values below 2 land in bin 0, values
// in [2,3) in bin 1, and anything from 3 up, even 100, in bin 2; NaN maps to the feature's first
// bin. Feature 1 is categorical with cuts {1,3,7} at bins 3..5: a known category gets its own bin,
// while the unseen 5 and NaN fall to bin 3. Asking for feature 2, which does not exist, panics.
TEST(HistCuts, BinOf) {
  // Feature 0 numeric from 1 2 3; feature 1 categorical from 3 1 3 7.
  DMatrix m = dense({1, 3, 2, 1, 3, 3, kNaN, 7}, 4, 2).with_feature_types(std::vector<std::uint8_t>{0, 1});
  const HistCuts cuts = HistCuts::from_dmatrix(m, 256);
  // Each feature gets three cuts, so feature 1 starts at global bin 3.
  ASSERT_EQ(cuts.cut_ptrs, (std::vector<std::uint32_t>{0, 3, 6}));
  struct Case {
    std::uint64_t f;
    float x;
    std::uint32_t want;
  };
  for (const Case& c : std::vector<Case>{{0, -50, 0}, {0, 1, 0}, {0, 1.99f, 0}, {0, 2, 1}, {0, 3, 2},
                                         {0, 100, 2}, {0, kNaN, 0}, {1, 1, 3}, {1, 3, 4}, {1, 7, 5},
                                         {1, 5, 3}, {1, kNaN, 3}}) {
    EXPECT_EQ(cuts.bin_of(c.f, c.x), c.want) << c.f << " " << c.x;
  }
  EXPECT_THROW(cuts.bin_of(2, 1.0f), Panic);
  EXPECT_EQ(cuts.clone().cut_values, cuts.cut_values);
}

// Rows x cols of normal values with ~10% NaN, a few repeated values and categorical columns.
struct Mixed {
  std::vector<float> values;
  std::vector<std::uint8_t> types;
  std::vector<float> weights;
  std::vector<GradPair> grads;  // 3 outputs per row
  std::uint64_t rows, cols;
};

// Every fifth column starting at 0 is categorical, holding integers 0..39. Columns with c % 5 == 3
// are multiplied by 4 and rounded, which makes values repeat. Each cell becomes NaN with chance 1
// in 10.
Mixed mixed(std::uint64_t rows, std::uint64_t cols, std::uint64_t seed) {
  Mixed d{{}, std::vector<std::uint8_t>(cols, 0), {}, {}, rows, cols};
  Rng rng(seed);
  for (std::uint64_t c = 0; c < cols; c += 5) d.types[c] = 1;
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint64_t c = 0; c < cols; ++c) {
      // A normal draw is taken for every cell, including categorical ones, before the categorical
      // value is drawn.
      float v = static_cast<float>(rng.normal_pair().first);
      if (d.types[c]) v = static_cast<float>(rng.below(40));
      if (c % 5 == 3) v = std::round(v * 4.0f);
      if (rng.below(10) == 0) v = kNaN;
      d.values.push_back(v);
    }
    // About one row in eight gets weight 0; the others get next_f32 times 2.
    d.weights.push_back(rng.below(8) == 0 ? 0.0f : rng.next_f32() * 2.0f);
    // Each row stores three output pairs in a row, and about one hessian in nine is set to 0.
    for (int k = 0; k < 3; ++k) d.grads.push_back({rng.next_f32() - 0.5f, rng.below(9) == 0 ? 0.0f : rng.next_f32()});
  }
  return d;
}

DMatrix with_meta(DMatrix m, const Mixed& d, bool weighted) {
  m = std::move(m).with_feature_types(d.types);
  if (weighted) m = std::move(m).with_weights(d.weights);
  return m;
}

// Pulls output k out of the interleaved grads, reading every third pair starting at k.
std::vector<GradPair> output_cells(const Mixed& d, std::uint64_t k) {
  std::vector<GradPair> out;
  for (std::uint64_t r = 0; r < d.rows; ++r) out.push_back(d.grads[r * 3 + k]);
  return out;
}

// The reference is a single-threaded dense build. Dense and CSR builds on 8 threads must match it
// bit for bit, and hessian builds must agree between 1 and 8 threads in both streaming modes.
// Every feature must have at least one cut, in strictly ascending order. Only numeric features are
// held to at most max_bin cuts, because categorical features keep every category.
TEST(HistCuts, IndependentOfThreadsAndStorage) {
  const Mixed d = mixed(6000, 23, 1);
  for (bool weighted : {false, true}) {
    SCOPED_TRACE(weighted);
    const DMatrix dm = with_meta(dense(d.values, d.rows, d.cols), d, weighted);
    const DMatrix cm = with_meta(as_csr(d.values, d.rows, d.cols), d, weighted);
    const std::vector<GradPair> hess = output_cells(d, 1);
    for (std::uint64_t max_bin : {2, 16, 256}) {
      SCOPED_TRACE(max_bin);
      const HistCuts want = pool(1).install([&] { return HistCuts::from_dmatrix(dm, max_bin); });
      for (const DMatrix* m : {&dm, &cm}) {
        expect_same_cuts(pool(8).install([&] { return HistCuts::from_dmatrix(*m, max_bin); }), want);
        for (bool streaming : {true, false}) {
          const HistCuts one = pool(1).install([&] {
            return HistCuts::from_dmatrix_hessians(*m, max_bin, hess, streaming);
          });
          const HistCuts many = pool(8).install([&] {
            return HistCuts::from_dmatrix_hessians(*m, max_bin, hess, streaming);
          });
          expect_same_cuts(many, one);
          for (std::uint64_t f = 0; f < d.cols; ++f) {
            const auto c = cuts_of(one, f);
            ASSERT_FALSE(c.empty());
            for (std::size_t i = 1; i < c.size(); ++i) ASSERT_LT(c[i - 1], c[i]);
            if (!one.is_categorical(f)) {
              ASSERT_LE(c.size(), max_bin);
            }
          }
        }
      }
      // cut_ptrs has one entry per feature plus a leading 0, and its last entry equals the total
      // cut count.
      EXPECT_EQ(want.cut_ptrs.size(), d.cols + 1);
      EXPECT_EQ(want.cut_ptrs.back(), want.cut_values.size());
    }
  }
}

// Builds from a prebuilt ColumnSource and a strided view of the interleaved grads, and checks the
// result equals the plain entry point fed the copied column of the same output.
TEST(HistCuts, HessianEntryFromPrebuiltColumns) {
  const Mixed d = mixed(3000, 12, 2);
  for (bool csr : {false, true}) {
    const DMatrix m = with_meta(csr ? as_csr(d.values, d.rows, d.cols) : dense(d.values, d.rows, d.cols), d, true);
    const ColumnSource columns = ColumnSource::from_dmatrix(m);
    for (std::uint64_t k = 0; k < 3; ++k) {
      for (bool streaming : {true, false}) {
        const HistCuts want = HistCuts::from_dmatrix_hessians(m, 32, output_cells(d, k), streaming);
        const HistCuts got = pool(8).install([&] {
          return HistCuts::from_dmatrix_hessians(m, columns, 32, HessianColumn{d.grads, 3, k}, streaming);
        });
        expect_same_cuts(got, want);
      }
    }
  }
}

TEST(HistCuts, HessianWeights) {
  const std::vector<float> values = {4, 1, 3, 2, 5};
  const DMatrix m = dense(values, 5, 1);
  // A negative hessian weighs like 0.
  const std::vector<GradPair> negative = {{0, 1}, {0, -2}, {0, 1}, {0, 1}, {0, -0.5f}};
  const std::vector<GradPair> zero = {{0, 1}, {0, 0}, {0, 1}, {0, 1}, {0, 0}};
  for (bool streaming : {true, false})
    expect_same_cuts(HistCuts::from_dmatrix_hessians(m, 256, negative, streaming),
                     HistCuts::from_dmatrix_hessians(m, 256, zero, streaming));
  // With rows 1 and 5 weighing nothing, the remaining values are 4, 3 and 2, so the top cut
  // becomes 4+(4+kEps).
  EXPECT_EQ(cuts_of(HistCuts::from_dmatrix_hessians(m, 256, zero, true), 0),
            (std::vector<float>{3, 4, 4.0f + (4.0f + kEps)}));

  // A NaN hessian is rejected, and the error names the offending row index.
  const std::vector<GradPair> nan = {{0, 1}, {0, 1}, {0, kNaN}, {0, 1}, {0, 1}};
  EXPECT_TERVANE_ERROR(ErrorKind::InvalidData,
                       "invalid hessians: the sketch weight of row 2 (hessian times row weight) is "
                       "NaN; it must be finite",
                       HistCuts::from_dmatrix_hessians(m, 256, nan, true));
  // Finite factors whose float32 product overflows.
  const DMatrix weighted = dense(values, 5, 1).with_weights(std::vector<float>{1, 1, 1, 3e38f, 1});
  // Row 3's weight is 3e38 and its hessian is 2; their product overflows float32 to inf, which is
  // also rejected.
  const std::vector<GradPair> big = {{0, 1}, {0, 1}, {0, 1}, {0, 2}, {0, 1}};
  EXPECT_TERVANE_ERROR(ErrorKind::InvalidData,
                       "invalid hessians: the sketch weight of row 3 (hessian times row weight) is "
                       "inf; it must be finite",
                       HistCuts::from_dmatrix_hessians(weighted, 256, big, false));
}

// Three hessians for a two-row matrix panic. A ColumnSource built from a 3x1 matrix panics against
// the 2x2 one. Four pairs at stride 2 match the two rows, so the last panic comes from output
// index 2 not being below its stride of 2.
TEST(HistCuts, Preconditions) {
  const DMatrix m = dense({1, 2, 3, 4}, 2, 2);
  const DMatrix other = dense({1, 2, 3}, 3, 1);
  const std::vector<GradPair> three(3);
  EXPECT_THROW(HistCuts::from_dmatrix_hessians(m, 256, three, true), Panic);
  const ColumnSource columns = ColumnSource::from_dmatrix(other);
  const std::vector<GradPair> two(2);
  EXPECT_THROW(HistCuts::from_dmatrix_hessians(m, columns, 256, {two, 1, 0}, true), Panic);
  const std::vector<GradPair> four(4);
  EXPECT_THROW(HistCuts::from_dmatrix_hessians(m, ColumnSource::from_dmatrix(m), 256, {four, 2, 2}, true), Panic);
}

// cut_pointers is a running sum of per-feature bin counts: {3,1,2} gives {0,3,4,6}. A total of
// exactly 0xFFFFFFFF still fits, but one more bin is an error. When the sum would overflow uint64,
// the reported count saturates at the uint64 maximum instead of wrapping.
TEST(HistCuts, CutPointersRefuseMoreThan32Bits) {
  EXPECT_EQ(cut_pointers(std::vector<std::uint64_t>{3, 1, 2}), (std::vector<std::uint32_t>{0, 3, 4, 6}));
  EXPECT_EQ(cut_pointers(std::vector<std::uint64_t>{0xFFFFFFFEu, 1}).back(), 0xFFFFFFFFu);
  EXPECT_TERVANE_ERROR(ErrorKind::InvalidData,
                       "invalid data: the histogram cuts need 4294967296 bins, more than the "
                       "4294967295 that 32-bit cut pointers address; lower `max_bin`",
                       cut_pointers(std::vector<std::uint64_t>{0xFFFFFFFFu, 1}));
  EXPECT_TERVANE_ERROR(ErrorKind::InvalidData,
                       "invalid data: the histogram cuts need 18446744073709551615 bins, more than "
                       "the 4294967295 that 32-bit cut pointers address; lower `max_bin`",
                       cut_pointers(std::vector<std::uint64_t>{~std::uint64_t{0}, 5}));
}

}  // namespace
}  // namespace tervane::data
