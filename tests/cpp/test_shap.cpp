// SHAP contributions and interaction values: against exact Shapley values enumerated over
// feature subsets, the sum properties, 8-row walks against one-row walks bit for bit (on
// every instruction set), gblinear models, deep trees, and the request checks.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "data/dmatrix.h"
#include "data_testing.h"
#include "model/model.h"
#include "model/predict.h"
#include "model/shap.h"
#include "model/shap_forest.h"
#include "model/shap_rule.h"
#include "pool_testing.h"
#include "tree_testing.h"

namespace tervane::model {
namespace {

using data::DMatrix;
using data::Rows;
using testing::pool_of;
using tree::RegTree;
using tree::TreeSplit;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Compares bit patterns: unlike ==, this tells -0 from +0 and accepts identical NaNs, so the two
// results must agree exactly.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i])) return false;
  }
  return true;
}

// Leaf covers in [0.5, 3), inner covers the sums of their children (children follow their
// parents in node order when grown by expand).
void consistent_covers(RegTree& t, Rng& rng) {
  // Walking from the last node to the first reaches each inner node after its children, whose
  // covers are by then already set.
  for (std::size_t i = t.nodes.size(); i-- > 0;) {
    tree::Node& n = t.nodes[i];
    n.sum_hess = n.is_leaf() ? 0.5f + 2.5f * rng.next_f32()
                             : t.nodes[static_cast<std::size_t>(n.left)].sum_hess +
                                   t.nodes[static_cast<std::size_t>(n.right)].sum_hess;
  }
}

// Each tree gets consistent covers, so every inner node's cover equals its children's sum, as the
// oracle's averaging needs.
std::vector<RegTree> random_forest(Rng& rng, const std::vector<float>& data, std::uint64_t cols, std::uint64_t n,
                                   testing::RandomTreeOptions o) {
  std::vector<RegTree> trees;
  for (std::uint64_t t = 0; t < n; ++t) {
    trees.push_back(testing::random_tree(rng, data, cols, o));
    consistent_covers(trees.back(), rng);
  }
  return trees;
}

// ---- the oracle: exact Shapley values of the path-dependent value function ----

struct Oracle {
  // Held by reference, so the tree must outlive the oracle; masks give feature f the bit 1 << f,
  // which limits them to 32 features.
  const RegTree& t;
  std::uint64_t component;  // of vector leaves

  // Vector leaves are stored flat, size_leaf_vector values per node, so node i's component k sits
  // at i * size + k; scalar trees ignore component.
  float leaf(const tree::Node& n, std::size_t i) const {
    return t.size_leaf_vector >= 2 ? t.leaf_vectors[i * t.size_leaf_vector + component] : n.leaf_value;
  }
  // E[f | the features of `mask` fixed to the row]: others follow both children by cover.
  double value(const std::vector<float>& row, unsigned mask, std::size_t i) const {
    const tree::Node& n = t.nodes[i];
    if (n.is_leaf()) return leaf(n, i);
    const std::size_t l = static_cast<std::size_t>(n.left), r = static_cast<std::size_t>(n.right);
    // A fixed feature follows the row's own branch; goes_left is told whether the value is
    // present, so a NaN takes the missing direction.
    if (mask & (1u << n.split_feature)) {
      const float x = row[n.split_feature];
      return value(row, mask, RegTree::goes_left(t.categories, n, !std::isnan(x), x) ? l : r);
    }
    // A free feature averages both subtrees by cover, divided by the parent's cover, which equals
    // the children's sum under consistent covers.
    const double h = n.sum_hess;
    return (t.nodes[l].sum_hess * value(row, mask, l) + t.nodes[r].sum_hess * value(row, mask, r)) / h;
  }
};

