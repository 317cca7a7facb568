// The exact greedy builder: sorted columns, thresholds between adjacent values, the best
// split against a brute-force search, routing, pruning and thread-count independence,
// missing-value directions, constraints, reuse penalties, categorical splits, leaf rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "config/params.h"
#include "pool_testing.h"
#include "tree/builder/categorical.h"
#include "tree/builder/exact.h"
#include "tree/builder/exact_scan.h"
#include "tree/builder/sorted_columns.h"
#include "tree/categories.h"
#include "tree/gain.h"

namespace tervane::tree::builder::exact {
namespace {

// Missing cells in dense matrices are written as this NaN.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kMaxF32 = std::numeric_limits<float>::max();

// One gradient pair per matrix row.
struct Problem {
  data::DMatrix matrix;
  std::vector<GradPair> grads;
};

std::vector<std::uint32_t> all_rows(std::uint64_t n) {
  std::vector<std::uint32_t> rows(n);
  for (std::uint32_t r = 0; r < n; ++r) rows[r] = r;
  return rows;
}

// Builds one tree from a Problem with the given parameters. Each call rebuilds the sorted columns,
// so trees from different calls share no state.
struct Grow {
  const config::TrainingParams& params;
  // Penalty set for reusing features and thresholds; without it no penalty applies.
  std::optional<ReuseSet> reuse = std::nullopt;
  bool prune = true;
  // Rows taking part in the tree; when unset, every row does.
  std::optional<std::vector<std::uint32_t>> rows = std::nullopt;

  ExactTree operator()(const Problem& p) const {
    const SortedColumns columns = SortedColumns::from_dmatrix(p.matrix);
    // The column sampler's seed is fixed at 7, so any column sampling repeats between calls.
    ColumnSampler sampler(p.matrix.n_cols(), std::nullopt, 7, params.colsample_bytree,
                          params.colsample_bylevel, params.colsample_bynode);
    ExactTreeBuilder builder(params, reuse);
    builder.prune = prune;
    const auto sample = rows ? *rows : all_rows(p.matrix.n_rows());
    return builder.build_inner(columns, p.matrix, p.grads, sample, sampler, true);
  }
};

// Random data: `cols` features on coarse grids (ties), a share of missing cells, feature
// types as given; dyadic gradients and hessians, so every sum is exact in any order.
Problem random_problem(std::uint64_t seed, std::uint64_t rows, std::uint64_t cols,
                       double missing_share, std::vector<std::uint8_t> types = {}) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<float> values(rows * cols);
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint64_t c = 0; c < cols; ++c) {
      const bool categorical = c < types.size() && types[c] == 1;
      // Categorical column c draws codes 0 to 4 + 7c. Numeric columns take quarter steps from −3
      // to 6.75 (floor(u · 40) is 0..39, times 0.25, minus 3), and the coarse grid makes ties
      // common.
      float v = categorical ? static_cast<float>(gen() % (5 + 7 * c))
                            : static_cast<float>(std::floor(u(gen) * 40.0) * 0.25 - 3.0);
      if (u(gen) < missing_share) v = kNaN;
      values[r * cols + c] = v;
    }
  }
  std::vector<GradPair> grads(rows);
  for (std::uint64_t r = 0; r < rows; ++r) {
    const float* row = values.data() + r * cols;
    // The target depends on x0 > 1 and x1 < 0. row[0] == row[0] is false for NaN, so a missing x0
    // counts as not above 1.
    double y = (row[0] == row[0] && row[0] > 1.0 ? 2.0 : -1.0) + (cols > 1 && row[1] < 0.0 ? 1.5 : 0.0);
    // Noise in eighths from −1 to 0.875.
    y += std::floor(u(gen) * 16.0) / 8.0 - 1.0;
    const float hess = std::array<float, 3>{0.5f, 1.0f, 2.0f}[gen() % 3];
    // Gradients are rounded to eighths and hessians are 0.5, 1 or 2, all dyadic, so sums come out
    // exact in any order.
    grads[r] = {static_cast<float>(std::round(-y * 8.0) / 8.0), hess};
  }
  data::DMatrix m = data::DMatrix::from_dense_vec(std::move(values), rows, cols);
  if (!types.empty()) {
    // Types given for fewer columns are padded with numeric (0) types.
    types.resize(cols, 0);
    m = std::move(m).with_feature_types(types);
  }
  return {std::move(m), std::move(grads)};
}

config::TrainingParams params_with(std::uint64_t depth, double lambda = 1.0,
                                   double mcw = 1.0) {
  config::TrainingParams p;
  p.max_depth = depth;
  p.lambda = lambda;
  p.min_child_weight = mcw;
  return p;
}

