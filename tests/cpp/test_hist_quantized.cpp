// Quantized integer histograms: packed-cell arithmetic, width choice, exact sums on every
// path and thread count against a plain integer reference, dequantization and the sibling
// subtraction of a split.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "panic.h"
#include "test_hist_support.h"
#include "tree/histogram/quantized.h"

namespace tervane::tree::histogram {
namespace {

using namespace tervane::hist_testing;

// ---- packed cells ----

TEST(QuantCells, UnpackNegativeHessianHalves) {
  // The low half holds h sign-extended, and g is (v - h) / 65536. So 65535 reads as h = -1 and g =
  // (65535 + 1) / 65536 = 1, a negative h borrowing one from the high half. The 64-bit and 128-bit
  // all-ones low halves behave the same way. -131068 = -2*65536 + 4 gives {-2, 4}.
  EXPECT_EQ(unpack(std::int32_t{65535}), (QuantPair{1, -1}));
  EXPECT_EQ(unpack(static_cast<Int128>(~std::uint64_t{0})), (QuantPair{1, -1}));
  EXPECT_EQ(unpack(std::int64_t{0xFFFFFFFF}), (QuantPair{1, -1}));
  EXPECT_EQ(unpack(std::int32_t{-131068}), (QuantPair{-2, 4}));
}

// Checks that each pair unpacks unchanged straight from a `From`-width cell and again after
// conversion to a `To`-width cell.
template <class To, class From>
void expect_round_trips(const std::vector<QuantPair>& pairs) {
  for (const auto& p : pairs) {
    EXPECT_EQ(unpack(pack<From>(p)), p);
    EXPECT_EQ(unpack(convert_cell<To>(pack<From>(p))), p) << sizeof(From) << " -> " << sizeof(To);
  }
}

TEST(QuantCells, ConversionsKeepPairsBetweenEveryWidth) {
  // Every pair fits a 16-bit half, so even narrowing conversions down to 32 bits must keep it
  // exact.
  const std::vector<QuantPair> pairs = {{0, 0}, {1, -1}, {-1, 1}, {-5, -7}, {63, 127}, {-63, -127}, {16383, -32767},
                                        {-16384, 32767}};
  expect_round_trips<std::int32_t, std::int32_t>(pairs);
  expect_round_trips<std::int32_t, std::int64_t>(pairs);
  expect_round_trips<std::int32_t, Int128>(pairs);
  expect_round_trips<std::int64_t, std::int32_t>(pairs);
  expect_round_trips<std::int64_t, std::int64_t>(pairs);
  expect_round_trips<std::int64_t, Int128>(pairs);
  expect_round_trips<Int128, std::int32_t>(pairs);
  expect_round_trips<Int128, std::int64_t>(pairs);
  expect_round_trips<Int128, Int128>(pairs);
  // 32-bit to 128-bit: low word h sign-extended, high word g - 1 under a negative h.
  const auto wide = static_cast<UInt128>(convert_cell<Int128>(pack<std::int32_t>(5, -2)));
  // The low 64 bits read back as -2, and the high 64 bits as 5 - 1 = 4.
  EXPECT_EQ(static_cast<std::uint64_t>(wide), static_cast<std::uint64_t>(-2));
  EXPECT_EQ(static_cast<std::uint64_t>(wide >> 64), 4u);
  // A narrower target wraps each half.
  EXPECT_EQ(unpack(convert_cell<std::int32_t>(pack<std::int64_t>(70000, 1))), (QuantPair{70000 - 65536, 1}));
}

TEST(QuantCells, SubtractionKeepsTheHalvesApart) {
  // (3,0) - (1,1) gives (2,-1), and (-3,5) - (4,9) gives (-7,-4); each half is subtracted on its
  // own.
  EXPECT_EQ(unpack(subtract_halves(pack<std::int32_t>(3, 0), pack<std::int32_t>(1, 1))), (QuantPair{2, -1}));
  EXPECT_EQ(unpack(subtract_halves(pack<Int128>(-3, 5), pack<Int128>(4, 9))), (QuantPair{-7, -4}));
  // An h difference beyond its half wraps inside the half; it never borrows from g.
  EXPECT_EQ(unpack(subtract_halves(pack<std::int32_t>(0, -32768), pack<std::int32_t>(0, 1))), (QuantPair{0, 32767}));
}

// Width depends on rows times bound. I32 holds while the product fits a signed 16-bit half: 8191*4
// = 32764 and 258*127 = 32766 fit, but 32768 and 32893 do not. I64 holds up to 2^31 - 1:
// 16909320*127 = 2147483640 fits, while 2147483767 needs I128. Zero rows gives I32.
TEST(QuantCells, WidthChoice) {
  struct Case {
    std::uint64_t n, bound;
    QuantWidth want;
  };
  const std::vector<Case> cases = {
      {0, 4, QuantWidth::I32},          {8191, 4, QuantWidth::I32},       {8192, 4, QuantWidth::I64},
      {258, 127, QuantWidth::I32},      {259, 127, QuantWidth::I64},      {16909320, 127, QuantWidth::I64},
      {16909321, 127, QuantWidth::I128}, {std::uint64_t{1} << 40, 127, QuantWidth::I128},
  };
  for (const auto& c : cases) EXPECT_EQ(quant_width(c.n, c.bound), c.want) << c.n << " x " << c.bound;
}

// ---- histograms ----

struct Fixture {
  LocalBins cells;
  GHistIndex index;
  QuantizedGradients q;
};

// Bins are seeded with n + quant_bins and gradients with 31. `equal_hess` sets every hessian to 1
// before quantizing.
Fixture fixture(std::uint64_t n, const std::vector<std::uint32_t>& shape, double missing, ColumnLayout layout,
                BinWidth width, std::uint32_t quant_bins, bool equal_hess = false) {
  Fixture f{random_bins(n, shape, missing, n + quant_bins), {}, {}};
  f.index = make_index(f.cells, shape, width, layout);
  auto grads = random_grads(n, 31);
  if (equal_hess) {
    for (auto& g : grads) g.hess = 1.0f;
  }
  f.q = QuantizedGradients::quantize(std::span<const GradPair>(grads), quant_bins, true, 99);
  return f;
}

// Unpacks each packed cell and compares its pair with the reference integer sums, reporting the
// first mismatching bin.
template <PackedCell T>
void expect_cells(const std::vector<T>& cells, const std::vector<IntCell>& want) {
  ASSERT_EQ(cells.size(), want.size());
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const QuantPair p = unpack(cells[i]);
    ASSERT_EQ((IntCell{p.g, p.h}), want[i]) << "bin " << i;
  }
}

// Visits whichever cell width the histogram's variant holds.
void expect_hist(const QuantHist& hist, const std::vector<IntCell>& want) {
  std::visit([&](const auto& cells) { expect_cells(cells, want); }, hist.cells);
}

// Leaving a width as nullopt lets `build` choose it.
QuantBuildChoice forced(HistPath path, std::optional<QuantWidth> width = std::nullopt,
                        std::optional<QuantWidth> block_width = std::nullopt) {
  return {path, width, block_width};
}

// Serial, by-feature and row-block paths, chosen or forced, every width and thread count:
// the plain sums.
TEST(QuantHist, EveryPathGivesTheExactSums) {
  struct Layout {
    double missing;
    ColumnLayout columns;
  };
  // Three column layouts: dense with every cell present, a dense matrix with no feature-major
  // copy, and sparse columns with 25% of cells missing.
  const Layout layouts[] = {{0.0, ColumnLayout::Dense}, {0.0, ColumnLayout::Absent}, {0.25, ColumnLayout::Sparse}};
  const std::vector<std::uint32_t> shape = {7, 12, 3, 30, 5};
  const std::uint64_t n = 20000;
  for (const auto& layout : layouts) {
    for (const BinWidth width : {BinWidth::U16, BinWidth::U32}) {
      for (const std::uint32_t quant_bins : {4u, 127u}) {
        const Fixture f = fixture(n, shape, layout.missing, layout.columns, width, quant_bins);
        // Row lists: all rows, 9000 contiguous rows starting at 1000, a random half, the first
        // 300, and none.
        const std::vector<std::vector<std::uint32_t>> lists = {all_rows(n), all_rows(9000, 1000),
                                                               random_rows(n, 0.5, 3), all_rows(300), {}};
        for (const auto& rows : lists) {
          const auto want = reference_quant(f.cells, f.index, rows, f.q.packed);
          const std::span<const std::uint32_t> span(rows);
          for (std::size_t threads : {1u, 2u, 8u}) {
            SCOPED_TRACE(::testing::Message() << "columns " << int(layout.columns) << ", width " << int(width)
                                              << ", B " << quant_bins << ", rows " << rows.size() << ", threads "
                                              << threads);
            pool(threads).install([&] {
              const QuantHist h = f.q.build(f.index, span);
              // The automatic build picks the narrowest width that quant_width allows for this row
              // count and bound.
              EXPECT_EQ(h.width(), quant_width(rows.size(), f.q.bound));
              expect_hist(h, want);
              // Forcing a wider histogram width must not change the sums.
              for (const QuantWidth w : {QuantWidth::I64, QuantWidth::I128}) {
                expect_hist(f.q.build(f.index, span, forced(HistPath::Auto, w)), want);
              }
              for (const HistPath path : {HistPath::Serial, HistPath::ByFeature, HistPath::RowBlocks}) {
                // The by-feature path requires complete feature-major columns, so it is tried only
                // on the dense layout.
                if (path == HistPath::ByFeature && layout.columns != ColumnLayout::Dense) continue;
                expect_hist(f.q.build(f.index, span, forced(path)), want);
              }
            });
          }
        }
      }
    }
  }
}

// With equal hessians and 6 quantization bins, the bound is 3. Every row lands in exactly one of
// feature 0's nine bins, so summing those bins' h gives 12000, one per row.
TEST(QuantHist, EqualHessiansCountRows) {
  const Fixture f = fixture(12000, {9, 9}, 0.0, ColumnLayout::Dense, BinWidth::U16, 6, true);
  EXPECT_EQ(f.q.bound, 3u);
  const auto rows = all_rows(12000);
  pool(8).install([&] {
    const QuantHist h = f.q.build(f.index, std::span<const std::uint32_t>(rows));
    std::int64_t count = 0;
    for (std::size_t i = 0; i < 9; ++i) count += h.at(i).h;
    EXPECT_EQ(count, 12000);
  });
}

TEST(QuantHist, SerialWideHistogramsFlushTheScratch) {
  // K = 127: blocks of 258 rows, so 1000 rows take four flushes.
  const Fixture f = fixture(1000, {40, 25, 3}, 0.1, ColumnLayout::Sparse, BinWidth::U16, 127);
  ASSERT_EQ(f.q.bound, 127u);
  const auto rows = all_rows(1000);
  const auto want = reference_quant(f.cells, f.index, rows, f.q.packed);
  for (const QuantWidth w : {QuantWidth::I64, QuantWidth::I128}) {
    const QuantHist h = f.q.build(f.index, std::span<const std::uint32_t>(rows), forced(HistPath::Serial, w));
    EXPECT_EQ(h.width(), w);
    expect_hist(h, want);
  }
}

TEST(QuantHist, RowBlocksOverEveryWidthPair) {
  // About 16000 rows at K = 2 (bound 2) keep every sum within 16-bit halves, so all nine
  // pairs of histogram and block widths are exact; 1, 2 and 3 threads cut 1, 2 and 3 blocks.
  const Fixture f = fixture(20000, {11, 6, 20}, 0.2, ColumnLayout::Absent, BinWidth::U32, 2);
  const auto rows = random_rows(20000, 0.8, 8);
  // Guards the comment above: rows times bound must stay under 32768 so that even 32-bit blocks
  // cannot overflow.
  ASSERT_LT(rows.size() * f.q.bound, 32768u);
  const auto want = reference_quant(f.cells, f.index, rows, f.q.packed);
  const QuantWidth widths[] = {QuantWidth::I32, QuantWidth::I64, QuantWidth::I128};
  for (std::size_t threads : {1u, 2u, 3u}) {
    for (const QuantWidth out : widths) {
      for (const QuantWidth block : widths) {
        // Checked on this thread: a trace kept on a pool worker outlives the test's end.
        SCOPED_TRACE(::testing::Message() << int(out) << " <- " << int(block) << ", threads " << threads);
        const QuantBuildChoice choice = forced(HistPath::RowBlocks, out, block);
        const QuantHist h = pool(threads).install(
            [&] { return f.q.build(f.index, std::span<const std::uint32_t>(rows), choice); });
        expect_hist(h, want);
      }
    }
  }
}

// `out` starts with 50 stale entries. dequantize_into resizes it to the 13 bins and sets each one
// to grad_step * g and hess_step * h.
TEST(QuantHist, Dequantize) {
  const Fixture f = fixture(3000, {5, 8}, 0.0, ColumnLayout::Dense, BinWidth::U16, 8);
  const auto rows = random_rows(3000, 0.5, 1);
  const QuantHist h = f.q.build(f.index, std::span<const std::uint32_t>(rows));
  std::vector<GradStats> out(50, GradStats(7.0, 7.0));
  f.q.dequantize_into(h, out);
  ASSERT_EQ(out.size(), f.index.total_bins());
  for (std::size_t i = 0; i < out.size(); ++i) {
    const QuantPair p = h.at(i);
    EXPECT_EQ(out[i], GradStats(f.q.grad_step * double(p.g), f.q.hess_step * double(p.h)));
  }
  // No rows: a 32-bit all-zero histogram and all-zero sums.
  const QuantHist empty = f.q.build(f.index, {});
  EXPECT_EQ(empty.width(), QuantWidth::I32);
  f.q.dequantize_into(empty, out);
  EXPECT_EQ(out, std::vector<GradStats>(f.index.total_bins()));
}

// ---- the sibling of a split ----

TEST(QuantHist, ChildHistogramsByBuildAndSubtraction) {
  const std::uint64_t n = 30000;
  const Fixture f = fixture(n, {6, 17, 4, 9}, 0.1, ColumnLayout::Sparse, BinWidth::U16, 16);
  const auto parent_rows = random_rows(n, 0.7, 4);
  struct Case {
    const char* name;
    std::size_t left_count;  // the first rows of the parent go left
  };
  const std::size_t m = parent_rows.size();
  // "right smaller" gives the right child 300 rows. "empty left" builds a child with zero rows.
  const std::vector<Case> cases = {{"left smaller", m / 5}, {"right smaller", m - 300}, {"tie", m / 2},
                                   {"empty left", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint32_t> left(parent_rows.begin(), parent_rows.begin() + c.left_count);
    const std::vector<std::uint32_t> right(parent_rows.begin() + c.left_count, parent_rows.end());
    pool(8).install([&] {
      QuantHist parent = f.q.build(f.index, std::span<const std::uint32_t>(parent_rows));
      const QuantWidth parent_width = parent.width();
      auto [l, r] = quant_child_histograms(f.q, f.index, std::span<const std::uint32_t>(left),
                                           std::span<const std::uint32_t>(right), std::move(parent));
      expect_hist(l, reference_quant(f.cells, f.index, left, f.q.packed));
      expect_hist(r, reference_quant(f.cells, f.index, right, f.q.packed));
      const bool left_built = left.size() <= right.size();
      EXPECT_EQ((left_built ? l : r).width(), quant_width(std::min(left.size(), right.size()), f.q.bound));
      EXPECT_EQ((left_built ? r : l).width(), parent_width);
    });
  }
}

// Subtracting a 128-bit child from a 32-bit parent yields a 128-bit sibling holding the sums of
// rows 500..1999. A child whose bin count differs from the parent's, here 3 against 10, panics.
TEST(QuantHist, SubtractionWidensANarrowerParent) {
  const Fixture f = fixture(2000, {5, 5}, 0.0, ColumnLayout::Dense, BinWidth::U16, 4);
  const auto all = all_rows(2000), some = all_rows(500);
  const QuantHist parent = convert_hist(f.q.build(f.index, std::span<const std::uint32_t>(all)), QuantWidth::I32);
  const QuantHist child = convert_hist(f.q.build(f.index, std::span<const std::uint32_t>(some)), QuantWidth::I128);
  const QuantHist sibling = subtract_child(parent, child);
  EXPECT_EQ(sibling.width(), QuantWidth::I128);
  expect_hist(sibling, reference_quant(f.cells, f.index, all_rows(1500, 500), f.q.packed));
  QuantHist shorter{std::vector<std::int32_t>(3)};
  EXPECT_THROW(subtract_child(parent, shorter), Panic);
}

TEST(QuantHist, PanicsOnBrokenInputs) {
  Fixture f = fixture(9000, {4, 4}, 0.0, ColumnLayout::Dense, BinWidth::U16, 4);
  // Keeps about 95% of the rows, then replaces the last id with 9000, one past the final row.
  auto forged = random_rows(9000, 0.95, 2);
  forged.back() = 9000;
  const auto run = all_rows(9000);
  for (std::size_t threads : {1u, 2u}) {
    pool(threads).install([&] {
      EXPECT_CONTAINS(panic_text([&] { f.q.build(f.index, std::span<const std::uint32_t>(forged)); }),
                      "row id 9000 is out of range");
    });
  }
  // Sparse columns are incomplete, so forcing the by-feature path panics.
  const Fixture sparse = fixture(9000, {4, 4}, 0.1, ColumnLayout::Sparse, BinWidth::U16, 4);
  EXPECT_CONTAINS(panic_text([&] {
                    sparse.q.build(sparse.index, std::span<const std::uint32_t>(run), forced(HistPath::ByFeature));
                  }),
                  "by-feature histograms need complete feature-major columns");
  // A bound of 0 and a bound of 128 both make build panic.
  for (std::uint64_t bound : {0u, 128u}) {
    f.q.bound = bound;
    EXPECT_THROW(f.q.build(f.index, std::span<const std::uint32_t>(run)), Panic);
  }
}

}  // namespace
}  // namespace tervane::tree::histogram
