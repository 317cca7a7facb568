// The multi-output builder: summed gains and weights, the best split against a brute-force
// search, routing and leaf vectors, categorical searches and their orientation, the NaN-safe
// partition order, monotone and interaction constraints, the limits on splitting, expansion
// order, leaf refits and thread-count independence.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "config/params.h"
#include "data/ghist_index.h"
#include "data/hist_cuts.h"
#include "panic.h"
#include "pool_testing.h"
#include "tree/builder/multi/multi_builder.h"
#include "tree/categories.h"

namespace tervane::tree::builder::multi {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Gradients are row-major, k per row, so column j of row r is grads[r * k + j].
struct Problem {
  data::DMatrix matrix;
  data::GHistIndex index;
  std::vector<GradPair> grads;  // rows x k
  std::uint64_t k = 0;
};

// Cuts come from the matrix itself with at most max_bin bins per feature, and the index quantises
// that same matrix against them.
Problem make_problem(data::DMatrix m, std::vector<GradPair> grads, std::uint64_t k,
                     std::uint64_t max_bin = 16) {
  data::HistCuts cuts = data::HistCuts::from_dmatrix(m, max_bin);
  data::GHistIndex index = data::GHistIndex::from_dmatrix(m, std::move(cuts));
  return {std::move(m), std::move(index), std::move(grads), k};
}

// Coarse-grid features with a share of missing cells (types: 1 = categorical); k columns of
// dyadic gradients that depend on the first features, so every sum is exact in any order.
Problem random_problem(std::uint64_t seed, std::uint64_t rows, std::uint64_t cols,
                       std::uint64_t k, double missing_share, std::vector<std::uint8_t> types = {}) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<float> values(rows * cols);
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint64_t c = 0; c < cols; ++c) {
      // Categorical feature c draws from 3 + 5c codes, so feature 0 has three categories and
      // feature 1 eight; numeric cells are integers from -4 to 7.
      const bool categorical = c < types.size() && types[c] == 1;
      float v = categorical ? static_cast<float>(gen() % (3 + 5 * c))
                            : static_cast<float>(std::floor(u(gen) * 12.0) - 4.0);
      // The missing draw comes after the value draw and happens for every cell, so the generator
      // consumes the same numbers whatever missing_share is.
      if (u(gen) < missing_share) v = kNaN;
      values[r * cols + c] = v;
    }
  }
  std::vector<GradPair> grads(rows * k);
  for (std::uint64_t r = 0; r < rows; ++r) {
    const float x0 = values[r * cols];
    const float x1 = values[r * cols + 1];
    for (std::uint64_t t = 0; t < k; ++t) {
      // x0 == x0 is false only for NaN, so a missing x0 counts as not above 1; for x0 = 3, column
      // 0 gets 1.5 and column 1 gets -0.75.
      double y = (x0 == x0 && x0 > 1.0f ? 1.5 : -1.0) * (t % 2 == 0 ? 1.0 : -0.5);
      // The NaN test comes first so a missing x1 is never cast to int; multiples of 3, including 0
      // and -3, add 0.75 t.
      y += (x1 == x1 && static_cast<int>(x1) % 3 == 0 ? 0.75 * static_cast<double>(t) : 0.0);
      // Noise in eighths from -0.5 to 0.375 keeps every gradient dyadic, and each hessian is 0.5,
      // 1 or 2.
      y += std::floor(u(gen) * 8.0) / 8.0 - 0.5;
      grads[r * k + t] = {static_cast<float>(-y), std::array<float, 3>{0.5f, 1.0f, 2.0f}[gen() % 3]};
    }
  }
  data::DMatrix m = data::DMatrix::from_dense_vec(std::move(values), rows, cols);
  if (!types.empty()) {
    // types may be shorter than cols; the remaining features are padded as numeric.
    types.resize(cols, 0);
    m = std::move(m).with_feature_types(types);
  }
  return make_problem(std::move(m), std::move(grads), k);
}

std::vector<std::uint32_t> all_rows(std::uint64_t n) {
  std::vector<std::uint32_t> rows(n);
  for (std::uint32_t r = 0; r < n; ++r) rows[r] = r;
  return rows;
}

