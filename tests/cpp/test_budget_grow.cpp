// The budget grower: node histograms, the root check, leaf values, the best-first frontier,
// the stop reasons and the node limit, margins from a grown tree, and results that do not
// depend on the pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <type_traits>
#include <vector>

#include "data/dmatrix.h"
#include "data/ghist_index.h"
#include "data_testing.h"
#include "panic.h"
#include "pool_testing.h"
#include "tree/builder/budget_grow.h"
#include "tree/builder/budget_histogram.h"
#include "tree/categories.h"

namespace tervane::tree::builder::budget {
namespace {

// Marks missing feature values in the fixtures, and in StopThreshold marks a row the callback
// never saw.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A matrix, its histogram index, and one gradient pair per row, all aligned by row index.
struct Fixture {
  data::DMatrix matrix;
  data::GHistIndex index;
  std::vector<GradPair> grads;
};

// Feature f gets the cuts per_feature[f]; categorical features list their category values.
data::HistCuts make_cuts(const std::vector<std::vector<float>>& per_feature,
                         const std::vector<std::uint8_t>& types) {
  // cut_ptrs holds prefix offsets, so feature f's cuts are cut_values[cut_ptrs[f], cut_ptrs[f +
  // 1]). For example {{0.5, 2.0}} gives cut_ptrs {0, 2}. A type of 1 marks a categorical feature.
  data::HistCuts cuts;
  cuts.n_features = per_feature.size();
  cuts.feature_types = types;
  cuts.cut_ptrs.push_back(0);
  for (const auto& f : per_feature) {
    cuts.cut_values.insert(cuts.cut_values.end(), f.begin(), f.end());
    cuts.cut_ptrs.push_back(static_cast<std::uint32_t>(cuts.cut_values.size()));
  }
  return cuts;
}

// Returns n cuts i / n, with the last one raised to 2.0 so that every value in [0, 1) falls below
// it. For example grid(4) is 0.25, 0.5, 0.75, 2.0.
std::vector<float> grid(int n) {
  std::vector<float> cuts;
  for (int i = 1; i <= n; ++i) cuts.push_back(static_cast<float>(i) / static_cast<float>(n));
  cuts.back() = 2.0f;
  return cuts;
}

// Two numeric features on [0, 1) with ten bins each; the target steps at x0 = 0.5 and at
// x1 = 0.3 (both inside a bin edge), plus `noise`.
Fixture steps(std::uint64_t n, float noise, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<float> values(n * 2);
  std::vector<GradPair> grads(n);
  for (std::uint64_t r = 0; r < n; ++r) {
    const float x0 = unit(rng), x1 = unit(rng);
    values[r * 2] = x0;
    values[r * 2 + 1] = x1;
    const float y = (x0 < 0.5f ? 1.0f : -1.0f) + (x1 < 0.3f ? 0.5f : 0.0f) +
                    noise * (unit(rng) - 0.5f);
    // The Hessian is 1 and the gradient is -y, so a leaf's raw value -G / H is the mean target of
    // its rows.
    grads[r] = {-y, 1.0f};
  }
  data::DMatrix m = data::DMatrix::from_dense_vec(std::move(values), n, 2);
  data::GHistIndex index =
      data::GHistIndex::from_dmatrix(m, make_cuts({grid(10), grid(10)}, {0, 0}));
  return {std::move(m), std::move(index), std::move(grads)};
}

// The leaf a row reaches, from its raw values.
std::uint64_t leaf_of(const RegTree& tree, const data::DMatrix& m, std::uint64_t row) {
  // Routes a row from the root using its raw values. A missing value follows default_left. A
  // categorical value goes left when its code is in the node's slice of the category list, and a
  // numeric value goes left when it is below split_cond.
  std::uint64_t node = 0;
  while (!tree.nodes[node].is_leaf()) {
    const Node& x = tree.nodes[node];
    const std::optional<float> v = m.get(row, x.split_feature);
    bool left = x.default_left;
    if (v && x.is_categorical) {
      const auto begin = tree.categories.begin() + x.cat_begin;
      const auto end = tree.categories.begin() + x.cat_end;
      left = std::find(begin, end, category_code(*v)) != end;
    } else if (v) {
      left = *v < x.split_cond;
    }
    node = static_cast<std::uint64_t>(left ? x.left : x.right);
  }
  return node;
}

// Every row once, each leaf's rows routed to it by the tree, every tree leaf listed once.
void expect_consistent(const GrownTree& t, const data::DMatrix& m) {
  // The grown row order must be a permutation of all rows.
  std::vector<std::uint32_t> sorted = t.rows;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::uint32_t> all(m.n_rows());
  std::iota(all.begin(), all.end(), 0u);
  EXPECT_EQ(sorted, all);
  std::vector<int> listed(t.tree.num_nodes(), 0);
  std::uint64_t covered = 0;
  for (const LeafRange& leaf : t.leaves) {
    ASSERT_LT(leaf.node, t.tree.num_nodes());
    ++listed[leaf.node];
    covered += leaf.end - leaf.start;
    for (std::uint64_t i = leaf.start; i < leaf.end; ++i) {
      ASSERT_EQ(leaf_of(t.tree, m, t.rows[i]), leaf.node) << "row " << t.rows[i];
    }
  }
  EXPECT_EQ(covered, m.n_rows());
  for (std::uint64_t i = 0; i < t.tree.num_nodes(); ++i) {
    EXPECT_EQ(listed[i], t.tree.nodes[i].is_leaf() ? 1 : 0) << "node " << i;
  }
  // Each node except the root has one child record.
  EXPECT_EQ(t.child_records.size(), t.tree.num_nodes() - 1);
}

// Compares bytes rather than values, so every build path must produce the same floating-point
// results bit for bit.
bool same_bytes(std::span<const FoldStats> a, std::span<const FoldStats> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size_bytes()) == 0;
}

TEST(BudgetGrow, HistogramPaths) {
  // Rows 0, 4 and 5 share a bin: folds 0, 4 and 0.
  const data::DMatrix small =
      data::DMatrix::from_dense_vec({0.1f, 0.9f, 0.9f, 0.9f, 0.1f, 0.1f}, 6, 1);
  const data::GHistIndex small_index =
      data::GHistIndex::from_dmatrix(small, make_cuts({{0.5f, 2.0f}}, {0}));
  const std::vector<GradPair> small_grads = {{1, 2}, {0, 0}, {0, 0}, {0, 0}, {3, 4}, {5, 6}};
  NodeHistogram node(small_index);
  node.build(small_index, std::vector<std::uint32_t>{0, 4, 5}, small_grads);
  // Rows 0 and 5 give fold 0 a gradient of 1 + 5 = 6, a Hessian of 2 + 6 = 8 and a count of 2. Row
  // 4 alone gives fold 4 3, 4 and 1. Bin 1 gets no rows, so filled(0) lists only bin 0.
  FoldStats expected;
  expected.grad = {6, 0, 0, 0, 3};
  expected.hess = {8, 0, 0, 0, 4};
  expected.count = {2, 0, 0, 0, 1};
  EXPECT_EQ(node.bins()[0], expected);
  EXPECT_EQ(node.bins()[1], FoldStats{});
  EXPECT_EQ(std::vector<std::uint32_t>(node.filled(0).begin(), node.filled(0).end()),
            std::vector<std::uint32_t>{0});

  // Row-major pass, feature-major columns on a pool, and small nodes that clear only what the
  // previous node left: the same bytes.
  const Fixture fx = steps(20000, 1.0f, 3);
  // The index must use the dense layout here, so that the column path and the row path read the
  // same layout.
  ASSERT_EQ(fx.index.column_bins.layout, data::ColumnLayout::Dense);
  std::vector<std::uint32_t> large, little;
  // large takes every third row and little every eleventh starting at row 1, giving nodes of very
  // different sizes.
  for (std::uint32_t r = 0; r < 20000; r += 3) large.push_back(r);
  for (std::uint32_t r = 1; r < 20000; r += 11) little.push_back(r);
  const auto by_columns = [&](const std::vector<std::uint32_t>& rows) {
    std::vector<FoldStats> out(fx.index.total_bins());
    // The reference is built over features 0 to 2 by the standalone builder into a zeroed buffer.
    build_histogram(fx.index, rows, fx.grads, 0, 2, out);
    return out;
  };
  const std::vector<FoldStats> want_large = by_columns(large), want_little = by_columns(little);
  const auto expect_filled = [&](const NodeHistogram& h, const std::vector<FoldStats>& want) {
    for (std::uint32_t f = 0; f < 2; ++f) {
      std::vector<std::uint32_t> nonempty;
      for (std::uint32_t i = 0; i < 10; ++i) {
        // Each feature has 10 bins, so feature f's bin i sits at f * 10 + i.
        if (want[f * 10 + i].rows() != 0) nonempty.push_back(i);
      }
      EXPECT_EQ(std::vector<std::uint32_t>(h.filled(f).begin(), h.filled(f).end()), nonempty);
    }
  };
  NodeHistogram serial(fx.index);
  // Alternating large and little nodes on one histogram checks that a rebuild leaves no stale bins
  // behind from the node before.
  for (const auto* rows : {&large, &little, &large, &little}) {
    serial.build(fx.index, *rows, fx.grads);
    const auto& want = rows == &large ? want_large : want_little;
    EXPECT_TRUE(same_bytes(serial.bins(), want));
    expect_filled(serial, want);
  }
  // A 40-row node touches few bins. The full little node built after it must still match, because
  // clearing has to cover whatever the small node left.
  serial.build(fx.index, std::vector<std::uint32_t>(little.begin(), little.begin() + 40), fx.grads);
  serial.build(fx.index, little, fx.grads);
  EXPECT_TRUE(same_bytes(serial.bins(), want_little));
  NodeHistogram pooled(fx.index);
  testing::pool_of(8)->install([&] {
    for (const auto* rows : {&little, &large, &little}) {
      pooled.build(fx.index, *rows, fx.grads);
      const auto& want = rows == &large ? want_large : want_little;
      EXPECT_TRUE(same_bytes(pooled.bins(), want));
      expect_filled(pooled, want);
    }
  });

  // A long dataset: scattered rows are read row by row on the pool, a run by columns.
  const Fixture long_fx = steps(300000, 1.0f, 4);
  // scattered takes every seventh row of 300000, and run is 20000 consecutive rows starting at
  // 1000.
  std::vector<std::uint32_t> scattered, run(20000);
  for (std::uint32_t r = 5; r < 300000; r += 7) scattered.push_back(r);
  std::iota(run.begin(), run.end(), 1000u);
  NodeHistogram alone(long_fx.index), on_pool(long_fx.index);
  for (const auto* rows : {&scattered, &run}) {
    alone.build(long_fx.index, *rows, long_fx.grads);
    testing::pool_of(8)->install([&] { on_pool.build(long_fx.index, *rows, long_fx.grads); });
    EXPECT_TRUE(same_bytes(alone.bins(), on_pool.bins()));
  }
}

TEST(BudgetGrow, RootRefused) {
  const data::DMatrix m = data::DMatrix::from_dense_vec({0.1f, 0.9f, 0.2f}, 3, 1);
  const data::GHistIndex index = data::GHistIndex::from_dmatrix(m, make_cuts({{0.5f, 2.0f}}, {0}));
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    GradPair cell;
    double max_delta_step;
    bool refused;
  };
  const Case cases[] = {
      {{1.0f, inf}, 0.0, true},     // hessian sum
      {{kNaN, 1.0f}, 0.0, true},    // leaf value
      {{-3e38f, 1e-30f}, 0.0, true},  // leaf value beyond f32
      {{-3e38f, 1e-30f}, 0.7, false}, // ... unless clamped
  };
  for (const Case& c : cases) {
    // Only row 1 carries the case's gradient pair; the other two rows contribute nothing, so the
    // root sums equal that cell.
    const std::vector<GradPair> grads = {{0.0f, 0.0f}, c.cell, {0.0f, 0.0f}};
    GrowSettings settings;
    settings.max_delta_step = c.max_delta_step;
    if (c.refused) {
      EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat,
                           "model format error: training produced an invalid model: the root's "
                           "Hessian sum or leaf value is not a finite f32 (extreme labels or "
                           "sample weights)",
                           grow(index, grads, settings));
    } else {
      // The raw leaf value is about 3e68, beyond f32, but clamping to max_delta_step brings it
      // back to 0.7.
      EXPECT_EQ(grow(index, grads, settings).tree.nodes[0].leaf_value, 0.7f);
    }
  }
}

