#include "tree/reg_tree.h"

#include <algorithm>
#include <limits>

#include "panic.h"
#include "tree/categories.h"

namespace tervane::tree {

RegTree RegTree::with_root(float sum_hess, std::uint64_t size_leaf_vector) {
  RegTree tree;
  Node root;
  root.sum_hess = sum_hess;
  tree.nodes.push_back(root);
  tree.size_leaf_vector = size_leaf_vector;
  if (size_leaf_vector >= 2) tree.leaf_vectors.assign(size_leaf_vector, 0.0f);
  return tree;
}

bool RegTree::goes_left(std::span<const std::uint32_t> categories, const Node& node, bool present,
                        float value) {
  if (node.is_categorical) {
    TERVANE_CHECK(node.cat_begin <= node.cat_end && node.cat_end <= categories.size(),
                  "category range outside the tree's categories");
    if (!present) return node.default_left;
    const std::uint32_t code = category_code(value);
    const auto set = categories.subspan(node.cat_begin, node.cat_end - node.cat_begin);
    return std::find(set.begin(), set.end(), code) != set.end();
  }
  if (!present) return node.default_left;
  return value < node.split_cond;
}

std::pair<std::int32_t, std::int32_t> RegTree::expand(std::uint64_t index, const TreeSplit& split,
                                                      float left_value, float left_hess,
                                                      float right_value, float right_hess) {
  const std::uint64_t n = nodes.size();
  TERVANE_CHECK(index < n, "expand: node index past the end of the tree");
  TERVANE_CHECK(n + 1 <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()),
                "expand: the tree has too many nodes for 32-bit child indices");
  Node& node = nodes[index];
  if (split.categories) {
    const std::span<const std::uint32_t> codes = *split.categories;
    TERVANE_CHECK(codes.size() <= std::numeric_limits<std::uint32_t>::max() - categories.size(),
                  "expand: the tree has too many category entries for 32-bit ranges");
    node.cat_begin = static_cast<std::uint32_t>(categories.size());
    categories.insert(categories.end(), codes.begin(), codes.end());
    node.cat_end = static_cast<std::uint32_t>(categories.size());
    node.is_categorical = true;
  } else {
    node.split_cond = split.threshold;
  }
  node.split_feature = split.feature;
  node.default_left = split.default_left;
  node.left = static_cast<std::int32_t>(n);
  node.right = static_cast<std::int32_t>(n + 1);

  Node leaf;
  leaf.leaf_value = left_value;
  leaf.sum_hess = left_hess;
  nodes.push_back(leaf);
  leaf.leaf_value = right_value;
  leaf.sum_hess = right_hess;
  nodes.push_back(leaf);

  if (size_leaf_vector >= 2) leaf_vectors.resize(nodes.size() * size_leaf_vector, 0.0f);
  return {static_cast<std::int32_t>(n), static_cast<std::int32_t>(n + 1)};
}

}  // namespace tervane::tree
