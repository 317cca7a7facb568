/*
 * Implements RegTree's growth, feature renumbering, leaf scaling, validation and row prediction.
 * Predictions wrap a row source in a getter that returns nullopt for missing values and pass it to
 * find_leaf, then to leaf_output, with goes_left deciding each step. expand appends two leaves
 * and, for a categorical split, appends the left-going codes to the shared categories array and
 * records the node's range there. is_valid_for_features checks shapes and values first, then walks
 * from the root to confirm every node is reached exactly once.
 */
#include "tree/reg_tree.h"

#include <cmath>
#include <limits>

#include "data/dmatrix.h"
#include "panic.h"
#include "tree/categories.h"

namespace tervane::tree {
namespace {

// Membership scan, 16 codes at a time so the compiler can compare them as one vector.
bool contains(std::span<const std::uint32_t> set, std::uint32_t code) {
  std::size_t i = 0;
  // Full blocks of 16 OR their matches together without an early exit; the tail loop below handles
  // the rest. An empty set gives false.
  for (; i + 16 <= set.size(); i += 16) {
    bool hit = false;
    for (std::size_t j = 0; j < 16; ++j) hit |= set[i + j] == code;
    if (hit) return true;
  }
  for (; i < set.size(); ++i) {
    if (set[i] == code) return true;
  }
  return false;
}

bool finite(float v) { return std::isfinite(v); }

}  // namespace

RegTree RegTree::with_root(float sum_hess, std::uint64_t size_leaf_vector) {
  RegTree tree;
  Node root;
  root.sum_hess = sum_hess;
  tree.nodes.push_back(root);
  tree.size_leaf_vector = size_leaf_vector;
  // One vector of size_leaf_vector floats per node; a size of 1 allocates nothing.
  if (size_leaf_vector >= 2) tree.leaf_vectors.assign(size_leaf_vector, 0.0f);
  return tree;
}

bool RegTree::goes_left(std::span<const std::uint32_t> categories, const Node& node,
                        bool present, float value) {
  if (node.is_categorical) {
    // The range is checked before the missing-value case, so a bad range panics even for a missing
    // value.
    TERVANE_CHECK(node.cat_begin <= node.cat_end && node.cat_end <= categories.size(),
                  "category range outside the tree's categories");
    if (!present) return node.default_left;
    return contains(categories.subspan(node.cat_begin, node.cat_end - node.cat_begin),
                    category_code(value));
  }
  if (!present) return node.default_left;
  // A present NaN compares false and goes right.
  return value < node.split_cond;
}

float RegTree::predict_dense(std::span<const float> values) const {
  const auto get = [&](std::uint32_t f) -> std::optional<float> {
    TERVANE_CHECK(f < values.size(), "tree splits on a feature beyond the row");
    const float v = values[f];
    // NaN counts as missing.
    if (std::isnan(v)) return std::nullopt;
    return v;
  };
  return leaf_output(find_leaf(get), get);
}

float RegTree::predict_row(const data::DMatrix& matrix, std::uint64_t row) const {
  const auto get = [&](std::uint32_t f) { return matrix.get(row, f); };
  return leaf_output(find_leaf(get), get);
}

std::pair<std::int32_t, std::int32_t> RegTree::expand(std::uint64_t index, const TreeSplit& split,
                                                      float left_value, float left_hess,
                                                      float right_value, float right_hess) {
  const std::uint64_t n = nodes.size();
  TERVANE_CHECK(index < n, "expand: node index past the end of the tree");
  // n + 1 becomes the right child's id, so it must fit in i32.
  TERVANE_CHECK(n + 1 <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()),
                "expand: the tree has too many nodes for 32-bit child indices");
  Node& node = nodes[index];
  if (split.categories) {
    const std::span<const std::uint32_t> codes = *split.categories;
    // Keeps cat_end, the new size of categories, within u32.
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

  // The second push reuses the same object and replaces only its value and hessian.
  Node leaf;
  leaf.leaf_value = left_value;
  leaf.sum_hess = left_hess;
  nodes.push_back(leaf);
  leaf.leaf_value = right_value;
  leaf.sum_hess = right_hess;
  nodes.push_back(leaf);

  // Resizing keeps the existing vectors and zeroes those of the two new leaves.
  if (size_leaf_vector >= 2) leaf_vectors.resize(nodes.size() * size_leaf_vector, 0.0f);
  return {static_cast<std::int32_t>(n), static_cast<std::int32_t>(n + 1)};
}

void RegTree::renumber_features(std::span<const std::uint32_t> listed) {
  for (Node& node : nodes) {
    if (node.is_leaf()) continue;
    TERVANE_CHECK(node.split_feature < listed.size(), "split feature past the listed features");
    // Example: listed {3, 7, 9} turns local feature 1 into 7.
    node.split_feature = listed[node.split_feature];
  }
}

void RegTree::scale_leaves(float factor) {
  const std::uint64_t k = size_leaf_vector;
  for (std::uint64_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i].is_leaf()) continue;
    nodes[i].leaf_value *= factor;
    if (k >= 2) {
      TERVANE_CHECK((i + 1) * k <= leaf_vectors.size(), "leaf vectors shorter than the nodes");
      // Leaf i's vector occupies entries i * k through (i + 1) * k - 1.
      for (std::uint64_t j = i * k; j < (i + 1) * k; ++j) leaf_vectors[j] *= factor;
    }
  }
  if (linear) {
    const double f = factor;
    for (double& v : linear->intercepts) v *= f;
    for (double& v : linear->coeffs) v *= f;
  }
}