TEST(BudgetGrow, LeafValuesAndMargins) {
  // Targets of few binary digits: leaf sums are exact, so each leaf value is known exactly.
  const Fixture fx = steps(3000, 0.0f, 5);
  struct Case {
    double max_delta_step;
    float learning_rate;
  };
  for (const Case c : {Case{0.0, 0.5f}, Case{0.7, 0.5f}, Case{0.0, 1.0f}}) {
    GrowSettings settings;
    settings.max_delta_step = c.max_delta_step;
    settings.learning_rate = c.learning_rate;
    const GrownTree t = grow(fx.index, fx.grads, settings);
    expect_consistent(t, fx.matrix);
    // With no noise, growth ends only when no node has a split left.
    EXPECT_EQ(t.stop_reason, StopReason::FrontierEmpty);
    ASSERT_GT(t.tree.num_nodes(), 3u);
    const Node& root = t.tree.nodes[0];
    EXPECT_EQ(root.split_feature, 0u);
    // The x0 step is the larger one, size 2 against 0.5 for x1, so the root is expected to split
    // at its cut 0.5.
    EXPECT_EQ(root.split_cond, 0.5f);
    EXPECT_GT(root.split_gain, 0.0f);
    for (const LeafRange& leaf : t.leaves) {
      double g = 0.0, h = 0.0;
      for (std::uint64_t i = leaf.start; i < leaf.end; ++i) {
        g += fx.grads[t.rows[i]].grad;
        h += fx.grads[t.rows[i]].hess;
      }
      // The expected leaf value is -G / (H + kEps), clamped to plus or minus max_delta_step when
      // that is set, and then multiplied by the learning rate. Exact equality holds only because
      // the sums are exact.
      double w = -g / (h + kEps);
      if (c.max_delta_step > 0.0) w = std::clamp(w, -0.7, 0.7);
      const Node& x = t.tree.nodes[leaf.node];
      EXPECT_EQ(x.leaf_value, c.learning_rate * static_cast<float>(w));
      EXPECT_EQ(x.sum_hess, static_cast<float>(h));
    }
    // The margins start at 1, so each must come out as exactly its leaf value plus 1.
    std::vector<float> margins(fx.matrix.n_rows(), 1.0f);
    t.apply(margins);
    for (std::uint64_t r = 0; r < margins.size(); ++r) {
      EXPECT_EQ(margins[r], t.tree.nodes[leaf_of(t.tree, fx.matrix, r)].leaf_value + 1.0f);
    }
    std::vector<float> short_margins(fx.matrix.n_rows() - 1);
    // A margin vector that does not match the row count must panic rather than write.
    EXPECT_THROW(t.apply(short_margins), Panic);
  }
}

