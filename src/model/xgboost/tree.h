#pragma once
// One tree as the tree object of an XGBoost model document: parallel per-node columns, a
// "tree_param" object, category sets in four more arrays, and leaf vectors in
// "leaf_weights". XGBoost sends a row whose category is in the set right, tervane left:
// categorical splits are written with their children exchanged and their default
// direction inverted, and read back the same way.
#include <cstdint>

#include "json/value.h"
#include "tree/reg_tree.h"

namespace tervane::model::xgboost {

// The tree object of a valid tree (no linear leaves), with its index in the document and
// the model's feature count.
json::Value tree_to_json(const tree::RegTree& tree, std::uint64_t id, std::uint64_t n_features);

// A tree object of a model with `n_outputs` outputs; throws ModelFormat on the first fault.
// Feature range and tree shape are left to the model's structure check.
tree::RegTree tree_from_json(const json::Value& object, std::uint64_t n_outputs);

}  // namespace tervane::model::xgboost
