/*
 * Tests for building the binned histogram index: every present cell of a dense or CSR matrix is
 * turned into a global bin code, which HistCuts::bin_of defines. The codes are stored row by row
 * with per-row offsets, with an optional feature-major copy, and the code width follows the total
 * bin count. The helpers build cuts by hand, convert dense values to CSR, and compute the expected
 * codes cell by cell. check_index compares the built index against these expected codes in both
 * layouts. Further tests cover the blocked bin search, missing markers, row block sizes,
 * independence from thread count, too-sparse column requests and panics on inconsistent cuts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "data/bin_search.h"
#include "data/dmatrix.h"
#include "data/feature_major.h"
#include "data/ghist_index.h"
#include "data/hist_cuts.h"
#include "data_testing.h"
#include "panic.h"
#include "parallel/thread_pool.h"
#include "rng.h"

namespace tervane::data {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Keeps one pool per thread count, built on first use and kept for the rest of the process; the
// array has nine slots, so threads must not exceed 8.
parallel::ThreadPool& pool(std::size_t threads) {
  static std::shared_ptr<parallel::ThreadPool> pools[9];
  if (!pools[threads]) pools[threads] = parallel::ThreadPool::build(threads);
  return *pools[threads];
}

// cut_ptrs is a running total, so feature f owns cut_values[cut_ptrs[f], cut_ptrs[f+1]); for
// example, {{1, 2}, {1}} gives cut_ptrs {0, 2, 3}. Every feature gets type 0 unless types are
// given.
HistCuts make_cuts(const std::vector<std::vector<float>>& per_feature, std::vector<std::uint8_t> types = {}) {
  HistCuts cuts;
  cuts.n_features = per_feature.size();
  cuts.feature_types = types.empty() ? std::vector<std::uint8_t>(per_feature.size(), 0) : types;
  cuts.cut_ptrs.push_back(0);
  for (const auto& f : per_feature) {
    cuts.cut_values.insert(cuts.cut_values.end(), f.begin(), f.end());
    cuts.cut_ptrs.push_back(static_cast<std::uint32_t>(cuts.cut_values.size()));
  }
  return cuts;
}

// Cuts 0..n-1, so the feature owns n bins.
std::vector<float> iota_cuts(std::uint64_t n) {
  std::vector<float> v(n);
  for (std::uint64_t i = 0; i < n; ++i) v[i] = static_cast<float>(i);
  return v;
}

DMatrix csr(std::vector<std::uint64_t> indptr, std::vector<std::uint32_t> indices, std::vector<float> values,
            std::uint64_t cols) {
  return DMatrix::from_csr(std::move(indptr), std::move(indices), std::move(values), cols);
}

// Only NaN cells are left out, so zeros become stored entries.
DMatrix as_csr(const std::vector<float>& values, std::uint64_t rows, std::uint64_t cols) {
  std::vector<std::uint64_t> indptr{0};
  std::vector<std::uint32_t> indices;
  std::vector<float> stored;
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint64_t c = 0; c < cols; ++c) {
      if (std::isnan(values[r * cols + c])) continue;
      indices.push_back(static_cast<std::uint32_t>(c));
      stored.push_back(values[r * cols + c]);
    }
    indptr.push_back(indices.size());
  }
  return csr(std::move(indptr), std::move(indices), std::move(stored), cols);
}

// Both widths are widened to 32 bits, so the comparisons do not depend on the storage width.
std::vector<std::uint32_t> widened(const BinCodes& codes) {
  if (codes.width() == BinWidth::U16) {
    const auto s = codes.u16();
    return {s.begin(), s.end()};
  }
  const auto s = codes.u32();
  return {s.begin(), s.end()};
}

// Row codes and local feature columns expected from HistCuts::bin_of on every present cell.
struct Expected {
  // Global bin codes for present cells, in row order.
  std::vector<std::uint32_t> codes;
  // Offsets are cumulative, starting at 0, so row r's codes lie in [offsets[r], offsets[r+1]).
  std::vector<std::uint64_t> offsets{0};
  // Local bins indexed [feature][row], with kMissingBin where the cell is absent.
  std::vector<std::vector<std::uint32_t>> columns;
};

Expected expected_from_cells(const DMatrix& m, const HistCuts& cuts) {
  Expected e;
  e.columns.assign(m.n_cols(), std::vector<std::uint32_t>(m.n_rows(), kMissingBin));
  for (std::uint64_t r = 0; r < m.n_rows(); ++r) {
    auto add = [&](std::uint64_t c, float v) {
      // Cells matching the matrix's missing marker produce no code and leave kMissingBin in their
      // column.
      if (matches_missing(v, m.missing())) return;
      const std::uint32_t bin = cuts.bin_of(c, v);
      e.codes.push_back(bin);
      // A local bin is the global code minus the feature's first bin.
      e.columns[c][r] = bin - cuts.cut_ptrs[c];
    };
    if (const auto* d = std::get_if<DenseStorage>(&m.storage())) {
      for (std::uint64_t c = 0; c < m.n_cols(); ++c) add(c, d->values[r * m.n_cols() + c]);
    } else {
      const auto& s = std::get<CsrStorage>(m.storage());
      // CSR rows are read in stored order, so codes follow the order of the stored indices.
      for (std::uint64_t k = s.indptr[r]; k < s.indptr[r + 1]; ++k) add(s.indices[k], s.values[k]);
    }
    e.offsets.push_back(e.codes.size());
  }
  return e;
}

// Checks the index against bin_of, and its feature-major copy against its row codes.
void check_index(const GHistIndex& index, const DMatrix& m) {
  const Expected e = expected_from_cells(m, index.cuts);
  ASSERT_EQ(widened(index.row_bins), e.codes);
  ASSERT_EQ(index.row_offsets, e.offsets);
  // Up to 65536 total bins, every code fits in 16 bits.
  EXPECT_EQ(index.row_bins.width(), index.total_bins() <= 65536 ? BinWidth::U16 : BinWidth::U32);
  EXPECT_EQ(index.n_rows, m.n_rows());
  EXPECT_EQ(index.n_features, m.n_cols());
  if (index.column_bins.layout != ColumnLayout::Absent) {
    ASSERT_EQ(index.column_bins.codes.width(), index.row_bins.width());
    const auto cells = widened(index.column_bins.codes);
    // Absent cells in the column copy hold all ones of the code width, while present cells hold
    // global codes.
    const std::uint32_t sentinel = index.row_bins.width() == BinWidth::U16 ? 0xFFFF : 0xFFFFFFFF;
    // Dense and sparse copies both hold n_rows * n_cols cells, feature-major, with cell (f, r) at
    // f * n_rows + r.
    ASSERT_EQ(cells.size(), m.n_rows() * m.n_cols());
    for (std::uint64_t f = 0; f < m.n_cols(); ++f)
      for (std::uint64_t r = 0; r < m.n_rows(); ++r) {
        const std::uint32_t local = e.columns[f][r];
        const std::uint32_t want = local == kMissingBin ? sentinel : local + index.cuts.cut_ptrs[f];
        ASSERT_EQ(cells[f * m.n_rows() + r], want) << f << " " << r;
      }
  }
  // feature_columns must give local bins whether or not a column copy exists.
  EXPECT_EQ(index.feature_columns(), e.columns);
}

void expect_same_index(const GHistIndex& a, const GHistIndex& b) {
  EXPECT_EQ(widened(a.row_bins), widened(b.row_bins));
  EXPECT_EQ(a.row_bins.width(), b.row_bins.width());
  EXPECT_EQ(a.row_offsets, b.row_offsets);
  EXPECT_EQ(a.dense, b.dense);
  EXPECT_EQ(a.column_bins.layout, b.column_bins.layout);
  EXPECT_EQ(widened(a.column_bins.codes), widened(b.column_bins.codes));
  EXPECT_EQ(a.cuts.cut_values, b.cuts.cut_values);
}

TEST(GHistIndex, NoRows) {
  const DMatrix m(0, 3, DenseStorage{});
  // With zero rows the index still counts as dense and has an empty dense column copy.
  const GHistIndex index = GHistIndex::from_dmatrix(m, make_cuts({{1}, {1}, {1}}));
  EXPECT_EQ(index.row_offsets, std::vector<std::uint64_t>{0});
  EXPECT_EQ(index.row_bins.size(), 0u);
  EXPECT_TRUE(index.dense);
  EXPECT_EQ(index.column_bins.layout, ColumnLayout::Dense);
  EXPECT_EQ(index.column_bins.codes.size(), 0u);
  EXPECT_EQ(index.feature_columns(), std::vector<std::vector<std::uint32_t>>(3));

  const DMatrix no_features(3, 0, DenseStorage{});
  // With no features there is a single cut pointer, and each of the three rows ends at offset 0.
  const GHistIndex empty = GHistIndex::from_dmatrix(no_features, HistCuts::from_dmatrix(no_features, 256));
  EXPECT_EQ(empty.cuts.cut_ptrs, std::vector<std::uint32_t>{0});
  EXPECT_EQ(empty.row_offsets, (std::vector<std::uint64_t>{0, 0, 0, 0}));
  EXPECT_TRUE(empty.dense);
  EXPECT_EQ(empty.column_bins.layout, ColumnLayout::Dense);
  EXPECT_TRUE(empty.feature_columns().empty());
}

TEST(GHistIndex, WidthAndLayoutByTotalBins) {
  struct Case {
    std::uint64_t total_bins;
    bool missing_cell;
    BinWidth width;
    ColumnLayout layout;
  };
  // The table expects 16-bit codes through 65536 bins. With a missing cell, it expects a sparse
  // copy at 65534 bins and none at 65535 or 65536.
  const std::vector<Case> cases = {
      {65534, false, BinWidth::U16, ColumnLayout::Dense},
      {65536, false, BinWidth::U16, ColumnLayout::Dense},
      {65537, false, BinWidth::U32, ColumnLayout::Dense},
      {65534, true, BinWidth::U16, ColumnLayout::Sparse},
      {65535, true, BinWidth::U16, ColumnLayout::Absent},
      {65536, true, BinWidth::U16, ColumnLayout::Absent},
      {65537, true, BinWidth::U32, ColumnLayout::Sparse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.total_bins << (c.missing_cell ? " with a missing cell" : ""));
    // Feature 0 takes all but one bin; values hit its first, middle and last bins.
    const HistCuts cuts = make_cuts({iota_cuts(c.total_bins - 1), {2.5f}});
    const DMatrix m = DMatrix::from_dense_with_missing(
        std::vector<float>{-1, 0, 7, 3, 1e6f, 2.5f, 70000, c.missing_cell ? kNaN : 1.0f}, 4, 2, kNaN);
    const GHistIndex index = GHistIndex::from_dmatrix(m, cuts);
    EXPECT_EQ(index.row_bins.width(), c.width);
    EXPECT_EQ(index.column_bins.layout, c.layout);
    // The index is dense exactly when no cell is missing.
    EXPECT_EQ(index.dense, !c.missing_cell);
    check_index(index, m);
  }
}

TEST(GHistIndex, SparseCopyNeedsHalfTheCellsPresent) {
  const HistCuts cuts = make_cuts({{1, 2}, {1, 2}});
  // Four of the eight cells present gives a sparse copy; three of eight in the next matrix gives
  // none.
  const GHistIndex half = GHistIndex::from_dmatrix(
      DMatrix::from_dense_vec({1, kNaN, kNaN, 2, 3, kNaN, kNaN, 0}, 4, 2), cuts);
  EXPECT_EQ(half.column_bins.layout, ColumnLayout::Sparse);
  const DMatrix fewer = DMatrix::from_dense_vec({1, kNaN, kNaN, 2, 3, kNaN, kNaN, kNaN}, 4, 2);
  const GHistIndex absent = GHistIndex::from_dmatrix(fewer, cuts);
  EXPECT_EQ(absent.column_bins.layout, ColumnLayout::Absent);
  check_index(absent, fewer);
}

TEST(GHistIndex, BinsAtCutBoundaries) {
  // 300 cuts: 19 groups of 16 and a key run of 32.
  std::vector<float> many(300);
  // The cuts run from -20 to 129.5 in steps of 0.5.
  for (int i = 0; i < 300; ++i) many[i] = static_cast<float>(i) * 0.5f - 20.0f;
  const HistCuts cuts = make_cuts({{1, 2, 3}, many});
  std::vector<float> values;
  for (float x : {-5.0f, 1.0f, 1.5f, 2.0f, 3.0f, 3.5f, 1e9f}) {
    values.push_back(x);
    // Feature 1 values are scaled to fall inside the range of its 300 cuts.
    values.push_back(x * 20 - 10);
  }
  for (float x : many) {
    values.push_back(x);
    values.push_back(x);
  }
  const DMatrix m = DMatrix::from_dense_vec(std::vector<float>(values), values.size() / 2, 2);
  const GHistIndex index = GHistIndex::from_dmatrix(m, cuts);
  check_index(index, m);
  // The matrix is dense with nothing missing, so row k's feature 0 code sits at index 2k.
  const auto codes = index.row_bins.u16();
  EXPECT_EQ(codes[0], 0);   // below the first cut
  EXPECT_EQ(codes[2], 1);   // equal to a cut: the bin above it
  EXPECT_EQ(codes[4], 1);
  EXPECT_EQ(codes[6], 2);
  EXPECT_EQ(codes[8], 2);   // the last cut and above: the last bin
  EXPECT_EQ(codes[12], 2);
}

TEST(GHistIndex, BinSearchMatchesBinOf) {
  Rng rng(21);
  for (std::uint64_t n : {1, 2, 15, 16, 17, 255, 256, 257, 300, 4095, 4096, 4097, 20000}) {
    SCOPED_TRACE(n);
    std::vector<float> c(n);
    float v = static_cast<float>(rng.normal_pair().first);
    for (float& x : c) {
      x = v;
      // Cuts strictly increase with random gaps, and a gap is sometimes just one step of
      // nextafter, which tests neighbouring floats.
      v = std::nextafter(v, kInf) + static_cast<float>(rng.below(3)) * rng.next_f32();
    }
    const HistCuts cuts = make_cuts({{0.0f}, c});
    const BinSearch search = BinSearch::build(cuts);
    const FeatureSearch& fs = search.features[1];
    // Values are padded to a multiple of 16 and keys take one per group of 16, also padded to 16;
    // for n = 300, that is 304 values and 16 keys.
    EXPECT_EQ(fs.values_len, 16 * ((n + 15) / 16));
    EXPECT_EQ(fs.keys_len, 16 * (((n + 15) / 16 + 15) / 16));
    for (int i = 0; i < 3000; ++i) {
      float x;
      // The five cases are: exactly a cut, one float below a cut, uniform across the range widened
      // by 1, a wide normal value, and special values.
      switch (rng.below(5)) {
        case 0: x = c[rng.below(n)]; break;
        case 1: x = std::nextafter(c[rng.below(n)], -kInf); break;
        case 2: x = c.front() - 1 + (c.back() - c.front() + 2) * rng.next_f32(); break;
        case 3: x = static_cast<float>(rng.normal_pair().first) * 1e3f; break;
        default: {
          const float special[] = {kNaN, kInf, -kInf, -0.0f, 0.0f};
          x = special[rng.below(5)];
        }
      }
      const std::uint32_t local =
          numeric_local_bin(fs, search.padded_values.data(), search.block_keys.data(), x);
      // The blocked search must agree with bin_of for every input, including NaN, the infinities
      // and both signed zeros.
      ASSERT_EQ(fs.first_bin + local, cuts.bin_of(1, x)) << x;
    }
  }
}

TEST(GHistIndex, MissingMarkers) {
  const HistCuts cuts = make_cuts({{1, 2}, {1, 2}});
  // With 0.0 as the missing marker, -0.0 compares equal and is dropped too, so the first two rows
  // keep one code each.
  const DMatrix zero = DMatrix::from_dense_with_missing(std::vector<float>{0, 1.5f, -0.0f, 2, 3, 0.5f}, 3, 2, 0.0f);
  const GHistIndex z = GHistIndex::from_dmatrix(zero, cuts);
  EXPECT_EQ(z.row_offsets, (std::vector<std::uint64_t>{0, 1, 2, 4}));
  EXPECT_FALSE(z.dense);
  // With NaN as the missing marker, zeros are kept, so only row 1 loses a cell.
  const DMatrix nan = DMatrix::from_dense_vec({0, 1.5f, -0.0f, kNaN, 3, 0.5f}, 3, 2);
  const GHistIndex n = GHistIndex::from_dmatrix(nan, cuts);
  EXPECT_EQ(n.row_offsets, (std::vector<std::uint64_t>{0, 2, 3, 5}));
  check_index(z, zero);
  check_index(n, nan);
}

TEST(GHistIndex, CsrCompleteRowsOnlyInColumnOrder) {
  const HistCuts cuts = make_cuts({{1, 2}, {1, 2}});
  const DMatrix ordered = csr({0, 2, 4}, {0, 1, 0, 1}, {0.5f, 1.5f, 2.5f, 0.5f}, 2);
  const GHistIndex a = GHistIndex::from_dmatrix(ordered, cuts);
  EXPECT_TRUE(a.dense);
  EXPECT_EQ(a.column_bins.layout, ColumnLayout::Dense);
  check_index(a, ordered);
  // All cells are present, but row 1 lists column 1 first, so the index is not dense and gets a
  // sparse copy.
  const DMatrix swapped = csr({0, 2, 4}, {0, 1, 1, 0}, {0.5f, 1.5f, 0.5f, 2.5f}, 2);
  const GHistIndex b = GHistIndex::from_dmatrix(swapped, cuts);
  EXPECT_FALSE(b.dense);
  EXPECT_EQ(b.column_bins.layout, ColumnLayout::Sparse);
  check_index(b, swapped);
}

TEST(GHistIndex, RowBlocks) {
  struct Case {
    std::uint64_t rows, features;
    std::size_t threads;
    std::uint64_t want;
  };
  // The expected block sizes include 0 for one thread and for 65535 single-feature rows. The last
  // case has a rows-times-features product beyond 64 bits.
  for (const Case& c : std::vector<Case>{{10000, 100, 4, 2500},
                                         {2000, 100, 4, 1024},
                                         {10000, 100, 1, 0},
                                         {65535, 1, 8, 0},
                                         {65536, 1, 8, 8192},
                                         {std::uint64_t{1} << 40, std::uint64_t{1} << 30, 8, std::uint64_t{1} << 37}}) {
    EXPECT_EQ(row_block_size(c.rows, c.features, c.threads), c.want) << c.rows << " " << c.features;
  }
}

struct Data {
  std::vector<float> values;
  std::vector<std::uint8_t> types;
  std::uint64_t rows, cols;
};

Data random_data(std::uint64_t rows, std::uint64_t cols, double missing_rate, std::uint64_t seed) {
  Data d{{}, std::vector<std::uint8_t>(cols, 0), rows, cols};
  Rng rng(seed);
  // Every sixth column is categorical with integer values 0..299; the others are normal draws. Any
  // cell becomes NaN with probability missing_rate.
  for (std::uint64_t c = 0; c < cols; c += 6) d.types[c] = 1;
  for (std::uint64_t i = 0; i < rows * cols; ++i) {
    const std::uint64_t c = i % cols;
    float v = d.types[c] ? static_cast<float>(rng.below(300)) : static_cast<float>(rng.normal_pair().first);
    if (rng.next_f64() < missing_rate) v = kNaN;
    d.values.push_back(v);
  }
  return d;
}

TEST(GHistIndex, IndependentOfThreads) {
  struct Case {
    const char* name;
    std::uint64_t rows, cols;
    double missing;
    bool csr;
    std::uint64_t max_bin;
    BinWidth width;
    ColumnLayout layout;
  };
  const auto u16 = BinWidth::U16;
  const auto u32 = BinWidth::U32;
  for (const Case& c : std::vector<Case>{
           {"dense complete", 5000, 17, 0.0, false, 256, u16, ColumnLayout::Dense},
           {"dense with missing", 5000, 17, 0.001, false, 64, u16, ColumnLayout::Sparse},
           {"dense sparse copy", 5000, 17, 0.3, false, 256, u16, ColumnLayout::Sparse},
           {"dense absent copy", 3000, 20, 0.6, false, 256, u16, ColumnLayout::Absent},
           {"csr", 5000, 17, 0.2, true, 256, u16, ColumnLayout::Sparse},
           {"csr 32-bit codes", 3000, 30, 0.1, true, 4096, u32, ColumnLayout::Sparse},
           {"dense 32-bit codes", 3000, 30, 0.0, false, 4096, u32, ColumnLayout::Dense}}) {
    SCOPED_TRACE(c.name);
    const Data d = random_data(c.rows, c.cols, c.missing, 77);
    const DMatrix m = (c.csr ? as_csr(d.values, d.rows, d.cols) : DMatrix::from_dense_vec(std::vector<float>(d.values), d.rows, d.cols))
                          .with_feature_types(d.types);
    const HistCuts cuts = HistCuts::from_dmatrix(m, c.max_bin);
    // The same matrix and cuts are built on one thread and on eight, and the results must be
    // identical.
    const GHistIndex one = pool(1).install([&] { return GHistIndex::from_dmatrix(m, cuts); });
    const GHistIndex many = pool(8).install([&] { return GHistIndex::from_dmatrix(m, cuts); });
    expect_same_index(one, many);
    EXPECT_EQ(many.row_bins.width(), c.width);
    EXPECT_EQ(many.column_bins.layout, c.layout);
    check_index(many, m);
    // feature_columns on eight threads must match the one-thread result.
    const auto columns = pool(8).install([&] { return many.feature_columns(); });
    EXPECT_EQ(columns, one.feature_columns());
  }
}

TEST(GHistIndex, SparseFillKeepsTheFirstCodeOfAFeature) {
  // Row 0 holds two codes of feature 9 (bins 9 and 9 + 1 ... feature 9 owns bins 9, 10).
  HistCuts cuts = make_cuts({{1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}, {1, 2}});
  // Row 0 holds codes 10, 0 and 9, so feature 9 appears twice with 10 first; row 1 holds only 3.
  const std::vector<std::uint16_t> row_bins = {10, 0, 9, 3};
  const std::vector<std::uint64_t> offsets = {0, 3, 4};
  const std::vector<std::uint32_t> map = bin_features(cuts);
  // The map gives each bin's feature; feature 9 owns bins 9 and 10.
  EXPECT_EQ(map, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 9}));
  std::vector<std::uint16_t> chunk(2 * 2, 0xFFFF);  // chunk 1: features 8 and 9
  transpose_sparse<std::uint16_t>(1, chunk, 2, 0, 2, row_bins, offsets, map, 0xFFFF);
  // Feature 8 gets no code. Feature 9's row 0 takes 10, the first of its codes in row order, and
  // row 1 stays at the sentinel.
  EXPECT_EQ(chunk, (std::vector<std::uint16_t>{0xFFFF, 0xFFFF, 10, 0xFFFF}));
}

TEST(GHistIndex, FeatureColumnsRefuseTooSparseWideData) {
  // One value per row over 5000 columns: 25M cells for 5000 codes.
  std::vector<std::uint64_t> indptr{0};
  std::vector<std::uint32_t> indices;
  std::vector<float> values;
  // Row r holds only column r, so 5000 values are spread across 5000 by 5000 cells.
  for (std::uint32_t r = 0; r < 5000; ++r) {
    indices.push_back(r);
    values.push_back(1.0f);
    indptr.push_back(indices.size());
  }
  const DMatrix m = csr(std::move(indptr), std::move(indices), std::move(values), 5000);
  const GHistIndex index = GHistIndex::from_dmatrix(m, HistCuts::from_dmatrix(m, 256));
  // With 5000 of 25 million cells present, no column copy is built.
  EXPECT_EQ(index.column_bins.layout, ColumnLayout::Absent);
  EXPECT_TERVANE_ERROR(ErrorKind::InvalidData,
                       "invalid data: feature columns of 5000 rows and 5000 features would take "
                       "25000000 cells for 5000 binned values; the data is too sparse for dense "
                       "columns",
                       index.feature_columns());
}

TEST(GHistIndex, BrokenInvariantsStop) {
  const DMatrix m = DMatrix::from_dense_vec({1.5f, 3.0f}, 1, 2);
  try {
    // Feature 1 has no cuts, so value 3.0 maps to bin 2, which equals the total bin count.
    GHistIndex::from_dmatrix(m, make_cuts({{1, 2}, {}}));  // feature 1 owns no bin
    ADD_FAILURE() << "expected a panic";
  } catch (const Panic& p) {
    EXPECT_NE(std::string(p.what()).find("binned index 2 is outside the 2 histogram bins"), std::string::npos)
        << p.what();
  }
  // The cuts describe one feature, but the matrix has two columns.
  EXPECT_THROW(GHistIndex::from_dmatrix(m, make_cuts({{1, 2}})), Panic);
  HistCuts bad = make_cuts({{1, 2}, {1}});
  // The first feature's end pointer of 5 runs past the three cut values.
  bad.cut_ptrs[1] = 5;
  EXPECT_THROW(GHistIndex::from_dmatrix(m, bad), Panic);
}

TEST(GHistIndex, BinRowsBlock) {
  const DMatrix m = DMatrix::from_dense_vec({1.5f, 3.0f, kNaN, 0.0f, 2.0f, 1.0f}, 3, 2);
  const HistCuts cuts = make_cuts({{1, 2}, {1, 2}});
  const BinSearch search = BinSearch::build(cuts);
  // Rows 1 and 2: row 1 keeps only feature 1's 0.0 (bin 2), and row 2 gives 1 and 3. row_ends
  // counts from the block's start, and max_bin is the largest code, 3.
  const BinnedRows rows = bin_rows(m, search, 1, 3, false);
  EXPECT_EQ(widened(rows.bins), (std::vector<std::uint32_t>{2, 1, 3}));
  EXPECT_EQ(rows.row_ends, (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(rows.max_bin, 3u);
  EXPECT_FALSE(rows.dense);
  // An empty row range yields no bins.
  const BinnedRows empty = bin_rows(m, search, 2, 2, true);
  EXPECT_EQ(empty.bins.size(), 0u);
  EXPECT_TRUE(empty.dense);
}

}  // namespace
}  // namespace tervane::data