TEST(BudgetGrow, StopThreshold) {
  const Fixture fx = steps(4000, 0.2f, 7);
  GrowSettings free;
  const GrownTree full = grow(fx.index, fx.grads, free);
  ASSERT_GT(full.tree.num_nodes(), 3u);

  // Every row's decrement is 1: after the root's children the mean is 1, and rows moving to
  // deeper leaves replace their decrement rather than add to it.
  std::vector<float> last_value(fx.matrix.n_rows(), kNaN);
  GrowSettings settings;
  settings.decrement = [&](std::uint32_t row, float value) {
    last_value[row] = value;
    return 1.0;
  };
  struct Case {
    double threshold;
    StopReason reason;
    std::uint64_t nodes;
  };
  // The cases expect growth to stop once the mean decrement passes the threshold. At 0.999 it
  // stops after the root's split, with 3 nodes. At 1.0 it never passes, so the tree matches the
  // free one. At -1 it stops at the root, with 1 node, and the callback is never called.
  for (const Case c : {Case{0.999, StopReason::Threshold, 3},
                       Case{1.0, full.stop_reason, full.tree.num_nodes()},
                       Case{-1.0, StopReason::Threshold, 1}}) {
    settings.stop_threshold = c.threshold;
    std::fill(last_value.begin(), last_value.end(), kNaN);
    const GrownTree t = grow(fx.index, fx.grads, settings);
    EXPECT_EQ(t.stop_reason, c.reason) << c.threshold;
    EXPECT_EQ(t.tree.num_nodes(), c.nodes) << c.threshold;
    expect_consistent(t, fx.matrix);
    // The callback saw each row with the value of the leaf it ends in.
    for (const LeafRange& leaf : t.leaves) {
      for (std::uint64_t i = leaf.start; i < leaf.end; ++i) {
        const float seen = last_value[t.rows[i]];
        // A tree with only a root made no split, so every row must still hold the NaN marker.
        if (c.nodes == 1) {
          EXPECT_TRUE(std::isnan(seen));
        } else {
          EXPECT_EQ(seen, t.tree.nodes[leaf.node].leaf_value);
        }
      }
    }
  }
}

