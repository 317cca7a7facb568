#pragma once
// Fitting the linear models of a tree's leaves: each leaf gets a regularised weighted
// least-squares model over the numeric features split on along its path (one Newton step
// on the round's gradients and hessians), solved by Gaussian elimination with complete
// pivoting. A leaf that cannot be fitted keeps its constant value as the intercept.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "grad_pair.h"
#include "tree/builder/shared.h"
#include "tree/reg_tree.h"

namespace tervane::data {
class DMatrix;
}

namespace tervane::tree::linear {

// A leaf's model: intercept and (feature, coefficient) terms in ascending feature order.
struct LeafModel {
  double intercept = 0.0;
  std::vector<std::pair<std::uint32_t, double>> terms;
};

// Per node, the distinct numeric features split on along its path from the root, ascending
// (empty for inner nodes). Splits that are categorical, or on a feature whose type byte has
// bit 0 set, are not path features.
std::vector<std::vector<std::uint32_t>> path_features(std::span<const Node> nodes,
                                                      std::span<const std::uint8_t> feature_types);

// The model of one leaf from its rows' gradients, over rows whose path features are all
// present; nothing with at most `path.size()` such rows or a singular or non-finite solve.
std::optional<LeafModel> fit_leaf(std::span<const std::uint32_t> path, std::span<const std::uint32_t> rows,
                                  const data::DMatrix& data, std::span<const GradPair> gradients, double lambda);

// Replaces the tree's linear leaves by models fitted on `rows` (routed to their leaves, or
// taken from the builder's leaf lists when given). A single-leaf tree is left alone. The
// result does not depend on the thread count.
void fit_linear_leaves(RegTree& tree, const data::DMatrix& data, std::span<const GradPair> gradients,
                       std::span<const std::uint32_t> rows, double lambda,
                       const std::vector<builder::LeafRows>* leaf_rows = nullptr);

}  // namespace tervane::tree::linear