bool RegTree::is_valid_for_features(std::uint64_t n_features) const {
  const std::uint64_t n = nodes.size();
  if (n == 0) return false;
  // The range must be non-empty and lie within categories.
  const auto range_ok = [&](const Node& node) {
    return node.cat_begin < node.cat_end && node.cat_end <= categories.size();
  };
  for (const Node& node : nodes) {
    if (!finite(node.split_cond) || !finite(node.leaf_value) || !finite(node.sum_hess) ||
        !finite(node.split_gain)) {
      return false;
    }
    // A node with either child set is checked as a split.
    if (node.left != -1 || node.right != -1) {
      if (node.left < 0 || node.split_feature >= n_features || node.right < 0 ||
          static_cast<std::uint64_t>(node.left) >= n || static_cast<std::uint64_t>(node.right) >= n) {
        return false;
      }
      if (node.is_categorical && !range_ok(node)) return false;
    } else if (size_leaf_vector < 2 && node.is_categorical && !range_ok(node)) {
      return false;
    }
  }
  if (linear) {
    const LinearLeaves& l = *linear;
    // Offsets must number nodes + 1 and start at 0.
    if (l.offsets.size() != l.intercepts.size() + 1 || l.offsets.front() != 0) return false;
    const std::uint64_t terms = l.offsets.back();
    if (l.features.size() != terms || l.coeffs.size() != terms) return false;
    for (std::size_t i = 1; i < l.offsets.size(); ++i) {
      if (l.offsets[i] < l.offsets[i - 1]) return false;
    }
    for (double v : l.intercepts) {
      if (!std::isfinite(v)) return false;
    }
    for (double v : l.coeffs) {
      if (!std::isfinite(v)) return false;
    }
    if (l.intercepts.size() != n) return false;
    for (std::uint64_t i = 0; i < n; ++i) {
      // Inner nodes must own no terms.
      if (!nodes[i].is_leaf() && l.offsets[i] != l.offsets[i + 1]) return false;
    }
    for (std::uint32_t f : l.features) {
      if (f >= n_features) return false;
    }
  }
  if (size_leaf_vector >= 2) {
    std::uint64_t total;
    // A size product that overflows is treated as a mismatch.
    if (__builtin_mul_overflow(n, size_leaf_vector, &total) || total != leaf_vectors.size()) {
      return false;
    }
    for (float v : leaf_vectors) {
      if (!finite(v)) return false;
    }
  }
  if (size_leaf_vector == 0 && !leaf_vectors.empty()) return false;
  // Size 1 is never valid, and vector leaves cannot be combined with linear leaves.
  if (size_leaf_vector == 1) return false;
  if (size_leaf_vector >= 2 && linear) return false;

  // Child indices were range-checked above, so the walk can index without further checks. Reaching
  // a node twice, through a shared child or a cycle, fails.
  std::vector<bool> visited(n, false);
  std::vector<std::uint64_t> stack{0};
  while (!stack.empty()) {
    const std::uint64_t i = stack.back();
    stack.pop_back();
    if (visited[i]) return false;
    visited[i] = true;
    const Node& node = nodes[i];
    if (node.left != -1) {
      stack.push_back(static_cast<std::uint64_t>(node.left));
      stack.push_back(static_cast<std::uint64_t>(node.right));
    }
  }
  // Any node the root does not reach makes the tree invalid.
  for (bool v : visited) {
    if (!v) return false;
  }
  return true;
}

}  // namespace tervane::tree
