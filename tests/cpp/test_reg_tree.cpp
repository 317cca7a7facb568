// Growing a regression tree with expand.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "panic.h"
#include "tree/reg_tree.h"

namespace tervane::tree {
namespace {

TEST(RegTree, ExpandNumeric) {
  RegTree t = RegTree::with_root(7.0f);
  t.nodes[0].leaf_value = 0.25f;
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

TEST(RegTree, ExpandExtendsVectorLeaves) {
  RegTree t = RegTree::with_root(1.0f, 3);
  EXPECT_EQ(t.leaf_vectors.size(), 3u);
  t.leaf_vectors = {1, 2, 3};
  t.expand(0, TreeSplit{0, true, 0.5f, std::nullopt}, 0, 1, 0, 1);
  EXPECT_EQ(t.leaf_vectors, (std::vector<float>{1, 2, 3, 0, 0, 0, 0, 0, 0}));
}

TEST(RegTree, ExpandPastTheEndPanics) {
  RegTree t = RegTree::with_root(1.0f);
  EXPECT_THROW(t.expand(1, TreeSplit{}, 0, 0, 0, 0), Panic);
  RegTree empty;
  EXPECT_THROW(empty.expand(0, TreeSplit{}, 0, 0, 0, 0), Panic);
}

TEST(RegTree, GoesLeft) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  RegTree t = RegTree::with_root(1.0f);
  t.expand(0, TreeSplit{0, true, 1.5f, std::nullopt}, 0, 0, 0, 0);
  const std::vector<std::uint32_t> codes = {7, 0, 3, 0xFFFFFFFFu};
  t.expand(1, TreeSplit{1, false, 0.0f, std::span<const std::uint32_t>(codes)}, 0, 0, 0, 0);
  const Node& numeric = t.nodes[0];
  const Node& categorical = t.nodes[1];
  struct Case {
    const Node* node;
    bool present;
    float value;
    bool left;
  };
  const Case cases[] = {
      {&numeric, true, 1.0f, true},       {&numeric, true, 1.5f, false},  // equal goes right
      {&numeric, true, nan, false},       {&numeric, false, 9.0f, true},  // missing: default
      {&categorical, true, 3.7f, true},   {&categorical, true, -3.0f, true},  // -3 is code 0
      {&categorical, true, 5e9f, true},   {&categorical, true, 4.0f, false},  // 5e9 saturates
      {&categorical, true, nan, true},    {&categorical, false, 3.0f, false},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(RegTree::goes_left(t.categories, *k.node, k.present, k.value), k.left)
        << k.value << " present " << k.present;
  }
  Node broken = categorical;
  broken.cat_end = 9;
  EXPECT_THROW(RegTree::goes_left(t.categories, broken, true, 1.0f), Panic);
}

}  // namespace
}  // namespace tervane::tree