// Floats are compared by bit pattern, so a −0 against +0 or a differing NaN counts as a
// difference.
void expect_same_tree(const RegTree& a, const RegTree& b) {
  ASSERT_EQ(a.nodes.size(), b.nodes.size());
  EXPECT_EQ(a.categories, b.categories);
  for (std::size_t i = 0; i < a.nodes.size(); ++i) {
    const Node& x = a.nodes[i];
    const Node& y = b.nodes[i];
    EXPECT_EQ(x.split_feature, y.split_feature) << i;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(x.split_cond), std::bit_cast<std::uint32_t>(y.split_cond)) << i;
    EXPECT_EQ(x.default_left, y.default_left) << i;
    EXPECT_EQ(x.left, y.left) << i;
    EXPECT_EQ(x.right, y.right) << i;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(x.leaf_value), std::bit_cast<std::uint32_t>(y.leaf_value)) << i;
    EXPECT_EQ(x.sum_hess, y.sum_hess) << i;
    EXPECT_EQ(x.split_gain, y.split_gain) << i;
    EXPECT_EQ(x.is_categorical, y.is_categorical) << i;
    EXPECT_EQ(x.cat_begin, y.cat_begin) << i;
    EXPECT_EQ(x.cat_end, y.cat_end) << i;
  }
}

bool row_goes_left(const RegTree& tree, const Node& node, const data::DMatrix& m,
                   std::uint64_t row) {
  const std::optional<float> v = m.get(row, node.split_feature);
  // An absent value is passed as not present, with 0 only as a placeholder.
  return RegTree::goes_left(tree.categories, node, v.has_value(), v.value_or(0.0f));
}

// The leaf a row reaches, walking the tree by the row's values.
std::uint64_t leaf_of(const RegTree& tree, const data::DMatrix& m, std::uint64_t row) {
  std::uint64_t n = 0;
  while (!tree.nodes[n].is_leaf()) {
    const Node& node = tree.nodes[n];
    const bool left = row_goes_left(tree, node, m, row);
    n = static_cast<std::uint64_t>(left ? node.left : node.right);
  }
  return n;
}

// Every split node's path from the root, as node ids.
std::vector<std::vector<std::uint64_t>> leaf_paths(const RegTree& tree) {
  std::vector<std::vector<std::uint64_t>> paths;
  std::vector<std::vector<std::uint64_t>> stack{{0}};
  while (!stack.empty()) {
    auto path = std::move(stack.back());
    stack.pop_back();
    const Node& node = tree.nodes[path.back()];
    if (node.is_leaf()) {
      paths.push_back(std::move(path));
      continue;
    }
    auto left = path;
    left.push_back(static_cast<std::uint64_t>(node.left));
    // The current path is reused for the right child, and since it is pushed last, the right
    // branch is walked first.
    path.push_back(static_cast<std::uint64_t>(node.right));
    stack.push_back(std::move(left));
    stack.push_back(std::move(path));
  }
  return paths;
}

TEST(SortedColumns, PresentValuesAscendingTiesByRow) {
  const data::DMatrix m = data::DMatrix::from_dense_vec(
      {3.0f, kNaN, kNaN, 1.0f, 1.0f, 2.0f, -0.0f, kNaN, 3.0f, 1.0f, 0.0f, 5.0f}, 6, 2);
  const SortedColumns s = SortedColumns::from_dmatrix(m);
  EXPECT_EQ(s.n_rows, 6u);
  EXPECT_EQ(s.col_ptr, (std::vector<std::uint64_t>{0, 5, 9}));
  const auto rows0 = s.feature_rows(0);
  const auto vals0 = s.feature_values(0);
  // -0 and +0 are one value and keep their row order.
  EXPECT_EQ(std::vector<std::uint32_t>(rows0.begin(), rows0.end()),
            (std::vector<std::uint32_t>{3, 5, 2, 0, 4}));
  EXPECT_EQ(std::vector<float>(vals0.begin(), vals0.end()),
            (std::vector<float>{-0.0f, 0.0f, 1.0f, 3.0f, 3.0f}));
  // The −0 keeps its sign after sorting.
  EXPECT_TRUE(std::signbit(vals0[0]));
  const auto rows1 = s.feature_rows(1);
  EXPECT_EQ(std::vector<std::uint32_t>(rows1.begin(), rows1.end()),
            (std::vector<std::uint32_t>{1, 4, 2, 5}));
}