MultiTree grow(const config::TrainingParams& p, const Problem& prob,
               std::optional<std::span<const GradPair>> leaf = std::nullopt,
               std::uint64_t m = 0) {
  // With leaf gradients the leaf width is m; without them it equals the split width k.
  MultiGradients g{prob.grads, prob.k, leaf, leaf ? m : prob.k};
  ColumnSampler sampler(prob.matrix.n_cols(), std::nullopt, 3, p.colsample_bytree,
                        p.colsample_bylevel, p.colsample_bynode);
  // The builder gets every row of the matrix, in ascending order.
  return MultiTreeBuilder(p).build(prob.index, g, all_rows(prob.matrix.n_rows()), sampler);
}

config::TrainingParams params_with(std::uint64_t depth, double lambda = 1.0, double mcw = 0.0) {
  config::TrainingParams p;
  p.max_depth = depth;
  p.lambda = lambda;
  p.min_child_weight = mcw;
  p.multi_strategy = config::MultiStrategy::MultiOutputTree;
  return p;
}

std::uint64_t leaf_of(const RegTree& tree, const data::DMatrix& m, std::uint64_t row) {
  std::uint64_t n = 0;
  while (!tree.nodes[n].is_leaf()) {
    const Node& node = tree.nodes[n];
    const std::optional<float> v = m.get(row, node.split_feature);
    // A missing value is passed as absent with a 0 placeholder, leaving the default direction to
    // goes_left.
    const bool left = RegTree::goes_left(tree.categories, node, v.has_value(), v.value_or(0.0f));
    n = static_cast<std::uint64_t>(left ? node.left : node.right);
  }
  return n;
}

// Walks depth-first over an explicit stack of root-to-leaf paths; each path ends at a leaf, so its
// length is that leaf's depth plus one.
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
    path.push_back(static_cast<std::uint64_t>(node.right));
    stack.push_back(std::move(left));
    stack.push_back(std::move(path));
  }
  return paths;
}

// Leaves come sorted by node; each holds exactly the rows the tree routes to it by their raw
// values, its cover is the f32 sum of its columns' hessians, and (without bounds) its vector
// is the weight of its rows' sums.
void expect_consistent_leaves(const Problem& prob, const MultiTree& t, const SplitConstants& c,
                              bool check_weights) {
  const std::uint64_t k = prob.k;
  // routed is indexed by node id, and each row lands in exactly one list.
  std::vector<std::vector<std::uint32_t>> routed(t.tree.nodes.size());
  for (std::uint32_t r = 0; r < prob.matrix.n_rows(); ++r) routed[leaf_of(t.tree, prob.matrix, r)].push_back(r);
  std::size_t covered = 0;
  for (std::size_t i = 0; i < t.leaves.size(); ++i) {
    const LeafRows& leaf = t.leaves[i];
    if (i > 0) {
      // Strictly increasing nodes also rule out a leaf listed twice.
      EXPECT_LT(t.leaves[i - 1].node, leaf.node);
    }
    EXPECT_TRUE(t.tree.nodes[leaf.node].is_leaf());
    EXPECT_EQ(leaf.rows, routed[leaf.node]) << "leaf " << leaf.node;
    covered += leaf.rows.size();
    std::vector<GradStats> sums(k);
    for (std::uint32_t r : leaf.rows) {
      for (std::uint64_t j = 0; j < k; ++j) sums[j].add(prob.grads[r * k + j]);
    }
    float cover = 0.0f;
    // Each column's double hessian sum is rounded to f32 before the columns are added, in column
    // order.
    for (const GradStats& s : sums) cover += static_cast<float>(s.hess);
    // A tree that is only a root leaf is not checked for sum_hess.
    if (leaf.node != 0) {
      EXPECT_EQ(t.tree.nodes[leaf.node].sum_hess, cover) << "leaf " << leaf.node;
    }
    if (!check_weights) continue;
    for (std::uint64_t j = 0; j < k; ++j) {
      // Leaf vectors are laid out by node id, k floats per node, so the slots of inner nodes are
      // never read here.
      EXPECT_EQ(t.tree.leaf_vectors[leaf.node * k + j], unbounded_weight(c, sums[j].grad, sums[j].hess));
    }
  }
  // Together with the per-leaf equality above, this shows no row is lost or counted twice.
  EXPECT_EQ(covered, prob.matrix.n_rows());
}