TEST(BudgetGrow, BestFirstFrontier) {
  // Integer gradients: every sum is exact, so node keys can be recomputed from the rows.
  const std::uint64_t n = 3000;
  std::mt19937_64 rng(11);
  std::vector<float> values(n * 3);
  std::vector<GradPair> grads(n);
  for (std::uint64_t r = 0; r < n; ++r) {
    // Feature values are multiples of 0.001 and targets are integers, so each gradient sum is
    // exact in float.
    for (int f = 0; f < 3; ++f) values[r * 3 + f] = static_cast<float>(rng() % 1000) / 1000.0f;
    const int y = (values[r * 3] < 0.3f ? 3 : 0) + (values[r * 3 + 1] < 0.6f ? -2 : 1) +
                  (values[r * 3 + 2] < 0.5f ? 1 : 0) + static_cast<int>(rng() % 3) - 1;
    grads[r] = {static_cast<float>(-y), 1.0f};
  }
  const data::DMatrix m = data::DMatrix::from_dense_vec(std::move(values), n, 3);
  const data::GHistIndex index =
      data::GHistIndex::from_dmatrix(m, make_cuts({grid(20), grid(20), grid(20)}, {0, 0, 0}));
  const GrownTree t = grow(index, grads, GrowSettings{});
  expect_consistent(t, m);
  const std::uint64_t nodes = t.tree.num_nodes();
  ASSERT_GT(nodes, 9u);

  // Each node's rows are one range of the row order; its key is the score of their sums.
  std::vector<std::uint64_t> start(nodes), end(nodes);
  for (const LeafRange& leaf : t.leaves) {
    start[leaf.node] = leaf.start;
    end[leaf.node] = leaf.end;
  }
  // Children have larger ids than their parents, so walking down from the last id fills both
  // children's ranges before the parent reads them.
  for (std::uint64_t i = nodes; i-- > 0;) {
    const Node& x = t.tree.nodes[i];
    if (x.is_leaf()) continue;
    start[i] = start[x.left];
    end[i] = end[x.right];
    ASSERT_EQ(end[x.left], start[x.right]);
  }
  std::vector<double> key(nodes);
  for (std::uint64_t i = 0; i < nodes; ++i) {
    double g = 0.0, h = 0.0;
    for (std::uint64_t j = start[i]; j < end[i]; ++j) {
      g += grads[t.rows[j]].grad;
      h += grads[t.rows[j]].hess;
    }
    key[i] = node_score(g, h);
  }
  // Expansion s creates nodes 2s + 1 and 2s + 2. Whenever a node is expanded, every node
  // already created and expanded later must rank below it.
  std::vector<std::uint64_t> expanded_at(nodes, nodes);
  for (std::uint64_t i = 0; i < nodes; ++i) {
    // Expansion s creates the left child 2s + 1, so s = (left - 1) / 2. Leaves keep the value
    // nodes, meaning never expanded.
    if (!t.tree.nodes[i].is_leaf()) expanded_at[i] = (t.tree.nodes[i].left - 1) / 2;
  }
  for (std::uint64_t x = 0; x < nodes; ++x) {
    if (expanded_at[x] == nodes) continue;
    for (std::uint64_t y = 0; y < nodes; ++y) {
      // y is alive when x is expanded if it is the root or if its parent's expansion came before
      // x's.
      const bool alive = y == 0 || (y - 1) / 2 < expanded_at[x];
      if (y == x || !alive || expanded_at[y] == nodes || expanded_at[y] < expanded_at[x]) continue;
      // A node expanded later must have a strictly lower key; on equal keys it must have the
      // larger id.
      EXPECT_TRUE(key[y] < key[x] || (key[y] == key[x] && y > x))
          << "node " << x << " expanded before node " << y;
    }
  }
}