TEST(ExactThresholds, MidpointLiesAboveTheLowerValue) {
  const float even = 1.0f;  // even mantissa: the tie of the midpoint rounds down to it
  const float odd = std::nextafter(1.0f, 2.0f);
  const float after_odd = std::nextafter(odd, 2.0f);
  struct Case {
    float a, b, want;
  };
  const Case cases[] = {
      {1.0f, 2.0f, 1.5f},
      {2.0f, 1.0f, 1.5f},
      {even, odd, odd},             // rounds down to the lower value: take the higher one
      {odd, even, odd},             // the same pair met backward
      {odd, after_odd, after_odd},  // rounds up to the higher value
      {-2.0f, -1.0f, -1.5f},
      // The f32 sum overflows; the midpoint stays finite.
      {3.0e38f, kMaxF32, static_cast<float>((3.0e38 + static_cast<double>(kMaxF32)) * 0.5)},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(midpoint_threshold(k.a, k.b), k.want) << k.a << " " << k.b;
  }

  struct EndCase {
    float last;
    bool forward;
    std::optional<float> want;
  };
  // A forward end threshold past 2 lies at 2 + (2 + 1e-6), and a backward one lies at 2 − (2 +
  // 1e-6). A threshold that would overflow clamps to the largest float, and none exists above the
  // largest float itself.
  const EndCase ends[] = {
      {2.0f, true, 2.0f + (2.0f + 1e-6f)},
      {2.0f, false, 2.0f - (2.0f + 1e-6f)},
      {0.0f, true, 1e-6f},
      {3.0e38f, true, kMaxF32},
      {kMaxF32, true, std::nullopt},
      {-3.0e38f, false, -kMaxF32},
  };
  for (const EndCase& k : ends) {
    EXPECT_EQ(end_threshold(k.last, k.forward), k.want) << k.last << " " << k.forward;
  }
}

// Feature 0: rows 0-3 hold the lower value, rows 4-7 the higher one, rows 8-9 are missing.
// The missing rows' gradients match the higher rows (forward split wins) or the lower ones
// (backward split wins). The threshold must send the lower rows left in both.
TEST(ExactBuilder, AdjacentValuesSplitBetweenThem) {
  const float even = 1.0f;
  const float odd = std::nextafter(1.0f, 2.0f);
  struct Case {
    float lower;
    bool missing_with_higher;
  };
  const Case cases[] = {{even, true}, {even, false}, {odd, true}, {odd, false}};
  // Depth 1 with lambda 0 and no child-weight floor allows exactly one split.
  const config::TrainingParams p = params_with(1, 0.0, 0.0);
  for (const Case& k : cases) {
    const float higher = std::nextafter(k.lower, 2.0f);
    std::vector<float> values(10, kNaN);
    std::vector<GradPair> grads(10);
    for (int r = 0; r < 8; ++r) {
      values[r] = r < 4 ? k.lower : higher;
      grads[r] = {r < 4 ? -1.0f : 1.0f, 1.0f};
    }
    grads[8] = grads[9] = {k.missing_with_higher ? 1.0f : -1.0f, 1.0f};
    const Problem prob{data::DMatrix::from_dense_vec(std::move(values), 10, 1), grads};
    const ExactTree t = Grow{p}(prob);
    ASSERT_EQ(t.tree.nodes.size(), 3u);
    const Node& root = t.tree.nodes[0];
    // The threshold equals the higher value, so every row below it, the lower ones, goes left.
    EXPECT_EQ(root.split_cond, higher);
    // Missing rows go left only when their gradients match the lower rows.
    EXPECT_EQ(root.default_left, !k.missing_with_higher);
    std::vector<std::uint32_t> left{0, 1, 2, 3};
    std::vector<std::uint32_t> right{4, 5, 6, 7};
    (k.missing_with_higher ? right : left).insert((k.missing_with_higher ? right : left).end(), {8, 9});
    ASSERT_EQ(t.leaves.size(), 2u);
    // The first reported leaf is node 1, the root's left child.
    EXPECT_EQ(t.leaves[0].node, 1u);
    EXPECT_EQ(t.leaves[0].rows, left);
    EXPECT_EQ(t.leaves[1].rows, right);
  }
}

