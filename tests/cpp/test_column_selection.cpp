// Column selection: the filled columns of a table declared wider, the matrix of just those,
// and its binned index, which holds the full index's codes renumbered.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "data/dmatrix.h"
#include "data/ghist_index.h"
#include "data/hist_cuts.h"
#include "panic.h"

namespace tervane::data {
namespace {

using Columns = std::vector<std::uint32_t>;
// Missing marker for most cases; with it, column 2's stored -1 counts as a real value.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Six columns, the stored cells of each row (column, value): column 5 is empty, and column 2
// holds only -1, absent under a -1 marker.
const std::vector<std::vector<std::pair<std::uint32_t, float>>> kRows = {
    {{0, 2}, {1, 3}, {4, 5}}, {{1, 0}, {3, 7}, {4, 6}}, {{2, -1}, {4, 1.5f}}};

// Builds the six-column kRows table either dense, with every unstored cell set to `marker`, or as
// CSR holding only the stored cells; in both forms `marker` is then the missing value.
DMatrix table(bool dense, float marker) {
  if (dense) {
    // Unstored cells take the marker, so under a -1 marker the stored -1 in column 2 cannot be
    // told apart from an empty cell.
    std::vector<float> cells(kRows.size() * 6, marker);
    for (std::size_t r = 0; r < kRows.size(); ++r) {
      for (const auto& [c, v] : kRows[r]) cells[r * 6 + c] = v;
    }
    return DMatrix::from_dense_with_missing(cells, kRows.size(), 6, marker);
  }
  // Row pointers start at 0 and each row appends the running cell count; row lengths 3, 3, 2 give
  // {0, 3, 6, 8}.
  std::vector<std::uint64_t> indptr{0};
  std::vector<std::uint32_t> indices;
  std::vector<float> values;
  for (const auto& row : kRows) {
    for (const auto& [c, v] : row) {
      indices.push_back(c);
      values.push_back(v);
    }
    indptr.push_back(indices.size());
  }
  // The width is declared as 6 even though no cell ever names column 5.
  const DMatrix csr = DMatrix::from_csr(std::move(indptr), std::move(indices), std::move(values), 6);
  // Rewraps the same storage with `marker` as the missing value, so a stored -1 becomes missing in
  // CSR form too.
  return csr.with_storage(csr.storage(), marker);
}

TEST(ColumnSelection, PresentColumnsAndTheSelectedCells) {
  struct Case {
    bool dense;
    float marker;
    Columns present;
  };
  // Column 5 is never present; column 2 drops out only when the marker is -1, in both storage
  // forms.
  const Case cases[] = {{true, kNaN, {0, 1, 2, 3, 4}}, {false, kNaN, {0, 1, 2, 3, 4}},
                        {true, -1.0f, {0, 1, 3, 4}}, {false, -1.0f, {0, 1, 3, 4}}};
  for (const Case& c : cases) {
    const std::vector<float> weights = {1, 2, 3, 4, 5, 6};
    const DMatrix m = table(c.dense, c.marker)
                          .with_weights(std::vector<float>{0.5f, 1, 2})
                          .with_label_matrix(std::vector<float>{1, 0, 1}, 1)
                          .with_feature_weights(weights)
                          .with_feature_types(std::vector<std::uint8_t>{0, 1, 0, 1, 0, 0});
    // Weights, labels, feature weights and types are attached first, so the selection below has
    // per-column metadata to carry.
    ASSERT_EQ(m.present_columns(), c.present) << c.dense << " " << c.marker;
    // A bound stops the sweep once passed, with more columns than the bound, each present.
    for (std::uint64_t most = 0; most < c.present.size(); ++most) {
      const Columns some = m.present_columns(most);
      // The sweep stops only after passing the bound, so it returns at least most + 1 columns.
      EXPECT_GT(some.size(), most);
      EXPECT_TRUE(std::includes(c.present.begin(), c.present.end(), some.begin(), some.end()));
    }
    // A bound equal to the present count is never passed, so the whole list comes back.
    EXPECT_EQ(m.present_columns(c.present.size()), c.present);
    for (std::uint64_t from = 0; from <= 7; ++from) {
      // The expected answer is the highest present column when `from` does not exceed it, else
      // nothing; here the last present column is 4, so `from` values 5 to 7 give nullopt.
      const auto expected = from <= c.present.back() ? std::optional<std::uint64_t>(c.present.back()) : std::nullopt;
      EXPECT_EQ(m.last_present_column(from), expected) << from;
    }
    // Kept columns must be ascending and in range; the two throws at the end of the test show both
    // rules.
    const Columns keep = {1, 3, 4};
    const DMatrix s = m.select_columns(keep);
    EXPECT_EQ(s.n_rows(), 3u);
    EXPECT_EQ(s.n_cols(), 3u);
    EXPECT_EQ(s.is_dense(), c.dense);
    for (std::uint64_t r = 0; r < 3; ++r) {
      for (std::uint64_t i = 0; i < keep.size(); ++i) EXPECT_EQ(s.get(r, i), m.get(r, keep[i])) << r << " " << i;
    }
    // Types and feature weights follow the kept columns: entries 1, 3 and 4 of {0,1,0,1,0,0} and
    // {1..6}.
    EXPECT_EQ(s.feature_types(), (std::vector<std::uint8_t>{1, 1, 0}));
    EXPECT_EQ(*s.feature_weights(), (std::vector<float>{2, 4, 5}));
    // Row weights and labels are per row, so they pass through the selection unchanged.
    EXPECT_EQ(*s.weights(), *m.weights());
    EXPECT_EQ(*s.labels(), *m.labels());
    // Each kept column has a stored cell (column 1 in rows 0 and 1, column 3 in row 1, column 4 in
    // every row), so all renumbered columns 0 to 2 are present.
    EXPECT_EQ(s.present_columns(), (Columns{0, 1, 2}));
  }
  // Columns out of order are refused, and so is index 6 in a six-column table.
  EXPECT_THROW(table(false, kNaN).select_columns(Columns{3, 1}), Panic);
  EXPECT_THROW(table(false, kNaN).select_columns(Columns{6}), Panic);
}

// The bins a row's codes name, as (feature, local bin) pairs.
std::vector<std::pair<std::uint32_t, std::uint32_t>> row_bins(const GHistIndex& index, std::uint64_t r) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  const auto& ptrs = index.cuts.cut_ptrs;
  // Codes of row r lie between its two row offsets, read at whichever width the index stores.
  for (std::uint64_t k = index.row_offsets[r]; k < index.row_offsets[r + 1]; ++k) {
    const std::uint32_t code = index.row_bins.width() == BinWidth::U16 ? index.row_bins.u16()[k] : index.row_bins.u32()[k];
    std::uint32_t f = 0;
    while (ptrs[f + 1] <= code) ++f;
    // The feature is the one whose cut range [ptrs[f], ptrs[f+1]) holds the code, and the local
    // bin is the code's distance from that range's start; with ptrs {0, 3, 5}, code 4 gives
    // feature 1, bin 1.
    out.emplace_back(f, code - ptrs[f]);
  }
  return out;
}

TEST(ColumnSelection, IndexOfTheFilledColumnsIsTheFullIndexRenumbered) {
  for (const bool dense : {true, false}) {
    const DMatrix m = table(dense, kNaN);
    const GHistIndex full = GHistIndex::from_dmatrix(m, HistCuts::from_dmatrix(m, 256));
    const Columns present = m.present_columns();
    const DMatrix s = m.select_columns(present);
    // The trailing `true` builds the index as one over selected columns; the end of this test
    // shows it keeps `dense` false even for complete rows.
    const GHistIndex part = GHistIndex::from_dmatrix(s, HistCuts::from_dmatrix(s, 256), true);
    // The full table has empty cells, so its index is never dense.
    EXPECT_FALSE(full.dense);
    EXPECT_FALSE(part.dense);
    EXPECT_EQ(part.n_features, present.size());
    EXPECT_EQ(part.row_codes_ascending, full.row_codes_ascending);
    for (std::uint64_t i = 0; i < present.size(); ++i) {
      // Each selected feature's cuts must equal those of the original column it came from.
      const auto a = full.cuts.feature_cuts(present[i]);
      const auto b = part.cuts.feature_cuts(i);
      EXPECT_EQ(std::vector<float>(a.begin(), a.end()), std::vector<float>(b.begin(), b.end()));
    }
    for (std::uint64_t r = 0; r < 3; ++r) {
      auto renumbered = row_bins(part, r);
      // Local feature numbers map back to original columns through `present`, so both indexes
      // should name the same (column, bin) pairs.
      for (auto& [f, bin] : renumbered) f = present[f];
      EXPECT_EQ(renumbered, row_bins(full, r)) << dense << " row " << r;
    }
  }
  // Complete rows over the selected columns still stand for incomplete ones.
  const DMatrix complete = DMatrix::from_dense_vec({1, 2, 3, 4}, 2, 2);
  // A 2x2 matrix with no missing cells gives a dense index unless it is marked as a column
  // selection.
  EXPECT_TRUE(GHistIndex::from_dmatrix(complete, HistCuts::from_dmatrix(complete, 8)).dense);
  EXPECT_FALSE(GHistIndex::from_dmatrix(complete, HistCuts::from_dmatrix(complete, 8), true).dense);
}

}  // namespace
}  // namespace tervane::data