TEST(BudgetGrow, EqualKeysGoToTheSmallerNode) {
  // Rows come in pairs mirrored across x0 = 0.5 with negated targets: the root's children
  // have equal scores, and the left one (node 1) must be expanded first.
  const std::uint64_t n = 2000;
  std::mt19937_64 rng(17);
  std::vector<float> values(n * 2);
  std::vector<GradPair> grads(n);
  for (std::uint64_t i = 0; i < n / 2; ++i) {
    const float x1 = static_cast<float>(rng() % 1000) / 1000.0f;
    const float y = 1.0f + (x1 < 0.5f ? 0.5f : -0.5f);
    // Row 2i sits at x0 = 0.25 with target y, and row 2i + 1 at x0 = 0.75 with target -y. The two
    // halves mirror each other, so the root's children get equal scores.
    values[4 * i] = 0.25f;
    values[4 * i + 1] = x1;
    values[4 * i + 2] = 0.75f;
    values[4 * i + 3] = x1;
    grads[2 * i] = {-y, 1.0f};
    grads[2 * i + 1] = {y, 1.0f};
  }
  const data::DMatrix m = data::DMatrix::from_dense_vec(std::move(values), n, 2);
  const data::GHistIndex index =
      data::GHistIndex::from_dmatrix(m, make_cuts({grid(4), grid(10)}, {0, 0}));
  const GrownTree t = grow(index, grads, GrowSettings{});
  ASSERT_GE(t.tree.num_nodes(), 7u);
  EXPECT_EQ(t.tree.nodes[0].split_feature, 0u);
  // Node 1 is expanded first, creating 3 and 4, and node 2 second, creating 5 and 6.
  EXPECT_EQ(t.tree.nodes[1].left, 3);
  EXPECT_EQ(t.tree.nodes[2].left, 5);
}

