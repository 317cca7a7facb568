// The compact forest: keys, node encoding, breadth-first layout, symmetric tables, refusals.
#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <vector>

#include "data_testing.h"
#include "tree/compact.h"
#include "tree_testing.h"

namespace tervane::tree {
namespace {

using compact::key;
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The key maps floats to unsigned integers in value order: -0 and +0 share a key, and NaN of
// either sign maps to 0, below every ordered value.
TEST(CompactForest, KeyOrdersValues) {
  EXPECT_EQ(key(-kInf), 0x007FFFFFu);
  EXPECT_EQ(key(-0.0f), 0x80000000u);
  EXPECT_EQ(key(0.0f), 0x80000000u);
  EXPECT_EQ(key(kInf), compact::kLeafKey);
  EXPECT_EQ(key(kNaN), 0u);
  EXPECT_EQ(key(-kNaN), 0u);
  // The list includes subnormals on both sides of zero and a value near the float maximum; keys
  // must rise strictly along it.
  const float ordered[] = {-kInf, -3.5f, -1e-40f, 0.0f, 1e-40f, 1.0f, 3e38f, kInf};
  for (std::size_t i = 1; i < std::size(ordered); ++i) EXPECT_LT(key(ordered[i - 1]), key(ordered[i]));
  // value_of_key inverts key only up to key equality, so -0 may come back as +0.
  for (const float v : ordered) EXPECT_EQ(key(compact::value_of_key(key(v))), key(v));
  EXPECT_TRUE(std::isnan(compact::value_of_key(0)));
  // next_down_bits gives the bits of the next float toward negative infinity.
  EXPECT_EQ(compact::next_down_bits(1.0f), std::bit_cast<std::uint32_t>(std::nextafter(1.0f, 0.0f)));
  // Below -0 lies the negative subnormal nearest zero.
  EXPECT_EQ(compact::next_down_bits(-0.0f), 0x80000001u);
  EXPECT_EQ(compact::next_down_bits(-1.0f), std::bit_cast<std::uint32_t>(std::nextafter(-1.0f, -2.0f)));
  // Nothing lies below -infinity, so the result is a NaN pattern.
  EXPECT_TRUE(std::isnan(std::bit_cast<float>(compact::next_down_bits(-kInf))));
}

// Single-node tree whose root is a leaf holding `v`.
RegTree leaf_tree(float v) {
  RegTree t = RegTree::with_root(1.0f);
  t.nodes[0].leaf_value = v;
  return t;
}

TEST(CompactForest, SingleLeaves) {
  const std::vector<RegTree> trees = {leaf_tree(1.5f), leaf_tree(-2.0f)};
  const CompactForest f = CompactForest::build(trees);
  ASSERT_EQ(f.nodes.size(), 2u);
  for (std::uint32_t i = 0; i < 2; ++i) {
    // In a one-leaf tree the leaf is the root at compact index i. Its child points to itself,
    // which marks it as a leaf, and `extra` holds the leaf value's bits.
    EXPECT_EQ(f.nodes[i].slot, 0u);
    EXPECT_EQ(f.nodes[i].key, 0xFF800000u);
    EXPECT_EQ(f.nodes[i].child, i);
    EXPECT_EQ(f.nodes[i].extra, std::bit_cast<std::uint32_t>(trees[i].nodes[0].leaf_value));
    EXPECT_EQ(f.trees[i].root, i);
    EXPECT_EQ(f.trees[i].max_depth, 0u);
    EXPECT_EQ(f.trees[i].max_feature, 0u);
    EXPECT_FALSE(f.symmetric[i]);
  }
}

TEST(CompactForest, LayoutIsBreadthFirstWithDefaultChildFirst) {
  // Node ids grown depth first: 0 splits (missing right) into 1, 2; 1 splits into 3, 4;
  // 2 splits categorically into 5, 6.
  RegTree t = RegTree::with_root(1.0f);
  // TreeSplit's second field is the missing direction, so this root sends missing values right.
  t.expand(0, TreeSplit{3, false, 2.0f, std::nullopt}, 0, 1, 0, 1);
  t.expand(1, TreeSplit{1, true, -1.0f, std::nullopt}, 0, 1, 0, 1);
  const std::vector<std::uint32_t> set = {4, 2};
  t.expand(2, TreeSplit{2, true, 0.0f, std::span<const std::uint32_t>(set)}, 0, 1, 0, 1);
  std::vector<RegTree> trees = {leaf_tree(0.0f), t};
  trees[0].categories = {9, 9, 9};  // shifts the second tree's category base
  // Tree 0's single leaf takes compact index 0, so tree 1 starts at 1 and its category base is 3.
  const CompactForest f = CompactForest::build(trees);
  // Compact order: 0 | root(0), right(2), left(1), then 2's children (5, 6), 1's (3, 4).
  EXPECT_EQ(f.node_ids, (std::vector<std::uint32_t>{0, 0, 2, 1, 5, 6, 3, 4}));
  const CNode& root = f.nodes[1];
  // In this tree, only the split whose missing values go right has 16 added to its feature shifted
  // by 5.
  EXPECT_EQ(root.slot, (3u << 5) + 16);
  // This split sends missing values right, and it stores the key of the negated threshold:
  // threshold 2 gives key(-2).
  EXPECT_EQ(root.key, key(0.0f - 2.0f));
  // Children sit at consecutive compact indices from `child`, with the default child first, so the
  // root's children are at 2 (node 2) and 3 (node 1).
  EXPECT_EQ(root.child, 2u);
  const CNode& cat = f.nodes[2];
  EXPECT_EQ(cat.slot, 2u << 5);
  // For the categorical split, the key is where its set begins in `categories`, after tree 0's
  // three entries.
  EXPECT_EQ(cat.key, 3u);
  // Node 2's children (5, 6) are at compact indices 4 and 5.
  EXPECT_EQ(cat.child, 4u);
  EXPECT_EQ(cat.extra, (5u << 2) | 2u | 1u);
  const CNode& left = f.nodes[3];
  EXPECT_EQ(left.slot, 1u << 5);
  // The default-left split at node 1 stores the key of the float just below its threshold -1.
  EXPECT_EQ(left.key, key(std::nextafter(-1.0f, -2.0f)));
  EXPECT_EQ(left.child, 6u);
  // Category sets are appended in tree order, each kept as given ({4, 2}, not sorted).
  EXPECT_EQ(f.categories, (std::vector<std::uint32_t>{9, 9, 9, 4, 2}));
  EXPECT_EQ(f.trees[1].root, 1u);
  EXPECT_EQ(f.trees[1].max_depth, 2u);
  // max_depth counts split levels below the root (2 here), and max_feature is the highest split
  // feature (3).
  EXPECT_EQ(f.trees[1].max_feature, 3u);
  EXPECT_TRUE(f.trees[1].has_categorical);
}

TEST(CompactForest, VectorLeavesGoToTheForestList) {
  RegTree t = RegTree::with_root(1.0f, 2);
  t.expand(0, TreeSplit{0, true, 0.0f, std::nullopt}, 0, 1, 0, 1);
  // Two outputs per node: the first pair belongs to the root, which becomes a split, and does not
  // appear in the forest list.
  t.leaf_vectors = {9, 9, 1, 2, 3, 4};
  const std::vector<RegTree> trees = {t, t};
  const CompactForest f = CompactForest::build(trees);
  EXPECT_EQ(f.leaf_vectors, (std::vector<float>{1, 2, 3, 4, 1, 2, 3, 4}));
  EXPECT_EQ(f.nodes[1].extra, 0u);
  // A leaf's `extra` is its offset into the forest's leaf_vectors, two floats per leaf. Tree 1's
  // root is at compact index 3, so its second leaf at index 5 starts at 6.
  EXPECT_EQ(f.nodes[2].extra, 2u);
  EXPECT_EQ(f.nodes[5].extra, 6u);
}

// Full trees of the given depth with one split per level; `tweak` edits the RegTree first.
RegTree symmetric_tree(std::uint32_t depth) {
  // The fixed seed makes each call return the same tree for a given depth.
  Rng rng(7);
  const std::vector<float> data = testing::random_data(rng, 64, 4);
  testing::RandomTreeOptions o;
  o.depth = depth;
  o.symmetric = true;
  return testing::random_tree(rng, data, 4, o);
}

TEST(CompactForest, SymmetricDetection) {
  const auto symmetric = [](const RegTree& t) {
    const std::vector<RegTree> trees = {t};
    return CompactForest::build(trees).symmetric[0].has_value();
  };
  // One level is refused; two to sixteen levels are accepted.
  EXPECT_FALSE(symmetric(symmetric_tree(1)));  // one level
  EXPECT_TRUE(symmetric(symmetric_tree(2)));
  const RegTree deep = symmetric_tree(16);
  EXPECT_TRUE(symmetric(deep));
  {
    const std::vector<RegTree> trees = {deep};
    // A depth-16 table has one entry per leaf position, 2^16 of them; depth 17 is refused.
    EXPECT_EQ(CompactForest::build(trees).symmetric[0]->leaf_nodes.size(), 65536u);
  }
  EXPECT_FALSE(symmetric(symmetric_tree(17)));
  // One split of a level with the other missing direction.
  RegTree dir = symmetric_tree(3);
  // Flipping the missing direction of one level-1 split leaves that level without a shared split.
  dir.nodes[dir.nodes[0].left].default_left = !dir.nodes[dir.nodes[0].left].default_left;
  EXPECT_FALSE(symmetric(dir));
  // Depth 5 with 7 leaves fails the quarter rule; with 8 leaves it passes. A chain whose
  // every split is the same feature and threshold: leaves = depth + 1.
  const auto chain = [](std::uint32_t depth) {
    RegTree t = RegTree::with_root(1.0f);
    std::uint64_t at = 0;
    // expand returns the new children; following `.first` grows the chain down the left side, so
    // node ids 0 to 4 are root, left, right, left-left, left-right.
    for (std::uint32_t d = 0; d < depth; ++d) at = static_cast<std::uint64_t>(t.expand(at, TreeSplit{0, true, 1.0f, std::nullopt}, 0, 1, 0, 1).first);
    return t;
  };
  // For depth 5 the rule asks for at least 2^5 / 4 = 8 leaves.
  EXPECT_FALSE(symmetric(chain(5)));  // 6 leaves < 8
  RegTree seven = chain(5);
  // Node 2 is the root's right leaf; splitting it the same way as every other split keeps level 1
  // shared.
  seven.expand(2, TreeSplit{0, true, 1.0f, std::nullopt}, 0, 1, 0, 1);  // 7 leaves, level 1 still shared
  EXPECT_FALSE(symmetric(seven));
  // Node 4 is the right leaf under node 1; splitting it brings the count to 8, enough for depth 5.
  seven.expand(4, TreeSplit{0, true, 1.0f, std::nullopt}, 0, 1, 0, 1);  // 8 leaves
  EXPECT_TRUE(symmetric(seven));
}

TEST(CompactForest, SymmetricTableEndsAtLeaves) {
  RegTree t = symmetric_tree(3);
  // Prune one subtree to a leaf above the last level: every index through it lands there.
  const std::int32_t l = t.nodes[0].left;
  // Cutting node l's children turns it into a leaf at depth 1, while other branches still reach
  // depth 3.
  t.nodes[l].left = t.nodes[l].right = -1;
  const std::vector<RegTree> trees = {t};
  const CompactForest f = CompactForest::build(trees);
  const SymmetricTree& s = *f.symmetric[0];
  ASSERT_EQ(s.depth(), 3u);
  for (std::size_t i = 0; i < s.leaf_nodes.size(); ++i) {
    const CNode& n = f.nodes[s.leaf_nodes[i]];
    // Every table entry names a leaf (its child is itself), and leaf_words mirror each leaf's
    // `extra`.
    EXPECT_EQ(n.child, s.leaf_nodes[i]);
    EXPECT_EQ(s.leaf_words[i], n.extra);
  }
  const std::uint32_t first = s.leaf_nodes[0];
  // The root's left subtree covers the first 2^(3-1) = 4 of the 8 indices, so all of them land on
  // the pruned leaf.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(s.leaf_nodes[i], first);  // the pruned leaf
}

TEST(CompactForest, RefusesWhatTheEncodingCannotHold) {
  RegTree big = RegTree::with_root(1.0f);
  // 2^27 - 1 is the largest feature index accepted; 2^27 is refused.
  big.expand(0, TreeSplit{134217727u, true, 0.0f, std::nullopt}, 0, 1, 0, 1);
  EXPECT_NO_THROW(CompactForest::build(std::vector<RegTree>{big}));
  big.nodes[0].split_feature = 134217728u;
  EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat,
                       "model format error: feature index 134217728 does not fit the compact split encoding",
                       CompactForest::build(std::vector<RegTree>{big}));
  const std::vector<std::uint32_t> set = {1};
  RegTree cat = RegTree::with_root(1.0f);
  cat.expand(0, TreeSplit{0, true, 0.0f, std::span<const std::uint32_t>(set)}, 0, 1, 0, 1);
  // A categorical set end of 2^30 - 1 is accepted; 2^30 is refused.
  cat.nodes[0].cat_end = 0x3FFFFFFFu;
  EXPECT_NO_THROW(CompactForest::build(std::vector<RegTree>{cat}));
  cat.nodes[0].cat_end = 0x40000000u;
  EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat,
                       "model format error: categorical set range does not fit the compact encoding",
                       CompactForest::build(std::vector<RegTree>{cat}));
}

}  // namespace
}  // namespace tervane::tree
