#pragma once
// One tree as the tree object of an XGBoost model document: parallel per-node columns, a
// "tree_param" object, category sets in four more arrays, and leaf vectors in
// "leaf_weights". XGBoost sends a row whose category is in the set right, tervane left:
// categorical splits are written with their children exchanged and their default
// direction inverted, and read back the same way.
#include <cstdint>
#include <vector>

#include "json/value.h"
#include "tree/reg_tree.h"

namespace tervane::model::xgboost {

// The per-node columns of a tree object, in XGBoost's node order. Non-finite floats are
// written as null; the integer columns hold exactly the values written.
struct TreeColumns {
  bool vector_leaves = false;
  std::uint64_t width = 1;  // floats per leaf in base_weights and leaf_weights
  std::vector<float> base_weights, leaf_weights, split_conditions, loss_changes, sum_hessian;
  std::vector<std::int64_t> left_children, right_children, parents, split_indices, default_left, split_type;
  std::vector<std::int64_t> categories, categories_nodes, categories_segments, categories_sizes;
};

// Fills `out` (reusing its storage) with the columns of a valid tree (no linear leaves).
void tree_columns(const tree::RegTree& tree, TreeColumns& out);

// The tree object of a valid tree (no linear leaves), with its index in the document and
// the model's feature count.
json::Value tree_to_json(const tree::RegTree& tree, std::uint64_t id, std::uint64_t n_features);

// A tree object of a model with `n_outputs` outputs; throws ModelFormat on the first fault.
// Feature range and tree shape are left to the model's structure check.
tree::RegTree tree_from_json(const json::Value& object, std::uint64_t n_outputs);

}  // namespace tervane::model::xgboost
