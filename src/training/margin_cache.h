#pragma once
// The raw margins of the training set and of every evaluation set, kept current tree by tree
// so that no round predicts the whole model again: a new tree is added from the builder's
// leaf row lists when they cover every training row, otherwise by routing each row.
#include <cstdint>
#include <span>
#include <vector>

#include "data/dmatrix.h"
#include "model/model.h"
#include "tree/builder/shared.h"
#include "tree/reg_tree.h"
#include "training/trainer.h"

namespace tervane::training {

// Every buffer is rows x width, row-major: base margin plus the model's weighted trees.
struct MarginCaches {
  std::vector<float> training;
  std::vector<std::vector<float>> evaluation;  // one per evaluation set, in order
  const data::DMatrix* dtrain = nullptr;
  std::span<const EvalDataset> eval_sets;
  std::uint64_t width = 1;

  // Each buffer is the model's margins over all the trees it already has.
  static MarginCaches create(const model::BoostedModel& model, const data::DMatrix& dtrain,
                             std::span<const EvalDataset> evals);

  // Adds one new tree (unweighted) to every buffer: to output k, or in multi-output mode
  // its leaf vectors from output 0. The training buffer uses `leaf_rows` when given.
  void add_tree(const tree::RegTree& tree, bool multi_output, std::uint64_t output,
                const std::vector<tree::builder::LeafRows>* leaf_rows);

  // Every entry m becomes float32(factor x m).
  void scale(double factor);
};

// Adds one tree to one buffer by routing every row of the dataset through it.
void add_tree_margins(const tree::RegTree& tree, const data::DMatrix& dataset,
                      std::span<float> margins, std::uint64_t width, bool multi_output,
                      std::uint64_t output);

}  // namespace tervane::training