void expect_same_tree(const MultiTree& a, const MultiTree& b) {
  ASSERT_EQ(a.tree.nodes.size(), b.tree.nodes.size());
  EXPECT_EQ(a.tree.categories, b.tree.categories);
  EXPECT_EQ(a.tree.leaf_vectors, b.tree.leaf_vectors);
  for (std::size_t i = 0; i < a.tree.nodes.size(); ++i) {
    const Node& x = a.tree.nodes[i];
    const Node& y = b.tree.nodes[i];
    EXPECT_EQ(x.split_feature, y.split_feature) << i;
    // Thresholds compare by bit pattern, so 0 and -0 count as different.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(x.split_cond), std::bit_cast<std::uint32_t>(y.split_cond)) << i;
    EXPECT_EQ(x.default_left, y.default_left) << i;
    EXPECT_EQ(x.left, y.left) << i;
    EXPECT_EQ(x.sum_hess, y.sum_hess) << i;
    EXPECT_EQ(x.split_gain, y.split_gain) << i;
  }
  ASSERT_EQ(a.leaves.size(), b.leaves.size());
  for (std::size_t i = 0; i < a.leaves.size(); ++i) {
    EXPECT_EQ(a.leaves[i].node, b.leaves[i].node);
    EXPECT_EQ(a.leaves[i].rows, b.leaves[i].rows);
  }
}

// A Grow over an empty index, for the per-node formulas and the expansion order.
struct Bare {
  // Members initialise in declaration order: config is built from params, and grow is built from
  // config, index and gradients, so each is declared before its user.
  config::TrainingParams params;
  BuilderConfig config;
  data::GHistIndex index;
  // No gradient rows, with split and leaf widths both k.
  MultiGradients gradients;
  Grow grow;

  Bare(config::TrainingParams p, std::uint64_t k, std::vector<GradStats> node)
      : params(std::move(p)),
        config(params),
        gradients{{}, k, std::nullopt, k},
        grow{RegTree::with_root(0.0f, k), std::move(node), {0.0}, {}, {}, {}, {},
             config, index, gradients, 1} {}
};

TEST(MultiGrow, SplitGainSumsTheColumns) {
  // Per-column sums of each side; the node totals given to Bare below are their sums, {0, 2} per
  // column, so the parent scores 0.
  const std::vector<GradStats> left{{-2, 1}, {1, 1}};
  const std::vector<GradStats> right{{2, 1}, {-1, 1}};
  struct Case {
    const char* name;
    double alpha, step, mcw;
    double want;
  };
  // Per side g'^2 / (h + 1); with a step limit, -(2gw + 2w^2) at the clipped weight.
  const Case cases[] = {
      {"plain", 0.0, 0.0, 1.0, 4.0 / 2 + 1.0 / 2 + 4.0 / 2 + 1.0 / 2},
      {"alpha", 0.5, 0.0, 1.0, 2.25 / 2 + 0.25 / 2 + 2.25 / 2 + 0.25 / 2},
      {"step", 0.0, 0.5, 1.0, 2 * (-(2 * -2 * 0.5 + 2 * 0.25)) + 2 * (-(2 * 1 * -0.5 + 2 * 0.25))},
      {"mean hessian below min_child_weight", 0.0, 0.0, 1.5, -kInf},
  };
  // With alpha 0.5 each |g| of 2 or 1 shrinks to 1.5 or 0.5. With step 0.5, column 0 left has w =
  // 2 / 2 = 1, clipped to 0.5, scoring -(2 * -2 * 0.5 + 2 * 0.25) = 1.5 per side, and column 1
  // scores 0.5 per side, 4 in total. Each side's hessian summed over columns is 2, a mean of 1,
  // under the 1.5 minimum.
  for (const Case& k : cases) {
    config::TrainingParams p;
    p.alpha = k.alpha;
    p.min_child_weight = k.mcw;
    // max_delta_step stays unset unless the case gives a positive step.
    if (k.step > 0) p.max_delta_step = config::MaxDeltaStep::bound(k.step);
    Bare b(p, 2, {{0, 2}, {0, 2}});
    EXPECT_EQ(b.grow.split_gain(0, 0, left, right), k.want) << k.name;
  }

  // Bounds and an increasing sign: column 0 wants 1 left and -1 right, so both sides of it
  // take the weight of their union, -0 / (2 + 2) = 0, and score 0.
  config::TrainingParams p;
  p.monotone_constraints = {config::Monotone::Increasing};
  Bare b(p, 2, {{0, 2}, {0, 2}});
  // The bounds span all finite floats, so only the monotone sign acts in the next checks.
  b.grow.lower_bounds.assign(2, std::numeric_limits<float>::lowest());
  b.grow.upper_bounds.assign(2, std::numeric_limits<float>::max());
  EXPECT_EQ(b.grow.side_weights(0, 0, 1, left[0], right[0]), std::make_pair(0.0f, 0.0f));
  // Column 1 already rises, -0.5 left to 0.5 right, so its weights are kept.
  EXPECT_EQ(b.grow.side_weights(0, 1, 1, left[1], right[1]), std::make_pair(-0.5f, 0.5f));
  EXPECT_EQ(b.grow.split_gain(0, 1, left, right), 0.0 + 1.0 / 2 + 1.0 / 2);
  // Bounds clamp: [-0.25, 0.25] for column 1.
  b.grow.lower_bounds[1] = -0.25f;
  b.grow.upper_bounds[1] = 0.25f;
  // -1 / (1 + 1) = -0.5 is clamped up to the lower bound -0.25.
  EXPECT_EQ(b.grow.weight(0, 1, 1.0, 1.0), -0.25f);
  // Zero gradient and hessian give 0, inside the bounds.
  EXPECT_EQ(b.grow.weight(0, 1, 0.0, 0.0), 0.0f);
}