// The largest gain over every partition of a node's rows by one feature: each boundary
// between distinct present values with the missing rows on either side, and present
// against missing.
float brute_force_gain(const Problem& p, std::span<const std::uint32_t> rows,
                       const SplitConstants& c) {
  GradStats node;
  for (std::uint32_t r : rows) node.add(p.grads[r]);
  // The scorer uses no monotone bounds and the node's own parent gain, as the root split does.
  const SplitScorer scorer{c, Bounds{}, parent_gain(c, Bounds{}, node), 0};
  float best = 0.0f;
  const auto offer = [&](const GradStats& l, const GradStats& r) {
    const auto s = scorer.loss_chg(l.grad, l.hess, r.grad, r.hess);
    // Candidates the scorer rejects or scores as non-finite are ignored, and the floor is 0, so a
    // node with no positive split gives 0.
    if (s && std::isfinite(s->gain)) best = std::max(best, s->gain);
  };
  for (std::uint64_t f = 0; f < p.matrix.n_cols(); ++f) {
    std::vector<std::pair<float, std::uint32_t>> present;
    // missing starts as the node total and loses each present row, leaving only the missing rows'
    // sums.
    GradStats missing = node;
    for (std::uint32_t r : rows) {
      if (const auto v = p.matrix.get(r, f)) {
        present.push_back({*v, r});
        missing -= GradStats(p.grads[r].grad, p.grads[r].hess);
      }
    }
    std::sort(present.begin(), present.end());
    GradStats prefix;
    for (std::size_t i = 0; i < present.size(); ++i) {
      prefix.add(p.grads[present[i].second]);
      // Boundaries fall only between distinct values, so runs of tied values stay together.
      if (i + 1 < present.size() && present[i + 1].first == present[i].first) continue;
      const GradStats rest = node - missing - prefix;
      // Each boundary is tried with the missing rows on the right, then on the left.
      offer(prefix, rest + missing);
      offer(prefix + missing, rest);
    }
    // Finally every present row is split against every missing row.
    offer(node - missing, missing);
  }
  return best;
}

// Each leaf's cover equals the hessian of the rows the tree routes to it, and those rows are
// the leaf rows the builder reports (so scan, threshold and row moves agree).
void expect_consistent_routing(const Problem& p, const ExactTree& t,
                               std::span<const std::uint32_t> rows) {
  std::vector<double> hess(t.tree.nodes.size(), 0.0);
  std::vector<std::vector<std::uint32_t>> routed(t.tree.nodes.size());
  for (std::uint32_t r : rows) {
    const std::uint64_t leaf = leaf_of(t.tree, p.matrix, r);
    hess[leaf] += p.grads[r].hess;
    routed[leaf].push_back(r);
  }
  for (const LeafRows& l : t.leaves) {
    EXPECT_EQ(l.rows, routed[l.node]) << "leaf " << l.node;
    // The double sum of dyadic hessians is exact, so the f32 cover must equal it exactly.
    EXPECT_EQ(t.tree.nodes[l.node].sum_hess, static_cast<float>(hess[l.node])) << "leaf " << l.node;
  }
}

TEST(ExactBuilder, RootSplitIsTheBestOverAllPartitions) {
  struct Case {
    double lambda, alpha, mcw;
    std::optional<double> max_delta_step;
    double missing_share;
  };
  // Cases cover lambda, alpha, the minimum child weight, an optional max delta step and the
  // missing share, each tried on six seeds.
  const Case cases[] = {
      {1.0, 0.0, 1.0, std::nullopt, 0.2},
      {1.0, 0.0, 0.0, std::nullopt, 0.0},
      {0.0, 0.0, 3.0, std::nullopt, 0.4},
      {1.0, 0.5, 1.0, std::nullopt, 0.1},
      {2.0, 0.0, 1.0, 0.3, 0.1},
  };
  for (const Case& k : cases) {
    for (std::uint64_t seed = 1; seed <= 6; ++seed) {
      const Problem prob = random_problem(seed, 300, 4, k.missing_share);
      config::TrainingParams p = params_with(1, k.lambda, k.mcw);
      p.alpha = k.alpha;
      if (k.max_delta_step) p.max_delta_step = config::MaxDeltaStep::bound(*k.max_delta_step);
      const ExactTree t = Grow{p}(prob);
      const auto rows = all_rows(300);
      const float want = brute_force_gain(prob, rows, BuilderConfig(p).constants);
      // A split with positive gain must exist for the comparison to mean anything.
      ASSERT_GT(want, 1e-6f);
      ASSERT_EQ(t.tree.nodes.size(), 3u);
      // Gains must match exactly, which the dyadic gradients make possible.
      EXPECT_EQ(t.tree.nodes[0].split_gain, want) << "seed " << seed;
      expect_consistent_routing(prob, t, rows);
    }
  }
}