TEST(BudgetGrow, NodeLimit) {
  // 5200 categories of ten rows (two per fold) with distinct targets: every node of two or
  // more categories has a split that generalises, so only the limit stops the tree.
  const std::uint64_t n_cats = 5200, n = n_cats * 10;
  std::vector<float> values(n);
  std::vector<GradPair> grads(n);
  for (std::uint64_t r = 0; r < n; ++r) {
    const std::uint64_t c = r / 10;
    values[r] = static_cast<float>(c);
    // Every row of category c gets the same gradient, and categories differ from each other.
    grads[r] = {static_cast<float>((c * 7919) % 100003) / 1000.0f - 50.0f, 1.0f};
  }
  std::vector<float> cats(n_cats);
  std::iota(cats.begin(), cats.end(), 0.0f);
  const data::DMatrix m = data::DMatrix::from_dense_vec(std::move(values), n, 1);
  const data::GHistIndex index = data::GHistIndex::from_dmatrix(m, make_cuts({cats}, {1}));
  const GrownTree t = grow(index, grads, GrowSettings{});
  EXPECT_EQ(t.stop_reason, StopReason::NodeLimit);
  // 9999 nodes means 4999 splits and 5000 leaves.
  EXPECT_EQ(t.tree.num_nodes(), 9999u);
  EXPECT_EQ(t.leaves.size(), 5000u);
  expect_consistent(t, m);
}