// The largest (f32) gain over every bin threshold of every numeric feature at the root,
// with the missing rows on either side, and missing against present.
float brute_force_root_gain(const Problem& prob, const SplitConstants& c) {
  const std::uint64_t k = prob.k;
  const std::uint64_t n = prob.matrix.n_rows();
  std::vector<GradStats> node(k);
  for (std::uint64_t r = 0; r < n; ++r) {
    for (std::uint64_t j = 0; j < k; ++j) node[j].add(prob.grads[r * k + j]);
  }
  // The node's own score uses the f32 weight in -(2gw + (h + lambda) w^2), and every candidate's
  // gain is measured against it.
  double own = 0.0;
  for (const GradStats& s : node) {
    const float w = unbounded_weight(c, s.grad, s.hess);
    own += -(2.0 * s.grad * w + (s.hess + c.lambda) * static_cast<double>(w * w));
  }
  const auto gain_of = [&](const std::vector<GradStats>& l, const std::vector<GradStats>& r) {
    double hl = 0, hr = 0, total = 0;
    for (std::uint64_t j = 0; j < k; ++j) {
      hl += l[j].hess;
      hr += r[j].hess;
      for (const GradStats& s : {l[j], r[j]}) total += s.hess <= 0 ? 0.0 : s.grad * s.grad / (s.hess + c.lambda);
    }
    // Either side with no hessian, or with a mean hessian per column under min_child_weight, makes
    // the split invalid, as in the -inf case of split_gain.
    if (!(hl > 0 && hr > 0 && hl / k >= c.min_child_weight && hr / k >= c.min_child_weight)) return -INFINITY;
    return static_cast<float>(total - own);
  };
  // Starting at 0 ignores every non-positive gain.
  float best = 0.0f;
  for (std::uint64_t f = 0; f < prob.matrix.n_cols(); ++f) {
    const std::uint32_t lo = prob.index.cuts.cut_ptrs[f];
    const std::uint32_t hi = prob.index.cuts.cut_ptrs[f + 1];
    std::vector<std::vector<GradStats>> bins(hi - lo, std::vector<GradStats>(k));
    // missing starts as the node totals and loses each present row, leaving the sums over rows
    // missing this feature.
    std::vector<GradStats> missing = node;
    for (std::uint64_t r = 0; r < n; ++r) {
      const auto v = prob.matrix.get(r, f);
      if (!v) continue;
      const std::uint32_t b = prob.index.cuts.bin_of(f, *v) - lo;
      for (std::uint64_t j = 0; j < k; ++j) {
        bins[b][j].add(prob.grads[r * k + j]);
        missing[j] -= GradStats(prob.grads[r * k + j].grad, prob.grads[r * k + j].hess);
      }
    }
    std::vector<GradStats> prefix(k);
    // prefix holds the bins below b. At b = 0 the first pairing has an empty left side and is
    // rejected, while the second pits the missing rows against all present ones; at the last b all
    // present rows face the missing ones.
    for (std::uint32_t b = 0; b <= hi - lo; ++b) {
      std::vector<GradStats> rest(k), with_missing(k), rest_with_missing(k);
      for (std::uint64_t j = 0; j < k; ++j) {
        rest[j] = node[j] - missing[j] - prefix[j];
        with_missing[j] = prefix[j] + missing[j];
        rest_with_missing[j] = rest[j] + missing[j];
      }
      const float g1 = gain_of(prefix, rest_with_missing);
      const float g2 = gain_of(with_missing, rest);
      for (float g : {g1, g2}) {
        if (std::isfinite(g)) best = std::max(best, g);
      }
      // The break comes before adding bins[b], which at this point is one past the last bin.
      if (b == hi - lo) break;
      for (std::uint64_t j = 0; j < k; ++j) prefix[j] += bins[b][j];
    }
  }
  return best;
}