// Deeper trees: pruning off, and 1, 2 or 8 threads, give the same tree; every leaf's rows
// are the rows the tree routes there.
TEST(ExactBuilder, PruningAndThreadsNeverChangeTheTree) {
  struct Case {
    const char* name;
    double alpha;
    bool monotone;
    bool interactions;
    std::vector<std::uint8_t> types;
  };
  const Case cases[] = {
      {"plain", 0.0, false, false, {}},
      {"categorical", 0.0, false, false, {0, 1, 0, 1}},
      {"alpha", 0.25, false, false, {}},
      {"monotone", 0.0, true, false, {}},
      {"interactions", 0.0, false, true, {0, 0, 1}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // 6000 rows and six features with 15% missing cells, and in two cases categorical columns.
    const Problem prob = random_problem(11, 6000, 6, 0.15, k.types);
    config::TrainingParams p = params_with(6, 1.0, 1.0);
    p.alpha = k.alpha;
    if (k.monotone) {
      // Feature 0 must rise and feature 2 must fall.
      p.monotone_constraints = {config::Monotone::Increasing, config::Monotone::None,
                                config::Monotone::Decreasing};
    }
    if (k.interactions) p.interaction_constraints = {{0, 1}, {1, 2, 3}, {4}};
    // The reference is built with pruning off, outside any pool.
    const ExactTree serial = Grow{p, std::nullopt, false}(prob);
    EXPECT_GT(serial.tree.nodes.size(), 20u);
    expect_consistent_routing(prob, serial, all_rows(6000));
    for (std::size_t threads : {1u, 2u, 8u}) {
      for (bool prune : {false, true}) {
        // Each pool size with pruning on and off must reproduce the reference tree exactly.
        const ExactTree t = testing::pool_of(threads)->install([&] { return Grow{p, std::nullopt, prune}(prob); });
        expect_same_tree(serial.tree, t.tree);
      }
    }
  }
}

TEST(ExactBuilder, CsrAndDenseGiveTheSameTree) {
  const Problem dense = random_problem(23, 5000, 5, 0.3, {0, 0, 1});
  // The CSR copy stores only present cells, so each missing cell is an absent entry.
  std::vector<std::uint64_t> indptr{0};
  std::vector<std::uint32_t> indices;
  std::vector<float> values;
  for (std::uint64_t r = 0; r < 5000; ++r) {
    for (std::uint32_t c = 0; c < 5; ++c) {
      if (const auto v = dense.matrix.get(r, c)) {
        indices.push_back(c);
        values.push_back(*v);
      }
    }
    indptr.push_back(indices.size());
  }
  data::DMatrix csr = data::DMatrix::from_csr(std::move(indptr), std::move(indices), std::move(values), 5);
  // The feature types are copied so both layouts see the same categorical column.
  csr = std::move(csr).with_feature_types(dense.matrix.feature_types());
  const Problem sparse{std::move(csr), dense.grads};
  const config::TrainingParams p = params_with(6);
  for (std::size_t threads : {1u, 4u}) {
    const auto [a, b] = testing::pool_of(threads)->install([&] { return std::pair{Grow{p}(dense), Grow{p}(sparse)}; });
    expect_same_tree(a.tree, b.tree);
    EXPECT_GT(a.tree.nodes.size(), 20u);
  }
}

TEST(ExactBuilder, MissingValueDirections) {
  // Feature 0 complete (scanned backward only); feature 1 constant with missing cells: its
  // only candidate sends the missing rows left and every present row right.
  struct Case {
    std::uint32_t feature;
    float want_threshold;
  };
  // Feature 0 splits between 1 and 2 at 1.5. Feature 1 has the single present value 4, and its
  // backward end threshold 4 − (4 + 1e-6) sends every present row right and the missing rows left.
  const Case cases[] = {{0, 1.5f}, {1, 4.0f - (4.0f + 1e-6f)}};
  const config::TrainingParams p = params_with(1, 1.0, 0.0);
  for (const Case& k : cases) {
    std::vector<float> values;
    std::vector<GradPair> grads;
    for (int r = 0; r < 8; ++r) {
      const bool high = r >= 4;
      values.push_back(k.feature == 0 ? (high ? 2.0f : 1.0f) : 0.0f);
      values.push_back(k.feature == 1 ? (high ? 4.0f : kNaN) : 0.0f);
      grads.push_back({high ? 1.0f : -1.0f, 1.0f});
    }
    const Problem prob{data::DMatrix::from_dense_vec(std::move(values), 8, 2), grads};
    const ExactTree t = Grow{p}(prob);
    ASSERT_EQ(t.tree.nodes.size(), 3u);
    EXPECT_EQ(t.tree.nodes[0].split_feature, k.feature);
    EXPECT_EQ(t.tree.nodes[0].split_cond, k.want_threshold);
    EXPECT_TRUE(t.tree.nodes[0].default_left);
    EXPECT_EQ(t.leaves[0].rows, (std::vector<std::uint32_t>{0, 1, 2, 3}));
  }
}

TEST(ExactBuilder, RowsOutsideTheSampleTakeNoPart) {
  Problem prob = random_problem(3, 400, 3, 0.1);
  std::vector<std::uint32_t> sample;
  double hess = 0.0;
  for (std::uint32_t r = 0; r < 400; ++r) {
    if (r % 3 == 0) {
      // These rows stay out of the sample, so any leak of them into a sum would show.
      prob.grads[r] = {1e6f, 1e6f};  // would dominate every sum
    } else {
      sample.push_back(r);
      hess += prob.grads[r].hess;
    }
  }
  const config::TrainingParams p = params_with(4);
  const ExactTree t = Grow{p, std::nullopt, true, sample}(prob);
  // The root's cover is the hessian sum of the sampled rows only.
  EXPECT_EQ(t.tree.nodes[0].sum_hess, static_cast<float>(hess));
  std::vector<std::uint32_t> seen;
  for (std::size_t i = 0; i < t.leaves.size(); ++i) {
    const auto& rows = t.leaves[i].rows;
    EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end()));
    if (i > 0) {
      // Leaves come in order of their smallest row.
      EXPECT_LT(t.leaves[i - 1].rows.front(), rows.front());
    }
    seen.insert(seen.end(), rows.begin(), rows.end());
  }
  std::sort(seen.begin(), seen.end());
  // Every sampled row appears in exactly one leaf, and no other row appears.
  EXPECT_EQ(seen, sample);
  expect_consistent_routing(prob, t, sample);
}

