// CPU gradient histograms: the serial walk in every index layout, the backend's paths and
// their promises (cells equal to the serial walk where promised, the row-block layout where
// not), and the helpers' boundaries and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "panic.h"
#include "test_hist_support.h"
#include "data/feature_rows.h"
#include "tree/histogram/backend.h"
#include "tree/histogram/feature_slices.h"
#include "tree/histogram/range_build.h"
#include "tree/histogram/walk.h"

namespace tervane::tree::histogram {
namespace {

using namespace tervane::hist_testing;

// ---- walk::feature_blocks, feature_slices, accumulate_columns::column ----

TEST(HistHelpers, FeatureBlocks) {
  struct Case {
    std::vector<std::uint32_t> cuts;
    std::uint64_t n_features;
    std::uint64_t limit;
    std::vector<walk::FeatureBlock> want;
  };
  const std::vector<Case> cases = {
      {{0, 3000, 6000}, 2, 4096, {{0, 1}, {1, 2}}},
      {{0, 5000}, 1, 4096, {{0, 1}}},
      {{0}, 0, 4096, {{0, 0}}},
      {{0, 10, 20, 30, 40}, 4, 20, {{0, 2}, {2, 4}}},
      {{0, 10, 20, 30, 40}, 4, 19, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}},
      {{0, 1, 2, 5000, 5001}, 4, 4096, {{0, 2}, {2, 3}, {3, 4}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(walk::feature_blocks(c.cuts, c.n_features, c.limit), c.want);
  }
  EXPECT_THROW(walk::feature_blocks(std::vector<std::uint32_t>{0, 4}, 2, 4096), Panic);
}

TEST(HistHelpers, FeatureSlices) {
  const auto index = make_index(LocalBins(1, {0u, 0u}), {2, 3}, BinWidth::U16, ColumnLayout::Dense);
  for (std::uint64_t w : {1u, 3u}) {
    std::vector<GradStats> hist(5 * w);
    const auto slices = feature_slices(index, std::span<GradStats>(hist), w);
    ASSERT_EQ(slices.size(), 2u);
    EXPECT_EQ(slices[0].first_bin, 0u);
    EXPECT_EQ(slices[1].first_bin, 2u);
    EXPECT_EQ(slices[0].cells.size(), 2 * w);
    EXPECT_EQ(slices[1].cells.size(), 3 * w);
    EXPECT_EQ(slices[1].cells.data(), hist.data() + 2 * w);
  }
  std::vector<GradStats> longer(6), shorter(4);
  EXPECT_CONTAINS(panic_text([&] { feature_slices(index, std::span<GradStats>(longer), 1); }), "feature bin ranges must cover the histogram");
  EXPECT_THROW(feature_slices(index, std::span<GradStats>(shorter), 1), Panic);
  auto gapped = index;
  gapped.cuts.cut_ptrs = {1, 2, 5};
  EXPECT_CONTAINS(panic_text([&] { feature_slices(gapped, std::span<GradStats>(longer), 1); }), "feature bin ranges must be contiguous and ordered");
}

TEST(HistHelpers, ColumnView) {
  const std::vector<std::uint16_t> cells = {0, 1, 2, 3, 4, 5, 6, 7};  // 2 features x 4 rows
  const auto col = accumulate_columns::column(std::span<const std::uint16_t>(cells), 1, 4, 1, 3);
  EXPECT_EQ(std::vector<std::uint16_t>(col.begin(), col.end()), (std::vector<std::uint16_t>{5, 6}));
  EXPECT_TRUE(accumulate_columns::column(std::span<const std::uint16_t>(cells), 0, 4, 2, 2).empty());
  const std::vector<std::uint32_t> wide = {9, 8, 7};
  EXPECT_EQ(accumulate_columns::column(std::span<const std::uint32_t>(wide), 0, 3, 0, 3).size(), 3u);
  EXPECT_THROW(accumulate_columns::column(std::span<const std::uint16_t>(cells), 1, 4, 3, 2), Panic);
  EXPECT_THROW(accumulate_columns::column(std::span<const std::uint16_t>(cells), 1, 4, 0, 5), Panic);
  EXPECT_THROW(accumulate_columns::column(std::span<const std::uint16_t>(cells), 2, 4, 0, 1), Panic);
}

// ---- the serial walk ----

struct Layout {
  const char* name;
  double missing_rate;
  ColumnLayout columns;
};
constexpr Layout kLayouts[] = {
    {"dense+columns", 0.0, ColumnLayout::Dense},
    {"dense, no columns", 0.0, ColumnLayout::Absent},
    {"missing+columns", 0.3, ColumnLayout::Sparse},
    {"missing, no columns", 0.3, ColumnLayout::Absent},
};

std::vector<std::vector<std::uint32_t>> row_lists(std::uint64_t n, std::uint64_t seed) {
  auto shuffled = random_rows(n, 0.5, seed);
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937_64(seed));
  return {all_rows(n), all_rows(n - 7, 3), random_rows(n, 0.5, seed), shuffled, {5}, {}};
}

TEST(HistWalk, MatchesReferenceInEveryLayout) {
  // Feature counts exercise the groups of four columns and their remainders; the wide
  // features split the GradStats walk into several 64 KiB feature blocks over 1024-row tiles.
  const std::vector<std::vector<std::uint32_t>> shapes = {
      {3}, {4, 2}, {5, 3, 7}, {6, 6, 6, 6}, {2, 9, 4, 3, 5}, {3, 1, 4, 1, 5, 9, 2}, {3000, 2500, 3100}};
  for (const auto& shape : shapes) {
    const std::uint64_t n = shape.size() == 3 && shape[0] == 3000 ? 2600 : 300;
    const auto grads = random_grads(n, 11);
    for (const auto& layout : kLayouts) {
      const auto cells = random_bins(n, shape, layout.missing_rate, shape.size() * 7 + 1);
      for (const BinWidth width : {BinWidth::U16, BinWidth::U32}) {
        const auto index = make_index(cells, shape, width, layout.columns);
        for (const auto& rows : row_lists(n, shape.size())) {
          SCOPED_TRACE(::testing::Message() << layout.name << ", features " << shape.size() << ", width "
                                            << int(width) << ", rows " << rows.size());
          std::vector<GradStats> hist(index.total_bins());
          walk::accumulate(index, std::span<const std::uint32_t>(rows), std::span<const GradPair>(grads),
                           std::span<GradStats>(hist));
          EXPECT_TRUE(same_bits(hist, reference_hist(cells, index, rows, grads)));
        }
      }
    }
  }
}

TEST(HistWalk, AddsOntoExistingCells) {
  const std::vector<std::uint32_t> shape = {4, 4, 4, 4, 4};
  const auto cells = random_bins(200, shape, 0.0, 5);
  const auto index = make_index(cells, shape, BinWidth::U16, ColumnLayout::Dense);
  const auto grads = random_grads(200, 6);
  std::vector<GradStats> start(index.total_bins());
  for (std::size_t i = 0; i < start.size(); ++i) start[i] = GradStats(0.1 * i, -1.0 / (i + 1));
  const auto rows = all_rows(200);
  auto hist = start;
  walk::accumulate(index, std::span<const std::uint32_t>(rows), std::span<const GradPair>(grads),
                   std::span<GradStats>(hist));
  EXPECT_TRUE(same_bits(hist, reference_hist(cells, index, rows, grads, start)));
  // An empty list leaves the cells as they were.
  auto kept = start;
  walk::accumulate(index, std::span<const std::uint32_t>(), std::span<const GradPair>(grads),
                   std::span<GradStats>(kept));
  EXPECT_TRUE(same_bits(kept, start));
}

TEST(HistWalk, PanicsOnBrokenInputs) {
  const std::vector<std::uint32_t> shape = {3, 3};
  const auto cells = random_bins(10, shape, 0.0, 1);
  const auto index = make_index(cells, shape, BinWidth::U16, ColumnLayout::Dense);
  const auto grads = random_grads(10, 2);
  std::vector<GradStats> hist(index.total_bins()), wrong(index.total_bins() + 1);
  const std::vector<std::uint32_t> ok = {0, 9}, beyond_rows = {0, 10};
  EXPECT_CONTAINS(panic_text([&] {
                walk::accumulate(index, std::span<const std::uint32_t>(ok), std::span<const GradPair>(grads),
                                 std::span<GradStats>(wrong));
              }), "histogram length must equal the binned index's bin count");
  EXPECT_CONTAINS(panic_text([&] {
                walk::accumulate(index, std::span<const std::uint32_t>(beyond_rows),
                                 std::span<const GradPair>(grads), std::span<GradStats>(hist));
              }), "row id 10 is out of range");
  const std::vector<GradPair> short_grads(grads.begin(), grads.begin() + 9);
  EXPECT_THROW(walk::accumulate(index, std::span<const std::uint32_t>(ok), std::span<const GradPair>(short_grads),
                                std::span<GradStats>(hist)),
               Panic);
}

// ---- CpuBackend ----

// Starts from NaN cells, so that a cell the build leaves alone shows.
std::vector<GradStats> backend_build(std::size_t threads, const GHistIndex& index,
                                     const std::vector<std::uint32_t>& rows, const std::vector<GradPair>& grads,
                                     HistPath path = HistPath::Auto) {
  const double nan = std::nan("");
  std::vector<GradStats> hist(index.total_bins(), GradStats(nan, nan));
  const CpuBackend backend(path);
  const HistogramBackend& api = backend;
  pool(threads).install([&] {
    api.prepare(index, std::span<const GradPair>(grads));
    api.build(index, std::span<const std::uint32_t>(rows), std::span<const GradPair>(grads),
              std::span<GradStats>(hist));
  });
  return hist;
}

// Serial walk, by-feature range and list modes, chosen or forced: cells equal the serial
// reference bit for bit on every thread count, and every earlier cell value is overwritten.
TEST(HistBackend, PromisedPathsEqualTheSerialWalk) {
  struct Case {
    const char* name;
    std::uint64_t n;
    std::vector<std::uint32_t> shape;
  };
  const std::vector<Case> cases = {
      {"small node", 5000, {7, 3, 9}},
      {"3 features", 20000, {16, 5, 31}},
      {"10 features", 20000, std::vector<std::uint32_t>(10, 12)},
      {"100 features", 9000, std::vector<std::uint32_t>(100, 6)},
      {"few rows over many features: by feature", 1000, std::vector<std::uint32_t>(100, 6)},
  };
  for (const auto& c : cases) {
    const auto cells = random_bins(c.n, c.shape, 0.0, c.n + c.shape.size());
    const auto grads = random_grads(c.n, 3);
    for (const BinWidth width : {BinWidth::U16, BinWidth::U32}) {
      const auto index = make_index(cells, c.shape, width, ColumnLayout::Dense);
      const std::vector<std::vector<std::uint32_t>> lists = {all_rows(c.n), all_rows(c.n - 100, 50),
                                                             random_rows(c.n, 0.6, 9)};
      for (const auto& rows : lists) {
        const auto want = reference_hist(cells, index, rows, grads);
        for (std::size_t threads : {1u, 2u, 8u}) {
          for (const HistPath path : {HistPath::Auto, HistPath::Serial, HistPath::ByFeature}) {
            SCOPED_TRACE(::testing::Message() << c.name << ", rows " << rows.size() << ", threads " << threads
                                              << ", path " << int(path));
            EXPECT_TRUE(same_bits(backend_build(threads, index, rows, grads, path), want));
          }
        }
      }
    }
  }
}

// A build narrowed to some features gives those features' cells of the full build bit for
// bit, with and without complete columns, on every thread count.
TEST(HistBackend, NarrowedBuildKeepsItsFeaturesCells) {
  const std::vector<std::uint32_t> shape = {7, 12, 5, 30, 9, 16};
  const std::uint64_t n = 20000;
  const auto cells = random_bins(n, shape, 0.0, 17);
  const auto grads = random_grads(n, 4);
  const std::vector<std::vector<std::uint32_t>> sets = {{0}, {3}, {1, 5}, {0, 2, 4}};
  for (const ColumnLayout layout : {ColumnLayout::Dense, ColumnLayout::Absent}) {
    const auto index = make_index(cells, shape, BinWidth::U16, layout);
    const auto& cut = index.cuts.cut_ptrs;
    for (const auto& rows : {all_rows(n), random_rows(n, 0.6, 9), all_rows(300, 40)}) {
      for (const std::size_t threads : {1u, 8u}) {
        const auto full = backend_build(threads, index, rows, grads);
        for (const auto& set : sets) {
          SCOPED_TRACE(::testing::Message() << "layout " << int(layout) << ", rows " << rows.size()
                                            << ", threads " << threads << ", features " << set.size());
          std::vector<GradStats> hist(index.total_bins(), GradStats(std::nan(""), std::nan("")));
          const CpuBackend backend;
          pool(threads).install([&] {
            backend.build_features(index, std::span<const std::uint32_t>(rows),
                                   std::span<const GradPair>(grads),
                                   std::span<const std::uint32_t>(set), std::span<GradStats>(hist));
          });
          for (const std::uint32_t f : set) {
            const std::vector<GradStats> got(hist.begin() + cut[f], hist.begin() + cut[f + 1]);
            const std::vector<GradStats> want(full.begin() + cut[f], full.begin() + cut[f + 1]);
            EXPECT_TRUE(same_bits(got, want)) << "feature " << f;
          }
        }
      }
    }
  }
}

// A feature range is built alone: its cells equal the serial walk's bit for bit and no other
// cell is written, so disjoint ranges may fill one histogram at once. Without complete
// columns, or on the forced row-block path, the backend declines and writes nothing.
// A node's feature ranges built apart give the backend's whole-node cells bit for bit and
// touch no other cell: over complete columns, and over row-major codes in row order and, for
// 8,192 rows or more without complete columns, in the backend's row blocks. range_codes names
// exactly the bins the rows hold in the range.
TEST(HistRanges, EqualTheWholeNodeBuild) {
  const std::vector<std::uint32_t> shape = {7, 12, 5, 30, 9, 16, 3};
  const std::uint64_t n = 9000;
  const auto grads = spread_grads(n, 6);
  const double nan = std::nan("");
  const auto pool = parallel::ThreadPool::build(4);
  struct Case {
    ColumnLayout layout;
    double missing;
    BinWidth width;
  };
  for (const Case& c : {Case{ColumnLayout::Dense, 0.0, BinWidth::U16},
                        Case{ColumnLayout::Absent, 0.3, BinWidth::U32},
                        Case{ColumnLayout::Sparse, 0.3, BinWidth::U16}}) {
    const auto cells = random_bins(n, shape, c.missing, 23);
    auto index = make_index(cells, shape, c.width, c.layout);
    // Without columns, runs of rows are read from the features' lists of rows.
    if (c.layout == ColumnLayout::Absent) index.feature_rows = data::FeatureRows::build(index);
    const auto& cut = index.cuts.cut_ptrs;
    for (const auto& rows : {all_rows(n), all_rows(700, 100), random_rows(n, 0.3, 4),
                             random_rows(n, 0.95, 5)}) {
      const bool run = rows.back() == rows.front() + rows.size() - 1;
      const SumOrder order = sum_order(index, rows.size(), run);
      SCOPED_TRACE(::testing::Message() << "layout " << int(c.layout) << ", rows " << rows.size()
                                        << ", order " << int(order));
      ASSERT_EQ(order == SumOrder::Blocks, c.layout != ColumnLayout::Dense && rows.size() >= 8192);
      ASSERT_TRUE(builds_ranges(index, order));
      std::vector<GradStats> want(index.total_bins());
      pool->install([&] { CpuBackend().build(index, rows, grads, want); });
      for (const auto& [f0, f1] : {std::pair{0u, 7u}, std::pair{0u, 1u}, std::pair{2u, 6u},
                                  std::pair{6u, 7u}, std::pair{3u, 3u}}) {
        std::vector<GradStats> hist(index.total_bins(), GradStats(nan, nan));
        std::fill(hist.begin() + cut[f0], hist.begin() + cut[f1], GradStats());
        build_range(index, rows, run, grads, f0, f1, order, hist);
        for (std::uint64_t b = 0; b < hist.size(); ++b) {
          if (b >= cut[f0] && b < cut[f1]) {
            ASSERT_TRUE(same_bits(std::span<const GradStats>(&hist[b], 1), std::span<const GradStats>(&want[b], 1)))
                << "cell " << b << " of features " << f0 << ".." << f1;
          } else {
            ASSERT_TRUE(std::isnan(hist[b].grad) && std::isnan(hist[b].hess)) << "cell " << b;
          }
        }
        std::set<std::uint32_t> named;
        for (const std::uint32_t r : rows) {
          for (std::uint32_t f = f0; f < f1; ++f) {
            if (cells[r][f]) named.insert(cut[f] + *cells[r][f]);
          }
        }
        std::vector<std::uint32_t> codes = {7};  // appended to
        range_codes(index, rows, run, f0, f1, codes);
        std::vector<std::uint32_t> expected = {7};
        expected.insert(expected.end(), named.begin(), named.end());
        EXPECT_EQ(codes, expected);
      }
    }
  }
  // Scattered rows of a large complete index are summed in blocks over the row-major codes,
  // which ranges cannot give.
  const auto dense = make_index(random_bins(10, shape, 0.0, 1), shape, BinWidth::U16, ColumnLayout::Dense);
  GHistIndex large = dense;
  large.n_rows = 300000;
  EXPECT_EQ(sum_order(large, 9000, false), SumOrder::Blocks);
  EXPECT_FALSE(builds_ranges(large, SumOrder::Blocks));
  EXPECT_EQ(sum_order(large, 9000, true), SumOrder::Rows);
  EXPECT_EQ(sum_order(large, 8191, false), SumOrder::Rows);
  GHistIndex unordered = make_index(random_bins(10, shape, 0.3, 1), shape, BinWidth::U32, ColumnLayout::Absent);
  unordered.row_codes_ascending = false;
  EXPECT_FALSE(builds_ranges(unordered, SumOrder::Rows));
  std::vector<GradStats> hist(unordered.total_bins());
  EXPECT_THROW(build_range(unordered, all_rows(10), true, grads, 0, 7, SumOrder::Rows, hist), Panic);
}

// With values whose sums are exact in any order, the row-block path (chosen without complete
// columns, forced with them) gives the reference.
TEST(HistBackend, RowBlockPathSums) {
  const std::vector<std::uint32_t> shape = {8, 5, 13, 4};
  const std::uint64_t n = 30000;
  auto grads = random_grads(n, 4);
  for (auto& g : grads) g = {std::round(g.grad * 8) / 8, std::round(g.hess * 4) / 4};
  for (const auto& layout : kLayouts) {
    const HistPath path = layout.columns == ColumnLayout::Dense ? HistPath::RowBlocks : HistPath::Auto;
    const auto cells = random_bins(n, shape, layout.missing_rate, 8);
    const auto index = make_index(cells, shape, BinWidth::U16, layout.columns);
    for (const auto& rows : {all_rows(n), random_rows(n, 0.7, 2)}) {
      const auto want = reference_hist(cells, index, rows, grads);
      for (std::size_t threads : {1u, 3u, 8u}) {
        SCOPED_TRACE(::testing::Message() << layout.name << ", rows " << rows.size() << ", threads " << threads);
        EXPECT_TRUE(same_bits(backend_build(threads, index, rows, grads, path), want));
      }
    }
  }
}

// One feature of one bin; rows a < b < c of the list carry 2^60, -2^60 and 1, all others 0.
// In list order the 1 survives; when b and c share a block that a is not in, the block sum
// -2^60 + 1 rounds the 1 away. The cell thus shows where a block boundary falls.
struct Probe {
  GHistIndex index;
  std::vector<GradPair> grads;
};

Probe probe(std::uint64_t n_rows, ColumnLayout layout, const std::vector<std::uint32_t>& rows, std::size_t a) {
  Probe p{make_index(LocalBins(n_rows, {0u}), {1}, BinWidth::U16, layout), std::vector<GradPair>(n_rows)};
  p.grads[rows[a]].grad = 0x1p60f;
  p.grads[rows[a + 1]].grad = -0x1p60f;
  p.grads[rows[a + 2]].grad = 1.0f;
  return p;
}

TEST(HistBackend, PathChoiceAndBlockLayout) {
  struct Case {
    const char* name;
    std::uint64_t n_rows;
    ColumnLayout layout;
    bool scattered;  // every other row
    std::size_t threads;
    std::size_t a;   // list position of the first probe row
    double want;     // 1: list order; 0: a block boundary between a and b
  };
  const std::vector<Case> cases = {
      {"8191 rows: serial", 8191, ColumnLayout::Absent, false, 8, 4095, 1.0},
      {"8192 rows, complete columns, one thread: serial", 8192, ColumnLayout::Dense, false, 1, 4095, 1.0},
      {"8192 rows, no columns, one thread: two waves of 4096", 8192, ColumnLayout::Absent, false, 1, 4095, 0.0},
      {"8192 rows, no columns, boundary not elsewhere", 8192, ColumnLayout::Absent, false, 1, 4094, 1.0},
      {"12287 rows, 8 threads: blocks of 6144", 12287, ColumnLayout::Absent, false, 8, 6143, 0.0},
      {"12287 rows, 8 threads: not at 4096", 12287, ColumnLayout::Absent, false, 8, 4095, 1.0},
      {"scattered, 262144 dataset rows: by feature", 262144, ColumnLayout::Dense, true, 2, 4096, 1.0},
      {"scattered, 262145 dataset rows: row blocks of 4097", 262145, ColumnLayout::Dense, true, 2, 4096, 0.0},
      {"contiguous run, 262145 dataset rows: by feature", 262145, ColumnLayout::Dense, false, 2, 4095, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint32_t> rows;
    for (std::uint64_t r = 0; r < c.n_rows; r += c.scattered ? 2 : 1) rows.push_back(static_cast<std::uint32_t>(r));
    const Probe p = probe(c.n_rows, c.layout, rows, c.a);
    const auto hist = backend_build(c.threads, p.index, rows, p.grads);
    EXPECT_EQ(hist[0].grad, c.want);
  }
}

// Many nodes built in one pass: each node's cells equal its one-node build in the order
// sum_order gives the node (row blocks for scattered lists of large datasets and indexes
// without complete columns, row order otherwise), the order feature ranges are summed in, and
// a narrowed batch keeps its features' cells. Every node's sum asked for along equals the
// row-order sum bit for bit, whichever piece adds it up.
TEST(HistBackend, BatchedNodesEqualTheirOwnBuilds) {
  struct Case {
    const char* name;
    std::uint64_t n;
    std::vector<std::uint32_t> shape;
    ColumnLayout layout;
  };
  const std::vector<Case> cases = {
      {"complete columns", 30000, {7, 12, 5, 30, 9}, ColumnLayout::Dense},
      {"no columns", 30000, {7, 12, 5, 30, 9}, ColumnLayout::Absent},
      {"missing cells", 30000, {7, 12, 5, 30, 9}, ColumnLayout::Sparse},
      {"scattered rows of a large dataset", 270000, {6, 3}, ColumnLayout::Dense},
  };
  for (const auto& c : cases) {
    const auto cells = random_bins(c.n, c.shape, c.layout == ColumnLayout::Sparse ? 0.3 : 0.0, c.n + 1);
    const auto index = make_index(cells, c.shape, BinWidth::U16, c.layout);
    const auto grads = spread_grads(c.n, 6);
    const std::vector<std::vector<std::uint32_t>> nodes = {
        random_rows(c.n, 0.6, 1), {}, random_rows(3000, 0.5, 2), all_rows(9000, 100),
        random_rows(c.n, 0.4, 3), {11}, all_rows(c.n)};
    for (const std::vector<std::uint32_t>& features : {std::vector<std::uint32_t>{}, std::vector<std::uint32_t>{0, 1}}) {
      for (const std::size_t threads : {1u, 3u, 8u}) {
        std::vector<std::vector<GradStats>> hists(nodes.size(), std::vector<GradStats>(
                                                                    index.total_bins(), GradStats(std::nan(""), 0.0)));
        std::vector<GradStats> sums(nodes.size(), GradStats(std::nan(""), 0.0));
        std::vector<HistJob> jobs;
        for (std::size_t i = 0; i < nodes.size(); ++i) {
          jobs.push_back({nodes[i], hists[i], i % 3 == 2 ? nullptr : &sums[i]});
        }
        const CpuBackend backend;
        pool(threads).install([&] {
          backend.build_many(index, jobs, std::span<const GradPair>(grads), features);
        });
        for (std::size_t i = 0; i < nodes.size(); ++i) {
          SCOPED_TRACE(::testing::Message() << c.name << ", node " << i << ", threads " << threads
                                            << ", features " << features.size());
          if (jobs[i].sum != nullptr) {
            GradStats want_sum;
            for (const std::uint32_t r : nodes[i]) want_sum.add(grads[r]);
            EXPECT_TRUE(same_bits(std::vector<GradStats>{sums[i]}, std::vector<GradStats>{want_sum}));
          }
          const std::vector<std::uint32_t>& rows = nodes[i];
          const bool run = !rows.empty() && rows.back() - rows.front() + 1 == rows.size();
          const bool blocks = sum_order(index, rows.size(), run) == SumOrder::Blocks;
          const auto want = backend_build(threads, index, nodes[i], grads,
                                          blocks ? HistPath::RowBlocks : HistPath::Serial);
          if (features.empty()) {
            EXPECT_TRUE(same_bits(hists[i], want));
            continue;
          }
          const auto& cut = index.cuts.cut_ptrs;
          for (const std::uint32_t f : features) {
            EXPECT_TRUE(same_bits(std::vector<GradStats>(hists[i].begin() + cut[f], hists[i].begin() + cut[f + 1]),
                                  std::vector<GradStats>(want.begin() + cut[f], want.begin() + cut[f + 1])))
                << "feature " << f;
          }
        }
      }
    }
  }
}

// The row-block path depends on the node's rows only: never on the order tasks run in, nor
// on the pool's thread count.
TEST(HistBackend, RowBlocksRepeatExactly) {
  const std::vector<std::uint32_t> shape = {64, 64, 64};
  const std::uint64_t n = 60000;
  const auto cells = random_bins(n, shape, 0.2, 12);
  const auto index = make_index(cells, shape, BinWidth::U32, ColumnLayout::Sparse);
  const auto grads = random_grads(n, 13);
  const auto rows = random_rows(n, 0.8, 14);
  const auto first = backend_build(8, index, rows, grads);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(same_bits(backend_build(8, index, rows, grads), first));
  for (std::size_t threads : {1u, 3u}) {
    EXPECT_TRUE(same_bits(backend_build(threads, index, rows, grads, HistPath::RowBlocks), first)) << threads;
  }
}

TEST(HistBackend, PanicsOnBrokenInputs) {
  const std::vector<std::uint32_t> shape = {3, 4};
  const std::uint64_t n = 9000;
  const auto cells = random_bins(n, shape, 0.0, 1);
  const auto dense = make_index(cells, shape, BinWidth::U16, ColumnLayout::Dense);
  const auto absent = make_index(cells, shape, BinWidth::U16, ColumnLayout::Absent);
  const auto grads = random_grads(n, 2);
  auto build = [&](std::size_t threads, const GHistIndex& index, std::vector<std::uint32_t> rows,
                   std::size_t len, std::size_t n_grads, HistPath path = HistPath::Auto) {
    std::vector<GradStats> hist(len);
    return panic_text([&] {
      pool(threads).install([&] {
        CpuBackend(path).build(index, std::span<const std::uint32_t>(rows),
                               std::span<const GradPair>(grads.data(), n_grads), std::span<GradStats>(hist));
      });
    });
  };
  const std::size_t bins = dense.total_bins();
  const std::string wrong_length = "histogram length must equal the binned index's bin count";
  EXPECT_CONTAINS(build(1, dense, all_rows(100), bins + 1, n), wrong_length);     // serial
  EXPECT_CONTAINS(build(4, absent, all_rows(n), bins - 1, n), wrong_length);      // row blocks
  EXPECT_CONTAINS(build(4, dense, all_rows(n), bins + 1, n), "feature bin ranges must cover the histogram");
  auto forged = random_rows(n, 0.95, 3);
  forged.back() = static_cast<std::uint32_t>(n);
  for (const auto* index : {&dense, &absent}) {
    for (std::size_t threads : {1u, 4u}) {
      EXPECT_CONTAINS(build(threads, *index, forged, bins, n), "row id 9000 is out of range");
    }
  }
  EXPECT_CONTAINS(build(4, dense, all_rows(n), bins, n - 1), "is out of range");  // run past grads
  EXPECT_CONTAINS(build(1, absent, all_rows(100), bins, n, HistPath::ByFeature),
                  "by-feature histograms need complete feature-major columns");
  EXPECT_CONTAINS(build(2, dense, forged, bins, n, HistPath::ByFeature), "row id 9000 is out of range");
}

}  // namespace
}  // namespace tervane::tree::histogram
