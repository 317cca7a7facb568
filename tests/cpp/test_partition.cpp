// Row partitioning (routers, the partition of rows, category tables) and child histograms.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "data/dmatrix.h"
#include "data/ghist_index.h"
#include "data/hist_cuts.h"
#include "panic.h"
#include "parallel/thread_pool.h"
#include "tree/builder/child_histograms.h"
#include "tree/builder/hist_tree/hist_pool.h"
#include "tree/builder/partition.h"
#include "tree/categories.h"

namespace tervane::tree::builder::partition {
namespace {

// A NaN marks a missing value in both the dense and the sparse test inputs.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
using Rows = std::vector<std::uint32_t>;

// One pool per thread count from 1 to 8, built the first time it is asked for and then kept.
parallel::ThreadPool& pool(std::size_t threads) {
  static std::shared_ptr<parallel::ThreadPool> pools[9];
  if (!pools[threads]) pools[threads] = parallel::ThreadPool::build(threads);
  return *pools[threads];
}

// ---- routers --------------------------------------------------------------------------

TEST(PartitionRouters, ColumnRulesByHand) {
  const Rows rows = {0, 1, 2};
  const std::vector<std::uint32_t> complete = {3, 5, 6};
  // Codes below the bound 6 go left: the rows holding 3 and 5 go left, and the row holding 6 goes
  // right.
  RowPartition p = route_column<std::uint32_t>(rows, complete, NumericColumnRule{6, true, false});
  EXPECT_EQ(p.left, (Rows{0, 1}));
  EXPECT_EQ(p.right, (Rows{2}));

  const std::vector<std::uint32_t> holes = {3, 5, 0xFFFFFFFFu};
  // The row holding the all-ones missing code follows the first flag. Set to true, all three rows
  // go left; set to false, the missing row goes right.
  p = route_column<std::uint32_t>(rows, holes, NumericColumnRule{6, true, true});
  EXPECT_EQ(p.left, (Rows{0, 1, 2}));
  p = route_column<std::uint32_t>(rows, holes, NumericColumnRule{6, false, true});
  EXPECT_EQ(p.left, (Rows{0, 1}));
  EXPECT_EQ(p.right, (Rows{2}));
  // Missing split (bound 0): only the missing row, and only by default_left.
  p = route_column<std::uint32_t>(rows, holes, NumericColumnRule{0, true, true});
  EXPECT_EQ(p.left, (Rows{2}));
  p = route_column<std::uint32_t>(rows, holes, NumericColumnRule{0, false, true});
  EXPECT_TRUE(p.left.empty());

  // 16-bit sentinel is never below a bound.
  const std::vector<std::uint16_t> holes16 = {3, 0xFFFF, 7};
  // With a bound of 0xFFFF, the codes 3 and 7 are below it. The 0xFFFF sentinel is not, so that
  // row is missing and goes right, as the flag is false.
  p = route_column<std::uint16_t>(rows, holes16, NumericColumnRule{0xFFFF, false, true});
  EXPECT_EQ(p.left, (Rows{0, 2}));
  EXPECT_EQ(p.right, (Rows{1}));

  // Categorical: bins 10..13 with table [0, 1, 1, 0].
  const std::vector<std::uint8_t> table = {0, 1, 1, 0};
  const std::vector<std::uint32_t> cats = {10, 11, 12, 13, 0xFFFFFFFFu};
  const Rows five = {0, 1, 2, 3, 4};
  // Codes 10 to 13 index the table at code - 10. Codes 11 and 12 are marked and go left, 10 and 13
  // go right, and the sentinel row 4 follows the flag.
  p = route_column<std::uint32_t>(five, cats, CategoricalRule{10, 14, table, true});
  EXPECT_EQ(p.left, (Rows{1, 2, 4}));
  EXPECT_EQ(p.right, (Rows{0, 3}));
  p = route_column<std::uint32_t>(five, cats, CategoricalRule{10, 14, table, false});
  EXPECT_EQ(p.left, (Rows{1, 2}));

  // An empty list of rows gives empty outputs.
  EXPECT_TRUE(route_column<std::uint32_t>(Rows{}, complete, NumericColumnRule{6, true, false})
                  .left.empty());
}

TEST(PartitionRouters, KeepInputOrder) {
  // Only rows 7 and 9 hold a code below 5. The ids are given out of order to check that each
  // output list keeps the input order.
  std::vector<std::uint32_t> column(10, 9);
  column[7] = 1;
  column[9] = 1;
  const Rows ids = {7, 2, 9, 4};
  const RowPartition p = route_column<std::uint32_t>(ids, column, NumericColumnRule{5, false, false});
  EXPECT_EQ(p.left, (Rows{7, 9}));
  EXPECT_EQ(p.right, (Rows{2, 4}));
}

TEST(PartitionRouters, RowMajorByHand) {
  // Feature bins [4, 8). Row 0: bins 1, 5; row 1: none; row 2: only other features; row 3: 7.
  const std::vector<std::uint16_t> bins = {1, 5, 2, 9, 7};
  const std::vector<std::uint64_t> offsets = {0, 2, 2, 4, 5};
  const Rows rows = {0, 1, 2, 3};
  // Bin 5 of row 0 goes left under threshold 5, and bin 7 of row 3 goes right. Rows 1 and 2 hold
  // no bin in [4, 8), so they count as missing and follow the last flag.
  RowPartition p =
      partition_by_bin<std::uint16_t>(rows, bins, offsets, NumericRowRule{4, 8, true, 5, true});
  EXPECT_EQ(p.left, (Rows{0, 1, 2}));
  EXPECT_EQ(p.right, (Rows{3}));
  p = partition_by_bin<std::uint16_t>(rows, bins, offsets, NumericRowRule{4, 8, false, 0, false});
  EXPECT_TRUE(p.left.empty());  // no threshold, missing rows right
  const std::vector<std::uint8_t> table = {0, 0, 0, 1};
  // Table entry 3 marks bin 7, so only row 3 goes left. Row 0's bin 5 is unmarked, and the missing
  // rows go right because the flag is false.
  p = partition_by_bin<std::uint16_t>(rows, bins, offsets, CategoricalRule{4, 8, table, false});
  EXPECT_EQ(p.left, (Rows{3}));
}

// ---- partition_rows over real indexes -------------------------------------------------

data::HistCuts make_cuts(const std::vector<std::vector<float>>& per_feature,
                         std::vector<std::uint8_t> types) {
  // cut_ptrs is a running prefix, so feature i owns the global bins [cut_ptrs[i], cut_ptrs[i+1]).
  // For the fixture, the offsets are 0, 4, 44, 55 and 55 + wide.
  data::HistCuts cuts;
  cuts.n_features = per_feature.size();
  cuts.feature_types = std::move(types);
  cuts.cut_ptrs.push_back(0);
  for (const auto& f : per_feature) {
    cuts.cut_values.insert(cuts.cut_values.end(), f.begin(), f.end());
    cuts.cut_ptrs.push_back(static_cast<std::uint32_t>(cuts.cut_values.size()));
  }
  return cuts;
}

// Four features: numeric with few bins, numeric with many, categorical (codes 0..9 with 3
// repeated through 3.5), numeric with `wide` bins (forces 32-bit codes when large).
struct Fixture {
  data::DMatrix matrix;
  data::GHistIndex index;
};

// Values are stored row-major with 4 features per row, and each one becomes NaN independently with
// probability missing_rate. There are 55 + wide bins in total, so a wide of 70000 needs 32-bit
// codes while 100 fits in 16 bits.
Fixture make_fixture(std::uint64_t n_rows, double missing_rate, std::uint64_t wide, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<std::vector<float>> cuts(4);
  cuts[0] = {0.25f, 0.5f, 0.75f, 2.0f};
  for (int i = 1; i <= 40; ++i) cuts[1].push_back(static_cast<float>(i) / 40.0f);
  cuts[2] = {0.0f, 1.0f, 2.0f, 3.0f, 3.5f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f, 9.0f};
  for (std::uint64_t i = 1; i <= wide; ++i) cuts[3].push_back(static_cast<float>(i) / wide);
  std::vector<float> values(n_rows * 4);
  for (std::uint64_t r = 0; r < n_rows; ++r) {
    values[r * 4 + 0] = unit(rng);
    values[r * 4 + 1] = unit(rng);
    values[r * 4 + 2] = static_cast<float>(rng() % 10);
    values[r * 4 + 3] = unit(rng);
    for (int f = 0; f < 4; ++f) {
      if (unit(rng) < missing_rate) values[r * 4 + f] = kNaN;
    }
  }
  data::DMatrix m = data::DMatrix::from_dense_vec(std::move(values), n_rows, 4);
  data::GHistIndex index =
      data::GHistIndex::from_dmatrix(m, make_cuts(cuts, {0, 0, 1, 0}));
  return {std::move(m), std::move(index)};
}

// The side of a row decided from its raw value.
bool expected_left(const Fixture& fx, std::uint32_t row, const Condition& cond,
                   std::uint32_t feature, bool default_left) {
  // A missing value follows default_left.
  const std::optional<float> v = fx.matrix.get(row, feature);
  if (!v) return default_left;
  if (const auto* bin = std::get_if<condition::Bin>(&cond)) {
    // Bin values are global bin numbers, so a row goes left when its value's bin is at most the
    // split bin.
    return fx.index.cuts.bin_of(feature, *v) <= bin->bin;
  }
  if (const auto* cats = std::get_if<condition::Categories>(&cond)) {
    // A row goes left when its category code appears in the condition's list, and duplicates in
    // the list make no difference.
    const std::uint32_t code = category_code(*v);
    return std::find(cats->codes.begin(), cats->codes.end(), code) != cats->codes.end();
  }
  // Any other condition, such as Missing or Value, sends present rows right, so only missing rows
  // can go left, and only through default_left.
  return false;
}

void expect_partition(const Fixture& fx, const data::GHistIndex& index, const Rows& rows,
                      const Condition& cond, std::uint32_t feature, bool default_left,
                      const char* what) {
  // Expected lists are filled in the order of rows, so the equality checks also check the order of
  // the output.
  const RowPartition got = partition_rows(index, rows, cond, feature, default_left);
  Rows left, right;
  for (const std::uint32_t r : rows) {
    (expected_left(fx, r, cond, feature, default_left) ? left : right).push_back(r);
  }
  EXPECT_EQ(got.left, left) << what << " feature " << feature << " dl " << default_left;
  EXPECT_EQ(got.right, right) << what << " feature " << feature << " dl " << default_left;
}

data::GHistIndex with_layout(const data::GHistIndex& index, data::ColumnLayout layout) {
  // Removing column_bins makes routing use the row-major bins. Any other layout keeps the copy
  // unchanged.
  data::GHistIndex copy = index;
  if (layout == data::ColumnLayout::Absent) copy.column_bins = data::ColumnBins{};
  return copy;
}

TEST(PartitionRows, AgreesWithRawValuesOnEveryLayoutAndWidth) {
  struct Case {
    const char* name;
    double missing_rate;
    std::uint64_t wide;
  };
  const Case cases[] = {{"complete u16", 0.0, 100},
                        {"missing u16", 0.2, 100},
                        {"complete u32", 0.0, 70000},
                        {"missing u32", 0.2, 70000}};
  std::mt19937_64 rng(5);
  for (const Case& c : cases) {
    const Fixture fx = make_fixture(600, c.missing_rate, c.wide, rng());
    // Only the wide = 70000 cases go past the 16-bit range of codes.
    ASSERT_EQ(fx.index.row_bins.width(),
              c.wide > 60000 ? data::BinWidth::U32 : data::BinWidth::U16);
    ASSERT_NE(fx.index.column_bins.layout, data::ColumnLayout::Absent) << c.name;
    // A shuffled subset of the rows: every list keeps this order.
    Rows rows(600);
    std::iota(rows.begin(), rows.end(), 0u);
    std::shuffle(rows.begin(), rows.end(), rng);
    // Keeps 450 of the 600 rows in shuffled, non-ascending order.
    rows.resize(450);
    for (const auto layout : {fx.index.column_bins.layout, data::ColumnLayout::Absent}) {
      const data::GHistIndex index = with_layout(fx.index, layout);
      for (const bool dl : {false, true}) {
        for (const std::uint32_t f : {0u, 1u, 3u}) {
          const std::uint32_t lo = index.cuts.cut_ptrs[f], hi = index.cuts.cut_ptrs[f + 1];
          // Splits at the feature's first, second, middle and last bin. Splitting at the last bin
          // sends every present row left.
          for (const std::uint64_t b : {std::uint64_t{lo}, std::uint64_t{lo + 1},
                                        std::uint64_t{(lo + hi) / 2}, std::uint64_t{hi - 1}}) {
            expect_partition(fx, index, rows, condition::Bin{b}, f, dl, c.name);
          }
          expect_partition(fx, index, rows, condition::Missing{}, f, dl, c.name);
          expect_partition(fx, index, rows, condition::Value{0.5f}, f, dl, c.name);
        }
        // Code lists with one code, several codes, a code that never occurs (42), no codes, and a
        // duplicate.
        for (const auto& codes : {Rows{3}, Rows{0, 9, 4}, Rows{42}, Rows{}, Rows{7, 7, 1}}) {
          expect_partition(fx, index, rows, condition::Categories{codes}, 2, dl, c.name);
        }
      }
    }
  }
}

TEST(PartitionRows, MissingSplitOnCompleteColumnsSendsAllRight) {
  const Fixture fx = make_fixture(50, 0.0, 10, 1);
  // With no missing values the fixture builds dense columns.
  ASSERT_EQ(fx.index.column_bins.layout, data::ColumnLayout::Dense);
  const Rows rows = {9, 3, 30, 1};
  // Every value of the feature is present, so nothing goes left, even with default_left set.
  const RowPartition p = partition_rows(fx.index, rows, condition::Missing{}, 1, true);
  EXPECT_TRUE(p.left.empty());
  EXPECT_EQ(p.right, rows);
  EXPECT_TRUE(partition_rows(fx.index, Rows{}, condition::Bin{2}, 0, true).left.empty());
}

TEST(PartitionRows, ParallelChunksMatchSerial) {
  // 40000 rows: three chunks of at most 16384 on the pool.
  const Fixture fx = make_fixture(40000, 0.1, 60, 3);
  Rows rows(40000);
  std::iota(rows.begin(), rows.end(), 0u);
  // Shuffling gives each chunk ids that are not in ascending order.
  std::shuffle(rows.begin(), rows.end(), std::mt19937_64(11));
  for (const auto layout : {fx.index.column_bins.layout, data::ColumnLayout::Absent}) {
    const data::GHistIndex index = with_layout(fx.index, layout);
    const Condition conds[] = {condition::Bin{20}, condition::Missing{},
                               condition::Categories{{2, 5, 6}}};
    const std::uint32_t features[] = {1, 3, 2};
    for (std::size_t i = 0; i < 3; ++i) {
      // Runs outside any pool, which gives the serial reference result.
      const RowPartition serial = partition_rows(index, rows, conds[i], features[i], true);
      EXPECT_EQ(serial.left.size() + serial.right.size(), rows.size());
      for (const std::size_t threads : {2u, 4u, 8u}) {
        const RowPartition par = pool(threads).install(
            [&] { return partition_rows(index, rows, conds[i], features[i], true); });
        EXPECT_EQ(par.left, serial.left) << threads;
        EXPECT_EQ(par.right, serial.right) << threads;
      }
    }
  }
}

// Many nodes partitioned in one pass: every node's lists equal partition_rows' for it, with
// nodes empty, under one chunk, and spanning several chunks, on every pool; the same when
// nodes hand over their rows' storage for their lists.
TEST(PartitionNodes, EachNodeAsPartitionRows) {
  const Fixture fx = make_fixture(40000, 0.1, 60, 4);
  Rows shuffled(40000);
  std::iota(shuffled.begin(), shuffled.end(), 0u);
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937_64(12));
  // Lists that span several 16384-row chunks, are empty, hold 500 rows, hold exactly one full
  // chunk, and hold a single row.
  const std::vector<Rows> lists = {Rows(shuffled.begin(), shuffled.begin() + 37000), Rows{},
                                   Rows(shuffled.begin() + 100, shuffled.begin() + 600),
                                   Rows(shuffled.begin(), shuffled.begin() + 16384), Rows{7}};
  const Condition conds[] = {condition::Bin{20}, condition::Bin{2}, condition::Categories{{2, 5, 6}},
                             condition::Missing{}, condition::Value{0.5f}};
  const std::uint32_t features[] = {1, 0, 2, 3, 1};
  for (const auto layout : {fx.index.column_bins.layout, data::ColumnLayout::Absent}) {
    const data::GHistIndex index = with_layout(fx.index, layout);
    std::vector<NodeSplit> nodes;
    for (std::size_t i = 0; i < lists.size(); ++i) {
      // default_left is true for the nodes at even positions.
      nodes.push_back({lists[i], &conds[i], features[i], i % 2 == 0});
    }
    for (const bool hand_over : {false, true}) {
      for (const std::size_t threads : {1u, 3u, 8u}) {
        // Fresh copies are made for each run, since a node that hands over its storage lets
        // partition_nodes reuse that vector.
        std::vector<Rows> owned = lists;
        std::vector<NodeSplit> split = nodes;
        for (std::size_t i = 0; hand_over && i < split.size(); ++i) {
          // rows views the same vector that storage points to.
          split[i].rows = owned[i];
          split[i].storage = &owned[i];
        }
        const std::vector<RowPartition> got =
            pool(threads).install([&] { return partition_nodes(index, split); });
        ASSERT_EQ(got.size(), nodes.size());
        for (std::size_t i = 0; i < nodes.size(); ++i) {
          SCOPED_TRACE(::testing::Message() << "node " << i << ", threads " << threads
                                            << (hand_over ? ", storage handed over" : ""));
          // The reference is computed from the untouched lists, not from the copies that may have
          // been handed over.
          const RowPartition want = partition_rows(index, lists[i], conds[i], features[i], i % 2 == 0);
          EXPECT_EQ(got[i].left, want.left);
          EXPECT_EQ(got[i].right, want.right);
        }
      }
    }
  }
  // Row id 40000 is one past the last of the 40000 rows.
  const Rows bad = {0, 40000};
  const std::vector<NodeSplit> broken = {{lists[2], &conds[0], 1, true}, {bad, &conds[0], 1, true}};
  EXPECT_THROW(pool(4).install([&] { return partition_nodes(fx.index, broken); }), Panic);
  Rows other = lists[2];
  // Here storage points to a vector other than the one rows views, and partition_nodes must panic.
  const std::vector<NodeSplit> foreign = {{lists[2], &conds[0], 1, true, &other}};
  EXPECT_THROW(pool(4).install([&] { return partition_nodes(fx.index, foreign); }), Panic);
}

TEST(PartitionRows, BrokenInputsPanic) {
  const Fixture fx = make_fixture(20, 0.1, 10, 2);
  // Row 20 is out of range for 20 rows, and feature 4 is out of range for 4 features.
  EXPECT_THROW(partition_rows(fx.index, Rows{0, 20}, condition::Bin{1}, 0, true), Panic);
  EXPECT_THROW(partition_rows(fx.index, Rows{0, 1}, condition::Bin{1}, 4, true), Panic);
  // Row 99 is out of range for the categorical split.
  EXPECT_THROW(partition_categorical(fx.index, Rows{5, 99}, 2, true, Rows{1}), Panic);
  const data::GHistIndex absent = with_layout(fx.index, data::ColumnLayout::Absent);
  EXPECT_THROW(partition_rows(absent, Rows{20}, condition::Bin{1}, 0, true), Panic);
  const Fixture complete = make_fixture(20, 0.0, 10, 2);
  // An out-of-range row must panic even for a Missing split on a complete column.
  EXPECT_THROW(partition_rows(complete.index, Rows{0, 20}, condition::Missing{}, 0, true), Panic);
  Rows long_list(40000, 3);
  // The bad id sits near the end of a 40000-row list, so it lands in a later parallel chunk.
  long_list[39000] = 20;
  EXPECT_THROW(pool(4).install([&] { return partition_rows(fx.index, long_list, condition::Bin{1}, 0, true); }),
               Panic);
}

// A sparse index over three 65536-row blocks: one-bin numeric features present at 30%, 1%
// and 60%, a one-bin categorical feature (category 3) and a numeric one of four bins. Its
// splits are routed from the features' lists of rows and bins, and, without the bins (rows
// holding a feature twice), the one-bin features' from their lists of present rows.
TEST(PartitionRows, ListedFeaturesOfASparseIndex) {
  constexpr std::uint64_t kRows = 140000, kCols = 5;
  const float present_rate[kCols] = {0.3f, 0.01f, 0.6f, 0.2f, 0.1f};
  std::mt19937_64 rng(21);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<float> raw(kRows * kCols, kNaN);
  std::vector<std::uint64_t> indptr{0};
  std::vector<std::uint32_t> indices;
  std::vector<float> values;
  for (std::uint64_t r = 0; r < kRows; ++r) {
    for (std::uint32_t f = 0; f < kCols; ++f) {
      if (unit(rng) >= present_rate[f]) continue;
      // Features 0 to 2 always hold 1.0, feature 3 always holds category 3, and feature 4 holds a
      // uniform value.
      const float v = f == 3 ? 3.0f : f == 4 ? unit(rng) : 1.0f;
      raw[r * kCols + f] = v;
      indices.push_back(f);
      values.push_back(v);
    }
    // indptr[r + 1] is where row r's entries end in indices and values.
    indptr.push_back(indices.size());
  }
  data::DMatrix m = data::DMatrix::from_csr(std::move(indptr), std::move(indices), std::move(values), kCols);
  data::GHistIndex index = data::GHistIndex::from_dmatrix(
      m, make_cuts({{2.0f}, {2.0f}, {2.0f}, {3.0f}, {0.25f, 0.5f, 0.75f, 2.0f}}, {0, 0, 0, 1, 0}));
  // This sparse input has no column bins, so routing uses the row bins and the feature lists.
  ASSERT_EQ(index.column_bins.layout, data::ColumnLayout::Absent);
  // binned is kept as it is, without feature lists, as a third variant to test.
  const data::GHistIndex binned = index;
  ASSERT_TRUE(index.row_codes_ascending);
  // With ascending row codes, every feature gets a slot.
  index.feature_rows = data::FeatureRows::build(index);
  ASSERT_EQ(index.feature_rows.slot_of, (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
  ASSERT_EQ(index.feature_rows.bins.size(), index.feature_rows.lows.size());
  data::GHistIndex one_bin = binned;
  // Without ascending codes, only the one-bin features 0 to 3 get slots, and no bins are stored.
  one_bin.row_codes_ascending = false;
  one_bin.feature_rows = data::FeatureRows::build(one_bin);
  ASSERT_EQ(one_bin.feature_rows.slot_of,
            (std::vector<std::uint32_t>{0, 1, 2, 3, data::FeatureRows::kNoSlot}));
  EXPECT_TRUE(one_bin.feature_rows.bins.empty());

  Rows all(kRows);
  std::iota(all.begin(), all.end(), 0u);
  Rows shuffled = all;
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  shuffled.resize(kRows / 2);
  Rows strided;  // few rows over every block: the dense features route through the codes
  for (std::uint32_t r = 5; r < kRows; r += 97) strided.push_back(r);
  const std::vector<std::pair<const char*, Rows>> lists = {
      {"all", all},
      {"shuffled half", shuffled},
      {"one block", Rows(all.begin() + 70000, all.begin() + 80000)},
      {"strided", strided},
      {"block edges", Rows{kRows - 1, 0, 65535, 65536, 131071, 131072}}};
  struct Split {
    Condition cond;
    std::uint32_t feature;
  };
  // lo4 is feature 4's first global bin, so Bin{lo4 + 1} splits after its second bin.
  const std::uint32_t lo4 = index.cuts.cut_ptrs[4];
  // Features 0, 1 and 2 each have one bin, numbered 0, 1 and 2, so a Bin split at that bin sends
  // every present row left. Category lists without 3 send every present row right.
  const Split splits[] = {{condition::Bin{0}, 0},        {condition::Missing{}, 0},
                          {condition::Value{0.5f}, 0},   {condition::Bin{1}, 1},
                          {condition::Bin{2}, 2},        {condition::Missing{}, 2},
                          {condition::Categories{{3}}, 3}, {condition::Categories{{}}, 3},
                          {condition::Categories{{1, 4}}, 3}, {condition::Bin{lo4 + 1}, 4}};
  const auto want_left = [&](std::uint32_t r, const Split& s, bool dl) {
    const float v = raw[r * kCols + s.feature];
    if (std::isnan(v)) return dl;
    if (const auto* bin = std::get_if<condition::Bin>(&s.cond)) {
      return index.cuts.bin_of(s.feature, v) <= bin->bin;
    }
    if (const auto* cats = std::get_if<condition::Categories>(&s.cond)) {
      // Every present value of feature 3 is category 3, so the check is whether 3 is in the list.
      return std::find(cats->codes.begin(), cats->codes.end(), 3u) != cats->codes.end();
    }
    return false;
  };
  // Each split is checked on the index with feature lists and ascending codes, the one with only
  // one-bin lists, and the one with plain bins.
  for (const data::GHistIndex* ix : std::array<const data::GHistIndex*, 3>{&index, &one_bin, &binned}) {
    for (const auto& [name, rows] : lists) {
      for (const Split& s : splits) {
        for (const bool dl : {false, true}) {
          Rows left, right;
          for (const std::uint32_t r : rows) (want_left(r, s, dl) ? left : right).push_back(r);
          for (const std::size_t threads : {1u, 8u}) {
            const RowPartition got = pool(threads).install(
                [&] { return partition_rows(*ix, rows, s.cond, s.feature, dl); });
            EXPECT_EQ(got.left, left) << name << " feature " << s.feature << " dl " << dl;
            EXPECT_EQ(got.right, right) << name << " feature " << s.feature << " dl " << dl;
          }
        }
      }
    }
  }
  // A bad id panics and leaves no marks of feature 1 behind for the next split on feature 0.
  Rows bad(all.begin(), all.begin() + 1000);
  bad.push_back(kRows);
  // The out-of-range id is the last one, so the rows before it may already have been processed
  // when the panic is thrown.
  EXPECT_THROW(partition_rows(index, bad, condition::Bin{1}, 1, false), Panic);
  const Rows block0(all.begin(), all.begin() + 65536);
  // Bin{0} is feature 0's only bin and default_left is false, so exactly the present rows must go
  // left. Marks left behind by the failed split would break this.
  const RowPartition after = partition_rows(index, block0, condition::Bin{0}, 0, false);
  for (const std::uint32_t r : after.left) ASSERT_FALSE(std::isnan(raw[r * kCols])) << r;
  for (const std::uint32_t r : after.right) ASSERT_TRUE(std::isnan(raw[r * kCols])) << r;
}

TEST(PartitionCategories, TableMarksEveryMatchingBin) {
  const Fixture fx = make_fixture(10, 0.0, 10, 4);
  // Feature 2's cuts 0 1 2 3 3.5 4 ...: code 3 matches two bins.
  EXPECT_EQ(category_table(fx.index, 2, Rows{3}),
            (std::vector<std::uint8_t>{0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0}));
  // Code 9 marks the last bin (10) and code 0 the first, while 100 matches no bin and marks
  // nothing.
  EXPECT_EQ(category_table(fx.index, 2, Rows{9, 0, 100}),
            (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(category_table(fx.index, 2, Rows{}), std::vector<std::uint8_t>(11, 0));
}

// ---- child histograms -----------------------------------------------------------------

// Sums naively and remembers which row lists it was asked for.
class NaiveBackend final : public tree::histogram::HistogramBackend {
 public:
  // Records each list of rows it is asked for, then adds each row's gradient to every bin the row
  // holds, using row_offsets. It reads 16-bit bins, so it works only with small fixtures.
  void build(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
             std::span<const GradPair> grads, std::span<GradStats> hist) const override {
    built.emplace_back(rows.begin(), rows.end());
    std::fill(hist.begin(), hist.end(), GradStats{});
    const auto bins = index.row_bins.u16();
    for (const std::uint32_t r : rows) {
      for (std::uint64_t k = index.row_offsets[r]; k < index.row_offsets[r + 1]; ++k) {
        hist[bins[k]].add(grads[r]);
      }
    }
  }
  void prepare(const data::GHistIndex&, std::span<const GradPair>) const override {}
  // built is mutable because build is a const override.
  mutable std::vector<Rows> built;
};

TEST(ChildHistograms, BuildsTheSmallerChildAndSubtracts) {
  const Fixture fx = make_fixture(200, 0.1, 10, 6);
  std::vector<GradPair> grads(200);
  std::mt19937_64 rng(2);
  std::normal_distribution<float> d;
  // The second component is taken as an absolute value, so it is never negative.
  for (auto& g : grads) g = {d(rng), std::abs(d(rng))};
  Rows all(200);
  std::iota(all.begin(), all.end(), 0u);
  const NaiveBackend backend;
  std::vector<GradStats> parent(fx.index.total_bins());
  backend.build(fx.index, all, grads, parent);

  struct Case {
    std::size_t n_left;
    bool left_built;
  };
  // With 100 and 100 the tie builds the left child. With 60 the left is smaller. With 150 the
  // right is smaller, at 50 rows. With 0 and 200, the empty child is the one built.
  for (const Case c : {Case{100, true}, Case{60, true}, Case{150, false}, Case{0, true},
                       Case{200, false}}) {
    const Rows left(all.begin(), all.begin() + c.n_left);
    const Rows right(all.begin() + c.n_left, all.end());
    backend.built.clear();
    hist_tree::HistPool pool;
    const ChildHistograms h = child_histograms(backend, fx.index, grads, left, right, parent, pool);
    // Only one histogram is built, for the smaller child.
    ASSERT_EQ(backend.built.size(), 1u);
    EXPECT_EQ(backend.built[0], c.left_built ? left : right) << c.n_left;
    std::vector<GradStats> direct(parent.size());
    backend.build(fx.index, c.left_built ? left : right, grads, direct);
    const std::vector<GradStats>& built = c.left_built ? h.left : h.right;
    const std::vector<GradStats>& derived = c.left_built ? h.right : h.left;
    EXPECT_EQ(built, direct);
    for (std::size_t i = 0; i < parent.size(); ++i) {
      // The other child must equal the parent minus the built child, bin by bin.
      EXPECT_EQ(derived[i], parent[i] - direct[i]) << i;
    }
    // An empty left child gives an all-zero histogram, and the right child equals the parent.
    if (c.n_left == 0) {
      EXPECT_EQ(h.left, std::vector<GradStats>(parent.size()));
      EXPECT_EQ(h.right, parent);
    }
  }
}

// Small children derive their sibling only at their own rows' cells: the result must equal
// the full subtraction bit for bit (signed zeros and rounding residue included), also when
// the buffers come back dirty from earlier nodes.
TEST(ChildHistograms, SmallChildSiblingEqualsFullSubtractionBitwise) {
  const tree::histogram::CpuBackend backend;
  hist_tree::HistPool pool;
  for (const double missing : {0.0, 0.2}) {
    const Fixture fx = make_fixture(300, missing, 1000, 9);
    std::vector<GradPair> grads(300);
    std::mt19937_64 rng(4);
    std::normal_distribution<float> d;
    for (std::size_t i = 0; i < grads.size(); ++i) {
      // Every fifth gradient is a signed zero, so the output must also keep the sign of zeros.
      grads[i] = i % 5 == 0 ? GradPair{-0.0f, 0.0f} : GradPair{d(rng), std::abs(d(rng))};
    }
    Rows all(300);
    std::iota(all.begin(), all.end(), 0u);
    std::vector<GradStats> root(fx.index.total_bins());
    backend.build(fx.index, all, grads, root);
    for (const std::size_t n_left : {1u, 2u, 7u, 40u, 64u, 150u, 290u}) {
      // A derived parent, as deep in a tree, carries residue where its rows have left.
      std::vector<GradStats> parent = root;
      std::vector<GradStats> other(root.size());
      backend.build(fx.index, Rows(all.begin() + 295, all.end()), grads, other);
      // Subtracting rows 295 to 299 leaves rounding residue in bins that no longer hold any of the
      // parent's rows.
      for (std::size_t i = 0; i < parent.size(); ++i) parent[i] -= other[i];
      const Rows left_rows(all.begin(), all.begin() + n_left);
      // Together the two children hold exactly the parent's 295 rows, 0 to 294.
      const Rows right_rows(all.begin() + n_left, all.begin() + 295);
      const ChildHistograms h =
          child_histograms(backend, fx.index, grads, left_rows, right_rows, parent, pool);
      // A tie builds the left child, as in the test above.
      const bool left_built = left_rows.size() <= right_rows.size();
      std::vector<GradStats> direct(parent.size());
      backend.build(fx.index, left_built ? left_rows : right_rows, grads, direct);
      std::vector<GradStats> expected = parent;
      for (std::size_t i = 0; i < parent.size(); ++i) expected[i] -= direct[i];
      const std::vector<GradStats>& built = left_built ? h.left : h.right;
      const std::vector<GradStats>& derived = left_built ? h.right : h.left;
      ASSERT_EQ(built.size(), parent.size());
      ASSERT_EQ(derived.size(), parent.size());
      EXPECT_EQ(std::memcmp(built.data(), direct.data(), direct.size() * sizeof(GradStats)), 0) << n_left;
      EXPECT_EQ(std::memcmp(derived.data(), expected.data(), expected.size() * sizeof(GradStats)), 0)
          << n_left;
      // Gives h.left back to the pool, so later iterations can receive a buffer with stale
      // contents, which this test must handle.
      pool.give(h.left, std::nullopt);
    }
  }
}

}  // namespace
}  // namespace tervane::tree::builder::partition