TEST(ExactBuilder, DepthGammaAndGainFloor) {
  // Eight distinct values, each with its own gradient: unlimited depth separates them all.
  std::vector<float> values;
  std::vector<GradPair> grads;
  for (int r = 0; r < 8; ++r) {
    values.push_back(static_cast<float>(r));
    // The gradients are −0.5, −1.5, 1.5, −3.5, 3.5, −5.5, 5.5 and −7.5.
    grads.push_back({static_cast<float>(r % 2 == 0 ? r : -r) - 0.5f, 1.0f});  // sum -8
  }
  const Problem prob{data::DMatrix::from_dense_vec(std::move(values), 8, 1), grads};
  struct Case {
    std::uint64_t depth;
    double gamma;
    std::size_t leaves;
  };
  // Depth 0 means unlimited and separates all eight values. Depth 1 allows two leaves, and a gamma
  // of 1e9 blocks every split.
  const Case cases[] = {{0, 0.0, 8}, {1, 0.0, 2}, {0, 1e9, 1}};
  for (const Case& k : cases) {
    config::TrainingParams p = params_with(k.depth, 0.0, 0.0);
    p.gamma = k.gamma;
    const ExactTree t = Grow{p}(prob);
    EXPECT_EQ(t.leaves.size(), k.leaves) << k.depth << " " << k.gamma;
    if (k.depth > 0) {
      // A path of depth d holds d + 1 nodes.
      for (const auto& path : leaf_paths(t.tree)) EXPECT_LE(path.size(), k.depth + 1);
    }
    if (k.leaves == 1) {
      // The single leaf gets −(−8) / 8 = 1, since lambda is 0.
      EXPECT_EQ(t.tree.nodes[0].leaf_value, 1.0f);  // -G / H over all rows
    }
  }
}

TEST(ExactBuilder, MonotoneIncreasingLeaves) {
  // The target falls with feature 0 except for noise; an increasing constraint keeps every
  // prediction non-decreasing along feature 0.
  Problem prob = random_problem(5, 2000, 2, 0.0);
  for (std::uint64_t r = 0; r < 2000; ++r) {
    const float x = *prob.matrix.get(r, 0);
    // The gradient grows with x0, so the unconstrained leaf value −G/H falls with it. Every
    // seventh row gets −4 as noise.
    prob.grads[r].grad = std::round(x * 8.0f) / 8.0f + (r % 7 == 0 ? -4.0f : 0.0f);
  }
  config::TrainingParams p = params_with(5, 1.0, 1.0);
  p.monotone_constraints = {config::Monotone::Increasing};
  const ExactTree t = Grow{p}(prob);
  EXPECT_GT(t.tree.nodes.size(), 3u);
  for (float other : {-2.0f, 0.0f, 2.5f}) {
    float previous = -std::numeric_limits<float>::infinity();
    // The scan covers the whole grid of x0, from −3 to 6.75, in steps of 0.125, for three values
    // of feature 1.
    for (float x = -3.0f; x <= 7.0f; x += 0.125f) {
      const data::DMatrix row = data::DMatrix::from_dense_vec({x, other}, 1, 2);
      const float value = t.tree.nodes[leaf_of(t.tree, row, 0)].leaf_value;
      EXPECT_GE(value, previous) << x;
      previous = value;
    }
  }
}