// phi[f] for f < m features (plus the bias phi[m] = the empty-set value).
std::vector<double> shapley(const Oracle& o, const std::vector<float>& row, unsigned m) {
  // Shapley weights |S|!(m - |S| - 1)!/m! over subsets S without f: with m = 2, the empty set and
  // the other feature each weigh 1/2.
  std::vector<double> phi(m + 1, 0.0);
  std::vector<double> fact(m + 1, 1.0);
  for (unsigned i = 1; i <= m; ++i) fact[i] = fact[i - 1] * i;
  for (unsigned f = 0; f < m; ++f) {
    for (unsigned s = 0; s < (1u << m); ++s) {
      if (s & (1u << f)) continue;
      const unsigned size = static_cast<unsigned>(std::popcount(s));
      const double w = fact[size] * fact[m - size - 1] / fact[m];
      phi[f] += w * (o.value(row, s | (1u << f), 0) - o.value(row, s, 0));
    }
  }
  // With no feature fixed, the value is the cover-weighted mean of all leaves.
  phi[m] = o.value(row, 0, 0);
  return phi;
}

// The exact contributions of a model whose trees all have consistent covers.
std::vector<double> exact_contribs(const BoostedModel& m, const std::vector<float>& values, std::uint64_t rows) {
  const unsigned f_count = static_cast<unsigned>(m.n_features);
  const std::uint64_t k_count = m.n_outputs, width = f_count + 1;
  // Layout is row, then output, then the features plus one bias slot, each tree scaled by its
  // weight when the model has weights.
  std::vector<double> out(rows * k_count * width, 0.0);
  for (std::uint64_t r = 0; r < rows; ++r) {
    const std::vector<float> row(values.begin() + static_cast<std::ptrdiff_t>(r * f_count),
                                 values.begin() + static_cast<std::ptrdiff_t>((r + 1) * f_count));
    for (std::size_t t = 0; t < m.trees().size(); ++t) {
      const RegTree& tree = m.trees()[t];
      const double w = m.tree_weights.weights ? (*m.tree_weights.weights)[t] : 1.0;
      for (std::uint64_t k = 0; k < k_count; ++k) {
        const bool vector = tree.size_leaf_vector >= 2;
        // A scalar tree serves output (t / num_parallel_tree) % k_count: with 3 outputs and 2
        // parallel trees, trees 0-1 go to output 0, 2-3 to 1, 4-5 to 2 and 6-7 to 0 again; a
        // vector-leaf tree serves every output through component k.
        if (!vector && (t / m.num_parallel_tree) % k_count != k) continue;
        const std::vector<double> phi = shapley(Oracle{tree, k}, row, f_count);
        for (unsigned f = 0; f <= f_count; ++f) out[(r * k_count + k) * width + f] += w * phi[f];
      }
    }
    // The base score is added once per output, to the bias slot.
    for (std::uint64_t k = 0; k < k_count; ++k) out[(r * k_count + k) * width + f_count] += m.base_score[k];
  }
  return out;
}

void expect_near_all(const std::vector<float>& got, const std::vector<double>& want, double tol) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    // The tolerance is relative above magnitude 1 and absolute below it.
    EXPECT_NEAR(got[i], want[i], tol * (1.0 + std::fabs(want[i]))) << "at " << i;
  }
}

// Checks the shared eight-point rule: its end nodes, their order, the weights and one high moment.
TEST(Shap, QuadratureRule) {
  const shap::QuadratureRule& r = shap::rule();
  EXPECT_NEAR(r.nodes.front(), 0.000394, 1e-6);
  EXPECT_NEAR(r.nodes.back(), 0.9607, 1e-4);
  double sum = 0.0;
  // The nodes must rise strictly and the weights must sum to 1, so constants integrate exactly.
  for (std::size_t q = 0; q < 8; ++q) {
    sum += r.weights[q];
    if (q > 0) {
      EXPECT_LT(r.nodes[q - 1], r.nodes[q]);
    }
  }
  EXPECT_NEAR(sum, 1.0, 1e-6);
  // Exact for polynomials of degree 15 in t = sqrt(u): the integral of t^15 over u in [0, 1] is 2/17.
  double moment = 0.0;
  for (std::size_t q = 0; q < 8; ++q) moment += r.weights[q] * std::pow(static_cast<double>(r.nodes[q]), 7.5);
  EXPECT_NEAR(moment, 2.0 / 17.0, 1e-6);
}

