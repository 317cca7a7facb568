/*
 * Checks DMatrix::select_rows, which builds a new matrix from a list of row indices that may
 * repeat and come in any order. Dense cells, CSR rows and per-row fields such as weights, labels,
 * base margins and label bounds follow the list, while per-column fields pass through unchanged.
 * Cells equal to the missing marker turn into NaN. Query groups must be taken whole and in row
 * order, as selected_group_sizes checks, and out-of-range indices are reported before group
 * errors. A selection run on a thread pool must give the same cells as a serial one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "data/dmatrix.h"
#include "data_testing.h"
#include "parallel/thread_pool.h"

namespace tervane::data {
namespace {

using Rows = std::vector<std::uint64_t>;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Copies the dense values out; std::get throws std::bad_variant_access for any other storage.
std::vector<float> dense_cells(const DMatrix& m) {
  const auto v = std::get<DenseStorage>(m.storage()).values.span();
  return {v.begin(), v.end()};
}

TEST(RowSelection, CellsAndRowMetaFollowTheList) {
  // Base margins hold two values per row and label bounds one pair per row, so both must be
  // permuted with the rows; feature weights and types are per column and must not be.
  const DMatrix m = DMatrix::from_dense_vec({0, 1, 10, 11, 20, 21}, 3, 2)
                        .with_weights(std::vector<float>{1, 2, 3})
                        .with_label_matrix(std::vector<float>{5, 6, 7}, 1)
                        .with_base_margin(std::vector<float>{0.5f, 0.25f, 1.5f, 1.25f, 2.5f, 2.25f})
                        .with_label_bounds(std::vector<float>{1, 2, 3}, std::vector<float>{4, 5, 6})
                        .with_feature_weights(std::vector<float>{1, 0})
                        .with_feature_types(std::vector<std::uint8_t>{0, 1});
  // Row 2 is taken twice: a selection may repeat rows and need not be sorted.
  const DMatrix s = m.select_rows(Rows{2, 0, 2});
  EXPECT_EQ(s.n_rows(), 3u);
  EXPECT_EQ(s.n_cols(), 2u);
  EXPECT_EQ(dense_cells(s), (std::vector<float>{20, 21, 0, 1, 20, 21}));
  EXPECT_EQ(*s.weights(), (std::vector<float>{3, 1, 3}));
  EXPECT_EQ(*s.labels(), (std::vector<float>{7, 5, 7}));
  EXPECT_EQ(*s.base_margin(), (std::vector<float>{2.5f, 2.25f, 0.5f, 0.25f, 2.5f, 2.25f}));
  EXPECT_EQ(s.label_bounds()->lower, (std::vector<float>{3, 1, 3}));
  EXPECT_EQ(s.label_bounds()->upper, (std::vector<float>{6, 4, 6}));
  EXPECT_EQ(*s.feature_weights(), (std::vector<float>{1, 0}));
  EXPECT_EQ(s.feature_types(), (std::vector<std::uint8_t>{0, 1}));
  EXPECT_FALSE(s.groups());
  // New buffers: nothing shared with the source.
  EXPECT_NE(std::get<DenseStorage>(s.storage()).values.data(),
            std::get<DenseStorage>(m.storage()).values.data());
}

TEST(RowSelection, LabelMatrixRowsMoveTogether) {
  // Two targets per row: row 1's labels are {3, 4} and must move as one.
  const DMatrix m = DMatrix::from_dense_vec({0, 1, 2}, 3, 1)
                        .with_label_matrix(std::vector<float>{1, 2, 3, 4, 5, 6}, 2);
  const DMatrix s = m.select_rows(Rows{1, 1, 0});
  EXPECT_EQ(s.n_targets(), 2u);
  EXPECT_EQ(*s.labels(), (std::vector<float>{3, 4, 3, 4, 1, 2}));
}

TEST(RowSelection, MarkedCellsBecomeNaN) {
  // -1 marks missing cells; after selection the marker is NaN and marked cells hold NaN, so row 1
  // {3, -1} and row 0 {-1, 2} give {3, NaN, NaN, 2}.
  const DMatrix m = DMatrix::from_dense_with_missing(std::vector<float>{-1, 2, 3, -1}, 2, 2, -1.0f);
  const DMatrix s = m.select_rows(Rows{1, 0});
  EXPECT_TRUE(std::isnan(s.missing()));
  const auto cells = dense_cells(s);
  EXPECT_EQ(cells[0], 3.0f);
  EXPECT_TRUE(std::isnan(cells[1]));
  EXPECT_TRUE(std::isnan(cells[2]));
  EXPECT_EQ(cells[3], 2.0f);
  // get reports no value for a marked cell, both before and after the conversion.
  EXPECT_FALSE(m.get(0, 0));
  EXPECT_FALSE(s.get(1, 0));
}

TEST(RowSelection, SparseRowsKeepTheirStoredOrder) {
  // Row 0 stores columns 3 then 1, unsorted, row 1 is empty, and row 2 holds column 0.
  const DMatrix m = DMatrix::from_csr({0, 2, 2, 3}, {3, 1, 0}, {5, 6, 7}, 4);
  const DMatrix s = m.select_rows(Rows{2, 1, 0});
  const auto& csr = std::get<CsrStorage>(s.storage());
  // The empty row keeps a zero-length span, and row 0's column order {3, 1} is copied exactly as
  // stored.
  EXPECT_EQ(std::vector<std::uint64_t>(csr.indptr.span().begin(), csr.indptr.span().end()),
            (Rows{0, 1, 1, 3}));
  EXPECT_EQ(std::vector<std::uint32_t>(csr.indices.span().begin(), csr.indices.span().end()),
            (std::vector<std::uint32_t>{0, 3, 1}));
  EXPECT_EQ(std::vector<float>(csr.values.span().begin(), csr.values.span().end()),
            (std::vector<float>{7, 5, 6}));
  EXPECT_EQ(s.n_cols(), 4u);
}

TEST(RowSelection, Errors) {
  const DMatrix dense = DMatrix::from_dense_vec({0, 1, 2, 3, 4}, 5, 1)
                            .with_group_sizes(std::vector<std::uint64_t>{2, 3});
  const DMatrix sparse = DMatrix::from_csr({0, 1, 2}, {0, 0}, {1, 2}, 1);
  const std::string split0 =
      "invalid parameter `rows`: rows split query group 0 (rows 0..2), reorder it, or interleave it "
      "with other rows; select whole groups, each group's rows together and in row order";
  const std::string split1 =
      "invalid parameter `rows`: rows split query group 1 (rows 2..5), reorder it, or interleave it "
      "with other rows; select whole groups, each group's rows together and in row order";
  const struct {
    const char* name;
    const DMatrix& m;
    Rows rows;
    ErrorKind kind;
    std::string text;
  } cases[] = {
      {"index before the group check", dense, {1, 5}, ErrorKind::InvalidParameter,
       "invalid parameter `rows`: row index 5 is out of bounds for 5 rows"},
      {"reordered group", dense, {1, 0}, ErrorKind::InvalidParameter, split0},
      {"partial group", dense, {0, 1, 2}, ErrorKind::InvalidParameter, split1},
      {"interleaved", dense, {0, 2, 1, 3, 4}, ErrorKind::InvalidParameter, split0},
      {"empty dense", dense, {}, ErrorKind::EmptyDataset,
       "empty dataset: from_dense: zero rows or columns"},
      {"empty sparse", sparse, {}, ErrorKind::EmptyDataset,
       "empty dataset: from_csr: zero rows or columns"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TERVANE_ERROR(c.kind, c.text, c.m.select_rows(c.rows));
  }
}

TEST(RowSelection, WholeGroups) {
  const DMatrix m = DMatrix::from_dense_vec({0, 1, 2, 3, 4}, 5, 1)
                        .with_group_sizes(std::vector<std::uint64_t>{2, 3})
                        .with_group_weights(std::vector<float>{0.5f, 2});
  const struct {
    Rows rows;
    Rows sizes;
    const char* error;
  } cases[] = {
      {{2, 3, 4, 0, 1}, {3, 2}, ""},
      {{0, 1, 0, 1}, {2, 2}, ""},
      {{}, {}, ""},
      {{1, 0}, {},
       "split query group 0 (rows 0..2), reorder it, or interleave it with other rows; select "
       "whole groups, each group's rows together and in row order"},
      {{0, 1, 2}, {},
       "split query group 1 (rows 2..5), reorder it, or interleave it with other rows; select "
       "whole groups, each group's rows together and in row order"},
  };
  // Whole groups may be reordered or repeated: {2, 3, 4, 0, 1} gives sizes {3, 2} and {0, 1, 0, 1}
  // gives {2, 2}, while an empty list gives no sizes and no error.
  for (const auto& c : cases) {
    const auto got = m.selected_group_sizes(c.rows);
    // The result is present whenever the matrix has groups; a broken selection shows up in its
    // error text rather than as absence.
    ASSERT_TRUE(got);
    EXPECT_EQ(got->sizes, c.sizes);
    EXPECT_EQ(got->error, c.error);
  }
  const DMatrix s = m.select_rows(Rows{2, 3, 4, 0, 1});
  EXPECT_EQ(s.groups()->group_ptr, (Rows{0, 3, 5}));
  // Rows 2..4 carry group 1's weight 2 and rows 0..1 carry group 0's weight 0.5.
  EXPECT_EQ(*s.weights(), (std::vector<float>{2, 2, 2, 0.5f, 0.5f}));  // group weights travel
  EXPECT_FALSE(DMatrix::from_dense_vec({0}, 1, 1).selected_group_sizes(Rows{0}));
}

TEST(RowSelection, LargeSelectionOnAPoolEqualsSerial) {
  const std::uint64_t n_rows = 300000, n_cols = 16;
  std::vector<float> values(n_rows * n_cols);
  // 4.8 million cells, with every thirteenth cell, cell 0 included, equal to the 0 marker.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = (i % 13 == 0) ? 0.0f : float(i % 97);
  const DMatrix m = DMatrix::from_dense_with_missing(values, n_rows, n_cols, 0.0f);
  Rows rows(n_rows);
  // Filling through reverse iterators gives n_rows - 1 down to 0, so the selection reverses the
  // matrix and source row 0 lands last.
  std::iota(rows.rbegin(), rows.rend(), 0);
  const DMatrix serial = m.select_rows(rows);
  auto pool = parallel::ThreadPool::build(4);
  const DMatrix parallel = pool->install([&] { return m.select_rows(rows); });
  const auto a = dense_cells(serial), b = dense_cells(parallel);
  // NaN never compares equal, so matching NaNs are accepted explicitly.
  EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end(), [](float x, float y) {
    return x == y || (std::isnan(x) && std::isnan(y));
  }));
  EXPECT_TRUE(std::isnan(a[(n_rows - 1) * n_cols]));  // source row 0, cell 0 was the marker
}

}  // namespace
}  // namespace tervane::data
