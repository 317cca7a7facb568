/*
 * Turns the model's regression trees into the form the SHAP walks read, and holds the checks the
 * contribution entry points share. Each tree becomes a ShapTree whose nodes record children in
 * walk order and each child's share of its parent's hessian cover, plus its distinct split
 * features and its depth. A vector-leaf tree yields one ShapTree per output. Each output's
 * expected value sums the trees' cover-weighted mean leaf values times their weights, in double.
 * to_slots then renumbers split features to dense slots. attribution_prologue and checked_size
 * validate the request and the output size before any walk.
 */
#include "model/shap_forest.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include <fmt/format.h>

#include "data/dmatrix.h"
#include "data/rows.h"
#include "error.h"
#include "model/model.h"
#include "model/predict.h"
#include "panic.h"

namespace tervane::model::shap {
namespace {

using tree::Node;
using tree::RegTree;

// Floors a child's cover ratio, so a child with zero cover under a parent with cover 4 gets 1e-12
// instead of 0.
constexpr float kMinRatio = 1e-12f;

// First and second child as the walks take them: a categorical split lists its right child
// first.
std::int32_t first_child(const Node& n) { return n.is_categorical ? n.right : n.left; }
// The walks take a categorical split's right child first, so first and second children must agree
// between the tree conversion and the mean computations.
std::int32_t second_child(const Node& n) { return n.is_categorical ? n.left : n.right; }

// Bounds-checks a child index before it is used to index nodes.
const Node& child(const RegTree& t, std::int32_t i) {
  TERVANE_CHECK(i >= 0 && static_cast<std::uint64_t>(i) < t.nodes.size(), "child index outside the tree");
  return t.nodes[static_cast<std::size_t>(i)];
}

// The walk's form of one tree, leaf values from leaf(node id).
template <class Leaf>
ShapTree shap_tree(const RegTree& t, Leaf&& leaf) {
  ShapTree out;
  out.nodes.resize(t.nodes.size());
  out.categories = t.categories;
  for (std::size_t i = 0; i < t.nodes.size(); ++i) {
    const Node& n = t.nodes[i];
    ShapNode& s = out.nodes[i];
    s.feature = n.split_feature;
    s.threshold = n.split_cond;
    s.cat_begin = n.cat_begin;
    s.cat_end = n.cat_end;
    s.default_left = n.default_left;
    s.categorical = n.is_categorical;
    if (n.is_leaf()) {
      s.leaf_value = leaf(i);
      continue;
    }
    s.first = first_child(n);
    s.second = second_child(n);
    const float h = n.sum_hess;
    const float h1 = child(t, s.first).sum_hess;
    const float h2 = child(t, s.second).sum_hess;
    // The negated comparisons also reject NaN covers.
    if (!(h >= 0.0f) || !(h1 >= 0.0f) || !(h2 >= 0.0f)) {
      throw TervaneError::model_format("QuadratureTreeSHAP is undefined for trees with negative node cover");
    }
    // A parent with zero cover splits its weight evenly, 0.5 to each child.
    if (h == 0.0f) {
      s.first_ratio = s.second_ratio = 0.5f;
    } else {
      s.first_ratio = std::max(h1 / h, kMinRatio);
      s.second_ratio = std::max(h2 / h, kMinRatio);
    }
    // Split features collect one per internal node and are then sorted and made distinct. columns
    // keeps these column numbers, and to_slots later turns features into slot numbers.
    out.features.push_back(n.split_feature);
  }
  std::sort(out.features.begin(), out.features.end());
  out.features.erase(std::unique(out.features.begin(), out.features.end()), out.features.end());
  out.columns = out.features;
  // Depth by an explicit stack: imported trees may be deeper than any call stack.
  std::vector<std::pair<std::int32_t, std::uint32_t>> stack{{0, 0}};
  while (!stack.empty()) {
    const auto [i, depth] = stack.back();
    stack.pop_back();
    out.max_depth = std::max(out.max_depth, depth);
    const ShapNode& s = out.nodes[static_cast<std::size_t>(i)];
    if (s.is_leaf()) continue;
    // A well-formed tree never holds 2 × nodes entries on this stack. Reaching that bound means a
    // child points back into the tree, which would otherwise loop forever.
    TERVANE_CHECK(stack.size() < 2 * out.nodes.size(), "tree walk: a node is reached twice");
    stack.emplace_back(s.first, depth + 1);
    stack.emplace_back(s.second, depth + 1);
  }
  return out;
}

}  // namespace

// Post-order by an explicit stack. A node is pushed back marked expanded, then its second and
// first child, so the first child's mean lands on values below the second's. Each internal node
// yields (e1 × h1 + e2 × h2) / h, or the plain average when h is 0. Leaves 1 and 3 with covers 1
// and 3 under cover 4 give (1 + 9) / 4 = 2.5.
double root_mean_value(const RegTree& tree, std::uint64_t node) {
  struct Item {
    std::int32_t node;
    bool expanded;
  };
  std::vector<Item> stack{{static_cast<std::int32_t>(node), false}};
  std::vector<double> values;
  while (!stack.empty()) {
    const Item item = stack.back();
    stack.pop_back();
    const Node& n = child(tree, item.node);
    if (n.is_leaf()) {
      values.push_back(n.leaf_value);
    } else if (!item.expanded) {
      TERVANE_CHECK(stack.size() < 2 * tree.nodes.size(), "tree walk: a node is reached twice");
      stack.push_back({item.node, true});
      stack.push_back({second_child(n), false});
      stack.push_back({first_child(n), false});
    } else {
      const double e2 = values.back();
      values.pop_back();
      const double e1 = values.back();
      values.pop_back();
      const double h = n.sum_hess;
      const double h1 = child(tree, first_child(n)).sum_hess;
      const double h2 = child(tree, second_child(n)).sum_hess;
      values.push_back(h == 0.0 ? (e1 + e2) * 0.5 : std::fma(e1, h1, e2 * h2) / h);
    }
  }
  // The one value left is the mean of the starting node.
  return values.back();
}

// Pushes scale down the tree, multiplying it by each child's cover share (0.5 each when the
// parent's cover is 0). Each leaf then adds its reached scale × its value into out. Vector leaves
// fill outputs up to min(leaf width, n_outputs), and scalar leaves fill out[0] only.
void root_mean_values(const RegTree& tree, std::uint64_t node, std::span<double> out,
                      std::uint64_t n_outputs, double scale) {
  const std::uint64_t k_end = tree.size_leaf_vector >= 2 ? std::min(tree.size_leaf_vector, n_outputs) : 0;
  TERVANE_CHECK(out.size() >= std::max<std::uint64_t>(k_end, 1), "expected values shorter than the outputs");
  std::vector<std::pair<std::int32_t, double>> stack{{static_cast<std::int32_t>(node), scale}};
  while (!stack.empty()) {
    const auto [i, s] = stack.back();
    stack.pop_back();
    const Node& n = child(tree, i);
    if (n.is_leaf()) {
      if (tree.size_leaf_vector >= 2) {
        const float* v = tree.leaf_vectors.data() + static_cast<std::size_t>(i) * tree.size_leaf_vector;
        for (std::uint64_t k = 0; k < k_end; ++k) out[k] = std::fma(s, static_cast<double>(v[k]), out[k]);
      } else {
        out[0] = std::fma(s, static_cast<double>(n.leaf_value), out[0]);
      }
      continue;
    }
    TERVANE_CHECK(stack.size() < 2 * tree.nodes.size(), "tree walk: a node is reached twice");
    const double h = n.sum_hess;
    const double s1 = h == 0.0 ? s * 0.5 : s * child(tree, first_child(n)).sum_hess / h;
    const double s2 = h == 0.0 ? s * 0.5 : s * child(tree, second_child(n)).sum_hess / h;
    stack.emplace_back(second_child(n), s2);  // the first child is visited first
    stack.emplace_back(first_child(n), s1);
  }
}

// Whether the model has vector leaves is decided by the first tree. A scalar tree goes to output
// (i / num_parallel_tree) mod n_outputs: with 2 parallel trees and 3 outputs, tree 5 goes to
// output 2. In a vector model, a scalar tree goes to output 0.
ShapForest shap_forest(std::span<const RegTree> trees, const std::vector<float>* weights,
                       std::uint64_t num_parallel_tree, std::uint64_t n_outputs) {
  TERVANE_CHECK(num_parallel_tree != 0 && n_outputs != 0, "empty output layout");
  TERVANE_CHECK(weights == nullptr || weights->size() >= trees.size(), "tree weight index beyond the tree weights");
  ShapForest forest;
  forest.by_output.resize(n_outputs);
  std::vector<double> expected(n_outputs, 0.0);
  const bool vector_model = !trees.empty() && trees.front().size_leaf_vector >= 2;
  // The index pushed into by_output is taken before the push, so it is the new tree's index.
  // Expected values accumulate mean × weight in double and become float only at the end.
  const auto add = [&](ShapTree t, std::uint64_t output, double mean, float w) {
    forest.by_output[output].push_back(forest.trees.size());
    forest.max_depth = std::max(forest.max_depth, t.max_depth);
    forest.trees.push_back(std::move(t));
    expected[output] = std::fma(mean, static_cast<double>(w), expected[output]);
    forest.weights.push_back(w);
  };
  for (std::size_t i = 0; i < trees.size(); ++i) {
    const RegTree& t = trees[i];
    // Trees without weights count with weight 1.
    const float w = weights ? (*weights)[i] : 1.0f;
    if (t.size_leaf_vector >= 2) {
      TERVANE_CHECK(t.size_leaf_vector >= n_outputs, "leaf vectors narrower than the outputs");
      std::vector<double> means(n_outputs, 0.0);
      root_mean_values(t, 0, means, n_outputs, 1.0);
      for (std::uint64_t k = 0; k < n_outputs; ++k) {
        // One ShapTree per output, whose leaf values are lane k of each leaf vector.
        add(shap_tree(t, [&](std::size_t node) { return t.leaf_vectors[node * t.size_leaf_vector + k]; }), k,
            means[k], w);
      }
      continue;
    }
    const std::uint64_t output = vector_model ? 0 : (i / num_parallel_tree) % n_outputs;
    add(shap_tree(t, [&](std::size_t node) { return t.nodes[node].leaf_value; }), output, root_mean_value(t, 0), w);
  }
  forest.expected.resize(n_outputs);
  for (std::uint64_t k = 0; k < n_outputs; ++k) forest.expected[k] = static_cast<float>(expected[k]);
  return forest;
}

// Gathers every tree's split columns into one slot map. Split nodes and each tree's features are
// then renumbered to slots, while columns keep the original column numbers used to place outputs.
data::ColumnSlots to_slots(ShapForest& forest) {
  std::vector<std::uint32_t> columns;
  for (const ShapTree& t : forest.trees) columns.insert(columns.end(), t.columns.begin(), t.columns.end());
  data::ColumnSlots slots(std::move(columns));
  for (ShapTree& t : forest.trees) {
    for (ShapNode& n : t.nodes) {
      if (!n.is_leaf()) n.feature = slots.slot(n.feature);
    }
    for (std::size_t i = 0; i < t.features.size(); ++i) t.features[i] = slots.slot(t.columns[i]);
  }
  return slots;
}

// Only ranges starting at round 0 are accepted, and n_trees = end × trees per round. A model
// trained with shrinkage must use its whole ensemble, and linear-leaf trees are refused.
// n_features equal to the u64 maximum is rejected because width = n_features + 1 would wrap to 0.
Attribution attribution_prologue(const BoostedModel& model, const data::DMatrix& data,
                                 const Iterations& iterations, const char* what) {
  const data::Rows rows = data::Rows::matrix(data);
  check_feature_count(model.n_features, data.n_cols());
  check_base_margin(rows, model.n_outputs);
  const RoundRange range = model.resolve_iterations(iterations, "iterations");
  const std::uint64_t per_round = model.trees_per_round();
  if (range.start != 0 && per_round != 0) {
    throw TervaneError::invalid_parameter(
        "iterations", fmt::format("{} supports only ranges starting at iteration 0; slice the model instead", what));
  }
  Attribution a;
  a.n_trees = range.end * per_round;
  if (model.shrinkage && a.n_trees != model.trees().size()) {
    throw TervaneError::incompatible_model(
        "iterations", fmt::format("{} of a model trained with model shrinkage covers the whole ensemble only; "
                                  "`slice(..k, 1)` builds the model after `k` iterations",
                                  what));
  }
  for (std::uint64_t t = 0; t < a.n_trees; ++t) {
    if (model.trees()[t].linear) {
      throw TervaneError::incompatible_model(
          "linear_tree", "SHAP contributions and interactions are not defined for models with linear leaves");
    }
  }
  if (model.n_features == std::numeric_limits<std::uint64_t>::max()) {
    throw TervaneError::invalid_data(
        "prediction size", fmt::format("{} for {} rows, {} outputs and {} features does not fit in memory", what,
                                       data.n_rows(), model.n_outputs, model.n_features));
  }
  a.rows = data.n_rows();
  a.n_outputs = model.n_outputs;
  a.n_features = model.n_features;
  a.width = model.n_features + 1;
  a.initial_margins = initial_margins(model.base_score, rows);
  return a;
}

// Multiplies the factors, then the element size, flagging any overflow. It also throws when the
// byte count exceeds ptrdiff_t's range, and it returns the element count. 1000 rows, 2 outputs and
// width 11 with 4-byte floats give 22000 elements, or 88000 bytes.
std::uint64_t checked_size(const char* what, const Attribution& a, std::initializer_list<std::uint64_t> factors,
                           std::uint64_t elem_size) {
  std::uint64_t n = 1;
  bool overflow = false;
  for (const std::uint64_t f : factors) overflow |= __builtin_mul_overflow(n, f, &n);
  std::uint64_t bytes = 0;
  overflow |= __builtin_mul_overflow(n, elem_size, &bytes);
  if (overflow || bytes > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
    throw TervaneError::invalid_data(
        "prediction size", fmt::format("{} for {} rows, {} outputs and {} features does not fit in memory", what,
                                       a.rows, a.n_outputs, a.n_features));
  }
  return n;
}

}  // namespace tervane::model::shap