TEST(MultiBuilder, RootSplitIsTheBestOverAllThresholds) {
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    for (double missing : {0.0, 0.2}) {
      for (double mcw : {0.0, 2.0}) {
        // 400 rows, 3 features, 3 columns; 24 problems in all.
        const Problem prob = random_problem(seed, 400, 3, 3, missing);
        const config::TrainingParams p = params_with(1, 1.0, mcw);
        const MultiTree t = grow(p, prob);
        const float want = brute_force_root_gain(prob, BuilderConfig(p).constants);
        // Every problem must offer a split worth taking, or the root would stay a leaf and the
        // node count below would not be 3.
        ASSERT_GT(want, 1e-6f);
        ASSERT_EQ(t.tree.nodes.size(), 3u);
        EXPECT_EQ(t.tree.nodes[0].split_gain, want) << seed << " " << missing << " " << mcw;
        expect_consistent_leaves(prob, t, BuilderConfig(p).constants, true);
      }
    }
  }
}

TEST(MultiBuilder, DeepTreesRouteAndWeighConsistently) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> types;
    config::GrowPolicy policy;
    std::uint64_t max_leaves;
  };
  const Case cases[] = {
      {"numeric depthwise", {}, config::GrowPolicy::Depthwise, 0},
      {"categorical depthwise", {1, 0, 1, 1}, config::GrowPolicy::Depthwise, 0},
      {"categorical lossguide", {0, 1, 0, 1}, config::GrowPolicy::Lossguide, 12},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // 3000 rows, four features, two columns and 10% missing, grown to max_depth 5.
    const Problem prob = random_problem(21, 3000, 4, 2, 0.1, k.types);
    config::TrainingParams p = params_with(5, 1.0, 1.0);
    p.grow_policy = k.policy;
    p.max_leaves = k.max_leaves;
    const MultiTree t = grow(p, prob);
    EXPECT_GT(t.leaves.size(), 6u);
    if (k.max_leaves > 0) {
      EXPECT_LE(t.leaves.size(), k.max_leaves);
    }
    expect_consistent_leaves(prob, t, BuilderConfig(p).constants, true);
    // A path of at most six nodes means depth at most 5, the max_depth set above.
    for (const auto& path : leaf_paths(t.tree)) EXPECT_LE(path.size(), 6u);
  }
}

TEST(MultiBuilder, ThreadCountNeverChangesTheTree) {
  // Large enough for parallel features, children, batches and per-feature histograms.
  const Problem dense = random_problem(5, 40000, 6, 3, 0.0, {0, 0, 1, 0, 1, 0});
  const Problem sparse = random_problem(6, 40000, 6, 3, 0.15, {0, 1, 0, 0, 0, 1});
  for (const Problem* prob : {&dense, &sparse}) {
    for (config::GrowPolicy policy : {config::GrowPolicy::Depthwise, config::GrowPolicy::Lossguide}) {
      config::TrainingParams p = params_with(6, 1.0, 1.0);
      p.grow_policy = policy;
      p.max_leaves = policy == config::GrowPolicy::Lossguide ? 40 : 0;
      const MultiTree serial = grow(p, *prob);
      EXPECT_GT(serial.leaves.size(), 20u);
      for (std::size_t threads : {2u, 8u}) {
        // install runs the closure inside a pool of the given size; each result must match the
        // serial tree node by node and leaf by leaf.
        const MultiTree t = testing::pool_of(threads)->install([&] { return grow(p, *prob); });
        expect_same_tree(serial, t);
      }
    }
  }
}

