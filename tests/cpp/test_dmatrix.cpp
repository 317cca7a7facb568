/*
 * Tests how DMatrix is built from dense arrays and CSR triples, and how it then reads back. They
 * check the order in which input faults are reported, which cells the missing marker makes absent,
 * conversion to CSC, copy-on-write of shared cells, and ScatteredRow and ColumnSlots lookups. Most
 * error tests are tables of ErrorCase thunks run through expect_errors, so each case is built and
 * checked on its own. Running a build inside ThreadPool::install sends large inputs down the pool
 * path. Those tests require that result to equal the serial one, including which fault is named
 * first.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "data/column_slots.h"
#include "data/dmatrix.h"
#include "data/scattered_row.h"
#include "data_testing.h"
#include "panic.h"
#include "parallel/thread_pool.h"
#include "sanitizer_testing.h"

namespace tervane::data {
namespace {

// NaN is the default missing marker, and infinity stands for a non-finite value the checks must
// refuse.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Copies any range with a value_type into a std::vector, so buffers can be compared against vector
// literals with EXPECT_EQ.
template <class V>
auto as_vector(const V& v) {
  return std::vector<typename V::value_type>(v.begin(), v.end());
}

// One table row: build is deferred so its throw happens inside the assertion, and text is the full
// expected message, prefix included.
struct ErrorCase {
  const char* name;
  std::function<void()> build;
  ErrorKind kind;
  const char* text;
};

// SCOPED_TRACE tags any failure with the case name, and a failing case does not stop the rest of
// the table.
void expect_errors(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TERVANE_ERROR(c.kind, c.text, c.build());
  }
}

// The cases fix the check order: emptiness, then overflow, then length, then values. A zero column
// count wins over 2^33 rows, and a one-element input holding infinity reports its length, not its
// value.
TEST(DMatrix, DenseConstructionErrorsInOrder) {
  const std::vector<float> six(6, 1.0f);
  // Captures the vector by value so each thunk owns its input and can run after the table literal
  // is built.
  auto dense = [&](std::vector<float> v, std::uint64_t r, std::uint64_t c, float missing) {
    return [=] { DMatrix::from_dense_with_missing(v, r, c, missing); };
  };
  // 2^33 squared is 2^66, which cannot fit in 64 bits, so the product check must fail.
  const std::uint64_t big = std::uint64_t{1} << 33;
  // The last four rows show that only cells equal to the marker escape the finiteness check: NaN
  // is refused under marker -1, and -inf under marker +inf.
  expect_errors({
      {"zero rows", dense(six, 0, 3, kNaN), ErrorKind::EmptyDataset,
       "empty dataset: from_dense: zero rows or columns"},
      {"zero cols before overflow", dense({}, big, 0, kNaN), ErrorKind::EmptyDataset,
       "empty dataset: from_dense: zero rows or columns"},
      {"overflow", dense({}, big, big, kNaN), ErrorKind::InvalidData,
       "invalid data: n_rows * n_cols overflows usize"},
      {"length", dense({1, 2, 3, 4, 5}, 2, 3, kNaN), ErrorKind::DimensionMismatch,
       "dimension mismatch: dense data length (expected 6, got 5)"},
      {"length before values", dense({kInf}, 2, 3, kNaN), ErrorKind::DimensionMismatch,
       "dimension mismatch: dense data length (expected 6, got 1)"},
      {"inf with NaN marker", dense({1, kNaN, 3, kInf}, 2, 2, kNaN), ErrorKind::InvalidData,
       "invalid data: non-missing feature values must be finite"},
      {"NaN with marker -1", dense({1, -1, kNaN, 4}, 2, 2, -1.0f), ErrorKind::InvalidData,
       "invalid data: non-missing feature values must be finite"},
      {"-inf with marker +inf", dense({kInf, -kInf}, 1, 2, kInf), ErrorKind::InvalidData,
       "invalid data: non-missing feature values must be finite"},
      {"vector form", [] { DMatrix::from_dense_vec({1, kInf}, 1, 2); }, ErrorKind::InvalidData,
       "invalid data: non-missing feature values must be finite"},
  });
}

// Absence follows float equality except that a NaN marker matches NaN cells, so marker 0 also
// hides -0.0, while -0.0 stays present under a NaN marker.
TEST(DMatrix, MarkerDecidesWhichCellsAreAbsent) {
  const struct {
    float missing;
    std::vector<float> values;
    std::vector<bool> present;
  } cases[] = {
      {kNaN, {1.0f, kNaN, -0.0f}, {true, false, true}},
      {0.0f, {0.0f, -0.0f, 2.0f}, {false, false, true}},
      {-1.0f, {-1.0f, 1.0f, 0.0f}, {false, true, true}},
      {kInf, {kInf, 3.0f, -2.0f}, {false, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.missing);
    const DMatrix m = DMatrix::from_dense_with_missing(c.values, 1, 3, c.missing);
    EXPECT_TRUE(m.is_dense());
    for (std::uint64_t col = 0; col < 3; ++col) {
      const auto got = m.get(0, col);
      ASSERT_EQ(got.has_value(), c.present[col]) << "col " << col;
      if (got) {
        EXPECT_EQ(*got, c.values[col]);
      }
    }
    // Cells matching the marker keep their stored value.
    const auto stored = std::get<DenseStorage>(m.storage()).values.span();
    // Compares bytes, because == would call NaN cells unequal and treat -0.0 and 0.0 as the same.
    EXPECT_TRUE(std::equal(stored.begin(), stored.end(), c.values.begin(), c.values.end(),
                           [](float x, float y) { return std::memcmp(&x, &y, 4) == 0; }));
  }
  // With a non-NaN marker a stored NaN (written after construction) reads as a value.
  DMatrix m = DMatrix::from_dense_with_missing(std::vector<float>{-1.0f}, 1, 1, -1.0f);
  (*m.dense_values_mut())[0] = kNaN;
  EXPECT_TRUE(std::isnan(*m.get(0, 0)));
}

// A new matrix has a NaN marker, one target, feature types of 0, and no labels, weights or other
// metadata.
TEST(DMatrix, NewSetsDefaults) {
  const DMatrix m = DMatrix::from_dense_vec({1, 2, 3, 4, 5, 6}, 2, 3);
  EXPECT_EQ(m.n_rows(), 2u);
  EXPECT_EQ(m.n_cols(), 3u);
  EXPECT_TRUE(std::isnan(m.missing()));
  EXPECT_EQ(m.n_targets(), 1u);
  EXPECT_EQ(m.feature_types(), std::vector<std::uint8_t>(3, 0));
  EXPECT_FALSE(m.labels() || m.weights() || m.base_margin() || m.groups() || m.label_bounds() ||
               m.feature_weights());
  EXPECT_EQ(m.get(1, 2), 6.0f);
  EXPECT_FALSE(m.get(2, 0));  // row = n_rows is absent, not an error
  EXPECT_FALSE(m.get(0, 3));
  // The unchecked constructor still refuses storage that does not fit the shape.
  EXPECT_THROW(DMatrix(3, 3, DenseStorage{SharedBuffer<float>::adopt({1, 2})}), Panic);
}

// Matching data pointers show the vector's buffer was taken over without a copy.
TEST(DMatrix, FromDenseVecAdoptsTheVector) {
  std::vector<float> values = {1, 2, 3, 4};
  const float* data = values.data();
  const DMatrix m = DMatrix::from_dense_vec(std::move(values), 2, 2);
  EXPECT_EQ(std::get<DenseStorage>(m.storage()).values.data(), data);
}

// Moves the vectors into from_csr so the tests can pass braced lists.
DMatrix csr(std::vector<std::uint64_t> indptr, std::vector<std::uint32_t> indices,
            std::vector<float> values, std::uint64_t n_cols) {
  return DMatrix::from_csr(std::move(indptr), std::move(indices), std::move(values), n_cols);
}

// The table fixes the CSR check order: indptr shape, column count, lengths, first offset,
// monotonic offsets, terminal, index bounds, values, then duplicates. For example, {0, 2, 1}
// reports monotonicity even though its terminal 1 also mismatches the two values.
TEST(DMatrix, CsrConstructionErrorsInOrder) {
  auto build = [](std::vector<std::uint64_t> p, std::vector<std::uint32_t> i, std::vector<float> v,
                  std::uint64_t n_cols) { return [=] { csr(p, i, v, n_cols); }; };
  // Row 1 holds column 4 twice in a 17-cell row of a wide matrix (the sorting path).
  std::vector<std::uint32_t> wide_cols;
  for (std::uint32_t c = 0; c < 16; ++c) wide_cols.push_back(100 + c);
  wide_cols.push_back(4);
  wide_cols.insert(wide_cols.begin() + 3, 4);
  const std::vector<float> wide_values(wide_cols.size(), 1.0f);
  expect_errors({
      {"empty indptr", build({}, {}, {}, 0), ErrorKind::EmptyDataset,
       "empty dataset: from_csr: empty indptr"},
      {"one offset", build({0}, {}, {}, 3), ErrorKind::EmptyDataset,
       "empty dataset: from_csr: zero rows or columns"},
      {"zero cols", build({0, 0}, {}, {}, 0), ErrorKind::EmptyDataset,
       "empty dataset: from_csr: zero rows or columns"},
      {"column count past 32 bits", build({0, 0}, {}, {}, std::uint64_t{1} << 32),
       ErrorKind::InvalidData, "invalid data: 4294967296 columns do not fit 32-bit column indices"},
      {"lengths", build({0, 2}, {0, 1}, {1}, 3), ErrorKind::DimensionMismatch,
       "dimension mismatch: csr indices/values length (expected 2, got 1)"},
      {"first offset", build({1, 2}, {0, 1}, {1, 2}, 3), ErrorKind::InvalidData,
       "invalid csr indptr: the first offset must be 0"},
      {"decreasing before terminal", build({0, 2, 1}, {0, 1}, {1, 2}, 3), ErrorKind::InvalidData,
       "invalid csr indptr: offsets must be monotonic and within the values array"},
      {"past the values", build({0, 3, 2}, {0, 1}, {1, 2}, 3), ErrorKind::InvalidData,
       "invalid csr indptr: offsets must be monotonic and within the values array"},
      {"terminal", build({0, 1}, {0, 1}, {1, 2}, 3), ErrorKind::DimensionMismatch,
       "dimension mismatch: csr indptr terminal (expected 2, got 1)"},
      {"largest index reported", build({0, 3}, {5, 0, 3}, {1, 2, 3}, 3),
       ErrorKind::FeatureIndexOutOfBounds, "feature index 5 out of bounds (num_features = 3)"},
      {"index before values", build({0, 1}, {3}, {kNaN}, 3), ErrorKind::FeatureIndexOutOfBounds,
       "feature index 3 out of bounds (num_features = 3)"},
      {"non-finite", build({0, 2}, {0, 1}, {1, -kInf}, 3), ErrorKind::InvalidData,
       "invalid csr values: stored feature values must be finite"},
      {"duplicate", build({0, 1, 3, 5}, {0, 4, 4, 2, 2}, {1, 1, 1, 1, 1}, 5),
       ErrorKind::InvalidData, "invalid csr indices: duplicate column 4 in row 1"},
      {"duplicate in a wide matrix", build({0, 1, 1 + wide_cols.size()}, [&] {
         std::vector<std::uint32_t> i = {7};
         i.insert(i.end(), wide_cols.begin(), wide_cols.end());
         return i;
       }(), [&] {
         std::vector<float> v = {1};
         v.insert(v.end(), wide_values.begin(), wide_values.end());
         return v;
       }(), 1000000),
       ErrorKind::InvalidData, "invalid csr indices: duplicate column 4 in row 1"},
      // The first column seen again in stored order, not the least of those repeated.
      {"first repeat named", build({0, 4}, {5, 9, 9, 5}, {1, 1, 1, 1}, 10), ErrorKind::InvalidData,
       "invalid csr indices: duplicate column 9 in row 0"},
      {"first repeat named in a wide matrix", build({0, 20}, [&] {
         // Sixteen distinct wide columns followed by 9, 5, 9, 5 give 20 entries, where 9 again
         // repeats first.
         std::vector<std::uint32_t> i(wide_cols.begin(), wide_cols.begin() + 16);
         i.insert(i.end(), {9, 5, 9, 5});
         return i;
       }(), std::vector<float>(20, 1.0f), 1000000),
       ErrorKind::InvalidData, "invalid csr indices: duplicate column 9 in row 0"},
  });
}

// Inputs this large are checked on the pool; a fault must still be the serial order's first.
TEST(DMatrix, LargeCsrOnThePoolNamesTheFirstFault) {
  // 20000 rows of 40 entries make 800000 entries, which the static_assert holds at or above the
  // parallel threshold.
  constexpr std::uint64_t kRows = 20000, kPerRow = 40;
  static_assert(kRows * kPerRow >= kCsrParallelEntries);
  auto pool = parallel::ThreadPool::build(4);
  // Narrow columns take the stamp table, wide ones the per-row sort.
  for (const std::uint64_t n_cols : {std::uint64_t{2000}, std::uint64_t{10000000}}) {
    SCOPED_TRACE(n_cols);
    std::vector<std::uint64_t> indptr(kRows + 1);
    std::vector<std::uint32_t> indices;
    for (std::uint64_t r = 0; r < kRows; ++r) {
      indptr[r + 1] = (r + 1) * kPerRow;
      for (std::uint64_t j = 0; j < kPerRow; ++j)
        indices.push_back(static_cast<std::uint32_t>((r * 7 + j * 37) % n_cols));
    }
    const std::vector<float> values(indices.size(), 1.0f);
    using Plant = std::function<void(std::vector<std::uint32_t>&, std::vector<float>&)>;
    auto build = [&](Plant plant) {
      return [&, plant] {
        // Each case copies the clean input and plants its fault, so the cases do not affect each
        // other.
        auto i = indices;
        auto v = values;
        plant(i, v);
        pool->install([&] { csr(indptr, std::move(i), std::move(v), n_cols); });
      };
    };
    // The sixth entry of row kRows - 3, near the end. Copying the next entry's column into it
    // creates a repeat of indices[late + 1] in that row.
    const std::uint64_t late = (kRows - 3) * kPerRow + 5;
    const std::string repeat = fmt::format("invalid csr indices: duplicate column {} in row {}",
                                           indices[late + 1], kRows - 3);
    const std::string bounds =
        fmt::format("feature index {} out of bounds (num_features = {})", n_cols, n_cols);
    expect_errors({
        {"repeat late", build([&](auto& i, auto&) { i[late] = i[late + 1]; }),
         ErrorKind::InvalidData, repeat.c_str()},
        {"non-finite before a repeat", build([&](auto& i, auto& v) {
           i[1] = i[0];
           v[late] = kNaN;
         }),
         ErrorKind::InvalidData, "invalid csr values: stored feature values must be finite"},
        {"bounds before values", build([&](auto& i, auto& v) {
           v[3] = kInf;
           // A column equal to n_cols is the first index out of bounds.
           i[late] = static_cast<std::uint32_t>(n_cols);
         }),
         ErrorKind::FeatureIndexOutOfBounds, bounds.c_str()},
    });
    // Without a planted fault the same input builds on the pool.
    pool->install([&] {
      const DMatrix m = csr(indptr, indices, values, n_cols);
      EXPECT_EQ(m.n_rows(), kRows);
    });
  }
}

TEST(DMatrix, CsrAcceptsUnsortedRowsAndReadsEmptyRowsAsAbsent) {
  // Row 1 is empty because indptr repeats 2, and row 0 lists column 3 before column 1.
  const DMatrix m = csr({0, 2, 2, 3}, {3, 1, 0}, {5, 6, 7}, 4);
  EXPECT_EQ(m.n_rows(), 3u);
  EXPECT_FALSE(m.is_dense());
  EXPECT_EQ(m.get(0, 3), 5.0f);
  EXPECT_EQ(m.get(0, 1), 6.0f);
  EXPECT_FALSE(m.get(0, 0));
  for (std::uint64_t c = 0; c < 4; ++c) EXPECT_FALSE(m.get(1, c));
  EXPECT_EQ(m.get(2, 0), 7.0f);
  EXPECT_FALSE(m.get(3, 0));
  // CSC entries come out grouped by column with rows ascending. Column 0 has row 2's 7, column 1
  // row 0's 6, column 2 nothing, and column 3 row 0's 5.
  const CscMatrix csc = m.to_csc();
  EXPECT_EQ(csc.col_ptr, (std::vector<std::uint64_t>{0, 1, 2, 2, 3}));
  EXPECT_EQ(as_vector(csc.row_idx), (std::vector<std::uint32_t>{2, 0, 0}));
  EXPECT_EQ(as_vector(csc.values), (std::vector<float>{7, 6, 5}));
  EXPECT_EQ(csc.n_rows, 3u);
  EXPECT_EQ(csc.n_cols, 4u);
}

// Scattered rows hold exactly what get() reads at every column with a slot, through loads
// that revisit rows and skip empty ones, for slots of every column, of a few, or of a few
// far apart (looked up by hashing, not by a table as wide as the largest): a column listed
// twice keeps its first value, a NaN entry is present unless the marker is NaN, and no cell
// keeps an earlier row's entry.
TEST(DMatrix, ScatteredRowsReadAsGet) {
  // Rows: col 5 twice and an explicit zero; a NaN entry; nothing; three entries unsorted.
  const auto buffers = [] {
    // A fresh storage per call, since each matrix takes its own. The unchecked constructor accepts
    // the repeated column 5 and the NaN, which from_csr would refuse.
    return CsrStorage{SharedBuffer<std::uint64_t>::adopt({0, 3, 5, 5, 8}),
                      SharedBuffer<std::uint32_t>::adopt({5, 1, 5, 0, 3, 2, 4, 0}),
                      SharedBuffer<float>::adopt({1.0f, 0.0f, 2.0f, kNaN, -1.5f, 0.0f, 3.0f, 7.0f})};
  };
  const DMatrix nan_marker(4, 6, buffers());
  const struct {
    const char* name;
    DMatrix m;
  } matrices[] = {{"NaN marker", nan_marker}, {"zero marker", nan_marker.with_storage(buffers(), 0.0f)}};
  const struct {
    const char* name;
    std::vector<std::uint32_t> columns;
  } slot_sets[] = {{"every column", {0, 1, 2, 3, 4, 5}},
                   {"a few, repeated", {5, 0, 3, 5}},
                   {"far apart", {1, 5, 70000, 3000000, 4294967295u}},
                   {"none", {}}};
  // The sequence revisits rows 0 and 1 and passes through empty row 2, so a cell left over from an
  // earlier load would disagree with get.
  const std::uint64_t loads[] = {0, 1, 2, 0, 3, 1};
  for (const auto& c : matrices) {
    for (const auto& set : slot_sets) {
      SCOPED_TRACE(std::string(c.name) + ", " + set.name);
      const data::ColumnSlots slots(set.columns);
      ScatteredRow<std::optional<float>> row(c.m, slots, 1, std::nullopt);
      for (const std::uint64_t r : loads) {
        // The callback only stores the entry, so each cell shows whichever entry load chose to
        // deliver for its column.
        const auto cells = row.load(r, [](std::optional<float>* cell, std::optional<float> v) { *cell = v; });
        ASSERT_EQ(cells.size(), slots.size());
        for (std::uint64_t col = 0; col < 6; ++col) {
          const std::uint32_t s = slots.slot(col);
          // Columns without a slot have no cell to check.
          if (s == data::ColumnSlots::kNone) continue;
          const std::optional<float> want = c.m.get(r, col);
          EXPECT_EQ(cells[s].has_value(), want.has_value()) << r << " " << col;
          if (want && cells[s]) {
            // Compares bit patterns so NaN entries match, and -0.0 and 0.0 count as different.
            EXPECT_EQ(std::bit_cast<std::uint32_t>(*cells[s]), std::bit_cast<std::uint32_t>(*want));
          }
        }
      }
    }
  }
  const data::ColumnSlots one({0});
  // A dense matrix has no entries to scatter, so building a ScatteredRow over one panics.
  EXPECT_THROW(ScatteredRow<float>(DMatrix::from_dense_vec({1.0f}, 1, 1), one, 1, kNaN), Panic);
}

// Slots number the columns in increasing order, and other columns, below, between, past
// and far past them, have none, whether the columns are dense enough for a direct table
// or looked up by hashing, as a caller's bound makes even dense ones.
TEST(DMatrix, ColumnSlotsNumberTheirColumns) {
  // The maximum reach lets any column set use a direct table if it is dense enough; a reach of 0
  // forces the hashed lookup even for columns 0 to 5.
  constexpr std::uint64_t kAny = std::numeric_limits<std::uint64_t>::max();
  const std::pair<std::vector<std::uint32_t>, std::uint64_t> cases[] = {{{}, kAny},
                                                                        {{7}, kAny},
                                                                        {{0, 3, 5, 17, 40}, kAny},
                                                                        {{0, 1, 2, 3, 4, 5, 40}, 0},
                                                                        {{9, 3, 3, 1000}, kAny},
                                                                        {{0, 65535, 65536}, kAny},
                                                                        {{2, (1u << 24) - 1}, kAny},
                                                                        {{5, 1u << 20, 3u << 20, 4294967295u}, kAny}};
  for (const auto& [columns, direct_reach] : cases) {
    const data::ColumnSlots slots(columns, direct_reach);
    std::vector<std::uint32_t> sorted = columns;
    std::sort(sorted.begin(), sorted.end());
    // The expected slot order is the sorted columns with duplicates removed, so {9, 3, 3, 1000}
    // numbers 3, 9 and 1000 as 0, 1 and 2.
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    ASSERT_EQ(std::vector<std::uint32_t>(slots.columns().begin(), slots.columns().end()), sorted);
    // Fixed probes sit near table and hash boundaries and include 2^32, which no 32-bit column can
    // equal. Each column and its successor are added as well.
    std::vector<std::uint64_t> probes = {0, 1, 4, 6, 8, 65534, 65537, 1u << 24, 4294967294u, 4294967296ull};
    for (const std::uint32_t c : sorted) probes.insert(probes.end(), {c, c + std::uint64_t{1}});
    for (const std::uint64_t c : probes) {
      const auto at = std::lower_bound(sorted.begin(), sorted.end(), c);
      // The expected slot is a column's index among the sorted unique columns, or kNone if it is
      // not there.
      const std::uint32_t want = at != sorted.end() && *at == c ? static_cast<std::uint32_t>(at - sorted.begin())
                                                                : data::ColumnSlots::kNone;
      EXPECT_EQ(slots.slot(c), want) << c;
    }
  }
}

TEST(DMatrix, DenseToCscSkipsMarkedCells) {
  // Under marker -1, column 0 keeps rows 0 and 2, column 1 keeps row 1, and column 2 keeps all
  // three rows, giving col_ptr {0, 2, 3, 6}; the -0.0 cell is kept.
  const std::vector<float> values = {1, -1, 3,   //
                                     -1, 5, 6,   //
                                     7, -1, -0.0f};
  const DMatrix m = DMatrix::from_dense_with_missing(values, 3, 3, -1.0f);
  const CscMatrix csc = m.to_csc();
  EXPECT_EQ(csc.col_ptr, (std::vector<std::uint64_t>{0, 2, 3, 6}));
  EXPECT_EQ(as_vector(csc.row_idx), (std::vector<std::uint32_t>{0, 2, 1, 0, 1, 2}));
  EXPECT_EQ(as_vector(csc.values), (std::vector<float>{1, 7, 5, 3, 6, -0.0f}));
}

TEST(DMatrix, DenseToCscOfNoColumns) {
  // Only the unchecked constructor makes such a matrix (gblinear's bias-only rounds use one).
  const DMatrix m(3, 0, DenseStorage{});
  const CscMatrix csc = m.to_csc();
  EXPECT_EQ(csc.n_rows, 3u);
  // With no columns, the pointer array holds only its leading 0.
  EXPECT_EQ(csc.col_ptr, (std::vector<std::uint64_t>{0}));
  EXPECT_TRUE(csc.values.empty());
}

TEST(DMatrix, ToCscRefusesRowsBeyond32Bits) {
  // 2^32 + 1 rows of one column: the buffer is reserved but never touched.
  const std::uint64_t n_rows = (std::uint64_t{1} << 32) + 1;
  SharedBuffer<float> values;
  try {
    values = SharedBuffer<float>::uninitialized(n_rows);
  } catch (const std::bad_alloc&) {
    GTEST_SKIP() << "cannot reserve 16 GiB of address space";
  }
  const DMatrix m(n_rows, 1, DenseStorage{std::move(values)});
  EXPECT_TERVANE_ERROR(ErrorKind::InvalidData,
                       "invalid data: 4294967297 rows do not fit 32-bit row indices", m.to_csc());
}

TEST(DMatrix, CopiesShareCellsAndWriteOnCopy) {
  const DMatrix original = DMatrix::from_dense_vec({1, 2, 3, 4}, 2, 2);
  // Copying a matrix shares its cell buffer, as the equal data pointers show.
  DMatrix copy = original;
  const float* shared = std::get<DenseStorage>(original.storage()).values.data();
  EXPECT_EQ(std::get<DenseStorage>(copy.storage()).values.data(), shared);

  // The buffer is shared, so asking for mutable cells gives the copy a private buffer, and writing
  // to it leaves the original at 1.
  auto cells = copy.dense_values_mut();
  ASSERT_TRUE(cells);
  EXPECT_NE(cells->data(), shared);
  (*cells)[0] = 10.0f;
  EXPECT_EQ(copy.get(0, 0), 10.0f);
  EXPECT_EQ(original.get(0, 0), 1.0f);

  // Now unshared: no further copy.
  auto again = copy.dense_values_mut();
  EXPECT_EQ(again->data(), cells->data());
  EXPECT_EQ((*again)[0], 10.0f);

  DMatrix sparse = csr({0, 1}, {0}, {1}, 1);
  // A CSR matrix has no dense cells to hand out, so the request comes back empty.
  EXPECT_FALSE(sparse.dense_values_mut());
}

TEST(DMatrix, DenseStoresOnlyWhatItChecked) {
  TERVANE_SKIP_UNDER_TSAN("the input changes under the reader on purpose");
  // Cells that turn infinite while they are read are either refused or not stored, on the
  // serial path and on the pool.
  const struct {
    std::uint64_t rows;
    std::size_t threads;
  } cases[] = {{1 << 12, 0}, {(std::uint64_t{1} << 22) / 4, 4}};
  for (const auto& c : cases) {
    std::vector<float> values(c.rows * 4, 1.0f);
    bool stored_bad = false;
    // Either construction throws, or every stored cell must be finite even though the input flips
    // between 1 and infinity during the read.
    auto build = [&] {
      try {
        const DMatrix m = DMatrix::from_dense_with_missing(values, c.rows, 4, kNaN);
        const auto cells = std::get<DenseStorage>(m.storage()).values.span();
        stored_bad |= !std::all_of(cells.begin(), cells.end(), [](float v) { return std::isfinite(v); });
      } catch (const TervaneError&) {
      }
    };
    if (c.threads == 0) {
      testing::while_flipping(values, 1.0f, kInf, build);
    } else {
      auto pool = parallel::ThreadPool::build(c.threads);
      testing::while_flipping(values, 1.0f, kInf, [&] { pool->install(build); }, 30);
    }
    EXPECT_FALSE(stored_bad) << c.threads;
  }
}

// Inputs above the parallel threshold: checks, copies and to_csc on a pool equal the serial ones.
TEST(DMatrix, ParallelPathsEqualSerial) {
  const std::uint64_t n_cols = 7;
  // (2^22 + 12345) / 7 is 600949 rows, or 4206643 cells, above the parallel threshold; every
  // eleventh cell starting at index 3 holds the marker -1.
  const std::uint64_t n_rows = ((std::uint64_t{1} << 22) + 12345) / n_cols;
  std::vector<float> values(n_rows * n_cols);
  for (std::size_t i = 0; i < values.size(); ++i)
    values[i] = (i % 11 == 3) ? -1.0f : static_cast<float>(i % 1000) * 0.25f;
  std::vector<float> refused = values;
  // NaN is not the marker -1, so this one cell must cause rejection.
  refused.back() = kNaN;  // in the last chunk

  const DMatrix serial = DMatrix::from_dense_with_missing(values, n_rows, n_cols, -1.0f);
  const CscMatrix serial_csc = serial.to_csc();
  EXPECT_FALSE(rejects_dense_values(values, -1.0f));
  EXPECT_TRUE(rejects_dense_values(refused, -1.0f));

  auto pool = parallel::ThreadPool::build(4);
  pool->install([&] {
    // check_dense is true inside install and false on the last line outside it, so inside the pool
    // these inputs take the parallel path.
    EXPECT_TRUE(check_dense(values, n_rows, n_cols, -1.0f));
    EXPECT_FALSE(rejects_dense_values(values, -1.0f));
    EXPECT_TRUE(rejects_dense_values(refused, -1.0f));
    EXPECT_TERVANE_ERROR(ErrorKind::InvalidData,
                         "invalid data: non-missing feature values must be finite",
                         DMatrix::from_dense_with_missing(refused, n_rows, n_cols, -1.0f));

    const DMatrix parallel = DMatrix::from_dense_with_missing(values, n_rows, n_cols, -1.0f);
    const auto a = std::get<DenseStorage>(serial.storage()).values.span();
    const auto b = std::get<DenseStorage>(parallel.storage()).values.span();
    // Plain == is enough here because the accepted input holds no NaN.
    EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end()));

    const CscMatrix parallel_csc = parallel.to_csc();
    // CSC built on the pool must match the serial result entry for entry, not just as a set.
    EXPECT_EQ(parallel_csc.col_ptr, serial_csc.col_ptr);
    EXPECT_EQ(parallel_csc.row_idx, serial_csc.row_idx);
    EXPECT_EQ(parallel_csc.values, serial_csc.values);
  });
  EXPECT_FALSE(check_dense(values, n_rows, n_cols, -1.0f));  // one thread outside the pool
}

}  // namespace
}  // namespace tervane::data
