// XGBoost tree objects: the columns written for scalar, categorical and vector-leaf trees,
// reading them back, and the reader's messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data_testing.h"
#include "json/parse.h"
#include "json/writer.h"
#include "model/xgboost/tree.h"
#include "model_format_testing.h"

namespace tervane::model::xgboost {
namespace {

using json::Value;

// Serializes one member of a written tree to compact JSON text; the result of `find` is
// dereferenced directly, so `key` must be present in `tree`.
std::string member(const Value& tree, const char* key) { return json::to_string(*tree.find(key)); }

TEST(XgboostTree, SingleLeaf) {
  // The argument of `with_root` comes back as the root's `sum_hessian` (3.0), and the leaf value
  // set next is written both as `base_weights` and as `split_conditions`.
  tree::RegTree t = tree::RegTree::with_root(3.0f);
  t.nodes[0].leaf_value = -0.5f;
  // Id 7 and feature count 4 land in `id` and `tree_param.num_feature`; the counts in `tree_param`
  // are written as strings, and the root of a scalar tree gets parent 2147483647.
  const Value v = tree_to_json(t, 7, 4);
  EXPECT_EQ(json::to_string(v),
            R"({"base_weights":[-0.5],"categories":[],"categories_nodes":[],"categories_segments":[],)"
            R"("categories_sizes":[],"default_left":[1],"id":7,"left_children":[-1],"loss_changes":[0.0],)"
            R"("parents":[2147483647],"right_children":[-1],"split_conditions":[-0.5],"split_indices":[0],)"
            R"("split_type":[0],"sum_hessian":[3.0],"tree_param":{"num_deleted":"0","num_feature":"4",)"
            R"("num_nodes":"1","size_leaf_vector":"0"}})");
  // Reading the object back with one output must reproduce the tree node for node.
  testing::expect_same_tree(t, tree_from_json(v, 1), 0);
}

// XGBoost sends the categories of a set right: the split is written with its children and
// default direction exchanged, the children also exchanging places, since XGBoost needs a
// split's right child right after its left one.
TEST(XgboostTree, CategoricalSplitExchangesChildren) {
  tree::RegTree t = tree::RegTree::with_root(4.0f);
  const std::uint32_t codes[] = {2, 5};
  // The left child gets leaf value -1 with hessian 2 and the right child 1 with hessian 3; the
  // columns below show them at written positions 2 and 1, with `default_left` turned from true to
  // 0.
  t.expand(0, tree::TreeSplit{1, true, 0.0f, std::span<const std::uint32_t>(codes)}, -1.0f, 2.0f, 1.0f, 3.0f);
  const Value v = tree_to_json(t, 0, 2);
  // The category codes of every categorical node share one `categories` array; node 0 owns the
  // segment that starts at 0 and holds 2 codes.
  EXPECT_EQ(member(v, "categories"), "[2,5]");
  EXPECT_EQ(member(v, "categories_nodes"), "[0]");
  EXPECT_EQ(member(v, "categories_segments"), "[0]");
  EXPECT_EQ(member(v, "categories_sizes"), "[2]");
  EXPECT_EQ(member(v, "split_type"), "[1,0,0]");
  EXPECT_EQ(member(v, "left_children"), "[1,-1,-1]");
  EXPECT_EQ(member(v, "right_children"), "[2,-1,-1]");
  // Position 1 now holds the former right leaf (1.0, hessian 3) and position 2 the former left
  // leaf (-1.0, hessian 2), as `sum_hessian` confirms.
  EXPECT_EQ(member(v, "split_conditions"), "[0.0,1.0,-1.0]");
  EXPECT_EQ(member(v, "sum_hessian"), "[4.0,3.0,2.0]");
  EXPECT_EQ(member(v, "default_left"), "[0,1,1]");
  // The reader keeps the written positions but turns the split back: the left pointer goes to
  // position 2, whose leaf is -1, and `default_left` is true again, so rows are routed as in the
  // original tree.
  const tree::RegTree back = tree_from_json(v, 1);
  EXPECT_TRUE(back.nodes[0].is_categorical);
  EXPECT_TRUE(back.nodes[0].default_left);
  EXPECT_EQ(back.nodes[0].left, 2);
  EXPECT_EQ(back.nodes[0].right, 1);
  EXPECT_EQ(back.nodes[2].leaf_value, -1.0f);
  EXPECT_EQ(back.categories, (std::vector<std::uint32_t>{2, 5}));
  // Written again, the tree keeps its places.
  EXPECT_EQ(json::to_string(tree_to_json(back, 0, 2)), json::to_string(v));
}

// Children that are not stored as consecutive pairs (internal nodes first, as LightGBM
// lays trees out) are written pairwise, right after left.
TEST(XgboostTree, ChildrenWrittenInPairs) {
  // Node 0 points left to 2 and right to 1, so its children are out of order; node 1 is internal
  // with leaves 3 and 4, and every other field keeps its default (split condition 0).
  tree::RegTree t;
  t.nodes.resize(5);
  t.nodes[0].left = 2;
  t.nodes[0].right = 1;
  t.nodes[1].left = 3;
  t.nodes[1].right = 4;
  for (int i = 2; i < 5; ++i) t.nodes[static_cast<std::size_t>(i)].leaf_value = static_cast<float>(i);
  const Value v = tree_to_json(t, 0, 1);
  // Writing renumbers by pairs: original node 2 (leaf 2.0) becomes position 1 and original node 1
  // becomes position 2, so leaves 3 and 4 keep their places and their parent reads as 2.
  EXPECT_EQ(member(v, "left_children"), "[1,-1,3,-1,-1]");
  EXPECT_EQ(member(v, "right_children"), "[2,-1,4,-1,-1]");
  EXPECT_EQ(member(v, "parents"), "[2147483647,0,0,2,2]");
  EXPECT_EQ(member(v, "split_conditions"), "[0.0,2.0,0.0,3.0,4.0]");
}

TEST(XgboostTree, VectorLeaves) {
  // The second argument makes the leaves vectors of width 3; `leaf_vectors` then holds one width-3
  // slot per node, the root's slot first.
  tree::RegTree t = tree::RegTree::with_root(4.0f, 3);
  t.expand(0, tree::TreeSplit{0, false, 0.5f, std::nullopt}, 0.0f, 2.0f, 0.0f, 2.0f);
  // The root's slot is filled with 9s to show that an internal node's slot is written, and read
  // back, as zeros.
  t.leaf_vectors = {9, 9, 9, 1, 2, 3, 4, 5, 6};
  const Value v = tree_to_json(t, 0, 2);
  EXPECT_EQ(member(v, "left_children"), "[1,-1,-1]");
  // In a vector-leaf tree a leaf's `right_children` entry holds its index into `leaf_weights` (0
  // and 1), and only the leaves' slots are copied into `leaf_weights`.
  EXPECT_EQ(member(v, "right_children"), "[2,0,1]");
  EXPECT_EQ(member(v, "base_weights"), "[0.0,0.0,0.0,1.0,2.0,3.0,4.0,5.0,6.0]");
  EXPECT_EQ(member(v, "leaf_weights"), "[1.0,2.0,3.0,4.0,5.0,6.0]");
  // Unlike the scalar tree, the root's parent is written as -1 here.
  EXPECT_EQ(member(v, "parents"), "[-1,0,0]");
  EXPECT_EQ(member(v, "split_conditions"), "[0.5,1.401298464324817e-45,1.401298464324817e-45]");
  EXPECT_EQ(member(v, "default_left"), "[0,0,0]");
  EXPECT_EQ(member(*v.find("tree_param"), "size_leaf_vector"), "\"3\"");
  // Reading needs the model's output count, 3, to accept a `size_leaf_vector` of 3.
  const tree::RegTree back = tree_from_json(v, 3);
  EXPECT_EQ(back.size_leaf_vector, 3u);
  EXPECT_EQ(back.leaf_vectors, (std::vector<float>{0, 0, 0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(back.nodes[0].split_cond, 0.5f);
  EXPECT_FALSE(back.nodes[0].default_left);
}

TEST(XgboostTree, ReadsLenientColumns) {
  // Numbers may arrive as strings, floats or booleans, and the optional columns `base_weights`,
  // `loss_changes` and `split_type` may be absent.
  const Value v = json::parse(
      R"({"left_children": [1, "-1", -1.0], "right_children": [2, -1, -1], "split_indices": ["3", 0, 0], )"
      R"("split_conditions": ["1e-3", 1, 2], "default_left": [true, "1", 0], "sum_hessian": ["NaN", 1, 1], )"
      R"("tree_param": {"size_leaf_vector": "1"}})");
  const tree::RegTree t = tree_from_json(v, 2);
  // A `size_leaf_vector` of 1 reads as a scalar tree (0), even though the model has two outputs.
  EXPECT_EQ(t.size_leaf_vector, 0u);
  EXPECT_EQ(t.nodes[0].split_feature, 3u);
  EXPECT_EQ(t.nodes[0].split_cond, 0.001f);
  EXPECT_TRUE(t.nodes[0].default_left);
  EXPECT_TRUE(std::isnan(t.nodes[0].sum_hess));
  // Without `base_weights` a leaf's value is taken from its `split_conditions` entry, 2 for node
  // 2; without `loss_changes` the gain is 0.
  EXPECT_EQ(t.nodes[2].leaf_value, 2.0f);
  EXPECT_EQ(t.nodes[0].split_gain, 0.0f);
}

TEST(XgboostTree, Messages) {
  // A valid three-node stump with only the required columns; most cases below add one broken
  // optional column to it.
  const std::string stump =
      R"("left_children": [1, -1, -1], "right_children": [2, -1, -1], "split_indices": [0, 0, 0], )"
      R"("split_conditions": [0.5, 1, 2], "default_left": [1, 1, 1])";
  struct Case {
    std::string tree;
    std::uint64_t outputs;
    const char* text;
  };
  // Each case trips the check its message names: -2 and 2147483648 fall outside the child range
  // where -1 marks no child, segment 18446744073709551615 overflows once its size is added, and
  // category lists must be non-empty, point at existing nodes and not repeat a node. A
  // `size_leaf_vector` given as the number 3 is accepted like the string form, and messages quote
  // the offending JSON text as written. The last cases need enough `leaf_weights`, the node count
  // a binary tree with that many leaves has, and a valid leaf index in each leaf's
  // `right_children`.
  const Case cases[] = {
      {R"({})", 1, "missing `left_children`"},
      {R"({"left_children": 1})", 1, "`left_children` is not an array"},
      {R"({"left_children": []})", 1, "tree contains no nodes"},
      {R"({"left_children": [-2]})", 1, "`left_children` contains an invalid entry -2"},
      {R"({"left_children": [2147483648]})", 1, "`left_children` contains an invalid entry 2147483648"},
      {R"({"left_children": [-1], "right_children": [-1, -1]})", 1, "`right_children` has 2 entries, not 1"},
      {"{" + stump + R"(, "split_type": [0, 0]})", 1, "`split_type` length does not match the node count"},
      {"{" + stump + R"(, "categories_nodes": [0], "categories_segments": []})", 1,
       "categorical node, segment, and size arrays have different lengths"},
      {"{" + stump + R"(, "categories": [1], "categories_nodes": [0], "categories_segments": [18446744073709551615], )"
                     R"("categories_sizes": [1]})",
       1, "categorical segment overflow"},
      {"{" + stump + R"(, "categories": [1], "categories_nodes": [0], "categories_segments": [0], )"
                     R"("categories_sizes": [0]})",
       1, "invalid categorical arrays"},
      {"{" + stump + R"(, "categories": [1], "categories_nodes": [3], "categories_segments": [0], )"
                     R"("categories_sizes": [1]})",
       1, "invalid categorical arrays"},
      {"{" + stump + R"(, "categories": [1], "categories_nodes": [0, 0], "categories_segments": [0, 0], )"
                     R"("categories_sizes": [1, 1]})",
       1, "invalid categorical arrays"},
      {"{" + stump + R"(, "categories": [4294967296], "categories_nodes": [0], "categories_segments": [0], )"
                     R"("categories_sizes": [1]})",
       1, "category exceeds u32"},
      {"{" + stump + R"(, "tree_param": {"size_leaf_vector": "2"}})", 3,
       "`size_leaf_vector` \"2\" is neither 0, 1, nor the model's 3 outputs"},
      {"{" + stump + R"(, "tree_param": {"size_leaf_vector": []}})", 3,
       "`size_leaf_vector` [] is neither 0, 1, nor the model's 3 outputs"},
      {"{" + stump + R"(, "base_weights": [1, 2]})", 1, "`base_weights` has 2 entries, not 3"},
      {R"({"left_children": [-1], "right_children": [-1], "split_conditions": [0], "default_left": [1]})", 1,
       "missing `split_indices`"},
      {R"({"left_children": [-1], "right_children": [-1], "split_indices": [4294967296], "split_conditions": [0], )"
       R"("default_left": [1]})",
       1, "`split_indices` contains an invalid entry 4294967296"},
      {R"({"left_children": [-1], "right_children": [-1], "split_indices": [0], "split_conditions": [null], )"
       R"("default_left": [1]})",
       1, "`split_conditions` contains a non-numeric entry"},
      {R"({"left_children": [-1], "right_children": [-1], "split_indices": [0], "split_conditions": [0], )"
       R"("default_left": [2]})",
       1, "`default_left` contains an invalid entry 2"},
      {R"({"left_children": [-1], "right_children": [-1], "split_indices": [0], "split_conditions": [0], )"
       R"("default_left": [0.5]})",
       1, "`default_left` contains an invalid entry 0.5"},
      {R"({"left_children": [3, -1, -1], "right_children": [2, -1, -1], "split_indices": [0, 0, 0], )"
       R"("split_conditions": [0.5, 1, 2], "default_left": [1, 1, 1]})",
       1, "node 0 has an invalid child index"},
      {"{" + stump + R"(, "split_type": [1, 0, 0]})", 1, "categorical node 0 has no category segment"},
      {"{" + stump + R"(, "tree_param": {"size_leaf_vector": 3}})", 3, "missing `leaf_weights`"},
      {"{" + stump + R"(, "tree_param": {"size_leaf_vector": 3}, "leaf_weights": [1, 2, 3, 4, 5]})", 3,
       "`leaf_weights` holds 5 values, fewer than 2 leaf vectors of width 3"},
      {R"({"left_children": [1, 2, -1], "right_children": [2, 0, 1], "split_indices": [0, 0, 0], )"
       R"("split_conditions": [0, 0, 0], "default_left": [1, 1, 1], "tree_param": {"size_leaf_vector": 3}, )"
       R"("leaf_weights": [1, 2, 3]})",
       3, "tree has 3 nodes, but a binary tree with 1 leaves has 1"},
      {"{" + stump + R"(, "tree_param": {"size_leaf_vector": 3}, "leaf_weights": [1, 2, 3, 4, 5, 6]})", 3,
       "leaf 1 has an invalid leaf index -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tree);
    // Every message carries the `model format error: ` prefix; `SCOPED_TRACE` prints the offending
    // document when a case fails.
    EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat, std::string("model format error: ") + c.text,
                         tree_from_json(json::parse(c.tree), c.outputs));
  }
}

}  // namespace
}  // namespace tervane::model::xgboost
