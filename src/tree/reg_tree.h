#pragma once
// One regression tree: a flat node array with the root at 0, the category sets of its
// categorical splits, optional vector leaves and optional linear leaves. Builders grow it
// with expand; predictors and the model container read it.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "panic.h"
#include "tree/linear.h"

namespace tervane::data {
class DMatrix;
}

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
  std::optional<LinearLeaves> linear;

  // A tree of one leaf (value 0) with the given hessian sum.
  static RegTree with_root(float sum_hess, std::uint64_t size_leaf_vector = 0);

  std::uint64_t num_nodes() const noexcept { return nodes.size(); }

  // Whether a row goes to the left child of `node`: `present` tells whether the row has a
  // value for the split feature. Categorical values are truncated to saturating u32 codes;
  // a present NaN goes right at a numeric split. Panics on a category range outside
  // `categories`.
  static bool goes_left(std::span<const std::uint32_t> categories, const Node& node,
                        bool present, float value);

  // The leaf a row reaches; get(feature) gives the row's value, or nullopt when missing.
  template <class Get>
  std::uint64_t find_leaf(Get&& get) const;
  // The leaf's output for that row: its value, or its linear model evaluated in f64 (its
  // intercept when it has no terms; its plain value when a term's feature is missing).
  template <class Get>
  float leaf_output(std::uint64_t leaf, Get&& get) const;

  // Output of the leaf a dense row reaches (NaN is missing). Panics on a split feature
  // beyond the row.
  float predict_dense(std::span<const float> values) const;
  // The same for one row of a matrix, read through DMatrix::get (columns beyond the matrix
  // are missing).
  float predict_row(const data::DMatrix& matrix, std::uint64_t row) const;

  // Turns leaf `index` into a split with two new leaves (left first) and returns their ids.
  // The node's leaf value, hessian sum and gain are kept. Panics on an index past the end
  // and when the node or category count would leave the i32 / u32 range.
  std::pair<std::int32_t, std::int32_t> expand(std::uint64_t index, const TreeSplit& split,
                                               float left_value, float left_hess,
                                               float right_value, float right_hess);

  // Renumbers the split features of a tree grown on the listed features only: feature f
  // becomes listed[f]. Panics on a feature past the list.
  void renumber_features(std::span<const std::uint32_t> listed);

  // Multiplies every leaf output (scalar, vector, and all linear-leaf intercepts and
  // coefficients) by `factor`; inner nodes keep their values.
  void scale_leaves(float factor);

  // Structure, finiteness, feature range and reachability (every node reached once from
  // the root); iterative, so deep trees cannot exhaust the stack.
  bool is_valid_for_features(std::uint64_t n_features) const;
};

template <class Get>
std::uint64_t RegTree::find_leaf(Get&& get) const {
  std::uint64_t i = 0;
  for (;;) {
    TERVANE_CHECK(i < nodes.size(), "tree walk: child index outside the tree");
    const Node& node = nodes[i];
    if (node.is_leaf()) return i;
    const std::optional<float> v = get(node.split_feature);
    i = static_cast<std::uint64_t>(goes_left(categories, node, v.has_value(), v.value_or(0.0f))
                                       ? node.left
                                       : node.right);
  }
}

template <class Get>
float RegTree::leaf_output(std::uint64_t leaf, Get&& get) const {
  if (!linear) return nodes[leaf].leaf_value;
  const LinearLeaves& l = *linear;
  const std::uint32_t begin = l.offsets[leaf];
  const std::uint32_t end = l.offsets[leaf + 1];
  double sum = l.intercepts[leaf];
  for (std::uint32_t k = begin; k < end; ++k) {
    const std::optional<float> v = get(l.features[k]);
    if (!v) return nodes[leaf].leaf_value;
    sum += l.coeffs[k] * static_cast<double>(*v);
  }
  return static_cast<float>(sum);
}

}  // namespace tervane::tree