// A mixed dataset: numeric features (one with 300 bins), a categorical one, and feature 5 a
// copy of feature 0, whose ties feature 0 must win.
Fixture mixed(std::uint64_t n, double missing_rate, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  const std::uint64_t nf = 6;
  std::vector<float> values(n * nf);
  std::vector<GradPair> grads(n);
  for (std::uint64_t r = 0; r < n; ++r) {
    float* x = &values[r * nf];
    for (int f = 0; f < 4; ++f) x[f] = unit(rng);
    x[4] = static_cast<float>(rng() % 20);
    const float y = std::sin(6.0f * x[0]) + (x[1] < 0.4f ? 1.0f : 0.0f) + 0.3f * x[2] * x[3] +
                    (static_cast<int>(x[4]) % 3 == 0 ? 0.7f : -0.2f) + 0.5f * normal(rng);
    for (int f = 0; f < 5; ++f) {
      if (unit(rng) < missing_rate) x[f] = kNaN;
    }
    // Feature 5 is copied after missing values are applied, so it equals feature 0 in every row,
    // missing values included.
    x[5] = x[0];
    // Hessians lie in [0.5, 1.5), so leaf values are weighted means rather than plain means.
    grads[r] = {-y, 0.5f + unit(rng)};
  }
  std::vector<float> cats(20);
  std::iota(cats.begin(), cats.end(), 0.0f);
  data::DMatrix m = data::DMatrix::from_dense_vec(std::move(values), n, nf);
  data::GHistIndex index = data::GHistIndex::from_dmatrix(
      m, make_cuts({grid(32), grid(300), grid(16), grid(8), cats, grid(32)}, {0, 0, 0, 0, 1, 0}));
  return {std::move(m), std::move(index), std::move(grads)};
}

// Reinterprets a float or a double as an unsigned integer of the same size, so comparisons are
// bitwise: -0 differs from 0, and NaNs compare by payload.
template <class T>
auto bits(T x) {
  return std::bit_cast<std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>(x);
}