TEST(Shap, SingleSplit) {
  RegTree t = RegTree::with_root(10.0f);
  TreeSplit s;
  s.feature = 0;
  s.threshold = 0.5f;
  // Left leaf -1 under cover 4 and right leaf 1 under cover 6 give the expected value (-4 + 6) /
  // 10 = 0.2; the row goes left (0 < 0.5), so feature 0 gets -1 - 0.2 = -1.2.
  t.expand(0, s, -1.0f, 4.0f, 1.0f, 6.0f);
  BoostedModel m = testing::model_of({t}, 3);
  m.base_score = {0.25f};
  const DMatrix d = DMatrix::from_dense_vec({0.0f, 7.0f, 7.0f}, 1, 3);
  const std::vector<float> c = m.predict_contribs(d, Iterations::all());
  ASSERT_EQ(c.size(), 4u);
  EXPECT_NEAR(c[0], -1.2f, 1e-6f);
  // Features 1 and 2 are never split on, so they get nothing.
  EXPECT_EQ(c[1], 0.0f);
  EXPECT_EQ(c[2], 0.0f);
  EXPECT_NEAR(c[3], 0.45f, 1e-6f);  // expected value 0.2 plus the base score
  // A single split has no pairs: the matrix is diagonal.
  const std::vector<float> i = m.predict_interactions(d, Iterations::all());
  ASSERT_EQ(i.size(), 16u);
  for (std::size_t a = 0; a < 4; ++a) {
    for (std::size_t b = 0; b < 4; ++b) EXPECT_EQ(i[a * 4 + b], a == b ? c[a] : 0.0f) << a << " " << b;
  }
}

