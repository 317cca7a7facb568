#pragma once
// What the SHAP walks explain: every selected tree laid out for the walk (one tree per
// output for vector-leaf trees), with its weight, its output and the expected value of
// each output; and the checks every attribution request makes before any work.
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "data/column_slots.h"
#include "tree/reg_tree.h"

namespace tervane::data {
class DMatrix;
}

namespace tervane::model {
class BoostedModel;
struct Iterations;
struct LinearModel;
}  // namespace tervane::model

namespace tervane::model::shap {

struct ShapNode {
  std::uint32_t feature = 0;
  float threshold = 0.0f;
  std::uint32_t cat_begin = 0;
  std::uint32_t cat_end = 0;
  std::int32_t first = -1;  // numeric: left; categorical: right; -1 in leaves
  std::int32_t second = -1;
  float first_ratio = 0.0f;  // cover shares of the two children
  float second_ratio = 0.0f;
  float leaf_value = 0.0f;  // leaves only
  bool default_left = true;
  bool categorical = false;

  bool is_leaf() const noexcept { return first == -1; }
};

// A node's feature indexes the walks' values, path factors and scratch: the split column,
// or its slot once the forest is renumbered by to_slots.
struct ShapTree {
  std::vector<ShapNode> nodes;             // root at 0
  std::vector<std::uint32_t> categories;  // the tree's category list
  std::vector<std::uint32_t> features;    // distinct split features, ascending
  std::vector<std::uint32_t> columns;     // the split column of each of `features`
  std::uint32_t max_depth = 0;            // edges on the longest root-to-leaf path
};

struct ShapForest {
  std::vector<ShapTree> trees;
  std::vector<float> weights;  // one per tree
  std::vector<std::vector<std::uint64_t>> by_output;  // tree indices, forest order
  std::vector<float> expected;                        // per output, before base margins
  std::uint32_t max_depth = 0;
};

// Builds the forest of the given trees of a model of n_outputs outputs (tree i weighted by
// weights[i], or 1 without weights). Throws ModelFormat for a negative or NaN cover.
ShapForest shap_forest(std::span<const tree::RegTree> trees, const std::vector<float>* weights,
                       std::uint64_t num_parallel_tree, std::uint64_t n_outputs);

// Renumbers every tree's features to their slots among the forest's split columns, which
// it returns, so that the walks' buffers take a row per split column rather than per column
// of the matrix. Slots keep the columns' order.
data::ColumnSlots to_slots(ShapForest& forest);

// Cover-weighted mean of the leaves below `node`.
double root_mean_value(const tree::RegTree& tree, std::uint64_t node);
// out[k] += scale x the cover-weighted mean of the leaf vectors below `node` (k < n_outputs).
void root_mean_values(const tree::RegTree& tree, std::uint64_t node, std::span<double> out,
                      std::uint64_t n_outputs, double scale);

// A checked request: its starting margins and the trees it explains.
struct Attribution {
  std::vector<float> initial_margins;  // rows x n_outputs
  std::uint64_t n_trees = 0;           // the first n_trees trees are explained
  std::uint64_t rows = 0;
  std::uint64_t n_outputs = 0;
  std::uint64_t n_features = 0;
  std::uint64_t width = 0;  // n_features + 1
};

// Feature count, base-margin length, the rounds (from 0, the whole ensemble of a
// shrinkage model) and linear leaves, in this order; `what` names the caller in messages.
Attribution attribution_prologue(const BoostedModel& model, const data::DMatrix& data,
                                 const Iterations& iterations, const char* what);

// The product of the factors times elem_size bytes, refused (InvalidData "prediction
// size") when it cannot be addressed.
std::uint64_t checked_size(const char* what, const Attribution& a, std::initializer_list<std::uint64_t> factors,
                           std::uint64_t elem_size);

// A gblinear model's contributions of one row into its output group (n_outputs x
// (columns + 1)): value x weight for present values, the bias slot initial margin + bias.
void linear_contribs(const LinearModel& lin, const data::DMatrix& data, std::uint64_t row,
                     std::span<const float> initial_margins, std::span<float> out);

}  // namespace tervane::model::shap
