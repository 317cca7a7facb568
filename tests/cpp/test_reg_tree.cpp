// Growing, routing, scaling and validating a regression tree.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "data/dmatrix.h"
#include "panic.h"
#include "tree/reg_tree.h"

namespace tervane::tree {
namespace {

// expand appends the two children at the end and returns their indices. The parent takes the split
// but keeps its leaf value and hessian. Children get the given value and hessian, plus leaf
// defaults: right -1, default_left true and zeroed split fields.
TEST(RegTree, ExpandNumeric) {
  RegTree t = RegTree::with_root(7.0f);
  t.nodes[0].leaf_value = 0.25f;
  // The arguments after the split are left value, left hessian, right value and right hessian.
  // TreeSplit holds feature, default_left, threshold and an optional category set.
  const auto [l, r] = t.expand(0, TreeSplit{4, false, 1.5f, std::nullopt}, -0.5f, 3.0f, 0.75f, 4.0f);
  EXPECT_EQ(l, 1);
  EXPECT_EQ(r, 2);
  ASSERT_EQ(t.num_nodes(), 3u);
  const Node& root = t.nodes[0];
  EXPECT_EQ(root.split_feature, 4u);
  EXPECT_EQ(root.split_cond, 1.5f);
  EXPECT_FALSE(root.default_left);
  EXPECT_EQ(root.left, 1);
  EXPECT_EQ(root.right, 2);
  EXPECT_EQ(root.leaf_value, 0.25f);  // kept
  EXPECT_EQ(root.sum_hess, 7.0f);
  EXPECT_FALSE(root.is_categorical);
  for (const int i : {1, 2}) {
    const Node& leaf = t.nodes[i];
    EXPECT_TRUE(leaf.is_leaf());
    EXPECT_EQ(leaf.right, -1);
    EXPECT_TRUE(leaf.default_left);
    EXPECT_EQ(leaf.split_feature, 0u);
    EXPECT_EQ(leaf.split_cond, 0.0f);
    EXPECT_EQ(leaf.split_gain, 0.0f);
    EXPECT_EQ(leaf.cat_begin, 0u);
    EXPECT_EQ(leaf.cat_end, 0u);
  }
  EXPECT_EQ(t.nodes[1].leaf_value, -0.5f);
  EXPECT_EQ(t.nodes[1].sum_hess, 3.0f);
  EXPECT_EQ(t.nodes[2].leaf_value, 0.75f);
  EXPECT_EQ(t.nodes[2].sum_hess, 4.0f);
  EXPECT_TRUE(t.leaf_vectors.empty());
}

// Each categorical split appends its set, in the given order, to the tree's shared categories
// vector. The node keeps [cat_begin, cat_end) into it. The second split goes on node 2, the root's
// right child, whose children become nodes 3 and 4.
TEST(RegTree, ExpandCategoricalAppendsItsSet) {
  RegTree t = RegTree::with_root(1.0f);
  const std::vector<std::uint32_t> a = {3, 1};
  const std::vector<std::uint32_t> b = {8};
  t.expand(0, TreeSplit{2, true, 9.0f, std::span<const std::uint32_t>(a)}, 0, 1, 0, 1);
  t.expand(2, TreeSplit{5, false, 0.0f, std::span<const std::uint32_t>(b)}, 0, 1, 0, 1);
  EXPECT_EQ(t.categories, (std::vector<std::uint32_t>{3, 1, 8}));
  EXPECT_TRUE(t.nodes[0].is_categorical);
  EXPECT_EQ(t.nodes[0].cat_begin, 0u);
  EXPECT_EQ(t.nodes[0].cat_end, 2u);
  EXPECT_EQ(t.nodes[0].split_cond, 0.0f);  // a categorical split leaves the threshold alone
  EXPECT_EQ(t.nodes[2].cat_begin, 2u);
  EXPECT_EQ(t.nodes[2].cat_end, 3u);
  EXPECT_EQ(t.nodes[2].left, 3);
  EXPECT_EQ(t.nodes[2].right, 4);
}

// A tree with leaf vectors of width 3 gets a zeroed vector for each appended node: 3 nodes × 3 = 9
// values.
TEST(RegTree, ExpandExtendsVectorLeaves) {
  RegTree t = RegTree::with_root(1.0f, 3);
  EXPECT_EQ(t.leaf_vectors.size(), 3u);
  t.leaf_vectors = {1, 2, 3};
  t.expand(0, TreeSplit{0, true, 0.5f, std::nullopt}, 0, 1, 0, 1);
  EXPECT_EQ(t.leaf_vectors, (std::vector<float>{1, 2, 3, 0, 0, 0, 0, 0, 0}));
}

// Expanding an index outside the tree panics, including node 0 of a tree that has no nodes.
TEST(RegTree, ExpandPastTheEndPanics) {
  RegTree t = RegTree::with_root(1.0f);
  EXPECT_THROW(t.expand(1, TreeSplit{}, 0, 0, 0, 0), Panic);
  RegTree empty;
  EXPECT_THROW(empty.expand(0, TreeSplit{}, 0, 0, 0, 0), Panic);
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// For numeric splits, present values below the threshold go left. Equal values and NaN go right
// here, and absent values follow default_left. For categorical splits, absent values follow
// default_left. Present values truncate to uint32 codes that saturate at both ends, with NaN read
// as 0, and go left only if the code is in the set.
TEST(RegTree, GoesLeft) {
  const std::vector<std::uint32_t> cats = {7, 0, 3, 4294967295u};
  Node numeric;
  numeric.left = 1;
  numeric.split_cond = 1.5f;
  numeric.default_left = false;
  Node categorical = numeric;
  categorical.is_categorical = true;
  categorical.cat_begin = 0;
  categorical.cat_end = 4;
  categorical.default_left = true;
  struct Case {
    const Node* node;
    bool present;
    float value;
    bool left;
  };
  const Case cases[] = {
      {&numeric, true, 1.0f, true},       {&numeric, true, 1.5f, false},  // equal goes right
      {&numeric, true, kNaN, false},      {&numeric, false, 0.0f, false},
      {&numeric, true, -kInf, true},      {&categorical, true, -3.0f, true},  // code 0
      {&categorical, true, 3.7f, true},   {&categorical, true, 5.0f, false},
      {&categorical, true, kInf, true},   {&categorical, true, 5e9f, true},  // saturate
      {&categorical, false, 5.0f, true},  {&categorical, true, kNaN, true},  // present NaN: code 0
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RegTree::goes_left(cats, *c.node, c.present, c.value), c.left)
        << c.node->is_categorical << " " << c.present << " " << c.value;
  }
  // cat_end 5 runs past the 4 stored categories, so lookup panics instead of reading out of range.
  Node broken = categorical;
  broken.cat_end = 5;
  EXPECT_THROW(RegTree::goes_left(cats, broken, true, 1.0f), Panic);
}

// Root splits feature 0 at 0.5 (missing right); left child splits feature 1 by category
// set {2, 20..35} (a set longer than one vector of 16).
RegTree routing_tree() {
  RegTree t = RegTree::with_root(1.0f);
  // The root's right child is leaf 2 with value 30. The split at 339 turns node 1 into an inner
  // node with leaves 3 (10) and 4 (20).
  t.expand(0, TreeSplit{0, false, 0.5f, std::nullopt}, 0, 1, 30.0f, 1);
  std::vector<std::uint32_t> set = {2};
  for (std::uint32_t c = 20; c < 36; ++c) set.push_back(c);
  t.expand(1, TreeSplit{1, true, 0.0f, std::span<const std::uint32_t>(set)}, 10.0f, 1, 20.0f, 1);
  return t;
}

TEST(RegTree, PredictDenseAndRow) {
  const RegTree t = routing_tree();
  struct Case {
    std::vector<float> row;
    float expected;
  };
  // Cases in order: 2 is in the set, giving 10. 35.9 truncates to 35, which is in the set. 36 is
  // not, giving 20. A missing category follows default_left. A missing feature 0 goes right,
  // giving 30. 0.5 equals the threshold and goes right.
  const Case cases[] = {
      {{0.0f, 2.0f}, 10.0f},   {{0.0f, 35.9f}, 10.0f}, {{0.0f, 36.0f}, 20.0f},
      {{0.0f, kNaN}, 10.0f},   {{kNaN, 2.0f}, 30.0f},  {{0.5f, 2.0f}, 30.0f},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(t.predict_dense(c.row), c.expected);
    const data::DMatrix m = data::DMatrix::from_dense_vec(std::vector<float>(c.row), 1, 2);
    EXPECT_EQ(t.predict_row(m, 0), c.expected);
  }
  // A matrix's marker is missing.
  const data::DMatrix m =
      data::DMatrix::from_dense_with_missing(std::vector<float>{-1.0f, 2.0f}, 1, 2, -1.0f);
  // A value equal to the matrix's missing marker is treated as absent, so feature 0 follows the
  // root's default to the right.
  EXPECT_EQ(t.predict_row(m, 0), 30.0f);
  // Columns beyond the matrix read as missing; beyond a dense row they panic.
  const data::DMatrix narrow = data::DMatrix::from_dense_vec({0.0f}, 1, 1);
  // The one-column matrix has no feature 1, so the categorical node takes its default left, giving
  // 10.
  EXPECT_EQ(t.predict_row(narrow, 0), 10.0f);
  EXPECT_THROW(t.predict_dense(std::vector<float>{0.0f}), Panic);
  // A single leaf answers every row.
  RegTree leaf = RegTree::with_root(1.0f);
  leaf.nodes[0].leaf_value = 4.0f;
  EXPECT_EQ(leaf.predict_dense(std::vector<float>{kNaN}), 4.0f);
}

// Root on feature 0 at 0; leaf 1 has terms 0.5 * x1 + 0.25 * x2 and intercept 1, leaf 2
// has no terms and intercept 7.
RegTree linear_tree() {
  // LinearLeaves holds per-node term offsets (nodes + 1 entries), one intercept per node, and term
  // features and coefficients. Node i's terms are [offsets[i], offsets[i+1]).
  RegTree t = RegTree::with_root(1.0f);
  t.expand(0, TreeSplit{0, true, 0.0f, std::nullopt}, -5.0f, 1, -6.0f, 1);
  t.linear = LinearLeaves{{0, 0, 2, 2}, {0.0, 1.0, 7.0}, {1, 2}, {0.5, 0.25}};
  return t;
}

TEST(RegTree, LinearLeaves) {
  const RegTree t = linear_tree();
  // The expected value is computed in double and rounded to float once. x0 = -1 is below 0, so the
  // row reaches leaf 1.
  EXPECT_EQ(t.predict_dense(std::vector<float>{-1.0f, 0.1f, 0.3f}),
            static_cast<float>(1.0 + 0.5 * static_cast<double>(0.1f) + 0.25 * static_cast<double>(0.3f)));
  // A NaN in a term's feature makes the leaf fall back to its plain leaf value.
  EXPECT_EQ(t.predict_dense(std::vector<float>{-1.0f, 0.1f, kNaN}), -5.0f);  // leaf value
  // A leaf with no terms still answers with its intercept.
  EXPECT_EQ(t.predict_dense(std::vector<float>{1.0f, kNaN, kNaN}), 7.0f);   // intercept, not leaf value
}

// Scaling multiplies leaf values, linear intercepts and coefficients, and leaf vectors by the
// factor. Inner nodes keep their leaf value and vector: root 3 and {1, 1} are unchanged, while {2,
// 4, 6, 8} halves.
TEST(RegTree, ScaleLeaves) {
  RegTree t = linear_tree();
  t.nodes[0].leaf_value = 3.0f;
  t.scale_leaves(0.5f);
  EXPECT_EQ(t.nodes[0].leaf_value, 3.0f);
  EXPECT_EQ(t.nodes[1].leaf_value, -2.5f);
  EXPECT_EQ(t.nodes[2].leaf_value, -3.0f);
  EXPECT_EQ(t.linear->intercepts, (std::vector<double>{0.0, 0.5, 3.5}));
  EXPECT_EQ(t.linear->coeffs, (std::vector<double>{0.25, 0.125}));
  RegTree v = RegTree::with_root(1.0f, 2);
  v.expand(0, TreeSplit{0, true, 0.0f, std::nullopt}, 0, 1, 0, 1);
  v.leaf_vectors = {1, 1, 2, 4, 6, 8};
  v.scale_leaves(0.5f);
  EXPECT_EQ(v.leaf_vectors, (std::vector<float>{1, 1, 1, 2, 3, 4}));
}

// Each split's feature f becomes listed[f], so 2 maps to 30 and 0 maps to 4. Leaves keep 0. A
// one-entry list cannot map feature 2 and panics.
TEST(RegTree, RenumberFeaturesOfSplitsOnly) {
  RegTree t = RegTree::with_root(4.0f);
  t.expand(0, TreeSplit{2, true, 0.5f, std::nullopt}, 0, 2, 0, 2);
  t.expand(2, TreeSplit{0, false, 1.5f, std::nullopt}, 0, 1, 0, 1);
  const std::vector<std::uint32_t> listed = {4, 9, 30};
  t.renumber_features(listed);
  EXPECT_EQ(t.nodes[0].split_feature, 30u);
  EXPECT_EQ(t.nodes[2].split_feature, 4u);
  for (const std::size_t leaf : {1u, 3u, 4u}) EXPECT_EQ(t.nodes[leaf].split_feature, 0u);
  EXPECT_THROW(t.renumber_features(std::vector<std::uint32_t>{1}), Panic);
}

TEST(RegTree, ValidityRules) {
  // The base tree has 5 nodes. The root is numeric on feature 1, and node 2 is categorical on
  // feature 0 with the one-entry set {1}. Each case below breaks one rule of this valid tree. The
  // vector cases need 5 × 2 = 10 values, and the linear cases need 6 offsets and 5 intercepts.
  const auto base = [] {
    RegTree t = RegTree::with_root(1.0f);
    const std::vector<std::uint32_t> set = {1};
    t.expand(0, TreeSplit{1, true, 0.5f, std::nullopt}, 0, 1, 0, 1);
    t.expand(2, TreeSplit{0, true, 0.0f, std::span<const std::uint32_t>(set)}, 0, 1, 0, 1);
    return t;
  };
  ASSERT_TRUE(base().is_valid_for_features(2));
  struct Case {
    const char* name;
    void (*edit)(RegTree&);
  };
  const Case cases[] = {
      {"no nodes", [](RegTree& t) { t.nodes.clear(); }},
      {"NaN gain", [](RegTree& t) { t.nodes[1].split_gain = kNaN; }},
      {"inf threshold", [](RegTree& t) { t.nodes[0].split_cond = kInf; }},
      {"one child", [](RegTree& t) { t.nodes[1].right = 2; }},
      {"child past end", [](RegTree& t) { t.nodes[0].right = 5; }},
      {"empty category range", [](RegTree& t) { t.nodes[2].cat_end = t.nodes[2].cat_begin; }},
      {"category range past end", [](RegTree& t) { t.nodes[2].cat_end = 2; }},
      {"categorical leaf with bad range", [](RegTree& t) { t.nodes[3].is_categorical = true; }},
      {"shared child", [](RegTree& t) { t.nodes[2].left = 1; }},
      {"cycle", [](RegTree& t) { t.nodes[2].right = 0; }},
      {"unreachable node", [](RegTree& t) { t.nodes.push_back(Node{}); }},
      {"feature equal to count", [](RegTree& t) { t.nodes[0].split_feature = 2; }},
      {"size_leaf_vector 1", [](RegTree& t) { t.size_leaf_vector = 1; }},
      {"stray leaf vectors", [](RegTree& t) { t.leaf_vectors = {1.0f}; }},
      {"short leaf vectors", [](RegTree& t) { t.size_leaf_vector = 2; t.leaf_vectors.assign(9, 0.0f); }},
      {"NaN leaf vector", [](RegTree& t) { t.size_leaf_vector = 2; t.leaf_vectors.assign(10, kNaN); }},
      {"vector and linear leaves",
       [](RegTree& t) {
         t.size_leaf_vector = 2;
         t.leaf_vectors.assign(10, 0.0f);
         t.linear = LinearLeaves{{0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {}, {}};
       }},
      {"linear terms on an inner node",
       [](RegTree& t) { t.linear = LinearLeaves{{0, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 0}, {0}, {1.0}}; }},
      {"linear offsets descending",
       [](RegTree& t) { t.linear = LinearLeaves{{0, 0, 1, 0, 1, 1}, {0, 0, 0, 0, 0}, {0}, {1.0}}; }},
      {"linear intercept per node", [](RegTree& t) { t.linear = LinearLeaves{{0, 0, 0, 0}, {0, 0, 0}, {}, {}}; }},
      {"linear feature out of range",
       [](RegTree& t) { t.linear = LinearLeaves{{0, 0, 1, 1, 1, 1}, {0, 0, 0, 0, 0}, {2}, {1.0}}; }},
      {"linear NaN coefficient",
       [](RegTree& t) { t.linear = LinearLeaves{{0, 0, 1, 1, 1, 1}, {0, 0, 0, 0, 0}, {1}, {std::nan("")}}; }},
  };
  for (const Case& c : cases) {
    RegTree t = base();
    c.edit(t);
    EXPECT_FALSE(t.is_valid_for_features(2)) << c.name;
  }
  // A categorical flag on a leaf is not examined with vector leaves; valid linear leaves pass.
  RegTree v = base();
  v.size_leaf_vector = 2;
  v.leaf_vectors.assign(10, 0.0f);
  v.nodes[3].is_categorical = true;
  EXPECT_TRUE(v.is_valid_for_features(2));
  RegTree l = base();
  l.linear = LinearLeaves{{0, 0, 1, 1, 1, 1}, {0, 0, 0, 0, 0}, {1}, {1.0}};
  EXPECT_TRUE(l.is_valid_for_features(2));
}

// The 200000-level left chain checks that validation and routing handle depth without running out
// of stack. -1 is below every default threshold of 0, so the row reaches the deepest leaf, whose
// value is 0.
TEST(RegTree, ValidatesDeepChainsIteratively) {
  RegTree t = RegTree::with_root(1.0f);
  std::uint64_t at = 0;
  for (int i = 0; i < 200000; ++i) at = static_cast<std::uint64_t>(t.expand(at, TreeSplit{}, 0, 1, 0, 1).first);
  EXPECT_TRUE(t.is_valid_for_features(1));
  EXPECT_EQ(t.predict_dense(std::vector<float>{-1.0f}), 0.0f);
}

}  // namespace
}  // namespace tervane::tree