// Random models of five features (categorical ones, missing values, repeated features on
// paths, vector leaves, tree weights, parallel trees): contributions against exact Shapley
// values, interaction rows against the contributions, symmetry, and the margins.
TEST(Shap, MatchesExactShapleyValues) {
  // leaf_vector 0 means scalar leaves; categorical lists which features are categorical and is
  // empty for none.
  struct Case {
    const char* name;
    std::uint64_t outputs;
    std::uint64_t parallel;
    std::uint64_t leaf_vector;
    bool weights;
    std::vector<bool> categorical;
    std::uint32_t depth;
  };
  const std::vector<Case> cases = {
      {"numeric", 1, 1, 0, false, {}, 4},
      {"categorical, weighted", 1, 2, 0, true, {false, true, false, false, true}, 4},
      {"three outputs", 3, 1, 0, true, {}, 4},
      {"vector leaves", 3, 2, 3, false, {false, false, true}, 4},
      {"deep paths over five features", 1, 1, 0, false, {}, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rng rng(17);
    const std::uint64_t cols = 5, rows = 19;
    const std::vector<float> values = testing::random_data(rng, rows, cols, 0.15, c.categorical);
    testing::RandomTreeOptions o;
    o.depth = c.depth;
    o.full = false;
    o.categorical = c.categorical;
    o.size_leaf_vector = c.leaf_vector;
    // A vector-leaf tree serves all outputs, so one round holds `parallel` trees; scalar trees
    // need one per output and parallel tree.
    const std::uint64_t per_round = c.leaf_vector ? c.parallel : c.outputs * c.parallel;
    // 2 * per_round trees make two boosting rounds.
    BoostedModel m = testing::model_of(random_forest(rng, values, cols, 2 * per_round, o), cols, c.outputs, c.parallel);
    if (c.weights) {
      m.tree_weights.weights.emplace();
      for (std::size_t t = 0; t < m.trees().size(); ++t) m.tree_weights.weights->push_back(0.25f + rng.next_f32());
    }
    ASSERT_NO_THROW(m.validate_structure());
    const DMatrix d = DMatrix::from_dense_vec(std::vector<float>(values), rows, cols);
    // Four threads here and three for the interactions below.
    const std::vector<float> contribs = pool_of(4)->install([&] { return m.predict_contribs(d, Iterations::all()); });
    expect_near_all(contribs, exact_contribs(m, values, rows), 2e-5);
    // Every group adds up to the margin.
    const std::vector<float> margins = m.margins_of(Rows::matrix(d), Iterations::all()).values;
    const std::uint64_t w = cols + 1;
    // rows * outputs groups, each of cols + 1 values, lie back to back.
    for (std::uint64_t g = 0; g < rows * c.outputs; ++g) {
      double sum = 0.0;
      for (std::uint64_t f = 0; f < w; ++f) sum += contribs[g * w + f];
      EXPECT_NEAR(sum, margins[g], 2e-5 * (1.0 + std::fabs(margins[g])));
    }
    const std::vector<float> inter = pool_of(3)->install([&] { return m.predict_interactions(d, Iterations::all()); });
    ASSERT_EQ(inter.size(), rows * c.outputs * w * w);
    for (std::uint64_t g = 0; g < rows * c.outputs; ++g) {
      const float* mat = inter.data() + g * w * w;
      for (std::uint64_t a = 0; a < w; ++a) {
        double sum = 0.0;
        for (std::uint64_t b = 0; b < w; ++b) {
          sum += mat[a * w + b];
          // Interactions must be symmetric to the bit, not just within tolerance.
          EXPECT_EQ(mat[a * w + b], mat[b * w + a]);
          // The bias row and column carry nothing off the diagonal.
          if (a == cols && b != cols) {
            EXPECT_EQ(mat[a * w + b], 0.0f);
          }
        }
        // Each row of the matrix sums to that feature's contribution.
        EXPECT_NEAR(sum, contribs[g * w + a], 2e-5 * (1.0 + std::fabs(contribs[g * w + a])));
      }
      // The bias diagonal equals the bias contribution exactly.
      EXPECT_EQ(mat[cols * w + cols], contribs[g * w + cols]);
    }
  }
}

// Pairs by enumeration: the Shapley interaction index of two features in one tree.
TEST(Shap, InteractionsMatchExactPairs) {
  Rng rng(5);
  const std::uint64_t cols = 4, rows = 6;
  const std::vector<float> values = testing::random_data(rng, rows, cols, 0.1);
  testing::RandomTreeOptions o;
  o.depth = 4;
  BoostedModel m = testing::model_of(random_forest(rng, values, cols, 1, o), cols);
  const DMatrix d = DMatrix::from_dense_vec(std::vector<float>(values), rows, cols);
  const std::vector<float> inter = m.predict_interactions(d, Iterations::all());
  const unsigned n = cols;
  std::vector<double> fact(n + 1, 1.0);
  for (unsigned i = 1; i <= n; ++i) fact[i] = fact[i - 1] * i;
  const Oracle oracle{m.trees()[0], 0};
  for (std::uint64_t r = 0; r < rows; ++r) {
    const std::vector<float> row(values.begin() + static_cast<std::ptrdiff_t>(r * cols),
                                 values.begin() + static_cast<std::ptrdiff_t>((r + 1) * cols));
    for (unsigned i = 0; i < n; ++i) {
      for (unsigned j = i + 1; j < n; ++j) {
        double index = 0.0;
        for (unsigned s = 0; s < (1u << n); ++s) {
          if (s & ((1u << i) | (1u << j))) continue;
          const unsigned size = static_cast<unsigned>(std::popcount(s));
          // Pair weight |S|!(n - |S| - 2)!/(2(n - 1)!): the factor 1/2 leaves half of the pair's
          // index in entry (i, j) and the other half in (j, i).
          const double w = fact[size] * fact[n - size - 2] / (2.0 * fact[n - 1]);
          index += w * (oracle.value(row, s | (1u << i) | (1u << j), 0) - oracle.value(row, s | (1u << i), 0) -
                        oracle.value(row, s | (1u << j), 0) + oracle.value(row, s, 0));
        }
        // One output and four features give 5 * 5 = 25 values per row, with entry (i, j) at i * 5
        // + j.
        EXPECT_NEAR(inter[r * 25 + i * 5 + j], index, 2e-5) << r << " " << i << " " << j;
      }
    }
  }
}

// A model whose trees exercise every branch of the edge arithmetic: repeated features,
// categorical splits, missing values, zero covers and covers so small that the f32 factors
// overflow and the f64 fallbacks take over.
BoostedModel awkward_model(Rng& rng, const std::vector<float>& values, std::uint64_t cols) {
  testing::RandomTreeOptions o;
  o.depth = 9;
  o.full = false;
  o.categorical = {false, true, false};
  // Twelve random trees, up to depth 9 and not full, over three features with feature 1
  // categorical.
  std::vector<RegTree> trees = random_forest(rng, values, cols, 12, o);
  for (std::size_t t = 0; t < trees.size(); ++t) {
    for (tree::Node& n : trees[t].nodes) {
      // Every third tree starting at tree 1 gets random zero covers; every third starting at tree
      // 2 gets random covers of 1e-30 and all leaves scaled by 1e30.
      if (t % 3 == 1 && rng.below(3) == 0) n.sum_hess = 0.0f;
      if (t % 3 == 2 && rng.below(2) == 0) n.sum_hess = 1e-30f;
      if (t % 3 == 2) n.leaf_value *= 1e30f;
    }
  }
  // A chain splitting on feature 0 again and again through children of tiny cover.
  RegTree chain = RegTree::with_root(1.0f);
  std::uint64_t at = 0;
  for (int level = 0; level < 10; ++level) {
    TreeSplit s;
    s.feature = 0;
    s.threshold = 10.0f - static_cast<float>(level);
    s.default_left = true;
    // Each level puts a leaf of up to 1e31 under cover 1e-13 on the left, which is split next, and
    // a leaf of -3 under cover 1 on the right.
    const auto [l, r] = chain.expand(at, s, 1e30f * static_cast<float>(level + 1), 1e-13f, -3.0f, 1.0f);
    chain.nodes[static_cast<std::size_t>(r)].leaf_value = -3.0f;
    at = static_cast<std::uint64_t>(l);
  }
  trees.push_back(std::move(chain));
  return testing::model_of(std::move(trees), cols);
}

TEST(Shap, EightRowWalksEqualOneRowWalks) {
  Rng rng(23);
  const std::uint64_t cols = 3, rows = 19;
  std::vector<float> values = testing::random_data(rng, rows, cols, 0.2, {false, true, false});
  for (std::uint64_t r = 0; r < rows; r += 3) values[r * cols] = -100.0f;  // down the chain
  const BoostedModel m = awkward_model(rng, values, cols);
  ASSERT_NO_THROW(m.validate_structure());
  const DMatrix d = DMatrix::from_dense_vec(std::vector<float>(values), rows, cols);
  const std::vector<float> fast = pool_of(4)->install([&] { return m.predict_contribs(d, Iterations::all()); });
  // Isa::Baseline forces the baseline instruction set, while predict_contribs picks its own; the
  // bits must agree.
  const std::vector<float> baseline =
      pool_of(2)->install([&] { return shap::contributions(m, d, Iterations::all(), simd::Isa::Baseline); });
  EXPECT_TRUE(same_bits(fast, baseline));
  // Row by row (one-row walks) gives every row's bits.
  std::vector<float> alone;
  for (std::uint64_t r = 0; r < rows; ++r) {
    const DMatrix one = DMatrix::from_dense_vec(std::vector<float>(values.begin() + static_cast<std::ptrdiff_t>(r * cols),
                                                                   values.begin() + static_cast<std::ptrdiff_t>((r + 1) * cols)),
                                                1, cols);
    const std::vector<float> c = m.predict_contribs(one, Iterations::all());
    alone.insert(alone.end(), c.begin(), c.end());
  }
  EXPECT_TRUE(same_bits(fast, alone));
  // Interactions face the same bit-for-bit check against the baseline set.
  const std::vector<float> inter = pool_of(3)->install([&] { return m.predict_interactions(d, Iterations::all()); });
  EXPECT_TRUE(same_bits(inter, shap::interactions(m, d, Iterations::all(), simd::Isa::Baseline)));
}

TEST(Shap, MatrixFormsAndBaseMargins) {
  Rng rng(3);
  const std::uint64_t cols = 4, rows = 21;
  const std::vector<float> values = testing::random_data(rng, rows, cols, 0.2);
  testing::RandomTreeOptions o;
  o.depth = 3;
  const BoostedModel m = testing::model_of(random_forest(rng, values, cols, 4, o), cols, 2);
  const DMatrix dense = DMatrix::from_dense_vec(std::vector<float>(values), rows, cols);
  // The dense matrix with NaN cells is the reference for the other two forms.
  const std::vector<float> want = m.predict_contribs(dense, Iterations::all());
  std::vector<float> marked = values;
  // NaNs become -999, which is declared as the marker below, so this matrix must give the same
  // bits as the NaN one.
  for (float& v : marked) v = std::isnan(v) ? -999.0f : v;
  std::vector<std::uint64_t> indptr{0};
  std::vector<std::uint32_t> indices;
  std::vector<float> stored;
  // CSR leaves NaN cells unstored, so absent entries must act as missing.
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint64_t c = 0; c < cols; ++c) {
      if (std::isnan(values[r * cols + c])) continue;
      indices.push_back(static_cast<std::uint32_t>(c));
      stored.push_back(values[r * cols + c]);
    }
    indptr.push_back(indices.size());
  }
  const DMatrix csr = DMatrix::from_csr(std::move(indptr), std::move(indices), std::move(stored), cols);
  EXPECT_TRUE(same_bits(m.predict_contribs(DMatrix::from_dense_with_missing(marked, rows, cols, -999.0f), Iterations::all()),
                        want));
  EXPECT_TRUE(same_bits(m.predict_contribs(csr, Iterations::all()), want));
  // A base margin of one value per row replaces the base score in both outputs' bias.
  std::vector<float> bm(rows);
  for (std::uint64_t r = 0; r < rows; ++r) bm[r] = static_cast<float>(r);
  const DMatrix with_bm = DMatrix::from_dense_vec(std::vector<float>(values), rows, cols).with_base_margin(bm);
  const std::vector<float> got = m.predict_contribs(with_bm, Iterations::all());
  for (std::uint64_t i = 0; i < got.size(); ++i) {
    // Two outputs of cols + 1 values each make up one row's block.
    const std::uint64_t r = i / (2 * (cols + 1));
    if (i % (cols + 1) == cols) {
      // The bias slot is expected to lose 0.5 and gain the row's margin r; every other slot stays
      // bit-identical.
      EXPECT_NEAR(got[i], want[i] - 0.5f + static_cast<float>(r), 1e-5f);
    } else {
      EXPECT_EQ(got[i], want[i]);
    }
  }
}