TEST(ExactBuilder, InteractionGroupsBoundEveryPath) {
  const Problem prob = random_problem(8, 1500, 4, 0.1);
  config::TrainingParams p = params_with(5, 1.0, 1.0);
  // Each path may use only features {0, 2} or only {1, 3}, that is, all even or all odd.
  p.interaction_constraints = {{0, 2}, {1, 3}};
  const ExactTree t = Grow{p}(prob);
  EXPECT_GT(t.tree.nodes.size(), 7u);
  for (const auto& path : leaf_paths(t.tree)) {
    std::vector<std::uint32_t> used;
    // Only the split nodes on the path count, not the final leaf.
    for (std::size_t i = 0; i + 1 < path.size(); ++i) used.push_back(t.tree.nodes[path[i]].split_feature);
    const bool even = std::all_of(used.begin(), used.end(), [](std::uint32_t f) { return f % 2 == 0; });
    const bool odd = std::all_of(used.begin(), used.end(), [](std::uint32_t f) { return f % 2 == 1; });
    EXPECT_TRUE(even || odd);
  }
}

// x0 steps at 0.5 (large) and 0.25 (smaller), x1 steps at 0.5 (in between): without
// penalties the children split on x1; a feature penalty makes them reuse x0, which the root
// split marked used. A threshold recorded by earlier trees costs nothing.
TEST(ExactBuilder, ReusePenalties) {
  std::vector<float> values;
  std::vector<GradPair> grads;
  for (int i = 0; i < 40; ++i) {
    for (int j = 0; j < 20; ++j) {
      const float x0 = static_cast<float>(i) / 40.0f;
      const float x1 = static_cast<float>(j) / 20.0f;
      values.push_back(x0);
      values.push_back(x1);
      // Over the 40 × 20 grid, x0 < 0.5 adds 10, x0 < 0.25 adds 0.875 and x1 < 0.5 adds 1. Each
      // row gets gradient −y and hessian 1.
      const float y = (x0 < 0.5f ? 10.0f : 0.0f) + (x0 < 0.25f ? 0.875f : 0.0f) +
                      (x1 < 0.5f ? 1.0f : 0.0f);
      grads.push_back({-y, 1.0f});
    }
  }
  const Problem prob{data::DMatrix::from_dense_vec(std::move(values), 800, 2), grads};
  const config::TrainingParams p = params_with(2, 0.0, 1.0);
  const ExactTree plain = Grow{p}(prob);
  ASSERT_EQ(plain.tree.nodes.size(), 7u);
  EXPECT_EQ(plain.tree.nodes[0].split_feature, 0u);
  EXPECT_EQ(plain.tree.nodes[1].split_feature, 1u);

  // No earlier trees, with penalties 40 and 1 for two features.
  auto reuse = ReuseSet::from_params(2, {}, 40.0, 1.0);
  const ExactTree penalised = Grow{p, reuse}(prob);
  ASSERT_EQ(penalised.tree.nodes.size(), 7u);
  EXPECT_EQ(penalised.tree.nodes[0].split_feature, 0u);
  EXPECT_EQ(penalised.tree.nodes[1].split_feature, 0u);
  // The root pays both penalties, 40 + 1 = 41, because neither its feature nor its threshold was
  // used before.
  EXPECT_EQ(penalised.tree.nodes[0].split_gain, plain.tree.nodes[0].split_gain - 41.0f);

  // Earlier trees split x1 at the threshold the root would choose on it: with a large
  // threshold penalty the root now takes that known split for free.
  RegTree earlier = RegTree::with_root(1.0f);
  // x1 takes values j / 20, and 0.475 is the midpoint of 0.45 and 0.5, the cut the root would
  // choose on x1.
  earlier.expand(0, TreeSplit{1, true, 0.475f, std::nullopt}, 0, 1, 0, 1);
  // With no feature penalty and 1e6 for a new threshold, any cut other than the recorded one costs
  // more than it gains.
  auto known = ReuseSet::from_params(2, std::span<const RegTree>(&earlier, 1), 0.0, 1e6);
  const config::TrainingParams root_only = params_with(1, 0.0, 1.0);
  const ExactTree reused = Grow{root_only, known}(prob);
  EXPECT_EQ(reused.tree.nodes[0].split_feature, 1u);
  EXPECT_EQ(reused.tree.nodes[0].split_cond, 0.475f);
}

