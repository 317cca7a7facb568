#pragma once
// One regression tree: a flat node array with the root at 0, the category sets of its
// categorical splits, and optional vector leaves. Builders grow it with expand.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace tervane::tree {

struct Node {
  std::uint32_t split_feature = 0;
  float split_cond = 0.0f;  // a present value below it goes left
  bool default_left = true;
  std::int32_t left = -1;  // -1: leaf
  std::int32_t right = -1;
  float leaf_value = 0.0f;  // an inner node keeps the value it had as a leaf
  float sum_hess = 0.0f;
  float split_gain = 0.0f;
  bool is_categorical = false;
  std::uint32_t cat_begin = 0;  // the node's set in RegTree::categories
  std::uint32_t cat_end = 0;

  bool is_leaf() const noexcept { return left == -1; }
};

// What expand puts into a node: a numeric threshold, or the category codes that go left
// (copied into the tree).
struct TreeSplit {
  std::uint32_t feature = 0;
  bool default_left = false;
  float threshold = 0.0f;
  std::optional<std::span<const std::uint32_t>> categories;
};

struct RegTree {
  std::vector<Node> nodes;
  std::vector<std::uint32_t> categories;
  std::uint64_t size_leaf_vector = 0;  // 0 scalar leaves, k >= 2 vector leaves
  std::vector<float> leaf_vectors;     // node count x size_leaf_vector when k >= 2

  // A tree of one leaf (value 0) with the given hessian sum.
  static RegTree with_root(float sum_hess, std::uint64_t size_leaf_vector = 0);

  std::uint64_t num_nodes() const noexcept { return nodes.size(); }

  // Whether a row goes to `node`'s left child; `present` tells whether it has a value for the
  // split feature. Takes the tree's category list, not the tree. Panics when a categorical
  // node's range lies outside `categories`.
  static bool goes_left(std::span<const std::uint32_t> categories, const Node& node, bool present,
                        float value);

  // Turns leaf `index` into a split with two new leaves (left first) and returns their ids.
  // The node's leaf value, hessian sum and gain are kept. Panics on an index past the end
  // and when the node or category count would leave the i32 / u32 range.
  std::pair<std::int32_t, std::int32_t> expand(std::uint64_t index, const TreeSplit& split,
                                               float left_value, float left_hess,
                                               float right_value, float right_hess);
};

}  // namespace tervane::tree