TEST(Shap, Gblinear) {
  BoostedModel m;
  m.n_features = 2;
  m.n_outputs = 2;
  m.n_targets = 2;
  m.base_score = {0.5f, -0.5f};
  // Weights are feature-major, w[f * 2 + k], followed by one bias per output: feature 1 has 3 for
  // output 0 and 4 for output 1.
  m.linear = LinearModel{{1.0f, 2.0f, 3.0f, 4.0f}, {0.25f, 0.75f}};
  const DMatrix d = DMatrix::from_dense_vec({kNaN, 2.0f, 1.0f, -1.0f}, 2, 2);
  // Row 0 (NaN, 2): the NaN adds nothing and feature 1 gives 2 * 3 = 6 and 2 * 4 = 8, with bias
  // slots 0.25 + 0.5 = 0.75 and 0.75 - 0.5 = 0.25; row 1 (1, -1) gives 1, -3 and 2, -4.
  EXPECT_EQ(m.predict_contribs(d, Iterations::best()),
            (std::vector<float>{0.0f, 6.0f, 0.75f, 0.0f, 8.0f, 0.25f, 1.0f, -3.0f, 0.75f, 2.0f, -4.0f, 0.25f}));
  const std::vector<float> inter = m.predict_interactions(d, Iterations::best());
  ASSERT_EQ(inter.size(), 2u * 2u * 9u);
  // A linear model has no interactions: the first matrix holds row 0's output-0 contributions on
  // its diagonal.
  EXPECT_EQ(std::vector<float>(inter.begin(), inter.begin() + 9),
            (std::vector<float>{0.0f, 0.0f, 0.0f, 0.0f, 6.0f, 0.0f, 0.0f, 0.0f, 0.75f}));
}