// Requires every node field, the category list, the row order, the leaf ranges, the child records
// and the stop reason to match bit for bit.
void expect_same(const GrownTree& a, const GrownTree& b) {
  ASSERT_EQ(a.tree.num_nodes(), b.tree.num_nodes());
  for (std::uint64_t i = 0; i < a.tree.num_nodes(); ++i) {
    const Node& x = a.tree.nodes[i];
    const Node& y = b.tree.nodes[i];
    EXPECT_EQ(x.split_feature, y.split_feature);
    EXPECT_EQ(bits(x.split_cond), bits(y.split_cond));
    EXPECT_EQ(x.default_left, y.default_left);
    EXPECT_EQ(x.left, y.left);
    EXPECT_EQ(x.right, y.right);
    EXPECT_EQ(bits(x.leaf_value), bits(y.leaf_value));
    EXPECT_EQ(bits(x.sum_hess), bits(y.sum_hess));
    EXPECT_EQ(bits(x.split_gain), bits(y.split_gain));
    EXPECT_EQ(x.is_categorical, y.is_categorical);
    EXPECT_EQ(x.cat_begin, y.cat_begin);
    EXPECT_EQ(x.cat_end, y.cat_end);
  }
  EXPECT_EQ(a.tree.categories, b.tree.categories);
  EXPECT_EQ(a.rows, b.rows);
  ASSERT_EQ(a.leaves.size(), b.leaves.size());
  for (std::size_t i = 0; i < a.leaves.size(); ++i) {
    EXPECT_EQ(a.leaves[i].node, b.leaves[i].node);
    EXPECT_EQ(a.leaves[i].start, b.leaves[i].start);
    EXPECT_EQ(a.leaves[i].end, b.leaves[i].end);
  }
  ASSERT_EQ(a.child_records.size(), b.child_records.size());
  for (std::size_t i = 0; i < a.child_records.size(); ++i) {
    const ChildRecord& x = a.child_records[i];
    const ChildRecord& y = b.child_records[i];
    EXPECT_EQ(bits(x.generalization), bits(y.generalization));
    EXPECT_EQ(0, std::memcmp(x.weights.data(), y.weights.data(), sizeof(x.weights)));
    EXPECT_EQ(x.n_rows, y.n_rows);
  }
  EXPECT_EQ(a.stop_reason, b.stop_reason);
}

TEST(BudgetGrow, SameTreeOnAnyPool) {
  for (const double missing_rate : {0.0, 0.1}) {
    const Fixture fx = mixed(30000, missing_rate, 13);
    // Missing values switch the index to the sparse layout, so both layouts are covered.
    ASSERT_EQ(fx.index.column_bins.layout,
              missing_rate == 0.0 ? data::ColumnLayout::Dense : data::ColumnLayout::Sparse);
    // Squared-error decrements against a margin of 0.
    GrowSettings settings;
    settings.learning_rate = 0.3f;
    // The decrement is the drop in squared error when the margin moves from 0 to value. For y = 1
    // and value 0.3 it is 0.5 * (1 - 0.49) = 0.255.
    settings.decrement = [&](std::uint32_t row, float value) {
      const double y = -fx.grads[row].grad;
      return 0.5 * (y * y - (y - value) * (y - value));
    };
    // Once never reaching the threshold, once stopping short of that tree's mean decrement.
    std::optional<double> short_of_whole;
    for (int pass = 0; pass < 2; ++pass) {
      // Pass 0 uses a threshold the tree cannot reach. Pass 1 uses 95% of the mean decrement that
      // pass 0's full tree achieved, so growth must stop on the threshold.
      settings.stop_threshold = pass == 0 ? std::optional<double>(1e300) : short_of_whole;
      const GrownTree alone = grow(fx.index, fx.grads, settings);
      expect_consistent(alone, fx.matrix);
      EXPECT_GT(alone.tree.num_nodes(), 20u);
      if (pass == 0) {
        std::vector<float> margins(fx.matrix.n_rows(), 0.0f);
        alone.apply(margins);
        double sum = 0.0;
        for (std::uint32_t r = 0; r < margins.size(); ++r) sum += settings.decrement(r, margins[r]);
        short_of_whole = 0.95 * sum / static_cast<double>(margins.size());
      } else {
        EXPECT_EQ(alone.stop_reason, StopReason::Threshold);
      }
      for (std::uint64_t i = 0; i < alone.tree.num_nodes(); ++i) {
        if (!alone.tree.nodes[i].is_leaf()) {
          // Feature 5 ties feature 0 on every split, and those ties must go to feature 0.
          EXPECT_NE(alone.tree.nodes[i].split_feature, 5u);
        }
      }
      for (const std::size_t threads : {1, 8}) {
        // The tree grown outside any pool is compared with trees grown in pools of 1 and 8
        // threads.
        const GrownTree pooled =
            testing::pool_of(threads)->install([&] { return grow(fx.index, fx.grads, settings); });
        SCOPED_TRACE(threads);
        expect_same(alone, pooled);
      }
    }
  }
}

}  // namespace
}  // namespace tervane::tree::builder::budget