// Two columns; categories 0..5 of feature 0. Column 0's gradient sums to 0 over the node, so
// its node weight is 0, and category 0's only row has a tiny hessian and a weight that
// overflows f32: its ordering score is inf x 0 = NaN. It must sort after every other
// category, so no set can hold it; as the first bin it would otherwise start every prefix.
TEST(MultiBuilder, NaNPartitionScoresSortLast) {
  std::vector<float> values;
  std::vector<GradPair> grads;
  const auto add = [&](float category, GradPair a, GradPair b) {
    values.push_back(category);
    grads.push_back(a);
    grads.push_back(b);
  };
  // Category 0: column 0 has gradient 100 on a hessian of 1e-38, and with lambda 0 below its
  // weight overflows f32.
  add(0.0f, {100.0f, 1e-38f}, {0.0f, 1.0f});
  // An extra category-5 row with gradient -100 cancels it, so column 0 sums to 0 over the node.
  add(5.0f, {-100.0f, 1.0f}, {1.0f, 1.0f});
  for (int c = 1; c <= 5; ++c) {
    // Four rows for each of categories 1 to 5; column 1 pulls -1 for categories 1 and 2 and +1 for
    // 3 to 5, which gives the split something to separate.
    for (int i = 0; i < 4; ++i) add(static_cast<float>(c), {0.0f, 1.0f}, {c <= 2 ? -1.0f : 1.0f, 1.0f});
  }
  const std::uint64_t n = values.size();
  data::DMatrix m = data::DMatrix::from_dense_vec(std::move(values), n, 1);
  m = std::move(m).with_feature_types(std::vector<std::uint8_t>{1});
  const Problem prob = make_problem(std::move(m), std::move(grads), 2);
  // lambda 0 leaves the tiny hessian undamped and min_child_weight 0 keeps the category-0 side
  // from being rejected.
  const MultiTree t = grow(params_with(1, 0.0, 0.0), prob);
  ASSERT_EQ(t.tree.nodes.size(), 3u);
  const Node& root = t.tree.nodes[0];
  ASSERT_TRUE(root.is_categorical);
  const std::vector<std::uint32_t> set(t.tree.categories.begin() + root.cat_begin,
                                       t.tree.categories.begin() + root.cat_end);
  // Category 0 must not appear in the split's set.
  EXPECT_EQ(std::count(set.begin(), set.end(), 0u), 0) << ::testing::PrintToString(set);
}

// With max_leaves 3, depth-wise: the root splits, then the first child taken splits and its
// sibling stays a leaf. After a categorical root split the child holding the candidate's left
// side is the tree's right child, and it is taken first.
TEST(MultiBuilder, MaxLeavesAndCategoricalOrder) {
  for (bool categorical : {false, true}) {
    std::vector<float> values;
    std::vector<GradPair> grads;
    for (int r = 0; r < 64; ++r) {
      const int a = r % 4;  // the root's split
      const int b = (r / 4) % 2;
      values.push_back(static_cast<float>(a));
      values.push_back(static_cast<float>(b));
      // Feature a moves y by 4 and b by 1, so the root splits on a between 1 and 2 and each child
      // has a smaller split on b; the two columns get opposite gradients.
      const float y = (a < 2 ? -4.0f : 4.0f) + (b == 0 ? -1.0f : 1.0f);
      grads.push_back({-y, 1.0f});
      grads.push_back({y, 1.0f});
    }
    data::DMatrix m = data::DMatrix::from_dense_vec(std::move(values), 64, 2);
    if (categorical) m = std::move(m).with_feature_types(std::vector<std::uint8_t>{1, 0});
    const Problem prob = make_problem(std::move(m), std::move(grads), 2);
    // max_leaves 3 is what stops growth here, leaving five nodes.
    config::TrainingParams p = params_with(0, 1.0, 0.0);
    p.max_leaves = 3;
    const MultiTree t = grow(p, prob);
    ASSERT_EQ(t.tree.nodes.size(), 5u);
    EXPECT_EQ(t.tree.nodes[0].is_categorical, categorical);
    // Node 1 is the root's left child and node 2 its right.
    const std::uint64_t split_child = categorical ? 2 : 1;
    EXPECT_FALSE(t.tree.nodes[split_child].is_leaf()) << categorical;
    EXPECT_TRUE(t.tree.nodes[3 - split_child].is_leaf()) << categorical;
    expect_consistent_leaves(prob, t, BuilderConfig(p).constants, true);
  }
}