// A chain far deeper than any call stack allows for a recursive walk.
TEST(Shap, DeepTreesWalkWithoutRecursion) {
  constexpr int kDepth = 60000;
  // Root cover 2 * 60000 + 1; each level splits off a right leaf of cover 1 and sends the rest
  // down the left spine.
  RegTree t = RegTree::with_root(2.0f * kDepth + 1.0f);
  std::uint64_t at = 0;
  for (int level = 0; level < kDepth; ++level) {
    TreeSplit s;
    // Features cycle through 0, 1 and 2, and thresholds alternate between 1 and -1.
    s.feature = static_cast<std::uint32_t>(level % 3);
    s.threshold = level % 2 == 0 ? 1.0f : -1.0f;
    const float rest = 2.0f * static_cast<float>(kDepth - level) - 1.0f;
    const auto [l, r] = t.expand(at, s, 0.0f, rest, static_cast<float>(level % 7) - 3.0f, 1.0f);
    at = static_cast<std::uint64_t>(l);
  }
  const BoostedModel m = testing::model_of({t}, 3);
  ASSERT_NO_THROW(m.validate_structure());
  Rng rng(1);
  const std::vector<float> values = testing::random_data(rng, 9, 3, 0.0);
  const DMatrix d = DMatrix::from_dense_vec(std::vector<float>(values), 9, 3);
  const std::vector<float> c = pool_of(2)->install([&] { return m.predict_contribs(d, Iterations::all()); });
  // Only finiteness is checked at this depth, not exact values.
  for (const float v : c) EXPECT_TRUE(std::isfinite(v));
  const DMatrix one = DMatrix::from_dense_vec(std::vector<float>(values.begin(), values.begin() + 3), 1, 3);
  const std::vector<float> inter = m.predict_interactions(one, Iterations::all());
  for (const float v : inter) EXPECT_TRUE(std::isfinite(v));
  // root_mean_value walks the same chain and must stay finite too.
  EXPECT_TRUE(std::isfinite(shap::root_mean_value(m.trees()[0], 0)));
}