// Categorical splits at every node of a level equal the sweep run on that node's rows alone
// (with zero cells for the feature's categories the node never meets).
TEST(ExactBuilder, CategoricalSplitsMatchTheSweepPerNode) {
  for (std::uint32_t n_categories : {3u, 12u, 100u}) {
    SCOPED_TRACE(n_categories);
    std::mt19937_64 gen(n_categories);
    const std::uint64_t n = 3000;
    std::vector<float> values(n);
    std::vector<GradPair> grads(n);
    for (std::uint64_t r = 0; r < n; ++r) {
      const std::uint32_t cat = static_cast<std::uint32_t>(gen() % n_categories);
      // About one row in ten is missing.
      values[r] = gen() % 10 == 0 ? kNaN : static_cast<float>(cat);
      // The gradient depends on the category, plus noise in quarters, so the best category set
      // differs from node to node.
      grads[r] = {static_cast<float>(static_cast<int>((cat * 7919u) % 17u) - 8) / 8.0f +
                      static_cast<float>(gen() % 4) / 4.0f,
                  1.0f};
    }
    data::DMatrix m = data::DMatrix::from_dense_vec(std::move(values), n, 1);
    m = std::move(m).with_feature_types(std::vector<std::uint8_t>{1});
    const Problem prob{std::move(m), grads};
    const config::TrainingParams p = params_with(4, 1.0, 1.0);
    const BuilderConfig config(p);
    const ExactTree t = Grow{p}(prob);

    std::vector<std::uint32_t> codes;
    for (std::uint64_t r = 0; r < n; ++r) {
      // Collects the sorted, distinct codes present in the data.
      if (const auto v = prob.matrix.get(r, 0)) codes.push_back(category_code(*v));
    }
    std::sort(codes.begin(), codes.end());
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    // Rows per node, by walking each row down to every node it passes.
    std::vector<std::vector<std::uint32_t>> at(t.tree.nodes.size());
    for (std::uint32_t r = 0; r < n; ++r) {
      std::uint64_t node = 0;
      for (;;) {
        at[node].push_back(r);
        const Node& nd = t.tree.nodes[node];
        if (nd.is_leaf()) break;
        const bool left = row_goes_left(t.tree, nd, prob.matrix, r);
        node = static_cast<std::uint64_t>(left ? nd.left : nd.right);
      }
    }
    int checked = 0;
    for (std::size_t node = 0; node < t.tree.nodes.size(); ++node) {
      if (at[node].empty()) continue;
      std::vector<CategoryEntry> entries;
      // Every code present in the data gets an entry, even codes this node never meets, whose
      // entry keeps zero statistics.
      for (std::uint32_t c : codes) entries.push_back({c, GradStats{}});
      GradStats total;
      // The total includes the node's missing rows, so the sweep can place them on either side.
      for (std::uint32_t r : at[node]) {
        total.add(prob.grads[r]);
        if (const auto v = prob.matrix.get(r, 0)) {
          const auto pos = std::lower_bound(codes.begin(), codes.end(), category_code(*v)) - codes.begin();
          entries[static_cast<std::size_t>(pos)].stats.add(prob.grads[r]);
        }
      }
      const Node& nd = t.tree.nodes[node];
      if (nd.is_leaf()) continue;
      BestSplit want;
      const SplitScorer scorer{config.constants, Bounds{},
                               parent_gain(config.constants, Bounds{}, total), 0};
      // The sweep runs on this node's rows alone, using the builder's constants and no bounds.
      sweep_categorical(want, entries, scorer, 0, nullptr, total.grad, total.hess);
      ASSERT_TRUE(nd.is_categorical);
      const auto& want_codes = std::get<condition::Categories>(want.condition).codes;
      EXPECT_EQ(std::vector<std::uint32_t>(t.tree.categories.begin() + nd.cat_begin,
                                           t.tree.categories.begin() + nd.cat_end),
                want_codes);
      EXPECT_EQ(nd.default_left, want.default_left);
      EXPECT_EQ(nd.split_gain, static_cast<float>(want.gain));
      ++checked;
    }
    // Each category count must produce at least three categorical split nodes.
    EXPECT_GE(checked, 3);
  }
}

}  // namespace
}  // namespace tervane::tree::builder::exact