TEST(MultiBuilder, StoppingRules) {
  // 500 rows, 3 features and 2 columns; the root-vector check below sums over those 500 rows and 2
  // columns.
  const Problem prob = random_problem(9, 500, 3, 2, 0.1);
  struct Case {
    const char* name;
    std::uint64_t depth;
    double gamma;
    config::GrowPolicy policy;
    std::uint64_t max_leaves;
    std::size_t want_leaves;  // 0: just check the bound
  };
  const Case cases[] = {
      {"max_depth 1", 1, 0.0, config::GrowPolicy::Depthwise, 0, 2},
      {"gamma above every gain", 0, 1e9, config::GrowPolicy::Depthwise, 0, 1},
      {"lossguide max_leaves", 0, 0.0, config::GrowPolicy::Lossguide, 5, 5},
      {"depthwise max_leaves", 0, 0.0, config::GrowPolicy::Depthwise, 6, 6},
  };
  for (const Case& k : cases) {
    config::TrainingParams p = params_with(k.depth, 1.0, 1.0);
    p.gamma = k.gamma;
    p.grow_policy = k.policy;
    p.max_leaves = k.max_leaves;
    const MultiTree t = grow(p, prob);
    EXPECT_EQ(t.leaves.size(), k.want_leaves) << k.name;
    // Gamma above every gain leaves only the root, whose vector is checked against the unbounded
    // weights of the column totals.
    if (k.want_leaves == 1) {
      // The root's weight vector.
      const SplitConstants c = BuilderConfig(p).constants;
      std::vector<GradStats> sums(2);
      for (std::uint64_t r = 0; r < 500; ++r) {
        for (int j = 0; j < 2; ++j) sums[j].add(prob.grads[r * 2 + j]);
      }
      EXPECT_EQ(t.tree.leaf_vectors, (std::vector<float>{unbounded_weight(c, sums[0].grad, sums[0].hess),
                                                        unbounded_weight(c, sums[1].grad, sums[1].hess)}));
    }
  }
}

TEST(MultiBuilder, MonotoneLeavesPerColumn) {
  Problem prob = random_problem(13, 3000, 2, 2, 0.0);
  for (std::uint64_t r = 0; r < 3000; ++r) {
    // No cells are missing in this problem, so the value is always present.
    const float x = *prob.matrix.get(r, 0);
    // Column 0 rises with x0 and column 1 falls, each with exceptions.
    prob.grads[r * 2] = {-x + (r % 5 == 0 ? 6.0f : 0.0f), 1.0f};
    prob.grads[r * 2 + 1] = {x + (r % 7 == 0 ? -6.0f : 0.0f), 1.0f};
  }
  config::TrainingParams p = params_with(5, 1.0, 1.0);
  // The constraint is on feature 0 and the check below applies it to both columns, so column 1 may
  // not fall either.
  p.monotone_constraints = {config::Monotone::Increasing};
  const MultiTree t = grow(p, prob);
  EXPECT_GT(t.leaves.size(), 4u);
  // Probing x from -5 to 8 in exact half steps, with feature 1 fixed at three values, each
  // column's leaf value must never drop as x grows.
  for (float other : {-4.0f, 0.0f, 6.0f}) {
    std::vector<float> previous(2, -std::numeric_limits<float>::infinity());
    for (float x = -5.0f; x <= 8.0f; x += 0.5f) {
      const data::DMatrix row = data::DMatrix::from_dense_vec({x, other}, 1, 2);
      const std::uint64_t leaf = leaf_of(t.tree, row, 0);
      for (int j = 0; j < 2; ++j) {
        EXPECT_GE(t.tree.leaf_vectors[leaf * 2 + j], previous[j]) << x << " column " << j;
        previous[j] = t.tree.leaf_vectors[leaf * 2 + j];
      }
    }
  }
}

TEST(MultiBuilder, InteractionGroupsBoundEveryPath) {
  const Problem prob = random_problem(17, 2000, 4, 2, 0.1);
  config::TrainingParams p = params_with(5, 1.0, 1.0);
  // Groups {0, 2} and {1, 3}: a path that splits on an even feature may only continue on even
  // ones, and likewise for odd.
  p.interaction_constraints = {{0, 2}, {1, 3}};
  const MultiTree t = grow(p, prob);
  EXPECT_GT(t.tree.nodes.size(), 7u);
  for (const auto& path : leaf_paths(t.tree)) {
    std::vector<std::uint32_t> used;
    // The last node of a path is the leaf, which has no split feature.
    for (std::size_t i = 0; i + 1 < path.size(); ++i) used.push_back(t.tree.nodes[path[i]].split_feature);
    const bool even = std::all_of(used.begin(), used.end(), [](std::uint32_t f) { return f % 2 == 0; });
    const bool odd = std::all_of(used.begin(), used.end(), [](std::uint32_t f) { return f % 2 == 1; });
    EXPECT_TRUE(even || odd);
  }
}