TEST(Shap, RequestChecks) {
  Rng rng(2);
  const std::vector<float> values = testing::random_data(rng, 4, 3, 0.0);
  testing::RandomTreeOptions o;
  // Six trees over three outputs make two iterations.
  const BoostedModel plain = testing::model_of(random_forest(rng, values, 3, 6, o), 3, 3);
  BoostedModel shrunk = testing::model_of(random_forest(rng, values, 3, 2, o), 3);
  const Shrinkage record{{1.0, 0.5}, {0.5f}};
  // Scaling for two trees and one output yields the tree weights and intercepts that the shrunk
  // model is stored with.
  const ShrinkageScaling scaled = record.scaling(2, 1);
  shrunk.tree_weights.weights = scaled.weights;
  shrunk.base_score = scaled.intercepts;
  shrunk.shrinkage = record;
  ASSERT_NO_THROW(shrunk.validate_structure());
  BoostedModel linear_leaves = testing::model_of(random_forest(rng, values, 3, 2, o), 3);
  RegTree& t = linear_leaves.trees_mut()[1];
  // Giving tree 1 alone linear leaves is enough to refuse the whole model.
  t.linear = tree::LinearLeaves{std::vector<std::uint32_t>(t.nodes.size() + 1, 0), std::vector<double>(t.nodes.size(), 0.0),
                                {}, {}};
  BoostedModel negative = testing::model_of(random_forest(rng, values, 3, 2, o), 3);
  // One negative cover, and a NaN cover below, are both rejected with the same message.
  negative.trees_mut()[1].nodes[2].sum_hess = -1.0f;
  BoostedModel nan_cover = negative;
  nan_cover.trees_mut()[1].nodes[2].sum_hess = kNaN;

  const DMatrix ok = DMatrix::from_dense_vec(std::vector<float>(values), 4, 3);
  const DMatrix narrow = DMatrix::from_dense_vec(std::vector<float>(8, 0.0f), 4, 2);
  // Eight margins where 4 rows * 3 outputs = 12 are needed.
  const DMatrix odd = DMatrix::from_dense_vec(std::vector<float>(values), 4, 3).with_base_margin(std::vector<float>(8, 0.0f));
  struct Case {
    const BoostedModel* model;
    const DMatrix* data;
    Iterations iterations;
    ErrorKind kind;
    const char* contribs;
  };
  // The first two cases also ask for rounds(1, 2) yet expect the dimension error, so shapes are
  // checked before the range.
  const std::vector<Case> cases = {
      {&plain, &narrow, Iterations::rounds(1, 2), ErrorKind::DimensionMismatch,
       "dimension mismatch: prediction feature count (expected 3, got 2)"},
      {&plain, &odd, Iterations::rounds(1, 2), ErrorKind::DimensionMismatch,
       "dimension mismatch: prediction base_margin length (expected 12, got 8)"},
      {&plain, &ok, Iterations::rounds(0, 3), ErrorKind::IncompatibleModel,
       "incompatible model for `iterations`: 0..3 is out of range for a model with 2 iterations"},
      {&plain, &ok, Iterations::rounds(1, 2), ErrorKind::InvalidParameter,
       "invalid parameter `iterations`: {} supports only ranges starting at iteration 0; slice the model instead"},
      {&shrunk, &ok, Iterations::rounds(0, 1), ErrorKind::IncompatibleModel,
       "incompatible model for `iterations`: {} of a model trained with model shrinkage covers the whole ensemble "
       "only; `slice(..k, 1)` builds the model after `k` iterations"},
      {&linear_leaves, &ok, Iterations::all(), ErrorKind::IncompatibleModel,
       "incompatible model for `linear_tree`: SHAP contributions and interactions are not defined for models with "
       "linear leaves"},
      {&negative, &ok, Iterations::all(), ErrorKind::ModelFormat,
       "model format error: QuadratureTreeSHAP is undefined for trees with negative node cover"},
      {&nan_cover, &ok, Iterations::all(), ErrorKind::ModelFormat,
       "model format error: QuadratureTreeSHAP is undefined for trees with negative node cover"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contribs);
    std::string text = c.contribs;
    // {} stands for the prediction kind, so each case is checked for both contributions and
    // interactions.
    const std::size_t at = text.find("{}");
    std::string inter = text;
    if (at != std::string::npos) {
      text.replace(at, 2, "contribution prediction");
      inter.replace(at, 2, "interaction prediction");
    }
    EXPECT_TERVANE_ERROR(c.kind, text, c.model->predict_contribs(*c.data, c.iterations));
    EXPECT_TERVANE_ERROR(c.kind, inter, c.model->predict_interactions(*c.data, c.iterations));
  }
  // The whole ensemble of a shrinkage model is explained, and sums to its margins.
  const std::vector<float> c = shrunk.predict_contribs(ok, Iterations::all());
  const std::vector<float> margins = shrunk.margins_of(Rows::matrix(ok), Iterations::all()).values;
  for (std::uint64_t r = 0; r < 4; ++r) {
    // One output: three features and the bias per row.
    EXPECT_NEAR(c[r * 4] + c[r * 4 + 1] + c[r * 4 + 2] + c[r * 4 + 3], margins[r], 1e-5);
  }
}

// 2^16 rows x (2^24)^2 values wrap to exactly 0 in 64 bits: refused before anything is
// allocated.
TEST(Shap, OversizedOutputsAreRefused) {
  constexpr std::uint64_t kWide = (1u << 24) - 1;
  constexpr std::uint64_t kRows = 1u << 16;
  RegTree t = RegTree::with_root(2.0f);
  TreeSplit s;
  s.feature = 7;
  t.expand(0, s, -1.0f, 1.0f, 1.0f, 1.0f);
  BoostedModel m = testing::model_of({t}, kWide);
  ASSERT_NO_THROW(m.validate_structure());
  // An indptr of all zeros gives 65536 rows with no stored entries, so the input itself needs
  // almost no memory.
  const DMatrix d = DMatrix::from_csr(std::vector<std::uint64_t>(kRows + 1, 0), {}, {}, kWide);
  EXPECT_TERVANE_ERROR(ErrorKind::InvalidData,
                       "invalid prediction size: interaction prediction for 65536 rows, 1 outputs and 16777215 "
                       "features does not fit in memory",
                       m.predict_interactions(d, Iterations::all()));
}

}  // namespace
}  // namespace tervane::model