TEST(MultiBuilder, LeafGradientsRefitTheVectors) {
  // One split column chooses the splits; three leaf columns are refit per leaf.
  const Problem prob = random_problem(19, 800, 3, 1, 0.1);
  std::mt19937_64 gen(4);
  std::vector<GradPair> leaf(800 * 3);
  // Leaf gradients are quarters from -2 to 2 with hessian 0.5, drawn apart from the split
  // gradients.
  for (GradPair& g : leaf) g = {static_cast<float>(static_cast<int>(gen() % 17) - 8) / 4.0f, 0.5f};
  config::TrainingParams p = params_with(3, 1.0, 0.0);
  p.monotone_constraints = {config::Monotone::Increasing};  // refits ignore the bounds
  // One split column chooses the structure, and each leaf's three values come from its rows' leaf
  // gradients.
  const MultiTree t = grow(p, prob, std::span<const GradPair>(leaf), 3);
  EXPECT_EQ(t.tree.size_leaf_vector, 3u);
  EXPECT_GT(t.leaves.size(), 2u);
  const SplitConstants c = BuilderConfig(p).constants;
  for (const LeafRows& l : t.leaves) {
    for (std::uint64_t j = 0; j < 3; ++j) {
      GradStats s;
      for (std::uint32_t r : l.rows) s.add(leaf[r * 3 + j]);
      EXPECT_EQ(t.tree.leaf_vectors[l.node * 3 + j], unbounded_weight(c, s.grad, s.hess));
    }
  }
  // Without leaf gradients the widths must agree.
  MultiGradients mismatched{prob.grads, 1, std::nullopt, 3};
  ColumnSampler sampler(3, std::nullopt, 0, 1, 1, 1);
  EXPECT_THROW(MultiTreeBuilder(p).build(prob.index, mismatched, all_rows(800), sampler), Panic);
}

TEST(MultiGrow, PopOrder) {
  // node and order are set equal, so the returned orders identify the entries.
  const auto entry = [](float gain, std::uint64_t order, std::uint64_t depth) {
    Entry e;
    e.best.gain = gain;
    e.node = order;
    e.order = order;
    e.depth = depth;
    return e;
  };
  const auto orders = [](const std::vector<Entry>& es) {
    std::vector<std::uint64_t> out;
    for (const Entry& e : es) out.push_back(e.order);
    return out;
  };
  {
    config::TrainingParams p;
    // Loss-guided pops hand out one entry at a time, highest gain first.
    p.grow_policy = config::GrowPolicy::Lossguide;
    Bare b(p, 2, {});
    std::vector<Entry> pool;
    pool.push_back(entry(2.0f, 5, 1));
    pool.push_back(entry(3.0f, 7, 1));
    pool.push_back(entry(3.0f, 6, 2));
    EXPECT_EQ(orders(b.grow.pop(pool)), (std::vector<std::uint64_t>{6}));  // tie: smaller order
    EXPECT_EQ(orders(b.grow.pop(pool)), (std::vector<std::uint64_t>{7}));
    // Order 5 now has 1e-7 and order 9 has 1e-6, so nothing left is worth splitting.
    pool.push_back(entry(1e-6f, 9, 1));
    pool[0].best.gain = 1e-7f;
    EXPECT_TRUE(b.grow.pop(pool).empty());  // the best is 1e-6: never split
    EXPECT_EQ(b.grow.n_leaves, 3u);
    EXPECT_EQ(b.grow.leaves.size(), 1u);
  }
  {
    config::TrainingParams p;
    p.max_depth = 3;
    Bare b(p, 2, {});
    std::vector<Entry> pool;
    // The first pop takes depth 1 only: order 1 splits and order 2, with gain 0, is booked as a
    // leaf, while order 4 at depth 2 waits for the next pop.
    pool.push_back(entry(1.0f, 4, 2));
    pool.push_back(entry(0.0f, 2, 1));
    pool.push_back(entry(1.0f, 1, 1));
    pool.push_back(entry(1.0f, 9, 3));
    EXPECT_EQ(orders(b.grow.pop(pool)), (std::vector<std::uint64_t>{1}));  // order 2 became a leaf
    EXPECT_EQ(b.grow.leaves.size(), 1u);
    EXPECT_EQ(orders(b.grow.pop(pool)), (std::vector<std::uint64_t>{4}));
    EXPECT_TRUE(b.grow.pop(pool).empty());  // depth 3 is max_depth
    // At most 256 handed out per batch.
    for (std::uint64_t i = 0; i < 300; ++i) pool.push_back(entry(1.0f, 100 + i, 1));
    EXPECT_EQ(b.grow.pop(pool).size(), 256u);
    // The 44 entries past the first 256 stay in the pool.
    EXPECT_EQ(pool.size(), 44u);
  }
}

}  // namespace
}  // namespace tervane::tree::builder::multi
